// Everything on screen that can be clicked, hovered, focused, given a tooltip or
// read out is named by a UiElement. Frames are drawn in immediate mode: each
// frame builder returns its drawing commands with the HitRegions that tie
// rectangles of the frame to elements; hit testing and the accessibility ids
// work on those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/display_list.h"

namespace zib {

// In declaration order; the names print as written here.
enum class UiKind : std::uint8_t {
  ZoomRow,
  Navigator,
  ListIcon,
  Source,
  Record,
  Search,
  SearchClear,
  Row,
  Play,
  AutoTrim,
  Delete,
  Share,
  Export,
  Discard,
  Waveform,
  Chord,
  ChordRow,
  WaveChord,
  Handle,
  FirstRunButton,
  AlertFirst,
  AlertSecond,
  UpdateClose,
  UpdateButton,
  KeyAlt,
  TempoAlt,
  RowMenu,
  RowMenuOutside,
  MenuLoop,
  MenuCrop,
  MenuNewClip,
  MenuRestore,
  Undo,
  ExportCopy,
  ExportAudio,
  ExportMidi,
  ExportBoth,
  Format,
  ShareItem,
  ShareFinder,
  SettingsClose,
  SettingShortcut,
  SettingMenuBar,
  SettingNormalize,
  SettingQuality,
  SettingUsage,
  MacPart,
  AllMacAudio,
  App,
  InputsPart,
  Input,
  Scrim,
  TrySong,
  AudioSettings,
  InputPair,
  Peek,
  ToastCard,
};

enum class HandleSide : std::uint8_t { Start, End };

// Which payload a kind carries.
bool has_index(UiKind kind);  // Row, Chord, ChordRow, WaveChord, RowMenu, Format, ShareItem
bool has_text(UiKind kind);   // App, Input

struct UiElement {
  UiKind kind = UiKind::ZoomRow;
  std::size_t index = 0;                // for the kinds with an index
  HandleSide side = HandleSide::Start;  // for Handle
  std::string text;                     // for App and Input: the identity, UTF-8

  static UiElement of(UiKind kind) { return {kind, 0, HandleSide::Start, {}}; }
  static UiElement indexed(UiKind kind, std::size_t i) { return {kind, i, HandleSide::Start, {}}; }
  static UiElement handle(HandleSide side) { return {UiKind::Handle, 0, side, {}}; }
  static UiElement app(std::string id) {
    return {UiKind::App, 0, HandleSide::Start, std::move(id)};
  }
  static UiElement input(std::string id) {
    return {UiKind::Input, 0, HandleSide::Start, std::move(id)};
  }
};

// Same kind and, where the kind has one, the same payload (texts byte-equal).
bool element_eq(const UiElement& a, const UiElement& b);
bool element_eq(const std::optional<UiElement>& a, const std::optional<UiElement>& b);
inline bool operator==(const UiElement& a, const UiElement& b) {
  return element_eq(a, b);
}

// Elements are plain values: a copy owns its own text.
inline UiElement clone_element(const UiElement& e) {
  return e;
}
inline std::optional<UiElement> clone_element(const std::optional<UiElement>& e) {
  return e;
}

std::string_view kind_name(UiKind kind);
std::string_view side_name(HandleSide side);

// "Record", "Row(3)", "Handle(Start)", "App(\"org.example\")". Inside the quotes a
// backslash goes before every double quote and backslash; tab, CR, LF and NUL
// become \t, \r, \n and \0; other controls, format characters, line and
// paragraph separators, unassigned, private-use and invalid code points become
// \u{hex}.
std::string element_text(const UiElement& e);

// The accessibility node id: SipHash-1-3 (zero keys) of the printable text and a
// 0xFF byte, shifted right by one with bit 62 set, so it never meets the small
// fixed ids of structural nodes.
std::uint64_t node_id_for_element(const UiElement& e);

struct HitRegion {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // logical pixels; left and top edges inside
  UiElement element;
};

struct FrameOutput {
  DisplayList display;
  std::vector<HitRegion> regions;  // in push order: later ones lie on top
};

// The element of the last pushed region holding (x, y), or none.
std::optional<UiElement> hit_test(const std::vector<HitRegion>& regions, double x, double y);

}  // namespace zib
