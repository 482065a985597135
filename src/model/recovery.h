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

// The silent fractions at the start and end of interleaved stereo audio.
struct SilentEnds {
  double start = 0, end = 0;
};
SilentEnds silent_ends(std::span<const float> samples, double sample_rate);

// The same, over audio that arrives in blocks: windows of 20 ms from the
// start, each with sound when the mean square of its samples reaches 1e-5.
class SoundWindows {
 public:
  explicit SoundWindows(double sample_rate);
  // Interleaved stereo samples (an even count).
  void add(std::span<const float> samples);
  SilentEnds finish();

 private:
  void close_window();

  double rate_;
  std::size_t window_frames_;
  std::size_t index_ = 0;          // of the window being filled
  std::size_t filled_frames_ = 0;  // frames in it so far
  std::array<double, 4> sums_{};   // of the squares in it
  std::uint64_t frames_ = 0;
  std::optional<std::size_t> first_, last_;
};

}  // namespace zib
