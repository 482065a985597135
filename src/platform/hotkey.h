// The system-wide record shortcut: a key grab on the desktop's root window,
// held by the "record shortcut" thread, which answers each request and reports
// every press. Requests come from the UI thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zib::platform {

// A key (an X keysym, the key that types it in the current layout) with the
// modifiers held (the kMod* bits of platform/window.h).
struct KeyCombo {
  std::uint32_t keysym = 0;
  std::uint32_t modifiers = 0;
};

enum class GrabAnswer {
  grabbed,  // the combination now reaches us from every program
  in_use,   // another program holds it
  failed,   // no display, no such key, or no answer in time
};

class GlobalHotKey {
 public:
  virtual ~GlobalHotKey() = default;
  // Drops the current grab, then grabs `combo` (none: only drops it; that
  // answers grabbed). Waits at most `timeout` for the thread's answer.
  virtual GrabAnswer replace(std::optional<KeyCombo> combo, std::chrono::milliseconds timeout) = 0;
  // Whether the keyboard layout types a character (or starts a dead key) with
  // the R key and these modifiers held.
  virtual bool layout_types_with_r(std::uint32_t modifiers) = 0;
};

// The names of an XKB keymap as the desktop states them (empty: the default).
struct XkbNames {
  std::string rules, model, layout, variant, options;
};
// What `layout_types_with_r` answers for the keymap of these names.
bool xkb_layout_types_with_r(const XkbNames& names, std::uint32_t modifiers);

// The process's one hot key thread, started at the first request; `on_press`
// runs on that thread for every press of the grabbed combination (a held
// key counts once).
std::shared_ptr<GlobalHotKey> x11_global_hot_key(std::function<void()> on_press);

}  // namespace zib::platform
