/*
 * Turns a JSON fixture into application state, builds frames from it under a fixed clock and fixed
 * system answers, and reduces the result to text that tests can compare. run_probe parses the
 * fixture, and run_frames applies it to one Probe, then applies and builds each entry of "frames"
 * on top, so state carries over from frame to frame. probe_state stops after applying and hands
 * out the state itself. The synth functions supply repeatable waveforms for clips without audio,
 * and the functions at the end summarise or search the regions and display list of a frame.
 */
#include "draw/frame_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "draw/frame_builder.h"
#include "json/json.h"
#include "model/library.h"
#include "model/settings.h"
#include "render/command_info.h"
#include "text/hermetic_engine.h"

namespace zib::test {

namespace {

// Time stands still unless sleep_for or a direct write to now_ moves it, so a sleep returns at
// once with its time already passed.
class FixedClock final : public Clock {
 public:
  platform::Instant now() const override { return now_; }
  double wall_seconds() const override { return 1.7e9; }
  void sleep_for(std::chrono::nanoseconds d) override { now_ += d; }
  platform::Instant now_ = probe_epoch();
};

class FixedSystem final : public SystemQueries {
 public:
  bool animations_enabled() const override { return animations; }
  bool high_contrast() const override { return false; }
  bool animations = true;
};

// Fixture times count from probe_epoch, which is also the state's started_at: a now_s of 100 means
// 100 s after the start.
platform::Instant at_seconds(double s) {
  return probe_epoch() +
         std::chrono::duration_cast<platform::Instant::duration>(std::chrono::duration<double>(s));
}

// Throws where the parser returns an error, so a malformed fixture stops the test with the
// parser's text.
json::Value parse_or_throw(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("fixture: " + v.error().text);
  return std::move(*v);
}

// Every field comes from i alone, so a generated library is the same on each run. For i = 10 the
// id starts with 0000000B, the day is 11, the duration 8 + 70 % 50 = 28, the key A minor and the
// bpm 84 + 130 % 60 = 94.
Recording made_up_clip(std::size_t i) {
  static constexpr const char* keys[] = {"A minor", "C major", "F♯ minor", "E♭ major", "G major"};
  Recording r;
  r.id = fmt::format("{:08X}-0000-4000-8000-{:012X}", i + 1, i + 1);
  r.title = fmt::format("Clip {}", i + 1);
  r.created_at = fmt::format("2026-12-{:02}T10:{:02}:00Z", 1 + i % 28, i % 60);
  r.duration = 8 + double(i * 7 % 50);
  r.key = keys[i % 5];
  r.bpm = 84 + std::int64_t(i * 13 % 60);
  r.analyzed = true;
  r.master_file = r.id + ".caf";
  return r;
}

}  // namespace

// Gives 200 peaks per second of sound. A peak depends only on its index, bpm, seed and the random
// numbers drawn before it, so a larger count extends the same waveform and does not change its
// start.
std::vector<float> synth_peaks(std::size_t count, double bpm, std::uint32_t seed) {
  // A band at `bpm` in four-bar sections (a quiet intro, a verse, a loud
  // chorus, a breakdown): a kick on every beat, a snare on two and four,
  // eighth-note hats and a pad, as the loudest sample of each 1/200 s.
  std::vector<float> peaks(count);
  std::uint32_t noise = seed * 2654435761u + 12345u;
  auto random = [&] {
    // The generator relies on unsigned wrap-around. Dropping the low 8 bits leaves 24, so the
    // result runs from 0 up to but not including 1.
    noise = noise * 1664525u + 1013904223u;
    return double(noise >> 8) / double(1u << 24);
  };
  static constexpr double section_level[] = {0.3, 0.55, 0.62, 0.95, 0.9, 0.4, 0.7, 1.0};
  // A bpm of 0 or less falls back to 120, half a second a beat, which keeps the divisions below
  // defined.
  const double beat_s = 60.0 / (bpm > 0 ? bpm : 120);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = double(i) / 200;
    const double beats = t / beat_s;
    const double in_beat = (beats - std::floor(beats)) * beat_s;
    const auto beat_index = std::int64_t(std::floor(beats));
    // Sixteen beats, four bars of four, share a level, and the eight levels repeat. Beat 40 is in
    // section 40 / 16 = 2 and gets 0.62.
    const double level = section_level[(beat_index / 16) % 8];
    const double eighth = std::fmod(t, beat_s / 2);
    const double pad = 0.18 + 0.06 * std::sin(t * 0.9 + seed) + 0.04 * random();
    // Each hit decays exponentially from its own start, measured in seconds. Only the loudest of
    // the three counts, on top of the pad.
    const double kick = 0.7 * std::exp(-in_beat * 10);
    // Beats count from 0, so the odd ones are the second and fourth of a bar.
    const double snare = beat_index % 2 == 1 ? 0.55 * std::exp(-in_beat * 14) : 0;
    const double hat = 0.2 * std::exp(-eighth * 30) * random();
    peaks[i] = float(std::min(0.98, level * (std::max({kick, snare, hat}) + pad)));
  }
  return peaks;
}

// Speech-like peaks: syllables of about a fifth of a second in phrases of a
// few seconds with breaths between them.
std::vector<float> synth_voice_peaks(std::size_t count, std::uint32_t seed) {
  std::vector<float> peaks(count);
  std::uint32_t noise = seed * 2654435761u + 777u;
  auto random = [&] {
    noise = noise * 1664525u + 1013904223u;
    return double(noise >> 8) / double(1u << 24);
  };
  std::size_t i = 0;
  // Each round writes one phrase and the breath after it, both cut off at count, so no write goes
  // past the end. A phrase asks for at least 300 peaks and a syllable for at least 20, so i moves
  // on in every round.
  while (i < count) {
    const auto phrase = std::size_t(200 * (1.5 + 2.5 * random()));
    for (std::size_t end = std::min(count, i + phrase); i < end;) {
      // 20 to 59 peaks, or about 0.1 to 0.3 s. The sine covers half a wave over that span, so a
      // syllable swells from nothing and fades again, unless the end of the phrase cuts it short.
      const auto syllable = std::size_t(20 + 40 * random());
      const double loud = 0.25 + 0.6 * random();
      for (std::size_t k = 0; k < syllable && i < end; ++k, ++i)
        peaks[i] =
            float(loud * std::sin(3.14159265 * double(k) / double(syllable)) + 0.02 * random());
    }
    for (std::size_t end = std::min(count, i + std::size_t(200 * (0.3 + 0.5 * random()))); i < end;
         ++i)
      peaks[i] = float(0.015 * random());
  }
  return peaks;
}

// A clip with a bpm gets the band, one without gets speech. The seed comes from the id, so a clip
// keeps its waveform within a run. A negative duration counts as 0 and gives no peaks.
std::vector<float> synth_clip_peaks(const Recording& clip) {
  const auto count = std::size_t(std::max(clip.duration, 0.0) * 200);
  const auto seed = std::uint32_t(std::hash<std::string>{}(clip.id));
  std::vector<float> peaks =
      clip.bpm ? synth_peaks(count, double(*clip.bpm), seed) : synth_voice_peaks(count, seed);
  // Quiet lead-in and tail where the clip's analysis found silence.
  const double head = clip.silence_start * double(count),
               tail = (1 - clip.silence_end) * double(count);
  // Both silences are shares of the whole length, the second measured back from the end. With 1000
  // peaks, a silence_start of 0.1 and a silence_end of 0.05, the peaks below 100 and above 950 are
  // turned down to 1.5 %.
  for (std::size_t i = 0; i < count; ++i)
    if (double(i) < head || double(i) > tail) peaks[i] *= 0.015f;
  return peaks;
}

namespace {

// One state with its fakes and window size, kept for a whole fixture. Settings start from the
// defaults, so a fixture may leave them out.
struct Probe {
  std::unique_ptr<AppState> app = std::make_unique<AppState>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  std::shared_ptr<FixedSystem> system = std::make_shared<FixedSystem>();
  double width = 1200, height = 760;

  Probe() {
    app->ports.clock = clock;
    app->ports.system = system;
    app->started_at = probe_epoch();
    app->settings = default_settings();
  }

  // Runs for the fixture and again for each frame. An absent key leaves its part of the state
  // alone, and null clears an optional value such as selected. The order matters: settings and
  // clips come early, since the picker reads settings.mic_device and peaks are looked up through
  // the library's records.
  void apply(const json::Value& f) {
    if (const auto* w = f.find("window")) {
      width = w->as_array().at(0).as_double();
      height = w->as_array().at(1).as_double();
    }
    if (const auto* s = f.find("scale")) app->main_scale = s->as_double();
    if (const auto* s = f.find("settings")) {
      auto parsed = parse_settings(json::to_compact(*s));
      if (!parsed) throw std::runtime_error("fixture settings: " + parsed.error().text);
      app->settings = *parsed;
    }
    if (const auto* c = f.find("clips")) {
      auto parsed = parse_library_text(json::to_compact(*c));
      if (!parsed) throw std::runtime_error("fixture clips: " + parsed.error().text);
      app->library.records = std::move(*parsed);
    }
    if (const auto* n = f.find("generated_clips")) {
      const auto count = std::size_t(n->as_double());
      // These go after any clips given in the same object, so their indices continue from there. A
      // later frame that names the key adds them again.
      for (std::size_t i = 0; i < count; ++i) app->library.records.push_back(made_up_clip(i));
    }
    if (const auto* s = f.find("selected"))
      app->selected =
          s->is_null() ? std::nullopt : std::optional<std::size_t>(std::size_t(s->as_double()));
    if (const auto* h = f.find("high_contrast")) app->high_contrast_on = h->as_bool();
    if (const auto* a = f.find("animations_off")) system->animations = !a->as_bool();
    if (const auto* s = f.find("first_run_screen")) app->first_run_screen = s->as_bool();
    if (const auto* h = f.find("hovered"))
      app->hovered = h->is_null() ? std::nullopt : parse_element(h->as_string());
    if (const auto* p = f.find("pressed"))
      app->pressed = p->is_null() ? std::nullopt : parse_element(p->as_string());
    if (const auto* t = f.find("take")) apply_take(*t);
    apply_panes(f);
    apply_surfaces(f);
    // Peaks come in layers: synthesised for all records, then explicit lists, then silence. A
    // later layer replaces an earlier one for the same clip.
    if (const auto* p = f.find("synth_peaks")) {
      if (p->as_bool())
        for (const Recording& r : app->library.records)
          app->peaks_cache[r.id] = synth_clip_peaks(r);
    }
    if (const auto* peaks = f.find("peaks"))
      for (const auto& [index, values] : peaks->as_object()) {
        // The keys are record indices written as text, and at throws for one beyond the library.
        // The entry may already hold peaks, hence the clear.
        std::vector<float>& p = app->peaks_cache[app->library.records.at(std::stoul(index)).id];
        p.clear();
        for (const json::Value& v : values.as_array()) p.push_back(float(v.as_double()));
      }
    if (const auto* silent = f.find("silent_clips"))
      for (const json::Value& i : silent->as_array()) {
        const Recording& r = app->library.records.at(std::size_t(i.as_double()));
        // Zeros at the same 200 per second: the clip has peaks and they are silent, which differs
        // from having no entry.
        app->peaks_cache[r.id] = std::vector<float>(std::size_t(r.duration * 200), 0.0f);
      }
  }

  void apply_panes(const json::Value& f) {
    PaneState& p = app->panes;
    if (const auto* s = f.find("search")) {
      p.search_field.text = s->find("text") ? s->find("text")->as_string() : "";
      // Cursor and anchor meet at the end of the text, so nothing is selected. The rename field
      // starts the same way, but its optional anchor can move away from the cursor.
      p.search_field.cursor = p.search_field.anchor = p.search_field.text.size();
      p.search_focused = s->find("focused") && s->find("focused")->as_bool();
    }
    if (const auto* r = f.find("rename")) {
      p.rename_index = std::size_t(r->find("index")->as_double());
      p.rename_field.text = r->find("text")->as_string();
      p.rename_field.cursor = p.rename_field.anchor = p.rename_field.text.size();
      if (const auto* a = r->find("anchor")) p.rename_field.anchor = std::size_t(a->as_double());
    }
    if (const auto* t = f.find("position_s"))
      p.play_position_s = t->is_null() ? std::nullopt : std::optional<double>(t->as_double());
    if (const auto* b = f.find("player")) p.player_exists = b->as_bool();
    if (const auto* z = f.find("zoom"))
      p.zoom_range = z->is_null()
                         ? std::nullopt
                         : std::optional<std::pair<double, double>>(
                               {z->as_array().at(0).as_double(), z->as_array().at(1).as_double()});
    if (const auto* o = f.find("list_overlay")) p.list_overlay_open = o->as_bool();
    if (const auto* d = f.find("trim_drag")) {
      TrimDrag drag;
      const auto* side = d->find("side");
      // Anything but Start, a missing side included, is taken as End.
      drag.side = side && side->as_string() == "Start" ? HandleSide::Start : HandleSide::End;
      app->clip_view.trim_drag = drag;
      const auto* free = d->find("free");
      app->clip_view.moving_freely = free && free->as_bool();
    }
    if (const auto* s = f.find("list_scroll")) app->list_scroll = s->as_double();
    if (const auto* n = f.find("normalize_volume")) app->normalize_volume_flag = n->as_bool();
  }

  void apply_surfaces(const json::Value& f) {
    OpenSurfaces& open = app->surfaces;
    if (const auto* o = f.find("open")) {
      auto flag = [&](const char* name, bool& field) {
        if (const auto* b = o->find(name)) field = b->as_bool();
      };
      flag("picker", open.source_picker_open);
      flag("export", open.export_menu_open);
      flag("share", open.share_menu_open);
      flag("settings", open.settings_open);
      flag("shortcut_capture", open.shortcut_capture);
      if (const auto* m = o->find("shortcut_message"))
        open.shortcut_message = m->is_null() ? std::nullopt : std::optional(m->as_string());
      if (const auto* at = o->find("clip_menu"))
        open.clip_menu = at->is_null() ? std::nullopt
                                       : std::optional(std::pair{at->as_array().at(0).as_double(),
                                                                 at->as_array().at(1).as_double()});
      if (const auto* at = o->find("row_menu")) {
        if (at->is_null()) {
          open.row_menu.reset();
        } else {
          // The row menu keeps only the first number. The second goes to pointer_y, which stays as
          // it is when a later null closes the menu.
          open.row_menu = at->as_array().at(0).as_double();
          app->pointer_y = at->as_array().at(1).as_double();
        }
      }
      if (const auto* e = o->find("focused"))
        open.focused_element = e->is_null() ? std::nullopt : parse_element(e->as_string());
    }
    if (const auto* p = f.find("picker")) apply_picker(*p);
    auto shown_until = [](const json::Value& v) {
      // The instant lies a million seconds after the epoch, far beyond the default frame time of
      // 100.
      return v.is_null() ? std::nullopt : std::optional(Toast{v.as_string(), at_seconds(1e6)});
    };
    if (const auto* t = f.find("toast")) app->toast_card = shown_until(*t);
    if (const auto* t = f.find("export_flash")) app->export_flash = shown_until(*t);
    if (const auto* d = f.find("drop")) {
      // The fixture gives only the number of hovered files, and they all get the same made-up
      // path. The audio count is separate; without it there is no hint.
      app->hovered_files.assign(std::size_t(d->find("paths")->as_double()), "/tmp/a.wav");
      const auto* audio = d->find("audio");
      app->drop_hint = !audio || audio->is_null()
                           ? std::nullopt
                           : std::optional<std::size_t>(std::size_t(audio->as_double()));
    }
    if (const auto* r = f.find("first_run")) {
      // apply has already read first_run_screen by now, so a first_run object turns the screen on
      // even where that key says false.
      app->first_run_screen = true;
      if (const auto* s = r->find("step")) app->first_run_step = int(s->as_double());
      if (const auto* p = r->find("probing")) app->first_run.probing = p->as_bool();
      if (const auto* o = r->find("finishing")) app->first_run_finishing = o->as_bool();
    }
  }

  // "picker": {"apps": [{"name", "id", "playing"}], "inputs": [{"name", "id"}],
  //            "channels": {"id": n}, "level": f (metered on the selected input)}
  void apply_picker(const json::Value& p) {
    SourceState& s = app->sources;
    if (const auto* apps = p.find("apps")) {
      // Sessions and microphones are replaced as a whole, whereas channels are merged by id and
      // older entries stay.
      s.audio_sessions.clear();
      for (const json::Value& a : apps->as_array()) {
        AudioSession session;
        session.name = a.find("name")->as_string();
        session.key = a.find("id")->as_string();
        session.playing = a.find("playing") && a.find("playing")->as_bool();
        s.audio_sessions.push_back(std::move(session));
      }
    }
    if (const auto* inputs = p.find("inputs")) {
      s.microphones.clear();
      for (const json::Value& i : inputs->as_array())
        s.microphones.push_back({i.find("id")->as_string(), i.find("name")->as_string()});
    }
    if (const auto* c = p.find("channels"))
      for (const auto& [id, n] : c->as_object()) s.mic_channels[id] = std::uint32_t(n.as_double());
    if (const auto* l = p.find("level")) {
      if (l->is_null()) {
        s.probe = {};
      } else {
        // The level belongs to the microphone in the settings, or to the first one listed if they
        // name none, so the lists above must be filled before this point.
        const std::string id = app->settings.mic_device.value_or(
            s.microphones.empty() ? std::string() : s.microphones.front().id);
        // A probe already running for this id is kept with its meters, and a later frame only
        // moves the level. Another id gets a new probe.
        if (!s.probe.probe || s.probe.current_id != id) {
          s.probe.current_id = id;
          s.probe.probe = RunningProbe{nullptr, std::make_shared<InputMeters>(), 2};
        }
        s.probe.probe->meters->levels[0] = float(l->as_double());
      }
    }
  }

  void apply_take(const json::Value& t) {
    TakeSlot& take = app->take;
    if (const auto* p = t.find("phase")) take.phase = static_cast<TakePhase>(int(p->as_double()));
    if (const auto* r = t.find("requested")) take.requested = r->as_bool();
    if (const auto* d = t.find("demo")) take.demo_song = d->as_bool();
    if (const auto* s = t.find("started_at_s")) take.started_at = at_seconds(s->as_double());
    // This needs phase and requested to be read first. An idle take that was not requested has no
    // shared data, and its frames, live_peaks and live keys are not looked at.
    if (take.phase == TakePhase::idle && !take.requested) {
      take.shared.reset();
      return;
    }
    // Kept from frame to frame, so a frame that gives only a new frames count leaves the peaks as
    // they were.
    if (!take.shared) take.shared = std::make_shared<TakeShared>();
    if (const auto* n = t.find("frames"))
      take.shared->frames_written = std::uint64_t(n->as_double());
    if (const auto* n = t.find("live_peaks")) {
      const auto count = std::size_t(n->as_double());
      // With bpm and seed fixed, raising live_peaks from frame to frame lengthens one and the same
      // waveform.
      take.shared->peaks = synth_peaks(count, 118, 0);
    }
    if (const auto* live = t.find("live")) {
      if (!take.live) take.live = std::make_shared<LiveEstimate>();
      if (const auto* b = live->find("bpm")) take.live->bpm.shown = std::int64_t(b->as_double());
      if (const auto* k = live->find("key")) take.live->key.shown = k->as_string();
    }
  }

  void build(double now_s, FrameOutput& out) {
    // The state's clock port is this same object, so it has to show the frame's time before
    // build_frame runs.
    clock->now_ = at_seconds(now_s);
    build_frame(out, *app, testing_support::hermetic_engine(), width, height);
  }
};

void run_frames(Probe& probe, const json::Value& fixture, FrameOutput& out) {
  probe.apply(fixture);
  const json::Value* frames = fixture.find("frames");
  if (!frames || frames->as_array().empty()) {
    probe.build(100, out);
    return;
  }
  for (const json::Value& f : frames->as_array()) {
    probe.apply(f);
    // now_s is not carried over: a frame without it is built at 100 even if the one before stood
    // at 200.
    const json::Value* now = f.find("now_s");
    probe.build(now ? now->as_double() : 100, out);
  }
}

}  // namespace

platform::Instant probe_epoch() {
  return platform::Instant(std::chrono::hours(1000));
}

// Builds no frame: "frames" is ignored and the clock stays at probe_epoch.
std::unique_ptr<AppState> probe_state(std::string_view fixture_json) {
  Probe probe;
  probe.apply(parse_or_throw(fixture_json));
  // The fakes must outlive the probe: the state's ports hold them.
  return std::move(probe.app);
}

ProbeResult run_probe(std::string_view fixture_json) {
  const json::Value fixture = parse_or_throw(fixture_json);
  Probe probe;
  ProbeResult r;
  run_frames(probe, fixture, r.frame);
  // Size and scale are read after the frames have run, because a frame may change them.
  r.width = probe.width;
  r.height = probe.height;
  r.scale = probe.app->main_scale;
  r.regions_tsv = regions_tsv(r.frame.regions);
  r.digest = display_digest(r.frame.display);
  return r;
}

ProbeResult run_probe_file(std::string_view name) {
  const std::string path =
      std::string(ZIB_SOURCE_DIR) + "/tests/draw/fixtures/" + std::string(name);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  return run_probe(text.str());
}

// Reads a kind name alone, as in Record, or with an argument in brackets: a side for Handle, a
// text with or without quotes for kinds that carry one, otherwise an index. An unknown name
// throws.
std::optional<UiElement> parse_element(std::string_view text) {
  const std::size_t paren = text.find('(');
  const std::string_view name = text.substr(0, paren);
  // ToastCard has to stay the last kind, or the ones after it would not be found.
  for (int k = 0; k <= int(UiKind::ToastCard); ++k) {
    const auto kind = UiKind(k);
    if (kind_name(kind) != name) continue;
    if (paren == std::string_view::npos) return UiElement::of(kind);
    // Drops both brackets: in Handle(End) the size is 11 and the bracket is at 6, so 11 - 6 - 2 =
    // 3 characters are taken from 7 on.
    std::string_view arg = text.substr(paren + 1, text.size() - paren - 2);
    if (kind == UiKind::Handle)
      return UiElement::handle(arg == "End" ? HandleSide::End : HandleSide::Start);
    if (has_text(kind)) {
      if (arg.size() >= 2 && arg.front() == '"') arg = arg.substr(1, arg.size() - 2);
      return UiElement{kind, 0, HandleSide::Start, std::string(arg)};
    }
    std::size_t index = 0;
    // from_chars leaves index untouched when it finds no number, so such an argument gives 0.
    std::from_chars(arg.data(), arg.data() + arg.size(), index);
    return UiElement::indexed(kind, index);
  }
  throw std::runtime_error("fixture: no element " + std::string(text));
}

// Writes one line per region in list order. The g format keeps six significant digits and no
// trailing zeros, so 48 prints as 48 and 1234.5678 as 1234.57.
std::string regions_tsv(const std::vector<HitRegion>& regions) {
  std::string out;
  for (const HitRegion& r : regions)
    out += fmt::format("{}\t{:g}\t{:g}\t{:g}\t{:g}\n", element_text(r.element), r.x0, r.y0, r.x1,
                       r.y1);
  return out;
}

std::string display_digest(const DisplayList& list) {
  std::array<std::size_t, 7> kinds{};
  std::uint64_t hash = 1469598103934665603ull;
  for (const DrawCommand& c : list.commands) {
    // index() is the position of the command's type in the variant, so the array size and the
    // labels below have to follow the order of its alternatives.
    ++kinds[c.index()];
    // Multiplying after each xor makes the order count: the same commands drawn in another order
    // generally give another hash.
    hash = (hash ^ command_hash(c)) * 1099511628211ull;
  }
  return fmt::format(
      "commands {} fills {} strokes {} layers {} pops {} glyph_runs {} shadows {} images {} hash "
      "{:016x}",
      list.commands.size(), kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], kinds[5], kinds[6],
      hash);
}

// Lays the text out alone and looks for a run with the same glyph ids, so place and colour play no
// part. The whole run must match: a word inside a longer run is not found. Text that draws nothing
// gives false.
bool frame_shows_text(const DisplayList& frame, std::string_view text, const TextStyle& style) {
  DisplayList alone;
  draw_label(alone, testing_support::hermetic_engine(), text, 0, 0, style, {1, 1, 1, 1}, false);
  if (alone.commands.empty()) return false;
  const auto& wanted = std::get<GlyphRun>(alone.commands.at(0)).glyphs;
  for (const DrawCommand& c : frame.commands) {
    const auto* run = std::get_if<GlyphRun>(&c);
    if (!run || run->glyphs.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i)
      same = run->glyphs[i].id == wanted[i].id;
    if (same) return true;
  }
  return false;
}

// The element must be spelled exactly as element_text writes it. The first match in list order
// wins and is returned as a copy, so it may outlive the list.
std::optional<HitRegion> find_region(const std::vector<HitRegion>& regions,
                                     std::string_view element) {
  for (const HitRegion& r : regions)
    if (element_text(r.element) == element) return r;
  return std::nullopt;
}

}  // namespace zib::test
