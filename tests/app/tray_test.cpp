// The notification-area icon, its menu and the record shortcut, driven
// headless through the fake loop, windows, tray and hot key.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/fake_hotkey.h"
#include "app/fakes.h"
#include "app/record_shortcut.h"
#include "app/tray_icon.h"
#include "app/tray_menu.h"
#include "draw/palette.h"
#include "draw/tray_menu.h"
#include "log/log.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using Kind = platform::WindowEvent::Kind;

// Records what the app sends after the icon exists. The picture and tooltip given at creation land
// in FakeTrayHost instead, so empty vectors here mean the app has sent no update since.
class FakeTrayIcon final : public platform::TrayIcon {
 public:
  bool set_picture(const std::optional<platform::TrayPicture>& p) override {
    pictures.push_back(p);
    return true;
  }
  void set_tooltip(const std::string& text) override { tooltips.push_back(text); }
  std::vector<std::optional<platform::TrayPicture>> pictures;
  std::vector<std::string> tooltips;
};

class FakeTrayHost final : public platform::TrayHost {
 public:
  Result<std::unique_ptr<platform::TrayIcon>> create_icon(
      const std::string& tooltip, const std::optional<platform::TrayPicture>& picture,
      std::function<void(platform::TrayClick)> on_click) override {
    // Counted before the watcher check, so a refused attempt counts too and zero means the host
    // was never asked.
    ++creations;
    if (!watcher) return fail(Error::other("no StatusNotifierWatcher on the session bus"));
    first_tooltip = tooltip;
    first_picture = picture;
    click = std::move(on_click);
    auto icon = std::make_unique<FakeTrayIcon>();
    // The app owns the icon; this raw pointer lets a test read the recordings and is valid just as
    // long as the app keeps the icon.
    made = icon.get();
    return std::unique_ptr<platform::TrayIcon>(std::move(icon));
  }
  bool watcher = true;
  int creations = 0;
  std::string first_tooltip;
  std::optional<platform::TrayPicture> first_picture;
  std::function<void(platform::TrayClick)> click;
  FakeTrayIcon* made = nullptr;
};

using test::FakeHotKey;

// Leaves the window id unset; send() fills it in when the target is known.
platform::WindowEvent event(Kind kind, double x = 0, double y = 0, int button = 0) {
  platform::WindowEvent e;
  e.kind = kind;
  e.x = x;
  e.y = y;
  e.button = button;
  return e;
}

// The search resumes one character past the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Holds an app wired to fakes. Member order matters: app's initializer calls loop.proxy() and
// ports(), which read fakes, host and hotkey, so those must be declared before it. Tests change
// settings or fakes first and then call start(), because the icon and the hot key are set up
// there.
struct Tray : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  std::shared_ptr<FakeTrayHost> host = std::make_shared<FakeTrayHost>();
  std::shared_ptr<FakeHotKey> hotkey = std::make_shared<FakeHotKey>();
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), ports());

  Ports ports() {
    Ports p = fakes.ports();
    p.tray = host;
    p.hotkey = hotkey;
    return p;
  }
  void start() {
    app.settings.completed_first_run = true;
    first_start(app, loop);
  }
  test::FakeWindow* main() { return loop.windows.at(0); }
  // Null until the first click that opens the menu. Closing hides the window but keeps the object,
  // so tests can still ask a closed menu whether it is visible.
  test::FakeWindow* menu() { return static_cast<test::FakeWindow*>(app.tray.popup.get()); }
  // Runs until the queue is empty, so events posted by a handler are taken in the same call. Queue
  // entries that aren't an AppEvent are dropped.
  void pump() {
    while (auto e = loop.queue().pop()) {
      if (auto* event = dynamic_cast<AppEvent*>(e.get()))
        handle_app_event(app, loop, std::move(*event));
    }
  }
  // The host's callback doesn't act on the app directly: the click goes through the loop's queue,
  // and without pump() nothing would have happened by the time the test looks.
  void click_icon(double x = 1800, double y = 1050) {
    host->click(platform::TrayClick{x, y, 24, 30});
    pump();
  }
  // Skips the queue and carries the fake clock's time, so advancing the clock first decides what
  // elapsed time the app sees.
  void frame_tick() {
    handle_app_event(app, loop, AppEvent(app_event::FrameTick{fakes.clock->now()}));
  }
  // Takes the event by value in order to stamp the target's id on it, which is what routing goes
  // by.
  void send(platform::WindowEvent e, platform::Window& to) {
    e.window = to.id();
    route_window_event(app, loop, e);
  }
  // The pointer at (x, y), logical pixels of the menu.
  void point_at(double x, double y) {
    platform::WindowEvent e;
    e.kind = Kind::pointer_moved;
    // Window events carry physical pixels, hence the scaling: at scale 1.5 the logical point (100,
    // 10) is sent as (150, 15).
    e.x = x * menu()->scale;
    e.y = y * menu()->scale;
    send(e, *menu());
  }
  void key(std::uint32_t keysym, platform::Window& to) {
    platform::WindowEvent e;
    e.kind = Kind::key_pressed;
    e.keysym = keysym;
    send(e, to);
  }
  // Puts the app straight into a running take without any recorder. The start time comes from the
  // fake clock, so elapsed time begins at 0:00.
  void begin_take() {
    app.take.phase = TakePhase::delivering_audio;
    app.take.started_at = fakes.clock->now();
  }
  // Record was pressed from idle: a take is asked for, started the way given.
  bool take_requested_by(std::string_view how) const {
    return app.record.pending_take.has_value() && app.record.take_how == how;
  }
};

// Seconds are cut off, not rounded: 61.9 gives 1:01. Negative and NaN times must fall back to
// 0:00, and the time is ignored when nothing is recording.
TEST(TrayTooltip, ReadsTheWholeSecondsRecorded) {
  struct Case {
    bool recording;
    double elapsed_s;
    const char* text;
  };
  for (const Case& c : {Case{false, 12.0, "ZIB Audio Recorder"},
                        Case{true, 0.4, "ZIB Audio Recorder: recording 0:00"},
                        Case{true, 61.9, "ZIB Audio Recorder: recording 1:01"},
                        Case{true, 600, "ZIB Audio Recorder: recording 10:00"},
                        Case{true, -3, "ZIB Audio Recorder: recording 0:00"},
                        Case{true, std::nan(""), "ZIB Audio Recorder: recording 0:00"}}) {
    EXPECT_EQ(tray_tooltip_text(c.recording, c.elapsed_s), c.text) << c.elapsed_s;
  }
}

// The alpha of design point (x, y) of the 18-px grid.
int alpha_at(const platform::TrayPicture& p, double x, double y) {
  // Maps the 18-unit grid to 32 pixels and truncates: (9, 3.5) becomes pixel (16, 6), whose alpha
  // is byte (6 * 32 + 16) * 4 + 3 = 835. Nothing is range-checked, so x and y must stay from 0 to
  // below 18.
  const int px = int(x * 32 / 18), py = int(y * 32 / 18);
  return p.rgba[(std::size_t(py) * 32 + px) * 4 + 3];
}

TEST(TrayPicture, TheIdleDiscFadesDownwardsInThePanelsInk) {
  auto light = draw_tray_icon(false, true);
  ASSERT_TRUE(light);
  ASSERT_EQ(light->width, 32);
  ASSERT_EQ(light->rgba.size(), 32u * 32 * 4);
  // Transparent pixels must carry the ink too, so the colour isn't multiplied by alpha. That is
  // also why looking at the corner pixel's first byte is enough to tell the ink further down.
  for (std::size_t i = 0; i < light->rgba.size(); i += 4) {
    ASSERT_EQ(light->rgba[i], 26);
    ASSERT_EQ(light->rgba[i + 2], 26);
  }
  EXPECT_GE(alpha_at(*light, 9, 3.5), 250);  // the top fifth is opaque
  // The value fits a fade from 1 at a fifth of the height to 0.3 at the bottom: halfway down, 1 -
  // 0.7 * (0.5 - 0.2) / 0.8 = 0.7375. The tolerance allows for sampling whole pixels.
  EXPECT_NEAR(alpha_at(*light, 9, 9), 0.7375 * 255, 6);
  EXPECT_NEAR(alpha_at(*light, 9, 15.5), 0.33 * 255, 10);
  EXPECT_EQ(alpha_at(*light, 2.5, 2.5), 0);  // outside the disc
  auto dark = draw_tray_icon(false, false);
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->rgba[0], 242);
}

TEST(TrayPicture, RecordingIsARingAroundASquare) {
  auto p = draw_tray_icon(true, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(alpha_at(*p, 9, 9), 255);    // the square's centre
  EXPECT_EQ(alpha_at(*p, 9, 4.5), 0);    // between the ring and the square
  EXPECT_GE(alpha_at(*p, 9, 2.0), 200);  // on the ring
  EXPECT_EQ(alpha_at(*p, 0.5, 0.5), 0);
  EXPECT_NE(draw_tray_icon(false, false), p);
}

TEST_F(Tray, ThePictureChangesOnlyWhenATakeStartsAndEnds) {
  start();
  ASSERT_NE(host->made, nullptr);
  EXPECT_EQ(host->first_tooltip, "ZIB Audio Recorder");
  EXPECT_EQ(host->first_picture, draw_tray_icon(false, false));
  FakeTrayIcon& icon = *host->made;
  // The app has to compare with what it last sent; an update that finds the same state must not
  // reach the icon.
  update_tray_icon(app);
  EXPECT_TRUE(icon.pictures.empty() && icon.tooltips.empty()) << "nothing changed";

  begin_take();
  update_tray_icon(app);
  ASSERT_EQ(icon.pictures.size(), 1u);
  EXPECT_EQ(icon.pictures[0], draw_tray_icon(true, false));
  EXPECT_EQ(icon.tooltips.back(), "ZIB Audio Recorder: recording 0:00");
  // 25 steps of 100 ms make 2.5 s. The text changes at 1.0 s and 2.0 s, so with the first one
  // there are three tooltips, not one per tick.
  for (int i = 0; i < 25; ++i) {
    fakes.clock->advance(100ms);
    frame_tick();
  }
  EXPECT_EQ(icon.pictures.size(), 1u) << "frame ticks redraw no picture";
  EXPECT_EQ(icon.tooltips, (std::vector<std::string>{"ZIB Audio Recorder: recording 0:00",
                                                     "ZIB Audio Recorder: recording 0:01",
                                                     "ZIB Audio Recorder: recording 0:02"}));
  app.take.phase = TakePhase::idle;
  update_tray_icon(app);
  ASSERT_EQ(icon.pictures.size(), 2u);
  EXPECT_EQ(icon.pictures[1], draw_tray_icon(false, false));
  EXPECT_EQ(icon.tooltips.back(), "ZIB Audio Recorder");
}

TEST_F(Tray, ALightPanelGetsDarkInk) {
  struct LightSystem final : SystemQueries {
    bool animations_enabled() const override { return true; }
    bool high_contrast() const override { return false; }
    bool light_panel() const override { return true; }
  };
  // Has to be replaced before start(), since the picture is drawn for the panel and handed over
  // when the icon is created.
  app.ports.system = std::make_shared<LightSystem>();
  start();
  ASSERT_TRUE(host->first_picture);
  EXPECT_EQ(host->first_picture->rgba[0], 26);
}

TEST_F(Tray, WithoutANotificationAreaItIsLoggedOnceAndClosingTheWindowQuits) {
  host->watcher = false;
  start();
  // A second failing attempt after the one in start(); the log must still hold a single line.
  create_tray_icon(app);
  EXPECT_EQ(count_of(read_log_tail(), "[tray] no notification area (no StatusNotifierWatcher"), 1u);
  send(event(Kind::close_requested), *main());
  // With no icon there would be no way to bring a hidden window back, so closing has to end the
  // program.
  EXPECT_EQ(loop.exit_requests, 1);
}

TEST_F(Tray, WithTheIconClosingTheWindowHidesIt) {
  start();
  send(event(Kind::close_requested), *main());
  EXPECT_EQ(loop.exit_requests, 0);
  EXPECT_FALSE(main()->visible());
  // Its menu's "Open ZIB" brings it back.
  click_icon();
  on_tray_action(app, loop, TrayAction::Open);
  EXPECT_TRUE(main()->visible());
}

TEST_F(Tray, TheSettingOffMakesNoIcon) {
  app.settings.shows_in_menu_bar = false;
  start();
  EXPECT_EQ(host->creations, 0);
}

TEST_F(Tray, AClickDuringATakeStopsItAndOpensNoMenu) {
  start();
  begin_take();
  // Hidden first, so that being visible afterwards proves the click brought the window back.
  main()->shown = false;
  click_icon();
  EXPECT_FALSE(app.record.pending_take) << "the take is kept, not a new one asked for";
  EXPECT_TRUE(main()->visible());
  // Null rather than merely hidden: the menu window was never made.
  EXPECT_EQ(app.tray.popup, nullptr);
  EXPECT_FALSE(app.tray.menu_open);
}

TEST(TrayMenuPlacement, BesideTheIconInsideTheWorkArea) {
  const platform::PixelRect work{0, 0, 1920, 1040};
  // The menu is 232 wide and centred on the icon, with an 8 px gap, all times the scale. In the
  // first case 1800 + 12 - 116 = 1696 is pulled in to 1920 - 232 - 8 = 1680. Vertically 1050 - 211
  // - 8 = 831 would overrun the work area, so it becomes 1040 - 211 = 829, with no margin there.
  auto at = [&](app_event::TrayClicked icon, double scale, double height) {
    platform::PixelPoint p = tray_menu_position(icon, scale, height, work);
    return std::pair{p.x, p.y};
  };
  // An icon at the bottom opens the menu above it; at the top, below it.
  EXPECT_EQ(at({1800, 1050, 24, 30}, 1, 211), std::pair(1680, 829));
  EXPECT_EQ(at({1800, 0, 24, 30}, 1, 211), std::pair(1680, 38));
  // At scale 1.5 the half width is 174, the height 351 and the gap 12, around an icon centre of
  // 1000 + 12 = 1012.
  EXPECT_EQ(at({1000, 1000, 24, 30}, 1.5, 234), std::pair(int(1012 - 174), 1000 - 351 - 12));
  EXPECT_EQ(at({1000, 10, 24, 30}, 1.5, 234), std::pair(838, 10 + 30 + 12));
  // Near the left edge it stays 8 px (scaled) inside.
  EXPECT_EQ(at({0, 1000, 0, 0}, 1.5, 234).first, 12);
  // A point (zero-size icon) works alike.
  EXPECT_EQ(at({500, 20, 0, 0}, 1, 234), std::pair(384, 28));
}

TEST_F(Tray, AClickOpensTheMenuAndASecondClosesIt) {
  loop.scale = 1.5;
  start();
  main()->scale = 1.5;
  click_icon(1000, 1060);
  ASSERT_NE(menu(), nullptr);
  EXPECT_EQ(menu()->attributes.title, "ZIB");
  EXPECT_TRUE(menu()->attributes.popup);
  EXPECT_FALSE(menu()->attributes.decorated);
  EXPECT_FALSE(menu()->attributes.resizable);
  // Six rows of 30, four separators of 11 and 5 at either end: 180 + 44 + 10 = 234. Times 1.5 that
  // is the window's 351, as the width is 232 * 1.5 = 348.
  EXPECT_EQ(tray_menu_height(), 234);
  EXPECT_EQ(menu()->size.width, 348);
  EXPECT_EQ(menu()->size.height, 351);
  EXPECT_TRUE(menu()->visible());
  EXPECT_GT(menu()->focus_requests, 0);
  EXPECT_GT(menu()->presents, 0);
  EXPECT_EQ(menu()->position.y, 1060 - 351 - 12);
  EXPECT_TRUE(app.tray.menu_open);
  // One region per item that can be chosen; separators have none.
  EXPECT_EQ(app.tray.regions.size(), 6u);

  click_icon(1000, 1060);
  EXPECT_FALSE(app.tray.menu_open);
  EXPECT_FALSE(menu()->visible());
  click_icon(1000, 1060);
  EXPECT_TRUE(menu()->visible());
  // The main window and one menu window, after opening the menu twice.
  EXPECT_EQ(loop.windows.size(), 2u) << "the menu window is made once";
}

TEST_F(Tray, HoverRepaintsOnlyWhenTheItemChanges) {
  start();
  click_icon();
  const int presents = menu()->presents;
  point_at(100, 10);  // "Start recording" (5..35)
  EXPECT_EQ(app.tray.hovered, TrayAction::StartRecording);
  // Taken after the first hover, as the baseline for both the move that must not paint and the one
  // that must.
  const int hovered = menu()->presents;
  EXPECT_GT(hovered, presents);
  point_at(150, 30);  // the same item
  EXPECT_EQ(menu()->presents, hovered);
  point_at(150, 70);  // the separator below "Open ZIB" (65..76) belongs to no item
  EXPECT_EQ(app.tray.hovered, std::nullopt);
  EXPECT_GT(menu()->presents, hovered);
  send(event(Kind::pointer_left), *menu());
  EXPECT_EQ(app.tray.hovered, std::nullopt);
}

TEST_F(Tray, TheSourceRowHasItsTooltipHandedOverOnce) {
  start();
  click_icon();
  ASSERT_EQ(menu()->tooltips.size(), 1u);
  EXPECT_EQ(menu()->tooltips[0].text, "Change in ZIB\u2019s Source menu");
  EXPECT_EQ(menu()->tooltips[0].y0, 76);
  EXPECT_EQ(menu()->tooltips[0].y1, 106);
  // The two moves below change the hovered item and so repaint the menu; the tooltip must not be
  // sent again with those paints.
  const int calls = menu()->tooltip_calls;
  point_at(100, 80);
  point_at(100, 10);
  EXPECT_EQ(menu()->tooltip_calls, calls);
}

TEST_F(Tray, AWhileAnUpdateCheckRunsItsItemIsDisabled) {
  start();
  click_icon();
  on_tray_action(app, loop, TrayAction::CheckForUpdates);
  // Asked again while the first check is still pending, which must leave the state as it was.
  on_tray_action(app, loop, TrayAction::CheckForUpdates);
  EXPECT_TRUE(app.tray.update_check_requested);
  EXPECT_TRUE(app.updates.check_pending);
  click_icon();
  // A disabled item is still drawn but gets no region, so neither hovering nor clicking can reach
  // it: 6 - 1 = 5.
  EXPECT_EQ(app.tray.regions.size(), 5u);
  for (const TrayMenuRegion& r : app.tray.regions) EXPECT_NE(r.action, TrayAction::CheckForUpdates);
  point_at(100, 170);  // where "Check for Updates…" sits (158..188)
  EXPECT_EQ(app.tray.hovered, std::nullopt);
}

// The colours of the menu's glyph runs.
std::vector<Rgba> text_colours(const DisplayList& list) {
  // In drawing order, one entry per glyph run. Tests count entries, so splitting a label into more
  // runs would change the numbers.
  std::vector<Rgba> out;
  for (const DrawCommand& c : list.commands)
    if (auto* run = std::get_if<GlyphRun>(&c)) out.push_back(run->color);
  return out;
}

TEST_F(Tray, ItemsAreDrawnInTheirStates) {
  TrayMenuLook look;
  look.shortcut_label = "Ctrl+Alt+R";
  look.source_label = "All audio";
  DisplayList plain;
  const auto regions = draw_tray_menu(plain, *app.text, look);
  ASSERT_EQ(regions.size(), 6u);
  EXPECT_EQ(regions[0], (TrayMenuRegion{0, 5, 232, 35, TrayAction::StartRecording}));
  EXPECT_EQ(regions[5], (TrayMenuRegion{0, 199, 232, 229, TrayAction::Quit}));
  auto colours = text_colours(plain);
  EXPECT_EQ(std::count(colours.begin(), colours.end(), TEXT_DISABLED), 0);
  // TEXT marks the hovered item here; items at rest use another colour, so a menu without hover
  // has none.
  EXPECT_EQ(std::count(colours.begin(), colours.end(), TEXT), 0);

  look.update_check_running = true;
  look.hovered = TrayAction::Open;
  DisplayList states;
  draw_tray_menu(states, *app.text, look);
  colours = text_colours(states);
  EXPECT_GT(std::count(colours.begin(), colours.end(), TEXT_DISABLED), 0);
  EXPECT_GT(std::count(colours.begin(), colours.end(), TEXT), 0);

  // Without a record shortcut "Start recording" has no hint.
  look = {};
  // The reset also clears the hover and the running check, leaving the missing shortcut label as
  // the one difference from the plain menu.
  look.source_label = "All audio";
  DisplayList no_hint;
  draw_tray_menu(no_hint, *app.text, look);
  EXPECT_LT(text_colours(no_hint).size(), text_colours(plain).size());
}

TEST_F(Tray, ALongSourceNameIsShortenedBeforeTheSourceLabel) {
  const std::string name(120, 'W');
  const double room = 205 - (layout_text(*app.text, "Source", 16, 0, false)->width + 26);
  // The leading letters take two bytes each in UTF-8, so a cut that confused bytes with characters
  // would go wrong here.
  const std::string shown = shorten_source_label(*app.text, "Ünïcödé " + name, room);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  EXPECT_LE(layout_text(*app.text, shown, 14, 0, false)->width, room);
  EXPECT_EQ(shorten_source_label(*app.text, "All audio", room), "All audio");
  // A single character is kept even where it doesn't fit, rather than becoming empty or a lone
  // ellipsis.
  EXPECT_EQ(shorten_source_label(*app.text, "W", 0.5), "W");
}

TEST_F(Tray, ItemsRunTheirActionsAndCloseTheMenu) {
  start();
  click_icon();
  // Stale state from earlier use, set so the checks below can show that opening the settings
  // clears the message and closes the source picker.
  app.surfaces.shortcut_message = "old";
  app.surfaces.source_picker_open = true;
  point_at(100, 140);  // "Settings…" (117..147)
  // No press is sent beforehand: the release alone runs the item.
  send(event(Kind::button_released, 100, 140, 1), *menu());
  EXPECT_FALSE(app.tray.menu_open);
  EXPECT_FALSE(menu()->visible());
  EXPECT_TRUE(app.surfaces.settings_open);
  EXPECT_FALSE(app.surfaces.source_picker_open);
  EXPECT_EQ(app.surfaces.shortcut_message, std::nullopt);

  click_icon();
  // Reaching the first item also shows that the hover on "Settings…" from the previous opening
  // wasn't carried over.
  key(0xff54, *menu());  // Down: the first item
  EXPECT_EQ(app.tray.hovered, TrayAction::StartRecording);
  // Return runs the highlighted item, and the take is marked as started from the menu, just as a
  // click would be.
  key(0xff0d, *menu());
  EXPECT_TRUE(take_requested_by("menubar"));
  EXPECT_FALSE(app.tray.menu_open);

  click_icon();
  on_tray_action(app, loop, TrayAction::Source);
  EXPECT_TRUE(app.surfaces.source_picker_open);
  click_icon();
  on_tray_action(app, loop, TrayAction::Quit);
  EXPECT_EQ(loop.exit_requests, 1);
}

TEST_F(Tray, EscapeOrTheFocusGoingElsewhereClosesTheMenu) {
  start();
  // Escape hands the keyboard back to the main window, so the test first says that window had it.
  app.main_window_focused = true;
  click_icon();
  send(event(Kind::focus_gained), *menu());
  const int main_focus = main()->focus_requests;
  key(0xff1b, *menu());
  EXPECT_FALSE(app.tray.menu_open);
  EXPECT_EQ(main()->focus_requests, main_focus + 1) << "the keyboard goes back";
  // Focus that leaves and comes back in one batch (a menu opening under the
  // pointer) keeps the menu; focus that stays away closes it at the idle turn.
  click_icon();
  send(event(Kind::focus_gained), *menu());
  send(event(Kind::focus_lost), *menu());
  send(event(Kind::focus_gained), *menu());
  // Losing focus doesn't close the menu by itself; the decision falls here, once the whole batch
  // of events has been seen.
  idle_tick(app);
  EXPECT_TRUE(app.tray.menu_open);
  send(event(Kind::focus_lost), *menu());
  idle_tick(app);
  EXPECT_FALSE(app.tray.menu_open);
  EXPECT_FALSE(menu()->visible());
}

TEST(RecordShortcutKeys, KeyCodesNameTheirKeys) {
  struct Case {
    std::uint32_t code;
    std::optional<std::uint32_t> keysym;
  };
  // Codes without a keysym, such as 36 and 51, can't serve as the shortcut's key. Code 0 is a real
  // key, 'a', so zero alone doesn't mean "no key".
  for (const Case& c :
       {Case{0, 'a'}, Case{15, 'r'}, Case{18, '1'}, Case{24, '='}, Case{48, 0xff09}, Case{49, ' '},
        Case{53, 0xff1b}, Case{122, 0xffbe}, Case{96, 0xffc2}, Case{111, 0xffc9}, Case{123, 0xff51},
        Case{126, 0xff52}, Case{36, std::nullopt}, Case{51, std::nullopt}}) {
    EXPECT_EQ(record_key_keysym(c.code), c.keysym) << c.code;
  }
  // Comparing the cases gives the bits: 0x1800 is Ctrl and Alt together, 0x200 adds Shift and
  // 0x100 adds Win. Names come out in a fixed order, the key last.
  EXPECT_EQ(shortcut_text(0x1800, "R"), "Ctrl+Alt+R");
  EXPECT_EQ(shortcut_text(0x1B00, "K"), "Ctrl+Alt+Shift+Win+K");
  // The low bit belongs to no modifier and must be ignored.
  EXPECT_EQ(record_key_modifiers(0x1A00 | 0x1),
            platform::kModCtrl | platform::kModAlt | platform::kModShift);
}

TEST_F(Tray, HotKeyRequestsMapTheShortcut) {
  // Key and modifiers both zero mean no shortcut: an empty request is sent, which releases the
  // grab, and that counts as success.
  EXPECT_TRUE(send_hotkey_request(app, 0, 0));
  ASSERT_EQ(hotkey->requests.size(), 1u);
  EXPECT_FALSE(hotkey->requests[0]);
  EXPECT_EQ(hotkey->last_timeout, 2000ms);
  // Fails before the hot key port is reached, so an unusable key can't cost the user a working
  // grab.
  EXPECT_FALSE(send_hotkey_request(app, 36, 0x1800)) << "Return has no key";
  EXPECT_EQ(hotkey->requests.size(), 1u) << "the grab stays as it was";
  EXPECT_TRUE(send_hotkey_request(app, 15, 0x1800));
  ASSERT_TRUE(hotkey->requests.back());
  EXPECT_EQ(hotkey->requests.back()->keysym, 'r');
  EXPECT_EQ(hotkey->requests.back()->modifiers, platform::kModCtrl | platform::kModAlt);
  hotkey->answer = platform::GrabAnswer::in_use;
  EXPECT_FALSE(send_hotkey_request(app, 15, 0x1800));
}

TEST_F(Tray, AtStartTheShortcutIsGrabbed) {
  start();
  ASSERT_EQ(hotkey->requests.size(), 1u);
  EXPECT_EQ(hotkey->requests[0]->keysym, 'r');
  EXPECT_EQ(app.settings.record_shortcut, "Ctrl+Alt+R");
  EXPECT_EQ(app.surfaces.shortcut_message, std::nullopt);
}

TEST_F(Tray, ARefusedGrabIsLoggedAndSaidUnderTheShortcutRow) {
  hotkey->answer = platform::GrabAnswer::in_use;
  start();
  const std::string log = read_log_tail();
  EXPECT_NE(log.find("[shortcut] the Record shortcut couldn't be registered"), std::string::npos);
  EXPECT_NE(log.find("[shortcut] Ctrl+Alt+R is held by another program"), std::string::npos);
  EXPECT_EQ(app.surfaces.shortcut_message, "Ctrl+Alt+R is in use by another app.");
  // record_shortcut holds the label of what is really grabbed, while the key code and modifiers
  // hold the choice, so a refusal clears just the label.
  EXPECT_EQ(app.settings.record_shortcut, std::nullopt);
  EXPECT_EQ(app.settings.record_mods, 0x1800u) << "the choice itself stays";
  EXPECT_NE(app.main_window, nullptr) << "the program goes on";
}

TEST_F(Tray, ALayoutTypingWithCtrlAltGetsCtrlAltShift) {
  hotkey->ctrl_alt_types = true;
  start();
  // Shift is added to the choice itself: 0x1800 | 0x200 = 0x1A00.
  EXPECT_EQ(app.settings.record_mods, 0x1A00u);
  EXPECT_EQ(app.settings.record_shortcut, "Ctrl+Alt+Shift+R");
  EXPECT_NE(read_log_tail().find("[shortcut] this keyboard types a character with Ctrl+Alt+R: "
                                 "the Record shortcut is Ctrl+Alt+Shift+R"),
            std::string::npos);
  EXPECT_EQ(hotkey->requests.back()->modifiers,
            platform::kModCtrl | platform::kModAlt | platform::kModShift);
  // Read back from disk, since the value in memory would look right even if it had never been
  // written.
  EXPECT_EQ(load_settings(app.data_dir).record_mods, 0x1A00u) << "saved";
}

TEST_F(Tray, ALayoutTypingWithBothGetsNoShortcut) {
  // Both combinations type a character on this layout, so the Shift fallback is ruled out as well.
  hotkey->ctrl_alt_types = hotkey->ctrl_alt_shift_types = true;
  start();
  EXPECT_EQ(app.settings.record_keycode, 0u);
  EXPECT_EQ(app.settings.record_mods, 0u);
  EXPECT_EQ(app.settings.record_shortcut, std::nullopt);
  EXPECT_FALSE(hotkey->requests.back()) << "only the old grab is dropped";
}

TEST_F(Tray, AShortcutPressTogglesRecording) {
  start();
  // Delivered as the event a key press posts. From idle it asks for a take, marked "shortcut"
  // where the menu's is marked "menubar".
  handle_app_event(app, loop, AppEvent(app_event::RecordShortcut{}));
  EXPECT_TRUE(take_requested_by("shortcut"));
}

}  // namespace
}  // namespace zib
