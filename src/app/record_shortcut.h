// The global record shortcut: the settings keep it as a key code of their own
// numbering (R is 15) and modifier bits (Ctrl 0x1000, Alt 0x800, Shift 0x200,
// Win 0x100); here it becomes the desktop's key grab, is checked against the
// keyboard layout at start, and its presses toggle recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/hotkey.h"
#include "state/app_state.h"

namespace zib {

// How long the hot key thread may take to answer a request.
inline constexpr std::chrono::seconds kHotKeyAnswerLimit{2};

// The X keysym of a key code of the settings' numbering: letters, digits,
// punctuation, Tab, Space, Escape, F1 to F12 and the arrows; none otherwise.
std::optional<std::uint32_t> record_key_keysym(std::uint32_t keycode);
// The platform's modifier bits of the settings' modifier bits (others ignored).
std::uint32_t record_key_modifiers(std::uint32_t mods);
// "Ctrl+", "Alt+", "Shift+", "Win+" for the bits held, in that order, then the key.
std::string shortcut_text(std::uint32_t mods, std::string_view key);

// Replaces the grab with (keycode, mods); (0, 0) only drops it. A key code
// without a keysym answers failed and leaves the grab as it was.
platform::GrabAnswer request_record_hotkey(AppState& app, std::uint32_t keycode,
                                           std::uint32_t mods);
// The same as a yes or no: whether the shortcut is now as asked.
bool send_hotkey_request(AppState& app, std::uint32_t keycode, std::uint32_t mods);

// The first start's steps for the shortcut: a layout that types a character
// with Ctrl+Alt+R gets Ctrl+Alt+Shift+R (or none), saved; then the grab, and
// when it is refused the log line and the message under the shortcut row.
void register_record_shortcut(AppState& app);

// A press of the shortcut in any program.
void on_record_shortcut(AppState& app, platform::EventLoop& loop);

}  // namespace zib
