/*
 * Checks how the hit regions of the last drawn frame become an accessibility tree: which elements
 * get nodes, how they are grouped and ordered, and where the focus lands. The main-view tests fill
 * `last_hit_regions` by hand, call `build_a11y_tree` and compare child ids with those from
 * `node_id_for_element`, so no window is needed. The popup test passes its text and buttons
 * directly to `build_popup_tree`. Some tests build again after changing the same app, so each
 * later result rests on the state left by the earlier steps.
 */
#include "a11y/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zib {
namespace {

using platform::A11yNode;
using platform::A11yTree;

// A right or bottom edge of 0 means "not given" and yields a 10-unit side, which suits tests where
// just the position matters.
HitRegion region(UiElement e, double x0, double y0, double x1 = 0, double y1 = 0) {
  return {x0, y0, x1 ? x1 : x0 + 10, y1 ? y1 : y0 + 10, std::move(e)};
}

// The result refers into `tree.nodes`, so the tree must outlive it; bind the tree to a variable
// before calling this.
const A11yNode& node(const A11yTree& tree, std::uint64_t id) {
  auto it = std::ranges::find(tree.nodes, id, &A11yNode::id);
  EXPECT_NE(it, tree.nodes.end()) << id;
  return *it;
}

std::uint64_t id_of(UiElement e) {
  return node_id_for_element(e);
}

// Two one-minute clips with the second selected, so a focus on row 1 shows that the selection was
// followed and not simply the first row taken.
struct MainTree : ::testing::Test {
  AppState app;
  void SetUp() override {
    for (const char* title : {"One", "Two"}) {
      Recording r;
      r.id = title;
      r.title = title;
      r.duration = 60;
      app.library.records.push_back(r);
    }
    app.selected = 1;
  }
};

TEST_F(MainTree, GroupsRowsUnderTheListAfterTheTopBarAndKeepsFirstRegions) {
  // The second Waveform region and the unlabelled ZoomRow are there to be dropped: eight regions
  // leave six elements with nodes.
  app.last_hit_regions = {region(UiElement::of(UiKind::ListIcon), 0, 0),
                          region(UiElement::of(UiKind::Record), 100, 0),
                          region(UiElement::indexed(UiKind::Row, 0), 0, 100),
                          region(UiElement::indexed(UiKind::Row, 1), 0, 150),
                          region(UiElement::of(UiKind::Waveform), 300, 100, 900, 300),
                          region(UiElement::of(UiKind::Waveform), 300, 400, 900, 500),
                          region(UiElement::of(UiKind::Play), 300, 600),
                          region(UiElement::of(UiKind::ZoomRow), 300, 80)};
  const A11yTree tree = build_a11y_tree(app, 2.0);
  ASSERT_EQ(tree.nodes.front().id, kA11yWindowNode);
  EXPECT_EQ(tree.nodes.front().label, "ZIB Audio Recorder");
  // The scale is reported on the window node, while the bounds checked below stay exactly as the
  // region gave them.
  EXPECT_EQ(tree.nodes.front().scale, 2.0);
  EXPECT_EQ(tree.nodes.front().children,
            (std::vector<std::uint64_t>{id_of(UiElement::of(UiKind::ListIcon)),
                                        id_of(UiElement::of(UiKind::Record)), kA11yClipListNode,
                                        id_of(UiElement::of(UiKind::Waveform)),
                                        id_of(UiElement::of(UiKind::Play))}));
  EXPECT_EQ(node(tree, kA11yClipListNode).children,
            (std::vector<std::uint64_t>{id_of(UiElement::indexed(UiKind::Row, 0)),
                                        id_of(UiElement::indexed(UiKind::Row, 1))}));
  const A11yNode& wave = node(tree, id_of(UiElement::of(UiKind::Waveform)));
  // Both Waveform regions map to one id, so the first region's rectangle must win over the one at
  // y 400.
  EXPECT_EQ(wave.bounds, (platform::A11yRect{300, 100, 900, 300}));
  EXPECT_NE(std::ranges::find(wave.actions, platform::A11yAction::show_context_menu),
            wave.actions.end());
  // Every id once: ZoomRow has no label and no node.
  std::vector<std::uint64_t> ids;
  for (const A11yNode& n : tree.nodes) ids.push_back(n.id);
  std::ranges::sort(ids);
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
  // Window and list nodes plus six elements make 8. `app.a11y.nodes`, filled by the build, holds
  // the six elements without the two structural nodes.
  EXPECT_EQ(tree.nodes.size(), 8u);
  EXPECT_EQ(app.a11y.nodes.size(), 6u);
  // The selected clip's row holds the focus.
  EXPECT_EQ(tree.focus, id_of(UiElement::indexed(UiKind::Row, 1)));
}

TEST_F(MainTree, AnOpenMenuHidesTheMainViewAndItsTexts) {
  // The line break in the toast text is deliberate: it must come out as a comma and a space in the
  // status value below.
  app.toast_card = Toast{"Moved to Recycle Bin\nOne", {}};
  app.last_hit_regions = {region(UiElement::of(UiKind::Record), 100, 0),
                          region(UiElement::indexed(UiKind::Row, 0), 0, 100),
                          region(UiElement::of(UiKind::ExportCopy), 400, 300),
                          region(UiElement::of(UiKind::ExportAudio), 400, 340)};
  const A11yTree tree = build_a11y_tree(app, 1.0);
  EXPECT_EQ(tree.nodes.front().children,
            (std::vector<std::uint64_t>{id_of(UiElement::of(UiKind::ExportCopy)),
                                        id_of(UiElement::of(UiKind::ExportAudio))}));
  // The window and two menu items are all that remain, so the toast has no status node either. Row
  // 1 is selected but hidden behind the menu, which leaves the window as the focus.
  EXPECT_EQ(tree.nodes.size(), 3u);
  EXPECT_EQ(tree.focus, kA11yWindowNode);

  // Cutting the list to two regions removes the menu items, which closes the menu as far as the
  // tree is concerned; the toast is still set and now gets its node.
  app.last_hit_regions.resize(2);
  const A11yTree plain = build_a11y_tree(app, 1.0);
  const A11yNode& status = node(plain, kA11yStatusNode);
  EXPECT_EQ(status.value, "Moved to Recycle Bin, One");
  EXPECT_TRUE(status.live_polite);
  EXPECT_EQ(plain.nodes.front().children.back(), kA11yStatusNode);
  // With no top-bar element the list comes first.
  app.last_hit_regions = {region(UiElement::indexed(UiKind::Row, 0), 0, 100)};
  EXPECT_EQ(build_a11y_tree(app, 1.0).nodes.front().children.front(), kA11yClipListNode);
}

TEST_F(MainTree, ReadingOrderByGroupThenFourPixelRowsThenColumns) {
  auto less = [](double ya, double xa, double yb, double xb) {
    return a11y_reading_order_less(region(UiElement::of(UiKind::Play), xa, ya),
                                   region(UiElement::of(UiKind::Delete), xb, yb));
  };
  // 1.9 / 4 is 0.475 and rounds to row 0, the same as y 0, so x decides. Comparing raw y values
  // would reverse this pair and the next.
  EXPECT_TRUE(less(1.9, 0, 0, 50));  // one row: left to right
  EXPECT_FALSE(less(0, 50, 1.9, 0));
  EXPECT_FALSE(less(2, 0, 0, 50));  // 2 / 4 rounds up: the next row
  // The top-bar group outranks position: Record at 900, 900 still reads before a list row at 0, 0.
  EXPECT_TRUE(a11y_reading_order_less(region(UiElement::of(UiKind::Record), 900, 900),
                                      region(UiElement::indexed(UiKind::Row, 0), 0, 0)));
}

TEST_F(MainTree, ChordsFormAGroupWhereTheFirstChordReads) {
  Recording& clip = app.library.records[1];
  clip.chords = std::vector<VoicedChordSpan>{{{"C", 0, 1}, {}}, {{"G", 1, 2}, {}}};
  // Chord 7 has a region but no chord behind it, as a stale frame might leave; it must be skipped
  // rather than looked up.
  app.last_hit_regions = {region(UiElement::of(UiKind::Waveform), 0, 100),
                          region(UiElement::indexed(UiKind::Chord, 0), 0, 300),
                          region(UiElement::indexed(UiKind::Chord, 1), 50, 300),
                          region(UiElement::indexed(UiKind::Chord, 7), 90, 300),
                          region(UiElement::of(UiKind::Play), 0, 500)};
  const A11yTree tree = build_a11y_tree(app, 1.0);
  EXPECT_EQ(tree.nodes.front().children,
            (std::vector<std::uint64_t>{id_of(UiElement::of(UiKind::Waveform)), kA11yChordsNode,
                                        id_of(UiElement::of(UiKind::Play))}));
  const A11yNode& chords = node(tree, kA11yChordsNode);
  EXPECT_EQ(chords.label, "Chords");
  ASSERT_EQ(chords.children.size(), 2u);  // chord 7 is beyond the clip's chords
  EXPECT_EQ(node(tree, chords.children[1]).label, "G");
}

TEST_F(MainTree, FocusFallsBackFromAVanishedNode) {
  app.last_hit_regions = {region(UiElement::of(UiKind::Record), 100, 0),
                          region(UiElement::indexed(UiKind::Row, 1), 0, 100)};
  // A focus set earlier is kept while its element still has a node, even though a different row is
  // selected.
  app.a11y.focus = id_of(UiElement::of(UiKind::Record));
  EXPECT_EQ(build_a11y_tree(app, 1.0).focus, *app.a11y.focus);
  // Export has no region here, so the focus moves to the selected clip's row, and to the window
  // once nothing is selected.
  app.a11y.focus = id_of(UiElement::of(UiKind::Export));
  EXPECT_EQ(build_a11y_tree(app, 1.0).focus, id_of(UiElement::indexed(UiKind::Row, 1)));
  app.selected.reset();
  EXPECT_EQ(build_a11y_tree(app, 1.0).focus, kA11yWindowNode);
}

TEST(PopupTree, DialogTextAndButtonsFocusTheFirstButton) {
  std::vector<AlertButtonItem> items = {
      {"Delete", UiElement::of(UiKind::AlertFirst), {24, 100, 196, 148}},
      {"Keep", UiElement::of(UiKind::AlertSecond), {204, 100, 376, 148}}};
  const A11yTree tree = build_popup_tree("Delete\u00A0it?", "It goes.", items, 1.5);
  // Dialog, body text and two buttons. The order is fixed, since the checks below index into
  // `nodes`: the dialog comes first and its text second.
  ASSERT_EQ(tree.nodes.size(), 4u);
  EXPECT_EQ(tree.nodes[0].role, platform::A11yRole::dialog);
  EXPECT_EQ(tree.nodes[0].label, "Delete it?");
  EXPECT_EQ(tree.nodes[0].children,
            (std::vector<std::uint64_t>{kA11yStatusNode, id_of(items[0].element),
                                        id_of(items[1].element)}));
  EXPECT_EQ(tree.nodes[1].value, "It goes.");
  EXPECT_EQ(tree.focus, id_of(items[0].element));
  // An empty body gives no status node, and with no button to focus the root itself takes the
  // focus.
  const A11yTree bare = build_popup_tree("T", "", {}, 1);
  EXPECT_EQ(bare.nodes.size(), 1u);
  EXPECT_EQ(bare.focus, kA11yWindowNode);
}

}  // namespace
}  // namespace zib
