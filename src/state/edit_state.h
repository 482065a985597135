// What the clip edits keep between events: the undo and redo history, the
// running trim, selection and navigator drags, and the keyboard's trim focus.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/recording.h"
#include "platform/event_loop.h"
#include "ui/ui_element.h"

namespace zib {

namespace undo_entry {
// A change of one clip's record ("Rename", "Trim", "Key", "Tempo", "Crop", "Restore").
struct Edit {
  Recording before, after;
  std::string label;
};
// A clip moved to the Deleted folder from list position `index`.
struct Delete {
  Recording record;
  std::size_t index = 0;
};
// A clip made from another's trim, inserted at `index`.
struct NewClip {
  Recording record;
  std::string source_id;
  std::size_t index = 0;
};
}  // namespace undo_entry

using UndoEntry = std::variant<undo_entry::Edit, undo_entry::Delete, undo_entry::NewClip>;

struct EditHistory {
  std::vector<UndoEntry> undo_stack, redo_stack;  // the newest entry last
};

// A trim handle held by the pointer (a selection drag is one with side End).
struct TrimDrag {
  double press_in_f = 0, press_out_f = 1;  // the trim when the drag began
  double requested = 0;                    // the last fraction the pointer asked for
  HandleSide side = HandleSide::Start;
  bool away = false;  // the handle has been 0.03 or more from its sound edge
};

enum class NavigatorGrab { window, left_edge, right_edge };
struct NavigatorDrag {
  NavigatorGrab grab = NavigatorGrab::window;
  double offset = 0;  // grabbing the window: pointer fraction minus the window's start
};

struct ClipViewState {
  std::optional<TrimDrag> trim_drag;
  std::optional<NavigatorDrag> navigator_drag;
  std::optional<double> selection_anchor;  // where a selection drag began (clip fraction)
  bool moving_freely = false;              // Ctrl holds a handle off the beat grid
  std::optional<platform::Instant> snap_hint_until;
  std::optional<HandleSide> focused_handle;  // the keyboard focus on a trim handle
};

}  // namespace zib
