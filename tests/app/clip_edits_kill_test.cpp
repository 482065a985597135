// Clip edits and the library file: every edit is saved within its half second,
// and a program killed right after an edit leaves "library.json" holding the
// list from before the edit or the one after it, never anything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "app/app.h"
#include "app/clip_edit_fixtures.h"
#include "app/clip_edits.h"
#include "app/fakes.h"
#include "model/library.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;

std::string library_file() {
  return platform::read_file(data_dir() / "library.json").value_or("");
}

// A library of one 8-s clip trimmed to 2..6 s, on disk as the program saves it
// (in place of whatever the data folder held).
void write_library() {
  for (const auto& folder : {recordings_dir(), peaks_dir(), deleted_dir()})
    std::filesystem::remove_all(folder);
  Recording rec =
      test::clip_with_files(1, 8, kRate, true,
                            R"("tempo":120.0,"firstBeat":0.25,"barPhase":1,"analysisVersion":3,)"
                            R"("chords":[{"end":5.0,"name":"Am","start":1.0}])");
  rec.in_f = 0.25;
  rec.out_f = 0.75;
  ASSERT_TRUE(write_library_json(ClipLibrary{{rec}, data_dir() / "library.json"}));
}

struct EditsAndTheLibraryFile : ::testing::Test {
  test::TempEnv env;
  void SetUp() override { write_library(); }
};

TEST_F(EditsAndTheLibraryFile, EveryEditIsSavedHalfASecondAfterIt) {
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());
  app.selected = 0;
  auto run_tasks = [&] {
    for (auto& body : std::exchange(fakes.spawner->bodies, {})) body();
    while (auto e = loop.queue().pop())
      if (auto* event = dynamic_cast<AppEvent*>(e.get()))
        handle_app_event(app, loop, std::move(*event));
  };
  struct Edit {
    const char* what;
    std::function<void()> run;
  };
  const Edit edits[] = {
      {"crop", [&] { crop_clip(app); }},
      {"restore", [&] { restore_full_take(app); }},
      {"new clip",
       [&] {
         new_clip_from_trim(app);
         run_tasks();
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    const std::string before = library_file();
    edit.run();
    const std::string after = library_json_text(app.library.records);
    ASSERT_NE(after, before);
    fakes.clock->advance(499ms);
    idle_tick(app);
    EXPECT_EQ(library_file(), before);
    fakes.clock->advance(1ms);
    idle_tick(app);
    EXPECT_EQ(library_file(), after);
    EXPECT_FALSE(app.library_save.library_save_deadline);
  }
  EXPECT_EQ(app.library.records.size(), 2u);
}

// A child crops and restores the clip over and over, each edit followed by the
// idle tick that saves it, until it is killed at a random moment.
TEST_F(EditsAndTheLibraryFile, AKillRightAfterAnEditLeavesTheOldOrTheNewList) {
  const std::string whole = library_file();
  std::string cropped;
  {
    test::FakePorts fakes;
    test::FakeLoop loop;
    AppState app = new_app(loop.proxy(), fakes.ports());
    app.selected = 0;
    ASSERT_EQ(library_json_text(app.library.records), whole);
    crop_clip(app);
    cropped = library_json_text(app.library.records);
    restore_full_take(app);
    ASSERT_EQ(library_json_text(app.library.records), whole) << "a restore gives the take back";
  }

  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int saw_cropped = 0;
  for (int round = 0; round < 30; ++round) {
    // The start makes a crop left in the file final: each round starts whole.
    write_library();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      test::FakePorts fakes;
      test::FakeLoop loop;
      AppState app = new_app(loop.proxy(), fakes.ports());
      app.selected = 0;
      (void)!::write(ready[1], "r", 1);
      for (int i = 0;; ++i) {
        if (i % 2 == 0) {
          crop_clip(app);
        } else {
          restore_full_take(app);
        }
        fakes.clock->advance(500ms);
        idle_tick(app);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string text = library_file();
    ASSERT_TRUE(text == whole || text == cropped) << "round " << round << ":\n" << text;
    saw_cropped += text == cropped;
  }
  // The kills landed among the edits, not only before the first one.
  EXPECT_GT(saw_cropped, 0);
}

}  // namespace
}  // namespace zib
