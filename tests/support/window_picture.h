// The pixels of an X window, hashed, so that an end-to-end test can wait for a
// click to be drawn before it acts on what the click shows: the program hit-tests
// against the regions of its last frame, and a busy machine can queue the next
// press before that frame exists.
#pragma once

#include <chrono>
#include <utility>
#include <string>
#include <thread>

#include "run_tool.h"

namespace zib::test {

// Puts the window above any other that earlier tests left on the shared
// display, so that the pointer's presses reach it.
inline void raise_window(const std::string& window) {
  shell_output("xdotool windowraise " + shell_quote(window));
}

inline std::string window_picture(const std::string& window) {
  return shell_output("xwd -silent -id " + shell_quote(window) + " | md5sum");
}

// Waits until the window shows something other than `before`; false after `limit`.
inline bool wait_for_new_picture(const std::string& window, const std::string& before,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (window_picture(window) != before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until two looks a quarter second apart show the same picture: the
// window has drawn what it was last asked to. False after `limit`.
inline bool wait_for_steady_picture(const std::string& window,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string last = window_picture(window);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::string now = window_picture(window);
    if (now == last && !now.empty()) return true;
    last = std::move(now);
  }
  return false;
}

}  // namespace zib::test
