/*
 * Turns a parsed model into a fixed list of operator steps and runs that list on input tensors.
 * Building gives each value name a dense integer id, orders the nodes by what they read, computes
 * what depends on constants alone, and then merges steps and works out when each value can be
 * freed. A run only indexes tables by id: a valid entry in constants_ wins, anything else comes
 * from the run's own table. The build stages depend on their order, because step indices are
 * settled only once the chains are merged.
 */
#include "nn/plan.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "nn/conv_chain.h"
#include "nn/layout_rewrite.h"

namespace zib::nn {

namespace {

// Negative dimensions become kSymbolic, while a declared 0 stays and is later matched exactly. An
// empty dimension list is accepted as long as the shape itself is present.
Result<InputFact> declared_fact(const ValueInfo& vi) {
  InputFact f;
  f.type = vi.type;
  for (const auto& d : vi.dims) f.dims.push_back(d.value >= 0 ? d.value : InputFact::kSymbolic);
  if (!vi.has_shape) return fail(Error::invalid(fmt::format("input {} has no shape", vi.name)));
  return f;
}

Result<void> check_input(const std::string& name, const InputFact& fact, const Tensor& t) {
  auto wrong = [&] {
    std::vector<std::string> dims;
    for (auto d : fact.dims) dims.push_back(d == InputFact::kSymbolic ? "F" : std::to_string(d));
    return fail(Error::invalid(fmt::format("input {} is {} {}, the model takes {} [{}]", name,
                                           dtype_name(t.type()), shape_text(t.shape()),
                                           dtype_name(fact.type), fmt::join(dims, ", "))));
  };
  // The rank is compared here so that the loop below can index both shapes with the same i.
  if (!t.valid() || t.type() != fact.type || t.shape().size() != fact.dims.size()) return wrong();
  for (std::size_t i = 0; i < fact.dims.size(); ++i) {
    std::int64_t want = fact.dims[i], have = t.shape()[i];
    // With a fact of [1, F, 80], a 1x200x80 tensor passes and 1x0x80 is refused, since a symbolic
    // dimension still has to be at least 1. Two symbolic dimensions need not be equal.
    if (want == InputFact::kSymbolic ? have < 1 : have != want) return wrong();
  }
  return {};
}

// An operator's run, with running out of memory reported as an error.
Result<void> run_guarded(const Op& op, std::span<const Tensor* const> in, std::span<Tensor> out) {
  // Only std::bad_alloc is turned into an error here; any other exception passes through to the
  // caller.
  try {
    return op.run(in, out);
  } catch (const std::bad_alloc&) {
    return fail(Error::other("not enough memory"));
  }
}

// A Relu that is the only reader of a Conv's result becomes part of the Conv.
std::vector<Node> fuse_activations(const Graph& g) {
  // Counts every occurrence, so a node that reads a value twice counts as two readers.
  std::unordered_map<std::string, int> readers;
  for (const auto& n : g.nodes)
    for (const auto& in : n.inputs) ++readers[in];
  // A graph output counts as a reader. A Conv whose raw result the model returns therefore keeps
  // its own output name and is not fused.
  for (const auto& o : g.outputs) ++readers[o.name];
  std::unordered_map<std::string, std::size_t> conv_of;
  std::vector<Node> nodes = g.nodes;
  // The map is filled before any Relu is looked at, so a pair is found whatever its order in the
  // file. It stores indices, which stay right because nodes are only marked for dropping until the
  // end.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].op_type == "Conv" && nodes[i].outputs.size() == 1 && nodes[i].domain.empty())
      conv_of[nodes[i].outputs[0]] = i;
  std::vector<bool> drop(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    if (n.op_type != "Relu" || n.inputs.size() != 1 || n.outputs.size() != 1 || !n.domain.empty())
      continue;
    auto it = conv_of.find(n.inputs[0]);
    if (it == conv_of.end() || readers[n.inputs[0]] != 1) continue;
    Node& conv = nodes[it->second];
    if (conv.attribute("zib.relu")) continue;
    Attribute a;
    a.name = "zib.relu";
    a.type = Attribute::i;
    a.i_value = 1;
    conv.attributes.push_back(std::move(a));
    // The Conv takes over the Relu's output name, so later readers need no change: Conv to c and
    // Relu from c to r become Conv to r. The entry in conv_of keeps the old name c, so a second
    // Relu that reads r stays a node of its own.
    conv.outputs[0] = n.outputs[0];
    drop[i] = true;
  }
  std::vector<Node> kept;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(nodes[i]));
  return kept;
}

}  // namespace

Result<std::shared_ptr<const Plan>> Plan::build(const Model& model, const InputFact& fact) {
  auto plan = std::shared_ptr<Plan>(new Plan());
  const Graph folded = fold_layout_changes(model.graph);
  const Graph& g = folded;
  std::int64_t opset = model.default_opset();
  if (opset < 7 || opset > 21)
    return fail(Error::invalid(fmt::format("operator set {} is not supported", opset)));
  std::unordered_map<std::string, int> ids;
  // Ids run from 0 without gaps, and constants_ grows by one empty tensor with each new name, so
  // an id always indexes it. Looking up a known name changes nothing.
  auto id_of = [&](const std::string& name) {
    auto [it, added] = ids.try_emplace(name, static_cast<int>(ids.size()));
    if (added) plan->constants_.emplace_back();
    return it->second;
  };
  std::vector<bool> defined;
  auto define = [&](int id) {
    if (defined.size() <= static_cast<std::size_t>(id)) defined.resize(id + 1, false);
    defined[id] = true;
  };
  for (const auto& init : g.initializers) {
    int id = id_of(init.name);
    plan->constants_[id] = init.value;
    define(id);
  }
  for (const auto& vi : g.inputs) {
    int id = id_of(vi.name);
    // Such a value is already a constant, so the caller does not pass a tensor for it and it does
    // not count as the first input.
    if (plan->constants_[id].valid()) continue;  // an initialiser with a declared input
    InputFact f;
    if (plan->inputs_.empty()) {
      // The first input left for the caller takes the given fact as it is, without reading the
      // shape the model declares. The later ones need a declared shape.
      f = fact;
    } else {
      auto d = declared_fact(vi);
      if (!d) return fail(d.error());
      f = *d;
    }
    plan->inputs_.push_back({id, f});
    plan->input_names_.push_back(vi.name);
    define(id);
  }
  if (plan->inputs_.empty()) return fail(Error::invalid("the model has no input"));

  // Execution order: repeatedly take the nodes whose inputs are all defined, which
  // also keeps the file's order when it is already sorted.
  std::vector<Node> nodes = fuse_activations(g);
  // Holds pointers into nodes, which must not be resized or reordered until the operators are
  // made.
  std::vector<const Node*> pending;
  for (const auto& n : nodes) pending.push_back(&n);
  std::vector<const Node*> order;
  while (!pending.empty()) {
    std::vector<const Node*> rest;
    for (const Node* n : pending) {
      bool ready = true;
      for (const auto& in : n->inputs)
        if (!in.empty()) {
          auto it = ids.find(in);
          if (it == ids.end() || static_cast<std::size_t>(it->second) >= defined.size() ||
              !defined[it->second])
            ready = false;
        }
      if (!ready) {
        rest.push_back(n);
        continue;
      }
      order.push_back(n);
      // Outputs are defined at once, so a later node in the same pass can already use them. A
      // sorted file takes one pass; three nodes chained in reverse order take three.
      for (const auto& o : n->outputs)
        if (!o.empty()) define(id_of(o));
    }
    // A pass that places no node defines nothing new, so another pass would fail in the same way.
    // Stopping here is what ends the loop for a graph that cannot be ordered.
    if (rest.size() == pending.size()) {
      const Node* n = rest.front();
      for (const auto& in : n->inputs)
        if (!in.empty() &&
            (!ids.contains(in) || static_cast<std::size_t>(ids[in]) >= defined.size() ||
             !defined[ids[in]]))
          return fail(Error::invalid(fmt::format("node {} ({}) reads {}, which nothing computes",
                                                 n->name, n->op_type, in)));
      return fail(Error::invalid("the graph has a cycle"));
    }
    pending = std::move(rest);
  }

  // Operators, folding every node whose inputs are all constants.
  for (const Node* n : order) {
    std::vector<const Tensor*> consts;
    std::vector<int> in_ids, out_ids;
    // Stays true for a node with no inputs or only omitted ones, so such a node is computed here
    // as well.
    bool all_const = true;
    for (const auto& in : n->inputs) {
      if (in.empty()) {
        consts.push_back(nullptr);
        in_ids.push_back(-1);
        continue;
      }
      int id = ids[in];
      in_ids.push_back(id);
      const Tensor& c = plan->constants_[id];
      // The operator sees null both for an omitted input and for one known only at run time. The
      // pointers hold because every name already has its id, so constants_ does not grow in this
      // loop.
      consts.push_back(c.valid() ? &c : nullptr);
      if (!c.valid()) all_const = false;
    }
    for (const auto& o : n->outputs) out_ids.push_back(o.empty() ? -1 : ids[o]);
    std::string label = fmt::format("{} {}", n->op_type, n->name);
    auto op = make_op(*n, OpContext{opset, consts});
    if (!op) return fail(Error::invalid(fmt::format("{}: {}", label, op.error().text)));
    if (all_const) {
      std::vector<Tensor> outs(n->outputs.size());
      auto r = run_guarded(**op, consts, outs);
      if (!r) return fail(Error::invalid(fmt::format("{}: {}", label, r.error().text)));
      // Results become constants for the nodes after them, so folding carries on down the graph.
      // An invalid tensor must not be stored, because it would mark the value as one computed at
      // run time.
      for (std::size_t i = 0; i < out_ids.size(); ++i)
        if (out_ids[i] >= 0) {
          if (!outs[i].valid())
            return fail(Error::invalid(fmt::format("{}: output {} is not computed", label, i)));
          plan->constants_[out_ids[i]] = std::move(outs[i]);
        }
      continue;
    }
    plan->steps_.push_back(
        Step{std::move(*op), std::move(label), std::move(in_ids), std::move(out_ids), {}});
  }

  for (const auto& vi : g.outputs) {
    auto it = ids.find(vi.name);
    if (it == ids.end() || static_cast<std::size_t>(it->second) >= defined.size() ||
        !defined[it->second])
      return fail(Error::invalid(fmt::format("output {} is not computed", vi.name)));
    plan->outputs_.push_back(it->second);
    plan->output_names_.push_back(vi.name);
  }
  if (plan->outputs_.empty()) return fail(Error::invalid("the model has no output"));

  // Has to come before the release lists: merging renumbers the steps and gives each chain an
  // empty list.
  plan->chain_convolutions();

  // Free every computed value right after its last reader.
  std::vector<int> last(ids.size(), -1);
  for (std::size_t s = 0; s < plan->steps_.size(); ++s)
    for (int id : plan->steps_[s].in)
      if (id >= 0) last[id] = static_cast<int>(s);
  std::vector<bool> keep(ids.size(), false);
  for (int id : plan->outputs_) keep[id] = true;
  for (std::size_t id = 0; id < last.size(); ++id)
    if (last[id] >= 0 && !keep[id] && !plan->constants_[id].valid())
      plan->steps_[last[id]].release.push_back(static_cast<int>(id));
  return std::shared_ptr<const Plan>(std::move(plan));
}

void Plan::chain_convolutions() {
  std::vector<int> readers(constants_.size(), 0);
  for (const Step& s : steps_)
    for (int id : s.in)
      if (id >= 0) ++readers[id];
  // Counting outputs as readers keeps a chain from swallowing a value that the caller gets back.
  for (int id : outputs_) ++readers[id];
  // Whether steps_[e] can continue a chain ending with steps_[e - 1]: it reads that
  // step's only result, nothing else does, and its other inputs are constants.
  auto continues = [&](std::size_t e) {
    const Step& prev = steps_[e - 1];
    const Step& next = steps_[e];
    if (!next.op->chain_stage() || prev.out.size() != 1 || prev.out[0] < 0 || next.in.empty() ||
        next.in[0] != prev.out[0] || readers[prev.out[0]] != 1)
      return false;
    for (std::size_t k = 1; k < next.in.size(); ++k)
      if (next.in[k] >= 0 && !constants_[next.in[k]].valid()) return false;
    return true;
  };
  std::vector<Step> merged;
  for (std::size_t s = 0; s < steps_.size();) {
    // Only a convolution starts a chain; other stages can just continue one. A convolution with
    // nothing to follow it is still wrapped, as a chain of one.
    const ChainStage* first = steps_[s].op->chain_stage();
    if (!first || first->kind != ChainStage::Kind::conv) {
      merged.push_back(std::move(steps_[s++]));
      continue;
    }
    std::size_t e = s + 1;
    while (e < steps_.size() && continues(e)) ++e;
    std::vector<std::unique_ptr<Op>> ops;
    // One list per stage after the first, holding its inputs from index 1 on, with an empty tensor
    // for an omitted one. For a convolution, a pool and a convolution with two constant inputs,
    // that is an empty list and a list of two.
    std::vector<std::vector<Tensor>> later;
    for (std::size_t k = s; k < e; ++k) {
      ops.push_back(std::move(steps_[k].op));
      if (k == s) continue;
      later.emplace_back();
      for (std::size_t i = 1; i < steps_[k].in.size(); ++i)
        later.back().push_back(steps_[k].in[i] >= 0 ? constants_[steps_[k].in[i]] : Tensor());
    }
    // Errors name the chain's operators, the first and the last.
    std::string label = e - s == 1 ? std::move(steps_[s].label)
                                   : fmt::format("{} to {}", steps_[s].label, steps_[e - 1].label);
    // The chain reads what its first step read and writes what its last step wrote. The values in
    // between no longer appear in any step.
    merged.push_back(Step{make_conv_chain(std::move(ops), std::move(later)),
                          std::move(label),
                          std::move(steps_[s].in),
                          std::move(steps_[e - 1].out),
                          {}});
    s = e;
  }
  steps_ = std::move(merged);
}

std::vector<bool> Plan::steps_for(std::span<const std::size_t> const* wanted) const {
  std::vector<bool> needed(steps_.size(), wanted == nullptr);
  if (!wanted) return needed;
  std::vector<bool> value_needed(constants_.size(), false);
  // Indices past the last output are ignored, and an empty list leaves every step unneeded.
  for (std::size_t i : *wanted)
    if (i < outputs_.size()) value_needed[outputs_[i]] = true;
  // Goes backwards because readers come after producers, so a value's need is settled before its
  // producer is reached. If steps 1 and 2 both read step 0 and only step 2's output is wanted,
  // steps 2 and 0 run and step 1 is skipped.
  for (std::size_t k = steps_.size(); k-- > 0;) {
    const Step& s = steps_[k];
    for (int id : s.out)
      if (id >= 0 && value_needed[id]) needed[k] = true;
    if (!needed[k]) continue;
    for (int id : s.in)
      if (id >= 0) value_needed[id] = true;
  }
  return needed;
}

Result<std::vector<Tensor>> Plan::run(std::span<const Tensor> inputs) const {
  return run_steps(inputs, nullptr);
}

Result<std::vector<Tensor>> Plan::run(std::span<const Tensor> inputs,
                                      std::span<const std::size_t> wanted) const {
  return run_steps(inputs, &wanted);
}

Result<std::vector<Tensor>> Plan::run_steps(std::span<const Tensor> inputs,
                                            std::span<const std::size_t> const* wanted) const {
  // All inputs must be passed and are checked before any operator runs, even those that feed no
  // wanted output.
  if (inputs.size() != inputs_.size())
    return fail(Error::invalid(
        fmt::format("the model takes {} inputs, got {}", inputs_.size(), inputs.size())));
  std::vector<Tensor> values(constants_.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto c = check_input(input_names_[i], inputs_[i].fact, inputs[i]);
    if (!c) return fail(c.error());
    values[inputs_[i].id] = inputs[i];
  }
  // Returned pointers into values stay good for the whole run, since the table keeps its size. A
  // negative id gives null, the mark of an omitted input.
  auto value = [&](int id) -> const Tensor* {
    if (id < 0) return nullptr;
    return constants_[id].valid() ? &constants_[id] : &values[id];
  };
  const std::vector<bool> needed = steps_for(wanted);
  std::vector<const Tensor*> in;
  std::vector<Tensor> out;
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const Step& s = steps_[k];
    if (needed[k]) {
      in.clear();
      for (int id : s.in) in.push_back(value(id));
      // Each operator starts with empty output tensors, one per output, including those whose id
      // is -1 and whose result is not stored.
      out.assign(s.out.size(), Tensor());
      auto r = run_guarded(*s.op, in, out);
      if (!r) return fail(Error::invalid(fmt::format("{}: {}", s.label, r.error().text)));
      for (std::size_t i = 0; i < s.out.size(); ++i)
        if (s.out[i] >= 0) values[s.out[i]] = std::move(out[i]);
    }
    // A skipped step was the last to read these too; every step that ran read them earlier.
    for (int id : s.release) values[id] = Tensor();
  }
  std::vector<Tensor> result;
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    // Searching by position makes the order of wanted and any repeats in it irrelevant; each
    // output keeps its own place in the result.
    const bool kept = !wanted || std::find(wanted->begin(), wanted->end(), i) != wanted->end();
    result.push_back(kept ? *value(outputs_[i]) : Tensor());
  }
  return result;
}

Result<std::shared_ptr<const Plan>> load_plan(std::string_view bytes, const InputFact& fact) {
  auto model = parse_model(bytes);
  if (!model) return fail(model.error());
  return Plan::build(*model, fact);
}

}  // namespace zib::nn
