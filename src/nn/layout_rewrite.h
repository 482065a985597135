// Rewrites of a graph's nodes before they become operators, each computing exactly
// the values of what it replaces with fewer copies: duplicate nodes run once, and
// transposes move past concatenations and slices until they meet another transpose
// (the two become one, often a mere change of shape) or an input whose moved axes
// all have length one (which costs nothing); a constant pad of a slice pads and
// crops the slice's input at once.
#pragma once

#include "nn/onnx.h"

namespace zib::nn {

// `g` with its layout changes folded; the graph's inputs, outputs and initialisers
// keep their names (new constants may be added).
Graph fold_layout_changes(Graph g);

}  // namespace zib::nn
