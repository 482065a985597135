// A stereo master of `seconds` at 48 kHz holding a quiet steady tone, for tests
// that need a clip with real audio behind it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "caf/caf.h"

namespace zib::test {

inline void write_master(const std::filesystem::path& path, double seconds) {
  constexpr double rate = 48000;
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate) * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(i * 0.01f);
  auto writer = create_caf_writer(path, rate);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(write_caf_frames(*writer, samples));
  ASSERT_TRUE(finish_caf_writer(std::move(*writer)));
}

}  // namespace zib::test
