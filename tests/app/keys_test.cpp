// Keys of the main window, headless: window key events built here go through
// the routing with fake ports, a fake shell (clipboard) and a fake hot key.
#include "app/keys.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/clicks.h"
#include "app/fake_hotkey.h"
#include "app/fake_shell.h"
#include "app/fakes.h"
#include "model/settings.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
using platform::kModSuper;

// X keysyms used below.
constexpr std::uint32_t kReturn = 0xff0d, kTab = 0xff09, kLeftTab = 0xfe20, kEscape = 0xff1b,
                        kBackSpace = 0xff08, kDelete = 0xffff, kHome = 0xff50, kEnd = 0xff57,
                        kLeft = 0xff51, kUp = 0xff52, kRight = 0xff53, kDown = 0xff54, kF5 = 0xffc2,
                        kShiftL = 0xffe1;

// A key press as the window reports it: the keysym, the modifiers held, the
// text typed and the evdev code of the key (0: not given).
platform::WindowEvent press(std::uint32_t keysym, std::uint32_t mods = 0, std::string text = {},
                            std::uint32_t evdev = 0, std::string base_text = {}) {
  platform::WindowEvent e;
  e.kind = platform::WindowEvent::Kind::key_pressed;
  e.keysym = keysym;
  e.modifiers = mods;
  // With Ctrl held the event carries no text, so a Ctrl letter can be recognised by its keysym but
  // not typed into a field.
  e.text = (mods & kModCtrl) ? std::string() : std::move(text);
  e.base_text = std::move(base_text);
  // X key codes are the evdev codes plus 8, so KEY_K, 37, becomes 45. Zero stays zero and does not
  // turn into 8, which would look like a real key.
  e.scancode = evdev == 0 ? 0 : evdev + 8;
  return e;
}

// A printable key: its keysym is its character.
platform::WindowEvent type(char c, std::uint32_t mods = 0) {
  // Going through unsigned char keeps a byte above 0x7f from being sign-extended into a huge
  // keysym.
  return press(static_cast<unsigned char>(c), mods, std::string(1, c));
}

// Fixture for the key tests. key() sends one event straight into the routing, and pump() runs what
// that left on the loop. The order of the members matters: ports() reads fakes and hotkey while
// app is being built.
struct Keys : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes = with_shell();
  std::shared_ptr<test::FakeHotKey> hotkey = std::make_shared<test::FakeHotKey>();
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), ports());

  // Static because it fills a member while the fixture is still being constructed. The shell is
  // put in before ports() is taken, so the app and the test share one object.
  static test::FakePorts with_shell() {
    test::FakePorts f;
    f.shell = std::make_shared<test::FakeShell>();
    return f;
  }
  Ports ports() {
    Ports p = fakes.ports();
    // The fake hot key goes in over the port from the fakes; the fixture keeps its own pointer to
    // read the requests and to set the answer.
    p.hotkey = hotkey;
    return p;
  }
  test::FakeShell& shell() { return static_cast<test::FakeShell&>(*fakes.shell); }

  void key(const platform::WindowEvent& e) { on_key_event(app, loop, e); }
  void type_text(std::string_view text) {
    for (char c : text) key(type(c));
  }
  // The id comes from the list size, so the first clip ends in 000000000001. The first clip added
  // also becomes the selected one. The returned reference points into the list and is good only
  // until the next clip is added.
  Recording& add_clip(std::string title, std::optional<std::string> key_name = {}) {
    Recording r;
    r.id = fmt::format("C11C0000-0000-4000-8000-{:012}", app.library.records.size() + 1);
    r.title = std::move(title);
    r.key = std::move(key_name);
    r.duration = 2;
    app.library.records.push_back(std::move(r));
    if (!app.selected) app.selected = 0;
    return app.library.records.back();
  }
  void region(UiElement element, double x0, double y0) {
    // Each region is a square of 10 by 10 with its top left corner at the given point.
    app.last_hit_regions.push_back({x0, y0, x0 + 10, y0 + 10, std::move(element)});
  }
  void pump() {
    // Takes everything off the queue; events that are not an AppEvent are dropped.
    while (auto e = loop.queue().pop())
      if (auto* event = dynamic_cast<AppEvent*>(e.get()))
        handle_app_event(app, loop, std::move(*event));
  }
  TextField& search() { return app.panes.search_field; }
  void focus_search(std::string text) {
    app.panes.search_focused = true;
    search().text = std::move(text);
    // Cursor and anchor both go to the end, which means that nothing is selected.
    search().cursor = search().anchor = search().text.size();
  }
};

TEST(ShortcutCommand, NeedsCtrlWithoutAltOrSuperAndOneCharacter) {
  // The keysym is the one with Shift applied, so Ctrl+Shift+Z comes as 'Z'. Shift has to fit the
  // command as well: 'Y' and '_' with Shift give none, though 'y' and '-' without it do.
  struct Case {
    std::uint32_t keysym, mods;
    std::optional<std::string_view> command;
  } cases[] = {
      {'z', kModCtrl, "undo"},
      {'Z', kModCtrl | kModShift, "redo"},
      {'y', kModCtrl, "redo"},
      {'Y', kModCtrl | kModShift, std::nullopt},
      {'=', kModCtrl, "zoomin"},
      {'+', kModCtrl | kModShift, "zoomin"},
      {0xffab, kModCtrl, "zoomin"},  // the keypad's +
      {'-', kModCtrl, "zoomout"},
      {'_', kModCtrl | kModShift, std::nullopt},
      {'0', kModCtrl, "zoomfit"},
      {',', kModCtrl, "settings"},
      {'\\', kModCtrl, "list"},
      {'R', kModCtrl | kModShift, "record"},
      {'C', kModCtrl | kModShift, std::nullopt},
      {'r', kModCtrl | kModAlt, std::nullopt},
      {'c', kModCtrl | kModSuper, std::nullopt},
      {'c', 0, std::nullopt},
      {'k', kModCtrl, std::nullopt},
      {kF5, kModCtrl, std::nullopt},
      {kReturn, kModCtrl, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("keysym {:#x}, mods {}", c.keysym, c.mods));
    EXPECT_EQ(shortcut_command(key_press_of(press(c.keysym, c.mods))), c.command);
  }
}

TEST_F(Keys, ACommandWinsOverTheFieldButNotDuringCaptureOrTheFirstRunScreen) {
  add_clip("Bass");
  // Ctrl+A runs "selectall" on the focused search field.
  focus_search("riff");
  key(type('a', kModCtrl));
  // Anchor 0 and cursor 4 span all four letters of "riff".
  EXPECT_EQ(search().anchor, 0u);
  EXPECT_EQ(search().cursor, 4u);

  // The field's own commands still run during a capture; the others do not.
  app.panes.search_focused = false;
  app.surfaces.shortcut_capture = true;
  key(type(',', kModCtrl));
  EXPECT_FALSE(app.surfaces.settings_open);
  app.surfaces.shortcut_capture = false;

  app.first_run_screen = true;
  key(type(',', kModCtrl));
  EXPECT_FALSE(app.surfaces.settings_open);
  // This puts the anchor back to 4, so the 0 expected below shows that the field's own select-all
  // ran behind the first-run screen.
  focus_search("riff");
  key(type('a', kModCtrl));
  EXPECT_EQ(search().anchor, 0u);
  // Behind the first-run screen the main view's keys do nothing.
  app.panes.search_focused = false;
  key(press(kDelete));
  EXPECT_EQ(app.library.records.size(), 1u);
}

TEST_F(Keys, HeldKeysRepeatInTheFieldOnly) {
  add_clip("Bass");
  add_clip("Pad");
  auto held = [](platform::WindowEvent e) {
    e.repeat = true;
    return e;
  };
  // A repeated Delete is ignored in the main view, where holding the key would otherwise remove
  // one clip after another.
  key(held(press(kDelete)));
  EXPECT_EQ(app.library.records.size(), 2u);
  key(held(press(kDown)));
  EXPECT_EQ(app.selected, 0u);

  focus_search("abc");
  // Each repeat counts in the field: "abc" loses two letters and "a" is left.
  key(held(press(kBackSpace)));
  key(held(press(kBackSpace)));
  EXPECT_EQ(search().text, "a");
}

TEST_F(Keys, TheSettingsPanelTakesEscapeAndSwallowsTheRest) {
  add_clip("Bass");
  app.surfaces.settings_open = true;
  key(press(kDelete));
  EXPECT_EQ(app.library.records.size(), 1u);
  key(press(kEscape));
  EXPECT_FALSE(app.surfaces.settings_open);
  // The same key deletes the clip once the panel is closed, so the first press was swallowed by
  // the panel and did not fail for another reason.
  key(press(kDelete));
  EXPECT_TRUE(app.library.records.empty());
}

TEST_F(Keys, CommandsOfTheMainView) {
  add_clip("Bass");
  app.settings.completed_first_run = true;
  app.settings.list_hidden = true;
  app.surfaces.export_menu_open = app.surfaces.source_picker_open = true;
  key(type(',', kModCtrl));
  EXPECT_TRUE(app.surfaces.settings_open);
  EXPECT_FALSE(app.surfaces.export_menu_open || app.surfaces.source_picker_open);
  ASSERT_TRUE(app.main_window);
  // Closed by hand, because an open panel would swallow the commands that follow.
  app.surfaces.settings_open = false;

  // Find shows the list again (saved) and selects the whole search text.
  search().text = "old";
  key(type('f', kModCtrl));
  EXPECT_TRUE(app.panes.search_focused);
  // The old text is kept but selected, so typing replaces it and an arrow key keeps it.
  EXPECT_EQ(search().selection(), "old");
  EXPECT_FALSE(app.settings.list_hidden);
  // Read from the file, with no tick in between, so the change is saved by the command itself.
  EXPECT_FALSE(load_settings(app.data_dir).list_hidden);

  // Fit to the window does nothing while a field has the focus.
  app.panes.zoom_range = std::pair{0.2, 0.4};
  key(type('0', kModCtrl));
  EXPECT_TRUE(app.panes.zoom_range);
  app.panes.search_focused = false;
  key(type('0', kModCtrl));
  EXPECT_FALSE(app.panes.zoom_range);

  // Ctrl+E is no command: the main view flips the export menu.
  key(type('e', kModCtrl));
  EXPECT_TRUE(app.surfaces.export_menu_open);
}

TEST_F(Keys, FindNeedsClipsAndNoTake) {
  key(type('f', kModCtrl));
  EXPECT_FALSE(app.panes.search_focused);
  add_clip("Bass");
  // A take that has merely been requested is enough to block the command.
  app.take.requested = true;
  key(type('f', kModCtrl));
  EXPECT_FALSE(app.panes.search_focused);
}

TEST_F(Keys, CutCopyAndUndoInAField) {
  focus_search("bass riff");
  // The cursor is at 9 and the anchor goes to 5, so bytes 5 to 9 are selected.
  search().anchor = 5;  // "riff" selected
  key(type('c', kModCtrl));
  EXPECT_EQ(shell().clipboard_text, "riff");
  EXPECT_EQ(search().text, "bass riff");
  key(type('x', kModCtrl));
  // The space before the word is not part of the selection and stays.
  EXPECT_EQ(search().text, "bass ");
  key(type('z', kModCtrl));
  EXPECT_EQ(search().text, "bass riff");
  // Nothing selected: nothing is copied.
  shell().clipboard_text.reset();
  key(type('c', kModCtrl));
  key(type('x', kModCtrl));
  EXPECT_FALSE(shell().clipboard_text);
  EXPECT_EQ(search().text, "bass riff");
}

TEST_F(Keys, PasteWaitsForTheClipboardAndGoesToTheFieldThatAsked) {
  focus_search("a");
  app.list_scroll = 96;
  key(type('v', kModCtrl));
  // The fake shell keeps the callback it was given, and the test plays the clipboard by calling
  // it.
  ASSERT_TRUE(shell().text_request);
  EXPECT_EQ(search().text, "a");  // nothing until the clipboard answers
  shell().text_request("b\nc");
  EXPECT_EQ(search().text, "a");  // the answer comes back as a task on the loop
  pump();
  // The line break becomes a space, as the field has one line: "a" and "b\nc" give "ab c". The new
  // search text also takes the list back from 96 to the top.
  EXPECT_EQ(search().text, "ab c");
  EXPECT_EQ(app.list_scroll, 0);

  // The field lost the focus before the answer: the text goes nowhere.
  key(type('v', kModCtrl));
  app.panes.search_focused = false;
  // The focus is looked at when the answer arrives and not just when the paste was asked for.
  shell().text_request("zzz");
  pump();
  EXPECT_EQ(search().text, "ab c");

  // No text on the clipboard.
  app.panes.search_focused = true;
  key(type('v', kModCtrl));
  shell().text_request(std::nullopt);
  pump();
  EXPECT_EQ(search().text, "ab c");

  // Without a focused field, paste asks for nothing.
  shell().text_request = nullptr;
  app.panes.search_focused = false;
  key(type('v', kModCtrl));
  // The old request was cleared above, so an empty one shows that the clipboard was not asked
  // again.
  EXPECT_FALSE(shell().text_request);
}

TEST_F(Keys, EditingKeysOfTheSearchField) {
  focus_search("");
  type_text("bass riff");
  EXPECT_EQ(search().text, "bass riff");
  key(press(kLeft, kModCtrl));
  // One word to the left of 9 is the start of "riff", at 5.
  EXPECT_EQ(search().cursor, 5u);
  key(press(kRight, kModShift));
  EXPECT_EQ(search().selection(), "r");
  key(press(kHome, kModShift));
  // The anchor is still at 5 from the step before. Home moves only the cursor, from 6 to 0, so the
  // selection turns over to the five bytes before the anchor.
  EXPECT_EQ(search().selection(), "bass ");
  key(press(kEnd));
  EXPECT_EQ(search().cursor, 9u);
  EXPECT_FALSE(search().has_selection());
  key(press(kBackSpace, kModCtrl));
  EXPECT_EQ(search().text, "bass ");
  // A field of one line has no line above, so Up goes to its start.
  key(press(kUp));
  EXPECT_EQ(search().cursor, 0u);
  key(press(kDelete));
  EXPECT_EQ(search().text, "ass ");

  // Tab stays in the field; control characters and Ctrl letters are not typed.
  key(press(kTab));
  key(press(0xff7f, 0, "\x7f"));
  // The text here is one character above the ASCII range that is still a control character, so a
  // check for values below 0x20 would let it in.
  key(press(0xa0, 0, "\u0085"));
  key(type('k', kModCtrl));
  EXPECT_EQ(search().text, "ass ");
  EXPECT_TRUE(app.panes.search_focused);

  // Escape empties the field for good: no undo brings the text back.
  key(press(kEscape));
  EXPECT_EQ(search().text, "");
  // The history is emptied along with the text; otherwise an undo would bring the search back.
  EXPECT_TRUE(search().history.empty());
  EXPECT_FALSE(app.panes.search_focused);
}

TEST_F(Keys, ArrowDownLeavesTheSearchForTheFirstClipItFinds) {
  add_clip("Pad");
  add_clip("Bass");
  add_clip("Slap bass");
  focus_search("nothing");
  // No clip matches, so the key is used up without moving the focus or the selection.
  key(press(kDown));
  EXPECT_TRUE(app.panes.search_focused);
  EXPECT_EQ(app.selected, 0u);  // handled by the field: the list does not move

  focus_search("bass");
  key(press(kDown));
  EXPECT_FALSE(app.panes.search_focused);
  // "bass" is found in clips 1 and 2 whatever the case of the letters, and the first of them is
  // selected.
  EXPECT_EQ(app.selected, 1u);
}

TEST_F(Keys, AComposingInputMethodKeepsEveryKey) {
  add_clip("Bass");
  focus_search("ab");
  // Text still being composed means that the keys belong to the input method. Backspace would
  // otherwise shorten the field, and Escape would empty it.
  app.ime_preedit = "k";
  key(press(kBackSpace));
  key(press(kEscape));
  EXPECT_EQ(search().text, "ab");
  EXPECT_TRUE(app.panes.search_focused);
}

TEST_F(Keys, UpAndDownWalkTheClipsTheSearchLetsThrough) {
  for (const char* title : {"Bass 1", "Pad", "Bass 2", "Keys", "Bass 3"}) add_clip(title);
  // The search leaves clips 0, 2 and 4 in the list, and the steps below go from one of these to
  // the next.
  search().text = "bass";  // shown, not focused
  struct Case {
    std::size_t from;
    std::uint32_t keysym;
    std::size_t to;
  } cases[] = {
      {0, kDown, 2}, {2, kDown, 4}, {4, kDown, 4},  // stays on the last
      {4, kUp, 2},   {0, kUp, 0},                   // stays on the first
      {1, kDown, 0}, {3, kUp, 0},                   // not shown: the first shown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("from {}", c.from));
    app.selected = c.from;
    key(press(c.keysym));
    EXPECT_EQ(app.selected, c.to);
  }
  // With nothing selected, Up picks the first clip shown, just as it does from a hidden one.
  app.selected.reset();
  key(press(kUp));
  EXPECT_EQ(app.selected, 0u);
}

TEST_F(Keys, TheSearchTermsOfTheList) {
  add_clip("A min 120BPM take");
  add_clip("Riff 1234", "A minor");
  // The reference is used up before the next clip is added, which may move the list in memory.
  Recording& tempo = add_clip("Groove");
  tempo.bpm = 121;
  tempo.key = "A minor";
  add_clip("1234");
  // The first text finds clip 2 by its key and by its tempo, where 121 is near enough to 120. Clip
  // 0 has those very words in its title and is not shown, since note and number terms look at the
  // clip's values.
  struct Case {
    const char* text;
    std::vector<std::size_t> shown;
  } cases[] = {
      {"A min 120BPM", {2}},  // a note term "a min" and a number term 120
      {"1234", {1, 3}},       // four digits: a text term
      {"", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    search().text = c.text;
    app.selected.reset();
    std::vector<std::size_t> walked;
    key(press(kUp));  // the first clip shown, or a step up
    // Four rounds are enough for four clips. On the last clip Down does not move, and the check
    // against the previous entry keeps it from being listed twice.
    for (std::size_t i = 0; i < 4; ++i) {
      if (walked.empty() || walked.back() != *app.selected) walked.push_back(*app.selected);
      key(press(kDown));
    }
    EXPECT_EQ(walked, c.shown);
  }
}

TEST_F(Keys, EnterAndSpaceOverAnOpenMenuPressTheHoveredItem) {
  add_clip("Bass");
  app.surfaces.export_menu_open = true;
  region(UiElement::indexed(UiKind::Format, 1), 0, 40);
  key(press(kReturn));  // nothing hovered: nothing happens, no rename starts
  EXPECT_FALSE(app.panes.rename_index);
  // The hovered item is what the key presses, here format 1, which is "mp3".
  app.hovered = UiElement::indexed(UiKind::Format, 1);
  key(press(0x20, 0, " "));
  EXPECT_EQ(app.settings.export_format, "mp3");
}

TEST_F(Keys, ArrowsStepThroughMenuItemsInReadingOrder) {
  add_clip("Bass");
  app.surfaces.share_menu_open = true;
  // Pushed out of order, one item twice, with a region that is no menu item.
  region(UiElement::of(UiKind::ShareFinder), 0, 60);
  region(UiElement::indexed(UiKind::ShareItem, 1), 50, 20);
  region(UiElement::indexed(UiKind::ShareItem, 0), 0, 20);
  region(UiElement::indexed(UiKind::ShareItem, 0), 0, 20);
  region(UiElement::of(UiKind::Scrim), 0, 0);
  // Reading order is top to bottom and then left to right: the items at (0, 20), (50, 20) and (0,
  // 60). The doubled region counts once.
  const std::vector<UiElement> order{UiElement::indexed(UiKind::ShareItem, 0),
                                     UiElement::indexed(UiKind::ShareItem, 1),
                                     UiElement::of(UiKind::ShareFinder)};
  for (std::size_t i = 0; i < 4; ++i) {
    key(press(kDown));
    ASSERT_TRUE(app.hovered);
    // The fourth step wraps round, as 3 % 3 is 0, and lands on the first item again.
    EXPECT_EQ(*app.hovered, order[i % 3]) << i;
  }
  key(press(kUp));
  EXPECT_EQ(*app.hovered, order[2]);  // back before the first
  app.hovered = UiElement::of(UiKind::Play);
  key(press(kUp));
  // A hovered element that is no menu item counts as no place in the menu, so Up enters from the
  // end.
  EXPECT_EQ(*app.hovered, order[2]);
  EXPECT_EQ(app.selected, 0u);
}

TEST_F(Keys, TabWalksTheHandlesThenTheChordsAndLeaves) {
  add_clip("Bass");
  // Chord 1 has no region, so the walk has to go from 0 to 2: it follows what is laid out, not the
  // numbers.
  region(UiElement::indexed(UiKind::Chord, 0), 100, 260);
  region(UiElement::indexed(UiKind::Chord, 2), 200, 260);
  region(UiElement::of(UiKind::Play), 0, 0);
  // The focus is kept in two places, one for the handles and one for other elements. This joins
  // them, so that the walk can be compared as one list.
  auto focus = [&]() -> std::optional<UiElement> {
    if (app.clip_view.focused_handle) return UiElement::handle(*app.clip_view.focused_handle);
    return app.surfaces.focused_element;
  };
  const std::vector<std::optional<UiElement>> forward{
      UiElement::handle(HandleSide::Start), UiElement::handle(HandleSide::End),
      UiElement::indexed(UiKind::Chord, 0), UiElement::indexed(UiKind::Chord, 2), std::nullopt};
  for (const auto& expected : forward) {
    key(press(kTab));
    EXPECT_TRUE(element_eq(focus(), expected)) << (expected ? element_text(*expected) : "none");
    // Moving on has to clear the other place, or two elements would have the focus at once.
    EXPECT_FALSE(app.clip_view.focused_handle && app.surfaces.focused_element);
  }
  key(press(kLeftTab, kModShift));
  // The forward walk ended on nothing, and going backward from there starts at the last chord.
  EXPECT_TRUE(element_eq(focus(), UiElement::indexed(UiKind::Chord, 2)));
  // An element the walk does not know: forward starts at the first handle.
  app.surfaces.focused_element = UiElement::of(UiKind::Play);
  key(press(kTab));
  EXPECT_TRUE(element_eq(focus(), UiElement::handle(HandleSide::Start)));
  key(press(kEscape));
  EXPECT_FALSE(focus());

  // No chords laid out: backward from nothing lands on the End handle.
  app.last_hit_regions.clear();
  key(press(kLeftTab, kModShift));
  EXPECT_TRUE(element_eq(focus(), UiElement::handle(HandleSide::End)));
  // During a take Tab does nothing.
  app.take.requested = true;
  key(press(kTab));
  // The focus stays where it was; the take blocks the walk but does not clear it.
  EXPECT_TRUE(element_eq(focus(), UiElement::handle(HandleSide::End)));
}

TEST_F(Keys, SpaceOnAFocusedChordPlaysItsSpanOrStopsIt) {
  Recording& clip = add_clip("Bass");
  clip.chords = std::vector<VoicedChordSpan>{{{"C", 0.0, 0.5}, {}}, {{"G", 0.5, 1.5}, {}}};
  app.surfaces.focused_element = UiElement::indexed(UiKind::Chord, 1);
  key(press(0x20, 0, " "));
  // Chord 1 is the G from 0.5 to 1.5 s. It is marked as playing while its audio is still waiting
  // to be loaded.
  EXPECT_EQ(app.playback.playing_chord, 1u);
  EXPECT_TRUE(app.playback.pending_load);
  key(press(0x20, 0, " "));
  EXPECT_FALSE(app.playback.playing_chord);
  // Stopping also drops the load that is waiting, which would otherwise start the sound
  // afterwards.
  EXPECT_FALSE(app.playback.pending_load);

  // Space with the focus on a handle plays the clip instead.
  app.surfaces.focused_element.reset();
  app.clip_view.focused_handle = HandleSide::Start;
  key(press(0x20, 0, " "));
  EXPECT_TRUE(app.playback.pending_load);
  EXPECT_FALSE(app.playback.playing_chord);
}

TEST_F(Keys, EscapeClosesTheMenusAndDropsTheHandleFocus) {
  add_clip("Bass");
  app.clip_view.focused_handle = HandleSide::End;
  OpenSurfaces& s = app.surfaces;
  s.row_menu = 10;
  s.clip_menu = std::pair{1.0, 2.0};
  s.source_picker_open = s.export_menu_open = s.share_menu_open = true;
  // Backspace does not delete over an open menu.
  key(press(kBackSpace));
  EXPECT_EQ(app.library.records.size(), 1u);
  // A single Escape closes all five menus and clears the handle focus; they are not closed one by
  // one.
  key(press(kEscape));
  EXPECT_FALSE(app.clip_view.focused_handle);
  EXPECT_FALSE(s.row_menu || s.clip_menu || s.source_picker_open || s.export_menu_open ||
               s.share_menu_open);
  key(press(kBackSpace, kModCtrl));  // Ctrl+Backspace is not Delete
  EXPECT_EQ(app.library.records.size(), 1u);
  key(press(kBackSpace));
  EXPECT_TRUE(app.library.records.empty());
}

// Record shortcut capture: the Record shortcut row waits for keys.
struct Capture : Keys {
  void SetUp() override {
    app.surfaces.shortcut_capture = true;
    // Requests made while the app was set up are dropped, so the tests count only what the capture
    // asks for.
    hotkey->requests.clear();
  }
  // A key of the row's capture: its place (evdev code) and what it types alone.
  void capture(std::uint32_t evdev, std::string base_text, std::uint32_t mods) {
    // Only a single byte can stand for its own keysym. A key without text, or one with a longer
    // UTF-8 character, is sent with 0 and has to be told by its code and its text.
    const std::uint32_t keysym =
        base_text.size() == 1 ? static_cast<unsigned char>(base_text[0]) : 0;
    key(press(keysym, mods, base_text, evdev, base_text));
  }
  // Reads the settings file again and keeps the result in stored, so a test calls this first and
  // then looks at the other values there.
  const Settings& saved() {
    stored = load_settings(app.data_dir);
    return stored;
  }
  Settings stored;
};

TEST_F(Capture, CombinationsWithoutCtrlAndShiftOrAltAreRefused) {
  // Ctrl with Shift or Alt is needed and Super must not be held, but that is not enough: Tab and
  // Left are refused even so. A plain key or Shift alone is ignored without a message.
  struct Case {
    std::uint32_t evdev;
    const char* base_text;
    std::uint32_t mods;
    std::optional<std::string> message;
  } cases[] = {
      {KEY_K, "k", kModCtrl, "Ctrl+K is taken by the desktop and other apps."},
      {KEY_K, "k", kModShift, std::nullopt},
      {KEY_K, "k", 0, std::nullopt},
      {KEY_K, "k", kModAlt | kModShift, "Alt+Shift+K is taken by the desktop and other apps."},
      {KEY_K, "k", kModCtrl | kModAlt | kModSuper,
       "Ctrl+Alt+Win+K is taken by the desktop and other apps."},
      {KEY_TAB, "", kModCtrl | kModAlt, "Ctrl+Alt+Tab is taken by the desktop and other apps."},
      {KEY_LEFT, "", kModCtrl | kModShift,
       "Ctrl+Shift+Left is taken by the desktop and other apps."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("key {} mods {}", c.evdev, c.mods));
    app.surfaces.shortcut_message.reset();
    capture(c.evdev, c.base_text, c.mods);
    EXPECT_EQ(app.surfaces.shortcut_message, c.message);
    // A refused combination leaves the capture open, so the next keys can be tried at once.
    EXPECT_TRUE(app.surfaces.shortcut_capture);
  }
  EXPECT_TRUE(hotkey->requests.empty());
  // The stored key is still 15, the code of R in the table that keycode_to_vk() gives.
  EXPECT_EQ(app.settings.record_keycode, 15u);
}

TEST_F(Capture, AGrantedCombinationIsStoredAndSaved) {
  capture(KEY_K, "k", kModCtrl | kModAlt);
  EXPECT_FALSE(app.surfaces.shortcut_capture);
  EXPECT_FALSE(app.surfaces.shortcut_message);
  ASSERT_EQ(hotkey->requests.size(), 1u);
  ASSERT_TRUE(hotkey->requests[0]);
  EXPECT_EQ(hotkey->requests[0]->keysym, std::uint32_t('k'));
  EXPECT_EQ(hotkey->requests[0]->modifiers, kModCtrl | kModAlt);
  // K is saved as 40, in the same numbering in which R is 15, and not as its evdev code 37. The
  // modifiers have saved flags of their own too, apart from the window's.
  EXPECT_EQ(saved().record_keycode, 40u);
  EXPECT_EQ(stored.record_mods, kRecordModCtrl | kRecordModAlt);
  EXPECT_EQ(stored.record_shortcut, "Ctrl+Alt+K");
}

TEST_F(Capture, ARefusedGrabBringsTheOldShortcutBack) {
  hotkey->answer = platform::GrabAnswer::in_use;
  capture(KEY_K, "k", kModCtrl | kModAlt);
  EXPECT_EQ(app.surfaces.shortcut_message, "Ctrl+Alt+K is in use by another app.");
  // Unlike a combination refused beforehand, one refused by the grab ends the capture.
  EXPECT_FALSE(app.surfaces.shortcut_capture);
  // The first request is the new combination and the second the old one, which has to be asked for
  // again or no shortcut would be registered. The saved settings keep the old one.
  ASSERT_EQ(hotkey->requests.size(), 2u);
  EXPECT_EQ(hotkey->requests[1]->keysym, std::uint32_t('r'));
  EXPECT_EQ(saved().record_keycode, 15u);
  EXPECT_EQ(stored.record_shortcut, "Ctrl+Alt+R");
}

TEST_F(Capture, EscapeEndsTheCaptureAndRegistersTheShortcutAgain) {
  // A modifier alone is no key of the table: the capture goes on.
  key(press(kShiftL, kModShift, "", KEY_LEFTSHIFT));
  EXPECT_TRUE(app.surfaces.shortcut_capture);
  EXPECT_TRUE(hotkey->requests.empty());
  key(press(kEscape, 0, "", KEY_ESC));
  EXPECT_FALSE(app.surfaces.shortcut_capture);
  // No combination was chosen, so the one request is for the stored shortcut, Ctrl+Alt+R.
  ASSERT_EQ(hotkey->requests.size(), 1u);
  EXPECT_EQ(hotkey->requests[0]->keysym, std::uint32_t('r'));
  EXPECT_EQ(hotkey->requests[0]->modifiers, kModCtrl | kModAlt);
}

TEST_F(Capture, KeysAreNamedByWhatTheyTypeAlone) {
  struct Case {
    std::uint32_t evdev;
    const char* base_text;
    std::uint32_t mods;
    const char* shown;
  } cases[] = {
      {KEY_1, "1", kModCtrl | kModShift, "Ctrl+Shift+1"},  // not "!"
      {KEY_SPACE, " ", kModCtrl | kModAlt, "Ctrl+Alt+Space"},
      {KEY_F5, "", kModCtrl | kModAlt, "Ctrl+Alt+F5"},
      {KEY_Q, "\u00e9", kModCtrl | kModAlt, "Ctrl+Alt+\u00c9"},  // another layout's key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // A granted combination ends the capture, so it has to be opened again for each case.
    app.surfaces.shortcut_capture = true;
    capture(c.evdev, c.base_text, c.mods);
    // The name comes from the text without modifiers, put in upper case: the key at the place of Q
    // that types "é" is shown as "É".
    EXPECT_EQ(app.settings.record_shortcut, c.shown);
  }
}

TEST_F(Capture, TheShortcutRowUnregistersWhileItWaits) {
  app.surfaces.shortcut_capture = false;
  activate_element(app, loop, UiElement::of(UiKind::SettingShortcut));
  EXPECT_TRUE(app.surfaces.shortcut_capture);
  ASSERT_EQ(hotkey->requests.size(), 1u);
  // An empty request unregisters the shortcut. While it is registered, pressing it would start its
  // action instead of reaching the row that waits for keys.
  EXPECT_FALSE(hotkey->requests[0]);  // dropped
  // Another settings row ends the capture and registers the shortcut again.
  activate_element(app, loop, UiElement::of(UiKind::SettingQuality));
  EXPECT_FALSE(app.surfaces.shortcut_capture);
  ASSERT_EQ(hotkey->requests.size(), 2u);
  ASSERT_TRUE(hotkey->requests[1]);
  EXPECT_EQ(hotkey->requests[1]->keysym, std::uint32_t('r'));
}

TEST(KeycodeToVk, PhysicalKeysOfAUsLayout) {
  // The codes follow no order that could be computed from evdev: 5 gives 23 and 6 gives 22. A has
  // the code 0, so a missing key must be nullopt and cannot be told by zero. Ctrl, Enter and the
  // extra key of 102-key boards have no code.
  struct Case {
    std::uint32_t evdev;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {KEY_A, 0},
      {KEY_H, 4},
      {KEY_G, 5},
      {KEY_B, 11},
      {KEY_R, 15},
      {KEY_5, 23},
      {KEY_6, 22},
      {KEY_EQUAL, 24},
      {KEY_0, 29},
      {KEY_RIGHTBRACE, 30},
      {KEY_APOSTROPHE, 39},
      {KEY_BACKSLASH, 42},
      {KEY_GRAVE, 50},
      {KEY_TAB, 48},
      {KEY_SPACE, 49},
      {KEY_ESC, 53},
      {KEY_F1, 122},
      {KEY_F3, 99},
      {KEY_F10, 109},
      {KEY_F12, 111},
      {KEY_LEFT, 123},
      {KEY_RIGHT, 124},
      {KEY_DOWN, 125},
      {KEY_UP, 126},
      {KEY_LEFTCTRL, std::nullopt},
      {KEY_ENTER, std::nullopt},
      {KEY_102ND, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(keycode_to_vk(c.evdev), c.code) << c.evdev;
}

}  // namespace
}  // namespace zib
