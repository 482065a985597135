#include "analysis/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <numbers>

namespace zib {
namespace {

std::mutex& planner_lock() {
  static auto* lock = new std::mutex;  // never destroyed: see the header
  return *lock;
}

// One plan per size, made with buffers from fftwf_malloc, so every RealFft's
// buffers (also from fftwf_malloc) share the plan's alignment and the plan can
// run on them through the new-array interface.
fftwf_plan plan_for(std::size_t size) {
  std::lock_guard guard(planner_lock());
  static auto* plans = new std::map<std::size_t, fftwf_plan>;
  if (auto it = plans->find(size); it != plans->end()) return it->second;
  auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * size));
  auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (size / 2 + 1)));
  if (in == nullptr || out == nullptr) throw std::bad_alloc();
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  if (plan == nullptr) throw std::bad_alloc();
  plans->emplace(size, plan);
  return plan;
}

}  // namespace

RealFft::RealFft(std::size_t size) : size_(size), plan_(plan_for(size)) {
  input_ = static_cast<float*>(fftwf_malloc(sizeof(float) * size));
  bins_ = static_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * (size / 2 + 1)));
  if (input_ == nullptr || bins_ == nullptr) {
    fftwf_free(input_);
    fftwf_free(bins_);
    throw std::bad_alloc();
  }
  std::fill_n(input_, size, 0.0f);
}

RealFft::~RealFft() {
  fftwf_free(input_);
  fftwf_free(bins_);
}

void RealFft::run() {
  // Real-to-complex plans preserve their input by default, so a caller may keep
  // overlapping frames in the buffer.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), input_,
                        reinterpret_cast<fftwf_complex*>(bins_));
}

void RealFft::magnitudes(std::span<float> out) const {
  const std::size_t count = std::min(out.size(), size_ / 2 + 1);
  for (std::size_t k = 0; k < count; ++k) out[k] = bin_magnitude(bins_[k]);
}

void periodic_hann(std::span<float> window) {
  const double n = static_cast<double>(window.size());
  for (std::size_t j = 0; j < window.size(); ++j) {
    window[j] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / n));
  }
}

}  // namespace zib
