// Start-up against a temporary data folder: the library, usage state,
// recovery of interrupted takes, the render-folder sweep; and quit's saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/fakes.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "log/log.h"
#include "model/library.h"
#include "model/recovery.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stereo master of `seconds` at 48 kHz, sounding (0.5 amplitude) between the
// two times and silent elsewhere.
void write_take(const fs::path& path, double seconds, double sound_from = 0, double sound_to = 0) {
  constexpr double rate = 48000;
  // Left and right alternate, so there are two floats per frame: 0.5 s is 24000 frames and 48000
  // floats. Rounding keeps a product just under a whole number from losing a frame.
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * rate)) * 2, 0.0f);
  for (std::size_t f = 0; f < samples.size() / 2; ++f) {
    double t = f / rate;
    // The start counts and the end doesn't: 0.2 to 0.8 s fills frames 9600 to 38399. With the
    // default times the range is empty and the take is silent.
    if (t >= sound_from && t < sound_to) samples[2 * f] = samples[2 * f + 1] = 0.5f;
  }
  auto writer = create_caf_writer(path, rate);
  // A failed ASSERT leaves only this helper, so the calling test goes on without the file.
  ASSERT_TRUE(writer);
  ASSERT_TRUE(write_caf_frames(*writer, samples));
  ASSERT_TRUE(finish_caf_writer(std::move(*writer)));
}

Recording clip(std::string id, std::string title, std::string created) {
  Recording r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.created_at = std::move(created);
  r.duration = 1;
  // Built from r.id, because the parameter was moved from above. The duration is a fixed 1
  // whatever audio a test writes.
  r.master_file = r.id + ".caf";
  return r;
}

// env comes first because data is worked out from the temporary environment when the fixture is
// built. App is not a member: a test writes its files first and then starts, as often as it needs,
// over the same folder.
struct StartUp : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  fs::path data = data_dir();

  void write_library(std::vector<Recording> records) {
    ClipLibrary lib{std::move(records), data / "library.json"};
    ASSERT_TRUE(write_library_json(lib));
  }
  AppState start() { return new_app(loop.proxy(), fakes.ports()); }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception. The order
    // of a directory walk is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StartUp, ALibraryThatIsNotAnArrayIsSetAsideAndTheStartIsEmpty) {
  fs::create_directories(data);
  // Valid JSON of the wrong shape, so this reaches the check for an array and not the parser's
  // error.
  std::ofstream(data / "library.json") << "{}";
  AppState app = start();
  EXPECT_TRUE(app.library.records.empty());
  // The bad file has been moved away under another name, so saving can't overwrite it and stays
  // allowed.
  EXPECT_TRUE(app.library_writable);
  auto names = names_in(data);
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& n) { return n.starts_with("library.unreadable-"); }),
      1);
  EXPECT_FALSE(fs::exists(data / "library.json"));
  EXPECT_NE(read_log_tail().find("[library] library.json unreadable ("), std::string::npos);
}

TEST_F(StartUp, ALibraryThatCannotBeReadIsSetAsideBeforeAnythingCanReplaceIt) {
  // A directory can be found but not read as a file, even by a user whom permission bits wouldn't
  // stop.
  fs::create_directories(data / "library.json");  // exists, but reading it fails
  write_take(recordings_dir() / "take.caf", 1.0, 0, 1);
  AppState app = start();
  auto names = names_in(data);
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& n) { return n.starts_with("library.unreadable-"); }),
      1);
  EXPECT_NE(read_log_tail().find("library.json couldn't be read"), std::string::npos);
  // The recovered take is saved into a new file; the old one is kept aside.
  EXPECT_EQ(app.library.records.size(), 1u);
  // A regular file under this name shows both steps: the directory was renamed, and a new library
  // was written.
  EXPECT_TRUE(fs::is_regular_file(data / "library.json"));
}

TEST_F(StartUp, InterruptedTakesComeBackAsClipsAndShortOnesGoToDeleted) {
  // The dates lie on both sides of the present, so recovered takes must sort between the two. The
  // second clip has no master on disk and still stays listed.
  write_library({clip("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "Clip 3", "2030-01-01T00:00:00Z"),
                 clip("BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB", "Keep", "2000-01-01T00:00:00Z")});
  write_take(recordings_dir() / "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA.caf", 0.6, 0, 0.6);  // listed
  // The limit is half a second: 0.4 s goes to Deleted, while exactly 0.5 s below is kept.
  write_take(recordings_dir() / "short.caf", 0.4, 0, 0.4);
  write_take(recordings_dir() / "12345678-abcd-4abc-8abc-123456789abc.caf", 0.5, 0, 0.5);
  // The match on the extension is exact, so capitals don't count, and a name that is only ".caf"
  // has no extension at all. Both files stay where they are, unlisted.
  write_take(recordings_dir() / "X.CAF", 1.0, 0, 1);
  write_take(recordings_dir() / ".caf", 1.0, 0, 1);
  std::this_thread::sleep_for(20ms);  // a later creation time
  write_take(recordings_dir() / "odd name.caf", 1.0, 0.2, 0.8);
  AppState app = start();

  EXPECT_TRUE(fs::exists(deleted_dir() / "short.caf"));
  EXPECT_TRUE(fs::exists(recordings_dir() / "X.CAF"));
  EXPECT_TRUE(fs::exists(recordings_dir() / ".caf"));
  ASSERT_EQ(app.library.records.size(), 4u);
  // Newest first: the listed 2030 clip, the two takes (made now), then 2000.
  EXPECT_EQ(app.library.records[0].title, "Clip 3");
  const Recording& odd = app.library.records[1];
  const Recording& kept_id = app.library.records[2];
  EXPECT_EQ(app.library.records[3].title, "Keep");
  // A file name that is already a proper id becomes the clip's id. "odd name" isn't one, so that
  // take gets a new id, while its master keeps the file name.
  EXPECT_EQ(kept_id.id, "12345678-abcd-4abc-8abc-123456789abc");
  // Numbering goes on from the highest title in the library, oldest take first: after "Clip 3"
  // come 4 for the earlier file and 5 for the later.
  EXPECT_EQ(kept_id.title, "Clip 4");
  EXPECT_EQ(odd.title, "Clip 5");
  EXPECT_NE(odd.id, "odd name");
  EXPECT_EQ(odd.master_file, "odd name.caf");
  EXPECT_EQ(odd.peaks_file, odd.id + ".peaks");
  EXPECT_TRUE(fs::exists(peaks_dir() / (odd.id + ".peaks")));
  EXPECT_EQ(odd.source_name, "All audio");
  EXPECT_FALSE(odd.analyzed);
  EXPECT_DOUBLE_EQ(*odd.master_peak, 0.5);
  EXPECT_NEAR(odd.duration, 1.0, 1e-9);
  // Auto trim is on by default: the trim follows the silence.
  EXPECT_NEAR(odd.in_f, odd.silence_start, 1e-12);
  EXPECT_NEAR(odd.out_f, 1 - odd.silence_end, 1e-12);
  // The sound runs from 0.2 to 0.8 s and a margin is left around it: 0.2 - 0.03 = 0.17 before and
  // 0.2 - 0.06 = 0.14 after. The take lasts 1 s, so seconds and fractions are the same number, and
  // the trim ends at 0.86.
  EXPECT_NEAR(odd.silence_start, 0.17, 1e-9);
  EXPECT_NEAR(odd.silence_end, 0.14, 1e-9);
  // The selection stays on the clip that was newest before.
  EXPECT_EQ(app.selected, 0u);
  // The takes are in the saved library too.
  auto saved = parse_library_text(*platform::read_file(data / "library.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 4u);
  EXPECT_NE(read_log_tail().find("[library] an interrupted take came back: Clip 5 (1.0 s)"),
            std::string::npos);
}

// A fixture that can't be read comes back as an empty string, so a caller that depends on the
// content should check for that.
std::string fixture(const char* name) {
  return platform::read_file(fs::path(ZIB_FIXTURES_DIR) / "loaders" / name).value_or("");
}

// Damaged library files: every record that can be read keeps its clip, the
// master of a skipped record comes back under that record's name, and only
// masters that no record lists come back as interrupted takes.
TEST_F(StartUp, ADamagedLibraryKeepsEveryReadableClip) {
  struct Case {
    const char* fixture;
    std::vector<std::string> masters;
    std::vector<std::string> listed_titles;  // newest first, takes left out
    std::size_t interrupted_takes;
    const char* logged;
  };
  // In the first file the skipped record still gives its title to chorus.caf, so no take counts as
  // interrupted. In the second, no readable record names outro.caf or stray.caf, so both come back
  // as numbered takes.
  const Case cases[] = {
      {"library-bad-duration.json",
       {"riff.caf", "chorus.caf", "bridge.caf"},
       {"Morning riff", "Chorus idea", "Bridge"},
       0,
       "[library] kept 2 of 3 clips; the file as it was is in library.unreadable-"},
      {"library-truncated.json",
       {"riff.caf", "bridge.caf", "outro.caf", "stray.caf"},
       {"Morning riff", "Bridge"},
       2,
       "kept the 2 clips before the damage; the file as it was is in library.unreadable-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    test::TempEnv case_env;
    // Asked again after case_env is in place. The fixture's data member still points into the
    // outer environment and would mix the cases.
    fs::path folder = data_dir();
    fs::create_directories(folder);
    std::string text = fixture(c.fixture);
    ASSERT_FALSE(text.empty());
    std::ofstream(folder / "library.json") << text;
    for (const std::string& m : c.masters) write_take(recordings_dir() / m, 1.0, 0, 1);
    AppState app = start();

    std::vector<std::string> listed;
    std::size_t takes = 0;
    for (const Recording& r : app.library.records) {
      // Recovered takes are told apart by their numbered title, which works because no title in
      // the fixtures begins that way.
      if (r.title.starts_with("Clip ")) {
        ++takes;
      } else {
        listed.push_back(r.title);
      }
    }
    EXPECT_EQ(listed, c.listed_titles);
    EXPECT_EQ(takes, c.interrupted_takes);
    std::string log = read_log_tail();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    std::size_t told = 0;
    // Counts the log lines by searching on from one past each match, so a take reported twice
    // would show.
    for (std::size_t at = 0;
         (at = log.find("an interrupted take came back", at)) != std::string::npos; ++at)
      ++told;
    EXPECT_EQ(told, c.interrupted_takes);
    // The file as it was is kept whole beside the new one.
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("library.unreadable-")) {
        copies.push_back(platform::read_file(e.path()).value_or(""));
      }
    }
    // Compares the whole list, so it demands exactly one copy with every byte of the damaged file.
    EXPECT_EQ(copies, std::vector<std::string>{text});
    auto saved = parse_library_text(platform::read_file(folder / "library.json").value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), app.library.records.size());
  }
}

TEST_F(StartUp, TheMasterOfASkippedRecordComesBackUnderItsName) {
  fs::create_directories(data);
  std::ofstream(data / "library.json") << fixture("library-bad-duration.json");
  // Longer than the fixture's clips would suggest by default, so the duration below can only have
  // come from the audio.
  write_take(recordings_dir() / "chorus.caf", 1.5, 0, 1.5);
  AppState app = start();
  auto it = std::find_if(app.library.records.begin(), app.library.records.end(),
                         [](const Recording& r) { return r.master_file == "chorus.caf"; });
  ASSERT_NE(it, app.library.records.end());
  EXPECT_EQ(it->id, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(it->title, "Chorus idea");
  EXPECT_EQ(it->created_at, "2024-03-06T10:00:00Z");
  EXPECT_NEAR(it->duration, 1.5, 1e-9);                    // from the audio, not the bad record
  EXPECT_EQ(app.library.records[1].title, "Chorus idea");  // in date order
}

TEST_F(StartUp, ASkippedRecordsIdNamesNoFileOutsideThePeaksFolder) {
  // It has the length and the hyphens of a proper id, so only its other characters give it away.
  // Used as a file name, it would climb nine folders up from the peaks folder.
  const std::string id = "../../../../../../../../../a-b-c-d-e";  // 36 bytes, four "-"
  fs::create_directories(data);
  // The duration is a string where a number belongs, which is what makes the record a skipped one.
  std::ofstream(data / "library.json")
      << R"([{"id": ")" << id << R"(", "title": "Odd", "duration": "1", "masterFile": "odd.caf"}])";
  write_take(recordings_dir() / "odd.caf", 1.0, 0, 1);
  AppState app = start();
  ASSERT_EQ(app.library.records.size(), 1u);
  const Recording& rec = app.library.records[0];
  EXPECT_EQ(rec.title, "Odd");
  // The title is taken over but the id is replaced. A proper id in a skipped record is kept, as
  // the test above shows.
  EXPECT_NE(rec.id, id);
  EXPECT_TRUE(fs::exists(peaks_dir() / *rec.peaks_file));
}

// A "do not share usage" stored in the settings survives a lost usage file.
TEST_F(StartUp, TheStoredChoiceNotToShareUsageHoldsWithoutAUsageFile) {
  // The empty name stands for no usage file at all, the other for one that is there but damaged.
  for (const char* stats : {"", "stats-damaged.json"}) {
    SCOPED_TRACE(stats);
    test::TempEnv case_env;
    fs::path folder = data_dir();
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json") << R"({"shareUsage": false, "exportFormat": "mp3"})";
    if (*stats) std::ofstream(folder / "stats.json") << fixture(stats);
    AppState app = start();
    EXPECT_FALSE(app.settings.share_usage);
    EXPECT_FALSE(app.usage.share);
    // With sharing on, a start queues its opening event; here even that must be missing.
    EXPECT_TRUE(app.usage.queue.empty());
    first_start(app, loop);
    // Quitting saves the settings, so a default that crept in during the run would overwrite the
    // stored choice here.
    quit_app(app, loop);
    EXPECT_FALSE(load_settings(folder).share_usage);
  }
}

// Only regular files are opened as masters: a FIFO would block the start for
// good, a link to /dev/zero would read until the memory runs out. The start
// runs in a child, so that the old behaviour fails the test instead of hanging it.
TEST_F(StartUp, EntriesThatAreNotRegularFilesAreLeftAlone) {
  // mkfifo doesn't create parent folders, so the folder must exist first.
  fs::create_directories(recordings_dir());
  ASSERT_EQ(::mkfifo((recordings_dir() / "x.caf").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", recordings_dir() / "zero.caf");
  write_take(recordings_dir() / "real.caf", 1.0, 0, 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // 2 GiB of address space, so endless reading ends in a failed allocation instead of draining
    // the machine. AddressSanitizer reserves far more than that for itself, so the limit is left
    // out under it.
    rlimit limit{std::uint64_t{2} << 30, std::uint64_t{2} << 30};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    try {
      AppState app = start();
      bool ok = app.library.records.size() == 1 && app.library.records[0].master_file == "real.caf";
      // _Exit ends the child on the spot. Returning would carry on with the test run in a second
      // process and tear down the fixture that the parent still uses. Code 3 means a wrong
      // library, 4 an exception.
      std::_Exit(ok ? 0 : 3);
    } catch (...) {
      std::_Exit(4);  // out of memory
    }
  }
  int status = 0;
  // Polls every 50 ms for up to 30 s, since a blocking wait would hang along with the child.
  for (int waited_ms = 0; waited_ms < 30000; waited_ms += 50) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(50ms);
  }
  // Zero means the child is still running. If the loop has already collected it, this call returns
  // -1 and leaves status as it was, so the checks below still see the real exit.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "start-up hung";
  }
  // False when a signal ended the child, in which case there is no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status)) << "start-up died";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // symlink_status looks at the entry itself. Plain status would follow the link and report on
  // /dev/zero.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(recordings_dir() / "x.caf")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(recordings_dir() / "zero.caf")));
  std::string log = read_log_tail();
  EXPECT_NE(log.find("[library] left alone x.caf in Recordings/: not a regular file"),
            std::string::npos);
  EXPECT_NE(log.find("[library] left alone zero.caf in Recordings/: not a regular file"),
            std::string::npos);
}

TEST_F(StartUp, EveryFileMovedToDeletedIsLoggedWithWhy) {
  write_take(recordings_dir() / "short.caf", 0.4, 0, 0.4);
  // Named like a master but with no audio inside, so it takes the other way into Deleted:
  // unreadable, not too short.
  std::ofstream(recordings_dir() / "junk.caf") << "not audio";
  AppState app = start();
  EXPECT_TRUE(app.library.records.empty());
  EXPECT_TRUE(fs::exists(deleted_dir() / "short.caf"));
  EXPECT_TRUE(fs::exists(deleted_dir() / "junk.caf"));
  std::string log = read_log_tail();
  EXPECT_NE(
      log.find("[library] moved short.caf to Deleted/: it holds under half a second (0.40 s)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[library] moved junk.caf to Deleted/: it couldn't be read ("),
            std::string::npos)
      << log;
}

// A take is walked block by block: recovering it needs far less memory than
// its size (reading it whole took about twice its size).
TEST_F(StartUp, RecoveringATakeDoesNotHoldItInMemory) {
  constexpr double rate = 48000;
  constexpr int seconds = 40;  // 15 MB of samples
  {
    auto writer = create_caf_writer(recordings_dir() / "long.caf", rate);
    ASSERT_TRUE(writer);
    // One second is 96000 floats, or 375 KiB, and is written over and over. Building the whole
    // take in memory would raise the process's peak before the measurement and hide what recovery
    // adds.
    std::vector<float> second(static_cast<std::size_t>(rate) * 2, 0.25f);
    for (int s = 0; s < seconds; ++s) ASSERT_TRUE(write_caf_frames(*writer, second));
    ASSERT_TRUE(finish_caf_writer(std::move(*writer)));
  }
  // Recovery is called directly, not through a start, so the memory used by the rest of start-up
  // stays out of the figure.
  ClipLibrary library{{}, data / "library.json"};
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ASSERT_EQ(recover_interrupted_takes(library, true), 1u);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Eight bytes per frame, a float for each side: 40 * 48000 * 8 / 1024 = 15000 KiB. ru_maxrss is
  // a high-water mark, in KiB on Linux, and may grow by less than a quarter of that, 3750 KiB.
  const long take_kib = static_cast<long>(seconds * rate * 8 / 1024);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, take_kib / 4)
      << "peak grew by " << (after.ru_maxrss - before.ru_maxrss) << " KiB for a take of "
      << take_kib << " KiB";
  EXPECT_NEAR(library.records[0].duration, seconds, 1e-9);
  EXPECT_DOUBLE_EQ(*library.records[0].master_peak, 0.25);
  auto peaks = read_peaks_file(peaks_dir() / *library.records[0].peaks_file);
  ASSERT_TRUE(peaks);
  // The peaks file holds 200 values for each second, so 40 s give 8000.
  EXPECT_EQ(peaks->size(), static_cast<std::size_t>(seconds * 200));
}

TEST_F(StartUp, WithAnEmptyLibraryTheNewestRecoveredTakeIsSelected) {
  write_take(recordings_dir() / "a.caf", 1.0, 0, 1);
  // Sets the two creation times apart, since the order of the clips and their numbers depends on
  // them.
  std::this_thread::sleep_for(20ms);
  write_take(recordings_dir() / "b.caf", 1.0, 0, 1);
  AppState app = start();
  ASSERT_EQ(app.library.records.size(), 2u);
  // No clip was selected before, so there is none to stay on, and the selection is the first
  // entry, the newest take.
  EXPECT_EQ(app.selected, 0u);
  EXPECT_EQ(app.library.records[0].master_file, "b.caf");
  EXPECT_EQ(app.library.records[0].title, "Clip 2");
}

TEST_F(StartUp, AMissingMasterPeakIsReadFromThePeaksFile) {
  Recording r = clip("CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC", "Clip 1", "2020-01-01T00:00:00Z");
  // The record names a peaks file but has no master peak, so the value has to come from the file:
  // the larger of 0.25 and 0.5.
  r.peaks_file = "c.peaks";
  write_library({r});
  float values[] = {0.25f, 0.5f};
  ASSERT_TRUE(write_peaks_file(peaks_dir() / "c.peaks", values));
  write_take(recordings_dir() / r.master_file, 0.6, 0, 0.6);
  AppState app = start();
  EXPECT_EQ(app.library.records[0].master_peak, 0.5);
  // The value found is saved too, so the library on disk is complete after this start.
  auto saved = parse_library_text(*platform::read_file(data / "library.json"));
  EXPECT_EQ((*saved)[0].master_peak, 0.5);
}

TEST_F(StartUp, AListedClipsMasterComesBackFromDeleted) {
  Recording r = clip("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD", "Clip 1", "2020-01-01T00:00:00Z");
  write_library({r});
  // The master lies only in Deleted while the library still lists it, so the start must bring it
  // back.
  write_take(deleted_dir() / r.master_file, 0.6, 0, 0.6);
  AppState app = start();
  EXPECT_TRUE(fs::exists(recordings_dir() / r.master_file));
  // The returned file belongs to a listed clip and must not be counted a second time as an
  // interrupted take.
  EXPECT_EQ(app.library.records.size(), 1u);
  EXPECT_NE(read_log_tail().find("[library] 1 listed clips' files came back from Deleted/"),
            std::string::npos);
}

TEST_F(StartUp, TheRenderFolderIsMarkedOnceAndSweptAfterwards) {
  fs::path exports = exports_dir();
  const std::string g1 = "11111111-1111-4111-8111-111111111111";
  const std::string g2 = "22222222-2222-4222-8222-222222222222";
  fs::create_directories(exports / g1 / "old");
  fs::create_directories(exports / g2 / "old2");
  fs::create_directories(env.root() / "elsewhere" / "precious");
  // The link leads out of the render folder. Neither the marking nor the sweep may follow it,
  // which the checks on "precious" show after both starts.
  fs::create_directory_symlink(env.root() / "elsewhere", exports / "linked");
  AppState first = start();
  // This file records that the marking is done. The first start gives the folders it finds a .kept
  // file and deletes none; a later start sees the marker and sweeps instead.
  EXPECT_TRUE(fs::exists(exports / ".cache-v2"));
  EXPECT_TRUE(fs::exists(exports / g1 / "old" / ".kept"));
  EXPECT_FALSE(fs::exists(env.root() / "elsewhere" / "precious" / ".kept"));

  // Made after the marking and so without .kept, which is what the sweep goes by. The partial file
  // goes because of its name, while notes.txt fits neither rule and stays.
  fs::create_directories(exports / g1 / "new");
  std::ofstream(exports / g1 / ".partial-leftover") << "x";
  std::ofstream(exports / g1 / "notes.txt") << "x";
  // Without its mark the only folder under g2 goes, and g2 is then empty and goes as well. g1
  // stays because of what it still holds.
  fs::remove(exports / g2 / "old2" / ".kept");
  AppState second = start();
  EXPECT_TRUE(fs::exists(exports / g1 / "old"));
  EXPECT_FALSE(fs::exists(exports / g1 / "new"));
  EXPECT_FALSE(fs::exists(exports / g1 / ".partial-leftover"));
  EXPECT_TRUE(fs::exists(exports / g1 / "notes.txt"));
  EXPECT_FALSE(fs::exists(exports / g2));  // emptied clip folders go
  EXPECT_TRUE(fs::exists(env.root() / "elsewhere" / "precious"));
  EXPECT_TRUE(fs::is_symlink(exports / "linked"));
}

TEST_F(StartUp, TheImportingFolderGoes) {
  // The folder has a subfolder with a file in it, so removing only an empty directory wouldn't
  // pass.
  fs::create_directories(importing_dir() / "half");
  std::ofstream(importing_dir() / "half" / "x.wav") << "x";
  AppState app = start();
  EXPECT_FALSE(fs::exists(importing_dir()));
}

TEST_F(StartUp, TheOpeningEventCarriesTheFirstStartAndTheNormalizeSetting) {
  AppState app = start();
  ASSERT_EQ(app.usage.queue.size(), 1u);
  const json::Value& e = app.usage.queue[0];
  EXPECT_EQ(e.find("e")->as_string(), "app_opened");
  // The temporary folder has no usage file yet, so this counts as the first start.
  EXPECT_TRUE(e.find("first")->as_bool());
  EXPECT_FALSE(e.find("normalize")->as_bool());
  EXPECT_TRUE(app.settings.share_usage);
}

TEST_F(StartUp, QuitSavesTheLibraryTheSettingsAndTheWindowFrame) {
  AppState app = start();
  app.settings.completed_first_run = true;
  first_start(app, loop);
  auto* w = loop.windows[0];
  // The fake window reports physical pixels and the frame is saved in logical ones. At a scale of
  // 1.5, 300 and 150 become 200 and 100, and 1800 by 1140 becomes 1200 by 760.
  w->scale = 1.5;
  w->position = {300, 150};
  w->size = {1800, 1140};
  // Added in memory with no save asked for, so it can only reach the disk through quitting.
  app.library.records.push_back(
      clip("EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE", "Clip 1", "2020-01-01T00:00:00Z"));
  quit_app(app, loop);
  auto saved = parse_library_text(*platform::read_file(data / "library.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 1u);
  Settings settings = load_settings(data);
  ASSERT_TRUE(settings.main_frame);
  EXPECT_EQ(*settings.main_frame, (MainFrame{200, 100, 1200, 760}));
}

TEST_F(StartUp, TheMainWindowOpensAtTheSavedFrameOnlyWhenItIsOnAMonitor) {
  AppState app = start();
  app.settings.completed_first_run = true;
  app.settings.main_frame = MainFrame{200, 100, 1000, 700};
  loop.scale = 1.5;
  loop.screens = {{{0, 0, 1920, 1080}, 1.5}};  // 1280 x 720 logical
  first_start(app, loop);
  // The position is set in physical pixels, the size in logical ones. x is 200 * 1.5 = 300. In y,
  // 100 + 700 = 800 overshoots the 720 available, so the top moves to 20, which is 30 physical.
  ASSERT_TRUE(loop.windows[0]->attributes.position);
  EXPECT_EQ(loop.windows[0]->attributes.position->x, 300);
  EXPECT_EQ(loop.windows[0]->attributes.position->y, 30);  // moved up so that all 700 px fit
  EXPECT_EQ(loop.windows[0]->attributes.width, 1000);
  EXPECT_EQ(loop.windows[0]->attributes.height, 700);

  AppState other = start();
  other.settings.completed_first_run = true;
  // x = 5000 lies beyond the only screen, 1280 wide. The whole frame is dropped: no position is
  // given, and the width is 1200, not the stored 1000.
  other.settings.main_frame = MainFrame{5000, 100, 1000, 700};  // a monitor that is gone
  first_start(other, loop);
  EXPECT_FALSE(loop.windows[1]->attributes.position);
  EXPECT_EQ(loop.windows[1]->attributes.width, 1200);
}

TEST_F(StartUp, QuitFromThePermissionScreenKeepsTheStoredFrame) {
  AppState app = start();
  first_start(app, loop);
  app.settings.main_frame = MainFrame{1, 2, 800, 700};
  // While this screen is up the window isn't showing the main view, so its frame must not replace
  // the stored one on quitting.
  app.first_run_screen = true;
  quit_app(app, loop);
  EXPECT_EQ(*load_settings(data).main_frame, (MainFrame{1, 2, 800, 700}));
}

TEST_F(StartUp, TheIdleTickSavesTheLibraryOnceItsDeadlinePassed) {
  AppState app = start();
  auto deadline = fakes.clock->now() + 500ms;
  app.library_save.library_save_deadline = deadline;
  app.library.records.push_back(
      clip("FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF", "Clip 1", "2020-01-01T00:00:00Z"));
  // The tick returns the time it next needs to run. With a save pending that is the save's
  // deadline, and nothing is written before it.
  EXPECT_EQ(idle_tick(app), deadline);
  EXPECT_FALSE(fs::exists(data / "library.json"));
  fakes.clock->advance(600ms);
  EXPECT_EQ(idle_tick(app), app.next_upload_at);  // only the first usage upload is to come
  // The deadline is cleared with the save, so later ticks don't write the library again.
  EXPECT_FALSE(app.library_save.library_save_deadline);
  EXPECT_TRUE(fs::exists(data / "library.json"));
}

}  // namespace
}  // namespace zib
