/*
 * Names elements as text, compares them, derives their accessibility ids and finds the one under a
 * point. has_index and has_text say which payload counts for a kind, and equality and printing
 * both ask them, so a new payload kind has to be added there. The printed text is also what
 * node_id_for_element hashes, so changing a name or an escape changes the ids.
 */
#include "ui/ui_element.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include <fmt/format.h>

#include "render/siphash.h"

namespace zib {

namespace {

// Looked up by the enumerator's value, so the order must be that of UiKind; two swapped names
// would still compile.
constexpr std::array<std::string_view, 57> kNames = {
    "ZoomRow",
    "Navigator",
    "ListIcon",
    "Source",
    "Record",
    "Search",
    "SearchClear",
    "Row",
    "Play",
    "AutoTrim",
    "Delete",
    "Share",
    "Export",
    "Discard",
    "Waveform",
    "Chord",
    "ChordRow",
    "WaveChord",
    "Handle",
    "FirstRunButton",
    "AlertFirst",
    "AlertSecond",
    "UpdateClose",
    "UpdateButton",
    "KeyAlt",
    "TempoAlt",
    "RowMenu",
    "RowMenuOutside",
    "MenuLoop",
    "MenuCrop",
    "MenuNewClip",
    "MenuRestore",
    "Undo",
    "ExportCopy",
    "ExportAudio",
    "ExportMidi",
    "ExportBoth",
    "Format",
    "ShareItem",
    "ShareFinder",
    "SettingsClose",
    "SettingShortcut",
    "SettingMenuBar",
    "SettingNormalize",
    "SettingQuality",
    "SettingUsage",
    "MacPart",
    "AllMacAudio",
    "App",
    "InputsPart",
    "Input",
    "Scrim",
    "TrySong",
    "AudioSettings",
    "InputPair",
    "Peek",
    "ToastCard",
};
// ToastCard has to stay the last enumerator: its value 56 plus 1 gives the 57 entries.
static_assert(kNames.size() == std::size_t(UiKind::ToastCard) + 1);

// Goes by ICU's general category, so what counts as unassigned depends on the Unicode data of the
// ICU in use.
bool escaped_as_code(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the whole sequence, also when it is ill-formed, so the loop keeps advancing; c
    // is then negative.
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // an invalid sequence prints as U+FFFD, escaped
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (escaped_as_code(c) || c == 0xFFFD) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // Copies the original bytes of the sequence, from start up to the advanced i.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
}

}  // namespace

bool has_index(UiKind kind) {
  switch (kind) {
    case UiKind::Row:
    case UiKind::Chord:
    case UiKind::ChordRow:
    case UiKind::WaveChord:
    case UiKind::RowMenu:
    case UiKind::Format:
    case UiKind::ShareItem:
      return true;
    default:
      return false;
  }
}

bool has_text(UiKind kind) {
  return kind == UiKind::App || kind == UiKind::Input;
}

// Payload fields the kind does not use are ignored: two Record elements with different indexes are
// equal.
bool element_eq(const UiElement& a, const UiElement& b) {
  if (a.kind != b.kind) return false;
  if (has_index(a.kind)) return a.index == b.index;
  if (a.kind == UiKind::Handle) return a.side == b.side;
  if (has_text(a.kind)) return a.text == b.text;
  return true;
}

bool element_eq(const std::optional<UiElement>& a, const std::optional<UiElement>& b) {
  // Two empty values are equal; an empty one never equals an element.
  if (!a || !b) return !a && !b;
  return element_eq(*a, *b);
}

std::string_view kind_name(UiKind kind) {
  // at() throws std::out_of_range for a value beyond the last enumerator.
  return kNames.at(std::size_t(kind));
}
std::string_view side_name(HandleSide side) {
  return side == HandleSide::Start ? "Start" : "End";
}

std::string element_text(const UiElement& e) {
  std::string out(kind_name(e.kind));
  if (has_index(e.kind)) {
    out += fmt::format("({})", e.index);
  } else if (e.kind == UiKind::Handle) {
    out += fmt::format("({})", side_name(e.side));
  } else if (has_text(e.kind)) {
    out += '(';
    append_quoted(out, e.text);
    out += ')';
  }
  return out;
}

std::uint64_t node_id_for_element(const UiElement& e) {
  SipHasher13 h;
  h.write(element_text(e));
  // 0xFF occurs in no UTF-8 text, so it marks the end of the name unmistakably.
  h.write_u8(0xFF);
  // The shift clears bit 63 and the OR sets bit 62, so ids lie from 2^62 up to 2^63 - 1.
  return (h.finish() >> 1) | (std::uint64_t(1) << 62);
}

std::optional<UiElement> hit_test(const std::vector<HitRegion>& regions, double x, double y) {
  // Walks backwards because later regions lie on top: of two overlapping ones, the last pushed
  // wins.
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    // With half-open edges, a point at x = 10 between regions 0 to 10 and 10 to 20 belongs only to
    // the second, and a region of zero width is never hit.
    if (it->x0 <= x && x < it->x1 && it->y0 <= y && y < it->y1) return it->element;
  }
  return std::nullopt;
}

}  // namespace zib
