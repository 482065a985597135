#include "analysis/block_dft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "analysis/fft.h"

namespace zib {
namespace {

// The block products are written once on GCC's vector types and built three times;
// the body is always inlined, so it takes the instruction set of the function it
// lands in.
#define ZIB_BLOCKS [[gnu::always_inline]] inline

typedef double F64x8 __attribute__((vector_size(64)));

constexpr std::size_t kColumnsAChunk = 16;  // two vectors of sums a block
constexpr std::size_t kBlocksAGroup = 8;    // blocks whose sums stay in registers together
constexpr std::size_t kFramesAPass = 1024;  // frames whose blocks are held at once

// Sums of `group` blocks (rows of x, 512 values each) against every chunk of the
// table: out[b * columns + c] = sum_i x[b][i] table[c][i]. G blocks by NV vectors of
// sums at a time, as many as the path's registers hold beside the table's vectors.
template <class V, std::size_t G, std::size_t NV>
ZIB_BLOCKS void block_products(const double* x, std::size_t group, const double* table,
                               std::size_t columns, double* out) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  static_assert(kColumnsAChunk % (NV * kLanes) == 0 && kBlocksAGroup % G == 0);
  for (std::size_t c0 = 0; c0 < columns; c0 += kColumnsAChunk)
    for (std::size_t h = 0; h < kColumnsAChunk; h += NV * kLanes)
      for (std::size_t g0 = 0; g0 < group; g0 += G) {
        const double* chunk = table + c0 * kDftBlockSamples + h;
        V acc[G][NV] = {};
        for (std::size_t i = 0; i < kDftBlockSamples; ++i) {
          V t[NV];
#pragma GCC unroll 4
          for (std::size_t v = 0; v < NV; ++v)
            std::memcpy(&t[v], chunk + i * kColumnsAChunk + v * kLanes, sizeof t[v]);
#pragma GCC unroll 8
          for (std::size_t b = 0; b < G; ++b) {
            const double xv = x[(g0 + b) * kDftBlockSamples + i];
#pragma GCC unroll 4
            for (std::size_t v = 0; v < NV; ++v) acc[b][v] += xv * t[v];
          }
        }
        for (std::size_t b = 0; b < G && g0 + b < group; ++b)
          for (std::size_t v = 0; v < NV; ++v)
            std::memcpy(out + (g0 + b) * columns + c0 + h + v * kLanes, &acc[b][v],
                        sizeof acc[b][v]);
      }
}

typedef double F64x4 __attribute__((vector_size(32)));
typedef double F64x2 __attribute__((vector_size(16)));

__attribute__((target("avx512f,avx512vl,avx512dq,fma"))) void block_products_avx512(
    const double* x, std::size_t group, const double* table, std::size_t columns, double* out) {
  block_products<F64x8, 8, 2>(x, group, table, columns, out);
}
__attribute__((target("avx2,fma"))) void block_products_avx2(const double* x, std::size_t group,
                                                             const double* table,
                                                             std::size_t columns, double* out) {
  block_products<F64x4, 4, 2>(x, group, table, columns, out);
}
void block_products_plain(const double* x, std::size_t group, const double* table,
                          std::size_t columns, double* out) {
  block_products<F64x2, 4, 2>(x, group, table, columns, out);
}

}  // namespace

BlockDft::BlockDft(std::size_t fft_size, std::size_t first_bin, std::size_t end_bin)
    : size_(fft_size), first_bin_(first_bin), end_bin_(end_bin) {
  // Bins first - 1 .. end: the window's sum reaches one bin to either side.
  const std::size_t wide = end_bin - first_bin + 2;
  columns_ = (2 * wide + kColumnsAChunk - 1) / kColumnsAChunk * kColumnsAChunk;
  table_.assign(columns_ * kDftBlockSamples, 0.0);
  const double step = 2.0 * std::numbers::pi / static_cast<double>(fft_size);
  for (std::size_t col = 0; col < 2 * wide; ++col) {
    const std::size_t k = first_bin - 1 + col % wide;
    double* chunk = table_.data() + col / kColumnsAChunk * kColumnsAChunk * kDftBlockSamples;
    for (std::size_t i = 0; i < kDftBlockSamples; ++i) {
      // The angle's turns are reduced exactly, in integers, before the sine is taken.
      const double angle = step * static_cast<double>(i * k % fft_size);
      chunk[i * kColumnsAChunk + col % kColumnsAChunk] =
          col < wide ? std::cos(angle) : -std::sin(angle);
    }
  }
  const std::size_t blocks = fft_size / kDftBlockSamples;
  turn_re_.resize(blocks * wide);
  turn_im_.resize(blocks * wide);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t q = 0; q < wide; ++q) {
      const std::size_t k = first_bin - 1 + q;
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(b * k % blocks) /
                           static_cast<double>(blocks);
      turn_re_[b * wide + q] = std::cos(angle);
      turn_im_[b * wide + q] = -std::sin(angle);
    }
  back_re_.resize(wide);
  back_im_.resize(wide);
  for (std::size_t q = 0; q < wide; ++q) {
    const std::size_t k = first_bin - 1 + q;
    const double angle =
        2.0 * std::numbers::pi * static_cast<double>(k % blocks) / static_cast<double>(blocks);
    back_re_[q] = std::cos(angle);
    back_im_[q] = std::sin(angle);
  }
}

void BlockDft::magnitudes(std::span<const float> samples, std::size_t t0, std::size_t t1,
                          std::span<float> out, nn::VectorPath path) const {
  auto* products = block_products_plain;
  switch (std::min(path, nn::best_vector_path())) {
    case nn::VectorPath::avx512:
      products = block_products_avx512;
      break;
    case nn::VectorPath::avx2:
      products = block_products_avx2;
      break;
    case nn::VectorPath::plain:
      break;
  }
  const std::size_t wide = end_bin_ - first_bin_ + 2;
  const std::size_t blocks_a_frame = size_ / kDftBlockSamples;
  const auto n = static_cast<std::int64_t>(samples.size());
  std::vector<double> x(kBlocksAGroup * kDftBlockSamples);
  std::vector<double> sums((kFramesAPass + blocks_a_frame - 1) * columns_);
  std::vector<double> re(wide), im(wide);

  for (std::size_t p0 = t0; p0 < t1; p0 += kFramesAPass) {
    const std::size_t p1 = std::min(t1, p0 + kFramesAPass);
    // Frame t reads blocks t - D / 2 .. t + D / 2 - 1.
    const std::int64_t s0 =
        static_cast<std::int64_t>(p0) - static_cast<std::int64_t>(blocks_a_frame / 2);
    const std::size_t count = p1 - p0 + blocks_a_frame - 1;
    for (std::size_t g = 0; g < count; g += kBlocksAGroup) {
      const std::size_t group = std::min(kBlocksAGroup, count - g);
      bool any = false;
      for (std::size_t b = 0; b < kBlocksAGroup; ++b) {
        double* row = x.data() + b * kDftBlockSamples;
        const std::int64_t first =
            (s0 + static_cast<std::int64_t>(g + b)) * static_cast<std::int64_t>(kDftBlockSamples);
        for (std::size_t i = 0; i < kDftBlockSamples; ++i) {
          const std::int64_t at = first + static_cast<std::int64_t>(i);
          const bool inside = b < group && at >= 0 && at < n;
          row[i] = inside ? static_cast<double>(samples[static_cast<std::size_t>(at)]) : 0.0;
          any = any || inside;
        }
      }
      double* into = sums.data() + g * columns_;
      if (any)
        products(x.data(), group, table_.data(), columns_, into);
      else
        std::fill_n(into, group * columns_, 0.0);
    }
    // The pass's first frame sums its blocks turned by their offsets; each next frame
    // drops its first block, takes one more, and turns back by one block:
    // X_{t+1}[k] = e^(2 pi i k / D) (X_t[k] - B_t[k] + B_{t+D}[k]). In 64 bits the
    // rounding this carries over a pass stays far below that of the 32-bit result.
    double* __restrict xr = re.data();
    double* __restrict xi = im.data();
    const double* __restrict back_re = back_re_.data();
    const double* __restrict back_im = back_im_.data();
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    for (std::size_t b = 0; b < blocks_a_frame; ++b) {
      const double* __restrict s = sums.data() + b * columns_;
      const double* __restrict tr = turn_re_.data() + b * wide;
      const double* __restrict ti = turn_im_.data() + b * wide;
      for (std::size_t q = 0; q < wide; ++q) {
        xr[q] += tr[q] * s[q] - ti[q] * s[wide + q];
        xi[q] += tr[q] * s[wide + q] + ti[q] * s[q];
      }
    }
    for (std::size_t t = p0; t < p1; ++t) {
      if (t > p0) {
        const double* __restrict gone = sums.data() + (t - 1 - p0) * columns_;
        const double* __restrict come = sums.data() + (t - 1 - p0 + blocks_a_frame) * columns_;
        for (std::size_t q = 0; q < wide; ++q) {
          const double ar = xr[q] - gone[q] + come[q];
          const double ai = xi[q] - gone[wide + q] + come[wide + q];
          xr[q] = back_re[q] * ar - back_im[q] * ai;
          xi[q] = back_re[q] * ai + back_im[q] * ar;
        }
      }
      float* o = out.data() + (t - t0) * bins();
      for (std::size_t q = 1; q + 1 < wide; ++q) {
        const double wr = 0.5 * re[q] - 0.25 * (re[q - 1] + re[q + 1]);
        const double wi = 0.5 * im[q] - 0.25 * (im[q - 1] + im[q + 1]);
        o[q - 1] = bin_magnitude({static_cast<float>(wr), static_cast<float>(wi)});
      }
    }
  }
}

}  // namespace zib
