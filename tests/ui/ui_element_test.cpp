/*
 * Checks the values that name parts of the interface: their printable text, their numeric node
 * ids, their equality, and the search for the element under a point. An element is a kind plus,
 * for some kinds, an index, a handle side or a text, and the factory functions used here fill in
 * what the kind needs. The text, id and equality checks work on single elements. Hit testing works
 * on a list of rectangles that each carry an element, where the order of the list decides which
 * one wins.
 */
#include <gtest/gtest.h>

#include "ui/ui_element.h"

namespace zib {
namespace {

TEST(UiElement, PrintableTexts) {
  struct Case {
    UiElement element;
    std::string text;
  };
  const Case cases[] = {
      {UiElement::of(UiKind::ZoomRow), "ZoomRow"},
      {UiElement::of(UiKind::ToastCard), "ToastCard"},
      {UiElement::indexed(UiKind::Row, 3), "Row(3)"},
      {UiElement::indexed(UiKind::ShareItem, 12), "ShareItem(12)"},
      {UiElement::handle(HandleSide::Start), "Handle(Start)"},
      {UiElement::handle(HandleSide::End), "Handle(End)"},
      {UiElement::app("org.example.Player"), "App(\"org.example.Player\")"},
      {UiElement::input("say \"hi\"\\"), "Input(\"say \\\"hi\\\"\\\\\")"},
      {UiElement::app(std::string("a\tb\r\nc\0d", 8)), "App(\"a\\tb\\r\\nc\\0d\")"},
      {UiElement::app("x\u0007\u200by\u2028Grüße ♭"), "App(\"x\\u{7}\\u{200b}y\\u{2028}Grüße ♭\")"},
      {UiElement::app("bad\xff"), "App(\"bad\\u{fffd}\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(element_text(c.element), c.text);
  EXPECT_EQ(side_name(HandleSide::End), "End");
}

TEST(UiElement, NodeIdsAreStableAndDistinct) {
  // The ids are pinned as literal numbers, so any change to how they are computed fails here even
  // if they stay distinct. Upper and lower case "A" differ, and so do an app and an input with the
  // same text.
  EXPECT_EQ(node_id_for_element(UiElement::of(UiKind::Search)), 5528925314354645232ULL);
  EXPECT_EQ(node_id_for_element(UiElement::of(UiKind::Record)), 0x42a804ced78915ecULL);
  EXPECT_EQ(node_id_for_element(UiElement::indexed(UiKind::Row, 3)), 0x6f376a7395b76eefULL);
  EXPECT_EQ(node_id_for_element(UiElement::handle(HandleSide::Start)), 0x548efffd9876f9d7ULL);
  EXPECT_EQ(node_id_for_element(UiElement::handle(HandleSide::End)), 0x67b6765c50fd570eULL);
  EXPECT_EQ(node_id_for_element(UiElement::app("A")), 0x5196a87d0b758426ULL);
  EXPECT_EQ(node_id_for_element(UiElement::app("a")), 0x669f14098e644bf7ULL);
  EXPECT_EQ(node_id_for_element(UiElement::input("A")), 0x7e22c8a26024cda7ULL);
  // Every id has bit 62 set and bit 63 clear; a quote in a text changes the id.
  for (int k = 0; k <= int(UiKind::ToastCard); ++k) {
    const std::uint64_t id = node_id_for_element(UiElement::of(UiKind(k)));
    EXPECT_EQ(id >> 62, 1u) << k;
  }
  EXPECT_NE(node_id_for_element(UiElement::app("a\"b")), node_id_for_element(UiElement::app("ab")));
  // The same index under two kinds must not share an id, so the kind has to take part in it.
  EXPECT_NE(node_id_for_element(UiElement::indexed(UiKind::Row, 3)),
            node_id_for_element(UiElement::indexed(UiKind::ChordRow, 3)));
}

TEST(UiElement, EqualityLooksOnlyAtTheKindsPayload) {
  EXPECT_TRUE(element_eq(UiElement::app("A"), UiElement::app("A")));
  EXPECT_FALSE(element_eq(UiElement::app("A"), UiElement::app("a")));
  EXPECT_FALSE(element_eq(UiElement::app("A"), UiElement::input("A")));
  EXPECT_FALSE(
      element_eq(UiElement::handle(HandleSide::Start), UiElement::handle(HandleSide::End)));
  EXPECT_FALSE(element_eq(UiElement::indexed(UiKind::Row, 1), UiElement::indexed(UiKind::Row, 2)));
  UiElement play = UiElement::of(UiKind::Play);
  play.index = 7;  // ignored: Play carries nothing
  EXPECT_TRUE(element_eq(play, UiElement::of(UiKind::Play)));
  // Two empty optionals count as equal, while an empty one never equals an element.
  const std::optional<UiElement> none;
  EXPECT_TRUE(element_eq(none, none));
  EXPECT_FALSE(element_eq(none, std::optional<UiElement>(play)));
  UiElement original = UiElement::app("id");
  // The clone owns its text, so changing the original afterwards must not reach it.
  UiElement copy = clone_element(original);
  original.text = "changed";
  EXPECT_EQ(copy.text, "id");
}

TEST(UiElement, HitTestingTakesTheLastContainingRegion) {
  // The four numbers are left, top, right and bottom, not width and height. The list runs from
  // bottom to top: Scrim covers the three regions before it, and only Row lies above Scrim.
  const std::vector<HitRegion> regions = {
      {0, 0, 100, 100, UiElement::of(UiKind::Waveform)},
      {10, 10, 20, 20, UiElement::of(UiKind::Play)},
      {50, 50, 50, 80, UiElement::of(UiKind::Record)},  // no width: never hit
      {0, 0, 200, 200, UiElement::of(UiKind::Scrim)},
      {30, 30, 40, 40, UiElement::indexed(UiKind::Row, 2)},
  };
  struct Case {
    double x, y;
    std::optional<UiKind> kind;
  };
  // Row covers 30 up to but not including 40 on both axes, so 39.99 hits it and 40 falls through
  // to Scrim. The point (15, 15) also lies in Waveform and Play, yet Scrim comes later and wins.
  // At x = 200 even Scrim has ended.
  for (const Case& c :
       {Case{30, 30, UiKind::Row}, Case{39.99, 39.99, UiKind::Row}, Case{40, 35, UiKind::Scrim},
        Case{35, 40, UiKind::Scrim}, Case{15, 15, UiKind::Scrim}, Case{50, 60, UiKind::Scrim},
        Case{200, 10, std::nullopt}, Case{-1, 10, std::nullopt}}) {
    const auto hit = hit_test(regions, c.x, c.y);
    // This has to stop the test on a mismatch, because the kind is dereferenced below whenever
    // there is a hit.
    ASSERT_EQ(hit.has_value(), c.kind.has_value()) << c.x << "," << c.y;
    if (hit) {
      EXPECT_EQ(hit->kind, *c.kind) << c.x << "," << c.y;
    }
  }
  // Leaves out Scrim and Row, so that the small Play region can be tested against the Waveform
  // under it.
  const std::vector<HitRegion> base(regions.begin(), regions.begin() + 3);
  EXPECT_EQ(hit_test(base, 15, 15)->kind, UiKind::Play);      // pushed later, smaller, on top
  EXPECT_EQ(hit_test(base, 20, 15)->kind, UiKind::Waveform);  // right edge is outside
  EXPECT_EQ(hit_test(base, 10, 10)->kind, UiKind::Play);      // left and top edges inside
}

}  // namespace
}  // namespace zib
