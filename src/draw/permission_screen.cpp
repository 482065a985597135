/*
 * Draws the first-run screen at fixed coordinates in a 496 by 644 area, from the background up to
 * the button. The caller's FirstRunState is the only memory between frames: it holds the shown
 * step, the one before it and the time of the change. That time drives both transitions, the bars
 * blending from the old step's look and the texts fading in. Bar shapes are a pure function of
 * step, index and time, so both looks can be computed in the same frame.
 */
#include "draw/permission_screen.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "draw/easing.h"
#include "draw/helpers.h"

namespace zib {

namespace {

constexpr std::size_t kBars = 76;
// Spreads 76 bars of 1 px so that the first starts at 32 and the last ends at 464, the button's
// edges.
constexpr double kBarStep = 431.0 / 75;
constexpr Rgba kPerforation = with_alpha8(TEXT, 46);
constexpr Rgba kRecordHover = rgb8(0xE5, 0x39, 0x2C);

// Step 1 says plainly what went wrong on this system: no sound server answered.
constexpr PermissionTexts kTexts[] = {
    {"Catch it", "while it plays.", "Record everything this PC plays",
     "Records only when you press Record", "Your clips never leave this\u00A0PC"},
    {"Can't hear", "this PC yet.", "No sound server answered", "Start PipeWire or PulseAudio",
     "Then try again"},
    {"You're set.", "All ears.", "Press Record to start and\u00A0stop",
     "Silence at both ends gets trimmed", "Record all audio, a mic, or\u00A0both"},
};
constexpr std::string_view kButtons[] = {"Allow audio recording", "Try again", "Let's go"};

}  // namespace

PermissionBar permission_bar(int state, std::size_t i, double time_s, bool still) {
  if (state == 1) return {2, FAINT};
  // Three sines give an irregular but repeatable outline, and the hump lowers it towards both
  // ends. Bar 0 has wave 0.337 and hump 0.266, so its base is 6 and its height 12 before any
  // motion.
  const double k = double(i);
  const double wave = std::abs(0.35 * std::sin(0.53 * k + 1.3) + 0.55 * std::sin(1.7 * k) +
                               0.15 * std::sin(3.1 * k));
  const double hump = 0.75 * std::sin((k + 0.5) * std::numbers::pi / 76) + 0.25;
  const double base = std::round((wave * 0.75 + 0.25) * hump * 44);
  double height = std::max(2 * base, 4.0);
  if (!still) {
    // Each bar starts elsewhere in the 1.6 s cycle, so they don't breathe in step: bar 1 is 0.137
    // s ahead, bar 12 only 0.044 s. The height swings between 62% and 100%.
    const double offset = double((137 * i) % 1600) / 1000;
    const double t = std::fmod(time_s + offset, 1.6) / 1.6;
    const double tri = t < 0.5 ? 2 * t : 2 * (1 - t);
    height *= (3 - 2 * tri) * tri * tri * 0.38 + 0.62;
  }
  return {height, state == 2 ? TEXT : FAINT};
}

const PermissionTexts& permission_texts(int step) {
  // The clamp makes a step out of range show the nearest one. Texts and button labels are indexed
  // by the same step, so both tables must keep the same order.
  return kTexts[std::clamp(step, 0, 2)];
}

std::string_view permission_button_label(int step, bool opening) {
  if (step == 2 && opening) return "Opening\u2026";
  return kButtons[std::clamp(step, 0, 2)];
}

void draw_permission_texts(DisplayList& list, TextEngine& text, const PermissionTexts& texts,
                           double y) {
  draw_text_line(list, text, texts.headline1, 32, y, STYLE_HEADLINE, TEXT, false);
  draw_text_line(list, text, texts.headline2, 32, y + 38, STYLE_HEADLINE, TEXT, false);
  // The three lines are 56 px apart, each hairline 16 px above the line that follows it.
  const double s = y + 100;
  draw_text_line(list, text, texts.line1, 32, s + 16, STYLE_TITLE, TEXT, false);
  push_rect_fill(list, HAIRLINE, {32, s + 56, 464, s + 57});
  draw_text_line(list, text, texts.line2, 32, s + 72, STYLE_TITLE, TEXT, false);
  push_rect_fill(list, HAIRLINE, {32, s + 112, 464, s + 113});
  draw_text_line(list, text, texts.line3, 32, s + 128, STYLE_TITLE, TEXT, false);
}

void draw_permission_screen(DisplayList& list, TextEngine& text, std::vector<HitRegion>& regions,
                            const PermissionScreen& screen, FirstRunState& tracking) {
  // 1. Step tracking, stamped whether or not animations run.
  if (!tracking.step_changed_at || tracking.shown_step != screen.step) {
    // The old step has to be saved before shown_step is overwritten, or the bars would have
    // nothing to blend from.
    tracking.previous_step = tracking.shown_step;
    tracking.shown_step = screen.step;
    tracking.step_changed_at = screen.now;
  }
  const double e = elapsed_s(*tracking.step_changed_at, screen.now);
  // The previous step counts for 0.4 s, the length of the bars' blend; the shorter text fade ends
  // within it.
  const std::optional<int> previous =
      tracking.previous_step && e < 0.4 ? tracking.previous_step : std::nullopt;

  // 2-7. Background, title, cards and the ticket's seam.
  push_rect_fill(list, WINDOW_BACKGROUND, {0, 0, 496, 644});
  push_rect_fill(list, screen.high_contrast ? TEXT : HAIRLINE, {0, 71, 496, 72});
  draw_text_line(list, text, "ZIB Audio Recorder", 16, 24, STYLE_TITLE, TEXT, false);
  push_rounded_rect_fill(list, Affine::identity(), PANEL,
                         RoundedRect::uniform({16, 88, 480, 504}, 24));
  push_rounded_rect_fill(list, Affine::identity(), PANEL,
                         RoundedRect::uniform({16, 528, 480, 628}, 24));
  // Joins the two cards across their gap, overlapping each by 1 px so that no line of background
  // shows between them.
  push_rect_fill(list, PANEL, {40, 503, 456, 529});
  push_clip_layer(list, 1, {16, 502, 480, 530});
  // Background-coloured pills cut a round notch into each side of the seam. They reach beyond the
  // cards, and the clip hides their outer ends, so only the inner ends, at 80 and 416, look round.
  push_rounded_rect_fill(list, Affine::identity(), WINDOW_BACKGROUND,
                         RoundedRect::uniform({-48, 503, 80, 529}, 13));
  push_rounded_rect_fill(list, Affine::identity(), WINDOW_BACKGROUND,
                         RoundedRect::uniform({416, 503, 544, 529}, 13));
  list.commands.emplace_back(PopLayer{});
  for (int x = 96; x <= 396; x += 10)
    push_rect_fill(list, kPerforation, {double(x), 515, x + 2.0, 517});

  // 8. The bars, blended from the previous step's look while it still counts.
  const bool still = !screen.animations_on;
  const bool blend = previous && screen.animations_on;
  const double q = blend ? ease(EASE_OUT, std::clamp(e / 0.4, 0.0, 1.0)) : 1;
  for (std::size_t k = 0; k < kBars; ++k) {
    PermissionBar bar = permission_bar(screen.step, k, screen.time_s, still);
    if (blend) {
      // The old look is computed for the same moment with motion on, since blending happens only
      // while animations run. Both looks therefore move while q goes from 0 to 1.
      const PermissionBar old = permission_bar(*previous, k, screen.time_s, false);
      bar = {old.height + (bar.height - old.height) * q, lerp_color(old.color, bar.color, q)};
    }
    const double x = 32 + double(k) * kBarStep;
    push_rect_fill(list, bar.color, {x, 158 - bar.height / 2, x + 1, 158 + bar.height / 2});
  }

  // 9. The texts; a new step's fade in over 0.3 s (animations or not).
  const double p = e / 0.3;
  // A smooth curve from 0 to 1: after 0.075 s p is 0.25 and the opacity about 0.16. Without a
  // previous step the texts are opaque at once.
  const double opacity = previous && e < 0.3 ? (3 - 2 * p) * p * p : 1;
  const bool fade = opacity < 0.999;
  if (fade) push_fade_layer(list, opacity);
  draw_permission_texts(list, text, permission_texts(screen.step), 226);
  if (fade) list.commands.emplace_back(PopLayer{});

  // 10-11. The button; while the probe runs it cannot be pressed.
  const Rect button{32, 554, 464, 602};
  Rgba fill = screen.hovered_button ? LIGHT_HOVER : TEXT;
  Rgba label_color = INK_ON_LIGHT;
  if (screen.step == 0) {
    fill = screen.hovered_button ? kRecordHover : RECORD_RED;
    label_color = WHITE;
  }
  // Only the fill turns translucent, the label doesn't. Leaving out the hit region below is what
  // takes the button out of reach.
  if (screen.probing) fill.a = 0.7f;
  push_rounded_rect_fill(list, Affine::identity(), fill, RoundedRect::uniform(button, 24));
  const std::string_view label = permission_button_label(screen.step, screen.opening);
  const double label_w = text_width(text, label, STYLE_TITLE);
  // Centred in the button's 432 px: a label 100 px wide starts at 198.
  draw_text_line(list, text, label, 32 + (432 - label_w) / 2, 566, STYLE_TITLE, label_color, true);
  if (!screen.probing)
    regions.push_back(
        {button.x0, button.y0, button.x1, button.y1, UiElement::of(UiKind::FirstRunButton)});
}

}  // namespace zib
