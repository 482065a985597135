// The record shortcut on X11: a thread with its own X connection (XCB, whose
// checked requests report a refused grab to the caller instead of a
// process-wide error handler, which GDK owns) grabs the key on the root window
// in all four states of CapsLock and NumLock, so that a lit lock key does not
// hide the shortcut. Requests reach the thread through a queue and an eventfd
// it polls beside the X connection; each answer carries its request's number,
// so an answer that came too late is never taken for the next one's.
//
// The layout check builds the desktop's keymap (its XKB rule names on the root
// window) with xkbcommon and asks what the R key types with the modifiers held.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fatal_signals.h"
#include "platform/hotkey.h"
#include "platform/window.h"

namespace zib::platform {

namespace {

constexpr std::uint32_t kKeysymNumLock = 0xff7f;
constexpr std::uint8_t kKeyPress = 2, kKeyRelease = 3, kMappingNotify = 34;

std::uint16_t x_modifiers(std::uint32_t bits) {
  std::uint16_t mask = 0;
  if (bits & kModShift) mask |= XCB_MOD_MASK_SHIFT;
  if (bits & kModCtrl) mask |= XCB_MOD_MASK_CONTROL;
  if (bits & kModAlt) mask |= XCB_MOD_MASK_1;
  if (bits & kModSuper) mask |= XCB_MOD_MASK_4;
  return mask;
}

class XcbHotKey final : public GlobalHotKey {
 public:
  explicit XcbHotKey(std::function<void()> on_press) : on_press_(std::move(on_press)) {}

  GrabAnswer replace(std::optional<KeyCombo> combo, std::chrono::milliseconds timeout) override {
    std::lock_guard request_lock(request_mutex_);
    start_once();
    std::unique_lock lock(mutex_);
    if (!running_) return GrabAnswer::failed;
    const std::uint64_t number = ++last_request_;
    requests_.push_back({number, combo});
    lock.unlock();
    std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) != sizeof one) return GrabAnswer::failed;
    lock.lock();
    const bool answered =
        answered_.wait_for(lock, timeout, [&] { return answer_number_ >= number; });
    if (!answered || answer_number_ != number) return GrabAnswer::failed;
    return answer_;
  }

  bool layout_types_with_r(std::uint32_t modifiers) override;

 private:
  struct Request {
    std::uint64_t number;
    std::optional<KeyCombo> combo;
  };

  void start_once() {
    if (started_) return;
    started_ = true;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    if (wake_fd_ < 0 || xcb_connection_has_error(connection_)) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return;
    root_ = it.data->root;
    running_ = true;
    std::thread([this] {
      begin_thread("record shortcut");
      run();
    }).detach();
  }

  // The keycodes that type `keysym` without or with Shift in the first group.
  std::vector<xcb_keycode_t> keycodes_of(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    std::vector<xcb_keycode_t> out;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr);
    if (map == nullptr) return out;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
      for (int column = 0; column < std::min(per, 2); ++column) {
        if (syms[k * per + column] == keysym) {
          out.push_back(static_cast<xcb_keycode_t>(first + k));
          break;
        }
      }
    }
    std::free(map);
    return out;
  }

  std::uint16_t num_lock_mask() {
    std::vector<xcb_keycode_t> num = keycodes_of(kKeysymNumLock);
    xcb_get_modifier_mapping_reply_t* map =
        xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr);
    if (map == nullptr) return 0;
    std::uint16_t mask = 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
    const int per = map->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < per; ++i) {
        xcb_keycode_t code = codes[modifier * per + i];
        if (code != 0 && std::find(num.begin(), num.end(), code) != num.end())
          mask |= static_cast<std::uint16_t>(1u << modifier);
      }
    }
    std::free(map);
    return mask;
  }

  std::vector<std::uint16_t> lock_variants() {
    const std::uint16_t num = num_lock_mask();
    return {0, XCB_MOD_MASK_LOCK, num, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num)};
  }

  void ungrab() {
    for (const Grab& g : grabs_) xcb_ungrab_key(connection_, g.keycode, root_, g.modifiers);
    grabs_.clear();
    xcb_flush(connection_);
  }

  GrabAnswer grab(const KeyCombo& combo) {
    ungrab();
    std::vector<xcb_keycode_t> codes = keycodes_of(combo.keysym);
    if (codes.empty()) return GrabAnswer::failed;
    const std::uint16_t base = x_modifiers(combo.modifiers);
    bool refused = false, failed = false;
    for (xcb_keycode_t code : codes) {
      for (std::uint16_t lock : lock_variants()) {
        const std::uint16_t mods = base | lock;
        xcb_void_cookie_t cookie = xcb_grab_key_checked(connection_, 0, root_, mods, code,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
          (error->error_code == XCB_ACCESS ? refused : failed) = true;
          std::free(error);
        } else {
          grabs_.push_back({code, mods});
        }
      }
    }
    if (refused || failed) {
      // Half a shortcut (some lock states only) would be a riddle: none at all.
      ungrab();
      return refused ? GrabAnswer::in_use : GrabAnswer::failed;
    }
    return GrabAnswer::grabbed;
  }

  void answer(std::uint64_t number, GrabAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_number_ = number;
    answer_ = answer;
    answered_.notify_all();
  }

  bool grabbed(xcb_keycode_t code) const {
    return std::any_of(grabs_.begin(), grabs_.end(),
                       [&](const Grab& g) { return g.keycode == code; });
  }

  void on_event(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == kKeyPress) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
      // The server's auto-repeat sends a release and a press with the same
      // time: the key is still held, and the press is no new one.
      const bool repeat = pending_release_ && pending_release_->first == key->detail &&
                          pending_release_->second == key->time;
      if (pending_release_ && !repeat) release_now();
      pending_release_.reset();
      if (repeat || !grabbed(key->detail) || held_ == key->detail) return;
      held_ = key->detail;
      if (on_press_) on_press_();
    } else if (type == kKeyRelease) {
      auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
      if (pending_release_) release_now();
      pending_release_ = {key->detail, key->time};
    } else if (type == kMappingNotify && current_) {
      // Another keyboard layout: the combination's key may sit elsewhere now.
      (void)grab(*current_);
    }
  }

  void release_now() {
    if (pending_release_ && held_ == pending_release_->first) held_ = 0;
    pending_release_.reset();
  }

  void run() {
    const int x_fd = xcb_get_file_descriptor(connection_);
    for (;;) {
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // A release waits a moment for the press that would make it a repeat.
      const int ready = ::poll(fds, 2, pending_release_ ? 50 : -1);
      if (ready < 0 && errno != EINTR) break;
      if (ready == 0) release_now();
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        on_event(event);
        std::free(event);
      }
      if (xcb_connection_has_error(connection_)) break;
      std::uint64_t count = 0;
      if (::read(wake_fd_, &count, sizeof count) <= 0) continue;
      for (;;) {
        std::unique_lock lock(mutex_);
        if (requests_.empty()) break;
        Request request = requests_.front();
        requests_.pop_front();
        lock.unlock();
        current_ = request.combo;
        GrabAnswer result = GrabAnswer::grabbed;
        if (request.combo) {
          result = grab(*request.combo);
          if (result != GrabAnswer::grabbed) current_.reset();
        } else {
          ungrab();
        }
        answer(request.number, result);
      }
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    answer_number_ = last_request_;
    answer_ = GrabAnswer::failed;
    answered_.notify_all();
  }

  struct Grab {
    xcb_keycode_t keycode;
    std::uint16_t modifiers;
  };

  std::function<void()> on_press_;
  std::mutex request_mutex_;  // one request and its answer at a time
  bool started_ = false;
  int wake_fd_ = -1;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;

  std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable answered_;
  bool running_ = false;
  std::deque<Request> requests_;
  std::uint64_t last_request_ = 0, answer_number_ = 0;
  GrabAnswer answer_ = GrabAnswer::failed;

  // The thread's own.
  std::vector<Grab> grabs_;
  std::optional<KeyCombo> current_;
  xcb_keycode_t held_ = 0;
  std::optional<std::pair<xcb_keycode_t, xcb_timestamp_t>> pending_release_;
};

// The desktop's XKB rule names (rules, model, layout, variant, options).
std::vector<std::string> desktop_rule_names(xcb_connection_t* c, xcb_window_t root) {
  std::vector<std::string> names;
  const char* atom_name = "_XKB_RULES_NAMES";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(atom_name)), atom_name),
      nullptr);
  if (atom == nullptr) return names;
  xcb_get_property_reply_t* prop = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_STRING, 0, 1024), nullptr);
  std::free(atom);
  if (prop == nullptr) return names;
  const char* text = static_cast<const char*>(xcb_get_property_value(prop));
  const int length = xcb_get_property_value_length(prop);
  std::string current;
  for (int i = 0; i < length; ++i) {
    if (text[i] == '\0') {
      names.push_back(current);
      current.clear();
    } else {
      current += text[i];
    }
  }
  std::free(prop);
  return names;
}

bool XcbHotKey::layout_types_with_r(std::uint32_t modifiers) {
  std::vector<std::string> names;
  {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (!xcb_connection_has_error(c)) {
      xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
      for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
      if (it.rem > 0) names = desktop_rule_names(c, it.data->root);
    }
    xcb_disconnect(c);
  }
  names.resize(5);
  return xkb_layout_types_with_r({names[0], names[1], names[2], names[3], names[4]}, modifiers);
}

}  // namespace

bool xkb_layout_types_with_r(const XkbNames& names, std::uint32_t modifiers) {
  auto or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  const xkb_rule_names rules{or_null(names.rules), or_null(names.model), or_null(names.layout),
                             or_null(names.variant), or_null(names.options)};
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (context == nullptr) return false;
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
  bool types = false;
  if (keymap != nullptr) {
    // The key that types "r" on its own, else the R position of a US keyboard.
    xkb_keycode_t r_key = xkb_keymap_key_by_name(keymap, "AD04");
    for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap);
         ++k) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, k, 0, 0, &syms) == 1 && syms[0] == 0x72) {
        r_key = k;
        break;
      }
    }
    xkb_state* state = xkb_state_new(keymap);
    xkb_mod_mask_t mask = 0;
    auto add = [&](const char* name) {
      xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
      if (index != XKB_MOD_INVALID) mask |= xkb_mod_mask_t{1} << index;
    };
    if (modifiers & kModCtrl) add(XKB_MOD_NAME_CTRL);
    if (modifiers & kModAlt) add(XKB_MOD_NAME_ALT);
    if (modifiers & kModShift) add(XKB_MOD_NAME_SHIFT);
    if (state != nullptr && r_key != XKB_KEYCODE_INVALID) {
      xkb_state_update_mask(state, mask, 0, 0, 0, 0, 0);
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, r_key);
      const bool dead = sym >= 0xfe50 && sym <= 0xfe8f;  // the dead-key keysyms
      // What the key types with Control applied: control characters do not count.
      const std::uint32_t character = xkb_state_key_get_utf32(state, r_key);
      types = dead || character > 0x1f;
    }
    if (state != nullptr) xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return types;
}

std::shared_ptr<GlobalHotKey> x11_global_hot_key(std::function<void()> on_press) {
  static std::shared_ptr<GlobalHotKey> one = std::make_shared<XcbHotKey>(std::move(on_press));
  return one;
}

}  // namespace zib::platform
