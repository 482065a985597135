// How statuses move the update window's view, and the texts of its card.
#include <gtest/gtest.h>

#include "update/update_view.h"

namespace zib {
namespace {

// Shortens the building of a status. What the two texts mean depends on the code: for an available
// update they are the version and the date, while for release notes the first one is the notes.
UpdateStatus status(UpdateCode code, double number = 0, std::optional<std::string> t1 = {},
                    std::optional<std::string> t2 = {}) {
  return {code, number, std::move(t1), std::move(t2)};
}

TEST(UpdateViewStatus, EachCodeSetsItsPhase) {
  // One row per code: the phase it leads to, whether the window should take focus, and whether a
  // pending state is cleared. Both failure codes lead to the same error phase, but only the failed
  // check clears.
  struct Case {
    UpdateCode code;
    double number;
    UpdatePhase phase;
    bool focus, clears;
  } cases[] = {
      {UpdateCode::checking, 0, UpdatePhase::checking, true, false},
      {UpdateCode::available, 0, UpdatePhase::available, true, true},
      {UpdateCode::up_to_date, 0, UpdatePhase::up_to_date, true, true},
      {UpdateCode::check_failed, 0, UpdatePhase::error, false, true},
      {UpdateCode::install_failed, 0, UpdatePhase::error, false, false},
      {UpdateCode::downloading, 0.25, UpdatePhase::downloading, false, false},
      {UpdateCode::installing, -1, UpdatePhase::installing, false, false},
      {UpdateCode::installer_started, 0, UpdatePhase::installer_started, false, false},
  };
  for (const Case& c : cases) {
    // A fresh view for each row keeps the phase of one code from influencing the next, which
    // matters because a running download turns some statuses away.
    UpdateView view;
    auto effect = apply_update_status(view, true, status(c.code, c.number, "1.6.0"));
    EXPECT_TRUE(effect.applied);
    EXPECT_EQ(view.phase, c.phase) << int(c.code);
    EXPECT_EQ(effect.focus, c.focus) << int(c.code);
    EXPECT_EQ(effect.clears_pending, c.clears) << int(c.code);
  }
  UpdateView view;
  apply_update_status(view, true, status(UpdateCode::check_failed));
  // The expected text has a typographic apostrophe and a no-break space before "later", so an
  // ASCII version would not match.
  EXPECT_EQ(view.error_text, "The update couldn\u2019t be checked. Try again\u00A0later.");
  apply_update_status(view, true, status(UpdateCode::install_failed));
  EXPECT_EQ(view.error_text, "The update couldn\u2019t be installed. Try again\u00A0later.");
  apply_update_status(view, true, status(UpdateCode::downloading, 0.5));
  EXPECT_TRUE(view.progress_known);
  EXPECT_EQ(view.progress, 0.5);
  // A negative number means that the progress is not known; it also has to undo the known state
  // left by the 0.5 before it.
  apply_update_status(view, true, status(UpdateCode::downloading, -1));
  EXPECT_FALSE(view.progress_known);
}

TEST(UpdateViewStatus, NotesFollowTheAvailableVersion) {
  UpdateView view;
  apply_update_status(view, true, status(UpdateCode::release_notes, 0, "early notes"));
  EXPECT_FALSE(view.phase);  // notes alone set no phase
  ASSERT_TRUE(view.notes);
  apply_update_status(view, true, status(UpdateCode::available, 0, "1.6.0", "March 4, 2025"));
  EXPECT_FALSE(view.notes);  // a new offer starts without notes
  EXPECT_EQ(view.version, "1.6.0");
  EXPECT_EQ(view.pub_date, "March 4, 2025");
  apply_update_status(view, true, status(UpdateCode::release_notes, 0, "<p class=\"lead\">Hi</p>"));
  EXPECT_EQ(view.notes->lead, "Hi");
  // A notes status without text removes the notes that were already there.
  apply_update_status(view, true, status(UpdateCode::release_notes));
  EXPECT_FALSE(view.notes);
}

TEST(UpdateViewStatus, ADownloadIsNeitherReopenedNorInterrupted) {
  UpdateView fresh;
  // With false as the second argument, a progress report is dropped and the view stays without a
  // phase.
  EXPECT_FALSE(apply_update_status(fresh, false, status(UpdateCode::downloading, 0.3)).applied);
  EXPECT_FALSE(fresh.phase);

  UpdateView view;
  apply_update_status(view, true, status(UpdateCode::downloading, 0.3));
  // An offer that arrives during a download changes neither the phase nor the version. It still
  // reports clears_pending, so a caller must look at that flag even when applied is false.
  auto effect = apply_update_status(view, true, status(UpdateCode::available, 0, "1.7.0"));
  EXPECT_FALSE(effect.applied);
  EXPECT_TRUE(effect.clears_pending);
  EXPECT_EQ(view.phase, UpdatePhase::downloading);
  EXPECT_FALSE(view.version);
}

TEST(UpdateCardText, VersionLinesAndReadOut) {
  // One view is reused and added to step by step, so each card below also depends on the fields
  // set before it.
  UpdateView view;
  view.phase = UpdatePhase::up_to_date;
  UpdateCard card = update_card_text(view, 0);
  // The view has no version yet, so the card falls back to 1.5.1, a value that the test does not
  // set itself.
  EXPECT_EQ(card.version_text, "1.5.1");
  EXPECT_EQ(card.version_line, "You have this\u00A0version.");
  // The read-out swaps the no-break space of the version line for a plain one.
  EXPECT_EQ(update_window_read_out(card), "ZIB 1.5.1. You have this version. ZIB is up to date.");

  view.phase = UpdatePhase::available;
  view.version = "1.6.0";
  card = update_card_text(view, 0);
  EXPECT_EQ(card.version_line, "You have 1.5.1.");
  view.pub_date = "March 4, 2025";
  // The trailing blanks of the notes must not appear in the read-out.
  view.notes = ReleaseNotes{{}, "Faster.  ", {}, {}};
  card = update_card_text(view, 0);
  EXPECT_EQ(card.version_text, "1.6.0");
  EXPECT_EQ(card.version_line, "March 4, 2025. You have 1.5.1.");
  EXPECT_EQ(update_window_read_out(card), "ZIB 1.6.0. March 4, 2025. You have 1.5.1. Faster.");
  EXPECT_EQ(update_button_label(UpdatePhase::available), "Install update");
  EXPECT_EQ(update_button_label(UpdatePhase::error), "Done");

  view.phase = UpdatePhase::downloading;
  view.progress_known = true;
  // 0.125 is 12.5 percent and rounds up to 13. Further down, 0.004 rounds to 0, and 2 is held at
  // 100.
  view.progress = 0.125;
  // The view still holds version 1.6.0, its date and its notes, but outside the available phase
  // the card goes back to 1.5.1 and leaves them out.
  EXPECT_EQ(update_window_read_out(update_card_text(view, 0)),
            "ZIB 1.5.1. You have this version. Downloading 13%.");
  EXPECT_EQ(downloading_label(false, 0.5), "Downloading");
  EXPECT_EQ(downloading_label(true, 0.004), "Downloading 0%");
  EXPECT_EQ(downloading_label(true, 2), "Downloading 100%");
}

}  // namespace
}  // namespace zib
