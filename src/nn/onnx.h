// An ONNX model as the engine reads it: the graph's nodes, initialisers, inputs and
// outputs, parsed from the bytes of a model file. Tensors with external data, string
// tensors and subgraph attributes are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nn/tensor.h"

namespace zib::nn {

struct Attribute {
  enum Type : std::int32_t {
    undefined = 0,
    f = 1,
    i = 2,
    s = 3,
    t = 4,
    graph = 5,
    floats = 6,
    ints = 7
  };
  std::string name;
  Type type = undefined;
  float f_value = 0;
  std::int64_t i_value = 0;
  std::string s_value;
  Tensor t_value;
  std::vector<float> floats_value;
  std::vector<std::int64_t> ints_value;
};

struct Node {
  std::string name, op_type, domain;
  std::vector<std::string> inputs, outputs;
  std::vector<Attribute> attributes;
  const Attribute* attribute(std::string_view name) const;
};

struct Dim {
  std::int64_t value = -1;  // -1 when symbolic or unknown
  std::string param;
};

struct ValueInfo {
  std::string name;
  DType type = DType::undefined;
  bool has_shape = false;
  std::vector<Dim> dims;
};

struct Initializer {
  std::string name;
  Tensor value;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Initializer> initializers;
  std::vector<ValueInfo> inputs, outputs;
};

struct OpsetId {
  std::string domain;
  std::int64_t version = 0;
};

struct Model {
  std::int64_t ir_version = 0;
  std::vector<OpsetId> opsets;
  Graph graph;
  // The version of the default ("" or "ai.onnx") operator set, 0 when not imported.
  std::int64_t default_opset() const;
};

Result<Model> parse_model(std::string_view bytes);
// One TensorProto message (also used for the `value` of Constant nodes).
Result<Tensor> parse_tensor(std::string_view bytes, std::string* name = nullptr);

}  // namespace zib::nn
