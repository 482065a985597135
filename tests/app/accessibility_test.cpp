// The main window's and the alert popup's bridges, driven headless: trees go
// over only once a client listens and only when they changed, and requests
// coming back act on the nodes they name.
#include "app/accessibility.h"

#include <gtest/gtest.h>

#include "a11y/tree.h"
#include "app/app.h"
#include "app/fakes.h"
#include "app/notices.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using FakeAdapter = test::FakeA11yAdapter;

// The fixture opens the main window with one recording in the library and then puts a fake adapter
// in the app's place for the main bridge. Tests change app state, trigger a redraw or send a
// request as an app event carrying a window's id, and read the trees that the adapter collected.
// The app owns the adapter, and the fixture keeps only a plain pointer to it, valid as long as the
// app holds that adapter.
struct Bridges : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  // Must stay below fakes and loop: members are built in the order they are declared, and new_app
  // takes its proxy and ports from those two.
  AppState app = new_app(loop.proxy(), fakes.ports());
  FakeAdapter* adapter = nullptr;

  void SetUp() override {
    app.settings.completed_first_run = true;
    Recording r;
    r.id = "c1";
    r.title = "Night drive";
    r.duration = 6;
    app.library.records.push_back(r);
    first_start(app, loop);
    ASSERT_TRUE(app.main_window);
    auto fake = std::make_unique<FakeAdapter>();
    // The plain pointer has to be taken before the move, which empties the unique_ptr.
    adapter = fake.get();
    app.a11y.main_adapter = std::move(fake);
  }
  void request(platform::A11yRequest r) {
    handle_app_event(app, loop, AppEvent(app_event::Accessibility{app.main_window->id(), r}));
  }
};

TEST_F(Bridges, NothingIsBuiltUntilAClientListensAndUnchangedFramesSendNothing) {
  on_redraw(app);
  EXPECT_TRUE(adapter->updates.empty());
  EXPECT_TRUE(app.a11y.nodes.empty());

  adapter->listening = true;
  // The first tree answers the request itself, without waiting for a redraw.
  request({platform::A11yRequest::Kind::tree});
  ASSERT_EQ(adapter->updates.size(), 1u);
  const platform::A11yTree& first = adapter->updates[0];
  EXPECT_EQ(first.nodes.front().label, "ZIB Audio Recorder");
  auto named = [&](const platform::A11yTree& t, std::string_view label) {
    return std::ranges::any_of(t.nodes,
                               [&](const platform::A11yNode& n) { return n.label == label; });
  };
  EXPECT_TRUE(named(first, "Record"));
  EXPECT_TRUE(named(first, "Night drive, 0:06"));

  on_redraw(app);
  on_redraw(app);
  EXPECT_EQ(adapter->updates.size(), 1u);

  // Only the data changes here. The redraw finds the difference by itself, and the 6-second length
  // still reads 0:06.
  app.library.records[0].title = "Day drive";
  on_redraw(app);
  ASSERT_EQ(adapter->updates.size(), 2u);
  EXPECT_TRUE(named(adapter->updates[1], "Day drive, 0:06"));
}

TEST_F(Bridges, ActionsNameNodesOfTheLastTreeOnly) {
  adapter->listening = true;
  on_redraw(app);
  // A node's id follows from its UI element, so the test can name nodes without searching a tree,
  // including ones that are not drawn.
  const std::uint64_t record = node_id_for_element(UiElement::of(UiKind::Record));
  request({platform::A11yRequest::Kind::action, platform::A11yAction::focus, record});
  EXPECT_EQ(app.a11y.focus, record);
  // The request sets the app's focus at once, but the client learns of it only with the tree of
  // the next redraw.
  on_redraw(app);
  EXPECT_EQ(adapter->updates.back().focus, record);

  // A node no longer drawn: nothing happens, not even a redraw.
  auto* window = static_cast<test::FakeWindow*>(app.main_window.get());
  const int redraws = window->redraw_requests;
  request({platform::A11yRequest::Kind::action, platform::A11yAction::click,
           node_id_for_element(UiElement::of(UiKind::MenuCrop))});
  EXPECT_EQ(window->redraw_requests, redraws);
  EXPECT_EQ(app.a11y.focus, record);

  // A drawn node's click does what a click does: Record asks for a take.
  request({platform::A11yRequest::Kind::action, platform::A11yAction::click, record});
  EXPECT_GT(window->redraw_requests, redraws);
}

TEST_F(Bridges, TheAlertPopupReadsItsCardAndAClickAnswersIt) {
  // Machines without a text engine skip this test instead of failing it.
  if (!app.text) GTEST_SKIP() << "no text engine";
  std::vector<std::string> ran;
  Alert alert;
  alert.title = "Couldn\u2019t save";
  alert.body = "The disk is full.";
  alert.first_label = "OK";
  alert.second_label = "Retry";
  alert.second_action = [&](AppState&, platform::EventLoop&) { ran.push_back("retry"); };
  queue_alert(app, loop, std::move(alert));
  ASSERT_TRUE(app.alert_window);
  auto popup = std::make_unique<FakeAdapter>();
  FakeAdapter* popup_adapter = popup.get();
  // The popup's adapter can go in only now, after queue_alert has created the window whose id the
  // requests below carry.
  app.a11y.popup_adapter = std::move(popup);
  popup_adapter->listening = true;
  handle_app_event(app, loop, AppEvent(app_event::Accessibility{app.alert_window->id(), {}}));
  ASSERT_EQ(popup_adapter->updates.size(), 1u);
  const platform::A11yTree& tree = popup_adapter->updates[0];
  // The order is title, body, first button, second button. The body's text is a node's value, the
  // others are labels.
  ASSERT_EQ(tree.nodes.size(), 4u);
  EXPECT_EQ(tree.nodes[0].label, "Couldn\u2019t save");
  EXPECT_EQ(tree.nodes[1].value, "The disk is full.");
  EXPECT_EQ(tree.nodes[2].label, "OK");
  EXPECT_EQ(tree.nodes[3].label, "Retry");

  // The click names the second button by the id sent in the tree, and it must both run that
  // button's action and take the alert off the queue.
  handle_app_event(
      app, loop,
      AppEvent(app_event::Accessibility{
          app.alert_window->id(),
          {platform::A11yRequest::Kind::action, platform::A11yAction::click, tree.nodes[3].id}}));
  EXPECT_EQ(ran, (std::vector<std::string>{"retry"}));
  EXPECT_TRUE(app.alert_queue.empty());
}

}  // namespace
}  // namespace zib
