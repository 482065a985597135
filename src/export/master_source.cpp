#include "caf/caf.h"
#include "export/render.h"

namespace zib {

Result<MasterSamples> open_clip_master(const Recording& rec) {
  const auto path = master_path(rec);
  if (!path) return fail(Error{ErrorKind::not_found, 0, "the clip's audio file name isn't usable"});
  auto master = open_master_mapped(*path);
  if (!master) return fail(master.error());
  // The samples stay valid while the MasterAudio lives: moving it keeps the
  // mapping (or the decoded vector's storage) where it is.
  auto owner = std::make_shared<MasterAudio>(std::move(*master));
  return MasterSamples{owner->samples(), owner->sample_rate(), owner};
}

}  // namespace zib
