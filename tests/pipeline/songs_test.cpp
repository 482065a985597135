// `zib --analyze` end to end on songs rendered with FluidSynth from MIDI files
// written here (drums, bass and chords in a known key and tempo), and on the
// demo song. The tempo needs no model; key and chords are checked when this
// build carries the trained models.
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "analysis/records.h"
#include "capture/demo_song.h"
#include "music/names.h"
#include "nn/models.h"
#include "pipeline_support.h"
#include "platform/child_process.h"
#include "song_render.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::have_fluidsynth;
using test::midi_file;
using test::read_wav;
using test::Song;

const std::vector<Song>& songs() {
  static const std::vector<Song> list = {
      {"c-major-120", 0, false, 120, {0, 7, 9, 5}, 24},
      {"a-minor-100", 9, true, 100, {0, 8, 3, 10}, 29, 1.0, 1.5},
      {"g-major-90", 7, false, 90, {0, 5, 7, 0}, 32},
      {"e-minor-128", 4, true, 128, {0, 5, 7, 0}, 30},
      {"d-major-110", 2, false, 110, {0, 9, 5, 7}, 35, 0.8, 0.8},
      {"f-major-140", 5, false, 140, {0, 5, 7, 5}, 27},
      {"bb-major-96", 10, false, 96, {0, 9, 5, 7}, 40},
      {"fs-minor-105", 6, true, 105, {0, 5, 8, 7}, 37, 1.2, 1.0},
      {"eb-major-124", 3, false, 124, {0, 7, 9, 5}, 46, 0.0, 0.0, 8.0},
      {"c-minor-85", 0, true, 85, {0, 5, 8, 7}, 45},
  };
  return list;
}

struct Rendered {
  test::TempDir dir;
  std::map<std::string, std::vector<float>> audio;  // stereo at 44,100 Hz
};

// Every song rendered once per test binary, all renders at the same time. The object
// lives until the binary exits, so its folder of renders goes with it.
const Rendered& rendered() {
  static const std::unique_ptr<Rendered> r = [] {
    auto out = std::make_unique<Rendered>();
    std::vector<std::pair<std::string, platform::ChildProcess>> running;
    for (const Song& s : songs()) {
      auto mid = out->dir.path / (std::string(s.name) + ".mid");
      std::ofstream(mid, std::ios::binary) << midi_file(s);
      auto wav = out->dir.path / (std::string(s.name) + ".wav");
      auto child =
          platform::ChildProcess::start(test::kFluidSynth, test::fluidsynth_args(mid, wav));
      if (child) running.emplace_back(s.name, std::move(*child));
    }
    for (auto& [name, child] : running) {
      std::string ignored;
      child.close_input();
      child.read_to_end(ignored, std::chrono::steady_clock::now() + 120s);
      child.wait();
      out->audio[name] = read_wav(out->dir.path / (name + ".wav"));
    }
    return out;
  }();
  return *r;
}

// Starts "--analyze" on the clip; the job is small enough to sit in the pipe,
// so several helpers can run at once.
std::optional<platform::ChildProcess> start_helper(const Recording& rec,
                                                   const std::filesystem::path& master) {
  auto job = write_job_json(rec, master);
  auto child = platform::ChildProcess::start(ZIB_EXE, {"--analyze"});
  if (!job || !child) return std::nullopt;
  child->write_all(std::as_bytes(std::span(*job)), std::chrono::steady_clock::now() + 60s);
  child->close_input();
  return std::move(*child);
}

std::optional<Analysis> helper_answer(std::optional<platform::ChildProcess>& child) {
  if (!child) return std::nullopt;
  std::string reply;
  child->read_to_end(reply, std::chrono::steady_clock::now() + 120s);
  child->wait();
  auto a = read_analysis_reply(reply);
  if (!a || !*a) return std::nullopt;
  return **a;
}

std::optional<Analysis> analyze_with_helper(const Recording& rec,
                                            const std::filesystem::path& master) {
  auto child = start_helper(rec, master);
  return helper_answer(child);
}

// A clip of the song: silence around it as the take would have found it.
Recording song_clip(const Song& s, const std::vector<float>& music,
                    const std::filesystem::path& master) {
  const double rate = 44100.0;
  std::vector<float> stereo(std::size_t(s.lead * rate) * 2, 0.0f);
  // The render rings on after the last note: the music is the song's own length.
  std::size_t frames = std::min(music.size() / 2, std::size_t(s.seconds * rate));
  stereo.insert(stereo.end(), music.begin(), music.begin() + std::ptrdiff_t(frames * 2));
  stereo.resize(stereo.size() + std::size_t(s.tail * rate) * 2, 0.0f);
  Recording rec = test::write_clip(master, stereo, rate);
  double total = rec.duration;
  rec.crop_start = s.crop;
  rec.duration = total - s.crop;
  rec.silence_start = s.lead / rec.duration;
  rec.silence_end = s.tail / rec.duration;
  return rec;
}

bool tempo_matches(const Analysis& a, double bpm) {
  return (a.tempo && std::abs(*a.tempo - bpm) <= 0.5) ||
         (a.tempo_alt && std::abs(*a.tempo_alt - bpm) <= 0.5);
}

TEST(PipelineSongs, KeyAndTempoOfRenderedSongs) {
  if (!have_fluidsynth())
    GTEST_SKIP() << "FluidSynth and its General MIDI sound font are not installed";
  const bool models = model_set().has_value();
  const Rendered& r = rendered();
  int tempo_right = 0, key_right = 0;
  std::vector<std::optional<platform::ChildProcess>> helpers;
  for (const Song& s : songs()) {
    const auto& music = r.audio.at(s.name);
    ASSERT_GT(music.size(), 44100u * 2 * 10) << s.name;
    auto master = r.dir.path / (std::string(s.name) + ".caf");
    helpers.push_back(start_helper(song_clip(s, music, master), master));
  }
  for (std::size_t i = 0; i < songs().size(); ++i) {
    const Song& s = songs()[i];
    auto a = helper_answer(helpers[i]);
    ASSERT_TRUE(a) << s.name;
    bool tempo_ok = tempo_matches(*a, s.bpm);
    tempo_right += tempo_ok;
    std::string key = key_text(s.tonic, s.minor);
    key_right += a->key == key;
    EXPECT_TRUE(tempo_ok) << s.name << ": " << write_analysis_json(*a);
    if (a->first_beat) {
      EXPECT_GE(*a->first_beat, -0.05) << s.name;
      EXPECT_LT(*a->first_beat, 60.0 / *a->tempo + s.lead + 0.05) << s.name;
    }
    if (models) {
      if (a->key != key) {
        std::cerr << s.name << ": key " << a->key.value_or("none") << " instead of " << key << "\n";
      }
      // The chord roots follow the progression for most of the song.
      double matched = 0, total = 0;
      for (const auto& c : a->chords) {
        double mid = (c.span.start + c.span.end) / 2.0 + s.crop - s.lead;
        if (mid < 0 || mid >= s.seconds) continue;
        int bar = int(mid * s.bpm / 240.0);
        int expected = (s.tonic + s.progression[bar % s.progression.size()]) % 12;
        auto root = parse_note_name(split_chord_name(c.span.name).root);
        total += c.span.end - c.span.start;
        if (root && (*root % 12 + 12) % 12 == expected) matched += c.span.end - c.span.start;
      }
      EXPECT_GT(matched, 0.6 * total) << s.name;
    }
  }
  EXPECT_GE(tempo_right, 9);
  if (models) {
    EXPECT_GE(key_right, 9);
  }
}

TEST(PipelineSongs, DemoSongGivesItsTempoKeyAndChords) {
  test::TempDir dir;
  auto samples = demo_song_samples();
  ASSERT_FALSE(samples.empty());
  Recording rec = test::write_clip(dir.path / "demo.caf", samples, kDemoSongRate);
  auto a = analyze_with_helper(rec, dir.path / "demo.caf");
  ASSERT_TRUE(a);
  EXPECT_TRUE(tempo_matches(*a, 120.0)) << write_analysis_json(*a);
  if (model_set()) {
    EXPECT_EQ(a->key, "A minor") << write_analysis_json(*a);
    const std::array bars{"Am", "F", "C", "G", "Am", "F", "G", "Am"};
    ASSERT_EQ(a->chords.size(), bars.size()) << write_analysis_json(*a);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      EXPECT_EQ(a->chords[i].span.name, bars[i]);
      EXPECT_NEAR(a->chords[i].span.start, 2.0 * double(i), 0.05);
    }
  }
}

}  // namespace
}  // namespace zib
