// Chains of convolutions and max pools (oneDNN's kernels, blocked layout) against the
// same operators run one after the other on their own kernels.
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "nn/conv_chain.h"
#include "nn/ops.h"
#include "nn/plan.h"
#include "nn/vector_path.h"
#include "nn_test_support.h"

namespace zib::nn {
namespace {

using test::int_attr;
using test::ints_attr;

struct Layer {
  bool pool = false;  // a max pool, else a convolution of M filters
  std::int64_t M = 0, kh = 1, kw = 1, stride = 1, pad = 0, dilation = 1;
  std::int64_t stride_w = 0;  // 0: the same as stride
  bool relu = false, bias = false;
  std::string auto_pad = "NOTSET";
};

// A square convolution with a bias, followed by a Relu.
Layer conv(std::int64_t M, std::int64_t k, std::int64_t pad) {
  return {.M = M, .kh = k, .kw = k, .pad = pad, .relu = true, .bias = true};
}

Layer max_pool(std::int64_t kh, std::int64_t kw, std::int64_t stride, std::int64_t pad = 0) {
  return {.pool = true, .kh = kh, .kw = kw, .stride = stride, .pad = pad};
}

// The spectrum model's pool: pairs of rows, every column.
Layer row_pool() {
  return {.pool = true, .kh = 2, .kw = 1, .stride = 2, .stride_w = 1};
}

// The operators of `layers` for an input of `channels` channels, with their constants.
struct Ops {
  std::vector<std::unique_ptr<Op>> ops;
  std::vector<std::vector<Tensor>> constants;  // per op: weights and bias
};

Ops make_ops(const std::vector<Layer>& layers, std::int64_t channels) {
  Ops r;
  unsigned seed = 10;
  for (const auto& l : layers) {
    Node n;
    n.op_type = l.pool ? "MaxPool" : "Conv";
    n.attributes = {ints_attr("kernel_shape", {l.kh, l.kw}),
                    ints_attr("strides", {l.stride, l.stride_w ? l.stride_w : l.stride}),
                    ints_attr("pads", {l.pad, l.pad, l.pad, l.pad})};
    Attribute auto_pad;
    auto_pad.name = "auto_pad";
    auto_pad.type = Attribute::s;
    auto_pad.s_value = l.auto_pad;
    n.attributes.push_back(auto_pad);
    std::vector<Tensor> consts;
    n.inputs = {"x"};
    if (!l.pool) {
      n.attributes.push_back(ints_attr("dilations", {l.dilation, l.dilation}));
      if (l.relu) n.attributes.push_back(int_attr("zib.relu", 1));
      consts.push_back(test::random_f32({l.M, channels, l.kh, l.kw}, seed++));
      n.inputs.push_back("w");
      if (l.bias) {
        consts.push_back(test::random_f32({l.M}, seed++));
        n.inputs.push_back("b");
      }
      channels = l.M;
    }
    std::vector<const Tensor*> ctx{nullptr};
    for (const auto& t : consts) ctx.push_back(&t);
    auto op = make_op(n, OpContext{17, ctx});
    EXPECT_TRUE(op) << op.error().text;
    if (!op) return r;
    EXPECT_NE((*op)->chain_stage(), nullptr);
    r.ops.push_back(std::move(*op));
    r.constants.push_back(std::move(consts));
  }
  return r;
}

Result<Tensor> run_one_by_one(const Ops& o, const Tensor& x) {
  Tensor cur = x;
  for (std::size_t i = 0; i < o.ops.size(); ++i) {
    std::vector<const Tensor*> in{&cur};
    for (const auto& t : o.constants[i]) in.push_back(&t);
    std::vector<Tensor> out(1);
    if (auto r = o.ops[i]->run(in, out); !r) return fail(r.error());
    cur = out[0];
  }
  return cur;
}

Result<Tensor> run_chain(Ops o, const Tensor& x) {
  std::vector<const Tensor*> in{&x};
  for (const auto& t : o.constants[0]) in.push_back(&t);
  std::vector<std::vector<Tensor>> later(o.constants.begin() + 1, o.constants.end());
  auto chain = make_conv_chain(std::move(o.ops), std::move(later));
  std::vector<Tensor> out(1);
  if (auto r = chain->run(in, out); !r) return fail(r.error());
  return out[0];
}

// On every vector path the processor has: the 3 x 3 convolutions take Winograd's form
// with tiles of two columns on AVX-512 and without AVX2, and of six on AVX2.
TEST(NnConvChain, MatchesTheOperatorsOneByOne) {
  struct Case {
    std::string what;
    Shape input;
    std::vector<Layer> layers;
  };
  std::vector<Case> cases = {
      {"the spectrum model's first block",
       {1, 1, 84, 37},
       {conv(16, 3, 1), conv(16, 3, 1), max_pool(2, 1, 2)}},
      // The pool of row pairs comes out of the convolution before it.
      {"the spectrum model's second and third blocks",
       {1, 16, 42, 38},
       {conv(32, 3, 1), conv(32, 3, 1), row_pool(), conv(32, 3, 1), conv(32, 3, 1), row_pool()}},
      {"an odd number of rows into a pool, its last row dropped, and a convolution after",
       {2, 16, 21, 40},
       {conv(32, 3, 1), row_pool(), conv(32, 3, 1)}},
      {"a pool after a convolution without a ReLU, two rows only",
       {1, 16, 2, 14},
       {{.M = 16, .kh = 3, .kw = 3, .pad = 1, .bias = true}, row_pool()}},
      {"a single frame", {1, 16, 10, 1}, {conv(32, 3, 1), conv(32, 3, 1)}},
      {"an even number of frames, where 3 x 3 filters take pairs of columns at once",
       {1, 16, 12, 26},
       {conv(16, 3, 1), {.M = 24, .kh = 3, .kw = 3, .pad = 1}, max_pool(2, 1, 2)}},
      {"channels not a multiple of eight, two images, a padded strided pool",
       {2, 3, 9, 11},
       {{.M = 13, .kh = 3, .kw = 3, .bias = true}, max_pool(3, 3, 2, 1)}},
      {"pads that follow the input's size",
       {1, 8, 17, 26},
       {{.M = 8, .kh = 3, .kw = 7, .relu = true, .bias = true, .auto_pad = "SAME_UPPER"},
        {.M = 16, .kh = 5, .kw = 4, .bias = true, .auto_pad = "SAME_LOWER"},
        {.pool = true, .kh = 3, .kw = 3, .stride = 2, .auto_pad = "SAME_UPPER"}}},
      {"stride, dilation, no bias",
       {1, 8, 13, 12},
       {{.M = 12, .kh = 2, .kw = 3, .stride = 2, .pad = 1, .dilation = 2}, conv(8, 1, 0)}},
  };
  // Widths around a tile of six columns: whole tiles, tails of one to five columns
  // whose missing inputs count as zeros and whose extra results are dropped, and widths
  // below one tile; two stacked convolutions, so a second one reads what the first
  // wrote.
  for (std::int64_t width : {2, 4, 5, 6, 7, 9, 11, 12, 13, 17})
    cases.push_back({"width " + std::to_string(width),
                     {2, 16, 6, width},
                     {conv(16, 3, 1), {.M = 24, .kh = 3, .kw = 3, .pad = 1, .bias = true}}});
  cases.push_back({"rows and columns enough for several chunks of tiles, and a narrower last one",
                   {1, 32, 40, 200},
                   {conv(32, 3, 1), conv(32, 3, 1)}});
  for (VectorPath path : {VectorPath::avx512, VectorPath::avx2, VectorPath::plain}) {
    if (path > best_vector_path()) continue;
    cap_vector_path(path);
    SCOPED_TRACE(vector_path_name(path));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Tensor x = test::random_f32(c.input, 3);
      auto want = run_one_by_one(make_ops(c.layers, c.input[1]), x);
      ASSERT_TRUE(want) << want.error().text;
      auto got = run_chain(make_ops(c.layers, c.input[1]), x);
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->shape(), want->shape());
      // Sums of hundreds of products come out in another order: a relative bound.
      double scale = 1;
      for (std::int64_t i = 0; i < want->size(); ++i)
        scale = std::max(scale, double(std::fabs(want->data<float>()[i])));
      EXPECT_LT(test::max_abs_diff(*got, *want), 1e-5 * scale);
    }
  }
  cap_vector_path(VectorPath::avx512);
}

TEST(NnConvChain, InputThatDoesNotFitGetsTheOperatorsText) {
  std::vector<Layer> layers{conv(8, 3, 1), conv(8, 3, 1)};
  Tensor x = test::random_f32({1, 3, 6, 6}, 1);  // the filters take 4 channels
  auto want = run_one_by_one(make_ops(layers, 4), x);
  ASSERT_FALSE(want);
  auto got = run_chain(make_ops(layers, 4), x);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, want.error().text);
}

// Runs of one plan on several threads at once, with more frame counts than the chains
// keep kernels for, give what a single thread gives.
TEST(NnConvChain, ConcurrentRunsOfManyShapesGiveTheSameResults) {
  auto plan = load_plan(test::fixture_bytes("structure/spectrum_random_weights.onnx"),
                        {DType::f32, {1, 84, InputFact::kSymbolic}});
  ASSERT_TRUE(plan) << plan.error().text;
  std::vector<std::vector<Tensor>> inputs;
  std::vector<Tensor> want;
  for (std::int64_t frames = 1; frames <= 12; ++frames) {
    inputs.push_back({test::random_f32({1, 84, frames * 5}, unsigned(frames))});
    auto out = (*plan)->run(inputs.back());
    ASSERT_TRUE(out) << out.error().text;
    want.push_back((*out)[0]);
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 24; ++i) {
        std::size_t k = (i * 5 + t) % inputs.size();
        auto got = (*plan)->run(inputs[k]);
        if (!got || test::max_abs_diff((*got)[0], want[k]) != 0.0) ++mismatches[t];
      }
    });
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace zib::nn
