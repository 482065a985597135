// A global record shortcut that answers as a test tells it and keeps every
// request it was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/hotkey.h"
#include "platform/window.h"

namespace zib::test {

class FakeHotKey final : public platform::GlobalHotKey {
 public:
  platform::GrabAnswer replace(std::optional<platform::KeyCombo> combo,
                               std::chrono::milliseconds timeout) override {
    requests.push_back(combo);
    last_timeout = timeout;
    return answer;
  }
  bool layout_types_with_r(std::uint32_t modifiers) override {
    return modifiers == (platform::kModCtrl | platform::kModAlt) ? ctrl_alt_types
                                                                 : ctrl_alt_shift_types;
  }
  platform::GrabAnswer answer = platform::GrabAnswer::grabbed;
  bool ctrl_alt_types = false, ctrl_alt_shift_types = false;
  std::vector<std::optional<platform::KeyCombo>> requests;
  std::chrono::milliseconds last_timeout{0};
};

}  // namespace zib::test
