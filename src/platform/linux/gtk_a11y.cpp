// ATK objects for a tree of nodes that we paint ourselves. The drawing area's
// accessible stands for the root node; every other node is an object of our
// own, kept by id from one update to the next so that a screen reader sees
// unchanged nodes as the same objects. Nothing is built until a client first
// asks the drawing area for its children. Requests from clients are only
// posted through the sink: ATK calls them from inside its own dispatch.
#include "platform/linux/gtk_a11y.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace zib::platform::gtk {

class GtkA11yAdapter;

namespace {

// The widget carries a plain pointer to its adapter under this key. It owns nothing: the adapter
// sets the entry when built and clears it when destroyed.
constexpr const char* kAdapterKey = "zib-a11y-adapter";

// --- The canvas: a drawing area with an accessible of our type. ------------

struct ZibCanvas {
  // GObject needs the parent's struct as the first member, so that one pointer serves as both
  // types. The same holds for the other instance and class structs here.
  GtkDrawingArea parent;
};
struct ZibCanvasClass {
  GtkDrawingAreaClass parent_class;
};
struct ZibCanvasAccessible {
  GtkWidgetAccessible parent;
};
struct ZibCanvasAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};
struct ZibNode {
  AtkObject parent;
  GtkA11yAdapter* adapter;  // none once the node left the tree
  // Key into the adapter's nodes. The object holds no copy of the node's data, so an object kept
  // over an update answers from the newest tree.
  std::uint64_t id;
};
struct ZibNodeClass {
  AtkObjectClass parent_class;
};

GType zib_canvas_get_type();
GType zib_canvas_accessible_get_type();
GType zib_node_get_type();
GType zib_value_node_get_type();
GType zib_text_node_get_type();

// Null when the widget is gone, since a client can hold the accessible longer than the widget
// lives, and also when no adapter is attached.
GtkA11yAdapter* canvas_adapter(AtkObject* accessible) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (widget == nullptr) return nullptr;
  return static_cast<GtkA11yAdapter*>(g_object_get_data(G_OBJECT(widget), kAdapterKey));
}

}  // namespace

// The adapter: the last tree, the objects of its nodes and the sink.
class GtkA11yAdapter final : public A11yAdapter {
 public:
  // The weak pointer sets canvas_ to null when the widget goes away first, so the adapter may
  // outlive it. Code that uses canvas_ has to test it.
  GtkA11yAdapter(GtkWidget* canvas, A11ySink sink) : canvas_(canvas), sink_(std::move(sink)) {
    g_object_add_weak_pointer(G_OBJECT(canvas_), reinterpret_cast<gpointer*>(&canvas_));
    g_object_set_data(G_OBJECT(canvas_), kAdapterKey, this);
  }
  // Clients may still hold references to node objects, so each is cut off from this adapter before
  // it goes. If the widget still lives, its entry is cleared, so that its accessible finds no
  // adapter, and the weak pointer is removed, since GObject would otherwise write into freed
  // memory later.
  ~GtkA11yAdapter() override {
    for (auto& [id, object] : objects_) retire(object);
    objects_.clear();
    if (canvas_ != nullptr) {
      g_object_set_data(G_OBJECT(canvas_), kAdapterKey, nullptr);
      g_object_remove_weak_pointer(G_OBJECT(canvas_), reinterpret_cast<gpointer*>(&canvas_));
    }
  }

  bool active() const override { return active_; }

  // A client looked inside: from now on the program hands over its trees.
  void activate() {
    // The tree is asked for once. The flag is set before the sink runs, so a sink that checks
    // active() sees true, and one that leads back here posts no second request.
    if (active_) return;
    active_ = true;
    sink_({A11yRequest::Kind::tree, A11yAction::click, 0});
  }

  void update(const A11yTree& tree) override;

  // The pointer leads into nodes_ and holds only until the next update.
  const A11yNode* node(std::uint64_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  std::uint64_t root() const { return tree_.root; }
  std::uint64_t focus() const { return tree_.focus; }
  // Returns a borrowed pointer; a caller that hands it on as owned must add a reference. The root
  // has no entry in objects_, as the canvas's accessible stands for it.
  AtkObject* object(std::uint64_t id) const {
    if (id == tree_.root) return canvas_accessible();
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
  }
  // Gives 0 for an id that no node lists as its child.
  std::uint64_t parent_of(std::uint64_t id) const {
    auto it = parents_.find(id);
    return it == parents_.end() ? 0 : it->second;
  }
  AtkObject* canvas_accessible() const {
    return canvas_ != nullptr ? gtk_widget_get_accessible(canvas_) : nullptr;
  }
  GtkWidget* canvas() const { return canvas_; }
  // The root's scale applies to the whole tree; 1 until a tree has arrived.
  double scale() const {
    const A11yNode* r = node(tree_.root);
    return r != nullptr ? r->scale : 1;
  }
  void request(A11yAction action, std::uint64_t target) {
    sink_({A11yRequest::Kind::action, action, target});
  }

 private:
  AtkObject* make_object(const A11yNode& node);
  // Clears the adapter before the notification, so that a listener asking back already gets the
  // answers of a dead node. The unref drops the adapter's own reference; the object lives on for
  // as long as a client holds one.
  static void retire(AtkObject* object) {
    auto* n = reinterpret_cast<ZibNode*>(object);
    n->adapter = nullptr;
    atk_object_notify_state_change(object, ATK_STATE_DEFUNCT, TRUE);
    g_object_unref(object);
  }

  GtkWidget* canvas_;
  A11ySink sink_;
  bool active_ = false;
  A11yTree tree_;
  // The nodes of tree_ by id, rebuilt whole on each update.
  std::map<std::uint64_t, A11yNode> nodes_;
  // Child id to parent id, derived from the children lists, because a node names its children but
  // not its parent.
  std::map<std::uint64_t, std::uint64_t> parents_;
  // Holds one reference to each object, released in retire.
  std::map<std::uint64_t, AtkObject*> objects_;  // every node but the root
};

namespace {

// Also works for slider and text objects, whose structs begin with a ZibNode. Null means that the
// object is retired or that its id is not in the current tree, which is the case for a removed
// node while update is still sending signals. The adapter is written only if the object still has
// one.
const A11yNode* node_of(AtkObject* object, GtkA11yAdapter** adapter = nullptr) {
  auto* n = reinterpret_cast<ZibNode*>(object);
  if (n->adapter == nullptr) return nullptr;
  if (adapter != nullptr) *adapter = n->adapter;
  return n->adapter->node(n->id);
}

AtkRole atk_role(const A11yNode& node) {
  switch (node.role) {
    case A11yRole::window:
      return ATK_ROLE_PANEL;
    case A11yRole::dialog:
      return ATK_ROLE_ALERT;
    case A11yRole::list:
      return ATK_ROLE_LIST;
    case A11yRole::label:
      return ATK_ROLE_LABEL;
    case A11yRole::group:
      return ATK_ROLE_GROUPING;
    case A11yRole::button:
      // What counts is whether a toggle state is present, not its value: a button that is switched
      // off is still a toggle button.
      return node.toggled ? ATK_ROLE_TOGGLE_BUTTON : ATK_ROLE_PUSH_BUTTON;
    case A11yRole::toggle_switch:
      return ATK_ROLE_TOGGLE_BUTTON;
    case A11yRole::search_field:
      return ATK_ROLE_ENTRY;
    case A11yRole::list_item:
      return ATK_ROLE_LIST_ITEM;
    case A11yRole::list_box_option:
      return ATK_ROLE_LIST_ITEM;
    case A11yRole::radio_button:
      return ATK_ROLE_RADIO_BUTTON;
    case A11yRole::slider:
      return ATK_ROLE_SLIDER;
    case A11yRole::menu_item:
      return ATK_ROLE_MENU_ITEM;
    case A11yRole::menu_item_check_box:
      return ATK_ROLE_CHECK_MENU_ITEM;
  }
  return ATK_ROLE_UNKNOWN;
}

// What a client reads as the node's name: static texts have only a value.
const std::string& spoken_name(const A11yNode& node) {
  // An empty label with the value "00:12" is spoken as "00:12"; the label "Search" with the value
  // "abc" is spoken as "Search", and node_description gives the value. The reference points into
  // the node.
  return node.label.empty() && node.value ? *node.value : node.label;
}

// The names are literals, so the pointers handed to clients stay valid for good.
const char* action_name(A11yAction a) {
  switch (a) {
    case A11yAction::click:
      return "click";
    case A11yAction::focus:
      return "focus";
    case A11yAction::decrement:
      return "decrement";
    case A11yAction::increment:
      return "increment";
    case A11yAction::show_context_menu:
      return "showmenu";
  }
  return "";
}

// Each node in the tree is reported as visible and showing. For toggled and selected, a missing
// value means that the state does not apply: toggled as false gives only CHECKABLE, toggled as
// true adds CHECKED and PRESSED, and without it none of them is set.
void add_states(AtkStateSet* set, const A11yNode& node, bool focused) {
  atk_state_set_add_state(set, ATK_STATE_VISIBLE);
  atk_state_set_add_state(set, ATK_STATE_SHOWING);
  if (!node.disabled) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  // Whether a node can take the focus is read from its list of actions; there is no separate flag.
  if (std::ranges::find(node.actions, A11yAction::focus) != node.actions.end())
    atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  if (focused) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  if (node.toggled) {
    atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
    if (*node.toggled) {
      atk_state_set_add_state(set, ATK_STATE_CHECKED);
      atk_state_set_add_state(set, ATK_STATE_PRESSED);
    }
  }
  if (node.selected) {
    atk_state_set_add_state(set, ATK_STATE_SELECTABLE);
    if (*node.selected) atk_state_set_add_state(set, ATK_STATE_SELECTED);
  }
}

// --- The canvas accessible (the root node). ---------------------------------

G_DEFINE_TYPE(ZibCanvas, zib_canvas, GTK_TYPE_DRAWING_AREA)
G_DEFINE_TYPE(ZibCanvasAccessible, zib_canvas_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

void zib_canvas_init(ZibCanvas*) {}
void zib_canvas_class_init(ZibCanvasClass* klass) {
  // Makes GTK create our accessible type for this widget, through which clients reach the nodes.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), zib_canvas_accessible_get_type());
}

void zib_canvas_accessible_init(ZibCanvasAccessible*) {}

// Asking for children goes through here, and this is what switches the adapter on. The root is
// looked up after activate(), so a tree that the sink delivers at once is already used; otherwise
// the result is null until the first update, and the canvas shows no children.
const A11yNode* canvas_root(AtkObject* object, GtkA11yAdapter** adapter) {
  GtkA11yAdapter* a = canvas_adapter(object);
  if (a == nullptr) return nullptr;
  a->activate();
  *adapter = a;
  return a->node(a->root());
}

gint canvas_n_children(AtkObject* object) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* root = canvas_root(object, &a);
  return root != nullptr ? static_cast<gint>(root->children.size()) : 0;
}

// Returns a new reference, which ATK's ref_child leaves to the caller to release. The parent is
// tested first, so the adapter may be null when the parent is.
AtkObject* ref_child_of(GtkA11yAdapter* a, const A11yNode* parent, gint i) {
  if (parent == nullptr || i < 0 || static_cast<std::size_t>(i) >= parent->children.size())
    return nullptr;
  AtkObject* child = a->object(parent->children[i]);
  return child != nullptr ? ATK_OBJECT(g_object_ref(child)) : nullptr;
}

AtkObject* canvas_ref_child(AtkObject* object, gint i) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* root = canvas_root(object, &a);
  // Without an adapter both a and root are null, and ref_child_of returns before it uses a.
  return ref_child_of(a, root, i);
}

const gchar* canvas_name(AtkObject* object) {
  // Takes the adapter directly and not through canvas_root: reading the name or the role alone
  // does not activate it.
  GtkA11yAdapter* a = canvas_adapter(object);
  const A11yNode* root = a != nullptr ? a->node(a->root()) : nullptr;
  if (root != nullptr) return root->label.c_str();
  // Before the first tree the widget's ordinary name applies.
  return ATK_OBJECT_CLASS(zib_canvas_accessible_parent_class)->get_name(object);
}

AtkRole canvas_role(AtkObject* object) {
  GtkA11yAdapter* a = canvas_adapter(object);
  const A11yNode* root = a != nullptr ? a->node(a->root()) : nullptr;
  return root != nullptr ? atk_role(*root) : ATK_ROLE_PANEL;
}

// Only these four answers come from the tree. States, position and the rest stay with
// GtkWidgetAccessible.
void zib_canvas_accessible_class_init(ZibCanvasAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = canvas_n_children;
  atk->ref_child = canvas_ref_child;
  atk->get_name = canvas_name;
  atk->get_role = canvas_role;
}

// --- Node objects. -----------------------------------------------------------

const gchar* node_name(AtkObject* object) {
  const A11yNode* n = node_of(object);
  // The text belongs to the node, so the pointer holds only until the next update.
  return n != nullptr ? spoken_name(*n).c_str() : "";
}

const gchar* node_description(AtkObject* object) {
  const A11yNode* n = node_of(object);
  // The value is a description only beside a label; without one it is already the name and would
  // be read twice.
  return n != nullptr && n->value && !n->label.empty() ? n->value->c_str() : "";
}

AtkRole node_role(AtkObject* object) {
  const A11yNode* n = node_of(object);
  return n != nullptr ? atk_role(*n) : ATK_ROLE_UNKNOWN;
}

gint node_n_children(AtkObject* object) {
  const A11yNode* n = node_of(object);
  return n != nullptr ? static_cast<gint>(n->children.size()) : 0;
}

AtkObject* node_ref_child(AtkObject* object, gint i) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(object, &a);
  return n != nullptr ? ref_child_of(a, n, i) : nullptr;
}

AtkObject* node_parent(AtkObject* object) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(object, &a);
  if (n == nullptr) return nullptr;
  // For a child of the root this gives the canvas's accessible, which joins our nodes to the
  // widget tree above. The pointer is borrowed, as get_parent expects.
  return a->object(a->parent_of(n->id));
}

// The position in the parent's children list, the same index that ref_child takes; -1 once the
// node or its parent is gone.
gint node_index_in_parent(AtkObject* object) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(object, &a);
  if (n == nullptr) return -1;
  const A11yNode* parent = a->node(a->parent_of(n->id));
  if (parent == nullptr) return -1;
  auto it = std::ranges::find(parent->children, n->id);
  return it == parent->children.end() ? -1 : static_cast<gint>(it - parent->children.begin());
}

// The caller owns the returned set. A node that left the tree reports DEFUNCT and nothing else.
AtkStateSet* node_state_set(AtkObject* object) {
  AtkStateSet* set = atk_state_set_new();
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(object, &a);
  if (n == nullptr) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  add_states(set, *n, a->focus() == n->id);
  return set;
}

void node_get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                      AtkCoordType coords) {
  *x = *y = *width = *height = 0;
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(ATK_OBJECT(component), &a);
  // Without bounds or a widget, the zeros already stored are the answer.
  if (n == nullptr || !n->bounds || a->canvas() == nullptr) return;
  // Bounds are scaled and then rounded. With a scale of 1.5, x0 = 10 and x1 = 30.4, x is the
  // origin plus 15 and the width is 30.6 rounded to 31. The width is rounded from the difference,
  // not from the two rounded edges.
  const double s = a->scale();
  gint origin_x = 0, origin_y = 0;
  if (GdkWindow* w = gtk_widget_get_window(a->canvas())) {
    if (coords == ATK_XY_SCREEN) {
      gdk_window_get_origin(w, &origin_x, &origin_y);
    } else if (coords == ATK_XY_WINDOW) {
      GtkAllocation alloc;
      gtk_widget_get_allocation(a->canvas(), &alloc);
      origin_x = alloc.x, origin_y = alloc.y;
    }
  }
  *x = origin_x + static_cast<gint>(std::lround(n->bounds->x0 * s));
  *y = origin_y + static_cast<gint>(std::lround(n->bounds->y0 * s));
  *width = static_cast<gint>(std::lround((n->bounds->x1 - n->bounds->x0) * s));
  *height = static_cast<gint>(std::lround((n->bounds->y1 - n->bounds->y0) * s));
}

// TRUE says that the request was passed on, not that the focus moved. The FOCUSED state follows
// once an update brings a tree with the new focus id.
gboolean node_grab_focus(AtkComponent* component) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(ATK_OBJECT(component), &a);
  if (n == nullptr || n->disabled) return FALSE;
  a->request(A11yAction::focus, n->id);
  return TRUE;
}

void component_init(AtkComponentIface* iface) {
  iface->get_extents = node_get_extents;
  iface->grab_focus = node_grab_focus;
}

gint node_n_actions(AtkAction* action) {
  const A11yNode* n = node_of(ATK_OBJECT(action));
  return n != nullptr ? static_cast<gint>(n->actions.size()) : 0;
}

// The index is a position in the node's actions, the same one node_do_action takes: with the
// actions focus and click, 1 is click.
const gchar* node_action_name(AtkAction* action, gint i) {
  const A11yNode* n = node_of(ATK_OBJECT(action));
  if (n == nullptr || i < 0 || static_cast<std::size_t>(i) >= n->actions.size()) return nullptr;
  return action_name(n->actions[i]);
}

gboolean node_do_action(AtkAction* action, gint i) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(ATK_OBJECT(action), &a);
  // The index comes from a client, so it is checked against the current node before use.
  if (n == nullptr || i < 0 || static_cast<std::size_t>(i) >= n->actions.size()) return FALSE;
  a->request(n->actions[i], n->id);
  return TRUE;
}

void action_init(AtkActionIface* iface) {
  iface->get_n_actions = node_n_actions;
  iface->get_name = node_action_name;
  // The localized name is the same fixed English word.
  iface->get_localized_name = node_action_name;
  iface->do_action = node_do_action;
}

// Sliders: the value is a text (a time); a new value above or below the
// current one is one step up or down.
void node_value_and_text(AtkValue* value, gdouble* current, gchar** text) {
  const A11yNode* n = node_of(ATK_OBJECT(value));
  // The number always reads 0, the middle of the range -1 to 1, and the real value is in the text.
  // A client that sets a number is thus asking for a direction. The text is a copy that the caller
  // frees.
  if (current != nullptr) *current = 0;
  if (text != nullptr) *text = g_strdup(n != nullptr && n->value ? n->value->c_str() : "");
}

void node_set_value(AtkValue* value, gdouble new_value) {
  GtkA11yAdapter* a = nullptr;
  const A11yNode* n = node_of(ATK_OBJECT(value), &a);
  // Only the sign counts: 0.5 and 1 both ask for one increment, -1 for one decrement, and 0, the
  // value a client has just read, for nothing.
  if (n == nullptr || new_value == 0) return;
  a->request(new_value > 0 ? A11yAction::increment : A11yAction::decrement, n->id);
}

AtkRange* node_range(AtkValue*) {
  // The caller owns the range. It has to keep room on both sides of 0, or one direction could not
  // be asked for.
  return atk_range_new(-1, 1, nullptr);
}

void value_init(AtkValueIface* iface) {
  iface->get_value_and_text = node_value_and_text;
  iface->set_value = node_set_value;
  iface->get_range = node_range;
}

// Texts (the search field, static texts): their value, read only.
const std::string& text_of(AtkText* text) {
  // Something to refer to when there is no value; it is static because the caller gets a
  // reference.
  static const std::string empty;
  const A11yNode* n = node_of(ATK_OBJECT(text));
  return n != nullptr && n->value ? *n->value : empty;
}

// Offsets count characters, not bytes, and a negative end means the end of the text. For "Zoë 1",
// with 5 characters in 6 bytes, start 2 and end -1 become characters 2 to 5 and bytes 2 to 6,
// giving "ë 1". A start beyond the end is pulled back to it and gives an empty string. The caller
// frees the copy.
gchar* node_text(AtkText* text, gint start, gint end) {
  const std::string& s = text_of(text);
  const glong count = g_utf8_strlen(s.c_str(), -1);
  if (end < 0 || end > count) end = static_cast<gint>(count);
  start = std::clamp<gint>(start, 0, end);
  const gchar* from = g_utf8_offset_to_pointer(s.c_str(), start);
  const gchar* to = g_utf8_offset_to_pointer(s.c_str(), end);
  return g_strndup(from, to - from);
}

gint node_character_count(AtkText* text) {
  return static_cast<gint>(g_utf8_strlen(text_of(text).c_str(), -1));
}

gint node_caret_offset(AtkText*) {
  // No caret position is reported, for the search field either.
  return -1;
}

void text_init(AtkTextIface* iface) {
  iface->get_text = node_text;
  iface->get_character_count = node_character_count;
  iface->get_caret_offset = node_caret_offset;
}

// Runs inside g_object_new, before make_object fills in the fields, so until then the object
// answers like a retired one.
static void zib_node_init(ZibNode* n) {
  n->adapter = nullptr;
  n->id = 0;
}

// The slider and text types inherit these answers and add only their own interface.
static void zib_node_class_init(ZibNodeClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = node_name;
  atk->get_description = node_description;
  atk->get_role = node_role;
  atk->get_n_children = node_n_children;
  atk->ref_child = node_ref_child;
  atk->get_parent = node_parent;
  atk->get_index_in_parent = node_index_in_parent;
  atk->ref_state_set = node_state_set;
}

// Both interfaces are inherited by the derived types, so sliders and texts also have a position, a
// focus request and actions.
G_DEFINE_TYPE_WITH_CODE(ZibNode, zib_node, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, action_init))

struct ZibValueNode {
  ZibNode parent;
};
struct ZibValueNodeClass {
  ZibNodeClass parent_class;
};
static void zib_value_node_init(ZibValueNode*) {}
static void zib_value_node_class_init(ZibValueNodeClass*) {}
// A type of its own because a GObject interface belongs to the whole type: on the plain node type,
// AtkValue would make every node look like a slider to clients.
G_DEFINE_TYPE_WITH_CODE(ZibValueNode, zib_value_node, zib_node_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, value_init))

struct ZibTextNode {
  ZibNode parent;
};
struct ZibTextNodeClass {
  ZibNodeClass parent_class;
};
static void zib_text_node_init(ZibTextNode*) {}
static void zib_text_node_class_init(ZibTextNodeClass*) {}
G_DEFINE_TYPE_WITH_CODE(ZibTextNode, zib_text_node, zib_node_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, text_init))

}  // namespace

// The role picks the type, and with it the interfaces, once: a node that keeps its id keeps this
// object over later updates. The reference from g_object_new passes to objects_.
AtkObject* GtkA11yAdapter::make_object(const A11yNode& node) {
  GType type = zib_node_get_type();
  if (node.role == A11yRole::slider) type = zib_value_node_get_type();
  if (node.role == A11yRole::search_field || node.role == A11yRole::label)
    type = zib_text_node_get_type();
  auto* object = ATK_OBJECT(g_object_new(type, nullptr));
  auto* n = reinterpret_cast<ZibNode*>(object);
  // Set before atk_object_initialize, so that the object can already answer for its node by then.
  n->adapter = this;
  n->id = node.id;
  atk_object_initialize(object, nullptr);
  return object;
}

// Puts the new tree and its objects fully in place before sending any signal, because a listener
// may ask back from inside one and must then see the new state. Objects of removed nodes are kept
// until the end, since the removal signals still carry them.
void GtkA11yAdapter::update(const A11yTree& tree) {
  // The old nodes are kept for the comparison below; the cleared map is then filled afresh.
  const std::map<std::uint64_t, A11yNode> old_nodes = std::move(nodes_);
  const std::uint64_t old_focus = tree_.focus;
  nodes_.clear();
  parents_.clear();
  // If an id occurs twice, emplace keeps the first node.
  for (const A11yNode& n : tree.nodes) nodes_.emplace(n.id, n);
  for (const A11yNode& n : tree.nodes)
    for (std::uint64_t child : n.children) parents_[child] = n.id;
  tree_ = tree;

  // Objects of nodes that left, then of nodes that came; kept ones stay the same.
  std::vector<AtkObject*> gone;
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (nodes_.contains(it->first)) {
      ++it;
    } else {
      // Only moved here from the map: the reference stays ours until retire drops it.
      gone.push_back(it->second);
      it = objects_.erase(it);
    }
  }
  for (const A11yNode& n : tree.nodes) {
    // The root is left out, as the canvas's accessible stands for it.
    if (n.id != tree.root && !objects_.contains(n.id)) objects_.emplace(n.id, make_object(n));
  }

  // Tell listeners: removed and added children, then what changed in a node.
  for (const A11yNode& n : tree.nodes) {
    // The object of this node, and the parent only as seen from its children. It is null for the
    // root once the widget is gone.
    AtkObject* parent = object(n.id);
    if (parent == nullptr) continue;
    auto old = old_nodes.find(n.id);
    const std::vector<std::uint64_t> none;
    // A new node has no earlier children, so all it has now are reported as added.
    const std::vector<std::uint64_t>& before = old != old_nodes.end() ? old->second.children : none;
    // Backwards, so that each index still fits a listener's list: from 5, 6, 7 to just 6, it
    // reports 7 at index 2 and then 5 at index 0. Forwards, 7 would already have moved to index 1.
    for (std::size_t i = before.size(); i-- > 0;) {
      if (std::ranges::find(n.children, before[i]) != n.children.end()) continue;
      auto was = std::ranges::find_if(
          gone, [&](AtkObject* o) { return reinterpret_cast<ZibNode*>(o)->id == before[i]; });
      // A child that moved to another parent is not among the gone objects, so its removal is sent
      // with a null object.
      g_signal_emit_by_name(parent, "children-changed::remove", static_cast<guint>(i),
                            was != gone.end() ? *was : nullptr);
    }
    // Forwards, with indexes of the final list: from 6 to 5, 6, 7, it reports 5 at index 0 and 7
    // at index 2. Kept children that only change their order send nothing.
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (std::ranges::find(before, n.children[i]) != before.end()) continue;
      g_signal_emit_by_name(parent, "children-changed::add", static_cast<guint>(i),
                            object(n.children[i]));
    }
    // A new node has no old state to compare. With the very first tree there are no old nodes at
    // all, and its status texts stay silent.
    if (old == old_nodes.end()) {
      // A status text that appears is spoken as it comes.
      if (n.live_polite && n.value && !old_nodes.empty())
        g_signal_emit_by_name(parent, "announcement", n.value->c_str());
      continue;
    }
    const A11yNode& was = old->second;
    // Compares what is spoken, so a text without a label that goes from "00:12" to "00:13" counts
    // as renamed, and is announced as well if it is live.
    if (spoken_name(was) != spoken_name(n)) {
      g_object_notify(G_OBJECT(parent), "accessible-name");
      if (n.live_polite && n.value) g_signal_emit_by_name(parent, "announcement", n.value->c_str());
    }
    // A state that no longer applies is sent as false.
    if (was.toggled != n.toggled)
      atk_object_notify_state_change(parent, ATK_STATE_CHECKED, n.toggled.value_or(false));
    if (was.selected != n.selected)
      atk_object_notify_state_change(parent, ATK_STATE_SELECTED, n.selected.value_or(false));
    if (was.disabled != n.disabled)
      atk_object_notify_state_change(parent, ATK_STATE_ENABLED, !n.disabled);
  }
  // Only now, after the removal signals that named these objects.
  for (AtkObject* o : gone) retire(o);

  // The first tree reports its focus even if the id equals the one held before.
  if (tree.focus != old_focus || old_nodes.empty()) {
    // If the node that had the focus left the tree, there is no object to tell, and only the new
    // one is notified.
    if (AtkObject* was = object(old_focus); was != nullptr && old_focus != tree.focus)
      atk_object_notify_state_change(was, ATK_STATE_FOCUSED, FALSE);
    if (AtkObject* now = object(tree.focus)) {
      atk_object_notify_state_change(now, ATK_STATE_FOCUSED, TRUE);
    }
  }
}

GtkWidget* new_accessible_canvas() {
  // As with other new widgets the reference is floating, and the container that takes the canvas
  // claims it.
  return GTK_WIDGET(g_object_new(zib_canvas_get_type(), nullptr));
}

// The caller owns the adapter, and destroying it detaches the canvas. The canvas should come from
// new_accessible_canvas(), since only that widget type has an accessible that looks for an
// adapter.
std::unique_ptr<A11yAdapter> attach_canvas_accessibility(GtkWidget* canvas, A11ySink sink) {
  return std::make_unique<GtkA11yAdapter>(canvas, std::move(sink));
}

}  // namespace zib::platform::gtk
