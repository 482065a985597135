/*
 * Formats and paints the counter, the live key and tempo, and a clip's key and tempo. Both key and
 * tempo painters work leftwards from the right edge: the tempo comes first, and its width plus a
 * gap is taken off before the key is placed. Widths are therefore measured before anything to
 * their left is drawn. The clip painter also appends hit regions for its alternatives, while the
 * live one has nothing to click.
 */
#include "draw/time_labels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "base/text.h"
#include "draw/easing.h"
#include "draw/helpers.h"
#include "draw/palette.h"

namespace zib {

namespace {

constexpr double kTimeY = 114, kLineY = 138;
constexpr std::string_view kMinus = "\u2212";
constexpr std::string_view kDot = "\u00B7";

void draw_right_aligned(DisplayList& list, TextEngine& text, std::string_view s, double right,
                        Rgba color) {
  draw_label(list, text, s, right - text_width(text, s, STYLE_TITLE), kLineY, STYLE_TITLE, color,
             false);
}

}  // namespace

// Working in whole tenths lets a rounding carry reach the minutes: 59.96 gives 600 tenths, hence
// "1:00" and ".0" rather than "0:60". NaN is shown as zero.
TimeTexts time_texts(double seconds) {
  const double magnitude = std::isnan(seconds) ? 0 : std::abs(seconds);
  const auto t10 = sat_cast<std::uint64_t>(std::round(magnitude * 10));
  // The sign is dropped when the value rounds to zero, so -0.04 reads "0:00" and ".0" without a
  // minus.
  const bool negative = seconds < 0 && t10 >= 1;
  const std::uint64_t minutes = t10 / 600;
  const std::uint64_t secs = t10 / 10 - minutes * 60;
  return {fmt::format("{}{}:{:02}", negative ? kMinus : "", minutes, secs),
          fmt::format(".{}", t10 % 10)};
}

void draw_time(DisplayList& list, TextEngine& text, double x, double seconds, Rgba color,
               Rgba tenths_color) {
  const TimeTexts t = time_texts(seconds);
  draw_label(list, text, t.main, x, kTimeY, STYLE_COUNTER, color, false);
  // The tenths start where the main run ends, so they move along when the minutes gain a digit.
  draw_label(list, text, t.tenths, x + text_width(text, t.main, STYLE_COUNTER), kTimeY,
             STYLE_COUNTER, tenths_color, false);
}

std::string shorten_key(std::string_view key) {
  std::string s(key);
  s = replace_all(replace_all(s, " minor", " min"), " major", " maj");
  return s;
}

// The beat light pulses for the first 5 s after the tempo appears, fades over the next 0.4 s and
// is then gone. With animations off it is steady for those 5 s and disappears without a fade.
void draw_live_key_tempo(TextEngine& text, DisplayList& list, double right_edge,
                         const LiveKeyTempo& live) {
  double right = right_edge;
  if (live.bpm) {
    // A tempo stamped later than `now_s` counts as just arrived, which keeps the beat phase below
    // from going negative.
    const double age = std::max(live.now_s - live.bpm_at_s, 0.0);
    std::optional<std::pair<double, double>> light;  // (radius, alpha)
    if (age >= 5) {
      const double p = (age - 5) / 0.4;
      if (!live.animations_off && p < 1) light = {{2, 0.6 * (1 - ease({0.25, 0.1, 0.25}, p))}};
    } else if (live.animations_off) {
      light = {{2, 0.6}};
    } else {
      // Tempos below 2 are taken as 1, so zero or a negative value cannot upset the division. At
      // 120 BPM a beat lasts 0.5 s, so an age of 1.1 s is 0.2 of the way through its beat.
      const double beat = 60.0 / double(*live.bpm < 2 ? 1 : *live.bpm);
      const double e = ease({0.2, 0.7, 0.3}, std::fmod(age, beat) / beat);
      // As e runs from 0 to 1 within a beat, the radius shrinks from 2.6 to 2 and the alpha drops
      // from 1 to 0.25: a flash on the beat that dies away.
      light = {{2 * (1.3 - 0.3 * e), 1 - 0.75 * e}};
    }
    if (light) {
      // Centred on the title line the way draw_label centres its text.
      const SharedLayout ag = layout_text(text, "Ag", STYLE_TITLE.size, 0, false);
      // A layout without lines gives zero metrics instead of reading a missing first line.
      const double ascent = ag->lines.empty() ? 0 : ag->lines[0].baseline;
      const double descent = ag->lines.empty() ? 0 : ag->lines[0].height - ascent;
      const double cy = kLineY + (24 - ascent) / 2 + descent - 7;
      push_circle(list, with_alpha8(TEXT, sat_cast<std::uint8_t>(std::round(light->second * 255))),
                  {right - 2, cy}, light->first);
    }
    const std::string tempo = fmt::format("{} BPM", *live.bpm);
    const double alpha = live.animations_off ? 1 : std::clamp(age / 0.16, 0.0, 1.0);
    const Rgba color{TEXT.r, TEXT.g, TEXT.b, float(alpha)};
    draw_right_aligned(list, text, tempo, right - 16, color);
    // The 16 px hold the light to the right of the text and the 24 px separate tempo and key. The
    // space is taken off even after the light has gone, so the key does not jump.
    right -= text_width(text, tempo, STYLE_TITLE) + 24 + 16;
  }
  if (!live.key) {
    draw_right_aligned(list, text, "Listening\u2026", right, TEXT_SECONDARY);
    return;
  }
  // The key fades in over 0.16 s on its own clock, independent of the tempo's.
  const double alpha =
      live.animations_off ? 1 : std::clamp((live.now_s - live.key_at_s) / 0.16, 0.0, 1.0);
  draw_right_aligned(list, text, shorten_key(*live.key), right,
                     {TEXT.r, TEXT.g, TEXT.b, float(alpha)});
}

void draw_key_tempo(TextEngine& text, DisplayList& list, std::vector<HitRegion>& regions,
                    const FrameView& view, double right_edge, const ClipKeyTempo& clip) {
  const Rgba secondary = secondary_text(view.high_contrast);
  auto hovered = [&](UiKind kind) { return view.hovered && view.hovered->kind == kind; };
  double r = right_edge;
  if (clip.bpm) {
    const std::string main = fmt::format("{} BPM", *clip.bpm);
    const std::string alt = clip.bpm_alt ? fmt::format(" {} {}", kDot, *clip.bpm_alt) : "";
    // Without an alternative the width is 0 and the main tempo sits right at the edge. The
    // alternative's string begins with a space and the dot, so both count in this width and in its
    // hit region.
    const double w_alt = alt.empty() ? 0 : text_width(text, alt, STYLE_TITLE);
    draw_right_aligned(list, text, main, r - w_alt, TEXT);
    if (!alt.empty()) {
      draw_label(list, text, alt, r - w_alt, kLineY, STYLE_TITLE,
                 hovered(UiKind::TempoAlt) ? TEXT : secondary, false);
      regions.push_back({r - w_alt, 130, r, 170, UiElement::of(UiKind::TempoAlt)});
    }
    r -= w_alt + text_width(text, main, STYLE_TITLE) + 24;
  }
  if (!clip.key) return;
  const std::string key = shorten_key(*clip.key);
  const std::optional<std::string> alt =
      clip.key_alt ? std::optional(shorten_key(*clip.key_alt)) : std::nullopt;
  const double dot_w = text_width(text, kDot, STYLE_TITLE);
  // The dot gets 6 px on either side. With an alternative 50 px wide and a dot of 4 px, d is 66:
  // the key ends at r - 66, the dot starts at r - 60 and the alternative fills r - 50 to r.
  const double d = alt ? text_width(text, *alt, STYLE_TITLE) + 12 + dot_w : 0;
  draw_right_aligned(list, text, key, r - d, TEXT);
  if (!alt) return;
  draw_label(list, text, kDot, r - d + 6, kLineY, STYLE_TITLE, secondary, false);
  const double alt_x = r - d + 12 + dot_w;
  draw_label(list, text, *alt, alt_x, kLineY, STYLE_TITLE,
             hovered(UiKind::KeyAlt) ? TEXT : secondary, false);
  // Unlike the tempo's region, this one leaves out the dot and covers only the alternative's name.
  regions.push_back({alt_x, 130, r, 170, UiElement::of(UiKind::KeyAlt)});
}

}  // namespace zib
