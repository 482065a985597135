#include "analysis/model_runs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/numeric.h"
#include "log/log.h"
#include "nn/tensor.h"

namespace zib {

ModelSource process_models() {
  return [] { return model_set(); };
}

namespace {

Result<const ModelSet*> get_models(const ModelSource& models) {
  return models ? models() : model_set();
}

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

Result<std::vector<float>> run_chord_model(std::span<const float> spec, std::size_t frames,
                                           const ModelSource& models) {
  constexpr std::size_t bins = 84;
  float peak = -std::numeric_limits<float>::infinity();
  for (float x : spec) {
    if (!std::isnan(x)) peak = std::max(peak, x);
  }
  if (!(peak > 1e-9f)) peak = 1e-9f;
  std::vector<float> scaled(spec.size());
  for (std::size_t i = 0; i < spec.size(); ++i) scaled[i] = std::log1p(spec[i] * 100.0f / peak);

  auto set = get_models(models);
  if (!set) return fail(set.error());
  const ModelSet& m = **set;

  std::vector<float> features(frames * kSpectrumFeatures, 0.0f);
  for (std::size_t u = 0; u < frames; u += kChordChunkFrames) {
    std::size_t e = std::min(u + kChordChunkFrames, frames);
    std::size_t a = u < kChordContextFrames ? 0 : u - kChordContextFrames;
    std::size_t b = std::min(e + kChordContextFrames, frames);
    std::size_t len = b - a;
    std::vector<float> chunk(bins * len);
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
  auto out = models.note->run(std::span(&input, 1));
  if (!out) return fail(out.error().within("note model"));
  if (out->size() < 2) return fail(Error::invalid("note model: missing output"));
  auto values =
      f32_output((*out)[1], {1, std::int64_t(kNoteRows), 88}, "note model output", "note model");
  if (!values) return fail(values.error());
  return std::vector<float>(*values, *values + kNoteWindowOutput);
}

Result<void> run_note_model(std::span<float> out, std::size_t first_window,
                            std::span<const float> batch_input, const ModelSet& models) {
  for (std::size_t piece = 0; piece * kNoteWindowOutput < out.size(); ++piece) {
    auto r = run_note_model_chunk(batch_input, models, first_window + piece);
    if (!r) return fail(r.error());
    std::copy(r->begin(), r->end(),
              out.begin() + static_cast<std::ptrdiff_t>(piece * kNoteWindowOutput));
  }
  return {};
}

namespace {

// Runs one batch of m windows, the last m - ceil(m / 2) on a worker thread.
Result<void> run_batch(std::span<float> out, std::span<const float> input, std::size_t m,
                       const ModelSet& models) {
  std::size_t h = (m + 1) / 2;
  Result<void> worker_result = fail(Error::other("note model: thread failed"));
  std::optional<std::thread> worker;
  auto worker_part = out.subspan(h * kNoteWindowOutput, (m - h) * kNoteWindowOutput);
  try {
    worker.emplace([&] {
      try {
        worker_result = run_note_model(worker_part, h, input, models);
      } catch (...) {
        worker_result = fail(Error::other("note model: thread failed"));
      }
    });
  } catch (const std::system_error&) {
    // No second thread: the calling thread runs the whole batch.
    worker_result = run_note_model(worker_part, h, input, models);
  }
  auto mine = run_note_model(out.first(h * kNoteWindowOutput), 0, input, models);
  if (worker) worker->join();
  if (!mine) return mine;
  return worker_result;
}

}  // namespace

std::optional<NoteActivityMap> note_activity(std::span<const float> audio,
                                             const ModelSource& models) {
  const std::size_t n = audio.size();
  NoteActivityMap map;
  map.frames = sat_cast<std::size_t>(std::ceil(static_cast<double>(n) * 86.1328125 / 22050.0));
  if (map.frames == 0) return map;
  map.values.assign(map.frames * 88, 0.0f);

  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < n + kNoteLeadSamples; k += kNoteHopSamples) offsets.push_back(k);

  std::string error;
  std::vector<float> input, output;
  for (std::size_t first = 0; first < offsets.size() && error.empty(); first += kNoteBatch) {
    std::size_t m = std::min(kNoteBatch, offsets.size() - first);
    input.assign(m * kNoteWindowSamples, 0.0f);
    for (std::size_t w = 0; w < m; ++w) {
      std::size_t k = offsets[first + w];
      std::size_t s = k < kNoteLeadSamples ? 0 : k - kNoteLeadSamples;
      std::size_t d = k > kNoteLeadSamples ? 0 : kNoteLeadSamples - k;
      if (n > s) {
        std::size_t c = std::min(n - s, kNoteWindowSamples - d);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(s), c,
                    input.begin() + static_cast<std::ptrdiff_t>(w * kNoteWindowSamples + d));
      }
    }
    auto set = get_models(models);
    if (!set) {
      error = set.error().text;
      break;
    }
    output.assign(m * kNoteWindowOutput, 0.0f);
    if (auto ok = run_batch(output, input, m, **set); !ok) {
      error = ok.error().text;
      break;
    }
    for (std::size_t w = 0; w < m; ++w) {
      double k = static_cast<double>(offsets[first + w]);
      for (std::size_t l = 15; l <= 156; ++l) {
        double t = std::round(static_cast<double>(l) +
                              (k - static_cast<double>(kNoteLeadSamples)) / 256.0);
        if (t < 0.0 || t >= static_cast<double>(map.frames)) continue;
        std::copy_n(
            output.begin() + static_cast<std::ptrdiff_t>(w * kNoteWindowOutput + l * 88), 88,
            map.values.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(t) * 88));
      }
    }
  }
  if (!error.empty()) {
    log_line(fmt::format("ZIB: note activity failed: {}", error));
    return std::nullopt;
  }
  return map;
}

}  // namespace zib
