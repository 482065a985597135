// Clips with real files for the clip-edit tests: a master whose left sample of
// frame i is i (the right one -i), so any copied range can be recognised, and
// a peaks file whose value i is i / 1000.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "caf/caf.h"
#include "caf/peaks.h"
#include "model/recording.h"
#include "platform/folders.h"

namespace zib::test {

inline void write_indexed_master(const std::filesystem::path& path, std::size_t frames,
                                 double rate) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[2 * i] = static_cast<float>(i);
    samples[2 * i + 1] = -static_cast<float>(i);
  }
  auto writer = create_caf_writer(path, rate);
  ASSERT_TRUE(writer) << writer.error().text;
  ASSERT_TRUE(write_caf_frames(*writer, samples));
  ASSERT_TRUE(finish_caf_writer(std::move(*writer)));
}

inline std::vector<float> indexed_peaks(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) / 1000;
  return values;
}

// A record read from JSON the way the library reads it; `members` are added
// after the fixed ones (analysis members, "fullTake", ...).
inline Recording clip_from_json(int number, double duration_s, std::string members = "") {
  const std::string id = fmt::format("C1E0C1E0-0000-4000-8000-{:012}", number);
  std::string text = fmt::format(
      R"({{"id":"{0}","title":"Clip {1}","createdAt":"2026-12-0{1}T10:00:00Z","duration":{2},)"
      R"("micUsed":false,"silenceStart":0.0,"silenceEnd":0.0,"inF":0.0,"outF":1.0,)"
      R"("key":"A minor","bpm":120,"analyzed":true,"masterFile":"{0}.caf","masterPeak":0.5{3}}})",
      id, number, duration_s, members.empty() ? "" : "," + members);
  auto rec = parse_recording_text(text);
  EXPECT_TRUE(rec) << rec.error().text << "\n" << text;
  return rec ? *rec : Recording{};
}

// The clip with its master (and, when asked, its peaks file) written.
inline Recording clip_with_files(int number, double duration_s, double rate, bool peaks,
                                 std::string members = "") {
  Recording rec = clip_from_json(number, duration_s, std::move(members));
  write_indexed_master(recordings_dir() / rec.master_file,
                       static_cast<std::size_t>(duration_s * rate), rate);
  if (peaks) {
    rec.peaks_file = rec.id + ".peaks";
    EXPECT_TRUE(write_peaks_file(peaks_dir() / *rec.peaks_file,
                                 indexed_peaks(static_cast<std::size_t>(duration_s * 200))));
  }
  return rec;
}

}  // namespace zib::test
