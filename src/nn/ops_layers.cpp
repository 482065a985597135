// The heavy operators, in this order: Conv (1-D and 2-D), MaxPool, MatMul and
// GRU; then their factories and the registry entries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "nn/broadcast.h"
#include "nn/conv_chain.h"
#include "nn/direct_conv.h"
#include "nn/gemm.h"
#include "nn/kernels.h"
#include "nn/ops.h"
#include "nn/recurrent.h"
#include "nn/row_fft_conv.h"

namespace zib::nn {

namespace {

// Window geometry of Conv and MaxPool over two spatial axes (a 1-D case has h = 1).
struct Window {
  // Kernel, stride and dilation along the height and width axes. For Conv a kernel size of 0 means
  // that the node gave none; the size is then taken from the weights at run time.
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  // Pads before (0) and after (1) the data on each axis. Under automatic SAME padding these are
  // only settled by out_len, once the input size is known.
  std::int64_t ph0 = 0, pw0 = 0, ph1 = 0, pw1 = 0;
  std::string auto_pad = "NOTSET";
  bool ceil_mode = false;
};

// A rank of -1, which spatial_rank returns when it cannot tell, is refused here as well, so the
// callers need no test of their own.
Result<Window> read_window(std::string_view op, const Node& n, std::int64_t spatial) {
  if (spatial < 1 || spatial > 2)
    return fail(op_error(op, "only 1-D and 2-D windows are supported"));
  Window w;
  auto ks = attr_ints(n, "kernel_shape"), st = attr_ints(n, "strides"),
       di = attr_ints(n, "dilations"), pa = attr_ints(n, "pads");
  // A list that is absent or too short falls back to the default entry by entry.
  auto pick = [&](const std::vector<std::int64_t>& v, std::size_t i, std::int64_t def) {
    return v.size() > i ? v[i] : def;
  };
  if (spatial == 2) {
    w.kh = pick(ks, 0, 0), w.kw = pick(ks, 1, 0);
    w.sh = pick(st, 0, 1), w.sw = pick(st, 1, 1);
    w.dh = pick(di, 0, 1), w.dw = pick(di, 1, 1);
    // The list holds the starts of both axes first, then the ends: pads [1, 2, 3, 4] mean 1 above,
    // 2 left, 3 below and 4 right.
    w.ph0 = pick(pa, 0, 0), w.pw0 = pick(pa, 1, 0), w.ph1 = pick(pa, 2, 0), w.pw1 = pick(pa, 3, 0);
  } else {
    // A 1-D window uses the width axis only. Height keeps its defaults of kernel 1, stride 1 and
    // no padding, so the two-axis code in run() passes through it unchanged.
    w.kw = pick(ks, 0, 0), w.sw = pick(st, 0, 1), w.dw = pick(di, 0, 1);
    w.pw0 = pick(pa, 0, 0), w.pw1 = pick(pa, 1, 0);
  }
  w.auto_pad = attr_string(n, "auto_pad", "NOTSET");
  w.ceil_mode = attr_int(n, "ceil_mode", 0) != 0;
  if (w.auto_pad != "NOTSET" && w.auto_pad != "VALID" && w.auto_pad != "SAME_UPPER" &&
      w.auto_pad != "SAME_LOWER")
    return fail(op_error(op, fmt::format("auto_pad {} is not supported", w.auto_pad)));
  // The upper bound also protects later arithmetic: with kernel sizes held to the same limit, (k -
  // 1) * d + 1 stays near 2^32, far inside int64.
  for (auto v : {w.sh, w.sw, w.dh, w.dw})
    if (v < 1 || v > 65536) return fail(op_error(op, "strides and dilations must be positive"));
  for (auto v : {w.ph0, w.pw0, w.ph1, w.pw1})
    if (v < 0 || v > 65536) return fail(op_error(op, "bad pads"));
  return w;
}

// Output length along one axis; also settles automatic padding.
Result<std::int64_t> out_len(std::string_view op, const Window& w, std::int64_t in, std::int64_t k,
                             std::int64_t s, std::int64_t d, std::int64_t& p0, std::int64_t& p1) {
  // Checked here and not in read_window, because Conv's sizes come from its weights.
  if (k < 1 || k > 65536) return fail(op_error(op, "bad kernel size"));
  // The input length that one dilated window covers: 3 taps at dilation 2 span 5 values.
  std::int64_t span = (k - 1) * d + 1;
  // p0 and p1 refer to the caller's working copy of the window, so what is settled here is what
  // the convolution or pooling then uses. VALID overrides pads given explicitly.
  if (w.auto_pad == "VALID") p0 = p1 = 0;
  // SAME fixes the output length by itself, so neither the fit test nor ceil_mode applies.
  if (w.auto_pad == "SAME_UPPER" || w.auto_pad == "SAME_LOWER")
    return same_pads(in, span, s, w.auto_pad == "SAME_UPPER", p0, p1);
  std::int64_t room = in + p0 + p1 - span;
  if (room < 0)
    return fail(op_error(op, fmt::format("window of {} does not fit {} values", span, in)));
  // For 6 values, a window of 3 and stride 2, room is 3: rounding down gives 2 outputs, rounding
  // up gives 3. For 4 values, a window of 1 and stride 2, rounding up also gives 3, but the third
  // would start at 4, past the data, and is dropped.
  std::int64_t o = (w.ceil_mode ? (room + s - 1) / s : room / s) + 1;
  // A last window that would start in the end padding is dropped.
  if (w.ceil_mode && (o - 1) * s >= in + p0) --o;
  return o;
}

// run() tries the prepared filter layouts from the most specialised to the least, and falls back
// to matrix products over the plain weights when none applies. Each layout was built from constant
// weights by make_conv, so an empty one means that its path was ruled out there.
class ConvOp final : public Op {
 public:
  ConvOp(Window w, std::int64_t group, std::int64_t spatial, bool relu, std::vector<float> packed,
         std::vector<float> row_pair_packed, RowFftFilters row_spectra,
         std::vector<float> phase_packed, std::optional<ChainStage> stage)
      : w_(std::move(w)),
        group_(group),
        spatial_(spatial),
        relu_(relu),
        packed_(std::move(packed)),
        row_pair_packed_(std::move(row_pair_packed)),
        row_spectra_(std::move(row_spectra)),
        phase_packed_(std::move(phase_packed)),
        stage_(std::move(stage)) {}

  // The pointer leads into this operator and is valid only as long as it lives.
  const ChainStage* chain_stage() const override { return stage_ ? &*stage_ : nullptr; }

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() < 2 || !in[0] || !in[1]) return fail(op_error("Conv", "needs data and weights"));
    const Tensor& x = *in[0];
    const Tensor& wt = *in[1];
    const Tensor* bias = in.size() > 2 ? in[2] : nullptr;
    if (x.type() != DType::f32 || wt.type() != DType::f32)
      return fail(op_error("Conv", "expects float32"));
    if (x.rank() != spatial_ + 2 || wt.rank() != spatial_ + 2)
      return fail(op_error("Conv", fmt::format("input {} and weights {} do not match",
                                               shape_text(x.shape()), shape_text(wt.shape()))));
    std::int64_t N = x.shape()[0], C = x.shape()[1];
    std::int64_t H = spatial_ == 2 ? x.shape()[2] : 1, W = x.shape()[spatial_ + 1];
    std::int64_t M = wt.shape()[0], Cg = wt.shape()[1];
    std::int64_t kh = spatial_ == 2 ? wt.shape()[2] : 1, kw = wt.shape()[spatial_ + 1];
    // A copy, because out_len writes the automatic pads into it and this object may be serving
    // several runs at once.
    Window w = w_;
    if ((spatial_ == 2 && w.kh && w.kh != kh) || (w.kw && w.kw != kw))
      return fail(op_error("Conv", "kernel_shape does not match the weights"));
    // Weights hold Cg input channels per filter, so 8 channels in 2 groups need weights [M, 4,
    // ...] with M even. Every group then makes M / 2 of the outputs.
    if (group_ < 1 || C != Cg * group_ || M % group_)
      return fail(
          op_error("Conv", fmt::format("{} input channels do not fit weights {} in {} groups", C,
                                       shape_text(wt.shape()), group_)));
    if (bias && (bias->type() != DType::f32 || bias->size() != M))
      return fail(op_error("Conv", "bad bias"));
    auto OH = out_len("Conv", w, H, kh, w.sh, w.dh, w.ph0, w.ph1);
    if (!OH) return fail(OH.error());
    auto OW = out_len("Conv", w, W, kw, w.sw, w.dw, w.pw0, w.pw1);
    if (!OW) return fail(OW.error());
    Shape os = spatial_ == 2 ? Shape{N, M, *OH, *OW} : Shape{N, M, *OW};
    if (auto c = check_size("Conv", os); !c) return fail(c.error());
    // K is the number of weights in one filter, P the number of output positions in one channel,
    // and Mg the number of filters in a group.
    std::int64_t K = Cg * kh * kw, P = *OH * *OW, Mg = M / group_;
    // K x P is the size of the matrix that unfolding all the windows of one group would take.
    // Bounding it keeps the size computations for the blocks below within range too.
    if (auto c = check_size("Conv", {K, P}); !c) return fail(c.error());
    out[0] = Tensor::empty(DType::f32, os);
    float* y = out[0].data<float>();
    const float* xs = x.data<float>();
    const float* ws = wt.data<float>();
    const float* bv = bias ? bias->data<float>() : nullptr;
    // Whether spectra pay depends on the image size, known only now, so the question is asked
    // again here although make_conv already asked it of the filters. The dimensions must also
    // agree with those the spectra were made from, since this path never reads the weights in
    // `in`.
    if (const DirectConvShape shape{C, H, W, M, kh, kw, w.ph0, w.pw0, w.ph1, w.pw1};
        !row_spectra_.spectra.empty() && row_fft_conv_available() && row_fft_conv_pays(shape) &&
        row_spectra_.M == M && row_spectra_.C == C && row_spectra_.kh == kh &&
        row_spectra_.kw == kw) {
      for (std::int64_t n = 0; n < N; ++n)
        row_fft_conv(xs + n * C * H * W, shape, row_spectra_, bv, relu_, y + n * M * P);
      return {};
    }
    // The packed size doubles as a check that these filters match the current weights. Three
    // kernel rows are stored as four combined ones, hence the 4, and the filter count is rounded
    // up to whole blocks of kFilterBlock.
    if (!row_pair_packed_.empty() && direct_conv_available() && kh == 3 &&
        static_cast<std::int64_t>(row_pair_packed_.size()) ==
            4 * ((M + kFilterBlock - 1) / kFilterBlock * kFilterBlock) * C * kw) {
      const DirectConvShape shape{C, H, W, M, kh, kw, w.ph0, w.pw0, w.ph1, w.pw1};
      for (std::int64_t n = 0; n < N; ++n)
        row_pair_conv(xs + n * C * H * W, shape, row_pair_packed_.data(), bv, relu_, y + n * M * P,
                      vector_path());
      return {};
    }
    // Also reached when spectra were prepared but do not pay for this image size. The expected
    // length is K weights for each filter, with the filters rounded up to whole blocks.
    if (!packed_.empty() && direct_conv_available() &&
        static_cast<std::int64_t>(packed_.size()) ==
            (M + kFilterBlock - 1) / kFilterBlock * kFilterBlock * K) {
      const DirectConvShape shape{C, H, W, M, kh, kw, w.ph0, w.pw0, w.ph1, w.pw1};
      for (std::int64_t n = 0; n < N; ++n)
        direct_conv(xs + n * C * H * W, shape, packed_.data(), bv, relu_, y + n * M * P);
      return {};
    }
    // The last factor is the kernel length rounded up to a multiple of the stride, matching the
    // zero-filled taps that make_conv adds: 5 taps at stride 2 are stored as 2 phases of 3.
    if (!phase_packed_.empty() && direct_conv_available() && C == 1 && w.sh == 1 && w.sw > 1 &&
        w.dh == 1 && w.dw == 1 &&
        static_cast<std::int64_t>(phase_packed_.size()) == (M + kFilterBlock - 1) / kFilterBlock *
                                                               kFilterBlock * kh *
                                                               ((kw + w.sw - 1) / w.sw * w.sw)) {
      // A strided filter bank over one channel is a filter bank of stride 1 over its
      // phases: phase p holds the padded row's samples p, p + s, p + 2 s ... and meets
      // taps p, p + s ... (taps past the kernel are zeros).
      const std::int64_t s = w.sw, taps = (kw + s - 1) / s, L = *OW + taps - 1;
      // L samples give exactly OW outputs for a row of `taps` taps. With 9 samples, 5 taps, stride
      // 2 and no padding, OW is 3, taps is 3 and L is 5: phase 0 receives samples 0, 2, 4, 6, 8
      // and phase 1 receives 1, 3, 5, 7 and a zero.
      Tensor phases = Tensor::empty(DType::f32, {s, H, L});
      float* ph = phases.data<float>();
      // The phases act as s input channels. Width pads are 0 here because the copy below already
      // puts zeros in their place; the height pads are still left to direct_conv.
      const DirectConvShape shape{s, H, L, M, kh, taps, w.ph0, 0, w.ph1, 0};
      for (std::int64_t n = 0; n < N; ++n) {
        for (std::int64_t p = 0; p < s; ++p)
          for (std::int64_t h = 0; h < H; ++h) {
            const float* row = xs + (n * H + h) * W;
            float* to = ph + (p * H + h) * L;
            for (std::int64_t i = 0; i < L; ++i) {
              // Position in the unpadded row. With a left pad of 1, phase 0 begins at -1 and so
              // with a zero. Every element of the buffer is written for each batch item, which
              // lets the items share it.
              const std::int64_t at = i * s + p - w.pw0;
              to[i] = at >= 0 && at < W ? row[at] : 0.0f;
            }
          }
        direct_conv(ph, shape, phase_packed_.data(), bv, relu_, y + n * M * P);
      }
      return {};
    }
    bool pointwise =
        kh == 1 && kw == 1 && w.sh == 1 && w.sw == 1 && !w.ph0 && !w.ph1 && !w.pw0 && !w.pw1;
    // A single-channel 1-D filter bank with a stride well below its length: dot
    // products straight from the signal beat copying each window out.
    bool sliding = Cg == 1 && kh == 1 && H == 1 && w.dw == 1 && !w.pw0 && !w.pw1 && w.sw * 4 <= kw;
    // Output rows per im2col block, so that the block stays in the cache.
    std::int64_t rows_per_block =
        std::max<std::int64_t>(1, (std::int64_t(1) << 16) / std::max<std::int64_t>(1, K * *OW));
    // The budget is 65536 floats, but at least one row. With K = 72 and 100 output columns a row
    // takes 7200 of them, so a block holds 9 rows. An image with fewer rows than that gets a
    // smaller buffer.
    rows_per_block = std::min(rows_per_block, *OH);
    Tensor col =
        pointwise || sliding ? Tensor() : Tensor::empty(DType::f32, {K * rows_per_block * *OW});
    for (std::int64_t n = 0; n < N; ++n)
      for (std::int64_t g = 0; g < group_; ++g) {
        // Groups are independent convolutions: group g reads its own run of Cg channels and its
        // own Mg filters, and writes Mg consecutive output channels.
        const float* xg = xs + (n * C + g * Cg) * H * W;
        float* yg = y + (n * M + g * Mg) * P;
        const float* wg = ws + g * Mg * K;
        // The bias is the products' starting value.
        if (bv || sliding)
          for (std::int64_t m = 0; m < Mg; ++m)
            std::fill(yg + m * P, yg + (m + 1) * P, bv ? bv[g * Mg + m] : 0.0f);
        if (pointwise) {
          // A 1 x 1 kernel needs no unfolding, since the input channels already form the K x P
          // matrix. Without a bias the product must overwrite, not accumulate, because the output
          // memory was never initialised.
          sgemm(Mg, P, K, wg, K, xg, P, yg, P, {.accumulate = bv != nullptr});
        } else if (sliding) {
          // Adding is right in both cases, as the output was filled with the bias or with zeros
          // just before.
          for (std::int64_t m = 0; m < Mg; ++m)
            for (std::int64_t p = 0; p < P; ++p)
              yg[m * P + p] += kernels::dot(wg + m * K, xg + p * w.sw, K);
        } else {
          // Each block of rows is a slice of columns in the Mg x P result. The product therefore
          // writes at column oh0 * OW and steps by the full P from one filter to the next, while
          // its input is only as wide as the block.
          for (std::int64_t oh0 = 0; oh0 < *OH; oh0 += rows_per_block) {
            // The last block may be shorter, and the unfolded matrix then gets narrower along with
            // it.
            std::int64_t rows = std::min(rows_per_block, *OH - oh0);
            std::int64_t cols = rows * *OW;
            im2col(xg, Cg, H, W, kh, kw, w, oh0, rows, *OW, col.data<float>());
            sgemm(Mg, cols, K, wg, K, col.data<float>(), cols, yg + oh0 * *OW, P,
                  {.accumulate = bv != nullptr});
          }
        }
      }
    // The prepared paths above take relu_ as an argument and have returned by now, so only the
    // matrix-product paths need this pass.
    if (relu_) kernels::relu(y, y, out[0].size());
    return {};
  }

 private:
  // The patches of output rows oh0 .. oh0 + OH - 1, one column per output position.
  static void im2col(const float* x, std::int64_t C, std::int64_t H, std::int64_t W,
                     std::int64_t kh, std::int64_t kw, const Window& w, std::int64_t oh0,
                     std::int64_t OH, std::int64_t OW, float* col) {
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t i = 0; i < kh; ++i)
        for (std::int64_t j = 0; j < kw; ++j) {
          // One matrix row per kernel tap, in the order in which a filter stores its weights:
          // channel, then kernel row, then kernel column. The product of a filter with a column is
          // then the sum over one window.
          float* dst = col + ((c * kh + i) * kw + j) * OH * OW;
          for (std::int64_t oh = 0; oh < OH; ++oh) {
            std::int64_t ih = (oh0 + oh) * w.sh - w.ph0 + i * w.dh;
            float* d = dst + oh * OW;
            // A kernel row that falls in the top or bottom padding contributes zeros to the whole
            // output row.
            if (ih < 0 || ih >= H) {
              std::memset(d, 0, OW * sizeof(float));
              continue;
            }
            const float* src = x + (c * H + ih) * W;
            // Input column that this tap reads for output column 0; it is negative when the tap
            // starts in the left padding.
            std::int64_t off = j * w.dw - w.pw0;
            // Output columns whose input column lies inside [0, W).
            std::int64_t lo = off >= 0 ? 0 : (-off + w.sw - 1) / w.sw;
            // With off = -3, stride 2 and W = 8, lo is 2 and hi is 6: output columns 2 to 5 read
            // input columns 1, 3, 5 and 7, and the columns around them are zeros.
            std::int64_t hi = W - off <= 0 ? 0 : std::min(OW, (W - off + w.sw - 1) / w.sw);
            // If the tap meets no input column, hi can come out below lo, and the copy length hi -
            // lo would turn into a huge unsigned number.
            if (hi < lo) hi = lo;
            for (std::int64_t ow = 0; ow < lo; ++ow) d[ow] = 0;
            if (w.sw == 1) {
              std::memcpy(d + lo, src + lo + off, (hi - lo) * sizeof(float));
            } else {
              for (std::int64_t ow = lo; ow < hi; ++ow) d[ow] = src[ow * w.sw + off];
            }
            for (std::int64_t ow = hi; ow < OW; ++ow) d[ow] = 0;
          }
        }
  }

  // The window as the node gave it, with automatic padding not yet settled; run() works on a copy.
  Window w_;
  std::int64_t group_, spatial_;
  // The output is to be clamped at zero because a following Relu was folded into this node.
  bool relu_;
  std::vector<float> packed_;  // constant 2-D filters of stride 1, laid out for direct_conv
  // Constant filters of three long rows, stride 1, laid out for row_pair_conv.
  std::vector<float> row_pair_packed_;
  // Constant filters of long rows, stride 1, as row spectra for row_fft_conv.
  RowFftFilters row_spectra_;
  // Constant single-channel filters of one row and a stride dividing their length,
  // split into one channel per phase of the stride and laid out for direct_conv.
  std::vector<float> phase_packed_;
  // Present only when make_conv found that the node can take part in a chain. It holds copies of
  // the filters and the bias, so it does not depend on the constants.
  std::optional<ChainStage> stage_;
};

class MaxPoolOp final : public Op {
 public:
  MaxPoolOp(Window w, std::int64_t spatial, std::optional<ChainStage> stage)
      : w_(std::move(w)), spatial_(spatial), stage_(std::move(stage)) {}
  const ChainStage* chain_stage() const override { return stage_ ? &*stage_ : nullptr; }
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.empty() || !in[0]) return fail(op_error("MaxPool", "needs an input"));
    const Tensor& x = *in[0];
    if (x.type() != DType::f32 || x.rank() != spatial_ + 2)
      return fail(op_error("MaxPool", fmt::format("input {} of type {}", shape_text(x.shape()),
                                                  dtype_name(x.type()))));
    std::int64_t N = x.shape()[0], C = x.shape()[1];
    std::int64_t H = spatial_ == 2 ? x.shape()[2] : 1, W = x.shape()[spatial_ + 1];
    // Copied for the same reason as in ConvOp: automatic pads are written into it on each run.
    Window w = w_;
    auto OH = out_len("MaxPool", w, H, w.kh, w.sh, w.dh, w.ph0, w.ph1);
    if (!OH) return fail(OH.error());
    auto OW = out_len("MaxPool", w, W, w.kw, w.sw, w.dw, w.pw0, w.pw1);
    if (!OW) return fail(OW.error());
    Shape os = spatial_ == 2 ? Shape{N, C, *OH, *OW} : Shape{N, C, *OW};
    if (auto c = check_size("MaxPool", os); !c) return fail(c.error());
    out[0] = Tensor::empty(DType::f32, os);
    float* y = out[0].data<float>();
    const float* xs = x.data<float>();
    std::int64_t oh_n = *OH, ow_n = *OW;
    // Running maxima of one output row, reused for all rows.
    std::vector<float> acc(ow_n);
    // A window over rows only (such as 2 x 1): whole rows are compared at once.
    bool rows_only = w.kw == 1 && w.sw == 1 && !w.pw0 && !w.pw1 && ow_n == W;
    // Pooling never mixes channels, so batch and channel collapse into one loop over planes of H x
    // W.
    for (std::int64_t nc = 0; nc < N * C; ++nc) {
      const float* plane = xs + nc * H * W;
      for (std::int64_t oh = 0; oh < oh_n; ++oh) {
        // Starting from minus infinity lets padding be skipped outright: it never wins over a real
        // value, not even a negative one. Starting from 0 would be wrong for windows of negative
        // values.
        std::fill(acc.begin(), acc.end(), -std::numeric_limits<float>::infinity());
        for (std::int64_t i = 0; i < w.kh; ++i) {
          std::int64_t ih = oh * w.sh - w.ph0 + i * w.dh;
          if (ih < 0 || ih >= H) continue;
          const float* row = plane + ih * W;
          if (rows_only) {
            kernels::max_into(acc.data(), row, ow_n);
            continue;
          }
          // The tap is the outer loop and the output column the inner one, so each pass compares
          // one shifted copy of the input row with the maxima so far. All kernel rows and columns
          // must be through before the row is copied out.
          for (std::int64_t j = 0; j < w.kw; ++j) {
            std::int64_t off = j * w.dw - w.pw0;
            for (std::int64_t ow = 0; ow < ow_n; ++ow) {
              std::int64_t iw = ow * w.sw + off;
              if (iw < 0 || iw >= W) continue;
              float v = row[iw];
              // NaN is taken over explicitly since it compares false. Once stored it stays,
              // because no later value compares greater than it.
              if (v > acc[ow] || std::isnan(v)) acc[ow] = v;
            }
          }
        }
        std::copy(acc.begin(), acc.end(), y + (nc * oh_n + oh) * ow_n);
      }
    }
    return {};
  }

 private:
  Window w_;
  std::int64_t spatial_;
  std::optional<ChainStage> stage_;
};

// A matrix product with broadcast batch dimensions. A right operand without a batch is handled as
// one large product; otherwise there is one product for each batch index.
class MatMulOp final : public Op {
 public:
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() < 2 || !in[0] || !in[1]) return fail(op_error("MatMul", "needs two inputs"));
    const Tensor& a = *in[0];
    const Tensor& b = *in[1];
    if (a.type() != DType::f32 || b.type() != DType::f32)
      return fail(op_error("MatMul", "expects float32"));
    if (a.rank() < 1 || b.rank() < 1) return fail(op_error("MatMul", "scalar input"));
    Shape as = a.shape(), bs = b.shape();
    bool a_vec = as.size() == 1, b_vec = bs.size() == 1;
    // A vector on the left becomes a row and one on the right a column. The added dimension is
    // left out of the output shape again below, so two vectors give a scalar.
    if (a_vec) as.insert(as.begin(), 1);
    if (b_vec) bs.push_back(1);
    std::int64_t M = as[as.size() - 2], K = as.back(), N = bs.back();
    if (bs[bs.size() - 2] != K)
      return fail(op_error("MatMul", fmt::format("shapes {} and {} do not multiply",
                                                 shape_text(a.shape()), shape_text(b.shape()))));
    // What remains once the last two dimensions are removed; empty for a plain matrix.
    Shape ab(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
    auto batch = broadcast_shape({&ab, &bb});
    if (!batch) return fail(op_error("MatMul", "batch dimensions do not broadcast"));
    Shape os = *batch;
    if (!a_vec) os.push_back(M);
    if (!b_vec) os.push_back(N);
    if (auto c = check_size("MatMul", os); !c) return fail(c.error());
    out[0] = Tensor::empty(DType::f32, os);
    const float* pa = a.data<float>();
    const float* pb = b.data<float>();
    float* pc = out[0].data<float>();
    if (bb.empty() || element_count(bb) == 1) {
      // One product with all of A's batches stacked as rows.
      std::int64_t rows = element_count(*batch) * M;
      // For A of [8, 5, 4] and B of [4, 3] this is a single 40 x 3 product with K = 4. Comparing
      // counts and not shapes allows B to bring leading dimensions of 1.
      if (element_count(ab) == element_count(*batch)) {
        sgemm(rows, N, K, pa, K, pb, N, pc, N);
        return {};
      }
    }
    Shape batch_out = *batch;
    // These strides count whole matrices, so they are multiplied by M * K or K * N when used. A
    // broadcast batch dimension has stride 0 and uses the same matrix again.
    auto sa = broadcast_strides(ab, batch_out), sb = broadcast_strides(bb, batch_out);
    std::int64_t nb = element_count(batch_out);
    std::vector<std::int64_t> idx(batch_out.size(), 0);
    for (std::int64_t i = 0; i < nb; ++i) {
      std::int64_t oa = 0, ob = 0;
      for (std::size_t d = 0; d < idx.size(); ++d) oa += idx[d] * sa[d], ob += idx[d] * sb[d];
      sgemm(M, N, K, pa + oa * M * K, K, pb + ob * K * N, N, pc + i * M * N, N);
      // Advances the batch index like an odometer, last dimension first: a digit that reaches its
      // size returns to 0 and carries into the one before. This is the order in which the output
      // matrices lie.
      for (std::size_t d = idx.size(); d-- > 0;) {
        if (++idx[d] < batch_out[d]) break;
        idx[d] = 0;
      }
    }
    return {};
  }
};

inline float sigmoid(float v) {
  // For very negative v the exponential overflows to infinity and the result is 0, the proper
  // limit.
  return 1.0f / (1.0f + std::exp(-v));
}

// The weights on the input are applied to the whole sequence up front, which leaves the part that
// depends on the previous state for the time loop. The hidden state is not kept separately: each
// step reads its predecessor's row of the output.
class GruOp final : public Op {
 public:
  GruOp(std::int64_t hidden, int directions, bool reverse_only, bool linear_before_reset)
      : hidden_(hidden),
        dirs_(directions),
        reverse_only_(reverse_only),
        lbr_(linear_before_reset) {}

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (in.size() < 3 || !in[0] || !in[1] || !in[2])
      return fail(op_error("GRU", "needs X, W and R"));
    const Tensor &x = *in[0], &wt = *in[1], &rt = *in[2];
    const Tensor* bias = in.size() > 3 ? in[3] : nullptr;
    if (in.size() > 4 && in[4]) return fail(op_error("GRU", "sequence lengths are not supported"));
    const Tensor* h0 = in.size() > 5 ? in[5] : nullptr;
    // H is the hidden size. Weights, biases and projections come in three blocks of H, for z, r
    // and n in that order, which together make G.
    const std::int64_t H = hidden_, G = 3 * H;
    if (x.type() != DType::f32 || x.rank() != 3)
      return fail(op_error("GRU", "X must be float32 [seq, batch, input]"));
    std::int64_t T = x.shape()[0], B = x.shape()[1], I = x.shape()[2];
    if (wt.shape() != Shape{dirs_, G, I} || rt.shape() != Shape{dirs_, G, H} ||
        wt.type() != DType::f32 || rt.type() != DType::f32)
      return fail(op_error(
          "GRU", fmt::format("weights {} and {} do not fit input {}", shape_text(wt.shape()),
                             shape_text(rt.shape()), shape_text(x.shape()))));
    if (bias && (bias->shape() != Shape{dirs_, 6 * H} || bias->type() != DType::f32))
      return fail(op_error("GRU", "bad bias"));
    if (h0 && (h0->shape() != Shape{dirs_, B, H} || h0->type() != DType::f32))
      return fail(op_error("GRU", "bad initial state"));
    if (auto c = check_size("GRU", {T, dirs_, B, H}); !c) return fail(c.error());
    // The projections are a second buffer of three times the output's size, so they need a check
    // of their own.
    if (auto c = check_size("GRU", {T * B, dirs_ * G}); !c) return fail(c.error());
    Tensor y = Tensor::empty(DType::f32, {T, dirs_, B, H});
    Tensor yh = Tensor::empty(DType::f32, {dirs_, B, H});
    // Every direction's input projections for every frame in one product:
    // [T*B, I] x [dirs*3H, I]^T.
    Tensor xw = Tensor::empty(DType::f32, {T * B, dirs_ * G});
    // Row t * B + b of the result belongs to frame t of sequence b, and direction d has its G
    // values at offset d * G within it. Transposing the weights is what lets both directions share
    // one product.
    sgemm(T * B, dirs_ * G, I, x.data<float>(), I, wt.data<float>(), I, xw.data<float>(), dirs_ * G,
          {.trans_b = true});
    // The biases that are added alike go in together: input and recurrent for z and r,
    // input for n; the recurrent bias of n stays apart (linear_before_reset scales it).
    std::vector<float> gate_bias(static_cast<std::size_t>(dirs_ * G), 0.0f),
        rb_n(static_cast<std::size_t>(dirs_ * H), 0.0f),
        h_start(static_cast<std::size_t>(dirs_ * B * H), 0.0f);
    if (bias)
      for (std::int64_t d = 0; d < dirs_; ++d) {
        const float* wb = bias->data<float>() + d * 6 * H;
        const float* rb = wb + G;
        // With H = 2, entries 0 to 3 receive the sum of both biases, entries 4 and 5 the input
        // bias alone, and the recurrent values 4 and 5 go to rb_n.
        for (std::int64_t j = 0; j < G; ++j)
          gate_bias[d * G + j] = j < 2 * H ? wb[j] + rb[j] : wb[j];
        std::copy(rb + 2 * H, rb + G, rb_n.begin() + d * H);
      }
    // Without an initial state h_start keeps its zeros.
    if (h0) std::copy(h0->data<float>(), h0->data<float>() + dirs_ * B * H, h_start.begin());
    std::vector<GruRecurrence> rec;
    // Packed once per run for each direction, before the time loop. The plain path is forced
    // without linear_before_reset because step_reset_first reads the packed weights directly and
    // relies on that layout.
    for (std::int64_t d = 0; d < dirs_; ++d)
      rec.push_back(lbr_ ? pack_gru_recurrence(rt.data<float>() + d * G * H, H)
                         : pack_gru_recurrence(rt.data<float>() + d * G * H, H, VectorPath::plain));
    // Direction 1 exists only in a bidirectional GRU, where it runs backward; a reverse GRU has a
    // single direction, numbered 0.
    const auto backward = [&](std::int64_t d) { return reverse_only_ || d == 1; };
    float* yd = y.data<float>();
    const auto y_row = [&](std::int64_t t, std::int64_t d, std::int64_t b) {
      return yd + ((t * dirs_ + d) * B + b) * H;
    };
    std::vector<float> hr(static_cast<std::size_t>(G));
    // Two are enough, as make_gru creates one or two directions.
    GruStep steps[2];
    for (std::int64_t s = 0; s < T; ++s)
      for (std::int64_t b = 0; b < B; ++b) {
        for (std::int64_t d = 0; d < dirs_; ++d) {
          // s counts the steps taken, t is the frame being processed. With 5 frames a backward
          // direction starts at t = 4 and finds its previous state at t + 1, a row written in the
          // step before. Steps must therefore run in this order.
          const std::int64_t t = backward(d) ? T - 1 - s : s;
          const float* prev = s == 0        ? h_start.data() + (d * B + b) * H
                              : backward(d) ? y_row(t + 1, d, b)
                                            : y_row(t - 1, d, b);
          steps[d] = {prev,
                      xw.data<float>() + (t * B + b) * dirs_ * G + d * G,
                      gate_bias.data() + d * G,
                      rb_n.data() + d * H,
                      &rec[static_cast<std::size_t>(d)],
                      y_row(t, d, b)};
          // Runs at once, while the other variant waits until the steps of all directions are set
          // up and hands them over together. That is possible because a direction reads only its
          // own earlier state.
          if (!lbr_) step_reset_first(steps[d], hr.data());
        }
        // The input projections a few steps on are fetched while this one runs: they
        // come from a buffer far larger than the caches.
        if (const std::int64_t ahead = s + 4; ahead < T)
          for (std::int64_t d = 0; d < dirs_; ++d) {
            // The lookahead follows each direction's own order, so a backward one fetches earlier
            // frames. Stepping by 16 floats touches every 64 bytes of the row.
            const std::int64_t t = backward(d) ? T - 1 - ahead : ahead;
            const float* row = xw.data<float>() + (t * B + b) * dirs_ * G + d * G;
            for (std::int64_t j = 0; j < G; j += 16) __builtin_prefetch(row + j);
          }
        if (lbr_) gru_step_lbr({steps, static_cast<std::size_t>(dirs_)}, (s * B + b) % 2 == 1);
      }
    // The final state is the last one computed, which is frame 0 for a backward direction. An
    // empty sequence returns its initial state. The rows of all batch entries are adjacent, so one
    // copy takes B * H values.
    for (std::int64_t d = 0; d < dirs_; ++d) {
      const float* last =
          T == 0 ? h_start.data() + d * B * H : y_row(backward(d) ? 0 : T - 1, d, 0);
      std::copy(last, last + B * H, yh.data<float>() + d * B * H);
    }
    // The node may ask for fewer outputs than the two computed here, so each slot is tested before
    // it is filled.
    if (!out.empty()) out[0] = y;
    if (out.size() > 1) out[1] = yh;
    return {};
  }

 private:
  // One time step without linear_before_reset, whose candidate's product needs r
  // first: (r * h) Rh. The weights are laid out for the plain path (R transposed).
  void step_reset_first(const GruStep& st, float* hr) const {
    const std::int64_t H = hidden_, G = 3 * H;
    const float* h = st.h_prev;
    const float* rtp = st.weights->packed.data();
    std::fill(hr, hr + G, 0.0f);
    // Row k of the transposed weights holds what h[k] contributes to every gate. Adding these rows
    // scaled by h gives the recurrent products for z and r in one pass; the candidate's H entries
    // are left at zero for now.
    for (std::int64_t k = 0; k < H; ++k) kernels::axpy(h[k], rtp + k * G, hr, 2 * H);
    float* z = hr;
    float* r = hr + H;
    for (std::int64_t j = 0; j < H; ++j) {
      // z and r are views into hr, so each sum is replaced by its gate value. From here on r holds
      // the finished reset gate, which the next product needs.
      z[j] = sigmoid(st.xw[j] + st.bias[j] + z[j]);
      r[j] = sigmoid(st.xw[H + j] + st.bias[H + j] + r[j]);
    }
    float* n = hr + 2 * H;
    // The candidate sees the old state scaled by the reset gate: with r[k] = 0, h[k] has no
    // influence on it.
    for (std::int64_t k = 0; k < H; ++k) kernels::axpy(r[k] * h[k], rtp + k * G + 2 * H, n, H);
    for (std::int64_t j = 0; j < H; ++j)
      n[j] = std::tanh(st.xw[2 * H + j] + st.bias[2 * H + j] + n[j] + st.rb_n[j]);
    // z is the share of the old state that is kept: at z = 1 the state stays as it was, at z = 0
    // it is replaced by the candidate.
    for (std::int64_t j = 0; j < H; ++j) st.h_out[j] = (1.0f - z[j]) * n[j] + z[j] * h[j];
  }

  std::int64_t hidden_;
  std::int64_t dirs_;
  bool reverse_only_, lbr_;
};

// The spatial rank of a Conv or MaxPool node: from kernel_shape, else from the
// constant weights.
std::int64_t spatial_rank(const Node& n, const OpContext& c) {
  auto ks = attr_ints(n, "kernel_shape");
  if (!ks.empty()) return static_cast<std::int64_t>(ks.size());
  // Weights [M, C, kh, kw] have rank 4 and give 2. If the weights are computed at run time and
  // kernel_shape is absent, the rank stays unknown and the node is refused.
  if (c.constants.size() > 1 && c.constants[1]) return c.constants[1]->rank() - 2;
  return -1;
}

// The window of a 2-D Conv or MaxPool as a chain stage.
std::optional<ChainStage> chain_window(const Window& w, std::int64_t spatial) {
  if (spatial != 2) return std::nullopt;
  ChainStage st;
  st.kh = w.kh, st.kw = w.kw, st.sh = w.sh, st.sw = w.sw, st.dh = w.dh, st.dw = w.dw;
  // Explicit pads count only under NOTSET. SAME is passed on as a mode, since its amounts depend
  // on an input size that is not known yet.
  if (w.auto_pad == "NOTSET") st.ph0 = w.ph0, st.pw0 = w.pw0, st.ph1 = w.ph1, st.pw1 = w.pw1;
  if (w.auto_pad == "SAME_UPPER") st.same = ChainStage::SamePads::upper;
  if (w.auto_pad == "SAME_LOWER") st.same = ChainStage::SamePads::lower;
  return st;
}

// Decides when the plan is built which of ConvOp's paths will be open, and prepares the filters
// for them. Weights that are not constant leave every layout empty, and run() then uses matrix
// products.
Result<std::unique_ptr<Op>> make_conv(const Node& n, const OpContext& c) {
  std::int64_t sp = spatial_rank(n, c);
  auto w = read_window("Conv", n, sp);
  if (!w) return fail(w.error());
  // "zib.relu" is set by the plan when a Relu that only this Conv feeds was folded in.
  // Constant filters of a 2-D convolution of stride 1 are laid out for the direct kernel.
  // Three rows of at least kLongRow taps go through row_pair_conv instead: the sums and
  // differences of its rows cost less than the multiply-adds they save. Where the
  // processor has AVX-512, long rows over enough filters go through their spectra
  // (row_fft_conv), cheaper again.
  constexpr std::int64_t kLongRow = 9;
  std::vector<float> packed, row_pair_packed;
  RowFftFilters row_spectra;
  const Tensor* wt = c.constants.size() > 1 ? c.constants[1] : nullptr;
  std::int64_t group = attr_int(n, "group", 1);
  // Grouped, strided and dilated convolutions are left out, and so are 1 x 1 kernels, which ConvOp
  // multiplies without any unfolding.
  if (sp == 2 && wt && wt->type() == DType::f32 && wt->rank() == 4 && group == 1 && w->sh == 1 &&
      w->sw == 1 && w->dh == 1 && w->dw == 1 && wt->shape()[2] * wt->shape()[3] > 1) {
    // The spectra come in addition to one of the two layouts below, not instead of it, because
    // run() needs a fallback for image sizes where they do not pay.
    if (row_fft_conv_pays(wt->shape()[0], wt->shape()[2], wt->shape()[3])) {
      row_spectra = pack_row_fft_filters(wt->data<float>(), wt->shape()[0], wt->shape()[1],
                                         wt->shape()[2], wt->shape()[3]);
    }
    if (wt->shape()[2] == 3 && wt->shape()[3] >= kLongRow)
      row_pair_packed =
          pack_row_pair_filters(wt->data<float>(), wt->shape()[0], wt->shape()[1], wt->shape()[3]);
    else
      packed = pack_direct_filters(wt->data<float>(), wt->shape()[0], wt->shape()[1],
                                   wt->shape()[2], wt->shape()[3]);
  }
  std::vector<float> phase_packed;
  // Requires a kernel longer than the stride, so that at least one phase has more than one tap.
  if (sp == 2 && wt && wt->type() == DType::f32 && wt->rank() == 4 && group == 1 &&
      wt->shape()[1] == 1 && w->sh == 1 && w->sw > 1 && w->dh == 1 && w->dw == 1 &&
      wt->shape()[3] > w->sw) {
    const std::int64_t M = wt->shape()[0], kh = wt->shape()[2], kw = wt->shape()[3], s = w->sw,
                       taps = (kw + s - 1) / s;
    // Filled with zeros because the last taps may lie past the kernel. With 5 taps and stride 2,
    // phase 0 gets taps 0, 2, 4 and phase 1 gets taps 1, 3 and a zero.
    std::vector<float> phased(static_cast<std::size_t>(M * s * kh * taps), 0.0f);
    const float* src = wt->data<float>();
    for (std::int64_t m = 0; m < M; ++m)
      for (std::int64_t p = 0; p < s; ++p)
        for (std::int64_t i = 0; i < kh; ++i)
          for (std::int64_t t = 0; t < taps && t * s + p < kw; ++t)
            phased[((m * s + p) * kh + i) * taps + t] = src[(m * kh + i) * kw + t * s + p];
    // Packed as ordinary filters with s input channels, the form in which run() presents the
    // signal to direct_conv.
    phase_packed = pack_direct_filters(phased.data(), M, s, kh, taps);
  }
  bool relu = attr_int(n, "zib.relu", 0) != 0;
  std::optional<ChainStage> stage;
  const Tensor* bias = c.constants.size() > 2 ? c.constants[2] : nullptr;
  // An empty input name stands for an omitted input. This separates a Conv without a bias from one
  // whose bias is computed at run time; the latter cannot join a chain.
  bool bias_given = n.inputs.size() > 2 && !n.inputs[2].empty();
  // oneDNN's layout holds filters in blocks of eight: fewer than eight would mostly
  // compute padding, where the engine's own kernels are faster. A strided filter bank
  // over one channel runs faster on its phases (above) than in oneDNN. One whose
  // windows do not overlap is a single matrix product, for which oneDNN would spend
  // over 100 ms generating code.
  const bool disjoint_windows = wt && wt->rank() == 4 && wt->shape()[1] == 1 &&
                                wt->shape()[2] <= w->sh && wt->shape()[3] <= w->sw;
  if (auto st = chain_window(*w, sp);
      st && phase_packed.empty() && !disjoint_windows && wt && wt->type() == DType::f32 &&
      wt->rank() == 4 && group == 1 && wt->shape()[0] >= 8 && (!w->kh || w->kh == wt->shape()[2]) &&
      (!w->kw || w->kw == wt->shape()[3]) &&
      (!bias_given || (bias && bias->type() == DType::f32 && bias->size() == wt->shape()[0]))) {
    // The sizes come from the weights, since kernel_shape may be absent and then left zeros in the
    // window.
    st->kh = wt->shape()[2], st->kw = wt->shape()[3];
    st->M = wt->shape()[0], st->C = wt->shape()[1];
    // The stage gets its own copy of the filters, because the chain needs them in their plain
    // order and the operator outlives this call.
    st->filters.assign(wt->data<float>(), wt->data<float>() + wt->size());
    if (bias_given) st->bias.assign(bias->data<float>(), bias->data<float>() + bias->size());
    st->relu = relu;
    stage = std::move(st);
  }
  return std::make_unique<ConvOp>(*w, group, sp, relu, std::move(packed),
                                  std::move(row_pair_packed), std::move(row_spectra),
                                  std::move(phase_packed), std::move(stage));
}

Result<std::unique_ptr<Op>> make_maxpool(const Node& n, const OpContext& c) {
  if (n.outputs.size() > 1 && !n.outputs[1].empty())
    return fail(op_error("MaxPool", "indices are not supported"));
  if (attr_int(n, "storage_order", 0) != 0)
    return fail(op_error("MaxPool", "storage_order is not supported"));
  std::int64_t sp = spatial_rank(n, c);
  auto w = read_window("MaxPool", n, sp);
  if (!w) return fail(w.error());
  // Pooling has no weights to take a size from, so a kernel left at 0 is an error here, unlike for
  // Conv.
  if (w->kw < 1 || w->kh < 1) return fail(op_error("MaxPool", "kernel_shape is required"));
  std::optional<ChainStage> stage = chain_window(*w, sp);
  // With ceil_mode or dilation the node is still supported, but runs on its own through
  // MaxPoolOp::run.
  if (stage && (w->ceil_mode || w->dh != 1 || w->dw != 1)) stage.reset();
  if (stage) stage->kind = ChainStage::Kind::max_pool;
  return std::make_unique<MaxPoolOp>(*w, sp, std::move(stage));
}

Result<std::unique_ptr<Op>> make_matmul(const Node&, const OpContext&) {
  return std::make_unique<MatMulOp>();
}

Result<std::unique_ptr<Op>> make_gru(const Node& n, const OpContext&) {
  std::int64_t hidden = attr_int(n, "hidden_size", 0);
  if (hidden < 1 || hidden > 65536) return fail(op_error("GRU", "hidden_size is required"));
  std::string dir = attr_string(n, "direction", "forward");
  if (dir != "forward" && dir != "reverse" && dir != "bidirectional")
    return fail(op_error("GRU", fmt::format("direction {} is not supported", dir)));
  // The mere presence of clip is refused, whatever its value; the same goes for activations below,
  // even when they spell out the defaults.
  if (n.attribute("clip")) return fail(op_error("GRU", "clip is not supported"));
  if (attr_int(n, "layout", 0) != 0) return fail(op_error("GRU", "layout 1 is not supported"));
  if (const Attribute* a = n.attribute("activations")) {
    (void)a;
    return fail(op_error("GRU", "only the default activations are supported"));
  }
  // The direction text is reduced to a count and a flag. The flag is set for a pure reverse GRU
  // only; in a bidirectional one the second direction is known by its index.
  return std::make_unique<GruOp>(hidden, dir == "bidirectional" ? 2 : 1, dir == "reverse",
                                 attr_int(n, "linear_before_reset", 0) != 0);
}

constexpr OpEntry kOps[] = {
    {"Conv", make_conv},
    {"MaxPool", make_maxpool},
    {"MatMul", make_matmul},
    {"GRU", make_gru},
};

}  // namespace

// The span refers to a constant table with static lifetime, so callers may keep it.
std::span<const OpEntry> layer_ops() {
  return kOps;
}

}  // namespace zib::nn
