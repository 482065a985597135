/*
 * Gives the pipeline tests their models, audio and scratch folders. The model helpers read two
 * ONNX graphs from the fixtures folder, join them to the embedded note model and build the set a
 * single time; the working source hands out a pointer to that shared set. The audio helpers make a
 * beat in memory, then store samples as a CAF master with a record to match. A missing fixture, a
 * failed build or a failed write throws, so a test stops there instead of running on bad input.
 */
#include "pipeline_support.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zib::test {

std::string fixture_file(const std::string& relative) {
  std::ifstream in(std::string(ZIB_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const ModelSet& random_models() {
  // The file bytes are static as well, so they live as long as the set built from them. If
  // building throws, the next call tries again.
  static const ModelSet set = [] {
    static const std::string spectrum = fixture_file("nn/structure/spectrum_random_weights.onnx");
    static const std::string chord = fixture_file("nn/structure/chord_random_weights.onnx");
    auto built = init_models({spectrum, chord, embedded_models().note});
    if (!built) throw std::runtime_error(built.error().text);
    return *built;
  }();
  return set;
}

ModelSource random_model_source() {
  return []() -> Result<const ModelSet*> { return &random_models(); };
}

ModelSource failing_model_source(std::string text) {
  // The text is captured by value, so the source can outlive this call and fail the same way each
  // time.
  return [text]() -> Result<const ModelSet*> { return fail(Error::other(text)); };
}

}  // namespace zib::test

#include <cmath>
#include <random>

#include "caf/caf.h"

namespace zib::test {

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("zib-pipeline-" + std::to_string(rd()));
  std::filesystem::create_directories(path);
}
TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::vector<float> beat_song(double rate, double bpm, double seconds, double lead, double tail) {
  const double total = lead + seconds + tail;
  const auto frames = static_cast<std::size_t>(total * rate);
  std::vector<float> out(frames * 2, 0.0f);
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  const double beat = 60.0 / bpm;
  for (std::size_t i = 0; i < frames; ++i) {
    double t = double(i) / rate - lead;
    if (t < 0.0 || t >= seconds) continue;
    double in_beat = std::fmod(t, beat);
    // Time since the last half-beat: at 120 bpm a beat is 0.5 s, so this is zero at t = 0.25,
    // where the hat strikes.
    double half = std::fmod(t + beat / 2.0, beat);
    double kick = std::exp(-in_beat * 30.0) * std::sin(2.0 * M_PI * 55.0 * in_beat);
    double hat = std::exp(-half * 80.0) * noise(gen) * 0.3;
    double chord = 0.0;
    for (double f : {261.63, 329.63, 392.0}) chord += 0.05 * std::sin(2.0 * M_PI * f * t);
    float v = float(0.7 * kick + hat + chord);
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

Recording write_clip(const std::filesystem::path& master, std::span<const float> stereo,
                     double rate, double silence_start, double silence_end) {
  auto w = create_caf_writer(master, rate);
  if (!w || !write_caf_frames(*w, stereo) || !finish_caf_writer(std::move(*w))) {
    throw std::runtime_error("cannot write " + master.string());
  }
  Recording rec;
  rec.id = "clip";
  rec.title = "Test clip";
  rec.created_at = "2026-01-01T00:00:00Z";
  rec.duration = double(stereo.size() / 2) / rate;
  rec.silence_start = silence_start;
  rec.silence_end = silence_end;
  rec.master_file = master.filename().string();
  return rec;
}

}  // namespace zib::test
