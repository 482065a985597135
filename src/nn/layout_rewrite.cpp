/*
 * Rewrites a model graph in place to shorten its runs of layout operators. The pass merges nodes
 * with equal keys, moves transposes towards the graph's inputs past Concat and Slice or joins two
 * in a row, lets a constant pad take over the slice it reads, and drops nodes that lost their
 * readers. These steps feed one another, so they repeat until a round changes nothing. They share
 * reader counts and a producer index that go stale when nodes change, so each search recounts
 * first and stops after one rewrite.
 */
#include "nn/layout_rewrite.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace zib::nn {

namespace {

bool default_domain(const Node& n) {
  return n.domain.empty() || n.domain == "ai.onnx";
}

// Operators whose results depend on more than their inputs and attributes.
bool is_random(const Node& n) {
  return n.op_type.starts_with("Random") || n.op_type == "Multinomial" || n.op_type == "Bernoulli";
}

// The length prefix keeps neighbouring fields from running together: "a" then "b" gives
// "1:a;1:b;", while "ab" then an empty string gives "2:ab;0:;". Names may therefore hold colons
// and semicolons without making two different nodes share a key.
void add_field(std::string& key, std::string_view s) {
  key += fmt::format("{}:{};", s.size(), s);
}

// Equal for two nodes exactly when they compute the same values from the same
// inputs; nothing for nodes that cannot be compared this way.
std::optional<std::string> node_key(const Node& n) {
  if (is_random(n) || n.outputs.empty()) return std::nullopt;
  std::string key;
  add_field(key, n.domain);
  add_field(key, n.op_type);
  // The output count is part of the key, which lets merge_duplicates index both nodes' outputs
  // with one k. Output names and the node's own name stay out, as they differ between duplicates.
  key += fmt::format("{};{};", n.inputs.size(), n.outputs.size());
  for (const auto& in : n.inputs) add_field(key, in);
  std::vector<const Attribute*> attrs;
  for (const auto& a : n.attributes) attrs.push_back(&a);
  // Sorting by name makes the order in which a node lists its attributes irrelevant.
  std::sort(attrs.begin(), attrs.end(),
            [](const Attribute* a, const Attribute* b) { return a->name < b->name; });
  for (const Attribute* a : attrs) {
    // Attributes of other types, such as tensors, are not written into the key, so a node carrying
    // one gets no key and is left unmerged.
    if (a->type != Attribute::f && a->type != Attribute::i && a->type != Attribute::s &&
        a->type != Attribute::floats && a->type != Attribute::ints)
      return std::nullopt;
    add_field(key, a->name);
    // Floats are compared by their bits, so 0.0 and -0.0 stay distinct and no digits are lost in
    // formatting.
    key += fmt::format("{}:{}:{};", static_cast<int>(a->type),
                       std::bit_cast<std::uint32_t>(a->f_value), a->i_value);
    add_field(key, a->s_value);
    for (float f : a->floats_value) key += fmt::format("{},", std::bit_cast<std::uint32_t>(f));
    key += ';';
    for (auto i : a->ints_value) key += fmt::format("{},", i);
    key += ';';
  }
  return key;
}

// An attribute of the right name but another type counts as absent, so callers can read the
// matching value field without checking the type.
const Attribute* find_attribute(const Node& n, std::string_view name, Attribute::Type type) {
  const Attribute* a = n.attribute(name);
  return a && a->type == type ? a : nullptr;
}

// A transpose's permutation when it is a valid one given as an attribute.
std::optional<std::vector<std::int64_t>> transpose_perm(const Node& n) {
  if (n.op_type != "Transpose" || !default_domain(n) || n.inputs.size() != 1 ||
      n.outputs.size() != 1 || n.inputs[0].empty() || n.outputs[0].empty())
    return std::nullopt;
  const Attribute* a = find_attribute(n, "perm", Attribute::ints);
  // Without perm, ONNX reverses the axes, but the rank is not known from the node alone, so such a
  // transpose is left as it is.
  if (!a) return std::nullopt;
  const auto& p = a->ints_value;
  std::vector<bool> seen(p.size(), false);
  for (auto v : p) {
    // The range test must come before seen[v], which it guards. With as many entries as axes, none
    // repeated and none out of range, the list is a full permutation.
    if (v < 0 || v >= static_cast<std::int64_t>(p.size()) || seen[v]) return std::nullopt;
    seen[v] = true;
  }
  return p;
}

// Where axis `axis` of a transpose's input lands in its output.
std::int64_t moved_axis(const std::vector<std::int64_t>& perm, std::int64_t axis) {
  // For perm [0, 2, 3, 1], input axis 1 is found at index 3, so it becomes output axis 3. The
  // caller must pass an axis that perm contains, otherwise the result is the rank.
  return std::find(perm.begin(), perm.end(), axis) - perm.begin();
}

// Counts a negative axis from the end: -1 at rank 4 gives 3. An axis still out of range, such as
// -5 at rank 4, gives -1, which callers test for.
std::int64_t normalised(std::int64_t axis, std::int64_t rank) {
  if (axis < 0) axis += rank;
  return axis >= 0 && axis < rank ? axis : -1;
}

// Holds a reference to the graph and edits it in place. The rewrites keep the names of the graph's
// outputs, and keep producers ahead of their readers if the graph came that way.
class Rewriter {
 public:
  explicit Rewriter(Graph& g) : g_(g) {
    // The output names must be collected before the loop below, because unread counts them as
    // readers.
    for (const auto& vi : g_.outputs) graph_outputs_.insert(vi.name);
    for (const auto& n : g_.nodes) {
      if (n.outputs.empty()) continue;
      names_.insert(n.outputs.begin(), n.outputs.end());
      // Nodes that nobody read from the start are remembered by their first output, so
      // drop_dead_nodes later removes just those that a rewrite left unread.
      if (unread(n)) dead_before_.insert(n.outputs[0]);
    }
    for (const auto& init : g_.initializers) names_.insert(init.name);
    for (const auto& vi : g_.inputs) names_.insert(vi.name);
  }

  // Joined transposes and absorbed slices leave the old node in place, still reading the same
  // value as its replacement. That value then has two readers and blocks sole_producer until
  // drop_dead_nodes runs, which is why a changed round is followed by another.
  void run() {
    for (;;) {
      bool changed = merge_duplicates();
      while (sink_one_transpose()) changed = true;
      while (pad_one_slice()) changed = true;
      drop_dead_nodes();
      if (!changed) break;
    }
  }

 private:
  void count_uses() {
    readers_.clear();
    producer_.clear();
    for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
      for (const auto& in : g_.nodes[i].inputs)
        if (!in.empty()) ++readers_[in];
      for (const auto& o : g_.nodes[i].outputs)
        if (!o.empty()) producer_[o] = i;
    }
    // Being a graph output counts as one more reader. Such a value is then never dead, and a node
    // reading it is not its sole reader, so rewrites cannot take it away.
    for (const auto& o : graph_outputs_) ++readers_[o];
  }

  bool unread(const Node& n) {
    if (readers_.empty() && !g_.nodes.empty()) count_uses();
    for (const auto& o : n.outputs)
      if (!o.empty() && readers_[o] > 0) return false;
    return true;
  }

  // The node computing `value` when this node is its only reader.
  Node* sole_producer(const std::string& value) {
    auto it = producer_.find(value);
    if (it == producer_.end() || readers_[value] != 1) return nullptr;
    return &g_.nodes[it->second];
  }

  std::string fresh(std::string_view base) {
    for (;;) {
      // The counter is shared by all bases, and names_ holds the graph's value names as well as
      // those handed out here, so a clash just moves on to the next number.
      std::string name = fmt::format("{}/zib.layout.{}", base, counter_++);
      if (names_.insert(name).second) return name;
    }
  }

  Node transpose_node(const std::string& input, std::vector<std::int64_t> perm) {
    Node t;
    t.op_type = "Transpose";
    t.name = fresh(input);
    t.inputs = {input};
    t.outputs = {fresh(input)};
    Attribute a;
    a.name = "perm";
    a.type = Attribute::ints;
    a.ints_value = std::move(perm);
    t.attributes.push_back(std::move(a));
    return t;
  }

  // Nodes with the same operator, attributes and inputs run once.
  bool merge_duplicates() {
    bool merged = false;
    for (;;) {
      std::unordered_map<std::string, std::size_t> first;
      std::unordered_map<std::string, std::string> rename;
      std::vector<bool> drop(g_.nodes.size(), false);
      for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
        auto key = node_key(g_.nodes[i]);
        if (!key) continue;
        auto [it, added] = first.try_emplace(std::move(*key), i);
        // The first node with a key is the one kept, and a dropped node never becomes the target
        // of a rename. One lookup per input is therefore enough, with no chains to follow.
        if (added) continue;
        const Node& keep = g_.nodes[it->second];
        const Node& dup = g_.nodes[i];
        bool mergeable = true;
        // A graph output must keep its name, so a duplicate producing one stays. An optional
        // output present in the duplicate but left out of the kept node would leave its readers
        // without a source.
        for (std::size_t k = 0; k < dup.outputs.size(); ++k)
          mergeable = mergeable && !graph_outputs_.contains(dup.outputs[k]) &&
                      dup.outputs[k].empty() == keep.outputs[k].empty();
        if (!mergeable) continue;
        for (std::size_t k = 0; k < dup.outputs.size(); ++k)
          if (!dup.outputs[k].empty()) rename[dup.outputs[k]] = keep.outputs[k];
        drop[i] = true;
      }
      // Renaming inputs can make nodes further down equal, so passes repeat until one finds
      // nothing to rename.
      if (rename.empty()) break;
      std::vector<Node> kept;
      for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
        if (drop[i]) continue;
        for (auto& in : g_.nodes[i].inputs)
          if (auto it = rename.find(in); it != rename.end()) in = it->second;
        kept.push_back(std::move(g_.nodes[i]));
      }
      g_.nodes = std::move(kept);
      merged = true;
    }
    return merged;
  }

  // Moves one transpose towards the graph's inputs past the node computing its input,
  // or joins it with the transpose that computes it.
  bool sink_one_transpose() {
    count_uses();
    for (std::size_t t = 0; t < g_.nodes.size(); ++t) {
      auto q = transpose_perm(g_.nodes[t]);
      if (!q) continue;
      // The producer must have no other reader, since moving the transpose past it changes the
      // layout of its result.
      Node* src = sole_producer(g_.nodes[t].inputs[0]);
      if (!src || !default_domain(*src) || src->outputs.size() != 1) continue;
      if (auto p = transpose_perm(*src)) {
        if (p->size() != q->size()) continue;
        // Transposing by p then by q takes output axis j from input axis p[q[j]].
        std::vector<std::int64_t> joined(q->size());
        // With p = [1, 2, 0] and q = [2, 0, 1] this gives [p[2], p[0], p[1]] = [0, 1, 2]. Such an
        // identity transpose is still kept as a node.
        for (std::size_t j = 0; j < q->size(); ++j) joined[j] = (*p)[(*q)[j]];
        Node& tn = g_.nodes[t];
        tn.inputs[0] = src->inputs[0];
        for (auto& a : tn.attributes)
          if (a.name == "perm") a.ints_value = std::move(joined);
        return true;
      }
      if (src->op_type == "Concat" && past_concat(t, *src, *q)) return true;
      if (src->op_type == "Slice" && past_slice(t, *src, *q)) return true;
    }
    return false;
  }

  // transpose(concat(x...)) as concat(transpose(x)...) along the moved axis.
  bool past_concat(std::size_t t, Node& concat, const std::vector<std::int64_t>& q) {
    const Attribute* axis = find_attribute(concat, "axis", Attribute::i);
    auto rank = static_cast<std::int64_t>(q.size());
    if (!axis || concat.inputs.empty() || normalised(axis->i_value, rank) < 0) return false;
    for (const auto& in : concat.inputs)
      if (in.empty()) return false;
    std::int64_t moved = moved_axis(q, normalised(axis->i_value, rank));
    std::vector<Node> added;
    for (auto& in : concat.inputs) {
      // An input listed twice gets two equal transposes here, which merge_duplicates joins in the
      // next round.
      added.push_back(transpose_node(in, q));
      in = added.back().outputs[0];
    }
    for (auto& a : concat.attributes)
      if (a.name == "axis") a.i_value = moved;
    // This comes last because replace shifts the node array, after which the reference to the
    // concat no longer names the same node.
    replace(t, concat, std::move(added));
    return true;
  }

  // transpose(slice(x)) as slice(transpose(x)) over the moved axes, where the
  // transpose then meets a node it folds into.
  bool past_slice(std::size_t t, Node& slice, const std::vector<std::int64_t>& q) {
    if (slice.inputs.size() < 3 || slice.inputs[0].empty()) return false;
    const Node* before = sole_producer(slice.inputs[0]);
    // Without a Concat or Transpose ahead, the move would gain nothing, so the transpose stays
    // after the slice.
    if (!before || (before->op_type != "Concat" && before->op_type != "Transpose")) return false;
    const Tensor* starts = initializer(slice.inputs[1]);
    if (!starts) return false;
    std::vector<std::int64_t> axes;
    if (slice.inputs.size() > 3 && !slice.inputs[3].empty()) {
      const Tensor* given = initializer(slice.inputs[3]);
      if (!given) return false;
      axes = given->to_i64();
    } else {
      axes.resize(starts->to_i64().size());
      // A Slice without axes applies its starts to axes 0, 1, 2 and so on.
      std::iota(axes.begin(), axes.end(), 0);
    }
    auto rank = static_cast<std::int64_t>(q.size());
    for (auto& a : axes) {
      if (normalised(a, rank) < 0) return false;
      // Only the axis numbers change. Starts, ends and steps pair with axes by position, so they
      // stay valid: with q = [0, 2, 1], axes [1] becomes [2].
      a = moved_axis(q, normalised(a, rank));
    }
    std::string axes_name = fresh(slice.inputs[0]);
    // The new axes go into an initializer of their own, as other nodes may read the old one.
    g_.initializers.push_back({axes_name, Tensor::vector_i64(axes)});
    std::vector<Node> added{transpose_node(slice.inputs[0], q)};
    slice.inputs[0] = added.back().outputs[0];
    // A slice with three inputs grows a fourth slot for the axes, and one with steps as its fifth
    // input keeps them.
    slice.inputs.resize(std::max<std::size_t>(slice.inputs.size(), 4));
    slice.inputs[3] = axes_name;
    replace(t, slice, std::move(added));
    return true;
  }

  // A constant pad of a slice that keeps a tail or drops a known count at the end
  // of its axes is one pad of the slice's input, cropping with negative pads.
  bool pad_one_slice() {
    count_uses();
    for (auto& pad : g_.nodes) {
      // A fourth input would name the axes being padded; without it, pads covers all axes, as the
      // rank computed below relies on.
      if (pad.op_type != "Pad" || !default_domain(pad) || pad.inputs.size() < 2 ||
          pad.inputs.size() > 3 || pad.inputs[0].empty() || pad.outputs.size() != 1)
        continue;
      const Attribute* mode = find_attribute(pad, "mode", Attribute::s);
      if (mode && mode->s_value != "constant") continue;
      const Tensor* pads_given = initializer(pad.inputs[1]);
      Node* slice = sole_producer(pad.inputs[0]);
      if (!pads_given || !slice || slice->op_type != "Slice" || !default_domain(*slice) ||
          slice->inputs.size() < 3 || slice->inputs[0].empty())
        continue;
      std::vector<std::int64_t> pads = pads_given->to_i64();
      if (pads.empty() || pads.size() % 2) continue;
      // ONNX lists all the begin pads first and then all the end pads, so axis a has its end at a
      // + rank.
      const auto rank = static_cast<std::int64_t>(pads.size() / 2);
      const Tensor* starts = initializer(slice->inputs[1]);
      const Tensor* ends = initializer(slice->inputs[2]);
      const Tensor* axes = slice->inputs.size() > 3 && !slice->inputs[3].empty()
                               ? initializer(slice->inputs[3])
                               : nullptr;
      const Tensor* steps = slice->inputs.size() > 4 && !slice->inputs[4].empty()
                                ? initializer(slice->inputs[4])
                                : nullptr;
      // A null axes or steps pointer can mean an input that is absent, which has a default, or one
      // computed at run time, whose values are unknown here. The second case has to stop the
      // rewrite.
      if (!starts || !ends || (slice->inputs.size() > 3 && !slice->inputs[3].empty() && !axes) ||
          (slice->inputs.size() > 4 && !slice->inputs[4].empty() && !steps))
        continue;
      auto b = starts->to_i64(), e = ends->to_i64();
      std::vector<std::int64_t> a(b.size());
      std::iota(a.begin(), a.end(), 0);
      if (axes) a = axes->to_i64();
      std::vector<std::int64_t> st(b.size(), 1);
      if (steps) st = steps->to_i64();
      if (e.size() != b.size() || a.size() != b.size() || st.size() != b.size()) continue;
      bool fits = true;
      std::vector<bool> seen(rank, false);
      for (std::size_t k = 0; k < b.size() && fits; ++k) {
        std::int64_t axis = normalised(a[k], rank);
        // Ends at or past the largest 32-bit index mean "to the end".
        bool to_end = e[k] >= std::numeric_limits<std::int32_t>::max();
        fits = axis >= 0 && !seen[axis] && st[k] == 1 && b[k] >= 0 && (to_end || e[k] < 0);
        if (!fits) break;
        seen[axis] = true;
        pads[axis] -= b[k];
        if (!to_end) pads[axis + rank] += e[k];
      }
      if (!fits) continue;
      std::string pads_name = fresh(pad.inputs[1]);
      g_.initializers.push_back({pads_name, Tensor::vector_i64(pads)});
      pad.inputs[0] = slice->inputs[0];
      pad.inputs[1] = pads_name;
      return true;
    }
    return false;
  }

  // Returns null for values computed at run time. The pointer leads into the graph's initializers,
  // so callers copy what they need before adding a new one.
  const Tensor* initializer(const std::string& name) const {
    for (const auto& init : g_.initializers)
      if (init.name == name && init.value.valid()) return &init.value;
    return nullptr;
  }

  // `node` takes over the result of the transpose at `t`, which goes; `added` runs
  // before `node`.
  void replace(std::size_t t, Node& node, std::vector<Node> added) {
    node.outputs[0] = g_.nodes[t].outputs[0];
    // The position has to be taken before the erase, while the reference still points at its node.
    std::size_t at = static_cast<std::size_t>(&node - g_.nodes.data());
    g_.nodes.erase(g_.nodes.begin() + static_cast<std::ptrdiff_t>(t));
    // Erasing an earlier element moves the node down by one place.
    if (t < at) --at;
    g_.nodes.insert(g_.nodes.begin() + static_cast<std::ptrdiff_t>(at),
                    std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  }

  // Nodes whose results lost their last reader to a rewrite.
  void drop_dead_nodes() {
    // Dropping a node can take the last reader from the nodes feeding it, so the sweep repeats
    // with fresh counts until nothing goes.
    for (bool dropped = true; dropped;) {
      count_uses();
      dropped = false;
      std::vector<Node> kept;
      for (auto& n : g_.nodes) {
        if (!n.outputs.empty() && !dead_before_.contains(n.outputs[0]) && unread(n)) {
          dropped = true;
          continue;
        }
        kept.push_back(std::move(n));
      }
      g_.nodes = std::move(kept);
    }
  }

  Graph& g_;
  std::unordered_set<std::string> graph_outputs_, names_, dead_before_;
  std::unordered_map<std::string, int> readers_;
  std::unordered_map<std::string, std::size_t> producer_;
  int counter_ = 0;
};

}  // namespace

// Takes the graph by value, so a caller that passes a copy keeps its own unchanged, and one that
// moves it in avoids the copy.
Graph fold_layout_changes(Graph g) {
  Rewriter(g).run();
  return g;
}

}  // namespace zib::nn
