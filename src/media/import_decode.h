// The worker half of importing a dropped audio file: reads its labels, decodes
// its first audio stream with FFmpeg at the file's own rate, writes the first two
// channels (a mono file doubled) as a new stereo float master "<clip id>.caf" in
// the Importing folder, and computes on the way its peaks (200 per second), its
// largest sample and the span that holds sound. It never touches the application
// state: the caller's `deliver` posts the result to the UI thread.
//
// Only local files are read (FFmpeg's `file` protocol) and only through the audio
// containers of `kImportFormats`, so a playlist or script renamed to ".mp3" can
// never make the demuxer open other files or addresses. Memory does not grow with
// the file: decoding streams through one block of 16,384 frames. An import that
// fails leaves nothing in the Importing folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/import_labels.h"
#include "caf/sound_span.h"

namespace zib {

// FFmpeg demuxers an import may use (matched against each demuxer's names).
inline constexpr const char* kImportFormats =
    "wav,w64,aiff,mp3,mov,aac,caf,flac,ogg,asf,ac3,eac3,amr,amrnb,amrwb,au";

inline constexpr std::uint64_t kImportBlockFrames = 16'384;
// Bytes that must stay free on the disk besides the decoded master.
inline constexpr std::uint64_t kImportSpareBytes = 100'000'000;

enum class ImportFailure {
  Unreadable,  // cannot be opened, decoded or written, or holds no audio
  NoSpace,     // the disk is too full
};
// "Unreadable" or "NoSpace".
std::string_view import_failure_name(ImportFailure kind);

struct ImportResult {
  Labels labels;  // read before decoding, also when decoding fails
  std::filesystem::path source;
  std::string clip_id;
  std::optional<std::filesystem::path> master;        // in the Importing folder; none on failure
  ImportFailure failure = ImportFailure::Unreadable;  // when `master` is none
  std::string detail;  // what failed, for the log and tests (empty on success)
  std::uint64_t frames = 0;
  double rate = 0.0;         // Hz
  SoundSpan sound_span;      // silent fractions at the start and the end
  float peak = 0.0f;         // largest |sample|
  std::vector<float> peaks;  // 200 per second
};

// Bytes the caller may still write on the volume of `folder`; none when unknown.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder);

struct ImportJob {
  std::filesystem::path path;                 // the dropped file
  std::string clip_id;                        // the new clip's id, a bare file name
  std::function<void(ImportResult)> deliver;  // posts the result to the UI thread
  FreeSpaceQuery free_space = volume_free_bytes;
  bool ignore_container_duration = false;  // as if the container stated no duration (tests)
};

// The whole import; its result, which `decode_import` delivers.
ImportResult import_audio_file(const ImportJob& job);

// The body of the import thread: hands exactly one result to `job.deliver`.
void decode_import(ImportJob job);

}  // namespace zib
