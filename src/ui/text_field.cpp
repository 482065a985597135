/*
 * Edits a TextField by byte offsets into its UTF-8 text and works out when its caret is hidden.
 * Insertions and deletions first save a snapshot with field_push_history and then go through
 * replace_range, which leaves no selection; movements change only cursor and anchor. Character and
 * word steps decode with ICU, so offsets that start on character boundaries stay on them. The
 * caret functions keep their state in CaretState and compare a hash of the field to notice
 * changes.
 */
#include "ui/text_field.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "render/siphash.h"

namespace zib {

namespace {

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The code point at `offset` and the offset after it.
char32_t char_at(std::string_view text, std::size_t offset, std::size_t& next) {
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c;
  // U8_NEXT reads without checking for the end, so offset must be below text.size(). Malformed
  // bytes give a negative c but still advance i, so loops over the text finish.
  U8_NEXT(bytes(text), i, static_cast<std::int32_t>(text.size()), c);
  next = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : char32_t(c);
}

// The code point before `offset` and the offset where it starts.
char32_t char_before(std::string_view text, std::size_t offset, std::size_t& start) {
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c;
  // U8_PREV needs an offset above 0; prev_char and the word loops test that first.
  U8_PREV(bytes(text), 0, i, c);
  start = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : char32_t(c);
}

std::size_t next_char(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  std::size_t next;
  char_at(text, offset, next);
  return next;
}

std::size_t prev_char(std::string_view text, std::size_t offset) {
  if (offset == 0) return 0;
  std::size_t start;
  char_before(text, offset, start);
  return start;
}

// Needs from <= to <= text.size(). Cursor and anchor both land after the new text, or at from when
// with is empty.
void replace_range(TextField& f, std::size_t from, std::size_t to, std::string_view with) {
  f.text.replace(from, to - from, with);
  f.cursor = f.anchor = from + with.size();
}

}  // namespace

// The view points into text, so an edit invalidates it.
std::string_view TextField::selection() const {
  const std::size_t lo = std::min(cursor, anchor), hi = std::max(cursor, anchor);
  return std::string_view(text).substr(lo, hi - lo);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
           c == '\'';
  }
  // Flat and sharp are symbols in Unicode, neither alphabetic nor numeric, so the property tests
  // below would reject them.
  if (c == 0x266D || c == 0x266F) return true;
  if (c >= 0xAA && u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  // The numeric type covers more than decimal digits: superscript two and the fraction one half
  // count as well.
  return c >= 0xB2 && u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void field_insert(TextField& field, std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next;
    const char32_t c = char_at(text, i, next);
    // Each character is replaced by itself, so a CR LF pair becomes two spaces.
    if (c == '\t' || c == '\n' || c == '\r') {
      kept += ' ';
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      kept.append(text.substr(i, next - i));
    }
    i = next;
  }
  // Returning before the snapshot keeps an insertion of nothing from using up an undo step and
  // from deleting the selection.
  if (kept.empty()) return;
  field_push_history(field);
  replace_range(field, std::min(field.cursor, field.anchor), std::max(field.cursor, field.anchor),
                kept);
}

// Must run before the text changes. At 100 snapshots the oldest goes first; the anchor is not
// saved, so an undo brings back no selection.
void field_push_history(TextField& field) {
  if (field.history.size() >= kFieldHistoryLimit) field.history.erase(field.history.begin());
  field.history.push_back({field.text, field.cursor});
}

std::size_t field_move_cursor(TextField& field, CursorMove move) {
  const auto [forward, by_word, extend] = move;
  // A plain step with a selection only collapses it: with cursor 2 and anchor 5, Right goes to 5
  // and Left to 2. Word steps skip this and start from the cursor.
  if (!extend && !by_word && field.has_selection()) {
    field.cursor = field.anchor =
        forward ? std::max(field.cursor, field.anchor) : std::min(field.cursor, field.anchor);
    return field.cursor;
  }
  if (by_word) {
    field.cursor = forward ? next_word_boundary(field.text, field.cursor)
                           : prev_word_boundary(field.text, field.cursor);
  } else {
    field.cursor =
        forward ? next_char(field.text, field.cursor) : prev_char(field.text, field.cursor);
  }
  if (!extend) field.anchor = field.cursor;
  return field.cursor;
}

void field_move_to(TextField& field, std::size_t offset, bool extend) {
  // Clamps to the end but does not look for a character boundary; the caller must pass one.
  field.cursor = std::min(offset, field.text.size());
  if (!extend) field.anchor = field.cursor;
}

void field_select_all(TextField& field) {
  field.anchor = 0;
  field.cursor = field.text.size();
}

void field_delete(TextField& field, FieldDeletion deletion) {
  const auto [forward, by_word] = deletion;
  const std::size_t lo = std::min(field.cursor, field.anchor);
  // Without a selection lo is the cursor, and one end of the range then moves by a character or a
  // word.
  std::size_t from = lo, to = lo;
  if (field.has_selection()) {
    to = std::max(field.cursor, field.anchor);
  } else if (forward) {
    to = by_word ? next_word_boundary(field.text, lo) : next_char(field.text, lo);
  } else {
    from = by_word ? prev_word_boundary(field.text, lo) : prev_char(field.text, lo);
  }
  // Backspace at the start or Delete at the end finds nothing to remove and leaves the history
  // alone.
  if (from == to) return;
  field_push_history(field);
  replace_range(field, from, to, {});
}

// Steps back over non-word characters, then over the word before them. In "one two" followed by
// two spaces, offset 9 goes to 7 and then to 4.
std::size_t prev_word_boundary(std::string_view text, std::size_t offset) {
  std::size_t pos = std::min(offset, text.size());
  while (pos > 0) {
    std::size_t start;
    if (is_word_char(char_before(text, pos, start))) break;
    pos = start;
  }
  while (pos > 0) {
    std::size_t start;
    if (!is_word_char(char_before(text, pos, start))) break;
    pos = start;
  }
  return pos;
}

// Stops at the end of a word, not at the start of the next: in "one two", offset 3 gives 7.
std::size_t next_word_boundary(std::string_view text, std::size_t offset) {
  std::size_t pos = std::min(offset, text.size());
  while (pos < text.size()) {
    std::size_t next;
    if (is_word_char(char_at(text, pos, next))) break;
    pos = next;
  }
  while (pos < text.size()) {
    std::size_t next;
    if (!is_word_char(char_at(text, pos, next))) break;
    pos = next;
  }
  return pos;
}

// The snapshot is taken off the history and the replaced text is not kept, so there is no redo.
void field_undo(TextField& field) {
  if (field.history.empty()) return;
  FieldSnapshot snapshot = std::move(field.history.back());
  field.history.pop_back();
  field.text = std::move(snapshot.text);
  field.cursor = field.anchor = std::min(snapshot.cursor, field.text.size());
}

void copy_text(TextClipboard& clipboard, std::string_view text) {
  clipboard.set_text(text);
}

TextField* focused_field(TextField& rename_field, TextField& search_field, FieldFocus focus) {
  if (focus.renaming) return &rename_field;
  if (focus.search_focused) return &search_field;
  return nullptr;
}

std::optional<double> caret_period(const CaretBlink& blink) {
  if (!blink.enabled) return std::nullopt;
  // A cycle of 1200 ms gives 0.6 s. A cycle of 1 ms halves to 0 in integer division and so gives
  // 0.5 s.
  const int half = blink.cycle_ms / 2;
  return half >= 1 && half <= 4999 ? half / 1000.0 : 0.5;
}

bool caret_phase(CaretState& state, const CaretDesktop& desktop, const CaretView& field,
                 CaretClock::time_point now) {
  SipHasher13 h;
  h.write(field.text);
  // The byte 0xFF does not occur in valid UTF-8, so it marks where the text ends and the numbers
  // begin.
  h.write_u8(0xFF);
  h.write_u64(field.cursor);
  h.write_u64(field.anchor);
  h.write_u8(field.renaming ? 1 : 0);
  const std::uint64_t fingerprint = h.finish();
  // Tested before focus and settings, so the blink restarts on a change even while the caret is
  // held steady.
  if (fingerprint != state.fingerprint) {
    state.fingerprint = fingerprint;
    state.restart = now;
    return false;
  }
  if (!desktop.animations_enabled() || !field.window_focused) return false;
  const std::optional<double> period = caret_period(desktop.caret_blink());
  if (!period) return false;
  const double elapsed = std::chrono::duration<double>(now - state.restart).count();
  if (elapsed < 0) return false;
  // Odd half-cycles are hidden: with a period of 0.6 s, 0.7 s falls in half-cycle 1 and is hidden,
  // 1.3 s in half-cycle 2 and is shown.
  return static_cast<std::uint64_t>(std::floor(elapsed / *period)) % 2 == 1;
}

CaretClock::time_point next_caret_edge(const CaretState& state, double period,
                                       CaretClock::time_point now) {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - state.restart).count());
  // The period must be above 0. At 0.7 s with a period of 0.6 s the next edge is 1.2 s after the
  // restart.
  const double edge = (std::floor(elapsed / period) + 1) * period;
  return state.restart +
         std::chrono::duration_cast<CaretClock::duration>(std::chrono::duration<double>(edge));
}

}  // namespace zib
