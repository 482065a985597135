/*
 * Drives the single-line text editing model and the caret timing through plain function calls,
 * with no window. Most cases set a field's text, cursor and anchor directly, apply one edit or
 * move, then compare the text, both offsets and the number of undo steps. Offsets count UTF-8
 * bytes, and an equal cursor and anchor mean that nothing is selected. The caret case feeds one
 * state object a series of computed time points, so its calls depend on their order.
 */
#include <gtest/gtest.h>

#include "ui/text_field.h"

namespace zib {
namespace {

// Builds a field whose cursor and anchor both sit after the last byte, with nothing selected. The
// text is set directly, not through field_insert.
TextField field_with(std::string text) {
  TextField f;
  f.text = std::move(text);
  f.cursor = f.anchor = f.text.size();
  return f;
}

TEST(TextField, InsertFiltersControlsAndReplacesTheSelection) {
  TextField f;
  // The tab, the carriage return and the line feed each become one space, so "b\r\nc" gives two
  // spaces and the cursor lands at byte 6.
  field_insert(f, "a\tb\r\nc");
  EXPECT_EQ(f.text, "a b  c");
  EXPECT_EQ(f.cursor, 6u);
  EXPECT_EQ(f.history.size(), 1u);
  // U+0007, U+0085 and U+007F are dropped outright, unlike the tab and line breaks above, which
  // turn into spaces.
  field_insert(f, "\u0007");
  field_insert(f, "\u0085\u007f");
  EXPECT_EQ(f.text, "a b  c");
  EXPECT_EQ(f.history.size(), 1u);  // nothing kept: no undo step
  // Typing over a selection is one step; undo restores the text and the cursor.
  f.anchor = 2;
  // Bytes 2 to 5 hold "b" and two spaces. The two-byte "é" replaces them, which puts the cursor at
  // 2 + 2 = 4. Undo brings back cursor 5 but not the selection: the anchor comes back at 5 too,
  // not at 2.
  f.cursor = 5;
  field_insert(f, "é");
  EXPECT_EQ(f.text, "a éc");
  EXPECT_EQ(f.cursor, 4u);
  EXPECT_EQ(f.anchor, 4u);
  field_undo(f);
  EXPECT_EQ(f.text, "a b  c");
  EXPECT_EQ(f.cursor, 5u);
  EXPECT_EQ(f.anchor, 5u);
}

TEST(TextField, HistoryKeepsTheLastHundredSteps) {
  TextField f;
  // Each insert is a step of its own; neighbouring ones are not merged. The 101st pushes out the
  // oldest, so undoing the remaining 100 cannot remove the first "x".
  for (int i = 0; i < 101; ++i) field_insert(f, "x");
  EXPECT_EQ(f.history.size(), 100u);
  int undone = 0;
  // The loop ends only because each undo takes one entry off the history.
  while (!f.history.empty()) {
    field_undo(f);
    ++undone;
  }
  EXPECT_EQ(undone, 100);
  EXPECT_EQ(f.text, "x");  // the first step is gone
  field_undo(f);           // empty history: nothing happens
  EXPECT_EQ(f.text, "x");
}

TEST(TextField, WordMovesAndDeletes) {
  struct Case {
    std::string text;
    std::size_t offset;
    bool forward;
    std::string after_delete;
  };
  const Case cases[] = {
      {"key G#", 6, false, "key "},      {"B\u266d minor ", 11, false, "B\u266d "},
      {"don't stop", 5, false, " stop"}, {"  hello world", 0, true, " world"},
      {"x 12\u00bd y", 1, true, "x y"},  {"", 0, false, ""},
  };
  for (const Case& c : cases) {
    TextField f = field_with(c.text);
    f.cursor = f.anchor = c.offset;
    field_delete(f, {.forward = c.forward, .by_word = true});
    EXPECT_EQ(f.text, c.after_delete) << c.text;
  }
  // Two blanks and five letters make 7. Going back from 13, the end, stops at 8, where "world"
  // begins. Where only blanks remain, the boundary is the end of the text itself.
  EXPECT_EQ(next_word_boundary("  hello world", 0), 7u);
  EXPECT_EQ(prev_word_boundary("  hello world", 13), 8u);
  EXPECT_EQ(prev_word_boundary("   ", 3), 0u);
  EXPECT_EQ(next_word_boundary("ab  ", 2), 4u);
  TextField f = field_with("  hello world");
  f.cursor = f.anchor = 0;
  // The move returns the new cursor, and without extend the anchor follows it.
  EXPECT_EQ(field_move_cursor(f, {.forward = true, .by_word = true}), 7u);
  EXPECT_EQ(f.anchor, 7u);
}

TEST(TextField, CharacterMovesSelectionAndDeletes) {
  TextField f = field_with("abc");
  // With forward left unset the move goes back. Extending leaves the anchor at 3 while the cursor
  // goes to 2 and then 1, which selects "bc".
  field_move_cursor(f, {.extend = true});
  field_move_cursor(f, {.extend = true});
  EXPECT_EQ(f.selection(), "bc");
  // With a selection present, a plain move only drops it; the cursor stays at 1 and does not step
  // on to 0.
  field_move_cursor(f, {});  // collapses to the selection's start
  EXPECT_EQ(f.cursor, 1u);
  EXPECT_EQ(f.anchor, 1u);
  // Multi-byte characters move and delete whole.
  TextField g = field_with("a\u266fb");
  // The sharp sign fills bytes 1 to 3, so stepping back over "b" goes from 5 to 4, and the delete
  // then removes three bytes at once.
  field_move_cursor(g, {});
  EXPECT_EQ(g.cursor, 4u);
  field_delete(g, {});
  EXPECT_EQ(g.text, "ab");
  EXPECT_EQ(g.cursor, 1u);
  // Backspace at 0 and Delete at the end add no undo step.
  TextField h = field_with("ab");
  const auto steps = h.history.size();
  field_delete(h, {.forward = true});
  h.cursor = h.anchor = 0;
  field_delete(h, {});
  EXPECT_EQ(h.text, "ab");
  EXPECT_EQ(h.history.size(), steps);
  field_select_all(h);
  field_delete(h, {.by_word = true});
  EXPECT_EQ(h.text, "");
}

// Holds the desktop's settings in plain fields, so a test can change them between two calls on the
// same caret state.
struct FakeDesktop : CaretDesktop {
  CaretBlink blink;
  bool animations = true;
  CaretBlink caret_blink() const override { return blink; }
  bool animations_enabled() const override { return animations; }
};

TEST(TextField, CaretBlinksAtTheDesktopsRate) {
  // The period is half of a full blink cycle, in seconds: 1200 ms gives 0.6. Times of 0 and 10000
  // fall back to 0.5, and disabled blinking gives no period at all.
  EXPECT_EQ(caret_period({true, 1200}), 0.6);
  EXPECT_EQ(caret_period({true, 0}), 0.5);
  EXPECT_EQ(caret_period({true, 10000}), 0.5);
  EXPECT_EQ(caret_period({false, 1200}), std::nullopt);

  FakeDesktop desktop;
  CaretState state;
  const auto t0 = CaretClock::now();
  // Turns seconds into a time point counted from t0, so the test never has to sleep. The cast is
  // needed because a duration in floating-point seconds does not convert implicitly to the clock's
  // own duration.
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<CaretClock::duration>(std::chrono::duration<double>(s));
  };
  const CaretView at_end{.text = "abc", .cursor = 3, .anchor = 3, .window_focused = true};
  // A true result means the caret is hidden. The first call starts the blink at t0, with changes
  // at 0.6, 1.2 and 1.8: shown at 0.5, hidden at 0.7, shown again at 1.3.
  EXPECT_FALSE(caret_phase(state, desktop, at_end, at(0)));
  EXPECT_FALSE(caret_phase(state, desktop, at_end, at(0.5)));
  EXPECT_TRUE(caret_phase(state, desktop, at_end, at(0.7)));
  EXPECT_FALSE(caret_phase(state, desktop, at_end, at(1.3)));
  // From 1.3 the next change is at 1.8. The comparison has a tolerance because the time points are
  // rounded to clock ticks.
  EXPECT_NEAR(std::chrono::duration<double>(next_caret_edge(state, 0.6, at(1.3)) - at(1.8)).count(),
              0, 1e-6);
  // A cursor move shows the caret and restarts the blink.
  CaretView moved = at_end;
  moved.cursor = moved.anchor = 2;
  // In the old rhythm the caret would be hidden at 1.9 and shown at 2.6. Restarting at 1.9
  // reverses both, since 2.6 is then 0.7 into the new blink.
  EXPECT_FALSE(caret_phase(state, desktop, moved, at(1.9)));
  EXPECT_TRUE(caret_phase(state, desktop, moved, at(2.6)));
  // Steady without focus, without animations, or with blinking off.
  CaretView unfocused = moved;
  unfocused.window_focused = false;
  EXPECT_FALSE(caret_phase(state, desktop, unfocused, at(2.6)));
  desktop.animations = false;
  EXPECT_FALSE(caret_phase(state, desktop, moved, at(2.6)));
  // Animations go back on first, so that the last check depends on the blink setting alone.
  desktop.animations = true;
  desktop.blink.enabled = false;
  EXPECT_FALSE(caret_phase(state, desktop, moved, at(2.6)));
}

TEST(TextField, FocusedFieldAndCopy) {
  TextField rename, search;
  // When both flags are set, the rename field wins. The result points at one of the fields passed
  // in, so the test compares addresses.
  EXPECT_EQ(focused_field(rename, search, {.renaming = true, .search_focused = true}), &rename);
  EXPECT_EQ(focused_field(rename, search, {.search_focused = true}), &search);
  EXPECT_EQ(focused_field(rename, search, {}), nullptr);
  // Copies the text into its own string, because the view it receives need not outlive the call.
  struct Clip : TextClipboard {
    std::string got;
    void set_text(std::string_view t) override { got = t; }
  } clip;
  copy_text(clip, "Grüße");
  EXPECT_EQ(clip.got, "Grüße");
}

}  // namespace
}  // namespace zib
