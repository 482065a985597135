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
  // C, H, W, M, kh, kw, then the pads above, left, below and right.
  const DirectConvShape shapes[] = {
      {8, 172, 264, 8, 3, 39, 1, 19, 1, 19}, {3, 37, 100, 11, 3, 21, 0, 10, 2, 3},
      {2, 1, 30, 5, 1, 17, 0, 8, 0, 8},      {1, 6, 12, 17, 5, 25, 3, 0, 1, 13},
      {4, 40, 400, 8, 3, 64, 1, 0, 1, 63},
  };
  unsigned seed = 90;
  for (const DirectConvShape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.out_h() << " rows of " << s.out_w() << ", kernel "
                                      << s.kh << " x " << s.kw << ", " << s.M << " filters");
    const auto form = [&](const float* x, const float* w, const float* b, bool relu, float* y) {
      row_fft_conv(x, s, pack_row_fft_filters(w, s.M, s.C, s.kh, s.kw), b, relu, y);
    };
    EXPECT_LT(test::conv_form_difference(s, seed, s.M % 2 == 1, form), 1e-5);
    seed += 3;
  }
}

}  // namespace
}  // namespace zib::nn
