// What the update window shows (`UpdateView`), how each status changes it,
// and the card it is painted from with its texts: the version title, the line
// about the installed version, the button labels and the one sentence a
// screen reader hears. Changed only on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/display_list.h"
#include "ui/ui_element.h"
#include "update/release_notes.h"
#include "update/status.h"

namespace zib {

enum class UpdatePhase : std::uint8_t {
  checking = 0,
  available = 1,
  up_to_date = 2,
  downloading = 3,
  installing = 4,         // shown as "Preparing"
  installer_started = 5,  // shown as "Installing"
  error = 6,
};

struct UpdateView {
  std::optional<UpdatePhase> phase;  // none until the first status sets one
  bool progress_known = false;
  double progress = 0;  // fraction 0 to 1, phases downloading and installing
  std::string error_text;
  std::optional<std::string> version;  // the available version
  std::optional<std::string> pub_date;
  std::optional<ReleaseNotes> notes;
  SharedPixmap icon;  // none when the icon could not be decoded
  std::optional<UiElement> hovered;
  std::vector<HitRegion> regions;  // of the last painted card
};

inline constexpr std::string_view update_check_failed_text =
    "The update couldn\u2019t be checked. Try again\u00A0later.";
inline constexpr std::string_view update_install_failed_text =
    "The update couldn\u2019t be installed. Try again\u00A0later.";

// What a status did besides changing the view.
struct UpdateStatusEffect {
  bool applied = true;          // false: ignored (the view is unchanged)
  bool focus = false;           // bring the window to the front
  bool clears_pending = false;  // an interactive check has answered
};

// Applies one status. A download's progress never reopens a closed window
// (`view_existed` false) and a later check's "available" never interrupts a
// download that is under way.
UpdateStatusEffect apply_update_status(UpdateView& view, bool view_existed,
                                       const UpdateStatus& status);

// The card the painter draws: the view's phase with its data and the texts.
struct UpdateCard {
  UpdatePhase phase = UpdatePhase::checking;
  bool progress_known = false;
  double progress = 0;
  std::string error_text;
  std::string version_text;  // "ZIB {}" is filled with it
  std::string version_line;
  std::optional<ReleaseNotes> notes;
  SharedPixmap icon;
  std::optional<UiElement> hovered;
  double elapsed_s = 0;  // since start, for the pulse
};

UpdateCard update_card_text(const UpdateView& view, double elapsed_s);

// "Downloading 13%" (halves away from zero), or "Downloading" while unknown.
std::string downloading_label(bool progress_known, double progress);
// "Install update" while an update is offered, "Done" otherwise.
std::string_view update_button_label(UpdatePhase phase);
// What the window says as one sentence: the title, the version line and the
// status, each without its own trailing periods, joined by ". ".
std::string update_window_read_out(const UpdateCard& card);

}  // namespace zib
