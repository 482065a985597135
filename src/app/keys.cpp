/*
 * Turns key presses of the main window into actions on the app state. on_key_event offers each
 * press to one receiver after another: a Ctrl command, the focused text field, the shortcut
 * capture, the open settings, and last the main view through on_key. The order matters, since the
 * first receiver that takes a key ends its way. Where a key goes depends on the state in
 * app.panes, app.surfaces and app.clip_view, and the menu and focus steps also read the hit
 * regions of the last frame.
 */
#include "app/keys.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <compare>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/alternatives.h"
#include "app/app.h"
#include "app/clicks.h"
#include "app/clip_edits.h"
#include "app/clip_view.h"
#include "app/export_actions.h"
#include "app/handout.h"
#include "app/playback.h"
#include "app/record.h"
#include "app/record_shortcut.h"
#include "app/sources.h"
#include "app/undo.h"
#include "draw/frame_view.h"
#include "log/log.h"

namespace zib {

namespace {

using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
using platform::kModSuper;

// These are codes in the numbering that keycode_to_vk returns, not keysyms. The four arrows are
// consecutive, so one range test covers them.
constexpr std::uint32_t kCodeTab = 48, kCodeEscape = 53;
constexpr std::uint32_t kCodeFirstArrow = 123, kCodeLastArrow = 126;

// X keysyms of the keys the main window tells apart (keypad ones included).
Key key_of_keysym(std::uint32_t keysym) {
  // Keypad keys share the case of their main-block twins. A keysym without a case becomes
  // Key::other, and its character or text then decides what it does.
  switch (keysym) {
    case 0xff0d:  // Return
    case 0xff8d:  // KP_Enter
      return Key::enter;
    case 0xff09:  // Tab
    case 0xfe20:  // ISO_Left_Tab: Tab with Shift held
    case 0xff89:
      return Key::tab;
    case 0x20:
    case 0xff80:
      return Key::space;
    case 0xff1b:
      return Key::escape;
    case 0xff08:
      return Key::backspace;
    case 0xffff:
    case 0xff9f:
      return Key::del;
    case 0xff50:
    case 0xff95:
      return Key::home;
    case 0xff57:
    case 0xff9c:
      return Key::end;
    case 0xff51:
    case 0xff96:
      return Key::left;
    case 0xff52:
    case 0xff97:
      return Key::up;
    case 0xff53:
    case 0xff98:
      return Key::right;
    case 0xff54:
    case 0xff99:
      return Key::down;
    default:
      return Key::other;
  }
}

// The character a keysym stands for: Latin-1 keysyms are their code points,
// Unicode keysyms carry theirs, and the keypad's sums and digits count as
// the characters on them.
std::optional<char32_t> character_of_keysym(std::uint32_t keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return keysym;
  // For example 0x10020ac gives 0x20ac, the euro sign.
  if (keysym >= 0x1000100 && keysym <= 0x110ffff) return keysym - 0x1000000;
  // For example 0xffb5 is 5 past the keypad's zero and gives '5'.
  if (keysym >= 0xffb0 && keysym <= 0xffb9) return U'0' + (keysym - 0xffb0);
  switch (keysym) {
    case 0xffab:
      return U'+';
    case 0xffad:
      return U'-';
    case 0xffbd:
      return U'=';
    default:
      return std::nullopt;
  }
}

// Shift and Super don't count here, whereas shortcut_command turns Super away. A press it refused
// for Super or Shift can therefore still pass this test.
bool ctrl_alone(std::uint32_t modifiers) {
  return (modifiers & kModCtrl) && !(modifiers & kModAlt);
}

// Both the arrow keys' hover and Enter or Space go by this list, so an element kind left out of it
// can't be reached or activated from the keyboard in an open menu.
bool is_menu_item(UiKind kind) {
  switch (kind) {
    case UiKind::RowMenu:
    case UiKind::MenuLoop:
    case UiKind::MenuCrop:
    case UiKind::MenuNewClip:
    case UiKind::MenuRestore:
    case UiKind::ExportCopy:
    case UiKind::ExportAudio:
    case UiKind::ExportMidi:
    case UiKind::ExportBoth:
    case UiKind::Format:
    case UiKind::ShareItem:
    case UiKind::ShareFinder:
    case UiKind::MacPart:
    case UiKind::AllMacAudio:
    case UiKind::App:
    case UiKind::InputsPart:
    case UiKind::Input:
      return true;
    default:
      return false;
  }
}

// While this holds, on_key sends the arrows, Enter and Space to the menu and ignores Backspace and
// Delete.
bool menu_open(const AppState& app) {
  const OpenSurfaces& s = app.surfaces;
  return s.source_picker_open || s.export_menu_open || s.share_menu_open || s.row_menu ||
         s.clip_menu;
}

bool renaming(const AppState& app) {
  return app.panes.rename_index.has_value();
}

// The rename field while renaming, else the search field while it has the focus.
TextField* focused_text_field(AppState& app) {
  return focused_field(app.panes.rename_field, app.panes.search_field,
                       {renaming(app), app.panes.search_focused});
}

// An index in app.selected isn't enough: selected_recording must also find the clip.
bool clip_selected(const AppState& app) {
  return selected_recording(app) != nullptr;
}

// The result holds indices into library.records. Without a list from visible_clips it is every
// index in library order, so a library of three gives 0, 1, 2.
std::vector<std::size_t> visible_clip_indices(const AppState& app) {
  if (auto shown = visible_clips(app)) return std::move(*shown);
  std::vector<std::size_t> all(app.library.records.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// Pasted text arrives: it goes into the field that asked for it (the rename of
// clip `rename_clip`, or the search field when none), if that field still has
// the focus.
void insert_pasted_text(AppState& app, const std::optional<std::string>& rename_clip,
                        std::string_view text) {
  PaneState& p = app.panes;
  TextField* field = nullptr;
  // The answer comes later, and by then the rename may have ended or the index may belong to
  // another clip. Comparing the id keeps the text out of another clip's name; on a mismatch it is
  // dropped.
  if (rename_clip) {
    if (p.rename_index && *p.rename_index < app.library.records.size() &&
        app.library.records[*p.rename_index].id == *rename_clip)
      field = &p.rename_field;
  } else if (!p.rename_index && p.search_focused) {
    field = &p.search_field;
  }
  if (!field) return;
  field_insert(*field, text);
  // New search text changes which clips are listed, so the old scroll position no longer fits.
  if (field == &p.search_field) app.list_scroll = 0;
  request_redraw(app);
}

// The clipboard answers later, on the loop, never inside this handler.
void paste_clipboard_text(AppState& app) {
  if (!app.ports.shell) return;
  std::optional<std::string> rename_clip;
  if (renaming(app)) {
    if (*app.panes.rename_index >= app.library.records.size()) return;
    // Remembers the id rather than the index, because the library can change before the clipboard
    // answers.
    rename_clip = app.library.records[*app.panes.rename_index].id;
  }
  // The callback captures the proxy and not `app`. It posts a task, and that task gets the app
  // state from the loop when it runs.
  auto answered = [proxy = app.proxy, rename_clip](std::optional<std::string> text) {
    if (!text) {
      log_line("[clipboard] holds no text to paste");
      return;
    }
    (void)post_app_event(proxy, app_event::Task{AppTask([rename_clip, text = std::move(*text)](
                                                            AppState& app, platform::EventLoop&) {
                           insert_pasted_text(app, rename_clip, text);
                         })});
  };
  app.ports.shell->request_clipboard_text(std::move(answered));
}

// Does nothing during a take or with an empty library, where there is nothing to search.
void find_command(AppState& app) {
  if (take_active(app.take) || app.library.records.empty()) return;
  // The rename has to end first, since focused_text_field prefers the rename field and would keep
  // sending it the keys.
  if (renaming(app)) end_rename(app, true);
  if (app.settings.list_hidden) {
    app.settings.list_hidden = false;
    save_settings_logged(app);
  }
  app.panes.search_focused = true;
  // With the old search selected, the next typed character replaces it.
  field_select_all(app.panes.search_field);
}

// Each entry: a menu item's region of the last frame as (top, left, element).
struct MenuEntry {
  // `element` points into app.last_hit_regions, so an entry is good only while that list stays
  // unchanged.
  double top = 0, left = 0;
  const UiElement* element = nullptr;
};

// ArrowDown and ArrowUp over an open menu: the hover moves through its items
// in reading order and wraps around.
void step_menu_hover(AppState& app, bool down) {
  std::vector<MenuEntry> entries;
  for (const HitRegion& r : app.last_hit_regions)
    if (is_menu_item(r.element.kind)) entries.push_back({r.y0, r.x0, &r.element});
  // strong_order ranks every double, NaN included, so the sort has a valid order. Regions at the
  // same place keep the order they had in the frame.
  std::stable_sort(entries.begin(), entries.end(), [](const MenuEntry& a, const MenuEntry& b) {
    if (auto c = std::strong_order(a.top, b.top); c != 0) return c < 0;
    return std::strong_order(a.left, b.left) < 0;
  });
  // An element with several regions that sort next to each other counts as one step; unique only
  // drops neighbours.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const MenuEntry& a, const MenuEntry& b) {
                              return element_eq(*a.element, *b.element);
                            }),
                entries.end());
  if (entries.empty()) return;
  // Used when nothing is hovered or the hovered element isn't in the menu: Down enters at the
  // first item and Up at the last.
  std::size_t next = down ? 0 : entries.size() - 1;
  if (app.hovered) {
    for (std::size_t j = 0; j < entries.size(); ++j) {
      if (!element_eq(*entries[j].element, *app.hovered)) continue;
      // Adding the size before taking 1 away keeps the unsigned sum from wrapping. With 4 items,
      // Up from 0 gives (0 + 4 - 1) % 4 = 3, and Down from 3 gives 0.
      next = down ? (j + 1) % entries.size() : (j + entries.size() - 1) % entries.size();
      break;
    }
  }
  app.hovered = *entries[next].element;
  request_redraw(app);
}

// ArrowDown and ArrowUp over the clip list: the next or previous clip the
// search lets through, staying at either end.
void step_selection(AppState& app, bool down) {
  const std::vector<std::size_t> shown = visible_clip_indices(app);
  if (shown.empty()) return;
  // With no selection, or with the selected clip hidden by the search, either arrow picks the
  // first clip shown.
  std::size_t target = shown.front();
  if (app.selected) {
    auto at = std::find(shown.begin(), shown.end(), *app.selected);
    if (at != shown.end()) {
      const auto j = static_cast<std::size_t>(at - shown.begin());
      // With 3 clips shown, Down from position 2 gives min(3, 2) = 2, and Up from 0 stays at 0.
      target = down ? shown[std::min(j + 1, shown.size() - 1)] : shown[j == 0 ? 0 : j - 1];
    }
  }
  select_row(app, target);
}

// A Ctrl letter of the main view, for when its command did not run.
void ctrl_letter(AppState& app, platform::EventLoop& loop, char32_t c) {
  // Presses get here when shortcut_command has no name for them, such as Ctrl+E or Ctrl+Shift+F,
  // or when command_allowed held the command back, such as Ctrl+Q on the first-run screen.
  const bool clip_free = !take_active(app.take) && clip_selected(app);
  switch (c) {
    case U'=':
      if (clip_free) zoom_by(app, 2);
      break;
    case U'r':
      toggle_record(app, false, std::nullopt);
      break;
    case U'f':
      find_command(app);
      break;
    case U'c':
      copy_clip_audio(app);
      break;
    case U'e':
      if (clip_free) app.surfaces.export_menu_open = !app.surfaces.export_menu_open;
      break;
    case U'q':
      quit_app(app, loop);
      return;
    default:
      // An unknown letter changes nothing, so it asks for no redraw.
      return;
  }
  request_redraw(app);
}

// Shift or Caps Lock delivers a capital, which this maps to the letter the switches test.
// Characters outside A to Z pass unchanged.
char32_t ascii_lower(char32_t c) {
  return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

// A code point below 32 or from 127 to 159, or text that is not UTF-8.
bool has_control_char(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT moves `i` on and sets `c` negative for an ill-formed sequence, so `c < 32` also
    // catches text that isn't UTF-8.
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

// The root locale keeps the label the same in every user language; under Turkish rules "i" would
// become a dotted capital.
std::string upper_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The name a captured key shows under: what it types unmodified, upper-cased;
// the keys that type nothing (or white space) by their names.
std::string capture_label(const KeyPress& key, std::uint32_t code) {
  static constexpr std::array<std::pair<std::uint32_t, const char*>, 18> kNamedKeys{{
      {49, "Space"},
      {48, "Tab"},
      {123, "Left"},
      {124, "Right"},
      {125, "Down"},
      {126, "Up"},
      {122, "F1"},
      {120, "F2"},
      {99, "F3"},
      {118, "F4"},
      {96, "F5"},
      {97, "F6"},
      {98, "F7"},
      {100, "F8"},
      {101, "F9"},
      {109, "F10"},
      {103, "F11"},
      {111, "F12"},
  }};
  // Names come first because keys such as Space and Tab would otherwise show as blanks. The codes
  // are those keycode_to_vk returns.
  for (const auto& [c, name] : kNamedKeys)
    if (c == code) return name;
  return upper_case(key.base_text);
}

// During a shortcut capture or on the first-run screen, commands are held back so that the press
// goes on to its later receivers. Ctrl+Shift+R, normally "record", can so be captured as a
// shortcut. Only the editing commands stay, and only with a text field in focus.
bool command_allowed(AppState& app, std::string_view name) {
  if (!app.surfaces.shortcut_capture && !app.first_run_screen) return true;
  static constexpr std::array<std::string_view, 6> kFieldCommands{"cut",       "copy", "paste",
                                                                  "selectall", "undo", "redo"};
  return focused_text_field(app) &&
         std::find(kFieldCommands.begin(), kFieldCommands.end(), name) != kFieldCommands.end();
}

}  // namespace

KeyPress key_press_of(const platform::WindowEvent& e) {
  KeyPress k;
  k.key = key_of_keysym(e.keysym);
  k.character = character_of_keysym(e.keysym);
  k.text = e.text;
  k.base_text = e.base_text;
  // X key codes are the evdev codes plus 8: 38 becomes 30, the A key of a US layout. A smaller
  // scancode leaves physical_key empty.
  if (e.scancode >= 8) k.physical_key = e.scancode - 8;
  k.modifiers = e.modifiers;
  k.repeat = e.repeat;
  return k;
}

std::optional<std::string_view> shortcut_command(const KeyPress& key) {
  // Ctrl is required, and Alt or Super rules a command out.
  if (!(key.modifiers & kModCtrl) || (key.modifiers & (kModAlt | kModSuper))) return std::nullopt;
  if (!key.character) return std::nullopt;
  const bool shift = key.modifiers & kModShift;
  // These keys work with or without Shift. Ctrl with Shift and the = key arrives as '+' on a US
  // layout and must still zoom in, and Shift turns undo into redo.
  switch (ascii_lower(*key.character)) {
    case U'+':
    case U'=':
      return "zoomin";
    case U'r':
      return "record";
    case U'z':
      return shift ? "redo" : "undo";
    default:
      break;
  }
  // From here on Shift rules a command out; Ctrl+Shift+C, for one, has no name here and goes on to
  // the later receivers.
  if (shift) return std::nullopt;
  switch (ascii_lower(*key.character)) {
    case U'-':
      return "zoomout";
    case U'0':
      return "zoomfit";
    case U',':
      return "settings";
    case U'\\':
      return "list";
    case U'a':
      return "selectall";
    case U'c':
      return "copy";
    case U'd':
      return "newclip";
    case U'f':
      return "find";
    case U'l':
      return "loop";
    case U'q':
      return "quit";
    case U'v':
      return "paste";
    case U'x':
      return "cut";
    case U'y':
      return "redo";
    default:
      return std::nullopt;
  }
}

// `name` is one of the names shortcut_command returns; an unknown one does nothing and asks for no
// redraw. Several commands act on the focused text field if there is one and on the clip
// otherwise, so the field is looked up once at the start.
void run_command(AppState& app, platform::EventLoop& loop, std::string_view name) {
  TextField* field = focused_text_field(app);
  if (name == "cut") {
    if (field && field->has_selection()) {
      // The copy comes before the delete, while the selected text is still there.
      copy_text(app, field->selection());
      field_delete(*field, {});
    }
  } else if (name == "copy") {
    if (field) {
      // A focused field without a selection copies nothing; it doesn't fall back to the clip's
      // audio.
      if (field->has_selection()) copy_text(app, field->selection());
    } else {
      copy_clip_audio(app);
    }
  } else if (name == "paste") {
    if (field) paste_clipboard_text(app);
  } else if (name == "selectall") {
    if (field) field_select_all(*field);
  } else if (name == "undo") {
    if (field) {
      field_undo(*field);
    } else {
      undo(app);
    }
  } else if (name == "redo") {
    redo(app);
  } else if (name == "list") {
    toggle_clip_list(app);
  } else if (name == "quit") {
    quit_app(app, loop);
    return;
  } else if (name == "find") {
    find_command(app);
  } else if (name == "record") {
    toggle_record(app, false, std::nullopt);
  } else if (name == "zoomin") {
    zoom_by(app, 2);
  } else if (name == "zoomout") {
    zoom_by(app, 0.5);
  } else if (name == "zoomfit") {
    if (clip_selected(app) && !take_active(app.take) && !field) app.panes.zoom_range.reset();
  } else if (name == "newclip") {
    new_clip_from_trim(app);
  } else if (name == "loop") {
    toggle_loop(app);
  } else if (name == "settings") {
    show_main_window(app, loop);
    OpenSurfaces& s = app.surfaces;
    s.source_picker_open = s.export_menu_open = false;
    s.settings_open = true;
    // The settings open without a running capture or a message left over from an earlier one.
    s.shortcut_capture = false;
    s.shortcut_message.reset();
  } else {
    return;
  }
  request_redraw(app);
}

// Handles presses only; key releases and other window events are dropped at once.
void on_key_event(AppState& app, platform::EventLoop& loop, const platform::WindowEvent& e) {
  if (e.kind != platform::WindowEvent::Kind::key_pressed) return;
  const KeyPress key = key_press_of(e);
  if (auto command = shortcut_command(key); command && command_allowed(app, *command)) {
    run_command(app, loop, *command);
    return;
  }
  // A false result means the field had no use for the key, which then goes on to the receivers
  // below.
  if (focused_text_field(app) && on_text_field_key(app, key)) return;
  // Auto-repeat gets as far as the commands and the text field, so a held Backspace keeps
  // deleting. Everything below acts once per press.
  if (key.repeat) return;
  if (app.surfaces.shortcut_capture) {
    // A key without an entry in keycode_to_vk is swallowed, and the capture goes on waiting.
    const auto code = key.physical_key ? keycode_to_vk(*key.physical_key) : std::nullopt;
    if (code) capture_record_shortcut(app, *code, capture_label(key, *code), key.modifiers);
    return;
  }
  // The open settings swallow every key that gets this far; only Escape does something, closing
  // them.
  if (app.surfaces.settings_open) {
    if (key.key == Key::escape) {
      app.surfaces.settings_open = false;
      request_redraw(app);
    }
    return;
  }
  on_key(app, loop, key);
}

// Keys of the main view, after commands, text fields, capture and settings have passed on them.
// Open menus come first for Enter, Space and the vertical arrows.
void on_key(AppState& app, platform::EventLoop& loop, const KeyPress& key) {
  const bool ctrl = ctrl_alone(key.modifiers);
  const bool shift = key.modifiers & kModShift;
  const bool take = take_active(app.take);
  OpenSurfaces& open = app.surfaces;
  ClipViewState& view = app.clip_view;
  // The first-run screen hides the main view: of its keys only quitting is left.
  if (app.first_run_screen && !(ctrl && key.character && ascii_lower(*key.character) == U'q'))
    return;
  switch (key.key) {
    case Key::enter:
    case Key::space:
      if (menu_open(app)) {
        if (app.hovered && is_menu_item(app.hovered->kind))
          activate_element(app, loop, *app.hovered);
        // An open menu keeps Enter and Space to itself even with no item hovered, so they can't
        // start a rename or playback behind it.
        return;
      }
      if (key.key == Key::enter) {
        if (!ctrl && !take && clip_selected(app)) begin_rename(app);
      } else if (!open.focused_element) {
        play_or_pause(app);
      } else {
        activate_focused(app);
      }
      request_redraw(app);
      return;
    case Key::tab:
      if (!take && clip_selected(app)) move_focus(app, shift);
      return;
    case Key::down:
    case Key::up:
      if (menu_open(app)) {
        step_menu_hover(app, key.key == Key::down);
      } else if (!take) {
        step_selection(app, key.key == Key::down);
      }
      return;
    case Key::left:
    case Key::right:
      // Left and Right act only on a trim handle that move_focus, or other code, has put in focus.
      if (view.focused_handle) nudge_trim_handle(app, *view.focused_handle, key.key == Key::right);
      return;
    case Key::backspace:
    case Key::del:
      if (!menu_open(app) && !ctrl) delete_clip(app);
      return;
    case Key::escape:
      view.focused_handle.reset();
      open.row_menu.reset();
      open.clip_menu.reset();
      open.source_picker_open = open.export_menu_open = open.share_menu_open = false;
      request_redraw(app);
      return;
    default:
      break;
  }
  // Only Key::other gets here, as every named key returns from its case above or, like Home and
  // End, carries no character the letters would match.
  if (ctrl && key.character) ctrl_letter(app, loop, ascii_lower(*key.character));
}

// Returns true when the field used the key up. On false the caller goes on to the other receivers,
// so a key the field has no use for can still act on the main view.
bool on_text_field_key(AppState& app, const KeyPress& key) {
  PaneState& p = app.panes;
  TextField* field = focused_text_field(app);
  if (!field) return false;
  // A composition in progress keeps every key to itself.
  if (app.ime_preedit) return true;
  // Settled before the key is handled, because Down and Escape may clear search_focused while the
  // steps at the end still need the answer.
  const bool in_search = field == &p.search_field;
  const bool ctrl = ctrl_alone(key.modifiers);
  const bool shift = key.modifiers & kModShift;
  if (key.key == Key::enter) {
    // In the search field Enter is used up without ending the search, so it can't start a rename
    // in the main view.
    if (!in_search) end_rename(app, true);
  } else if (key.key == Key::down && in_search) {
    const std::vector<std::size_t> shown = visible_clip_indices(app);
    // With no match the focus stays in the search field, and the key is still used up.
    if (!shown.empty()) {
      p.search_focused = false;
      select_row(app, shown.front());
    }
  } else if (key.key == Key::escape) {
    if (in_search) {
      // A fresh TextField drops the whole state of the field, not just its text.
      p.search_field = TextField{};
      p.search_focused = false;
    } else {
      end_rename(app, false);
    }
  } else if (ctrl && key.key != Key::left && key.key != Key::right && key.key != Key::backspace &&
             key.key != Key::del) {
    // Other Ctrl keys aren't typing and are passed on, for example to ctrl_letter. Left, Right,
    // Backspace and Delete stay, as the field's own functions take `ctrl` as an option.
    return false;
  } else {
    switch (key.key) {
      // Tab is used up without effect, so it neither types nor moves the focus away from the
      // field.
      case Key::tab:
        break;
      case Key::left:
      case Key::right:
        field_move_cursor(*field, {key.key == Key::right, ctrl, shift});
        break;
      // A field has one line to move in, so Up does the same as Home. Down ends up in the default
      // case while renaming.
      case Key::up:
      case Key::home:
        field_move_to(*field, 0, shift);
        break;
      case Key::end:
        field_move_to(*field, field->text.size(), shift);
        break;
      case Key::backspace:
      case Key::del:
        field_delete(*field, {key.key == Key::del, ctrl});
        break;
      default:
        // A key that types nothing, or only control characters, is handed back rather than
        // inserted.
        if (key.text.empty() || has_control_char(key.text)) return false;
        field_insert(*field, key.text);
        break;
    }
  }
  // Each key used in the search field puts the list back to its top, even one that only moved the
  // cursor.
  if (in_search) app.list_scroll = 0;
  request_redraw(app);
  return true;
}

// Tab walks from the start handle to the end handle, then through the chords of the last frame,
// and then to no focus at all. Shift+Tab walks the same way backwards.
void move_focus(AppState& app, bool backward) {
  ClipViewState& view = app.clip_view;
  OpenSurfaces& open = app.surfaces;
  std::vector<UiElement> targets{UiElement::handle(HandleSide::Start),
                                 UiElement::handle(HandleSide::End)};
  // The chord lane as the last frame laid it out: its chips, or the cells of
  // its summary row that hold a chord; a frame has one kind or the other.
  for (const HitRegion& r : app.last_hit_regions)
    if (r.element.kind == UiKind::Chord || r.element.kind == UiKind::ChordRow)
      targets.push_back(r.element);

  // The focus lives in one of two places, a trim handle or another element; the handle is looked
  // at first.
  std::optional<UiElement> current;
  if (view.focused_handle) {
    current = UiElement::handle(*view.focused_handle);
  } else {
    current = open.focused_element;
  }
  // The starting point when nothing is focused, or when the focused element is no longer among the
  // targets.
  std::optional<std::size_t> next = backward ? targets.size() - 1 : 0;
  if (current) {
    auto at = std::find(targets.begin(), targets.end(), *current);
    if (at != targets.end()) {
      const auto j = static_cast<std::size_t>(at - targets.begin());
      // Stepping past either end leaves `next` empty and so clears the focus. With 2 handles and 3
      // chords, Tab from position 4 focuses nothing, and the Tab after it starts at 0.
      next.reset();
      if (!backward && j + 1 < targets.size()) next = j + 1;
      if (backward && j > 0) next = j - 1;
    }
  }
  // Both places are cleared before one is set, so a handle and a chord are never left focused
  // together by this step.
  view.focused_handle.reset();
  open.focused_element.reset();
  if (next) {
    const UiElement& target = targets[*next];
    if (target.kind == UiKind::Handle) {
      view.focused_handle = target.side;
    } else {
      open.focused_element = target;
    }
  }
  request_redraw(app);
}

void activate_focused(AppState& app) {
  const std::optional<UiElement>& focused = app.surfaces.focused_element;
  if (!focused) return;
  std::optional<std::size_t> chord;
  if (focused->kind == UiKind::Chord) {
    chord = focused->index;
  } else if (focused->kind == UiKind::ChordRow) {
    // A summary cell stands for a chord only through chord_lane_cell; if that gives none, nothing
    // plays.
    chord = chord_lane_cell(app, focused->index);
  }
  if (!chord) return;
  PlaybackSlot& pb = app.playback;
  // A chord that is still loading counts as playing, so a second press stops it instead of
  // starting it again.
  if (pb.playing_chord == chord && (pb.player || pb.pending_load)) {
    stop_playback(app);
  } else {
    play_chord_span(app, *chord);
  }
  request_redraw(app);
}

// Ends in one of three ways. Escape leaves the capture and requests the stored shortcut again, a
// refused combination keeps the capture waiting, and an accepted one is stored and requested from
// the system.
void capture_record_shortcut(AppState& app, std::uint32_t code, std::string_view label,
                             std::uint32_t modifiers) {
  Settings& s = app.settings;
  OpenSurfaces& open = app.surfaces;
  if (code == kCodeEscape) {
    open.shortcut_capture = false;
    (void)send_hotkey_request(app, s.record_keycode, s.record_mods);
    request_redraw(app);
    return;
  }
  // Translates the window's modifier bits into the bits the settings store.
  std::uint32_t mods = 0;
  if (modifiers & kModCtrl) mods |= kRecordModCtrl;
  if (modifiers & kModAlt) mods |= kRecordModAlt;
  if (modifiers & kModShift) mods |= kRecordModShift;
  if (modifiers & kModSuper) mods |= kRecordModWin;
  const std::string text = shortcut_text(mods, label);
  // Plain Ctrl letters are every program's own shortcuts, and the Super key's
  // belong to the desktop; the arrows and Tab move the focus.
  const bool refused = (code >= kCodeFirstArrow && code <= kCodeLastArrow) || code == kCodeTab ||
                       !(mods & (kRecordModShift | kRecordModAlt)) || !(mods & kRecordModCtrl) ||
                       (mods & kRecordModWin);
  // What passes is Ctrl with Shift or Alt and without Super, on a key other than Tab and the
  // arrows. Ctrl+Shift+R passes; Ctrl+R doesn't.
  if (refused) {
    // A bare key or one with only Shift is refused without a message, and shortcut_capture stays
    // set, so the next press is tried.
    if (mods & (kRecordModCtrl | kRecordModAlt | kRecordModWin))
      open.shortcut_message = fmt::format("{} is taken by the desktop and other apps.", text);
    request_redraw(app);
    return;
  }
  // Kept so that a failed request can put all three fields back; code, modifiers and text have to
  // describe the same shortcut.
  const std::uint32_t old_code = s.record_keycode, old_mods = s.record_mods;
  std::optional<std::string> old_text = s.record_shortcut;
  s.record_keycode = code;
  s.record_mods = mods;
  s.record_shortcut = text;
  open.shortcut_capture = false;
  // When the request fails, the old values return and the old shortcut is requested again. The
  // capture has ended by then, and the message tells why the shortcut didn't change.
  if (!send_hotkey_request(app, code, mods)) {
    open.shortcut_message = fmt::format("{} is in use by another app.", text);
    s.record_keycode = old_code;
    s.record_mods = old_mods;
    s.record_shortcut = std::move(old_text);
    (void)send_hotkey_request(app, old_code, old_mods);
  }
  // Runs after any rollback, so a shortcut that was turned down isn't saved.
  save_settings_logged(app);
  request_redraw(app);
}

// Goes by the key's place on the keyboard and not by what it types, so a key gives the same code
// under any layout: evdev 19, the R key of a US layout, gives 15. Keypad digits and other keys
// without an entry give none.
std::optional<std::uint32_t> keycode_to_vk(std::uint32_t evdev_code) {
  // (evdev code, the settings' key code) for the keys of a US layout.
  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 66> kCodes{{
      {30, 0},    {31, 1},    {32, 2},   {33, 3},   {35, 4},   {34, 5},   {44, 6},    {45, 7},
      {46, 8},    {47, 9},    {48, 11},  {16, 12},  {17, 13},  {18, 14},  {19, 15},   {21, 16},
      {20, 17},   {2, 18},    {3, 19},   {4, 20},   {5, 21},   {7, 22},   {6, 23},    {13, 24},
      {10, 25},   {8, 26},    {12, 27},  {9, 28},   {11, 29},  {27, 30},  {24, 31},   {22, 32},
      {26, 33},   {23, 34},   {25, 35},  {38, 37},  {36, 38},  {40, 39},  {37, 40},   {39, 41},
      {43, 42},   {51, 43},   {53, 44},  {49, 45},  {50, 46},  {52, 47},  {15, 48},   {57, 49},
      {41, 50},   {1, 53},    {63, 96},  {64, 97},  {65, 98},  {61, 99},  {66, 100},  {67, 101},
      {87, 103},  {68, 109},  {88, 111}, {62, 118}, {60, 120}, {59, 122}, {105, 123}, {106, 124},
      {108, 125}, {103, 126},
  }};
  for (const auto& [evdev, code] : kCodes)
    if (evdev == evdev_code) return code;
  return std::nullopt;
}

}  // namespace zib
