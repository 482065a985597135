// The update window's card: its height per phase, where the progress fill and
// the buttons go, and a golden picture of each phase (tests/draw/golden/update-*;
// ZIB_UPDATE_GOLDENS=1 rewrites them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "draw/palette.h"
#include "draw/update_card.h"
#include "render/command_info.h"
#include "render/png.h"
#include "render/rasterise.h"
#include "text/hermetic_engine.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

TextEngine& engine() {
  return testing_support::hermetic_engine();
}

// Only the texts that depend on the phase are set here; the tests fill in progress, notes and
// hover on the returned card.
UpdateCard card_in(UpdatePhase phase) {
  UpdateCard card;
  card.phase = phase;
  card.version_text = phase == UpdatePhase::available ? "1.6.0" : "1.5.1";
  card.version_line = phase == UpdatePhase::available ? "March 4, 2025. You have 1.5.1."
                                                      : "You have this\u00A0version.";
  if (phase == UpdatePhase::error) {
    card.error_text = "The update couldn\u2019t be installed. Try again\u00A0later.";
  }
  return card;
}

// The results of a single draw, kept together so that commands, hit regions and height belong to
// the same card.
struct Drawn {
  DisplayList list;
  std::vector<HitRegion> regions;
  double height = 0;
};

Drawn draw(const UpdateCard& card) {
  Drawn d;
  d.height = draw_update_window(d.list, engine(), card, false, d.regions);
  return d;
}

// Gives the first region of that kind, or null when the card offers none. The pointer goes into
// d.regions, so callers keep the Drawn in a variable: with a temporary it would dangle after the
// statement.
const HitRegion* region(const Drawn& d, UiKind kind) {
  for (const HitRegion& r : d.regions) {
    if (r.element.kind == kind) return &r;
  }
  return nullptr;
}

TEST(UpdateCard, HeightsFollowThePanels) {
  // With no text panel the height is 192 + 104 + 16 = 312. A 56-high panel and its gap of 24 add
  // 80, which gives the 392 below.
  EXPECT_EQ(draw(card_in(UpdatePhase::checking)).height, 312);
  EXPECT_EQ(draw(card_in(UpdatePhase::downloading)).height, 312);
  EXPECT_EQ(draw(card_in(UpdatePhase::available)).height, 392);   // no notes yet
  EXPECT_EQ(draw(card_in(UpdatePhase::up_to_date)).height, 392);  // one line of text

  UpdateCard notes = card_in(UpdatePhase::available);
  // The empty second item still takes a full line with its spacing, hence the factor 2 in the sum
  // below.
  notes.notes = ReleaseNotes{{{"New", {"One", ""}}}, "Lead", "Thanks", std::nullopt};
  // 26 + lead 24 + section (44 + 2 x (24 + 8)) + closing (20 + 24) + 26, then the button panel.
  double panel = 26 + 24 + 44 + 64 + 44 + 26;
  // The panel is 228 high here, so the card is 192 + 228 + 24 + 104 + 16 = 564.
  EXPECT_EQ(draw(notes).height, 192 + panel + 24 + 104 + 16);
  // The height computed without drawing has to agree with the one the drawing returns.
  EXPECT_EQ(update_card_height(engine(), notes), draw(notes).height);
  notes.notes = ReleaseNotes{};
  // Notes that are present but empty keep just the padding, 26 + 26 = 52, for a height of 388.
  // That is 4 less than the card whose notes were never set.
  EXPECT_EQ(draw(notes).height, 192 + 52 + 24 + 104 + 16);
}

TEST(UpdateCard, ButtonsByPhase) {
  struct Case {
    UpdatePhase phase;
    bool close, button;
  } cases[] = {
      {UpdatePhase::checking, true, false},    {UpdatePhase::available, true, true},
      {UpdatePhase::up_to_date, false, true},  {UpdatePhase::downloading, true, false},
      {UpdatePhase::installing, false, false}, {UpdatePhase::installer_started, false, false},
      {UpdatePhase::error, false, true},
  };
  for (const Case& c : cases) {
    Drawn d = draw(card_in(c.phase));
    // The phase is printed as its number, because the loop would not otherwise show which case
    // failed.
    EXPECT_EQ(region(d, UiKind::UpdateClose) != nullptr, c.close) << int(c.phase);
    EXPECT_EQ(region(d, UiKind::UpdateButton) != nullptr, c.button) << int(c.phase);
  }
  Drawn d = draw(card_in(UpdatePhase::available));
  const HitRegion* close = region(d, UiKind::UpdateClose);
  EXPECT_EQ((std::array{close->x0, close->y0, close->x1, close->y1}),
            (std::array{500.0, 112.0, 528.0, 140.0}));
  const HitRegion* button = region(d, UiKind::UpdateButton);
  // Below the 56-high notes panel: y0 = 192 + 24 + 56 = 272, the panel top 24 further.
  EXPECT_EQ((std::array{button->x0, button->y0, button->x1, button->y1}),
            (std::array{32.0, 296.0 + 16, 528.0, 296.0 + 64}));
}

// The fill of the progress track: the one rectangle clipped by a layer.
std::optional<Rect> progress_fill(const Drawn& d) {
  // Testing i + 1 against the size keeps the look-ahead in range and copes with an empty list,
  // where size() - 1 would wrap around. The fill has to follow its layer directly and have exactly
  // this colour, so a change to either in the drawing must be repeated here.
  for (std::size_t i = 0; i + 1 < d.list.commands.size(); ++i) {
    if (std::holds_alternative<PushLayer>(d.list.commands[i]) &&
        std::holds_alternative<FillPath>(d.list.commands[i + 1])) {
      const auto& fill = std::get<FillPath>(d.list.commands[i + 1]);
      if (fill.color == rgb8(230, 226, 218, 36)) return command_bounds(d.list.commands[i + 1]);
    }
  }
  return std::nullopt;
}

TEST(UpdateCard, ProgressFill) {
  UpdateCard card = card_in(UpdatePhase::downloading);
  card.progress_known = true;
  card.progress = 0.5;
  auto fill = progress_fill(draw(card));
  ASSERT_TRUE(fill);
  EXPECT_NEAR(fill->x0, 32, 1);
  // The track runs from 32 to 528, 496 wide, so half of it ends at 32 + 248 = 280.
  EXPECT_NEAR(fill->x1, 280, 1);
  EXPECT_NEAR(fill->y0, 216 + 16, 1);
  EXPECT_NEAR(fill->y1, 216 + 64, 1);
  card.progress = 7;  // clamped
  EXPECT_NEAR(progress_fill(draw(card))->x1, 528, 1);
  // The progress value is still 7 here; the flag alone decides that no fill is drawn.
  card.progress_known = false;
  EXPECT_FALSE(progress_fill(draw(card)));
}

// The environment variable wins over the path compiled in. A folder that already exists is fine.
fs::path output_dir() {
  const char* bin = std::getenv("ZIB_BINARY_DIR");
  fs::path dir = fs::path(bin ? bin : ZIB_BINARY_DIR) / "test-output" / "draw";
  fs::create_directories(dir);
  return dir;
}

// The name serves twice: as part of the golden's file name and, with its punctuation replaced, as
// the test's name. Renaming a phase therefore means renaming its picture.
struct GoldenPhase {
  const char* name;
  UpdateCard card;
  double scale;
};

// Runs while gtest registers the tests, outside any test body, so an unreadable icon is thrown
// instead of asserted.
std::vector<GoldenPhase> golden_phases() {
  UpdateCard notes = card_in(UpdatePhase::available);
  notes.notes = ReleaseNotes{
      {{"New",
        {"Clips remember their zoom.",
         "A longer item that needs more than one line of the card to show all of its words."}},
       {"Fixed", {"The record shortcut works after a layout change."}}},
      "ZIB 1.6 makes recording faster.",
      "Thanks for recording with\u00A0ZIB.",
      std::nullopt};
  notes.hovered = UiElement::of(UiKind::UpdateButton);
  auto icon = read_png(fs::path(ZIB_SOURCE_DIR) / "assets/icon/zib-icon-512.png");
  if (!icon) throw std::runtime_error(icon.error().text);
  // Shared ownership lets the copies of this card at scale 1 and 1.5 use one pixmap.
  notes.icon = std::make_shared<const Pixmap>(std::move(*icon));
  UpdateCard plain = card_in(UpdatePhase::available);
  plain.notes = ReleaseNotes{{}, {}, {}, "Bug fixes and small improvements."};
  UpdateCard downloading = card_in(UpdatePhase::downloading);
  downloading.progress_known = true;
  downloading.progress = 0.5;
  downloading.hovered = UiElement::of(UiKind::UpdateClose);
  UpdateCard preparing = card_in(UpdatePhase::installing);
  UpdateCard installing = card_in(UpdatePhase::installer_started);
  installing.elapsed_s = 0.7;  // the pulse at its faintest
  return {{"checking", card_in(UpdatePhase::checking), 1},
          {"available-notes", notes, 1},
          {"available-notes-1.5x", notes, 1.5},
          {"available-plain", plain, 1},
          {"up-to-date", card_in(UpdatePhase::up_to_date), 1},
          {"downloading", downloading, 1},
          {"preparing", preparing, 1},
          {"installing", installing, 1},
          {"error", card_in(UpdatePhase::error), 1}};
}

class UpdateCardGolden : public ::testing::TestWithParam<GoldenPhase> {};

TEST_P(UpdateCardGolden, MatchesCommittedImage) {
  const GoldenPhase& p = GetParam();
  Drawn d = draw(p.card);
  std::vector<Rect> bounds;
  // One rectangle per command, in the same order as the commands passed beside it.
  for (const auto& c : d.list.commands) bounds.push_back(command_bounds(c));
  Pixmap actual = rasterise_region(d.list.commands, bounds, 0, 0,
                                   std::uint16_t(std::lround(update_card_width_px * p.scale)),
                                   std::uint16_t(std::lround(d.height * p.scale)), p.scale);
  const std::string name = std::string("update-") + p.name;
  // The extension is added as text because a name may contain a dot: replace_extension would cut
  // the ".5x" off "available-notes-1.5x".
  const fs::path golden = fs::path(ZIB_SOURCE_DIR) / "tests/draw/golden" / (name + ".png");
  // Being set is enough, whatever the value, even "0". The skip ends the test and shows that
  // nothing was compared.
  if (std::getenv("ZIB_UPDATE_GOLDENS")) {
    ASSERT_TRUE(write_png(actual, golden).has_value());
    GTEST_SKIP() << "rewrote " << golden;
  }
  auto expected = read_png(golden);
  ASSERT_TRUE(expected.has_value()) << golden;
  // Both sizes must match before the loop, which indexes the two pictures with one counter.
  ASSERT_EQ(expected->width(), actual.width());
  ASSERT_EQ(expected->height(), actual.height());
  int worst = 0;
  for (std::size_t i = 0; i < actual.pixels().size(); ++i) {
    worst = std::max(worst, std::abs(int(actual.pixels()[i]) - int(expected->pixels()[i])));
  }
  // Differences of up to 2 in a value pass. The actual picture is written only on failure, for
  // comparison with the golden.
  if (worst > 2) {
    (void)write_png(actual, output_dir() / (name + ".actual.png"));
    ADD_FAILURE() << "pixels differ by up to " << worst << "; see " << output_dir();
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, UpdateCardGolden, ::testing::ValuesIn(golden_phases()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "available-notes-1.5x" becomes "available_notes_1_5x". They must also
                           // stay unique after the replacement.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace zib
