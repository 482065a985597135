/*
 * Turns GTK key events and input method signals into window events. A key first passes through the
 * input method if that is allowed, and text committed meanwhile is held back until the key handler
 * has decided between a commit event and a plain key event. Commits that arrive at other times are
 * emitted at once, as are preedit changes. Key events carry modifiers corrected for the key
 * itself, the typed text and the unmodified text.
 */
#include "platform/linux/gtk_layer.h"

namespace zib::platform::gtk {

std::uint32_t modifier_bits(guint state) {
  std::uint32_t bits = 0;
  if (state & GDK_SHIFT_MASK) bits |= kModShift;
  if (state & GDK_CONTROL_MASK) bits |= kModCtrl;
  if (state & GDK_MOD1_MASK) bits |= kModAlt;
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) bits |= kModSuper;
  return bits;
}

void GtkPlatformWindow::on_ime_commit(GtkIMContext*, gchar* text, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  // Appends, since one key may commit more than once; on_key clears the buffer before each key.
  if (self->filtering_key_) {
    self->filtered_commit_ += text;
    return;
  }
  WindowEvent e;
  e.kind = WindowEvent::Kind::ime_commit;
  e.text = text;
  self->emit(std::move(e));
}

void GtkPlatformWindow::on_ime_preedit(GtkIMContext* im, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  gchar* text = nullptr;
  gint cursor = 0;
  gtk_im_context_get_preedit_string(im, &text, nullptr, &cursor);
  WindowEvent e;
  e.kind = WindowEvent::Kind::ime_preedit;
  e.text = text != nullptr ? text : "";
  // GTK counts the cursor in characters, but the event wants bytes: in "éa" a cursor of 1 becomes
  // 2.
  e.ime_cursor =
      text != nullptr ? static_cast<std::size_t>(g_utf8_offset_to_pointer(text, cursor) - text) : 0;
  // Must be read before the event is moved from below.
  self->composing_ = !e.text.empty();
  g_free(text);
  self->emit(std::move(e));
}

namespace {

std::string keyval_text(guint keyval) {
  gunichar c = gdk_keyval_to_unicode(keyval);
  // Drops keys without a character (0) and control characters, such as Escape (0x1B).
  if (c < 0x20 || c == 0x7F) return {};
  char buf[8];
  // The buffer is not null-terminated, so the returned length bounds the string.
  int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The key's character in its layout group with no modifier held: what a
// shortcut row names the key by.
std::string base_key_text(const GdkEventKey* k) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(k->window));
  guint keyval = 0;
  if (keymap == nullptr ||
      !gdk_keymap_translate_keyboard_state(keymap, k->hardware_keycode, GdkModifierType(0),
                                           k->group, &keyval, nullptr, nullptr, nullptr))
    return {};
  return keyval_text(keyval);
}

}  // namespace

std::string key_text(const GdkEventKey* k, guint state) {
  if (state & GDK_CONTROL_MASK) return {};
  return keyval_text(k->keyval);
}

gboolean GtkPlatformWindow::on_key(GtkWidget*, GdkEventKey* k, gpointer data) {
  auto* self = static_cast<GtkPlatformWindow*>(data);
  bool press = k->type == GDK_KEY_PRESS;
  if (self->ime_allowed_) {
    self->filtering_key_ = true;
    self->filtered_commit_.clear();
    bool taken = gtk_im_context_filter_keypress(self->im_, k);
    self->filtering_key_ = false;
    // A plain "a" commits "a", matches and goes on as a key press. A dead acute followed by e
    // commits "é", which differs from "e", so it is sent as a commit.
    bool own_character = !self->composing_ && press && !self->filtered_commit_.empty() &&
                         self->filtered_commit_ == key_text(k, k->state);
    if (taken && !own_character) {
      if (!self->filtered_commit_.empty()) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::ime_commit;
        e.text = std::move(self->filtered_commit_);
        self->emit(std::move(e));
      }
      return TRUE;
    }
  }
  // The state field holds the modifiers before this key; the key's own
  // modifier change shows in the next event's state, so derive it here.
  guint state = k->state;
  if (k->is_modifier) {
    guint mask = 0;
    switch (k->keyval) {
      case GDK_KEY_Shift_L:
      case GDK_KEY_Shift_R:
        mask = GDK_SHIFT_MASK;
        break;
      case GDK_KEY_Control_L:
      case GDK_KEY_Control_R:
        mask = GDK_CONTROL_MASK;
        break;
      case GDK_KEY_Alt_L:
      case GDK_KEY_Alt_R:
        mask = GDK_MOD1_MASK;
        break;
      case GDK_KEY_Super_L:
      case GDK_KEY_Super_R:
        mask = GDK_SUPER_MASK;
        break;
      default:
        break;
    }
    // Pressing Shift alone arrives with state 0 and is reported with Shift set; its release
    // arrives with Shift set and is reported without it.
    state = press ? (state | mask) : (state & ~mask);
  }
  self->note_modifiers(state);
  WindowEvent e;
  e.kind = press ? WindowEvent::Kind::key_pressed : WindowEvent::Kind::key_released;
  e.keysym = k->keyval;
  e.scancode = k->hardware_keycode;
  e.modifiers = modifier_bits(state);
  if (press) {
    // The insert fails if this hardware key is already down, which marks a repeat.
    e.repeat = !self->keys_down_.insert(k->hardware_keycode).second;
    e.text = key_text(k, state);
    e.base_text = base_key_text(k);
  } else {
    self->keys_down_.erase(k->hardware_keycode);
  }
  self->emit(std::move(e));
  return TRUE;
}

}  // namespace zib::platform::gtk
