/*
 * Turns one frame's hit regions into native tooltips. frame_tooltips walks the list from its last
 * region, the topmost, to its first and asks tooltip_text for the words of what is still
 * reachable. Cards met on the way are remembered and silence whatever they overlap further down.
 * The order of the regions therefore decides the result.
 */
#include "app/tooltips.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zib {

namespace {

constexpr const char* chord_text = "Click a chord to hear it, double-click to keep just that chord";

// The comparisons are strict, so regions that merely touch do not overlap: x ranges 0 to 10 and 10
// to 20 give 10 > 10, which is false.
bool overlaps(const HitRegion& a, const HitRegion& b) {
  return std::min(a.x1, b.x1) > std::max(a.x0, b.x0) && std::min(a.y1, b.y1) > std::max(a.y0, b.y0);
}

bool same_rect(const platform::Tooltip& t, const HitRegion& r) {
  return t.x0 == r.x0 && t.y0 == r.y0 && t.x1 == r.x1 && t.y1 == r.y1;
}

}  // namespace

std::optional<std::string> tooltip_text(const UiElement& element, const TooltipFacts& facts) {
  switch (element.kind) {
    case UiKind::ListIcon:
      return facts.list_hidden ? "Show list" : "Hide list";
    case UiKind::Row:
      if (facts.take_active) return std::nullopt;
      return "Drag into any app. Double-click to rename";
    case UiKind::AutoTrim:
      return "Trim silence at both ends";
    case UiKind::Delete:
      return fmt::format("{} ({})", "Move to Recycle Bin", "Del");
    case UiKind::Export:
      return fmt::format("Copy or save the clip ({})", facts.export_key_label);
    case UiKind::Discard:
      return "Stop without saving";
    case UiKind::Chord:
      return chord_text;
    case UiKind::ChordRow: {
      // Calling an empty std::function throws, so the callbacks in the facts are tested before use
      // and an unset one means no tooltip.
      if (!facts.chord_lane_entry) return std::nullopt;
      std::optional<ChordLaneEntry> entry = facts.chord_lane_entry(element.index);
      if (!entry) return std::nullopt;
      if (entry->is_chord) return chord_text;
      // Names "Am7" and "C6" give "Also: Am7, C6".
      return fmt::format("Also: {}", fmt::join(entry->names, ", "));
    }
    case UiKind::UpdateClose:
      return "Close (Esc)";
    case UiKind::KeyAlt:
    case UiKind::TempoAlt:
      if (!facts.accessible_label) return std::nullopt;
      return facts.accessible_label(element);
    case UiKind::Format:
      if (!facts.format_is_mp3 || !facts.format_is_mp3(element.index)) return std::nullopt;
      return "Small files, 320 kbps. For loops, use WAV: an MP3 doesn't loop exactly in every DAW";
    case UiKind::TrySong:
      return "Plays 16 seconds of Lumenfall by Orrin and records them, so you can see what ZIB "
             "finds";
    case UiKind::InputPair:
      return "Use the next inputs that have sound";
    default:
      return std::nullopt;
  }
}

std::vector<platform::Tooltip> frame_tooltips(const std::vector<HitRegion>& regions,
                                              const TooltipFacts& facts) {
  std::vector<platform::Tooltip> out;
  std::vector<const HitRegion*> covers;
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    const HitRegion& r = *it;
    UiKind kind = r.element.kind;
    if (kind == UiKind::Peek || kind == UiKind::ToastCard) {
      // The pointer stays valid because the regions are not changed during the walk. It affects
      // just the regions visited later, which lie below the card.
      covers.push_back(&r);
      continue;
    }
    // A partial overlap is enough to drop the whole tooltip.
    bool covered = std::ranges::any_of(covers, [&](const HitRegion* c) { return overlaps(*c, r); });
    if (!covered) {
      std::optional<std::string> text = tooltip_text(r.element, facts);
      // Compares with tooltips already emitted, so an upper region without text does not block a
      // lower one of the same rectangle.
      bool duplicate =
          std::ranges::any_of(out, [&](const platform::Tooltip& t) { return same_rect(t, r); });
      if (text && !duplicate) out.push_back({r.x0, r.y0, r.x1, r.y1, std::move(*text)});
    }
    // Nothing below an open menu, the settings panel or a scrim is reachable.
    if (kind == UiKind::RowMenuOutside || kind == UiKind::SettingsClose || kind == UiKind::Scrim) {
      // Being outside the covered check, this ends the walk even when a card covers the region.
      break;
    }
  }
  return out;
}

}  // namespace zib
