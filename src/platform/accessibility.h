// What a screen reader sees of a window we draw ourselves: a tree of nodes the
// program hands to the window's accessibility adapter after a frame, and the
// requests (a first tree, an action) that come back from assistive tools.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zib::platform {

enum class A11yRole : std::uint8_t {
  window,
  dialog,
  list,
  label,  // static text
  group,
  button,
  toggle_switch,
  search_field,
  list_item,
  list_box_option,
  radio_button,
  slider,
  menu_item,
  menu_item_check_box,
};

enum class A11yAction : std::uint8_t { click, focus, decrement, increment, show_context_menu };

struct A11yRect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // logical pixels of the window
  bool operator==(const A11yRect&) const = default;
};

struct A11yNode {
  std::uint64_t id = 0;
  A11yRole role = A11yRole::group;
  std::string label;
  std::optional<std::string> value;
  std::optional<bool> toggled, selected;
  bool disabled = false;
  bool live_polite = false;  // changes of the value are announced
  std::vector<A11yAction> actions;
  std::optional<A11yRect> bounds;
  double scale = 1;  // the root's transform: device pixels per logical pixel
  std::vector<std::uint64_t> children;
  bool operator==(const A11yNode&) const = default;
};

// The whole tree, root first; every id appears once.
struct A11yTree {
  std::vector<A11yNode> nodes;
  std::uint64_t root = 1;
  std::uint64_t focus = 1;
  bool operator==(const A11yTree&) const = default;
};

struct A11yRequest {
  enum class Kind : std::uint8_t { tree, action };
  Kind kind = Kind::tree;
  A11yAction action = A11yAction::click;
  std::uint64_t target = 0;
};

// Called on the UI thread, from inside the toolkit's accessibility calls: it
// must only post (never act there and then).
using A11ySink = std::function<void(const A11yRequest&)>;

// The bridge of one window. It stays inactive, and costs nothing, until an
// assistive tool first asks the window for its contents; it then asks for a
// tree through the sink and from then on takes every update.
class A11yAdapter {
 public:
  virtual ~A11yAdapter() = default;
  virtual bool active() const = 0;
  // Replaces the tree; the adapter tells listeners what changed.
  virtual void update(const A11yTree& tree) = 0;
};

}  // namespace zib::platform
