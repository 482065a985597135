// Alerts, their popup, toasts and input-method text, driven headless through
// the fake loop and windows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "app/alert_popup.h"
#include "app/app.h"
#include "app/fakes.h"
#include "app/ime.h"
#include "app/notices.h"
#include "draw/frame_view.h"
#include "log/alert.h"
#include "log/log.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using Kind = platform::WindowEvent::Kind;

// Alerts wait in a queue on the app state, and one popup window shows the front one; a test queues
// alerts, sends window events through the app's routing or answers directly, and then checks the
// queue, the windows and the actions that ran. Toasts are timed against the fake clock, which
// moves only when a test advances it. Input-method text is given to on_ime directly, and once
// through the main window's events. The last test needs no window at all, since it checks a plain
// function from a button choice to a plan.
constexpr std::uint32_t kReturn = 0xff0d, kEscape = 0xff1b;

// As a pair, a point can be compared by EXPECT_EQ and printed when it differs.
std::pair<int, int> xy(platform::PixelPoint p) {
  return {p.x, p.y};
}

// The declaration order matters, as app is built from loop and fakes. Actions made by note point
// back at the fixture, so they must not outlive it.
struct Alerts : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());
  std::vector<std::string> ran;  // the actions that ran, in order

  void open_main_window() {
    app.settings.completed_first_run = true;
    first_start(app, loop);
  }
  // The first window the loop made, so open_main_window has to run first; otherwise at() throws.
  test::FakeWindow* main() { return loop.windows.at(0); }
  // Null until an alert has made the window. The window is kept after the last answer and only
  // hidden, so a non-null popup does not mean that a card is showing.
  test::FakeWindow* popup() {
    return app.alert_window ? static_cast<test::FakeWindow*>(app.alert_window.get()) : nullptr;
  }
  AlertAction note(std::string name) {
    return [this, name](AppState&, platform::EventLoop&) { ran.push_back(name); };
  }
  Alert two_buttons(std::string title) {
    Alert a;
    a.title = std::move(title);
    a.body = "Body.";
    a.first_label = "Send";
    a.second_label = "Not now";
    // Uses a.title, because the parameter was moved from above.
    a.first_action = note(a.title + " first");
    a.second_action = note(a.title + " second");
    return a;
  }
  // Fills in the target's id, which callers therefore leave unset; the app routes by that id.
  void send(platform::WindowEvent e, platform::Window& to) {
    e.window = to.id();
    route_window_event(app, loop, e);
  }
  // The constants passed here are X11 keysyms.
  void key(std::uint32_t keysym, platform::Window& to) {
    platform::WindowEvent e;
    e.kind = Kind::key_pressed;
    e.keysym = keysym;
    send(e, to);
  }
  // A left press and release at (x, y), logical pixels of the window.
  void click(platform::Window& to, double x, double y) {
    // The move comes first so that hover state matches the press. Events carry physical pixels, so
    // the logical position is multiplied by the scale: x = 100 at a scale of 1.5 is sent as 150.
    for (Kind k : {Kind::pointer_moved, Kind::button_pressed, Kind::button_released}) {
      platform::WindowEvent e;
      e.kind = k;
      e.button = 1;
      e.x = x * to.scale_factor();
      e.y = y * to.scale_factor();
      send(e, to);
    }
  }
  // Returns a reference into the popup's own list of regions. Tests that go on to send events keep
  // a copy, so a repaint cannot change the region under them. A missing button throws, which fails
  // the test with a message.
  const HitRegion& region(UiKind kind) {
    for (const HitRegion& r : app.alert_popup.regions)
      if (r.element.kind == kind) return r;
    throw std::runtime_error("no such button");
  }
};

TEST_F(Alerts, WithoutASinkAnErrorAlertIsOnlyLogged) {
  // The sink belongs to the whole process, not to the fixture, so it is cleared here instead of
  // assumed empty.
  set_alert_sink({});
  show_error_alert("Couldn\u2019t export", "The disk is full");
  // Handles whatever was posted, so that the empty alert queue below cannot simply mean an event
  // still waiting in the loop.
  while (auto e = loop.queue().pop())
    handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  EXPECT_TRUE(app.alert_queue.empty());
  EXPECT_FALSE(app.alert_window);
  EXPECT_NE(read_log_tail().find("[alert] Couldn\u2019t export \u2014 The disk is full"),
            std::string::npos);
}

TEST_F(Alerts, AnErrorAlertFromAnotherThreadShowsInThePopup) {
  open_main_window();
  install_alert_sink(loop.proxy());
  // Joined at once: when the loop below starts, the other thread has already posted its event, and
  // the test needs no waiting.
  std::thread([] { show_error_alert("Couldn\u2019t start recording", "No sound server."); }).join();
  while (auto e = loop.queue().pop())
    handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  // The sink holds this loop's proxy and would outlive the fixture, so it has to go before a later
  // test raises an alert.
  set_alert_sink({});
  ASSERT_TRUE(popup());
  EXPECT_TRUE(popup()->shown);
  EXPECT_EQ(popup()->attributes.title, "ZIB");
  EXPECT_TRUE(popup()->attributes.dialog);
  EXPECT_FALSE(popup()->attributes.decorated);
  EXPECT_FALSE(popup()->attributes.resizable);
  EXPECT_EQ(popup()->attributes.owner, app.main_window->id());
  EXPECT_GE(popup()->focus_requests, 1);
  EXPECT_GE(popup()->presents, 1);
  // Enter answers it.
  key(kReturn, *popup());
  EXPECT_TRUE(app.alert_queue.empty());
  EXPECT_FALSE(popup()->shown);
}

TEST_F(Alerts, OneAlertShowsAtATimeAndEachAnswerShowsTheNext) {
  open_main_window();
  queue_alert(app, loop, two_buttons("A"));
  // Counted after the first alert is up, so any present caused by the second would show as a
  // difference.
  const int presents = popup()->presents;
  Alert b;
  b.title = "B";
  b.body =
      "A body long enough to need a second line in the card, and then a third one, "
      "since it goes on and on about what happened.";
  b.first_action = note("B first");
  queue_alert(app, loop, std::move(b));
  // The second waits: nothing on screen changes.
  EXPECT_EQ(popup()->presents, presents);
  EXPECT_EQ(loop.windows.size(), 2u);
  const int a_height = popup()->size.height;

  // Escape with two buttons chooses the second; the first's action is dropped.
  key(kEscape, *popup());
  EXPECT_EQ(ran, std::vector<std::string>{"A second"});
  ASSERT_EQ(app.alert_queue.size(), 1u);
  EXPECT_TRUE(popup()->shown);
  EXPECT_GT(popup()->size.height, a_height);  // the next card has its own height
  EXPECT_EQ(loop.windows.size(), 2u);         // the same window, re-used

  // Escape with one button chooses it.
  key(kEscape, *popup());
  EXPECT_EQ(ran, (std::vector<std::string>{"A second", "B first"}));
  EXPECT_TRUE(app.alert_queue.empty());
  EXPECT_FALSE(popup()->shown);
  EXPECT_GE(main()->redraw_requests, 2);
  // Only the last answer hands the keyboard back to the main window.
  EXPECT_EQ(main()->focus_requests, 1);
}

TEST_F(Alerts, AnAlertQueuedByAnActionFollowsTheOnesAlreadyWaiting) {
  open_main_window();
  Alert a = two_buttons("A");
  // Answering A takes it off the queue before its action runs, so C lands behind B and the queue
  // reads B, C.
  a.first_action = [this](AppState& s, platform::EventLoop& l) {
    ran.push_back("A first");
    queue_alert(s, l, "C", "From A.");
  };
  queue_alert(app, loop, std::move(a));
  queue_alert(app, loop, "B", "Waiting.");
  answer_alert(app, loop, true);
  ASSERT_EQ(app.alert_queue.size(), 2u);
  EXPECT_EQ(app.alert_queue[0].title, "B");
  EXPECT_EQ(app.alert_queue[1].title, "C");
  EXPECT_TRUE(popup()->shown);
  // Alone in the queue, an action's alert shows at once.
  answer_alert(app, loop, true);
  // The first of these two answers is for B, the second for C. The queue must be empty before D,
  // to check the case where an action's alert has nothing ahead of it.
  answer_alert(app, loop, true);
  EXPECT_TRUE(app.alert_queue.empty());
  Alert d = two_buttons("D");
  d.second_action = [](AppState& s, platform::EventLoop& l) { queue_alert(s, l, "E", "Next."); };
  queue_alert(app, loop, std::move(d));
  // D is gone by the time its second action queues E, so E is at the front and the popup has to
  // show again at once.
  answer_alert(app, loop, false);
  ASSERT_EQ(app.alert_queue.size(), 1u);
  EXPECT_EQ(app.alert_queue[0].title, "E");
  EXPECT_TRUE(popup()->shown);
}

TEST_F(Alerts, AClickOnAButtonAnswersItAndHoverRepaints) {
  open_main_window();
  queue_alert(app, loop, two_buttons("A"));
  const HitRegion second = region(UiKind::AlertSecond);
  // The centre of the button in logical pixels. The move below sends it unscaled, unlike click,
  // which is right only while the fake window's scale is 1.
  const double x = (second.x0 + second.x1) / 2, y = (second.y0 + second.y1) / 2;
  const int presents = popup()->presents;
  platform::WindowEvent move;
  move.kind = Kind::pointer_moved;
  move.x = x;
  move.y = y;
  send(move, *popup());
  ASSERT_TRUE(app.alert_popup.hovered);
  EXPECT_EQ(app.alert_popup.hovered->kind, UiKind::AlertSecond);
  EXPECT_GT(popup()->presents, presents);  // the hovered button is lighter

  // A press on one button released over the other answers nothing.
  const HitRegion first = region(UiKind::AlertFirst);
  // No pointer move precedes this press, so the hover is still on the second button. If the popup
  // went by the hover instead of the press's own position, press and release would both count for
  // the second button and answer the alert.
  platform::WindowEvent press;
  press.kind = Kind::button_pressed;
  press.button = 1;
  press.x = first.x0 + 5;
  press.y = first.y0 + 5;
  send(press, *popup());
  // A copy of the press, so that only the kind and the position differ.
  platform::WindowEvent release = press;
  release.kind = Kind::button_released;
  release.x = x;
  release.y = y;
  send(release, *popup());
  EXPECT_TRUE(ran.empty());
  ASSERT_EQ(app.alert_queue.size(), 1u);

  click(*popup(), x, y);
  EXPECT_EQ(ran, std::vector<std::string>{"A second"});
  EXPECT_TRUE(app.alert_queue.empty());
}

TEST_F(Alerts, ThePopupHoldsTheMainWindowsInputWhileItShows) {
  open_main_window();
  queue_alert(app, loop, "A", "Body.");
  // Showing the popup has already asked for focus, so the checks below count from here.
  const int focus_before = popup()->focus_requests;
  platform::WindowEvent press;
  press.kind = Kind::key_pressed;
  press.keysym = kReturn;
  press.window = main()->id();
  // True means that the main window must not act on the event. Holding a key press also sends the
  // focus back to the card, hence one more request.
  EXPECT_TRUE(alert_holds_input(app, press));
  EXPECT_EQ(popup()->focus_requests, focus_before + 1);
  // The main window shown again hands the focus back to the card.
  platform::WindowEvent focus;
  focus.kind = Kind::focus_gained;
  focus.window = main()->id();
  // The event is let through, because the main window still has to know about its focus, yet the
  // card asks for the focus again.
  EXPECT_FALSE(alert_holds_input(app, focus));
  EXPECT_EQ(popup()->focus_requests, focus_before + 2);
  // Redraws and pointer moves of the main window still go through.
  platform::WindowEvent redraw;
  redraw.kind = Kind::redraw_requested;
  redraw.window = main()->id();
  EXPECT_FALSE(alert_holds_input(app, redraw));
  answer_alert(app, loop, true);
  // The same press passes once the queue is empty, although the popup window still exists.
  EXPECT_FALSE(alert_holds_input(app, press));
}

TEST_F(Alerts, APopupThatCannotBeMadeDropsItsAlertAndLeavesTheMainWindowUsable) {
  open_main_window();
  // Fails one window only, which is why the alert queued at the end of the test can be shown.
  loop.fail_next_window = true;
  queue_alert(app, loop, "Lost", "Never shown.");
  // The alert has to leave the queue even though nobody saw it. Left there, it would hold the main
  // window's input with no card on screen to answer.
  EXPECT_TRUE(app.alert_queue.empty());
  EXPECT_FALSE(app.alert_window);
  const std::string log = read_log_tail();
  EXPECT_NE(log.find("[alert] window: no display"), std::string::npos) << log;
  // The text goes to the log, so a dropped alert still leaves a trace.
  EXPECT_NE(log.find("[alert] not shown: Lost \u2014 Never shown."), std::string::npos) << log;
  platform::WindowEvent press;
  press.kind = Kind::button_pressed;
  press.button = 1;
  press.window = main()->id();
  EXPECT_FALSE(alert_holds_input(app, press));
  // The next alert tries again.
  queue_alert(app, loop, "Next", "Shown.");
  ASSERT_TRUE(popup());
  EXPECT_TRUE(popup()->shown);
}

TEST_F(Alerts, ThePopupIsCentredOverTheMainWindowElseOnItsMonitor) {
  // The card is 400 logical pixels wide, so x is 100 + 600 - 200 = 500.
  EXPECT_EQ(xy(alert_popup_position({100, 50, 1200, 760}, 1.0, 171, 1.0)),
            xy({500, 345}));  // 380 + 50 - 85.5, halves away from zero
  // The frame is in physical pixels: 1800 / 1.5 is 1200 logical pixels wide, and x is (600 - 200)
  // x 1.5 = 600.
  EXPECT_EQ(xy(alert_popup_position({0, 0, 1800, 1140}, 1.5, 171, 1.5)),
            xy({600, 442}));  // (380 - 85.5) x 1.5 = 441.75

  open_main_window();
  main()->position = {100, 50};
  queue_alert(app, loop, "A", "Body.");
  // The card's height depends on its text, so the expected position is worked out from the height
  // it really got.
  const double h = popup()->size.height;
  EXPECT_EQ(popup()->size.width, 400);
  EXPECT_EQ(xy(popup()->position), xy(alert_popup_position(main()->outer_frame(), 1.0, h, 1.0)));
  answer_alert(app, loop, true);

  // Hidden in the tray: the monitor nearest the popup.
  loop.screens = {{{0, 0, 1920, 1080}, 1.0}, {{1920, 0, 1280, 1024}, 1.0}};
  // With the main window hidden its frame no longer counts. The popup's last position, x = 2000,
  // lies on the second screen, which spans 1920 to 3200, so the card is centred there.
  main()->shown = false;
  popup()->position = {2000, 100};
  popup()->work = loop.screens[1].rect;
  queue_alert(app, loop, "B", "Body.");
  EXPECT_EQ(xy(popup()->position),
            xy({1920 + 640 - 200, static_cast<int>(std::lround(512 - h / 2))}));
}

TEST_F(Alerts, ToastsShowUntilTheirInstantAndTheIdleTickEmptiesThem) {
  open_main_window();
  app.usage_endpoint.clear();
  app.updates.next_check_at.reset();  // only the toasts wake the loop here
  show_toast(app, app.toast_card, "Moved to Recycle Bin\nClip 1", 5);
  // The second card toast is shown one second after the first. It runs until t0 + 5 s, where the
  // first would have ended at t0 + 4 s, so the later check on the deadline tells the two apart.
  fakes.clock->advance(1s);
  // A second toast in the same slot replaces the first, with its own time.
  show_toast(app, app.toast_card, "Moved to Recycle Bin\nClip 2", 5);
  show_toast(app, app.export_flash, "Copied", 1.4);
  const auto t0 = fakes.clock->now();
  // The tick returns the next instant at which something ends, here the shorter of the two toasts.
  EXPECT_EQ(idle_tick(app), t0 + 1400ms);
  // Lands exactly on the flash's instant: a toast is over at that moment, not just after it.
  fakes.clock->advance(1400ms);
  const int redraws = main()->redraw_requests;
  EXPECT_EQ(idle_tick(app), t0 + 5s);
  EXPECT_FALSE(app.export_flash);
  EXPECT_EQ(app.toast_card->text, "Moved to Recycle Bin\nClip 2");
  EXPECT_EQ(main()->redraw_requests, redraws + 1);
  // The frame shows a slot until its instant, even before the idle tick runs.
  show_toast(app, app.export_flash, "Saved", 1.6);
  const PaneLayout layout = pane_layout(1200, 760, false);
  const auto now = fakes.clock->now();
  FrameView view = sample_frame_view(app, layout, {}, now, true);
  EXPECT_EQ(view.toast_text, "Moved to Recycle Bin\nClip 2");
  EXPECT_EQ(view.export_flash, "Saved");
  // The clock is not advanced, only the time passed in, so the slot is still filled and the frame
  // hides the toast on its own.
  view = sample_frame_view(app, layout, {}, now + 1600ms, true);
  EXPECT_EQ(view.export_flash, std::nullopt);
  // 1.4 s + 3.6 s reaches t0 + 5 s exactly, where the card ends; the flash ended at t0 + 3 s. One
  // tick empties both, and with nothing left to wait for it returns no instant.
  fakes.clock->advance(3600ms);
  EXPECT_EQ(idle_tick(app), std::nullopt);
  EXPECT_FALSE(app.toast_card);
}

TEST_F(Alerts, InputMethodTextGoesToTheFocusedField) {
  // No window is opened, as on_ime and the frame view need only the app state.
  app.library.records.resize(2);
  app.library.records[1].title = "Clip 1";
  app.panes.search_focused = true;
  app.panes.rename_index = 1;
  app.panes.rename_field.text = "Clip ";
  // Cursor and anchor together mean a caret without a selection, here after the five characters of
  // "Clip ".
  app.panes.rename_field.cursor = app.panes.rename_field.anchor = 5;
  // A value other than 0, because scrolling back to the top is what sets a search commit apart
  // from a rename commit.
  app.list_scroll = 96;

  // Text still being composed is kept in ime_preedit, apart from the field, until a commit.
  on_ime(app, {ImeEvent::Kind::preedit, "\u304B"});
  EXPECT_EQ(app.ime_preedit, "\u304B");
  // Drawn at the caret of the field it goes to.
  FrameView view =
      sample_frame_view(app, pane_layout(1200, 760, false), {}, fakes.clock->now(), true);
  EXPECT_EQ(view.rename_preedit, "\u304B");
  EXPECT_EQ(view.search_preedit, std::nullopt);
  // Renaming wins over the search field that had the caret before.
  on_ime(app, {ImeEvent::Kind::commit, "\u304B\u306A"});
  // The commit goes in at the caret and also ends the composition, with no empty preedit needed
  // before it.
  EXPECT_EQ(app.panes.rename_field.text, "Clip \u304B\u306A");
  EXPECT_EQ(app.panes.search_field.text, "");
  EXPECT_FALSE(app.ime_preedit);
  EXPECT_EQ(app.list_scroll, 96);

  // The search field: its text and the list back at the top.
  app.panes.rename_index.reset();
  // search_focused has been true all along, so ending the rename is enough to bring the search
  // field back into play.
  on_ime(app, {ImeEvent::Kind::commit, "\u30AD\u30FC"});
  EXPECT_EQ(app.panes.search_field.text, "\u30AD\u30FC");
  EXPECT_EQ(app.list_scroll, 0);

  // An empty preedit clears the composition; so does disabling.
  on_ime(app, {ImeEvent::Kind::preedit, "a"});
  on_ime(app, {ImeEvent::Kind::preedit, ""});
  EXPECT_FALSE(app.ime_preedit);
  on_ime(app, {ImeEvent::Kind::preedit, "a"});
  on_ime(app, {ImeEvent::Kind::disabled, ""});
  EXPECT_FALSE(app.ime_preedit);

  // No field: nothing changes, and a composition is not kept.
  app.panes.search_focused = false;
  // A fresh non-zero scroll: if the commit below were taken as a search, it would become 0.
  app.list_scroll = 48;
  on_ime(app, {ImeEvent::Kind::preedit, "a"});
  EXPECT_FALSE(app.ime_preedit);
  on_ime(app, {ImeEvent::Kind::commit, "x"});
  EXPECT_EQ(app.panes.search_field.text, "\u30AD\u30FC");
  EXPECT_EQ(app.list_scroll, 48);
}

// The same path as above, but from window events, so it also covers the mapping of event kinds and
// text to on_ime.
TEST_F(Alerts, TheMainWindowsImeEventsReachOnIme) {
  open_main_window();
  app.panes.search_focused = true;
  platform::WindowEvent e;
  e.kind = Kind::ime_preedit;
  e.text = "n";
  send(e, *main());
  EXPECT_EQ(app.ime_preedit, "n");
  e.kind = Kind::ime_commit;
  e.text = "\u3093";
  send(e, *main());
  EXPECT_EQ(app.panes.search_field.text, "\u3093");
  EXPECT_FALSE(app.ime_preedit);
}

TEST(UpdateButton, EachChoiceHasItsPlan) {
  struct Case {
    int choice;
    bool offer;
    std::optional<std::string> link;
    std::optional<std::string> opens;
    int installer;
    bool closes;
  };
  const std::string page = "https://example.org/zib/1.6";
  // With an offer, choice 1 passes on 1 and keeps the window open, but only when there is no link.
  // Any link turns it into 2 and closes the window, and a file link does so without being opened.
  // The other choices go through unchanged and close the window.
  for (const Case& c : std::vector<Case>{
           {1, true, std::nullopt, std::nullopt, 1, false},  // "Install update": stays open
           {1, true, page, page, 2, true},                   // "Learn more": never installs
           {1, true, "file:///bin/sh", std::nullopt, 2, true},
           {2, true, std::nullopt, std::nullopt, 2, true},
           {3, false, std::nullopt, std::nullopt, 3, true},
       }) {
    UpdateButtonPlan plan = plan_update_button(c.choice, c.offer, c.link);
    EXPECT_EQ(plan.open_link, c.opens) << c.choice;
    EXPECT_EQ(plan.installer_choice, c.installer) << c.choice;
    EXPECT_EQ(plan.close_window, c.closes) << c.choice;
  }
}

}  // namespace
}  // namespace zib
