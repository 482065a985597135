// The editing model of the single-line text fields (search and rename): a UTF-8
// text with a cursor, an anchor for the selection and a bounded undo history,
// plus the caret blink. Key handling calls these; drawing is the list pane's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

struct FieldSnapshot {
  std::string text;
  std::size_t cursor = 0;
};

// Offsets are bytes and always lie on character boundaries, at most text.size().
struct TextField {
  std::string text;
  std::vector<FieldSnapshot> history;  // oldest first, at most 100
  std::size_t cursor = 0;
  std::size_t anchor = 0;

  bool has_selection() const { return cursor != anchor; }
  std::string_view selection() const;
};

inline constexpr std::size_t kFieldHistoryLimit = 100;

// Word characters: ASCII letters and digits, # ' ♭ ♯, and Unicode alphabetic
// (from U+00AA) or numeric (from U+00B2) code points, so G#, B♭ and don't are words.
bool is_word_char(char32_t c);

// Typed, pasted or committed text replaces the selection. Tab, CR and LF become
// spaces, other control characters are dropped; nothing left changes nothing.
void field_insert(TextField& field, std::string_view text);
void field_push_history(TextField& field);
// Left and Right: the way, the distance (Ctrl) and whether the anchor stays (Shift).
struct CursorMove {
  bool forward = false;  // else backward
  bool by_word = false;  // else by a character
  bool extend = false;   // keep the anchor: the selection grows or shrinks
};
std::size_t field_move_cursor(TextField& field, CursorMove move);
// Home, End and the like: the cursor to `offset`, the anchor too unless extending.
void field_move_to(TextField& field, std::size_t offset, bool extend);
void field_select_all(TextField& field);
// Backspace and Delete: a selection goes whole, else a character or a word.
struct FieldDeletion {
  bool forward = false;  // Delete; else Backspace
  bool by_word = false;
};
void field_delete(TextField& field, FieldDeletion deletion);
std::size_t prev_word_boundary(std::string_view text, std::size_t offset);
std::size_t next_word_boundary(std::string_view text, std::size_t offset);
void field_undo(TextField& field);

// Where copied text goes; the platform layer puts it on the desktop clipboard.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual void set_text(std::string_view utf8) = 0;
};

void copy_text(TextClipboard& clipboard, std::string_view text);

// The field that receives keys: the rename field while renaming, else the search
// field while it has focus, else none.
struct FieldFocus {
  bool renaming = false;
  bool search_focused = false;
};
TextField* focused_field(TextField& rename_field, TextField& search_field, FieldFocus focus);

// The desktop's caret settings, as the platform answers them.
struct CaretBlink {
  bool enabled = true;  // false: the desktop turned blinking off
  int cycle_ms = 1200;  // one whole on-and-off cycle
};

class CaretDesktop {
 public:
  virtual ~CaretDesktop() = default;
  virtual CaretBlink caret_blink() const = 0;
  virtual bool animations_enabled() const = 0;
};

using CaretClock = std::chrono::steady_clock;

// Half a blink cycle, or none for a steady caret. Half-cycles outside 1..4999 ms
// give 0.5 s.
std::optional<double> caret_period(const CaretBlink& blink);

struct CaretState {
  std::uint64_t fingerprint = 0;
  CaretClock::time_point restart{};
};

// The field whose caret blinks, as the caret sees it.
struct CaretView {
  std::string_view text;
  std::size_t cursor = 0;
  std::size_t anchor = 0;
  bool renaming = false;  // the rename field, else the search field
  bool window_focused = false;
};

// True while the caret is in the hidden half of its blink. Any change of text,
// cursor, anchor or field shows it at once and restarts the blink; without
// animations, without focus or with blinking off it stays shown.
bool caret_phase(CaretState& state, const CaretDesktop& desktop, const CaretView& field,
                 CaretClock::time_point now);

// The next instant the caret changes, for the idle tick's wake-up.
CaretClock::time_point next_caret_edge(const CaretState& state, double period,
                                       CaretClock::time_point now);

}  // namespace zib
