/*
 * Exercises two jobs done on clip files on disk: making a pending crop final, and passing deleted
 * files through a holding folder to the trash. The crop tests build a stereo take whose samples
 * are frame numbers, run finish_pending_crops, then read back the master, peaks, record or log.
 * The start sequence is move_clip_files with false for the records, then recycle_deleted_files,
 * then finish_pending_crops. That order matters: a master stranded in the deleted folder must
 * return before the folder is emptied. Tests that touch files create a TempEnv first, so that the
 * folder functions resolve inside it.
 */
#include "model/deleted_clips.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <set>

#include "caf/caf.h"
#include "caf/peaks.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A file that can't be read gives an empty string, so log_text() is also empty when no log was
// ever written.
std::string read(const fs::path& p) {
  return platform::read_file(p).value_or("");
}
std::string log_text() {
  return read(diagnostics_dir() / "log.txt");
}

// Left = frame index, right = minus it: any frame can be recognised afterwards.
void write_take(const fs::path& p, std::size_t frames, double rate = 48000) {
  std::vector<float> s(frames * 2);
  // Indices up to 479,999 lie below 2^24, so a float holds each one exactly and the tests can
  // compare samples with ==.
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(i);
    s[2 * i + 1] = -static_cast<float>(i);
  }
  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  auto w = create_caf_writer(p, rate);
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(write_caf_frames(*w, s));
  ASSERT_TRUE(finish_caf_writer(std::move(*w)));
}

// A 10-s take at 48 kHz cropped to 2.0-6.0 s, with 2,000 peaks valued by index.
Recording cropped_clip(ClipLibrary& lib) {
  Recording r;
  r.id = "C0FFEE00-0000-4000-8000-000000000001";
  r.title = "Clip 1";
  r.created_at = "2024-03-05T10:20:30Z";
  r.duration = 4.0;
  r.crop_start = 2.0;
  r.master_file = r.id + ".caf";
  r.peaks_file = r.id + ".peaks";
  // cropEnd counts seconds from the start of the full take, as crop_start does: 6.0 - 2.0 gives
  // the duration of 4.0. Without a numeric cropEnd the record is not treated as a crop at all.
  r.extra["fullTake"] = json::Object{{"duration", 10.0}};
  r.extra["cropEnd"] = 6.0;
  write_take(recordings_dir() / r.master_file, 480000);
  // 2,000 peaks over 10 s make 200 per second, the rate the expected cuts are worked out from.
  std::vector<float> peaks(2000);
  for (std::size_t i = 0; i < peaks.size(); ++i) peaks[i] = static_cast<float>(i);
  EXPECT_TRUE(write_peaks_file(peaks_dir() / *r.peaks_file, peaks));
  // The library gets its own copy, so the returned record stays in its pending state after the
  // crop is finished and can be put back later.
  lib.records.push_back(r);
  // Only the path is set; nothing is written yet. A library.json found afterwards was therefore
  // saved by the code under test.
  lib.path = data_dir() / "library.json";
  return r;
}

// Takes the place of the desktop trash: it deletes what it is handed and remembers the names, so a
// test can ask what was sent.
class RecordingTrash : public platform::Trash {
 public:
  Result<void> send_to_trash(const fs::path& p) override {
    // The name is noted before the refusal check, so names holds attempts, including the refused
    // one.
    names.insert(p.filename().string());
    if (p.filename().string() == refuse) return fail(Error::other("refused"));
    std::error_code ec;
    fs::remove_all(p, ec);
    return {};
  }
  std::set<std::string> names;
  std::string refuse;
};

TEST(Crops, CropIsMadeFinal) {
  test::TempEnv dir;
  ClipLibrary lib;
  Recording r = cropped_clip(lib);
  finish_pending_crops(lib);

  fs::path master = recordings_dir() / r.master_file;
  // A stereo frame of 32-bit floats takes 8 bytes: 192,000 frames · 8 + 68 other bytes =
  // 1,536,068. The full take is 480,000 · 8 + 68 = 3,840,068.
  EXPECT_EQ(fs::file_size(master), 1536068u);
  auto audio = read_caf_file(master);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->samples.size(), 192000u * 2);
  EXPECT_EQ(audio->samples.front(), 96000.0f);
  // The last-but-one sample is the left channel of the last frame. The end is exclusive: 6.0 s ·
  // 48,000 = 288,000, so frame 287,999 is the last one kept.
  EXPECT_EQ(audio->samples[audio->samples.size() - 2], 287999.0f);
  fs::path full = deleted_dir() / (r.id + " full take.caf");
  EXPECT_EQ(fs::file_size(full), 3840068u);
  EXPECT_FALSE(fs::exists(deleted_dir() / (r.id + " cropping.caf")));

  auto peaks = read_peaks_file(peaks_dir() / *r.peaks_file);
  ASSERT_TRUE(peaks);
  // At 200 peaks per second, 2.0 s to 6.0 s covers indices 400 up to but not including 1,200,
  // which leaves 800.
  ASSERT_EQ(peaks->size(), 800u);
  EXPECT_EQ(peaks->front(), 400.0f);
  EXPECT_EQ(peaks->back(), 1199.0f);

  EXPECT_FALSE(is_pending_crop(lib.records[0]));
  // The master now begins at the crop, so a start still at 2.0 would skip audio a second time.
  EXPECT_EQ(lib.records[0].crop_start, 0.0);
  std::string saved = read(lib.path);
  for (const char* gone : {"fullTake", "cropEnd", "cropStart"}) {
    EXPECT_EQ(saved.find(gone), std::string::npos) << gone;
  }
}

TEST(Crops, MasterThatHoldsTheCropIsNotRewritten) {
  test::TempEnv dir;
  ClipLibrary lib;
  Recording r = cropped_clip(lib);
  finish_pending_crops(lib);
  // The program stopped after the swap but before the record was saved.
  lib.records = {r};
  fs::path master = recordings_dir() / r.master_file;
  struct stat before {
  }, after{};
  ::stat(master.c_str(), &before);
  // An exact cut would hold 4.0 · 200 = 800 peaks. The two extra ones show that a file slightly
  // over that length still counts as already cut.
  std::vector<float> peaks(802, 1.0f);  // duration·200 + 2: not cut again
  ASSERT_TRUE(write_peaks_file(peaks_dir() / *r.peaks_file, peaks));
  finish_pending_crops(lib);
  ::stat(master.c_str(), &after);
  // The same inode means the master was not replaced by another file, and the unchanged time that
  // it was not rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_peaks_file(peaks_dir() / *r.peaks_file)->size(), 802u);
  EXPECT_FALSE(is_pending_crop(lib.records[0]));
  EXPECT_FALSE(fs::exists(deleted_dir() / (r.id + " full take 2.caf")));
}

TEST(Crops, RecordsThatAreNotCropsOrCannotBeCutAreLeftAlone) {
  test::TempEnv dir;
  struct Case {
    const char* name;
    std::optional<json::Value> crop_end;
    double crop_start;
    // Separates records that are no crop, which are passed over silently, from crops with an
    // unusable range, which are logged. In "no frames kept" the range is 0.00001 s · 48,000 = 0.48
    // of a frame.
    bool logs;
  } cases[] = {
      {"no cropEnd", std::nullopt, 2.0, false},
      {"string cropEnd", json::Value("6.0"), 2.0, false},
      {"end before start", json::Value(1.0), 2.0, true},
      {"no frames kept", json::Value(2.00001), 2.0, true},
      {"NaN start", json::Value(6.0), std::nan(""), true},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh take, so the file sizes and the absence of library.json speak
    // for that case alone.
    fs::remove_all(data_dir());
    ClipLibrary lib;
    Recording r = cropped_clip(lib);
    set_clip_extra(lib.records[0], "cropEnd", c.crop_end);
    lib.records[0].crop_start = c.crop_start;
    // Taken after the case's edits, so the comparison shows what finish_pending_crops itself
    // changed.
    Recording before = lib.records[0];
    finish_pending_crops(lib);
    EXPECT_EQ(clip_to_value(lib.records[0]), clip_to_value(before)) << c.name;
    EXPECT_EQ(fs::file_size(recordings_dir() / r.master_file), 3840068u) << c.name;
    EXPECT_EQ(read_peaks_file(peaks_dir() / *r.peaks_file)->size(), 2000u) << c.name;
    EXPECT_FALSE(fs::exists(lib.path)) << c.name;
    EXPECT_EQ(log_text().find("[crop] couldn't make the crop of " + r.master_file + " final: ") !=
                  std::string::npos,
              c.logs)
        << c.name;
  }
}

TEST(Crops, CopyThatCannotBeWrittenKeepsTheCropPending) {
  test::TempEnv dir;
  ClipLibrary lib;
  Recording r = cropped_clip(lib);
  fs::path blocker = deleted_dir() / (r.id + " cropping.caf");
  // A directory with something in it stands where the copy should go: it can't be opened as a
  // file, and a plain remove fails on it too.
  fs::create_directories(blocker / "inside");
  finish_pending_crops(lib);
  EXPECT_NE(log_text().find("[crop] couldn't make the crop of " + r.master_file + " final: "),
            std::string::npos);
  EXPECT_TRUE(fs::exists(blocker / "inside"));
  // The master must stay whole and in place when the copy fails, because it is still the only
  // audio the clip has.
  EXPECT_EQ(fs::file_size(recordings_dir() / r.master_file), 3840068u);
  EXPECT_FALSE(fs::exists(deleted_dir() / (r.id + " full take.caf")));
  EXPECT_TRUE(is_pending_crop(lib.records[0]));
}

TEST(Crops, OlderFullTakeIsKept) {
  test::TempEnv dir;
  ClipLibrary lib;
  Recording r = cropped_clip(lib);
  fs::path older = deleted_dir() / (r.id + " full take.caf");
  fs::create_directories(deleted_dir());
  std::ofstream(older) << "older take";
  finish_pending_crops(lib);
  EXPECT_EQ(read(older), "older take");
  // With the first name taken, the take goes under the next number instead of replacing the older
  // one.
  EXPECT_EQ(fs::file_size(deleted_dir() / (r.id + " full take 2.caf")), 3840068u);
  EXPECT_EQ(fs::file_size(recordings_dir() / r.master_file), 1536068u);
}

TEST(Crops, NamesInTheDeletedFolder) {
  EXPECT_EQ(full_take_name("A.caf"), "A full take.caf");
  EXPECT_EQ(full_take_name("A.caf", 3), "A full take 3.caf");
  EXPECT_EQ(cropping_name("A.caf"), "A cropping.caf");
  // Without ".caf" the two names still differ.
  EXPECT_EQ(full_take_name("take"), "take full take.caf");
  EXPECT_EQ(cropping_name("take"), "take cropping.caf");
}

// A crop that stopped between moving the master away and putting the copy in
// its place (on a file system without hard links): the start sequence gives
// the clip its audio back before anything reaches the trash.
TEST(Crops, InterruptedSwapIsRepairedAtStart) {
  test::TempEnv dir;
  ClipLibrary lib;
  Recording r = cropped_clip(lib);
  fs::create_directories(deleted_dir());
  fs::rename(recordings_dir() / r.master_file, deleted_dir() / (r.id + " full take.caf"));
  // This copy counts its frames from 0, unlike a real crop, which would begin at 96,000. The check
  // of the first sample below thus tells which file the audio came from.
  write_take(deleted_dir() / (r.id + " cropping.caf"), 192000);

  // Passing false brings files back from the deleted folder. Run after the recycling step, it
  // would find the full take already gone.
  for (const Recording& rec : lib.records) move_clip_files(rec, false);
  RecordingTrash trash;
  recycle_deleted_files(trash);
  finish_pending_crops(lib);

  EXPECT_FALSE(trash.names.contains(r.id + " full take.caf"));
  auto audio = read_caf_file(recordings_dir() / r.master_file);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples.size(), 192000u * 2);
  // 96,000 shows that the crop was made again from the recovered full take, not taken from the
  // leftover copy.
  EXPECT_EQ(audio->samples.front(), 96000.0f);
  EXPECT_EQ(fs::file_size(deleted_dir() / (r.id + " full take.caf")), 3840068u);
  EXPECT_FALSE(is_pending_crop(lib.records[0]));
}

TEST(DeletedClips, MovesNeverOverwrite) {
  test::TempEnv dir;
  Recording r;
  r.master_file = "M.caf";
  r.peaks_file = "M.peaks";
  fs::create_directories(recordings_dir());
  fs::create_directories(peaks_dir());
  fs::create_directories(deleted_dir());
  std::ofstream(recordings_dir() / "M.caf") << "live";
  std::ofstream(deleted_dir() / "M.caf") << "deleted";
  std::ofstream(peaks_dir() / "M.peaks") << "peaks";
  // Passing true moves towards the deleted folder. The master's name is taken there, so both files
  // stay where they are, while the peaks still move on their own.
  move_clip_files(r, true);
  EXPECT_EQ(read(recordings_dir() / "M.caf"), "live");
  EXPECT_EQ(read(deleted_dir() / "M.caf"), "deleted");
  EXPECT_EQ(read(deleted_dir() / "M.peaks"), "peaks");
  EXPECT_FALSE(fs::exists(peaks_dir() / "M.peaks"));
  EXPECT_EQ(log_text(), "");

  // This clip has no peaks_file; the master must travel both ways without one.
  Recording bare;
  bare.master_file = "N.caf";
  std::ofstream(recordings_dir() / "N.caf") << "n";
  move_clip_files(bare, true);
  EXPECT_EQ(read(deleted_dir() / "N.caf"), "n");
  move_clip_files(bare, false);
  EXPECT_EQ(read(recordings_dir() / "N.caf"), "n");
  EXPECT_FALSE(fs::exists(deleted_dir() / "N.caf"));

  // A name that would leave its folder is never used.
  std::ofstream(data_dir() / "outside.caf") << "keep";
  Recording evil;
  evil.master_file = "../outside.caf";
  move_clip_files(evil, true);
  EXPECT_EQ(read(data_dir() / "outside.caf"), "keep");
}

TEST(DeletedClips, RecycleCountsWhatWent) {
  test::TempEnv dir;
  RecordingTrash trash;
  recycle_deleted_files(trash);  // no folder
  fs::create_directories(deleted_dir());
  recycle_deleted_files(trash);  // empty folder
  EXPECT_EQ(log_text(), "");
  for (const char* name : {"a.caf", "b.caf", "c.peaks"})
    std::ofstream(deleted_dir() / name) << name;
  trash.refuse = "b.caf";
  recycle_deleted_files(trash);
  // The refused file is left out of the first number but counted in the second, and it stays in
  // the folder.
  EXPECT_NE(log_text().find("[library] 2 of 3 deleted files to the Recycle Bin"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(deleted_dir() / "b.caf"));
}

TEST(DeletedClips, DesktopTrashKeepsTheFileRestorable) {
  test::TempEnv dir;  // XDG_DATA_HOME points into it before GLib reads it
  fs::create_directories(deleted_dir());
  std::ofstream(deleted_dir() / "gone.caf") << "audio";
  // Without an argument the files go to the real desktop trash, which the environment places
  // inside the temporary folder.
  recycle_deleted_files();
  fs::path trash = fs::path(getenv("XDG_DATA_HOME")) / "Trash";
  EXPECT_NE(log_text().find("[library] 1 of 1 deleted files to the Recycle Bin"),
            std::string::npos);
  EXPECT_EQ(read(trash / "files" / "gone.caf"), "audio");
  // The desktop trash keeps a .trashinfo file beside each trashed one; its Path line tells a file
  // manager where to restore it.
  std::string info = read(trash / "info" / "gone.caf.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path="), std::string::npos);
  EXPECT_FALSE(fs::exists(deleted_dir() / "gone.caf"));
}

// Crop finalisation killed at random moments, then the start sequence: the clip
// always ends up with the cropped audio, its peaks and a clean record.
TEST(Crops, SurvivesSigkillAtAnyMoment) {
  test::TempEnv dir;
  // The fixed seed repeats the same delays on each run, but scheduling still varies the step at
  // which the kill lands.
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> delay_us(0, 12000);
  for (int round = 0; round < 16; ++round) {
    fs::remove_all(data_dir());
    ClipLibrary lib;
    Recording r = cropped_clip(lib);
    // The pending record must be on disk before the fork, since the restart below knows only what
    // load_library reads.
    ASSERT_TRUE(write_library_json(lib));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves through _exit, which skips destructors; a normal return would run the
      // TempEnv's and the rest of the test a second time.
      finish_pending_crops(lib);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Loads from disk because the child's changes to its own copy of lib never reach this process.
    ClipLibrary started = load_library(data_dir());
    ASSERT_EQ(started.records.size(), 1u) << round;
    for (const Recording& rec : started.records) move_clip_files(rec, false);
    RecordingTrash trash;
    recycle_deleted_files(trash);
    // Works whether the child got nowhere, stopped halfway or finished: a record already saved as
    // final is simply left as it is.
    finish_pending_crops(started);

    auto audio = read_caf_file(recordings_dir() / r.master_file);
    ASSERT_TRUE(audio) << round;
    ASSERT_EQ(audio->samples.size(), 192000u * 2) << round;
    EXPECT_EQ(audio->samples.front(), 96000.0f) << round;
    EXPECT_FALSE(is_pending_crop(started.records[0])) << round;
    EXPECT_EQ(read_peaks_file(peaks_dir() / *r.peaks_file)->size(), 800u) << round;
    EXPECT_FALSE(trash.names.contains(r.master_file)) << round;
  }
}

}  // namespace
}  // namespace zib
