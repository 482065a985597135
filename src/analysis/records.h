// What crosses the boundary between the application and its analysis helpers:
// the Job sent to "--analyze", the Analysis it answers (also produced
// in-process), and the binary LiveBlock / one-line LiveGuess exchange of
// "--live". All JSON is compact UTF-8 in a fixed key order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis/chords.h"
#include "base/error.h"
#include "model/recording.h"

namespace zib {

inline constexpr std::int64_t kAnalysisVersion = 26;

struct BeatFields {
  std::int64_t bpm = 0;
  double tempo = 0.0;
  double first_beat = 0.0;  // clip seconds
  std::int64_t bar_phase = 0;
};

struct Analysis {
  std::optional<std::string> key, key_alt;
  std::optional<std::int64_t> bpm, bpm_alt;
  std::optional<double> tempo, tempo_alt;
  std::optional<double> first_beat, first_beat_alt;
  std::optional<std::int64_t> bar_phase, bar_phase_alt;
  std::vector<VoicedChordSpan> chords;  // clip seconds, in time order
  std::int64_t analysis_version = kAnalysisVersion;
};

struct Job {
  Recording recording;
  std::string master;
};

// {"recording":R,"master":M}; fails when the path is not valid UTF-8.
Result<std::string> write_job_json(const Recording& rec, const std::filesystem::path& master);
// The object in either member order, or the array [recording, master].
Result<Job> read_job_json(std::string_view text);

std::string write_analysis_json(const Analysis& analysis);
// None for the literal null.
Result<std::optional<Analysis>> read_analysis_reply(std::string_view text);

// The samples of one block, at most this many (30 s at 384 kHz with room to spare).
inline constexpr std::uint64_t kMaxLiveBlockSamples = std::uint64_t{1} << 26;
inline constexpr std::size_t kLiveBlockHeaderBytes = 24;
inline constexpr std::size_t kLivePieceSamples = 16384;

struct LiveBlockHeader {
  double rate = 0.0;
  double seconds = 0.0;
  std::uint64_t samples = 0;
};
void encode_live_block_header(const LiveBlockHeader& header,
                              std::span<std::byte, kLiveBlockHeaderBytes> out);
LiveBlockHeader decode_live_block_header(std::span<const std::byte, kLiveBlockHeaderBytes> in);

// Writes the header and the samples in pieces through `sink`, which returns false
// on a failed write; false when any write failed.
template <class Sink>
bool write_live_block(Sink&& sink, double rate, double seconds, std::span<const float> samples);

struct LiveGuess {
  std::optional<std::int64_t> bpm;
  std::optional<std::string> key;
  friend bool operator==(const LiveGuess&, const LiveGuess&) = default;
};
// "[98,null]\n"
std::string write_live_guess(const LiveGuess& guess);
Result<LiveGuess> read_live_guess(std::string_view line);

template <class Sink>
bool write_live_block(Sink&& sink, double rate, double seconds, std::span<const float> samples) {
  std::byte header[kLiveBlockHeaderBytes];
  encode_live_block_header({rate, seconds, samples.size()}, std::span(header));
  if (!sink(std::span<const std::byte>(header))) return false;
  for (std::size_t at = 0; at < samples.size(); at += kLivePieceSamples) {
    auto piece = samples.subspan(at, std::min(kLivePieceSamples, samples.size() - at));
    if (!sink(std::as_bytes(piece))) return false;
  }
  return true;
}

}  // namespace zib
