// The trim range of a clip (its handles `inF` and `outF`) as the clip menu and
// the clip edits see it: whether one is set, and its label.
#pragma once

#include <string>

#include "model/recording.h"

namespace zib {

// A trim counts once a handle has left its end by more than 0.0005 of the clip:
// a handle that only a rounding moved off its end is no trim.
bool trim_is_set(const Recording& clip);

// "m:ss–m:ss": the trim's start and end in whole seconds from the end of the
// leading silence, a minus sign (U+2212) before times inside that silence.
std::string trim_range_label(const Recording& clip);

}  // namespace zib
