// A text engine over the test font set (the embedded font plus one fallback
// font), shared by the tests of every module that draws text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "text/text.h"

namespace zib::testing_support {

inline TextEngine& hermetic_engine() {
  static std::unique_ptr<TextEngine> engine = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("zib-test-fonts-" + std::to_string(std::random_device{}()));
    static const std::filesystem::path font_dir = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(font_dir, ignored);
    });
    auto made = hermetic_text_engine(dir);
    if (!made) throw std::runtime_error(made.error().text);
    return std::move(*made);
  }();
  return *engine;
}

}  // namespace zib::testing_support
