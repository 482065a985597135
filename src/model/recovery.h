// What a run that ended without a clean quit leaves in the data folders is
// repaired at the next start: listed clips' files come back from Deleted, the
// Importing folder goes, master files that no clip lists become clips again,
// and the render folder is swept of renders nobody keeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "model/library.h"

namespace zib {

// Brings listed clips' masters (and their other files) back from Deleted; the
// number of masters that came back by name.
std::size_t return_listed_files(ClipLibrary& library);

// Removes the Importing folder with everything in it (errors ignored).
void remove_importing_folder();

// Turns the master files in Recordings that no clip lists into clips, inserted
// newest first; the number that came back. A master that a skipped record
// names (`skipped`: what could be read of records the library loader could
// not use) comes back with that record's id, title and date. Files too short
// (under half a second) or unreadable go to Deleted, each logged with why;
// entries that are not regular files (a FIFO, a link to a device) are left
// alone. Masters are walked block by block, never held in memory whole.
std::size_t recover_interrupted_takes(ClipLibrary& library, bool auto_trim,
                                      std::span<const Recording> skipped = {});


}  // namespace zib
