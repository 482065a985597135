// The first-run screen's steps through the audio-access probe: a sound server
// that answers leads to "Let's go", none to the step that says so and tries
// again, and "Let's go" opens the main view once its short delay has run.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes.h"
#include "app/first_run.h"
#include "capture/fake_audio_host.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

struct FirstRunFixture : ::testing::Test {
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());
  testing::FakeAudioHost host;

  FirstRunFixture() {
    app.settings.completed_first_run = false;
    show_main_window(app, loop);
  }
  void run_posted_tasks() {
    while (auto e = loop.queue().pop())
      handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  }
  // Presses the button and runs what it spawned, as the probe thread would.
  void press() {
    const std::size_t before = fakes.spawner->bodies.size();
    advance_first_run(app, loop, host);
    for (std::size_t i = before; i < fakes.spawner->bodies.size(); ++i) fakes.spawner->bodies[i]();
  }
  void add_server() {
    host.source_list = {
        testing::fake_device("speakers.monitor", "Monitor of Speakers", 2, 48000, true),
        testing::fake_device("mic", "Built-in Mic", 2, 48000)};
    host.sink = testing::fake_device("speakers", "Speakers", 2, 48000);
  }
};

TEST(AudioAccess, AnswersOnlyWhenTheServerHasDevices) {
  testing::FakeAudioHost none;
  const AudioAccess missing = probe_audio_access(none);
  EXPECT_FALSE(missing.answered);
  EXPECT_FALSE(missing.failure.empty());

  testing::FakeAudioHost sink_only;
  sink_only.sink = testing::fake_device("null", "Dummy Output", 2, 48000);
  EXPECT_TRUE(probe_audio_access(sink_only).answered);

  testing::FakeAudioHost full;
  full.source_list = {testing::fake_device("out.monitor", "Monitor", 2, 48000, true),
                      testing::fake_device("usb", "Scarlett", 4, 48000)};
  const AudioAccess access = probe_audio_access(full);
  EXPECT_TRUE(access.answered);
  EXPECT_EQ(access.inputs, 1u);  // a monitor is no input
}

TEST_F(FirstRunFixture, StartsByAskingAndReachesLetsGoWhenTheServerAnswers) {
  EXPECT_TRUE(app.first_run_screen);
  EXPECT_EQ(app.first_run_step, 0);
  add_server();
  advance_first_run(app, loop, host);
  EXPECT_TRUE(app.first_run.probing);
  ASSERT_EQ(fakes.spawner->names.back(), "access probe");
  // While it runs the button does nothing more.
  advance_first_run(app, loop, host);
  EXPECT_EQ(fakes.spawner->bodies.size(), 1u);
  fakes.spawner->bodies.back()();
  EXPECT_EQ(app.first_run_step, 0);  // only once the answer reaches the UI thread
  run_posted_tasks();
  EXPECT_FALSE(app.first_run.probing);
  EXPECT_EQ(app.first_run_step, 2);
  EXPECT_EQ(app.first_run.server_answered, true);
}

TEST_F(FirstRunFixture, NoServerSaysSoAndTheButtonTriesAgain) {
  press();
  run_posted_tasks();
  EXPECT_EQ(app.first_run_step, 1);
  EXPECT_EQ(app.first_run.server_answered, false);
  EXPECT_TRUE(app.settings.first_run_reached_denied);
  add_server();
  press();
  run_posted_tasks();
  EXPECT_EQ(app.first_run_step, 2);
}

TEST_F(FirstRunFixture, LetsGoOpensTheMainViewAfterItsDelay) {
  add_server();
  press();
  run_posted_tasks();
  press();  // "Let's go"
  EXPECT_TRUE(app.first_run_finishing);
  EXPECT_TRUE(app.first_run_screen);  // the window keeps the first-run size meanwhile
  EXPECT_EQ(loop.windows.at(0)->size.width, 496);
  run_posted_tasks();
  EXPECT_FALSE(app.first_run_screen);
  EXPECT_TRUE(app.settings.completed_first_run);
  EXPECT_EQ(loop.windows.at(0)->size.width, 1200);
  // A second press while finishing changes nothing.
  const std::size_t spawned = fakes.spawner->bodies.size();
  advance_first_run(app, loop, host);
  EXPECT_EQ(fakes.spawner->bodies.size(), spawned);
}

}  // namespace
}  // namespace zib
