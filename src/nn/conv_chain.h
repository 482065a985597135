// Runs of 2-D convolutions with constant filters, and the max pools between them, on
// oneDNN's kernels. Those work on a channel-blocked layout: a chain rearranges its
// input into it once, keeps every intermediate result in it, and rearranges only the
// last result back, where one operator at a time would pay that twice per operator.
// 3 x 3 convolutions take Winograd's form along the width (winograd.h), with a third
// to a half fewer multiply-adds.
// The plan builds a chain from consecutive operators whose intermediate results have
// no other reader; the operators themselves remain the path for shapes oneDNN has no
// fast kernel for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/ops.h"

namespace zib::nn {

// One operator of a chain, with every parameter fixed when the plan is built.
struct ChainStage {
  enum class Kind { conv, max_pool };
  Kind kind = Kind::conv;
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  std::int64_t ph0 = 0, pw0 = 0, ph1 = 0, pw1 = 0;
  // Pads settled per input size instead, so that the output is ceil(input / stride)
  // long, the odd one at the end (upper) or at the start (lower).
  enum class SamePads { no, upper, lower };
  SamePads same = SamePads::no;
  // Convolutions only: filters [M, C, kh, kw] and bias [M] (empty: none).
  std::int64_t M = 0, C = 0;
  std::vector<float> filters, bias;
  bool relu = false;
};

// An operator running `ops` one after the other, each reading the result of the one
// before; every op has a chain_stage(). The first op's inputs are the chain's;
// later_inputs[i] holds the inputs of ops[i + 1] after the first (its constants).
std::unique_ptr<Op> make_conv_chain(std::vector<std::unique_ptr<Op>> ops,
                                    std::vector<std::vector<Tensor>> later_inputs);

}  // namespace zib::nn
