// Deleted clips and crops. A deleted clip's files wait in the Deleted folder
// (where undo finds them) until they go to the desktop trash at start and quit.
// A crop first only edits the record; `finish_pending_crops` later writes the
// cropped master, keeps the full take in the Deleted folder and cuts the peaks.
// A listed clip is never left without its master: the new master replaces the
// old one in a single rename, with the full take kept as a hard link.
#pragma once

#include <string>
#include <string_view>

#include "model/library.h"
#include "model/recording.h"
#include "platform/trash.h"

namespace zib {

// Moves the clip's master, then its peaks file, into the Deleted folder (true)
// or back (false). A file moves only when its source exists and its target does
// not. Moving back also returns the full take of a pending crop whose master is
// missing (left behind by a crop that stopped half-way).
void move_clip_files(const Recording& rec, bool into_deleted);

// Sends every entry of the Deleted folder to the trash and logs how many went.
void recycle_deleted_files(platform::Trash& trash = platform::desktop_trash());

// A clip whose crop has not been cut yet: "fullTake" is a non-empty object with
// a numeric "duration" and "cropEnd" is a number.
bool is_pending_crop(const Recording& rec);

// Names in the Deleted folder for a master: "<stem> full take.caf" (n > 1 adds
// " n") and "<stem> cropping.caf", where the stem drops a final ".caf".
std::string full_take_name(std::string_view master_file, int n = 1);
std::string cropping_name(std::string_view master_file);

// Makes every pending crop final; saves the library when a record changed.
void finish_pending_crops(ClipLibrary& library);

}  // namespace zib
