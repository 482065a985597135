#include "export/render.h"
#include "model/folders.h"

namespace zib {

// The library's master reader is not wired in yet; until it is, a render of a
// stored clip fails with a clear text instead of guessing at the file's layout.
Result<MasterSamples> open_clip_master(const Recording& rec) {
  if (!master_path(rec)) return fail(Error{ErrorKind::not_found, 0, "the clip's audio is missing"});
  return fail(Error::other("the clip's audio can't be read by this build"));
}

}  // namespace zib
