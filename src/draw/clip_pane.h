// The clip pane: the stack of dark cards right of the list (or over the whole
// width with the list hidden) holding the counter, the selected clip's
// timeline (or the live take, or the silent-take notice) and the bottom bar.
#pragma once

#include "draw/pending_painters.h"

namespace zib {

// The silent-take notice's title and body.
struct SilentTexts {
  std::string title, body;
};
SilentTexts silent_take_message(const SilentNotice& notice);

}  // namespace zib
