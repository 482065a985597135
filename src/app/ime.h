// Text an input method composes or commits, into the focused text field: the
// rename field while a title is edited, else the search field while it has the
// caret. The composition so far shows at that field's caret.
#pragma once

#include <string>

#include "state/app_state.h"

namespace zib {

struct ImeEvent {
  enum class Kind { enabled, preedit, commit, disabled };
  Kind kind = Kind::enabled;
  std::string text;  // preedit: the composition so far; commit: the text to insert
};

void on_ime(AppState& app, const ImeEvent& event);

}  // namespace zib
