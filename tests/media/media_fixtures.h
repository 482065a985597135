// Fixture files of the import tests, made at run time: a temporary folder, WAV
// bytes built by hand, tones encoded by FFmpeg's command line and tags written
// with mutagen.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_tool.h"

namespace zib::test {

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
inline std::string le16(std::uint16_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A RIFF chunk with its pad byte.
inline std::string riff_chunk(std::string_view id, std::string_view payload) {
  std::string out = std::string(id) + le32(static_cast<std::uint32_t>(payload.size()));
  out += payload;
  if (payload.size() % 2) out.push_back('\0');
  return out;
}

// A 16-bit PCM WAV file of interleaved samples, with extra chunks after the data.
inline std::string wav_bytes(int rate, int channels, const std::vector<std::int16_t>& samples,
                             std::string_view extra_chunks = {}) {
  std::string fmt_payload = le16(1) + le16(static_cast<std::uint16_t>(channels)) +
                            le32(static_cast<std::uint32_t>(rate)) +
                            le32(static_cast<std::uint32_t>(rate * channels * 2)) +
                            le16(static_cast<std::uint16_t>(channels * 2)) + le16(16);
  std::string data(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    data[2 * i] = static_cast<char>(samples[i] & 0xFF);
    data[2 * i + 1] = static_cast<char>((samples[i] >> 8) & 0xFF);
  }
  std::string body = "WAVE" + riff_chunk("fmt ", fmt_payload) + riff_chunk("data", data);
  body += extra_chunks;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// The payload of an acid chunk stating a tempo.
inline std::string acid_payload(float tempo) {
  std::string p(24, '\0');
  p[0] = 0x02;  // not a one-shot
  std::uint32_t bits;
  std::memcpy(&bits, &tempo, 4);
  p.replace(20, 4, le32(bits));
  return p;
}

// `frames` of a sine per channel (channel c at 220·(c+1) Hz) at amplitude 0.5.
inline std::vector<std::int16_t> tone_samples(int rate, int channels, std::size_t frames) {
  std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(i) / rate;
      out[i * channels + c] = static_cast<std::int16_t>(
          std::lround(16383 * std::sin(2 * std::numbers::pi * 220.0 * (c + 1) * t)));
    }
  }
  return out;
}

// A tone of `seconds` at `rate` encoded by FFmpeg with the given output options.
inline bool ffmpeg_tone(const std::filesystem::path& out, const std::vector<std::string>& options,
                        double seconds = 1.0, int rate = 44'100, int channels = 2) {
  std::vector<std::string> argv = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                       ":duration=" + std::to_string(seconds),
                                   "-ac",
                                   std::to_string(channels)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(out.string());
  return run_tool(argv).has_value();
}

// Frames FFmpeg's command line decodes from the file's first audio stream.
inline std::size_t ffmpeg_frames(const std::filesystem::path& file, int channels) {
  auto raw =
      run_tool({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "f32le", "-"});
  return raw ? raw->size() / (4 * static_cast<std::size_t>(channels)) : 0;
}

// Runs a mutagen snippet with `path` bound to the file's path.
inline bool mutagen(const std::filesystem::path& file, const std::string& code) {
  return run_tool(
             {"/usr/bin/python3", "-c", "import sys\npath = sys.argv[1]\n" + code, file.string()})
      .has_value();
}

}  // namespace zib::test
