// What a run that ended without a clean quit leaves in the data folders is
// repaired at the next start: listed clips' files come back from Deleted, the
// Importing folder goes, master files that no clip lists become clips again,
// and the render folder is swept of renders nobody keeps.
#pragma once

#include <cstddef>
#include <span>

#include "model/library.h"

namespace zib {

// Brings listed clips' masters (and their other files) back from Deleted; the
// number of masters that came back by name.
std::size_t return_listed_files(ClipLibrary& library);

// Removes the Importing folder with everything in it (errors ignored).
void remove_importing_folder();

// Turns the master files in Recordings that no clip lists into clips, inserted
// newest first; the number that came back. Files too short (under half a
// second) or unreadable go to Deleted.
std::size_t recover_interrupted_takes(ClipLibrary& library, bool auto_trim);

// The silent fractions at the start and end of interleaved stereo audio.
struct SilentEnds {
  double start = 0, end = 0;
};
SilentEnds silent_ends(std::span<const float> samples, double sample_rate);

// Removes render folders without a ".kept" marker (a first sweep only marks
// every existing render folder as kept).
void sweep_render_folders();

}  // namespace zib
