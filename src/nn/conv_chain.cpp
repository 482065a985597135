#include "nn/conv_chain.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

#include "nn/column_conv.h"
#include "nn/gemm.h"
#include "nn/winograd.h"

namespace zib::nn {

namespace {

// Input shapes whose kernels are kept; the analysis uses a handful of frame counts.
constexpr std::size_t kRecentShapes = 8;

// The transformed columns and products of a Winograd step's chunk of tiles: half of a
// second-level cache of 1 MB, the rest left to the chunk's input and output columns.
constexpr std::int64_t kChunkBytes = 512 * 1024;

dnnl::engine& cpu_engine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// Only oneDNN's generated kernels beat the engine's own: its direct ones ("jit:")
// and, on AVX-512, the ones built on its small-matrix-product generator
// ("brgconv:"). These lose to the engine's direct kernel (direct_conv.h) on a lone
// convolution it can take, where the rearrangement into their blocked layout and
// back is not shared by a run of stages; `brgconv` says whether they may be taken.
// oneDNN's reference and im2col-and-product fallbacks never win.
bool fast(const std::string& impl, bool brgconv) {
  return (impl.starts_with("jit") && impl.find("gemm") == std::string::npos) ||
         (brgconv && impl.starts_with("brgconv"));
}

// Whether a chain of `stages` may take oneDNN's "brgconv:" kernels (see fast()).
bool brgconv_pays(const std::vector<const ChainStage*>& stages) {
  std::size_t convolutions = 0;
  const ChainStage* lone = nullptr;
  for (const ChainStage* st : stages)
    if (st && st->kind == ChainStage::Kind::conv) ++convolutions, lone = st;
  if (convolutions != 1) return true;
  const bool direct =
      lone->sh == 1 && lone->sw == 1 && lone->dh == 1 && lone->dw == 1 && lone->kh * lone->kw > 1;
  return !direct;
}

using Dims = dnnl::memory::dims;
using Desc = dnnl::memory::desc;
using Tag = dnnl::memory::format_tag;
constexpr auto kF32 = dnnl::memory::data_type::f32;

// The kernels of a chain for one input shape.
struct Prepared {
  Shape in, out;
  bool usable = false;
  Desc src_plain, src, dst_plain;
  dnnl::reorder to_src, from_dst;
  bool reorder_src = false, reorder_dst = false;
  struct Step {
    dnnl::primitive primitive;  // null for a max pool the chain computes itself
    Desc dst;
    dnnl::memory weights, bias;
    const ChainStage* pool = nullptr;
    Dims in, out;
    std::int64_t ph0 = 0, pw0 = 0;  // the pool's settled pads
    // A 3 x 3 convolution in Winograd's form along the width (see winograd_step), of
    // `winograd_outputs` columns a tile.
    const ChainStage* winograd = nullptr;
    int winograd_outputs = 0;
    bool pooled_rows = false;  // a 2 x 1 max pool of stride 2 folded into its results
    // Tiles transformed, convolved and transformed back at a time (all of them for
    // oneDNN's kernel), and how narrow a last chunk may be before it joins the one
    // before.
    std::int64_t chunk_tiles = 0, chunk_tail = 0;
    Desc transformed, products;
    ColumnFilters column;  // set when the engine's own kernel takes the grouped convolution
  };
  std::vector<Step> steps;
  std::size_t scratch_bytes = 0;
};

// Output length along one axis; settles the pads first when they depend on `in`.
std::int64_t out_len(ChainStage::SamePads same, std::int64_t in, std::int64_t k, std::int64_t s,
                     std::int64_t d, std::int64_t& p0, std::int64_t& p1) {
  const std::int64_t span = (k - 1) * d + 1;
  if (same != ChainStage::SamePads::no)
    same_pads(in, span, s, same == ChainStage::SamePads::upper, p0, p1);
  std::int64_t room = in + p0 + p1 - span;
  return room < 0 ? 0 : room / s + 1;
}

// Max pool over x [N, ceil(C / 8), H, W, 8] (oneDNN's nChw8c), into y likewise; a
// not-a-number in a window wins, as in the plain operator. oneDNN's own pooling
// kernel is several times slower on the short windows of the models.
void max_pool_blocked(const float* x, float* y, const Prepared::Step& step) {
  const ChainStage& st = *step.pool;
  const Dims &in = step.in, &out = step.out;
  const std::int64_t planes = in[0] * ((in[1] + 7) / 8), H = in[2], W = in[3];
  const std::int64_t OH = out[2], OW = out[3];
  // A window over rows only (such as 2 x 1) compares whole rows at once.
  const bool rows_only = st.kw == 1 && st.sw == 1 && step.pw0 == 0 && OW == W;
  // acc = the larger of a and v, element by element (a and acc may be the same).
  const auto larger = [](float* acc, const float* a, const float* v, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) acc[k] = v[k] > a[k] || v[k] != v[k] ? v[k] : a[k];
  };
  for (std::int64_t pc = 0; pc < planes; ++pc)
    for (std::int64_t oh = 0; oh < OH; ++oh) {
      float* row = y + (pc * OH + oh) * OW * 8;
      const float* first = nullptr;  // the first row of the window inside the input
      for (std::int64_t i = 0; i < st.kh; ++i) {
        std::int64_t ih = oh * st.sh - step.ph0 + i;
        if (ih < 0 || ih >= H) continue;
        const float* src = x + (pc * H + ih) * W * 8;
        if (!rows_only) {
          if (!first) std::fill(row, row + OW * 8, -std::numeric_limits<float>::infinity());
          first = src;
          for (std::int64_t ow = 0; ow < OW; ++ow)
            for (std::int64_t j = 0; j < st.kw; ++j) {
              std::int64_t iw = ow * st.sw - step.pw0 + j;
              if (iw >= 0 && iw < W) larger(row + ow * 8, row + ow * 8, src + iw * 8, 8);
            }
        } else if (!first) {
          first = src;
        } else {
          // The first two rows in one pass, instead of copying the first one.
          larger(row, first == row ? row : first, src, W * 8);
          first = row;
        }
      }
      if (!first)
        std::fill(row, row + OW * 8, -std::numeric_limits<float>::infinity());
      else if (first != row && rows_only)
        std::copy(first, first + W * 8, row);
    }
}

// Which of Winograd's forms a 3 x 3 convolution takes (0: the plain one), by the
// output columns of its tiles (winograd.h). Taken with one column of padding either
// side and whole blocks of at least sixteen channels, the shapes it was measured
// faster on.
int winograd_outputs(const ChainStage& st, const Dims& dims, std::int64_t pw0, std::int64_t pw1) {
  const bool fits = st.kind == ChainStage::Kind::conv && st.kh == 3 && st.kw == 3 && st.sh == 1 &&
                    st.sw == 1 && st.dh == 1 && st.dw == 1 && pw0 == 1 && pw1 == 1 &&
                    st.C % 8 == 0 && st.M % 8 == 0 && st.C >= 16;
  if (!fits) return 0;
  // Where the groups run at AVX2's width, their multiply-adds are most of the chain's
  // time, and tiles of six columns take a quarter fewer than pairs.
  const std::int64_t width = dims[3];
  if (vector_path() == VectorPath::avx2 && width >= kWinogradSixes) return kWinogradSixes;
  return width % 2 == 0 ? kWinogradPairs : 0;
}

// Whether `st` is a 2 x 1 max pool of stride 2 over rows that the Winograd step before
// it can fold into its results (see WinogradPlanes::pooled_rows).
bool pools_row_pairs(const ChainStage* st) {
  return st && st->kind == ChainStage::Kind::max_pool && st->kh == 2 && st->kw == 1 &&
         st->sh == 2 && st->sw == 1 && st->dh == 1 && st->dw == 1 && st->ph0 == 0 && st->pw0 == 0 &&
         st->ph1 == 0 && st->pw1 == 0 && st->same == ChainStage::SamePads::no;
}

// The grouped convolution of a Winograd stage; false when oneDNN has no fast kernel.
bool winograd_step(const ChainStage& st, int outputs, const Dims& dims, const Dims& out,
                   std::int64_t ph0, std::int64_t ph1, bool brgconv, dnnl::engine& eng,
                   dnnl::stream& stream, Prepared::Step& step, std::size_t& scratch_bytes) {
  const std::int64_t T = winograd_tiles(dims[3], outputs), groups = outputs + 2;
  const auto buffers = [&](std::int64_t tiles) {
    step.transformed = Desc(Dims{dims[0], groups * st.C, dims[2], tiles}, kF32, Tag::nChw8c);
    step.products = Desc(Dims{out[0], groups * st.M, out[2], tiles}, kF32, Tag::nChw8c);
  };
  buffers(T);
  step.chunk_tiles = T;
  step.winograd = &st;
  step.winograd_outputs = outputs;
  const std::vector<float> u = winograd_filters(outputs, st.filters.data(), st.M, st.C);
  step.in = dims;
  step.out = out;
  step.dst = Desc(out, kF32, Tag::nChw8c);
  // oneDNN takes these groups on its AVX2 kernel whatever the processor (the layout has
  // blocks of eight channels); where AVX-512 is there the engine's own kernel runs them
  // in about 0.8 of that time. On AVX2 the two are alike, and the engine's kernel takes
  // a few tiles at a time, so that the transformed columns and the products stay in the
  // second-level cache from one step to the next instead of going out to memory: about
  // a fifth faster on the spectrum model. On AVX-512, with half the multiply-adds' time,
  // chunks were not measured faster, and the whole width goes at once.
  if (vector_path() >= VectorPath::avx2) {
    const std::int64_t kernel_tiles = column_conv_tile_columns(vector_path());
    const std::int64_t bytes_a_tile =
        std::int64_t(sizeof(float)) * groups * (st.C * dims[2] + st.M * out[2]);
    const std::int64_t fit = vector_path() == VectorPath::avx2
                                 ? kChunkBytes / bytes_a_tile / kernel_tiles * kernel_tiles
                                 : T;
    step.chunk_tiles = std::min(T, std::max(kernel_tiles, fit));
    step.chunk_tail = kernel_tiles;
    buffers(std::min(T, step.chunk_tiles + kernel_tiles - 1));
    const ColumnConvShape shape{.batch = dims[0],
                                .groups = groups,
                                .in_channels = st.C,
                                .out_channels = st.M,
                                .in_rows = dims[2],
                                .width = T,
                                .kernel_rows = 3,
                                .pad_top = ph0,
                                .out_rows = out[2]};
    step.column = pack_column_filters(u.data(), shape, vector_path());
    return true;
  }
  Desc wei(Dims{groups, st.M, st.C, 3, 1}, kF32, Tag::any);
  dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, step.transformed,
      wei, step.products, Dims{1, 1}, Dims{0, 0}, Dims{ph0, 0}, Dims{ph1, 0});
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  dnnl::convolution_forward::primitive_desc pd(desc, attr, eng);
  if (!fast(pd.impl_info_str(), brgconv)) {
    step = Prepared::Step();  // the caller takes the general path with this step
    return false;
  }
  dnnl::memory plain({Dims{groups, st.M, st.C, 3, 1}, kF32, Tag::goihw}, eng,
                     const_cast<float*>(u.data()));
  step.weights = dnnl::memory(pd.weights_desc(), eng);
  dnnl::reorder(plain, step.weights).execute(stream, plain, step.weights);
  stream.wait();
  step.primitive = dnnl::convolution_forward(pd);
  scratch_bytes = std::max(scratch_bytes, pd.scratchpad_desc().get_size());
  return true;
}

std::shared_ptr<Prepared> prepare(const std::vector<const ChainStage*>& stages, const Shape& in) {
  auto p = std::make_shared<Prepared>();
  p->in = in;
  try {
    dnnl_on_this_thread();
    dnnl::engine& eng = cpu_engine();
    dnnl::stream stream(eng);
    const bool brgconv = brgconv_pays(stages);
    Dims dims(in.begin(), in.end());
    p->src_plain = Desc(dims, kF32, Tag::nchw);
    Desc cur;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      if (!stages[i]) return p;
      const ChainStage& st = *stages[i];
      std::int64_t ph0 = st.ph0, pw0 = st.pw0, ph1 = st.ph1, pw1 = st.pw1;
      Dims out{dims[0], st.kind == ChainStage::Kind::conv ? st.M : dims[1],
               out_len(st.same, dims[2], st.kh, st.sh, st.dh, ph0, ph1),
               out_len(st.same, dims[3], st.kw, st.sw, st.dw, pw0, pw1)};
      if (out[2] < 1 || out[3] < 1 || !check_size("Conv", Shape(out.begin(), out.end()))) return p;
      Dims strides{st.sh, st.sw}, before{ph0, pw0}, after{ph1, pw1};
      dnnl::primitive_attr attr;
      // Each run brings its own scratch memory, so concurrent runs never share one.
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      Prepared::Step step;
      if (st.kind == ChainStage::Kind::conv) {
        if (dims[1] != st.C) return p;
        const Desc blocked(dims, kF32, Tag::nChw8c);
        const int outputs = winograd_outputs(st, dims, pw0, pw1);
        if (outputs && (i == 0 || cur == blocked) &&
            winograd_step(st, outputs, dims, out, ph0, ph1, brgconv, eng, stream, step,
                          p->scratch_bytes)) {
          if (i == 0) p->src = blocked;
          // A pool right after takes the larger of each pair of rows as they come out,
          // instead of writing them all and reading them back.
          if (i + 1 < stages.size() && pools_row_pairs(stages[i + 1]) && out[2] >= 2) {
            step.pooled_rows = true;
            out[2] /= 2;
            step.dst = Desc(out, kF32, Tag::nChw8c);
            ++i;
          }
          cur = step.dst;
          dims = out;
          p->steps.push_back(std::move(step));
          continue;
        }
        // "any" lets oneDNN choose the layouts its fast kernels read and write; the
        // chain's later stages read what the stage before wrote.
        Desc src = i == 0 ? Desc(dims, kF32, Tag::any) : cur;
        Desc wei(Dims{st.M, st.C, st.kh, st.kw}, kF32, Tag::any), dst(out, kF32, Tag::any);
        Desc bias(Dims{st.M}, kF32, Tag::x);
        Dims dilations{st.dh - 1, st.dw - 1};
        auto desc =
            st.bias.empty()
                ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                  dnnl::algorithm::convolution_direct, src, wei,
                                                  dst, strides, dilations, before, after)
                : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                  dnnl::algorithm::convolution_direct, src, wei,
                                                  bias, dst, strides, dilations, before, after);
        if (st.relu) {
          dnnl::post_ops ops;
          ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
          attr.set_post_ops(ops);
        }
        dnnl::convolution_forward::primitive_desc pd(desc, attr, eng);
        if (!fast(pd.impl_info_str(), brgconv)) return p;
        if (i == 0) p->src = pd.src_desc();
        dnnl::memory plain({Dims{st.M, st.C, st.kh, st.kw}, kF32, Tag::oihw}, eng,
                           const_cast<float*>(st.filters.data()));
        step.weights = dnnl::memory(pd.weights_desc(), eng);
        dnnl::reorder(plain, step.weights).execute(stream, plain, step.weights);
        if (!st.bias.empty())
          step.bias = dnnl::memory(bias, eng, const_cast<float*>(st.bias.data()));
        step.dst = pd.dst_desc();
        step.primitive = dnnl::convolution_forward(pd);
        p->scratch_bytes = std::max(p->scratch_bytes, pd.scratchpad_desc().get_size());
      } else if (cur == Desc(dims, kF32, Tag::nChw8c)) {
        step.pool = &st;
        step.ph0 = ph0;
        step.pw0 = pw0;
        step.in = dims;
        step.out = out;
        step.dst = Desc(out, kF32, Tag::nChw8c);
      } else {
        if (i == 0) return p;
        dnnl::pooling_forward::desc desc(
            dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max, cur,
            Desc(out, kF32, Tag::any), strides, Dims{st.kh, st.kw}, before, after);
        dnnl::pooling_forward::primitive_desc pd(desc, attr, eng);
        if (!fast(pd.impl_info_str(), brgconv)) return p;
        step.dst = pd.dst_desc();
        step.primitive = dnnl::pooling_forward(pd);
        p->scratch_bytes = std::max(p->scratch_bytes, pd.scratchpad_desc().get_size());
      }
      cur = step.dst;
      dims = out;
      p->steps.push_back(std::move(step));
    }
    stream.wait();
    p->out = Shape(dims.begin(), dims.end());
    p->dst_plain = Desc(dims, kF32, Tag::nchw);
    p->reorder_src = p->src != p->src_plain;
    p->reorder_dst = cur != p->dst_plain;
    if (p->reorder_src)
      p->to_src = dnnl::reorder(dnnl::reorder::primitive_desc(eng, p->src_plain, eng, p->src));
    if (p->reorder_dst)
      p->from_dst = dnnl::reorder(dnnl::reorder::primitive_desc(eng, cur, eng, p->dst_plain));
    p->usable = true;
  } catch (const dnnl::error&) {
    p->usable = false;
  }
  return p;
}

class ConvChainOp final : public Op {
 public:
  ConvChainOp(std::vector<std::unique_ptr<Op>> ops, std::vector<std::vector<Tensor>> later)
      : ops_(std::move(ops)), later_(std::move(later)) {
    for (const auto& op : ops_) stages_.push_back(op->chain_stage());
  }

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor> out) const override {
    if (!in.empty() && in[0] && in[0]->type() == DType::f32 && in[0]->rank() == 4 &&
        out.size() == 1) {
      auto p = prepared(in[0]->shape());
      if (p->usable && execute(*p, *in[0], out[0])) return {};
    }
    // One operator after the other, which also reports whatever is wrong with the input.
    Tensor cur;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      std::vector<const Tensor*> args;
      if (i == 0) {
        args.assign(in.begin(), in.end());
      } else {
        args.push_back(&cur);
        for (const auto& t : later_[i - 1]) args.push_back(t.valid() ? &t : nullptr);
      }
      std::vector<Tensor> res(i + 1 == ops_.size() ? out.size() : 1);
      if (auto r = ops_[i]->run(args, res); !r) return r;
      if (i + 1 == ops_.size()) {
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::move(res[k]);
      } else {
        cur = std::move(res[0]);
      }
    }
    return {};
  }

 private:
  std::shared_ptr<const Prepared> prepared(const Shape& in) const {
    {
      std::lock_guard lock(mutex_);
      for (const auto& p : recent_)
        if (p->in == in) return p;
    }
    std::shared_ptr<const Prepared> p = prepare(stages_, in);
    std::lock_guard lock(mutex_);
    recent_.insert(recent_.begin(), p);
    if (recent_.size() > kRecentShapes) recent_.pop_back();
    return p;
  }

  // False when oneDNN fails at run time; the caller then takes the operators' path.
  static bool execute(const Prepared& p, const Tensor& x, Tensor& y) {
    try {
      dnnl_on_this_thread();
      dnnl::engine& eng = cpu_engine();
      thread_local dnnl::stream stream(cpu_engine());
      y = Tensor::empty(DType::f32, p.out);
      // Working memory comes from the engine's tensors, whose allocator reuses freed
      // memory instead of mapping fresh pages on every run.
      auto buffer = [&](const Desc& d, Tensor& keep) {
        keep = Tensor::empty(DType::f32, {std::int64_t(d.get_size() / sizeof(float)) + 1});
        return dnnl::memory(d, eng, keep.raw());
      };
      Tensor scratch_keep, cur_keep, next_keep, wino_keep[2];
      dnnl::memory scratch;
      if (p.scratch_bytes)
        scratch = buffer(dnnl::memory::desc({std::int64_t(p.scratch_bytes)},
                                            dnnl::memory::data_type::u8, Tag::x),
                         scratch_keep);
      dnnl::memory x_plain(p.src_plain, eng, const_cast<void*>(x.raw()));
      dnnl::memory y_plain(p.dst_plain, eng, y.raw());
      dnnl::memory cur = x_plain;
      if (p.reorder_src) {
        cur = buffer(p.src, cur_keep);
        p.to_src.execute(stream, x_plain, cur);
      }
      for (std::size_t i = 0; i < p.steps.size(); ++i) {
        const auto& st = p.steps[i];
        bool last = i + 1 == p.steps.size();
        // Each buffer is let go as soon as nothing reads it any more.
        auto make_next = [&] {
          return last && !p.reorder_dst ? y_plain : buffer(st.dst, next_keep);
        };
        dnnl::memory next;
        if (st.winograd) {
          dnnl::memory v = buffer(st.transformed, wino_keep[0]), m;
          stream.wait();
          const auto data = [](const dnnl::memory& d) {
            return static_cast<float*>(d.get_data_handle());
          };
          const ChainStage& conv = *st.winograd;
          const std::int64_t T = winograd_tiles(st.in[3], st.winograd_outputs);
          // In one go, each buffer is let go before the next one is taken, as above.
          const bool whole = st.chunk_tiles >= T;
          for (std::int64_t t0 = 0, tiles = 0; t0 < T; t0 += tiles) {
            tiles = std::min(st.chunk_tiles, T - t0);
            // The last few tiles go with the chunk before, so that no chunk is narrower
            // than the kernel's own tile.
            if (T - t0 - tiles < st.chunk_tail) tiles = T - t0;
            const auto planes = [&](const Dims& d) {
              return WinogradPlanes{.images = d[0],
                                    .blocks = d[1] / 8,
                                    .rows = d[2],
                                    .width = d[3],
                                    .first_tile = t0,
                                    .tiles = tiles};
            };
            winograd_input(st.winograd_outputs, data(cur), data(v), planes(st.in), vector_path());
            if (whole) cur_keep = Tensor();
            if (!m) m = buffer(st.products, wino_keep[1]);
            if (!st.column.packed.empty()) {
              column_conv(data(v), st.column, tiles, data(m));
            } else {
              std::unordered_map<int, dnnl::memory> args{
                  {DNNL_ARG_SRC, v}, {DNNL_ARG_WEIGHTS, st.weights}, {DNNL_ARG_DST, m}};
              if (scratch) args[DNNL_ARG_SCRATCHPAD] = scratch;
              st.primitive.execute(stream, args);
              stream.wait();
            }
            if (whole) wino_keep[0] = Tensor();
            if (!next) next = make_next();
            WinogradPlanes results = planes(st.out);
            results.pooled_rows = st.pooled_rows;
            winograd_output(st.winograd_outputs, data(m), data(next), results,
                            conv.bias.empty() ? nullptr : conv.bias.data(), conv.relu,
                            vector_path());
          }
          cur_keep = Tensor();
          wino_keep[0] = Tensor();
          wino_keep[1] = Tensor();
        } else if (st.pool) {
          next = make_next();
          stream.wait();
          max_pool_blocked(static_cast<const float*>(cur.get_data_handle()),
                           static_cast<float*>(next.get_data_handle()), st);
        } else {
          next = make_next();
          std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, cur}, {DNNL_ARG_DST, next}};
          if (st.weights) args[DNNL_ARG_WEIGHTS] = st.weights;
          if (st.bias) args[DNNL_ARG_BIAS] = st.bias;
          if (scratch) args[DNNL_ARG_SCRATCHPAD] = scratch;
          st.primitive.execute(stream, args);
        }
        stream.wait();
        cur = next;
        cur_keep = std::move(next_keep);
        next_keep = Tensor();
      }
      if (p.reorder_dst) p.from_dst.execute(stream, cur, y_plain);
      stream.wait();
    } catch (const dnnl::error&) {
      return false;
    }
    return true;
  }

  std::vector<std::unique_ptr<Op>> ops_;
  std::vector<std::vector<Tensor>> later_;
  std::vector<const ChainStage*> stages_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const Prepared>> recent_;
};

}  // namespace

std::unique_ptr<Op> make_conv_chain(std::vector<std::unique_ptr<Op>> ops,
                                    std::vector<std::vector<Tensor>> later_inputs) {
  return std::make_unique<ConvChainOp>(std::move(ops), std::move(later_inputs));
}

}  // namespace zib::nn
