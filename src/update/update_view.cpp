/*
 * Turns status messages into window state and window state into text. `apply_update_status` is a
 * small state machine over the view's phase; `update_card_text` then derives a self-contained card
 * from the view, and `update_window_read_out` builds the spoken sentence from that card alone. The
 * phase left by earlier statuses decides whether a later one counts, so statuses must be applied
 * in the order they were sent.
 */
#include "update/update_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "update/feed.h"

namespace zib {

UpdateStatusEffect apply_update_status(UpdateView& view, bool view_existed,
                                       const UpdateStatus& status) {
  UpdateStatusEffect effect;
  // Looks at the phase as earlier statuses left it, so it has to be asked before a case assigns a
  // new one.
  auto in_install = [&] {
    return view.phase == UpdatePhase::downloading || view.phase == UpdatePhase::installing ||
           view.phase == UpdatePhase::installer_started;
  };
  // A negative number means that the size is unknown: -1 is stored as it is, but `progress_known`
  // becomes false and `downloading_label` then leaves the number out.
  auto set_progress = [&](UpdatePhase phase) {
    view.phase = phase;
    view.progress_known = status.number >= 0;
    view.progress = status.number;
  };
  switch (status.code) {
    case UpdateCode::checking:
      view.phase = UpdatePhase::checking;
      effect.focus = true;
      break;
    case UpdateCode::available:
      // Set before the early exit, because the check has been answered even when its offer is
      // ignored during an install.
      effect.clears_pending = true;
      if (in_install()) {
        effect.applied = false;
        break;
      }
      view.phase = UpdatePhase::available;
      view.version = status.text1;
      view.pub_date = status.text2;
      // Notes of an earlier offer must not appear beside the new version; the view has none until
      // a `release_notes` status brings them.
      view.notes.reset();
      effect.focus = true;
      break;
    case UpdateCode::release_notes:
      // The notes belong to an offer that was ignored for the same reason, so they are ignored
      // with it.
      if (in_install()) {
        effect.applied = false;
        break;
      }
      if (status.text1) {
        view.notes = parse_release_notes(*status.text1);
      } else {
        view.notes.reset();
      }
      break;
    case UpdateCode::up_to_date:
      view.phase = UpdatePhase::up_to_date;
      effect.focus = true;
      effect.clears_pending = true;
      break;
    case UpdateCode::check_failed:
      view.phase = UpdatePhase::error;
      view.error_text = std::string(update_check_failed_text);
      effect.clears_pending = true;
      break;
    case UpdateCode::install_failed:
      view.phase = UpdatePhase::error;
      view.error_text = std::string(update_install_failed_text);
      break;
    case UpdateCode::downloading:
    case UpdateCode::installing:
      if (!view_existed) {
        effect.applied = false;
        break;
      }
      set_progress(status.code == UpdateCode::downloading ? UpdatePhase::downloading
                                                          : UpdatePhase::installing);
      break;
    case UpdateCode::installer_started:
      view.phase = UpdatePhase::installer_started;
      break;
  }
  return effect;
}

UpdateCard update_card_text(const UpdateView& view, double elapsed_s) {
  UpdateCard card;
  // A view that has had no status yet is drawn as checking.
  card.phase = view.phase.value_or(UpdatePhase::checking);
  card.progress_known = view.progress_known;
  card.progress = view.progress;
  card.error_text = view.error_text;
  if (card.phase == UpdatePhase::available) {
    card.version_text = view.version.value_or("");
    std::string have = fmt::format("You have {}.", running_version);
    // With a date of "3 May" and version 1.2 running, the line reads "3 May. You have 1.2.";
    // without a date only the second sentence remains.
    card.version_line = view.pub_date ? fmt::format("{}. {}", *view.pub_date, have) : have;
  } else {
    card.version_text = std::string(running_version);
    card.version_line = "You have this\u00A0version.";
  }
  card.notes = view.notes;
  card.icon = view.icon;
  if (view.hovered) card.hovered = clone_element(*view.hovered);
  card.elapsed_s = elapsed_s;
  return card;
}

std::string downloading_label(bool progress_known, double progress) {
  if (!progress_known) return "Downloading";
  // Clamping comes first, so a fraction of 1.2 shows as 100%. A fraction of 0.125 gives 12.5,
  // which rounds to 13.
  double percent = std::round(std::clamp(progress, 0.0, 1.0) * 100.0);
  return fmt::format("Downloading {}%", static_cast<int>(percent));
}

std::string_view update_button_label(UpdatePhase phase) {
  return phase == UpdatePhase::available ? "Install update" : "Done";
}

namespace {

std::string without_no_break_spaces(std::string s) {
  constexpr std::string_view nbsp = "\u00A0";
  // U+00A0 takes two bytes in UTF-8 and is replaced by one, so the string shrinks; `at + 1` is
  // then the first byte after the new space.
  for (std::size_t at = s.find(nbsp); at != std::string::npos; at = s.find(nbsp, at + 1)) {
    s.replace(at, nbsp.size(), " ");
  }
  return s;
}

}  // namespace

std::string update_window_read_out(const UpdateCard& card) {
  std::string status;
  switch (card.phase) {
    case UpdatePhase::checking:
      status = "Checking for updates";
      break;
    case UpdatePhase::available:
      // Without a lead the status stays empty, and the loop below leaves it out of the sentence.
      if (card.notes && card.notes->lead) status = *card.notes->lead;
      break;
    case UpdatePhase::up_to_date:
      status = "ZIB is up to\u00A0date.";
      break;
    case UpdatePhase::downloading:
      status = downloading_label(card.progress_known, card.progress);
      break;
    case UpdatePhase::installing:
      status = "Preparing";
      break;
    case UpdatePhase::installer_started:
      status = "Installing";
      break;
    case UpdatePhase::error:
      status = card.error_text;
      break;
  }
  std::string out;
  // Spaces are trimmed before periods so that a period followed by a space is still found. An
  // up-to-date card for version 1.2 reads "ZIB 1.2. You have this version. ZIB is up to date."
  for (std::string part : {fmt::format("ZIB {}", card.version_text), card.version_line, status}) {
    part = without_no_break_spaces(std::move(part));
    std::string_view p(part);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!p.empty() && space(p.front())) p.remove_prefix(1);
    while (!p.empty() && space(p.back())) p.remove_suffix(1);
    while (!p.empty() && p.back() == '.') p.remove_suffix(1);
    // Skipping an empty part here keeps two separators from meeting.
    if (p.empty()) continue;
    if (!out.empty()) out += ". ";
    out += p;
  }
  if (!out.empty()) out += ".";
  return out;
}

}  // namespace zib
