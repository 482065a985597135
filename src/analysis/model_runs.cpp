/*
 * Prepares audio or spectrogram data for the neural models, runs them and checks the type and
 * shape of what comes back before reading it. The chord path is sequential: scale, run the front
 * model chunk by chunk, join the features, run the chord model once, normalize. The note path cuts
 * the audio into overlapping windows that several threads claim from one atomic counter, each
 * writing its own slice of a shared buffer. The map is stitched only after those threads are
 * joined, and the first failure stops the run and discards the result.
 */
#include "analysis/model_runs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/numeric.h"
#include "log/log.h"
#include "nn/tensor.h"
#include "platform/system_info.h"

namespace zib {

ModelSource process_models() {
  return [] { return model_set(); };
}

Result<const ModelSet*> get_models(const ModelSource& models) {
  return models ? models() : model_set();
}

namespace {

// The output's values in row-major order when it is f32 of exactly `shape`.
Result<const float*> f32_output(const nn::Tensor& t, const nn::Shape& shape, std::string_view what,
                                std::string_view engine_prefix) {
  if (t.type() != nn::DType::f32) {
    return fail(Error::invalid(
        fmt::format("{}: output is {}, not f32", engine_prefix, nn::dtype_name(t.type()))));
  }
  if (t.shape() != shape)
    return fail(Error::invalid(fmt::format("{} {}", what, nn::shape_text(t.shape()))));
  return t.data<float>();
}

// The row's maximum is subtracted before exp, so finite scores cannot overflow it: a row {1000,
// 1000} gives m = 1000 and s = 2, and both values become -log(2), about -0.693. A trailing piece
// shorter than `width` is left as it is.
void log_softmax_rows(std::vector<float>& v, std::size_t width) {
  for (std::size_t at = 0; at + width <= v.size(); at += width) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < width; ++c) {
      if (!std::isnan(v[at + c])) m = std::max(m, v[at + c]);
    }
    float s = 0.0f;
    for (std::size_t c = 0; c < width; ++c) s += std::exp(v[at + c] - m);
    float shift = m + std::log(s);
    for (std::size_t c = 0; c < width; ++c) v[at + c] -= shift;
  }
}

}  // namespace

// `spec` holds 84 rows of `frames` values, one row per bin, and must have at least 84 * frames of
// them because the copies below index it without a check. The result is turned the other way, one
// row of 84 per frame.
Result<std::vector<float>> run_chord_model(std::span<const float> spec, std::size_t frames,
                                           const ModelSource& models) {
  constexpr std::size_t bins = 84;
  float peak = -std::numeric_limits<float>::infinity();
  for (float x : spec) {
    if (!std::isnan(x)) peak = std::max(peak, x);
  }
  // Silent or empty input leaves the peak at zero or minus infinity; this floor keeps the division
  // below meaningful.
  if (!(peak > 1e-9f)) peak = 1e-9f;
  std::vector<float> scaled(spec.size());
  // Scaling by the peak makes the result independent of loudness: the loudest value becomes
  // log1p(100), about 4.62.
  for (std::size_t i = 0; i < spec.size(); ++i) scaled[i] = std::log1p(spec[i] * 100.0f / peak);

  auto set = get_models(models);
  if (!set) return fail(set.error());
  const ModelSet& m = **set;

  std::vector<float> features(frames * kSpectrumFeatures, 0.0f);
  // Frames u to e are kept from each chunk, while a to b also takes in the context, cut off at
  // both ends of the clip. With 1200 frames the second chunk keeps 512 to 1024 but feeds 504 to
  // 1032, so 8 output rows are skipped before 512 are copied. The last keeps 1024 to 1200 and
  // feeds from 1016.
  for (std::size_t u = 0; u < frames; u += kChordChunkFrames) {
    std::size_t e = std::min(u + kChordChunkFrames, frames);
    std::size_t a = u < kChordContextFrames ? 0 : u - kChordContextFrames;
    std::size_t b = std::min(e + kChordContextFrames, frames);
    std::size_t len = b - a;
    std::vector<float> chunk(bins * len);
    // Copied row by row because the distance between bins shrinks from `frames` to `len`.
    for (std::size_t r = 0; r < bins; ++r) {
      std::copy_n(scaled.begin() + static_cast<std::ptrdiff_t>(r * frames + a), len,
                  chunk.begin() + static_cast<std::ptrdiff_t>(r * len));
    }
    auto input = nn::Tensor::from_f32(chunk.data(), {1, std::int64_t(bins), std::int64_t(len)});
    auto out = m.spectrum->run(std::span(&input, 1));
    if (!out) return fail(out.error().within("chord model"));
    if (out->empty()) return fail(Error::invalid("chord model: no output"));
    auto values = f32_output((*out)[0], {1, std::int64_t(len), std::int64_t(kSpectrumFeatures)},
                             "chord model front output", "chord model");
    if (!values) return fail(values.error());
    // Our engine's tensors are always contiguous and row-major, which is the
    // layout read here.
    std::copy_n(*values + (u - a) * kSpectrumFeatures, (e - u) * kSpectrumFeatures,
                features.begin() + static_cast<std::ptrdiff_t>(u * kSpectrumFeatures));
  }

  auto input = nn::Tensor::from_f32(features.data(),
                                    {1, std::int64_t(frames), std::int64_t(kSpectrumFeatures)});
  auto out = m.chord->run(std::span(&input, 1));
  if (!out) return fail(out.error().within("chord model"));
  if (out->empty()) return fail(Error::invalid("chord model: no output"));
  auto values = f32_output((*out)[0], {1, std::int64_t(frames), std::int64_t(bins)},
                           "chord model output", "chord model");
  if (!values) return fail(values.error());
  std::vector<float> result(*values, *values + frames * bins);
  log_softmax_rows(result, bins);
  return result;
}

Result<std::vector<float>> run_note_model_chunk(std::span<const float> batch_input,
                                                const ModelSet& models, std::size_t window) {
  auto input = nn::Tensor::from_f32(batch_input.data() + window * kNoteWindowSamples,
                                    {1, std::int64_t(kNoteWindowSamples), 1});
  // Only the key activity is read; the other two heads' layers are not run.
  constexpr std::size_t kKeyActivity[] = {1};
  // Outputs keep their positions even though one is asked for, so the key activity is read at
  // index 1 below.
  auto out = models.note->run(std::span(&input, 1), kKeyActivity);
  if (!out) return fail(out.error().within("note model"));
  if (out->size() < 2) return fail(Error::invalid("note model: missing output"));
  auto values =
      f32_output((*out)[1], {1, std::int64_t(kNoteRows), 88}, "note model output", "note model");
  if (!values) return fail(values.error());
  return std::vector<float>(*values, *values + kNoteWindowOutput);
}

namespace {

// Only the middle rows of a window are used. The 142 rows span 36352 samples at 256 each, slightly
// more than the hop of 36164, so neighboring windows leave no gap in the map.
constexpr std::size_t kFirstKeptRow = 15, kLastKeptRow = 156;
constexpr std::size_t kKeptRows = kLastKeptRow - kFirstKeptRow + 1;

// The frame of the map that row l of the window at `offset` lands on.
double map_frame(std::size_t l, std::size_t offset) {
  // Rows are 256 samples apart and the lead is worth 15 of them. Row 15 of window 0 lands on frame
  // 0 and row 156 on frame 141; row 15 of window 1, at offset 36164, lands on 141.27, rounded to
  // 141 as well.
  return std::round(static_cast<double>(l) +
                    (static_cast<double>(offset) - static_cast<double>(kNoteLeadSamples)) / 256.0);
}

}  // namespace

unsigned analysis_threads(unsigned share) {
  unsigned n = std::min(platform::usable_processors(), kMostAnalysisThreads);
  if (share > 0) n = std::min(n, share);
  return std::max(n, 1u);
}

NoteActivityRun::NoteActivityRun(std::span<const float> audio, ModelSource models, unsigned helpers)
    : audio_(audio), models_(std::move(models)) {
  // Offsets count from the start of the lead, hence the longer bound: 50000 samples give windows
  // at 0 and 36164.
  for (std::size_t k = 0; k < audio.size() + kNoteLeadSamples; k += kNoteHopSamples)
    offsets_.push_back(k);
  // The lead alone would still have produced one window for empty audio.
  if (audio.empty()) offsets_.clear();
  // Sized before any thread starts and never resized, so each window can write its own slice
  // without a lock.
  kept_.assign(offsets_.size() * kKeptRows * 88, 0.0f);
  const std::size_t wanted = std::min<std::size_t>(helpers, offsets_.size());
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers: the caller takes the windows left in finish()
    }
  }
}

// Threads look at the flag only between windows, so this can wait for one model run. After
// finish() there are no threads left to join.
NoteActivityRun::~NoteActivityRun() {
  stop_ = true;
  for (auto& t : helpers_) t.join();
}

// Runs on the helpers and on the thread in finish() at the same time; fetch_add hands each window
// to exactly one of them.
void NoteActivityRun::work() {
  std::vector<float> input(kNoteWindowSamples);
  const ModelSet* set = nullptr;
  const std::size_t n = audio_.size();
  for (;;) {
    if (stop_) return;
    const std::size_t w = next_.fetch_add(1);
    if (w >= offsets_.size()) return;
    std::string failure;
    try {
      // Each thread fetches the models when it takes its first window, so a failure to load them
      // is reported like a failed run.
      if (!set) {
        auto got = get_models(models_);
        if (!got) {
          failure = got.error().text;
        } else {
          set = *got;
        }
      }
      if (set) {
        const std::size_t k = offsets_[w];
        // Window 0 has s = 0 and d = 3840, so it starts with 3840 zeros followed by up to 40004
        // samples. Window 1 has s = 32324 and d = 0.
        const std::size_t s = k < kNoteLeadSamples ? 0 : k - kNoteLeadSamples;
        const std::size_t d = k > kNoteLeadSamples ? 0 : kNoteLeadSamples - k;
        // The buffer is reused, so old samples must be cleared; whatever the copy does not reach
        // stays silent.
        std::fill(input.begin(), input.end(), 0.0f);
        if (n > s)
          std::copy_n(audio_.begin() + static_cast<std::ptrdiff_t>(s),
                      std::min(n - s, kNoteWindowSamples - d),
                      input.begin() + static_cast<std::ptrdiff_t>(d));
        auto out = run_note_model_chunk(input, *set, 0);
        if (!out) {
          failure = out.error().text;
        } else {
          std::copy_n(out->begin() + static_cast<std::ptrdiff_t>(kFirstKeptRow * 88),
                      kKeptRows * 88,
                      kept_.begin() + static_cast<std::ptrdiff_t>(w * kKeptRows * 88));
        }
      }
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it becomes an ordinary
      // failure.
      failure = "note model: thread failed";
    }
    if (!failure.empty()) {
      std::lock_guard lock(error_lock_);
      if (error_.empty()) error_ = std::move(failure);
      stop_ = true;
      return;
    }
  }
}

std::optional<NoteActivityMap> NoteActivityRun::finish() {
  work();
  // Joining comes before `error_` and `kept_` are read, which is why neither needs a lock from
  // here on. Clearing the list keeps the destructor from joining again.
  for (auto& t : helpers_) t.join();
  helpers_.clear();
  if (!error_.empty()) {
    log_line(fmt::format("ZIB: note activity failed: {}", error_));
    return std::nullopt;
  }
  const std::size_t n = audio_.size();
  NoteActivityMap map;
  // This is the sample count divided by 256, rounded up: 22050 samples give 87 frames.
  map.frames = sat_cast<std::size_t>(std::ceil(static_cast<double>(n) * 86.1328125 / 22050.0));
  map.values.assign(map.frames * 88, 0.0f);
  // In window order: where two windows reach the same frame, the later one's row stays.
  for (std::size_t w = 0; w < offsets_.size(); ++w)
    for (std::size_t l = kFirstKeptRow; l <= kLastKeptRow; ++l) {
      const double t = map_frame(l, offsets_[w]);
      // Rows that fall in the padding after the audio have no frame. The test must precede the
      // cast to an unsigned index.
      if (t < 0.0 || t >= static_cast<double>(map.frames)) continue;
      std::copy_n(
          kept_.begin() + static_cast<std::ptrdiff_t>((w * kKeptRows + l - kFirstKeptRow) * 88), 88,
          map.values.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(t) * 88));
    }
  return map;
}

std::optional<NoteActivityMap> note_activity(std::span<const float> audio,
                                             const ModelSource& models, unsigned threads) {
  // The calling thread works too, so 4 threads means 3 helpers.
  NoteActivityRun run(audio, models, threads > 1 ? threads - 1 : 0);
  return run.finish();
}

}  // namespace zib
