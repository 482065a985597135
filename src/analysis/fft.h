// Real-input FFTs of the analysis (N samples in, N / 2 + 1 complex bins out),
// single precision through FFTW. Plans are made once per size for the whole
// process, under one lock (the FFTW planner is not thread-safe), and are never
// destroyed, so detached analysis threads can still run at exit. Each RealFft
// owns its own aligned buffers; running transforms on several threads at once
// is safe.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <span>

namespace zib {

class RealFft {
 public:
  // N must be even and at least 2; the analysis uses 1,024, 4,096, 8,192 and 16,384.
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return size_; }
  // The N input samples; fill them, then call run().
  std::span<float> input() { return {input_, size_}; }
  // Transforms input() into bins(); input() keeps its values.
  void run();
  std::span<const std::complex<float>> bins() const { return {bins_, size_ / 2 + 1}; }
  // |bins[k]| as the 32-bit hypotenuse of each bin's parts, into `out` (N / 2 + 1 values).
  void magnitudes(std::span<float> out) const;

 private:
  std::size_t size_;
  void* plan_;  // shared, owned by the process-wide plan table
  float* input_;
  std::complex<float>* bins_;
};

// |x| rounded to float from double arithmetic: the float hypotenuse (glibc's
// hypotf computes it the same way), in a form the compiler can vectorise.
inline float bin_magnitude(std::complex<float> x) {
  const double re = x.real(), im = x.imag();
  return static_cast<float>(std::sqrt(re * re + im * im));
}

// The periodic Hann window of N points, 0.5 - 0.5 cos(2 pi j / N), computed in
// 64 bits and stored as 32-bit floats.
void periodic_hann(std::span<float> window);

}  // namespace zib
