// Undo and redo of clip edits, deletes and new clips, and the rename that
// ends in one: headless, with the clips' files in a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analysis/queue.h"
#include "analysis/records.h"
#include "app/analysis_merge.h"
#include "app/app.h"
#include "app/clicks.h"
#include "app/fakes.h"
#include "app/undo.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are built in this order and destroyed in reverse: the temporary folder is there before
// the app is made, and the app goes before the loop and the fakes it was built on.
struct Undo : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());

  // A short clip with its master and peaks files, appended to the library.
  Recording& add_clip(std::string title) {
    // The reference returned points into the vector of records, so another add_clip may leave it
    // dangling. Tests that add or remove clips later take a copy.
    Recording r;
    // The id comes from the number of clips, so it is unique only while no clip is removed between
    // two adds, and it has the right length for up to nine clips.
    r.id = fmt::format("0000000{}-0000-4000-8000-000000000000", app.library.records.size() + 1);
    r.title = std::move(title);
    r.created_at = "2026-01-01T10:00:00Z";
    r.duration = 0.1;
    r.master_file = r.id + ".caf";
    r.peaks_file = r.id + ".peaks";
    // 4800 frames of two channels, which at 48000 Hz are the 0.1 s of the duration.
    std::vector<float> samples(4800 * 2, 0.25f);
    auto writer = create_caf_writer(recordings_dir() / r.master_file, 48000);
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE(write_caf_frames(*writer, samples).has_value());
    EXPECT_TRUE(finish_caf_writer(std::move(*writer)).has_value());
    EXPECT_TRUE(write_peaks_file(peaks_dir() / *r.peaks_file, compute_peaks(samples, 48000)));
    app.library.records.push_back(std::move(r));
    // The first clip becomes the selected one; later ones leave the selection alone.
    if (!app.selected) app.selected = 0;
    return app.library.records.back();
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const Recording& r : app.library.records) out.push_back(r.title);
    return out;
  }
  std::optional<std::string> selected_title() const {
    // An index past the end reads as no selection, so a stale one fails the comparison instead of
    // reading outside the list.
    if (!app.selected || *app.selected >= app.library.records.size()) return std::nullopt;
    return app.library.records[*app.selected].title;
  }
  // Whether the clip's master and peaks are listed (true) or wait in Deleted.
  bool files_in_place(const Recording& r) const {
    const bool listed =
        fs::exists(recordings_dir() / r.master_file) && fs::exists(peaks_dir() / *r.peaks_file);
    const bool deleted =
        fs::exists(deleted_dir() / r.master_file) && fs::exists(deleted_dir() / *r.peaks_file);
    // Each place counts only when it has both files. If the master and the peaks were split
    // between the two folders, neither would count and this would fail too.
    EXPECT_NE(listed, deleted) << r.title << ": the files are in neither place, or in both";
    return listed;
  }
  // Renames the selected clip as if typed into the field.
  void rename_to(std::string text, bool commit = true) {
    // The order matters: the text is replaced after the rename has begun and before it ends. With
    // commit false the typed text is dropped.
    begin_rename(app);
    app.panes.rename_field.text = std::move(text);
    end_rename(app, commit);
  }
  std::vector<std::string> undo_labels() const {
    std::vector<std::string> out;
    for (const UndoEntry& e : app.history.undo_stack) {
      // Entries for deletes and new clips carry no such label and are passed over.
      if (auto* edit = std::get_if<undo_entry::Edit>(&e)) out.push_back(edit->label);
    }
    return out;
  }
};

TEST_F(Undo, KeepsFiftyStepsAndRedoComesBackUntilANewEdit) {
  add_clip("Clip 0");
  // One rename more than the stack holds, so the step from "Clip 0" to "Clip 1" is the one lost.
  for (int i = 1; i <= 51; ++i) rename_to(fmt::format("Clip {}", i));
  EXPECT_EQ(app.history.undo_stack.size(), 50u);
  for (int i = 0; i < 50; ++i) undo(app);
  // The first rename fell off the stack: its title stays.
  EXPECT_EQ(titles(), std::vector<std::string>{"Clip 1"});
  EXPECT_TRUE(app.history.undo_stack.empty());
  // Undo on an empty stack changes neither the title nor the redo stack.
  undo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Clip 1"});
  EXPECT_EQ(app.history.redo_stack.size(), 50u);

  // Redo walks forward without dropping anything.
  for (int i = 0; i < 50; ++i) redo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Clip 51"});
  EXPECT_EQ(app.history.undo_stack.size(), 50u);
  for (int i = 0; i < 3; ++i) undo(app);
  // Three steps back from "Clip 51"; three redos are now waiting, for the next edit to clear.
  EXPECT_EQ(titles(), std::vector<std::string>{"Clip 48"});

  // A new edit after an undo makes redo impossible.
  rename_to("Other");
  EXPECT_TRUE(app.history.redo_stack.empty());
  redo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Other"});
  // The new edit took its place on top of what was left of the undo stack, so one undo leads back
  // to the title it replaced.
  undo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Clip 48"});
}

TEST_F(Undo, RenamesStoreTheTrimmedTitleAndOnlyRealChangesMakeSteps) {
  add_clip("Take");
  struct Case {
    const char* typed;
    bool commit;
    const char* title;
    std::size_t steps;
  };
  // The steps add up over the cases, since the history is not cleared between them. Blank text and
  // text equal to the title after trimming make no step, and neither does a cancelled rename.
  // Trimming covers the no-break space (U+00A0) and the em space (U+2003) as well as the plain
  // ones.
  for (const Case c : {Case{"  \t", true, "Take", 0}, Case{"Take", true, "Take", 0},
                       Case{" Take\u00a0", true, "Take", 0}, Case{"New", false, "Take", 0},
                       Case{" New ", true, "New", 1}, Case{"\u2003Song 2 ", true, "Song 2", 2}}) {
    SCOPED_TRACE(fmt::format("\"{}\", commit {}", c.typed, c.commit));
    // Cleared for each case, so that a deadline found afterwards comes from this rename.
    app.library_save.library_save_deadline.reset();
    const std::size_t steps_before = app.history.undo_stack.size();
    rename_to(c.typed, c.commit);
    EXPECT_EQ(titles(), std::vector<std::string>{c.title});
    EXPECT_EQ(app.history.undo_stack.size(), c.steps);
    // The field closes whether or not a title was stored.
    EXPECT_FALSE(app.panes.rename_index);
    // Only a stored title is saved.
    EXPECT_EQ(app.library_save.library_save_deadline.has_value(), c.steps > steps_before);
  }
  EXPECT_EQ(undo_labels(), (std::vector<std::string>{"Rename", "Rename"}));
  // Ending a rename that is not running does nothing.
  end_rename(app, true);
  EXPECT_EQ(app.history.undo_stack.size(), 2u);
  undo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"New"});
  EXPECT_TRUE(app.library_save.library_save_deadline);
}

TEST_F(Undo, AnEditThatChangesNothingTheLibraryWritesMakesNoStep) {
  Recording& clip = add_clip("Clip");
  // A copy, since the clip itself is changed below and the edit is judged by comparing the two.
  const Recording before = clip;
  push_clip_edit(app, before, "Trim");  // a drag that ended where it began
  clip.in_f = 0.5;
  clip.in_f = before.in_f;
  // The start moved and came back. Only the record before and the record now are compared, so
  // nothing of that is seen.
  push_clip_edit(app, before, "Trim");
  EXPECT_TRUE(app.history.undo_stack.empty());
  clip.out_f = 0.9;
  push_clip_edit(app, before, "Trim");
  EXPECT_EQ(undo_labels(), std::vector<std::string>{"Trim"});
  // A record whose clip is gone makes none either.
  Recording other = before;
  other.id = "gone";
  // The clip is looked up by the id in the record given, and no clip has this one.
  push_clip_edit(app, other, "Trim");
  EXPECT_EQ(app.history.undo_stack.size(), 1u);
}

// Each delete remembers its index at that moment. Undoing in reverse order makes the indexes right
// again: B returns to 0, then A to 0, then D to 3.
TEST_F(Undo, ADeleteComesBackWithItsFilesAtItsPlaceOrLast) {
  for (const char* t : {"A", "B", "C", "D"}) add_clip(t);
  // Copies, because the records leave the list while their file names are still needed to look for
  // the files.
  const std::vector<Recording> clips = app.library.records;
  app.selected = 3;
  delete_clip(app);  // D
  app.selected = 0;
  delete_clip(app);  // A
  // The selection stayed on the first place after A went, so this delete takes B.
  delete_clip(app);  // B, now first
  EXPECT_EQ(titles(), std::vector<std::string>{"C"});
  EXPECT_FALSE(files_in_place(clips[0]));
  EXPECT_FALSE(files_in_place(clips[3]));

  undo(app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(selected_title(), "B");
  EXPECT_TRUE(files_in_place(clips[1]));
  // A restore that worked shows no message.
  EXPECT_FALSE(app.toast_card);
  undo(app);
  undo(app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(selected_title(), "D");
  for (const Recording& r : clips) EXPECT_TRUE(files_in_place(r)) << r.title;

  // Redo deletes again and selects the clip that took the deleted one's place.
  redo(app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "C"}));
  // D was last, so nothing moved up into its place and the selection falls on C, the last clip
  // left.
  EXPECT_EQ(selected_title(), "C");
  EXPECT_FALSE(files_in_place(clips[3]));

  // The list became shorter by other means: the clip goes back last.
  app.library.records.erase(app.library.records.begin());
  // D remembers index 3, but only two clips are left, so it is added after them.
  undo(app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(selected_title(), "D");
  EXPECT_TRUE(files_in_place(clips[3]));
}

TEST_F(Undo, RedoingTheDeleteOfTheOnlyClipLeavesNoSelection) {
  // A copy, as the clip's file names are needed after its record is gone.
  const Recording clip = add_clip("Only");
  delete_clip(app);
  undo(app);
  EXPECT_EQ(selected_title(), "Only");
  redo(app);
  EXPECT_TRUE(app.library.records.empty());
  // With no clip left the selection has to be empty; an index of 0 would point at nothing.
  EXPECT_FALSE(app.selected);
  EXPECT_FALSE(files_in_place(clip));
  EXPECT_TRUE(app.library_save.library_save_deadline);
}

TEST_F(Undo, ANewClipLeavesAndReturnsAndItsSourceStaysSelected) {
  add_clip("Source");
  add_clip("Below");
  // A clip made from the first one's trim, listed right after it.
  Recording made = add_clip("Made");
  app.library.records.pop_back();
  app.library.records.insert(app.library.records.begin() + 1, made);
  // The entry holds the new clip, the id of its source and its index, which is what redo needs to
  // list it again and undo to select the source.
  push_undo_entry(app, undo_entry::NewClip{made, app.library.records[0].id, 1});
  app.selected = 1;

  undo(app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Source", "Below"}));
  EXPECT_EQ(selected_title(), "Source");
  EXPECT_FALSE(files_in_place(made));
  redo(app);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Source", "Made", "Below"}));
  // Redo lists the clip again but leaves the selection on the source.
  EXPECT_EQ(selected_title(), "Source");
  EXPECT_TRUE(files_in_place(made));
}

TEST_F(Undo, UndoingAnEditPutsTheRecordBackAndForgetsTheClipsCaches) {
  add_clip("Clip");
  add_clip("Other");
  const Recording before = app.library.records[0];
  const std::string id = before.id;
  app.library.records[0].in_f = 0.2;
  push_clip_edit(app, before, "Trim");
  // Another clip is selected, and the state below is filled as if the app had been used since the
  // edit, to see what the undo clears.
  app.selected = 1;
  app.panes.zoom_range = {{0.2, 0.4}};
  app.peaks_cache[id] = {0.5f};
  app.playback.player_cache = PlaybackSlot::Cache{id, nullptr, 48000};
  app.surfaces.export_menu_open = true;
  app.playback.paused_at = 0.05;

  undo(app);
  EXPECT_EQ(app.library.records[0].in_f, 0.0);
  // The undo selects the clip it changed, which shows the user where the change was.
  EXPECT_EQ(selected_title(), "Clip");
  EXPECT_FALSE(app.panes.zoom_range);  // the other clip's zoom does not carry over
  EXPECT_FALSE(app.peaks_cache.contains(id));
  EXPECT_FALSE(app.playback.player_cache);
  EXPECT_FALSE(app.surfaces.export_menu_open);
  EXPECT_FALSE(app.playback.paused_at);
  redo(app);
  EXPECT_EQ(app.library.records[0].in_f, 0.2);

  // The clip went away meanwhile: nothing changes, nothing is selected, the
  // library is still saved.
  app.library.records.erase(app.library.records.begin());
  // The undo and redo above may have set it already; cleared, it can only come from the next undo.
  app.library_save.library_save_deadline.reset();
  undo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Other"});
  EXPECT_FALSE(app.selected);
  EXPECT_TRUE(app.library_save.library_save_deadline);
}

// The second click within 100 ms counts as a double click and trims to the chord. The first leaves
// no step in the history.
TEST_F(Undo, TheChordDoubleClickTrimIsOneStep) {
  Recording& clip = add_clip("Chords");
  // The duration is what turns seconds into fractions, so the second chord, which starts at 2 s of
  // 4, puts the start at 0.5.
  clip.duration = 4;
  clip.chords = std::vector<VoicedChordSpan>{{{"C", 1.0, 2.0}, std::nullopt},
                                             {{"G", 2.0, 3.0}, std::nullopt}};
  play_chord(app, 1);
  fakes.clock->advance(100ms);
  play_chord(app, 1);
  EXPECT_EQ(app.library.records[0].in_f, 0.5);
  EXPECT_EQ(undo_labels(), std::vector<std::string>{"Trim"});
  undo(app);
  EXPECT_EQ(app.library.records[0].in_f, 0.0);
  // One undo puts both edges back, since the step holds the whole record and not one edge.
  EXPECT_EQ(app.library.records[0].out_f, 1.0);
}

// Two separate signs of a take are tried, each alone: a phase other than idle stops the undo, a
// mere request stops the redo.
TEST_F(Undo, NothingMovesWhileATakeRuns) {
  add_clip("Clip");
  rename_to("Renamed");
  app.take.phase = TakePhase::delivering_audio;
  undo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Renamed"});
  app.take.phase = TakePhase::idle;
  // Idle again, so this undo works and leaves a redo for the next check.
  undo(app);
  app.take.requested = true;
  redo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Clip"});
}

// A result with a key, a tempo and a chord that fits the 0.1 s clips.
Analysis key_analysis() {
  Analysis a;
  a.key = "E♭ major";
  a.bpm = 96;
  a.tempo = 96.0;
  a.chords.push_back({{"E♭", 0.0, 0.05}, std::nullopt});
  return a;
}

// The history holds whole records, so a merge has to reach the copies there too. Otherwise the
// undo would bring back the record from before the rename, which has no key.
TEST_F(Undo, AnAnalysisMergedAfterAnEditSurvivesItsUndoAndRedo) {
  const Recording clip = add_clip("Fresh");
  rename_to("Named");
  merge_analysis(app, key_analysis(), clip.id, clip.master_file);
  undo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Fresh"});
  EXPECT_EQ(app.library.records[0].key, "E♭ major");
  EXPECT_TRUE(app.library.records[0].analyzed);
  redo(app);
  EXPECT_EQ(titles(), std::vector<std::string>{"Named"});
  EXPECT_EQ(app.library.records[0].bpm, 96);

  // A result for another master file (the clip was replaced) reaches no copy.
  Analysis other = key_analysis();
  other.key = "A minor";
  // The id matches but the master file does not. The undo then brings out the copy from the
  // history, and its key shows that the result did not get in there.
  merge_analysis(app, other, clip.id, "other.caf");
  undo(app);
  EXPECT_EQ(app.library.records[0].key, "E♭ major");
}

// The clip was added without an analysis, so bringing it back makes the queue, which did not exist
// before, and puts the clip in it.
TEST_F(Undo, ARestoredClipWithoutItsAnalysisIsQueuedAgain) {
  const Recording clip = add_clip("Never analysed");
  delete_clip(app);
  EXPECT_FALSE(app.analysis_queue);
  undo(app);
  ASSERT_TRUE(app.analysis_queue);
  auto queued = app.analysis_queue->receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->id, clip.id);
}

}  // namespace
}  // namespace zib
