// The alert card: its height from its texts, its button widths, its regions and
// its picture (committed PNGs in tests/draw/golden, rewritten with
// ZIB_UPDATE_GOLDENS=1; a failure leaves the actual picture in the build's
// test-output/draw folder).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "draw/alert_card.h"
#include "render/command_info.h"
#include "render/png.h"
#include "render/rasterise.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Lays out alert cards with a hermetic text engine, checks their measurements, and compares their
// pictures with committed images. A card input goes through layout_alert_card, which fills a
// display list and the hit regions and returns the height. height_of keeps the height and, on
// request, the regions, while render passes the display list on to the rasteriser. The engine is
// shared by all tests, and expected widths are measured with it too, so they follow its font.
TextEngine& engine() {
  return testing_support::hermetic_engine();
}

// Without the last two arguments this is a card with a single OK button.
AlertCardInput card(std::string title, std::string body,
                    std::optional<std::string> second = std::nullopt, std::string first = "OK") {
  AlertCardInput c;
  c.title = std::move(title);
  c.body = std::move(body);
  c.first_label = std::move(first);
  c.second_label = std::move(second);
  return c;
}

// Regions are added to the caller's vector when one is given, and otherwise to a local one that is
// dropped.
double height_of(const AlertCardInput& c, std::vector<HitRegion>* regions = nullptr) {
  DisplayList list;
  std::vector<HitRegion> own;
  return layout_alert_card(list, engine(), regions ? *regions : own, c);
}

double label_width(std::string_view s) {
  return layout_text(engine(), s, 16, 0, false)->width;
}

TEST(AlertCard, ItsHeightFollowsItsLines) {
  // 24 + 24 + 8 + 19 (38.4 rounds to 38, halved) + 24 + 48 + 24.
  EXPECT_EQ(height_of(card("Couldn\u2019t export", "The disk is full.")), 171);
  EXPECT_EQ(height_of(card("Couldn\u2019t export", "")), 171);  // an empty body is a line too
  const std::string long_body(
      "The recording stopped because the disk is full. What ZIB recorded until then is kept "
      "as a clip, and you can free some space and try again.");
  // 352 is the width between the margins, from 24 to 376.
  const std::uint32_t lines = count_text_lines(engine(), long_body, 16, 352);
  // Makes sure the body really wraps; with one line this would only repeat the checks above.
  ASSERT_GE(lines, 2u);
  // Rounding comes before halving, so heights can end in a half: two lines give 76.8, rounded to
  // 77 and halved to 38.5, for a height of 190.5.
  EXPECT_EQ(height_of(card("Recording stopped", long_body)),
            24 + 24 + 8 + std::round(lines * 38.4) / 2 + 24 + 48 + 24);
}

TEST(AlertCard, ALongLabelWidensItsButton) {
  const std::string wide_first = "Send the report to the maker";
  const std::string wide_second = "Keep it on this computer only";
  // A button needs its label's width plus 40. Two equal buttons share 352 less a gap of 8, which
  // is 172 each, so both labels must need more than that for the cases to mean anything.
  ASSERT_GT(label_width(wide_first) + 40, 172);
  ASSERT_GT(label_width(wide_second) + 40, 172);
  // The widths of a pair add up to 344, so whatever one button takes beyond 172 is lost by the
  // other.
  const double w1 = label_width(wide_first) + 40, w2 = label_width(wide_second) + 40;
  struct Case {
    std::string first;
    std::optional<std::string> second;
    std::vector<double> widths;
  };
  for (const Case& c : std::vector<Case>{
           {"OK", std::nullopt, {352}},
           {"Send", "Not now", {172, 172}},
           {wide_first, "Not now", {w1, 344 - w1}},
           {"Send", wide_second, {344 - w2, w2}},
           {wide_first, wide_second, {w1, 344 - w1}},  // the first wins
       }) {
    EXPECT_EQ(alert_button_widths(engine(), card("T", "B", c.second, c.first)), c.widths)
        << c.first;
  }
}

TEST(AlertCard, ItsButtonsAreRegionsAndAccessibleItems) {
  std::vector<HitRegion> regions;
  const double h = height_of(card("Send a report?", "", "Not now", "Send"), &regions);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].element.kind, UiKind::AlertFirst);
  EXPECT_EQ(regions[1].element.kind, UiKind::AlertSecond);
  // Margin 24 plus 172 gives 196, the gap of 8 gives 204, and another 172 gives 376.
  EXPECT_EQ(regions[0].x0, 24);
  EXPECT_EQ(regions[0].x1, 196);
  EXPECT_EQ(regions[1].x0, 204);
  EXPECT_EQ(regions[1].x1, 376);
  // The buttons are 48 high and end 24 above the card's lower edge, however tall the text makes
  // it.
  EXPECT_EQ(regions[0].y1, h - 24);
  EXPECT_EQ(regions[0].y1 - regions[0].y0, 48);

  auto items = alert_button_items(regions, "Send", "Not now");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "Send");
  EXPECT_EQ(items[1].label, "Not now");
  EXPECT_EQ(items[1].rect, (Rect{204, regions[1].y0, 376, h - 24}));
  // Without a second label a second region reads as nothing.
  EXPECT_EQ(alert_button_items(regions, "OK", std::nullopt).size(), 1u);
}

Pixmap render(const AlertCardInput& c, double scale) {
  DisplayList list;
  std::vector<HitRegion> regions;
  const double h = layout_alert_card(list, engine(), regions, c);
  std::vector<Rect> bounds;
  // One rectangle per command and in the same order, since the rasteriser gets the two lists side
  // by side.
  for (const auto& command : list.commands) bounds.push_back(command_bounds(command));
  // The layout stays unscaled and only the picture grows: a card 171 high becomes 256.5 at 1.5,
  // rounded to 257 pixels.
  return rasterise_region(list.commands, bounds, 0, 0,
                          std::uint16_t(std::lround(kAlertCardWidthPx * scale)),
                          std::uint16_t(std::lround(h * scale)), scale);
}

struct GoldenCard {
  const char* name;
  AlertCardInput input;
  double scale;
};

class AlertCardGolden : public ::testing::TestWithParam<GoldenCard> {};

TEST_P(AlertCardGolden, MatchesCommittedImage) {
  const GoldenCard& c = GetParam();
  const std::string name = fmt::format("alert_{}@{}x", c.name, c.scale == 1 ? "1" : "1.5");
  const Pixmap actual = render(c.input, c.scale);
  const fs::path golden = fs::path(ZIB_SOURCE_DIR) / "tests/draw/golden" / (name + ".png");
  // The image is written and the test skipped, so a rewriting run isn't counted as a successful
  // comparison.
  if (std::getenv("ZIB_UPDATE_GOLDENS")) {
    ASSERT_TRUE(write_png(actual, golden).has_value());
    GTEST_SKIP() << "rewrote " << golden;
  }
  auto expected = read_png(golden);
  ASSERT_TRUE(expected.has_value()) << golden << ": " << expected.error().text;
  // The sizes must agree before the loop below, which uses the same index for both pictures.
  ASSERT_EQ(expected->width(), actual.width());
  ASSERT_EQ(expected->height(), actual.height());
  int worst = 0;
  for (std::size_t i = 0; i < actual.pixels().size(); ++i)
    worst = std::max(worst, std::abs(int(actual.pixels()[i]) - int(expected->pixels()[i])));
  // A difference of up to 2 in a channel value is accepted; beyond that the actual picture is
  // saved for comparison by eye.
  if (worst > 2) {
    const fs::path dir = fs::path(ZIB_BINARY_DIR) / "test-output" / "draw";
    fs::create_directories(dir);
    (void)write_png(actual, dir / (name + ".actual.png"));
    ADD_FAILURE() << "pixels differ by up to " << worst << "; see " << dir;
  }
}

AlertCardInput hovered_two_buttons() {
  AlertCardInput c = card("Send a report to help fix it?",
                          "ZIB quit unexpectedly last time. The report holds no audio and no "
                          "names of your clips.",
                          "Not now", "Send report");
  // Hovers the second button, so the pictures cover the highlighted look as well as the plain one.
  c.hovered = UiElement::of(UiKind::AlertSecond);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cards, AlertCardGolden,
    ::testing::Values(
        GoldenCard{"one_button",
                   card("Couldn\u2019t start recording", "No sound server is running."), 1},
        GoldenCard{"one_button",
                   card("Couldn\u2019t start recording", "No sound server is running."), 1.5},
        GoldenCard{"two_buttons", hovered_two_buttons(), 1},
        GoldenCard{"two_buttons", hovered_two_buttons(), 1.5}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so 1.5 is written
      // as "1_5x", unlike in the image file's name.
      return fmt::format("{}_{}", info.param.name, info.param.scale == 1 ? "1x" : "1_5x");
    });

}  // namespace
}  // namespace zib
