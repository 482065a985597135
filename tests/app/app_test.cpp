// The application core driven headless through fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/fakes.h"
#include "app/frame_pacing.h"
#include "diag/session.h"
#include "log/alert.h"
#include "log/log.h"
#include "platform/process_info.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// Feeds the application state events by hand, or drains those that other threads posted, and reads
// the outcome from fakes: windows count presents, the loop counts exit requests, the clock adds up
// sleeps and the spawner keeps thread bodies without running them. Waits and frame pacing can so
// be checked without real time passing. The fixture builds the app last, from the loop's proxy and
// the fake ports; the temporary data folder comes first because start-up already writes a session
// file. The last two tests check the shared proxy and the event queue on their own.
struct AppFixture : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());

  // Skips the queue: the event is handled before this returns.
  void deliver(AppEvent::Payload payload) {
    handle_app_event(app, loop, AppEvent(std::move(payload)));
  }
};

TEST_F(AppFixture, StartUpLeavesNothingRunningAndNoWindow) {
  EXPECT_FALSE(app.main_window);
  EXPECT_FALSE(app.selected);
  EXPECT_FALSE(app.frame_pacing_on);
  EXPECT_TRUE(app.handout.cache.in_flight.empty());
  EXPECT_EQ(app.handout.cache.running->load(), 0u);
  EXPECT_TRUE(fakes.spawner->names.empty());
  // The first usage attempt waits 2 s.
  ASSERT_TRUE(app.next_upload_at);
  EXPECT_EQ(*app.next_upload_at - app.started_at, 2s);
  EXPECT_TRUE(std::filesystem::exists(session_file_path(platform::current_process_id())));
}

TEST_F(AppFixture, FirstStartOpensTheMainWindowOnce) {
  app.settings.completed_first_run = true;
  first_start(app, loop);
  first_start(app, loop);
  ASSERT_EQ(loop.windows.size(), 1u);
  const auto& a = loop.windows[0]->attributes;
  EXPECT_EQ(a.width, 1200);
  EXPECT_EQ(a.height, 760);
  EXPECT_EQ(a.min_width, 720);
  EXPECT_EQ(a.min_height, 640);
  // The maximum equals the opening size: the window shrinks down to 720 × 640 but doesn't grow.
  EXPECT_EQ(a.max_width, 1200);
  EXPECT_EQ(a.max_height, 760);
  EXPECT_TRUE(a.resizable);
  EXPECT_FALSE(a.icon_png.empty());
  // A PNG signature starts with byte 0x89, so the letters are at offset 1.
  EXPECT_EQ(a.icon_png.substr(1, 3), "PNG");
}

TEST_F(AppFixture, TheFirstFramePresentsTheBackgroundAndLogsTheLaunchTime) {
  app.settings.completed_first_run = true;
  first_start(app, loop);
  // Drawn before the window shows.
  auto* w = loop.windows[0];
  ASSERT_EQ(w->presents, 1);
  // Three equal channels, so the check doesn't depend on their order in memory.
  EXPECT_EQ(w->first_pixel, (std::array<std::uint8_t, 4>{0x14, 0x14, 0x14, 0xFF}));
  ASSERT_EQ(w->last_damage.size(), 1u);
  EXPECT_EQ(w->last_damage[0].width, 1200);
  EXPECT_NE(read_log_tail().find("[launch] first frame "), std::string::npos);
  // Nothing changed: nothing is presented again.
  platform::WindowEvent redraw;
  redraw.kind = platform::WindowEvent::Kind::redraw_requested;
  redraw.window = app.main_window->id();
  route_window_event(app, loop, redraw);
  EXPECT_EQ(w->presents, 1);
}

TEST_F(AppFixture, OnlyTheExactQuitMessageQuits) {
  deliver(app_event::InstanceMessage{"Quit"});
  EXPECT_EQ(loop.exit_requests, 0);
  ASSERT_EQ(loop.windows.size(), 1u);  // any other text shows the main window
  // Hides the window by hand, so that the next message has something to show again.
  loop.windows[0]->shown = false;
  deliver(app_event::InstanceMessage{"open"});
  EXPECT_TRUE(loop.windows[0]->shown);
  // Counted over both messages: opening the window asked for no focus, showing it again did.
  EXPECT_EQ(loop.windows[0]->focus_requests, 1);

  deliver(app_event::InstanceMessage{"quit"});
  EXPECT_EQ(loop.exit_requests, 1);
  EXPECT_FALSE(std::filesystem::exists(session_file_path(platform::current_process_id())));
}

TEST_F(AppFixture, ClosingTheMainWindowQuits) {
  first_start(app, loop);
  platform::WindowEvent close;
  close.kind = platform::WindowEvent::Kind::close_requested;
  close.window = app.main_window->id();
  route_window_event(app, loop, close);
  EXPECT_EQ(loop.exit_requests, 1);
}

TEST_F(AppFixture, TheWheelScrollsTheClipListWithinItsLength) {
  first_start(app, loop);
  loop.windows[0]->size = {1200, 760};
  platform::WindowEvent wheel;
  wheel.kind = platform::WindowEvent::Kind::wheel;
  wheel.window = app.main_window->id();
  wheel.dy = -1;  // one line down
  route_window_event(app, loop, wheel);
  EXPECT_EQ(app.list_scroll, 0);   // no clips: nothing to scroll
  app.library.records.resize(20);  // 960 px of rows in 568 px
  for (int i = 0; i < 20; ++i) route_window_event(app, loop, wheel);
  // The end of the list is at 960 - 568 = 392 px. One wheel line is 48 px, so 20 of them ask for
  // 960 and are held at 392.
  EXPECT_EQ(app.list_scroll, 48 * 20 - (760 - 192));
  wheel.dy = 0;
  wheel.dx = 3;  // purely horizontal: the list stays
  route_window_event(app, loop, wheel);
  EXPECT_EQ(app.list_scroll, 48 * 20 - (760 - 192));
  wheel.dx = 0;
  wheel.dy = 2;
  route_window_event(app, loop, wheel);
  // Two lines up are 96 px: 392 - 96 = 296.
  EXPECT_EQ(app.list_scroll, 48 * 20 - (760 - 192) - 96);
}

TEST_F(AppFixture, DroppedFilesWaitForTheIdleTick) {
  first_start(app, loop);
  platform::WindowEvent e;
  e.window = app.main_window->id();
  e.kind = platform::WindowEvent::Kind::file_hovered;
  e.path = "/music/a.wav";
  route_window_event(app, loop, e);
  EXPECT_EQ(app.hovered_files, std::vector<std::string>{"/music/a.wav"});
  e.kind = platform::WindowEvent::Kind::file_dropped;
  route_window_event(app, loop, e);
  EXPECT_TRUE(app.hovered_files.empty());
  EXPECT_EQ(app.dropped_files, std::vector<std::string>{"/music/a.wav"});
}

TEST_F(AppFixture, TasksRunOnTheUiThreadWithTheState) {
  bool ran = false;
  // Comparing addresses shows that the task gets the app itself, not a copy.
  deliver(app_event::Task{AppTask([&](AppState& a, platform::EventLoop&) { ran = &a == &app; })});
  EXPECT_TRUE(ran);
}

TEST_F(AppFixture, QuitWaitsAtMostThreeSecondsForARenderThatNeverEnds) {
  // operator[] creates the entry. The cancel pointer is copied because quit_app empties the map,
  // and the flag is read after that.
  auto cancel = app.handout.cache.in_flight[RenderKey{"r", 1}].cancel;
  // No thread stands behind this count, so it can't fall to 0 and the wait runs to its limit.
  app.handout.cache.running->store(1);
  quit_app(app, loop);
  EXPECT_GE(fakes.clock->slept, 3s);
  // The 10 ms allow for a wait made of short sleeps, whose last one may pass the limit.
  EXPECT_LE(fakes.clock->slept, 3010ms);
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(app.handout.cache.in_flight.empty());
  EXPECT_NE(read_log_tail().find("[export] a render was still running at quit"), std::string::npos);
  EXPECT_EQ(loop.exit_requests, 1);
}

TEST_F(AppFixture, QuitWithNoRenderDoesNotWait) {
  quit_app(app, loop);
  EXPECT_EQ(fakes.clock->slept, 0ns);
  EXPECT_EQ(loop.exit_requests, 1);
}

TEST_F(AppFixture, TheSessionEndSavesAndRemovesTheSessionFile) {
  end_session(app, loop);
  EXPECT_EQ(loop.exit_requests, 1);
  EXPECT_FALSE(std::filesystem::exists(session_file_path(platform::current_process_id())));
}

TEST_F(AppFixture, NothingAnimatingMeansNoWakeUpAndNoPacing) {
  app.usage_endpoint.clear();  // no upload to wake for either
  // nullopt means no deadline: the loop may sleep until an event comes.
  EXPECT_EQ(idle_tick(app), std::nullopt);
  EXPECT_TRUE(fakes.spawner->names.empty());
}

TEST_F(AppFixture, AnAnimationStartsPacingAndItsEndStopsIt) {
  std::uint64_t before = app.frame_ticks->generation.load();
  app.animation_starts[3] = fakes.clock->now();
  idle_tick(app);
  EXPECT_TRUE(app.frame_pacing_on);
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  // Goes up by one when pacing starts and by one when it stops; an idle tick in between leaves it
  // alone.
  EXPECT_EQ(app.frame_ticks->generation.load(), before + 1);
  idle_tick(app);  // still animating: no second thread
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  fakes.clock->advance(900ms);
  idle_tick(app);
  EXPECT_FALSE(app.frame_pacing_on);
  EXPECT_EQ(app.frame_ticks->generation.load(), before + 2);
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
}

TEST_F(AppFixture, AFrameTickRedrawsAndClearsTheFlightFlag) {
  first_start(app, loop);
  app.frame_ticks->tick_in_flight = true;
  deliver(app_event::FrameTick{fakes.clock->now()});
  EXPECT_FALSE(app.frame_ticks->tick_in_flight.load());
  EXPECT_EQ(loop.windows[0]->presents, 1);
  EXPECT_FALSE(app.frame_tick_time);
}

TEST_F(AppFixture, AlertsFromAnyThreadReachTheUiThreadInOrder) {
  install_alert_sink(loop.proxy());
  // Joined before the queue is read, so both alerts are in it and their order is fixed by one
  // thread.
  std::thread([] {
    show_error_alert("Couldn\u2019t play the song", "No output.");
    show_error_alert("Second", "Two.");
  }).join();
  while (auto e = loop.queue().pop())
    handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  EXPECT_TRUE(app.pending_error_alerts.empty());
  ASSERT_EQ(app.alert_queue.size(), 2u);
  EXPECT_EQ(app.alert_queue[0].title, "Couldn\u2019t play the song");
  EXPECT_EQ(app.alert_queue[0].body, "No output.");
  EXPECT_EQ(app.alert_queue[0].first_label, "OK");
  EXPECT_FALSE(app.alert_queue[0].second_label);
  EXPECT_EQ(app.alert_queue[1].title, "Second");
  // The sink outlives the test and would go on posting to this fixture's loop.
  set_alert_sink({});
}

TEST(SharedProxy, PostsGoThroughTheFirstProxyOnly) {
  test::FakeLoop first, second;
  set_shared_event_proxy(first.proxy());
  set_shared_event_proxy(second.proxy());
  EXPECT_TRUE(post_shared(app_event::RecordShortcut{0}));
  EXPECT_FALSE(first.queue().empty());
  EXPECT_TRUE(second.queue().empty());
  // With its queue closed the first proxy reports failure; the post doesn't fall over to the
  // second.
  first.queue().close();
  EXPECT_FALSE(post_shared(app_event::RecordShortcut{0}));
}

TEST(EventQueue, KeepsEachPostersOrderAndHandsEventsBackOnceClosed) {
  struct Numbered : platform::UserEvent {
    Numbered(int t, int n) : thread(t), number(n) {}
    int thread, number;
  };
  // Atomic because the wake callback runs on the posting threads.
  std::atomic<int> wakes{0};
  platform::EventQueue queue([&] { ++wakes; });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      // push gives null once the queue has taken the event.
      for (int n = 0; n < 1000; ++n)
        EXPECT_EQ(queue.push(std::make_unique<Numbered>(t, n)), nullptr);
    });
  }
  for (auto& p : posters) p.join();
  int next[4] = {0, 0, 0, 0};
  while (auto e = queue.pop()) {
    auto* n = static_cast<Numbered*>(e.get());
    // Threads may interleave, so each has its own counter: the numbers of one must come as 0, 1, 2
    // and so on.
    EXPECT_EQ(n->number, next[n->thread]++);
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], 1000);
  // One wake per push, 4 × 1000; wakes are not merged.
  EXPECT_EQ(wakes.load(), 4000);
  queue.close();
  auto back = queue.push(std::make_unique<Numbered>(0, 0));
  // A closed queue hands the event back, so the poster still owns it.
  EXPECT_NE(back, nullptr);
}

}  // namespace
}  // namespace zib
