// The operators the three embedded models may use: the engine's contract with the
// model files, checked by the tests of each model file.
#pragma once

#include <set>
#include <string>

namespace zib::test {

inline const std::set<std::string> model_operators = {
    "Add",     "Cast",      "Concat",    "Constant",  "ConstantOfShape",
    "Conv",    "Div",       "Equal",     "GRU",       "Gather",
    "Log",     "MatMul",    "MaxPool",   "Mul",       "Neg",
    "Pad",     "ReduceMax", "ReduceMin", "ReduceSum", "Relu",
    "Reshape", "Shape",     "Sigmoid",   "Slice",     "Sqrt",
    "Sub",     "Transpose", "Unsqueeze", "Where"};

}  // namespace zib::test
