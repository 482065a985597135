// Long kernel rows through short transforms against the direct plain loops: the note
// model's 3 x 39 shape, row counts even and odd and down to one (the image's two
// halves travel as one complex row), one kernel row and five, pads of zero to three
// on each side, rows narrower than one block and several blocks with a last one cut
// short, filter counts below and above the block of eight.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "nn/direct_conv.h"
#include "nn/row_fft_conv.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

TEST(NnRowFftConv, MatchesTheDirectConvolution) {
  if (!row_fft_conv_available()) GTEST_SKIP() << "this processor has no AVX-512";
  const DirectConvShape shapes[] = {
      {.C = 8,
       .H = 172,
       .W = 264,
       .M = 8,
       .kh = 3,
       .kw = 39,
       .ph0 = 1,
       .pw0 = 19,
       .ph1 = 1,
       .pw1 = 19},
      {.C = 3,
       .H = 37,
       .W = 100,
       .M = 11,
       .kh = 3,
       .kw = 21,
       .ph0 = 0,
       .pw0 = 10,
       .ph1 = 2,
       .pw1 = 3},
      {.C = 2, .H = 1, .W = 30, .M = 5, .kh = 1, .kw = 17, .ph0 = 0, .pw0 = 8, .ph1 = 0, .pw1 = 8},
      {.C = 1,
       .H = 6,
       .W = 12,
       .M = 17,
       .kh = 5,
       .kw = 25,
       .ph0 = 3,
       .pw0 = 0,
       .ph1 = 1,
       .pw1 = 13},
      {.C = 4,
       .H = 40,
       .W = 400,
       .M = 8,
       .kh = 3,
       .kw = 64,
       .ph0 = 1,
       .pw0 = 0,
       .ph1 = 1,
       .pw1 = 63},
  };
  unsigned seed = 90;
  for (const DirectConvShape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.out_h() << " rows of " << s.out_w() << ", kernel "
                                      << s.kh << " x " << s.kw << ", " << s.M << " filters");
    const bool relu = s.M % 2 == 1;
    Tensor x = test::random_f32({s.C, s.H, s.W}, seed++);
    Tensor w = test::random_f32({s.M, s.C, s.kh, s.kw}, seed++);
    Tensor b = test::random_f32({s.M}, seed++);
    const std::int64_t n = s.M * s.out_h() * s.out_w();
    Tensor want = Tensor::zeros(DType::f32, {n + 64});
    Tensor got = Tensor::zeros(DType::f32, {n + 64});
    for (std::int64_t i = n; i < n + 64; ++i) want.data<float>()[i] = got.data<float>()[i] = 7.0f;
    auto direct = pack_direct_filters(w.data<float>(), s.M, s.C, s.kh, s.kw);
    direct_conv(x.data<float>(), s, direct.data(), b.data<float>(), relu, want.data<float>(),
                VectorPath::plain);
    auto spectra = pack_row_fft_filters(w.data<float>(), s.M, s.C, s.kh, s.kw);
    row_fft_conv(x.data<float>(), s, spectra, b.data<float>(), relu, got.data<float>());
    double scale = 1.0;
    for (std::int64_t i = 0; i < n; ++i)
      scale = std::max(scale, double(std::abs(want.data<float>()[i])));
    EXPECT_LT(test::max_abs_diff(want, got) / scale, 1e-5);
    for (std::int64_t i = n; i < n + 64; ++i) EXPECT_EQ(got.data<float>()[i], 7.0f);
  }
}

}  // namespace
}  // namespace zib::nn
