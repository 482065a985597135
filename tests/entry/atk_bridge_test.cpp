// The accessibility bridge of a real GTK window, in process: the drawing
// area's accessible stands for the root of the tree handed over, its nodes are
// ATK objects with names, roles, states, extents and actions, an update keeps
// the objects of unchanged nodes and retires the others, and actions only
// come back as requests.
#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace zib {
namespace {

using platform::A11yAction;
using platform::A11yNode;
using platform::A11yRequest;
using platform::A11yRole;

// Every element offers click and then focus, and that order is what makes action index 0 the click
// below. The bounds are two corners, so each element is 40 wide and 20 high in the tree's own
// units.
A11yNode element(std::uint64_t id, A11yRole role, std::string label, double x0) {
  A11yNode n;
  n.id = id;
  n.role = role;
  n.label = std::move(label);
  n.actions = {A11yAction::click, A11yAction::focus};
  n.bounds = platform::A11yRect{x0, 10, x0 + 40, 30};
  return n;
}

// The root comes first with id 1 and lists the elements as children in the order given, which is
// the order the ATK child indexes follow. Without a focus argument the focus rests on the root, so
// no element has it.
platform::A11yTree tree_of(std::vector<A11yNode> elements, std::uint64_t focus = 1) {
  platform::A11yTree t;
  A11yNode root;
  root.id = 1;
  root.role = A11yRole::window;
  root.label = "ZIB Audio Recorder";
  root.scale = 2;
  for (const A11yNode& e : elements) root.children.push_back(e.id);
  t.nodes.push_back(root);
  for (A11yNode& e : elements) t.nodes.push_back(std::move(e));
  t.focus = focus;
  return t;
}

// Members are destroyed in reverse order, so the adapter goes before its window and the window
// before the loop. The root pointer is borrowed from the widget and is not unreferenced here.
struct Bridge : ::testing::Test {
  std::unique_ptr<platform::EventLoop> loop;
  std::unique_ptr<platform::Window> window;
  std::unique_ptr<platform::A11yAdapter> adapter;
  std::vector<A11yRequest> requests;
  AtkObject* root = nullptr;

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
    auto made = platform::create_event_loop();
    ASSERT_TRUE(made);
    loop = std::move(*made);
    platform::WindowAttributes a;
    a.title = "bridge test";
    a.width = 300;
    a.height = 100;
    a.visible = false;
    auto w = loop->create_window(a);
    ASSERT_TRUE(w);
    window = std::move(*w);
    adapter = window->attach_accessibility([this](const A11yRequest& r) { requests.push_back(r); });
    ASSERT_TRUE(adapter);
    for (GList* l = gtk_window_list_toplevels(); l != nullptr; l = l->next) {
      // The window is found again by the title set above, so the two strings must match. g_strcmp0
      // also copes with a toplevel that has no title.
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "bridge test") == 0)
        root = gtk_widget_get_accessible(gtk_bin_get_child(GTK_BIN(l->data)));
    }
    ASSERT_NE(root, nullptr);
  }
};

// The state set arrives as a new reference, so the answer is taken out before the set is released.
bool has_state(AtkObject* o, AtkStateType s) {
  AtkStateSet* set = atk_object_ref_state_set(o);
  const bool on = atk_state_set_contains_state(set, s);
  g_object_unref(set);
  return on;
}

TEST_F(Bridge, AsleepUntilAskedThenShowsTheTreeAndKeepsUnchangedObjects) {
  EXPECT_FALSE(adapter->active());
  // This first query is what wakes the adapter. It finds no children yet, but files the request
  // for a tree before it returns, without the event loop running.
  EXPECT_EQ(atk_object_get_n_accessible_children(root), 0);
  EXPECT_TRUE(adapter->active());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, A11yRequest::Kind::tree);

  A11yNode toggle = element(0x4000000000000011, A11yRole::button, "Auto-trim", 100);
  toggle.toggled = true;
  adapter->update(tree_of({element(0x4000000000000010, A11yRole::button, "Record", 10), toggle,
                           element(0x4000000000000012, A11yRole::slider, "Trim start, 0:00", 200)},
                          0x4000000000000010));
  EXPECT_STREQ(atk_object_get_name(root), "ZIB Audio Recorder");
  ASSERT_EQ(atk_object_get_n_accessible_children(root), 3);
  // These references are held to the end of the test, so the toggle's object can still be asked
  // for its state after its node has gone.
  AtkObject* record = atk_object_ref_accessible_child(root, 0);
  AtkObject* autotrim = atk_object_ref_accessible_child(root, 1);
  AtkObject* slider = atk_object_ref_accessible_child(root, 2);
  EXPECT_STREQ(atk_object_get_name(record), "Record");
  EXPECT_EQ(atk_object_get_role(record), ATK_ROLE_PUSH_BUTTON);
  EXPECT_TRUE(has_state(record, ATK_STATE_FOCUSED));
  EXPECT_EQ(atk_object_get_role(autotrim), ATK_ROLE_TOGGLE_BUTTON);
  EXPECT_TRUE(has_state(autotrim, ATK_STATE_CHECKED));
  EXPECT_TRUE(ATK_IS_VALUE(slider));
  EXPECT_FALSE(ATK_IS_VALUE(record));
  EXPECT_EQ(atk_object_get_parent(record), root);
  EXPECT_EQ(atk_object_get_index_in_parent(autotrim), 1);

  // Extents in device pixels (scale 2) inside the window.
  gint x, y, w, h;
  // The toggle's corners are (100, 10) and (140, 30). Times the root's scale of 2, that gives x
  // 200, y 20, width 80 and height 40.
  atk_component_get_extents(ATK_COMPONENT(autotrim), &x, &y, &w, &h, ATK_XY_WINDOW);
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(w, 80);
  EXPECT_EQ(h, 40);

  ASSERT_EQ(atk_action_get_n_actions(ATK_ACTION(record)), 2);
  EXPECT_STREQ(atk_action_get_name(ATK_ACTION(record), 0), "click");
  EXPECT_TRUE(atk_action_do_action(ATK_ACTION(record), 0));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].kind, A11yRequest::Kind::action);
  EXPECT_EQ(requests[1].action, A11yAction::click);
  EXPECT_EQ(requests[1].target, 0x4000000000000010u);
  // The node carries no number of its own, and setting 1 is expected to come back as a single
  // increment request.
  atk_value_set_value(ATK_VALUE(slider), 1);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].action, A11yAction::increment);

  // The toggle leaves: one removal, its object is defunct, the others stay.
  int removed = 0;
  // Connected only after the first update, so the count covers just the second one.
  g_signal_connect(
      root, "children-changed::remove",
      G_CALLBACK(+[](AtkObject*, guint, gpointer, gpointer count) { ++*static_cast<int*>(count); }),
      &removed);
  // Record keeps its id but changes its label, so its object must survive with a new name. Focus
  // falls back to the root, which takes the focused state from it.
  adapter->update(
      tree_of({element(0x4000000000000010, A11yRole::button, "Stop and keep", 10),
               element(0x4000000000000012, A11yRole::slider, "Trim start, 0:00", 200)}));
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(has_state(autotrim, ATK_STATE_DEFUNCT));
  AtkObject* record_again = atk_object_ref_accessible_child(root, 0);
  EXPECT_EQ(record_again, record);
  EXPECT_STREQ(atk_object_get_name(record), "Stop and keep");
  EXPECT_FALSE(has_state(record, ATK_STATE_FOCUSED));
  // record and record_again are the same object but hold one reference each, so it is released
  // twice.
  for (AtkObject* o : {record, autotrim, slider, record_again}) g_object_unref(o);
}

TEST_F(Bridge, AStatusTextThatAppearsIsAnnounced) {
  std::vector<std::string> spoken;
  // The lookup gives 0 when ATK has no such signal, and the test then stops before hooking it.
  const guint signal = g_signal_lookup("announcement", ATK_TYPE_OBJECT);
  ASSERT_NE(signal, 0u);
  // An emission hook sees the signal from any object, so the test need not know which one
  // announces.
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      +[](GSignalInvocationHint*, guint n, const GValue* values, gpointer out) -> gboolean {
        // The first value is the emitting object and the second is the announced text.
        if (n >= 2)
          static_cast<std::vector<std::string>*>(out)->push_back(g_value_get_string(&values[1]));
        // TRUE keeps the hook installed for further announcements, so a repeated one would show up
        // in the comparison.
        return TRUE;
      },
      &spoken, nullptr);
  (void)atk_object_get_n_accessible_children(root);
  // The first tree has no status, so the next update makes it appear.
  adapter->update(tree_of({element(0x4000000000000010, A11yRole::button, "Record", 10)}));
  A11yNode status;
  status.id = 3;
  status.role = A11yRole::label;
  status.value = "Moved to Recycle Bin, Take 2";
  status.live_polite = true;
  adapter->update(tree_of({element(0x4000000000000010, A11yRole::button, "Record", 10), status}));
  // The hook writes to a local vector, so it must be gone before the test returns.
  g_signal_remove_emission_hook(signal, hook);
  EXPECT_EQ(spoken, (std::vector<std::string>{"Moved to Recycle Bin, Take 2"}));
  AtkObject* text = atk_object_ref_accessible_child(root, 1);
  ASSERT_TRUE(ATK_IS_TEXT(text));
  // An end offset of -1 reads to the end of the text, and the caller frees the returned string.
  gchar* read = atk_text_get_text(ATK_TEXT(text), 0, -1);
  EXPECT_STREQ(read, "Moved to Recycle Bin, Take 2");
  g_free(read);
  g_object_unref(text);
}

}  // namespace
}  // namespace zib
