// Keys of the main window: Ctrl shortcuts as named commands, the focused text
// field, the record shortcut's capture, the settings panel and the main view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "state/app_state.h"

namespace zib {

// The logical keys the main window tells apart; the rest are `other`.
enum class Key {
  other,
  enter,
  tab,
  space,
  escape,
  backspace,
  del,
  home,
  end,
  left,
  right,
  up,
  down
};

// A key press in the window's own terms.
struct KeyPress {
  Key key = Key::other;
  // The character the key stands for as pressed (Shift applied, Ctrl ignored):
  // Ctrl shortcuts are matched on it.
  std::optional<char32_t> character;
  std::string text;       // what the key types (nothing while Ctrl is held)
  std::string base_text;  // what it types with no modifier held
  std::optional<std::uint32_t>
      physical_key;             // the evdev code: the key's place, whatever the layout
  std::uint32_t modifiers = 0;  // platform::kMod* bits
  bool repeat = false;
};

KeyPress key_press_of(const platform::WindowEvent& e);

// A key press of the main window, routed in that order (releases are ignored):
// a Ctrl shortcut's command, the focused text field, the shortcut capture, the
// settings panel, the main view. A held key's repeats reach only the first two.
void on_key_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e);
// Runs a named command ("copy", "undo", "zoomin", ...); unknown names do nothing.
void run_command(AppState& app, platform::EventLoop& loop, std::string_view name);

// The command a Ctrl shortcut names: Ctrl held, neither Alt nor Super, and a
// key standing for one character; none otherwise.
std::optional<std::string_view> shortcut_command(const KeyPress& key);
// The main view's keys.
void on_key(AppState& app, platform::EventLoop& loop, const KeyPress& key);
// The keys of the rename field or the focused search field; false when the
// key is not the field's, so that routing goes on.
bool on_text_field_key(AppState& app, const KeyPress& key);
// Tab and Shift+Tab: the trim handles, then the chord lane's chords; past
// either end the keyboard focus leaves.
void move_focus(AppState& app, bool backward);
// Space on a focused chord plays its span, or stops it when it is playing.
void activate_focused(AppState& app);

// A key combination typed while the Record shortcut row waits for keys: `code`
// in the settings' numbering, `label` the key's name, `modifiers` the
// platform::kMod* bits held.
void capture_record_shortcut(AppState& app, std::uint32_t code, std::string_view label,
                             std::uint32_t modifiers);
// The settings' key code of a physical key (its evdev code, the X keycode
// minus 8); none for keys a shortcut cannot use.
std::optional<std::uint32_t> keycode_to_vk(std::uint32_t evdev_code);

}  // namespace zib
