// Dropped files through the import queue: placement of the batch's clips, the
// batch summary, and the queue holding still while a take runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "app/app.h"
#include "app/fakes.h"
#include "app/imports.h"
#include "log/alert.h"
#include "model/library.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 16-bit stereo WAV: `silent_s` of silence, then `sound_s` of a 440 Hz tone.
void write_wav(const fs::path& path, double silent_s, double sound_s, int rate = 44100) {
  // The count is cut to whole frames: 0.5 s of silence and 1.0 s of tone at 44100 Hz give 66150
  // frames, or 264600 data bytes at four bytes a frame.
  const auto frames = static_cast<std::uint32_t>((silent_s + sound_s) * rate);
  // The zero fill is the silence. The loop below writes from the first sounding frame on, with the
  // same sample in the left and right channel.
  std::vector<std::int16_t> pcm(2 * std::size_t(frames), 0);
  for (std::uint32_t f = static_cast<std::uint32_t>(silent_s * rate); f < frames; ++f)
    pcm[2 * f] = pcm[2 * f + 1] = std::int16_t(8000 * std::sin(2 * M_PI * 440 * f / rate));
  // Both helpers append the number's bytes as they lie in memory, which is the little-endian order
  // WAV wants on a little-endian machine.
  auto u32 = [](std::string& s, std::uint32_t v) { s.append(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [](std::string& s, std::uint16_t v) { s.append(reinterpret_cast<char*>(&v), 2); };
  std::string h = "RIFF";
  const std::uint32_t data_bytes = frames * 4;
  // The RIFF size leaves out its own first eight bytes, so it is the other 36 bytes of the 44-byte
  // header plus the samples.
  u32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  u32(h, 16);
  u16(h, 1);
  u16(h, 2);
  u32(h, std::uint32_t(rate));
  u32(h, std::uint32_t(rate) * 4);
  u16(h, 4);
  u16(h, 16);
  h += "data";
  u32(h, data_bytes);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << h;
  out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(data_bytes));
}

// Fixture for the whole path of a drop. A test lists names with drop(), and run_imports() lets a
// tick pick them up, runs the spawned bodies on the test's own thread and feeds their results
// back. The fakes and the loop are declared before the app because new_app() is built from them.
struct Imports : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());
  std::vector<std::string> alerts;
  // Alerts are collected as "title — body" instead of being shown. The sink captures this, so the
  // destructor has to put the old one back before the fixture is gone.
  AlertSink old_sink = set_alert_sink(
      [this](std::string title, std::string body) { alerts.push_back(title + " — " + body); });
  // Index of the first spawned body not dealt with yet. It lives across calls of run_imports(), so
  // a second batch does not run the first one's bodies again.
  std::size_t spawned = 0;

  ~Imports() override { set_alert_sink(std::move(old_sink)); }

  fs::path drop_dir() const { return env.root() / "drop"; }

  void drop(std::initializer_list<std::string> names) {
    for (const std::string& n : names) app.dropped_files.push_back((drop_dir() / n).string());
  }

  // Runs the import threads the fake spawner was handed, and their results,
  // until the queue has gone through everything it can.
  void run_imports() {
    idle_tick(app);
    // A frame-pacing thread among them sees a newer generation and ends at once.
    auto& generation = app.frame_ticks->generation;
    // The old generation is remembered and put back after the loop, so later ticks find the pacing
    // state they left.
    const std::uint64_t pacing = generation.exchange(~std::uint64_t{0});
    // The size is read again on each round, because handling one file's result can spawn the
    // thread for the next file.
    while (spawned < fakes.spawner->bodies.size()) {
      // An import thread is recognised by its empty name; threads with a name are counted as seen
      // and skipped.
      if (fakes.spawner->names[spawned].empty()) {
        auto body = fakes.spawner->bodies[spawned];
        ++spawned;
        body();
      } else {
        ++spawned;  // the analysis thread: not run here
      }
      // Results are handled before the next body is looked for, as it is the handling that moves
      // the queue on.
      while (auto e = loop.queue().pop())
        handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
    }
    generation = pacing;
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const Recording& r : app.library.records) out.push_back(r.title);
    return out;
  }

  // No card reads as an empty string, so comparing with "" checks that nothing was told to the
  // user.
  std::string toast() const { return app.toast_card ? app.toast_card->text : ""; }
};

TEST_F(Imports, ABatchGoesToTheTopInDropOrderAndTheNextBatchOnTopOfIt) {
  for (const char* n : {"A.wav", "B.wav", "C.wav", "D.wav"}) write_wav(drop_dir() / n, 0.5, 1.0);
  drop({"A.wav", "B.wav", "C.wav"});
  run_imports();
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(app.selected, 0u);
  // The selection is moved off the top first; otherwise the 0 expected after the second batch
  // would hold even if the import left the selection alone.
  app.selected = 2;
  drop({"D.wav"});
  run_imports();
  EXPECT_EQ(titles(), (std::vector<std::string>{"D", "A", "B", "C"}));
  EXPECT_EQ(app.selected, 0u);
  EXPECT_EQ(toast(), "");  // nothing failed

  const Recording& d = app.library.records[0];
  EXPECT_EQ(d.source_name, "File");
  EXPECT_EQ(d.master_file, d.id + ".caf");
  EXPECT_NEAR(d.duration, 1.5, 1e-9);
  // in_f is a fraction of the clip. The tone starts at 0.5 / 1.5 = 0.333, and a lead of 0.03 s
  // takes off 0.02, so about 0.313 is expected.
  EXPECT_NEAR(d.in_f, 0.5 / 1.5 - 0.03 / 1.5, 0.02);  // auto-trim follows the sound
  EXPECT_TRUE(fs::exists(recordings_dir() / d.master_file));
  EXPECT_TRUE(fs::exists(peaks_dir() / *d.peaks_file));
  EXPECT_TRUE(!fs::exists(importing_dir()) || fs::is_empty(importing_dir()));

  // The library file is read back only after the fake clock has moved 600 ms and another tick has
  // run, which gives a delayed save the chance to be written.
  fakes.clock->advance(600ms);
  idle_tick(app);
  auto saved = parse_library_text(*platform::read_file(app.library.path));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 4u);
  EXPECT_EQ((*saved)[1].title, "A");
  EXPECT_EQ((*saved)[0].extra.at("fromFile"), json::Value(true));
}

TEST_F(Imports, LabelsFromTheNameAndTheUsageEvent) {
  write_wav(drop_dir() / "Pad 90bpm A minor.WAV", 0.0, 2.4);
  // With auto-trim off the clip keeps its full range, hence 0 and 1 for in_f and out_f below. The
  // upper-case extension is accepted and reported as "wav".
  app.settings.auto_trim = false;
  drop({"Pad 90bpm A minor.WAV"});
  run_imports();
  ASSERT_EQ(app.library.records.size(), 1u);
  const Recording& r = app.library.records[0];
  EXPECT_EQ(r.extra.at("labelKey"), json::Value("A minor"));
  EXPECT_EQ(r.extra.at("labelBPM"), json::Value(std::int64_t{90}));
  EXPECT_FALSE(r.extra.contains("labelKeyEitherMode"));  // never written as false
  EXPECT_EQ(r.in_f, 0.0);
  EXPECT_EQ(r.out_f, 1.0);
  std::string last = json::to_compact(app.usage.queue.back());
  EXPECT_NE(last.find(R"("e":"file_dropped")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("format":"wav")"), std::string::npos) << last;
  // The 2.4 s clip is reported in whole seconds.
  EXPECT_NE(last.find(R"("secs":2)"), std::string::npos) << last;
}

TEST_F(Imports, TheBatchSummary) {
  // Unreadable files: the first name and how many more.
  fs::create_directories(drop_dir());
  for (const char* n : {"x.wav", "y.mp3", "z.flac"}) std::ofstream(drop_dir() / n) << "not audio";
  drop({"x.wav"});
  run_imports();
  EXPECT_EQ(toast(), "Couldn’t read this file\nx.wav");
  drop({"x.wav", "y.mp3", "z.flac"});
  run_imports();
  // One summary covers the batch: three failures give the first name and 3 - 1 = 2 more.
  EXPECT_EQ(toast(), "Couldn’t read 3\u00a0files\nx.wav and 2\u00a0more");
  EXPECT_TRUE(alerts.empty());

  // More than 50 files: the cut is what the toast tells, and only 50 are tried.
  for (int i = 0; i < 60; ++i) {
    std::ofstream(drop_dir() / ("n" + std::to_string(i) + ".wav")) << "not audio";
    app.dropped_files.push_back((drop_dir() / ("n" + std::to_string(i) + ".wav")).string());
  }
  // Names and bodies of the fake spawner run in step, so this count is also the index of the first
  // name added by the next run.
  const std::size_t before = fakes.spawner->bodies.size();
  run_imports();
  std::size_t imports = 0;
  for (std::size_t i = before; i < fakes.spawner->names.size(); ++i)
    imports += fakes.spawner->names[i].empty();
  EXPECT_EQ(imports, 50u);
  // The text about the cut takes the place of the unreadable-file text, although none of the 50
  // files tried holds audio.
  EXPECT_EQ(toast(), "Added 50 of 60\u00a0files\nYou can drop 50 at a\u00a0time");
}

TEST_F(Imports, AFullDiskIsAnAlert) {
  // Builds a failed result by hand, so that on_import_result() can be tested without filling a
  // disk.
  auto no_space = [&](const char* name) {
    ImportResult r;
    r.source = drop_dir() / name;
    r.clip_id = "id";
    r.failure = ImportFailure::NoSpace;
    return r;
  };
  app.imports.import_batch_count = 1;
  on_import_result(app, no_space("Big.wav"));
  // Two files of one batch: the summary comes after the last.
  app.imports.import_batch_count = 2;
  // A file still in the queue marks the first result as not the last, which is why the alert count
  // stays at 1 after it.
  app.imports.import_queue.push_back(drop_dir() / "Bigger.wav");
  on_import_result(app, no_space("Big.wav"));
  EXPECT_EQ(alerts.size(), 1u);
  on_import_result(app, no_space("Bigger.wav"));
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0],
            "Not enough disk space — Your PC doesn’t have room for “Big.wav”. Free up some space, "
            "then drop them\u00a0again.");
  EXPECT_EQ(alerts[1],
            "Not enough disk space — Your PC doesn’t have room for 2 of your files. Free up some "
            "space, then drop them\u00a0again.");
  EXPECT_EQ(toast(), "");
}

TEST_F(Imports, ATakeHoldsTheQueueAndItGoesOnAfterwards) {
  for (const char* n : {"A.wav", "B.wav"}) write_wav(drop_dir() / n, 0.0, 1.0);
  // A drop while a take runs is let go.
  app.record.take.emplace();
  drop({"A.wav"});
  run_imports();
  EXPECT_TRUE(app.library.records.empty());
  EXPECT_TRUE(app.imports.import_queue.empty());

  // A take that starts between two files holds the second until it ends.
  app.record.take.reset();
  drop({"A.wav", "B.wav"});
  // This tick hands A's body to the spawner without running it. The pending take is set after
  // that, so A finishes while B stays queued.
  idle_tick(app);
  app.record.pending_take.emplace();
  app.record.pending_take->requested_at = fakes.clock->now();
  run_imports();
  EXPECT_EQ(titles(), (std::vector<std::string>{"A"}));
  app.record.pending_take.reset();
  run_imports();
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Imports, AnImportThatCannotStartCountsAsUnreadable) {
  write_wav(drop_dir() / "A.wav", 0.0, 1.0);
  // The refused spawn is reported within the same tick, so no result has to come back through the
  // loop.
  fakes.spawner->allow = false;
  drop({"A.wav"});
  idle_tick(app);
  EXPECT_FALSE(app.imports.importing);
  EXPECT_EQ(toast(), "Couldn’t read this file\nA.wav");
}

TEST_F(Imports, TheDropHintCountsHoveredAudioFiles) {
  app.hovered_files = {(drop_dir() / "a.wav").string(), (drop_dir() / "notes.txt").string()};
  // The count covers audio files only, 1 of the 2 hovered here. No audio file at all gives nullopt
  // rather than 0, the same answer as while the settings or a take block a drop.
  EXPECT_EQ(take_dropped_files(app), 1u);
  app.surfaces.settings_open = true;
  EXPECT_EQ(take_dropped_files(app), std::nullopt);
  app.surfaces.settings_open = false;
  app.record.take.emplace();
  EXPECT_EQ(take_dropped_files(app), std::nullopt);
  app.record.take.reset();
  app.hovered_files = {(drop_dir() / "notes.txt").string()};
  EXPECT_EQ(take_dropped_files(app), std::nullopt);
}

}  // namespace
}  // namespace zib
