// Updates on the UI thread, headless: the schedule of the checks, the window
// the statuses open, and its buttons.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "app/fakes.h"
#include "app/updates.h"
#include "log/log.h"
#include "support/temp_env.h"
#include "ui/ui_element.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// A client that must never be used: the checks here only get scheduled.
class NoNetwork final : public platform::HttpsClient {
 public:
  // Records the failure without ending the test, so it still has to return something: an error,
  // which the caller can handle like any failed request.
  platform::HttpsResult send(const platform::HttpsRequest&) override {
    ADD_FAILURE() << "no request expected";
    return std::unexpected(platform::HttpsError{});
  }
};

struct Updates : ::testing::Test {
  test::TempEnv env;
  // The client is swapped before the app is made from these ports; that is why it happens in the
  // initializer and not in a test's body.
  test::FakePorts fakes = [] {
    test::FakePorts f;
    f.https = std::make_shared<NoNetwork>();
    return f;
  }();
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());

  // Sends a status the way the app receives one, as an event on the UI thread. The number is a
  // share for the download, so 0.5 is half.
  void status(UpdateCode code, double number = 0, std::optional<std::string> t1 = {},
              std::optional<std::string> t2 = {}) {
    handle_app_event(
        app, loop,
        AppEvent(app_event::UpdateStatus{
            static_cast<std::uint32_t>(code), number, std::move(t1), std::move(t2), {}}));
  }
  test::FakeWindow* update_window() {
    for (auto* w : loop.windows) {
      // The title alone is not enough: the id has to match the window the app holds now, and
      // without one this returns null.
      if (w->attributes.title == "Software Update" && app.updates.window &&
          w->id() == app.updates.window->id()) {
        return w;
      }
    }
    return nullptr;
  }
  // Clicks through the regions that painting left in the view, so it needs a painted window and
  // therefore a text engine. It takes the first region of the kind and aims at its middle.
  void click(UiKind kind) {
    ASSERT_TRUE(app.updates.view);
    for (const HitRegion& r : app.updates.view->regions) {
      if (r.element.kind != kind) continue;
      platform::WindowEvent e;
      e.window = app.updates.window->id();
      e.button = 1;
      e.x = (r.x0 + r.x1) / 2;
      e.y = (r.y0 + r.y1) / 2;
      e.kind = platform::WindowEvent::Kind::button_pressed;
      route_window_event(app, loop, e);
      // The press alone is not a click; the release at the same point completes it.
      e.kind = platform::WindowEvent::Kind::button_released;
      route_window_event(app, loop, e);
      // Leaves at once, because the click may have closed the window and taken the view with its
      // regions, which the loop would go on reading.
      return;
    }
    FAIL() << "no region";
  }
};

// The clock is moved by hand and idle_tick called as the loop would call it. A check shows only as
// one more body handed to the spawner.
TEST_F(Updates, ChecksRunTenSecondsAfterTheStartThenDaily) {
  app.usage_endpoint.clear();  // only the update checks start threads here
  app.settings.completed_first_run = true;
  // The start sets the feed address and the time of the first check.
  first_start(app, loop);
  EXPECT_EQ(app.updates.feed_url, "https://zib-audio.example/zib/appcast-linux.xml");
  platform::Instant start = app.ports.clock->now();
  auto spawned = [&] { return fakes.spawner->bodies.size(); };
  // Counted after the start, so whatever that began is left out.
  std::size_t before = spawned();
  fakes.clock->advance(9s);
  auto wake = idle_tick(app);
  EXPECT_EQ(spawned(), before);
  ASSERT_TRUE(wake);
  // The tick says when it wants to be called again. That must not be later than the check is due,
  // or the loop would sleep past it.
  EXPECT_LE(*wake, start + 10s);
  fakes.clock->advance(1s);
  idle_tick(app);
  EXPECT_EQ(spawned(), before + 1);
  ASSERT_TRUE(app.updates.next_check_at);
  EXPECT_GE(*app.updates.next_check_at - start, 24h);
  // This leads to 23 h and 10 s after the start, still short of a day. The next hour passes the
  // day and brings the second check.
  fakes.clock->advance(23h);
  idle_tick(app);
  EXPECT_EQ(spawned(), before + 1);
  fakes.clock->advance(1h);
  idle_tick(app);
  EXPECT_EQ(spawned(), before + 2);
}

TEST_F(Updates, AnInteractiveCheckRunsOnceUntilItAnswers) {
  // Set by hand, as first_start does not run in this test.
  app.updates.feed_url = "https://feed.example/appcast.xml";
  check_for_updates_now(app);
  // The first check has not answered yet, so this one starts nothing.
  check_for_updates_now(app);
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  // Notes can arrive while the check still runs, so they do not free the way for another one. The
  // "up to date" status below does.
  status(UpdateCode::release_notes, 0, "notes");  // not an answer
  check_for_updates_now(app);
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  status(UpdateCode::up_to_date);
  check_for_updates_now(app);
  EXPECT_EQ(fakes.spawner->bodies.size(), 2u);
}

// A window that opens by itself must not take the keyboard from what the user is doing. Notes only
// show it; the answer asks for the focus, once.
TEST_F(Updates, StatusesOpenTheWindowAndFocusItOnlyForAnswers) {
  status(UpdateCode::release_notes, 0, "<p class=\"lead\">Early</p>");
  auto* w = update_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->visible());
  EXPECT_EQ(w->focus_requests, 0);
  EXPECT_EQ(w->attributes.width, 560);
  EXPECT_FALSE(w->attributes.resizable);
  status(UpdateCode::available, 0, "1.6.0", "March 4, 2025");
  EXPECT_EQ(w->focus_requests, 1);
  EXPECT_EQ(app.updates.view->phase, UpdatePhase::available);
  EXPECT_EQ(loop.windows.size(), 1u);   // the same window
  ASSERT_TRUE(app.updates.view->icon);  // the built-in icon, decoded
  EXPECT_EQ(app.updates.view->icon->width(), 512);
  // Without a text engine nothing is painted, so the presents and the height that follows from the
  // card are checked only with one.
  if (app.text) {
    EXPECT_GT(w->presents, 0);
    EXPECT_EQ(w->size.height, 392);  // the card without notes
  }
}

// Closing the window has to drop the item found earlier as well, or a later install could still
// start from it.
TEST_F(Updates, DoneClosesTheWindowAndDiscardsTheFoundItem) {
  app.updates.found->put(AppcastItem{31, "1.6.0", "https://h/i", "", 0, {}, {}, {}});
  status(UpdateCode::up_to_date);
  // Needed because click looks for painted regions and would fail without them.
  if (!app.text) GTEST_SKIP() << "no text engine: nothing painted to click";
  click(UiKind::UpdateButton);
  EXPECT_FALSE(app.updates.view);
  EXPECT_FALSE(app.updates.window);
  EXPECT_FALSE(app.updates.found->holds());
  EXPECT_TRUE(fakes.spawner->bodies.empty());
}

// The item found by the check is taken out when the install starts, and that is what makes a
// second press harmless: there is nothing left to take.
TEST_F(Updates, InstallStartsOneInstallerAndClosingStopsIt) {
  // Stands for the item a check would have left; the status below brings only the text to show.
  app.updates.found->put(AppcastItem{31, "1.6.0", "https://h/i", "", 0, {}, {}, {}});
  status(UpdateCode::available, 0, "1.6.0");
  on_update_button(app, 1);
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  on_update_button(app, 1);  // the item is taken: nothing more starts
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  status(UpdateCode::downloading, 0.5);
  EXPECT_EQ(app.updates.view->phase, UpdatePhase::downloading);
  // Kept in a local, as it is read after the window has closed. The installer is told to stop
  // through this flag.
  auto cancel = app.updates.install_cancel;
  ASSERT_TRUE(cancel);

  platform::WindowEvent close;
  close.kind = platform::WindowEvent::Kind::close_requested;
  close.window = app.updates.window->id();
  route_window_event(app, loop, close);
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(app.updates.view);
  // Late progress of the stopped download does not bring the window back.
  std::size_t windows = loop.windows.size();
  status(UpdateCode::downloading, 0.6);
  status(UpdateCode::installing, -1);
  EXPECT_FALSE(app.updates.view);
  EXPECT_EQ(loop.windows.size(), windows);
}

TEST_F(Updates, EscapeClosesAndAWindowThatCannotOpenIsLogged) {
  status(UpdateCode::checking);
  platform::WindowEvent esc;
  esc.kind = platform::WindowEvent::Kind::key_pressed;
  // The X keysym of Escape.
  esc.keysym = 0xff1b;
  esc.window = app.updates.window->id();
  route_window_event(app, loop, esc);
  EXPECT_FALSE(app.updates.window);

  loop.fail_next_window = true;
  // The window fails but the view is still made, so the status is not lost. The failure goes to
  // the log instead of stopping the app.
  status(UpdateCode::checking);
  EXPECT_FALSE(app.updates.window);
  EXPECT_TRUE(app.updates.view);  // the status is kept for the next one
  EXPECT_NE(read_log_tail().find("[update] window: no display"), std::string::npos);
}

// What a screen reader finds in the update window as it goes through its
// phases: the dialog, the one sentence of its text, its buttons with their
// names, and the focus on the main button (never on Close, which comes first).
struct UpdateTree : Updates {
  // Only borrowed: the app owns the adapter from open_listened on and destroys it when the window
  // closes. The helpers below must not be used after that.
  test::FakeA11yAdapter* adapter = nullptr;

  // Opens the window with a first status and lets a client listen to it.
  void open_listened(UpdateCode code) {
    // The window has to exist first, since the adapter and the event below belong to it.
    status(code);
    ASSERT_TRUE(app.updates.window);
    auto fake = std::make_unique<test::FakeA11yAdapter>();
    // Taken before the move, which leaves the unique_ptr empty.
    adapter = fake.get();
    app.a11y.update_adapter = std::move(fake);
    adapter->listening = true;
    // An event with an empty request tells the app that someone listens now, and the first tree is
    // handed over in answer. Without a painted card there is none, so the tests skip when there is
    // no text engine.
    handle_app_event(app, loop, AppEvent(app_event::Accessibility{app.updates.window->id(), {}}));
    ASSERT_FALSE(adapter->updates.empty());
  }
  // The latest tree handed over, so at least one must have come.
  const platform::A11yTree& tree() const { return adapter->updates.back(); }
  // In the order of the tree, which is the order in which a screen reader meets them.
  std::vector<std::string> buttons() const {
    std::vector<std::string> labels;
    for (const auto& node : tree().nodes) {
      if (node.role == platform::A11yRole::button) labels.push_back(node.label);
    }
    return labels;
  }
  std::uint64_t id_of(UiKind kind) const { return node_id_for_element(UiElement::of(kind)); }
  // Goes by the node's id and not by a point in the window, as a screen reader's click does.
  void click_node(UiKind kind) {
    handle_app_event(
        app, loop,
        AppEvent(app_event::Accessibility{
            app.updates.window->id(),
            {platform::A11yRequest::Kind::action, platform::A11yAction::click, id_of(kind)}}));
  }
};

TEST_F(UpdateTree, ThePhasesReadOutTheirTextAndName) {
  if (!app.text) GTEST_SKIP() << "no text engine: no card, no tree";
  open_listened(UpdateCode::checking);
  ASSERT_EQ(tree().nodes.size(), 3u);  // dialog, text, Close
  EXPECT_EQ(tree().nodes[0].role, platform::A11yRole::dialog);
  EXPECT_EQ(tree().nodes[0].label, "Software Update");
  // The ids are the link between parent and children: 3 is the text and the other one comes from
  // the button's kind.
  EXPECT_EQ(tree().nodes[0].children, (std::vector<std::uint64_t>{3, id_of(UiKind::UpdateClose)}));
  EXPECT_EQ(tree().nodes[1].value, "ZIB 1.5.1. You have this version. Checking for updates.");
  EXPECT_TRUE(tree().nodes[1].live_polite);
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Close"}));
  EXPECT_EQ(tree().focus, 1u);  // Close alone never takes the focus

  struct Step {
    UpdateCode code;
    double number;
    std::optional<std::string> text1, text2;
    std::string body;
    std::vector<std::string> buttons;
  };
  // The steps run in order on one window, and some build on the one before: the notes are added to
  // the version and date that the step before brought. From the download on, the sentence speaks
  // of the installed version again. The share 0.125 is 12.5 %, read out as 13.
  const Step steps[] = {
      {UpdateCode::available,
       0,
       "1.6.0",
       "March 4, 2025",
       "ZIB 1.6.0. March 4, 2025. You have 1.5.1.",
       {"Close", "Install update"}},
      {UpdateCode::release_notes,
       0,
       "<p class=\"lead\">Faster start.</p>",
       {},
       "ZIB 1.6.0. March 4, 2025. You have 1.5.1. Faster start.",
       {"Close", "Install update"}},
      {UpdateCode::downloading,
       0.125,
       {},
       {},
       "ZIB 1.5.1. You have this version. Downloading 13%.",
       {"Close"}},
      {UpdateCode::installing, -1, {}, {}, "ZIB 1.5.1. You have this version. Preparing.", {}},
      {UpdateCode::installer_started,
       0,
       {},
       {},
       "ZIB 1.5.1. You have this version. Installing.",
       {}},
      {UpdateCode::install_failed,
       0,
       {},
       {},
       "ZIB 1.5.1. You have this version. The update couldn\u2019t be installed. Try again later.",
       {"Done"}},
  };
  for (const Step& step : steps) {
    status(step.code, step.number, step.text1, step.text2);
    SCOPED_TRACE(step.body);
    EXPECT_EQ(tree().nodes[1].value, step.body);
    EXPECT_EQ(buttons(), step.buttons);
    // Any button other than Close counts as the main one. Where there is none, the focus stays at
    // 1 and not on Close.
    const bool main_button =
        std::ranges::any_of(step.buttons, [](const std::string& b) { return b != "Close"; });
    EXPECT_EQ(tree().focus, main_button ? id_of(UiKind::UpdateButton) : 1u);
  }
  // Frames that change nothing hand nothing over.
  const std::size_t sent = adapter->updates.size();
  paint_update_window(app);
  EXPECT_EQ(adapter->updates.size(), sent);
}

TEST_F(UpdateTree, UpToDateReadsAsThreeSentences) {
  if (!app.text) GTEST_SKIP() << "no text engine: no card, no tree";
  open_listened(UpdateCode::up_to_date);
  EXPECT_EQ(tree().nodes[1].value, "ZIB 1.5.1. You have this version. ZIB is up to date.");
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Done"}));
  EXPECT_EQ(tree().focus, id_of(UiKind::UpdateButton));
  // Done, clicked by the screen reader, closes the window and lets go of its bridge.
  click_node(UiKind::UpdateButton);
  EXPECT_FALSE(app.updates.window);
  // The adapter the test still points to is gone with it, so no tree may be read from here on.
  EXPECT_FALSE(app.a11y.update_adapter);
}

// The same node does different things by phase, and a request is checked against the tree shown
// now. An id from an earlier phase may still arrive and must not act.
TEST_F(UpdateTree, ClicksDoWhatTheButtonsDo) {
  if (!app.text) GTEST_SKIP() << "no text engine: no card, no tree";
  // Without a found item the install button would have nothing to start.
  app.updates.found->put(AppcastItem{31, "1.6.0", "https://h/i", "", 0, {}, {}, {}});
  open_listened(UpdateCode::available);
  platform::A11yRequest focus{platform::A11yRequest::Kind::action, platform::A11yAction::focus,
                              id_of(UiKind::UpdateButton)};
  handle_app_event(app, loop, AppEvent(app_event::Accessibility{app.updates.window->id(), focus}));
  EXPECT_TRUE(fakes.spawner->bodies.empty());  // only a click installs
  click_node(UiKind::UpdateButton);            // Install update
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  status(UpdateCode::downloading, 0.5);
  // Held here so that it can be read once the window is closed.
  auto cancel = app.updates.install_cancel;
  ASSERT_TRUE(cancel);
  click_node(UiKind::UpdateButton);  // not in the downloading tree: ignored
  EXPECT_TRUE(app.updates.window);
  // The ignored click neither closed the window nor stopped the download; Close then does both.
  EXPECT_FALSE(cancel->load());
  click_node(UiKind::UpdateClose);
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(app.updates.window);
}

}  // namespace
}  // namespace zib
