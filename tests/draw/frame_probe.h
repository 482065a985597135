// The frame probe: builds an application state from a small JSON fixture
// (window size, clips, settings, flags, hover and press, a take, and a fixed
// "now" per frame), runs the frame builder and reports the hit regions as TSV
// lines ("element<TAB>x0<TAB>y0<TAB>x1<TAB>y1") with a digest of the commands.
//
// Fixture members (all optional):
//   "window": [w, h]              logical size, default [1200, 760]
//   "scale": s                    the window's scale factor, default 1
//   "settings": {...}             members of settings.json
//   "clips": [...]                library.json records
//   "generated_clips": n          n made-up clips after "clips"
//   "selected": i
//   "high_contrast", "animations_off", "first_run_screen"
//   "hovered", "pressed": element text ("Record", "Row(3)", "Handle(Start)")
//   "take": {"phase": 0 starting | 1 delivering audio | 2 idle, "started_at_s": t, "frames": n, "live_peaks": n, "demo": b}
//   "frames": [{"now_s": t, ...overrides}, ...]  built in order; the last one is reported
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "state/app_state.h"
#include "ui/ui_element.h"

namespace zib::test {

//   "synth_peaks": b              every clip's peaks made up from a synthetic band
//   "silent_clips": [i, ...]      these clips' peaks are all zero
//   "peaks": {"i": [p, ...]}      clip i's peaks as given
//   "search": {"text", "focused"}, "rename": {"index", "text", "anchor"}
//   "position_s", "player", "zoom": [start, end], "list_scroll", "list_overlay",
//   "normalize_volume"; in "take": "live": {"bpm", "key"}
//   "trim_drag": {"side": "Start" | "End", "free": b}  a trim handle held by the pointer
//   "open": {"picker", "export", "share", "settings", "shortcut_capture": b,
//            "shortcut_message": s, "clip_menu": [x, y], "row_menu": [x, y], "focused": element}
//   "picker": {"apps": [{"name", "id", "playing"}], "inputs": [{"name", "id"}],
//              "channels": {"id": n}, "level": f}
//   "toast", "export_flash": text shown until far ahead; "drop": {"paths": n, "audio": n}
//   "first_run": {"step", "probing", "finishing"} shows the first-run screen

// Peaks (200 a second) of a synthetic band at `bpm`, and of a clip (its
// tempo, with its silent head and tail kept quiet).
std::vector<float> synth_peaks(std::size_t count, double bpm, std::uint32_t seed);
std::vector<float> synth_clip_peaks(const Recording& clip);

// The instant a fixture's "now_s" counts from.
platform::Instant probe_epoch();

struct ProbeResult {
  FrameOutput frame;
  double width = 0, height = 0, scale = 1;
  std::string regions_tsv;
  std::string digest;  // "commands N fills F strokes S layers L glyph_runs G ... hash H"
};

// A state made from the fixture's base members (no frame built yet).
std::unique_ptr<AppState> probe_state(std::string_view fixture_json);

// Builds every frame of the fixture; the last one is returned.
ProbeResult run_probe(std::string_view fixture_json);
// The same over a fixture file in tests/draw/fixtures.
ProbeResult run_probe_file(std::string_view name);

std::optional<UiElement> parse_element(std::string_view text);
std::string regions_tsv(const std::vector<HitRegion>& regions);
std::string display_digest(const DisplayList& list);
// The region of the first element with this text, if any.
std::optional<HitRegion> find_region(const std::vector<HitRegion>& regions,
                                     std::string_view element);

// Whether the frame holds a glyph run with the glyphs of `text` in `style`.
bool frame_shows_text(const DisplayList& frame, std::string_view text, const TextStyle& style);

}  // namespace zib::test
