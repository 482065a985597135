#!/usr/bin/python3
"""Builds the small operator models that test the inference engine, with their inputs.

Writes tests/fixtures/nn/ops/<case>.onnx, <case>.in<k>.bin (little-endian float32) and a
manifest.json listing each case's model and inputs. ort_reference.js then runs every case
with onnxruntime and adds the reference outputs to the manifest.
Run: /usr/bin/python3 tools/models/make_op_models.py
"""
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "nn", "ops")
rng = np.random.default_rng(20261219)
I64_MAX = np.iinfo(np.int64).max
cases = []


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def add_case(name, nodes, inputs, output_names, inits=(), opsets=(15, 17), feeds=None):
    """inputs: list of (name, shape with 'F' for symbolic dims); feeds: list of input sets."""
    for opset in opsets:
        case = f"{name}_op{opset}"
        graph = helper.make_graph(
            nodes, case,
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(s)) for n, s in inputs],
            [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in output_names],
            initializer=list(inits))
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = 8

        onnx.save(model, os.path.join(OUT, case + ".onnx"))
        for k, feed in enumerate(feeds or [None]):
            run = f"{case}" if feeds is None else f"{case}_{k}"
            entries = []
            for j, (n, s) in enumerate(inputs):
                shape = [d if d != "F" else feed for d in s] if feed is not None else list(s)
                data = rng.standard_normal(shape).astype(np.float32)
                if name.startswith("positive"):
                    data = np.abs(data) + 0.05
                f = f"{run}.in{j}.bin"
                data.tofile(os.path.join(OUT, f))
                entries.append({"name": n, "shape": shape, "file": f})
            cases.append({"case": run, "model": case + ".onnx", "inputs": entries})


N = helper.make_node

# Elementwise arithmetic with numpy broadcasting.
add_case("arith_broadcast",
         [N("Add", ["x", "y"], ["a"]), N("Sub", ["a", "y"], ["b"]), N("Mul", ["b", "y"], ["c"]),
          N("Div", ["c", "z"], ["out"])],
         [("x", [2, 3, 4]), ("y", [3, 1]), ("z", [4])], ["out"])
# int64 division truncates toward zero; Cast both ways.
add_case("int_div",
         [N("Mul", ["x", "ten"], ["x10"]), N("Cast", ["x10"], ["xi"], to=TensorProto.INT64),
          N("Cast", ["y"], ["yf"], to=TensorProto.INT64), N("Div", ["xi", "d"], ["q"]),
          N("Cast", ["q"], ["out"], to=TensorProto.FLOAT)],
         [("x", [3, 5]), ("y", [5])], ["out"],
         inits=[const("ten", np.float32(10)), const("d", np.array([3, -3, 4, -7, 2], np.int64))])
# Comparison and selection.
add_case("equal_where",
         [N("Mul", ["x", "two"], ["x2"]), N("Cast", ["x2"], ["xi"], to=TensorProto.INT64),
          N("Equal", ["xi", "zero"], ["c"]), N("Where", ["c", "x", "y"], ["out"])],
         [("x", [2, 6]), ("y", [6])], ["out"],
         inits=[const("two", np.float32(2)), const("zero", np.int64(0))])
# Float activations.
add_case("positive_unary",
         [N("Log", ["x"], ["l"]), N("Sqrt", ["x"], ["s"]), N("Neg", ["l"], ["n"]), N("Relu", ["n"], ["r"]),
          N("Sigmoid", ["s"], ["g"]), N("Add", ["r", "g"], ["out"])],
         [("x", [4, 7])], ["out"])
# Shape with start and end, Gather with a scalar and with negative indices.
add_case("shape_gather",
         [N("Shape", ["x"], ["s"], start=1, end=-1), N("Cast", ["s"], ["sf"], to=TensorProto.FLOAT),
          N("Gather", ["x", "i0"], ["g0"], axis=1), N("Gather", ["x", "ineg"], ["g1"], axis=-1),
          N("Shape", ["x"], ["s_all"]), N("Gather", ["s_all", "i0"], ["dim1"]),
          N("Cast", ["dim1"], ["d1f"], to=TensorProto.FLOAT), N("Add", ["g1", "d1f"], ["g1b"])],
         [("x", [2, 3, 4])], ["sf", "g0", "g1b"],
         inits=[const("i0", np.int64(1)), const("ineg", np.array([[-1, 0], [2, -4]], np.int64))])
# Slice: negative bounds, INT64_MAX ends, negative steps, axes given or not.
add_case("slice",
         [N("Slice", ["x", "s1", "e1", "a1", "st1"], ["o1"]), N("Slice", ["x", "s2", "e2"], ["o2"]),
          N("Slice", ["x", "s3", "e3", "a3", "st3"], ["o3"])],
         [("x", [4, 5, 6])], ["o1", "o2", "o3"],
         inits=[const("s1", np.array([-4, 1], np.int64)), const("e1", np.array([I64_MAX, -1], np.int64)),
                const("a1", np.array([2, 0], np.int64)), const("st1", np.array([1, 2], np.int64)),
                const("s2", np.array([1], np.int64)), const("e2", np.array([1000], np.int64)),
                const("s3", np.array([-1, 4], np.int64)), const("e3", np.array([-I64_MAX, 0], np.int64)),
                const("a3", np.array([-1, 1], np.int64)), const("st3", np.array([-2, -1], np.int64))])
# Concat with a negative axis, Reshape with 0 and -1, Transpose with and without perm.
add_case("concat_reshape_transpose",
         [N("Concat", ["x", "y"], ["c"], axis=-1), N("Reshape", ["c", "shp"], ["r"]),
          N("Transpose", ["r"], ["t"], perm=[2, 0, 1]), N("Transpose", ["t"], ["out"])],
         [("x", [2, 3, 4]), ("y", [2, 3, 2])], ["out"],
         inits=[const("shp", np.array([0, -1, 2], np.int64))])
# Unsqueeze with axes as an input (and a negative one), Squeeze back.
add_case("unsqueeze",
         [N("Unsqueeze", ["x", "ax"], ["u"]), N("Squeeze", ["u", "ax0"], ["sq"])],
         [("x", [3, 4])], ["u", "sq"],
         inits=[const("ax", np.array([0, -1], np.int64)), const("ax0", np.array([0], np.int64))])
# Pad constant (with a value) and reflect.
add_case("pad",
         [N("Pad", ["x", "p1", "v"], ["o1"], mode="constant"), N("Pad", ["x", "p2"], ["o2"], mode="reflect"),
          N("Pad", ["x", "p3"], ["o3"])],
         [("x", [2, 3, 5])], ["o1", "o2", "o3"],
         inits=[const("p1", np.array([0, 1, 2, 1, 0, 3], np.int64)), const("v", np.float32(-1.5)),
                const("p2", np.array([0, 2, 4, 0, 1, 3], np.int64)),
                const("p3", np.array([0, -1, 1, 0, 0, -2], np.int64))])
# Reductions: axes as attributes (Max, Min) and as an input (Sum), keepdims both ways.
add_case("reduce",
         [N("ReduceMax", ["x"], ["mx"], axes=[1, -1], keepdims=1), N("ReduceMin", ["x"], ["mn"], keepdims=0),
          N("ReduceSum", ["x", "ax"], ["sm"], keepdims=0), N("ReduceSum", ["x"], ["all"]),
          N("ReduceSum", ["x", "none"], ["noop"], noop_with_empty_axes=1)],
         [("x", [2, 3, 4])], ["mx", "mn", "sm", "all", "noop"],
         inits=[const("ax", np.array([0, 2], np.int64)), const("none", np.zeros([0], np.int64))])
# Constant and ConstantOfShape driven by a run-time shape.
add_case("constants",
         [N("Constant", [], ["c"], value=numpy_helper.from_array(np.array([1.5, -2.0, 0.25], np.float32))),
          N("Shape", ["x"], ["s"]),
          N("ConstantOfShape", ["s"], ["z"], value=numpy_helper.from_array(np.array([0.5], np.float32))),
          N("Add", ["x", "z"], ["xz"]), N("Mul", ["xz", "c"], ["out"]),
          N("Constant", [], ["k"], value_float=3.0), N("Mul", ["out", "k"], ["out2"])],
         [("x", [2, 3])], ["out2"])
# Conv: 2-D with pads, strides, dilations, groups and bias; 1-D with stride; SAME_UPPER.
add_case("conv2d",
         [N("Conv", ["x", "w", "b"], ["o1"], kernel_shape=[3, 3], pads=[1, 2, 1, 0], strides=[2, 1],
            dilations=[1, 2], group=2),
          N("Conv", ["x", "w1"], ["o2"], auto_pad="SAME_UPPER", strides=[2, 2]),
          N("Conv", ["x", "w2", "b2"], ["o3"])],
         [("x", [1, 4, 9, 11])], ["o1", "o2", "o3"],
         inits=[const("w", rng.standard_normal([6, 2, 3, 3]).astype(np.float32)),
                const("b", rng.standard_normal([6]).astype(np.float32)),
                const("w1", rng.standard_normal([3, 4, 2, 3]).astype(np.float32)),
                const("w2", rng.standard_normal([5, 4, 1, 1]).astype(np.float32)),
                const("b2", rng.standard_normal([5]).astype(np.float32))])
# Stride-1 2-D filters (the direct kernel): asymmetric pads, a filter count that is
# not a multiple of four, rows whose length is not a multiple of the tile, Relu folded.
add_case("conv2d_stride1",
         [N("Conv", ["x", "w", "b"], ["c"], kernel_shape=[2, 3], pads=[0, 2, 1, 1]), N("Relu", ["c"], ["o1"]),
          N("Conv", ["x", "w1"], ["o2"], kernel_shape=[3, 3], auto_pad="SAME_UPPER")],
         [("x", [2, 3, 7, 29])], ["o1", "o2"],
         inits=[const("w", rng.standard_normal([5, 3, 2, 3]).astype(np.float32)),
                const("b", rng.standard_normal([5]).astype(np.float32)),
                const("w1", rng.standard_normal([4, 3, 3, 3]).astype(np.float32))])
add_case("conv1d",
         [N("Conv", ["x", "w", "b"], ["out"], kernel_shape=[8], strides=[3], pads=[4, 2])],
         [("x", [2, 3, 50])], ["out"],
         inits=[const("w", rng.standard_normal([4, 3, 8]).astype(np.float32)),
                const("b", rng.standard_normal([4]).astype(np.float32))])
# MaxPool over one axis only, odd sizes, and with pads and ceil_mode.
add_case("maxpool",
         [N("MaxPool", ["x"], ["o1"], kernel_shape=[2, 1], strides=[2, 1]),
          N("MaxPool", ["x"], ["o2"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], ceil_mode=1)],
         [("x", [1, 3, 21, 7])], ["o1", "o2"])
# MatMul: 3-D by 2-D, broadcast batches, vectors.
add_case("matmul",
         [N("MatMul", ["a", "w"], ["o1"]), N("MatMul", ["b4", "c3"], ["o2"]), N("MatMul", ["v", "w"], ["o3"])],
         [("a", [2, 5, 6]), ("b4", [2, 1, 3, 4]), ("c3", [3, 4, 2]), ("v", [6])], ["o1", "o2", "o3"],
         inits=[const("w", rng.standard_normal([6, 7]).astype(np.float32))])
# GRU: bidirectional with linear_before_reset, and forward without it from a given state.
H = 4
add_case("gru",
         [N("GRU", ["x", "W", "R", "B"], ["y", "yh"], hidden_size=H, direction="bidirectional",
            linear_before_reset=1),
          N("GRU", ["x", "W1", "R1", "B1", "", "h0"], ["y1"], hidden_size=H, linear_before_reset=0),
          N("GRU", ["x", "W1", "R1"], ["", "yh2"], hidden_size=H, direction="reverse")],
         [("x", [3, 2, 5]), ("h0", [1, 2, H])], ["y", "yh", "y1", "yh2"],
         inits=[const("W", rng.standard_normal([2, 3 * H, 5]).astype(np.float32)),
                const("R", rng.standard_normal([2, 3 * H, H]).astype(np.float32)),
                const("B", rng.standard_normal([2, 6 * H]).astype(np.float32)),
                const("W1", rng.standard_normal([1, 3 * H, 5]).astype(np.float32)),
                const("R1", rng.standard_normal([1, 3 * H, H]).astype(np.float32)),
                const("B1", rng.standard_normal([1, 6 * H]).astype(np.float32))])
# A small model with a symbolic frame count, run at several lengths: channel axis,
# conv + relu, pool, transpose, a run-time reshape from Shape/Gather/Concat, matmul.
add_case("symbolic_frames",
         [N("Unsqueeze", ["x", "ax1"], ["u"]), N("Conv", ["u", "w", "b"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
          N("Relu", ["c"], ["r"]), N("MaxPool", ["r"], ["p"], kernel_shape=[2, 1], strides=[2, 1]),
          N("Transpose", ["p"], ["t"], perm=[0, 3, 1, 2]), N("Shape", ["t"], ["ts"]),
          N("Gather", ["ts", "g"], ["nf"]), N("Concat", ["one", "nf", "m1"], ["shp"], axis=0),
          N("Reshape", ["t", "shp"], ["flat"]), N("MatMul", ["flat", "m"], ["mm"]), N("Add", ["mm", "mb"], ["out"])],
         [("x", [1, 6, "F"])], ["out"],
         inits=[const("ax1", np.array([1], np.int64)),
                const("w", rng.standard_normal([2, 1, 3, 3]).astype(np.float32)),
                const("b", rng.standard_normal([2]).astype(np.float32)),
                const("g", np.array([1], np.int64)), const("one", np.array([1], np.int64)),
                const("m1", np.array([-1], np.int64)),
                const("m", rng.standard_normal([6, 5]).astype(np.float32)),
                const("mb", rng.standard_normal([5]).astype(np.float32))],
         feeds=[1, 9, 40])
# GRU with hidden sizes the vector paths step in whole vectors (16 on AVX-512, 24 on
# AVX2 only), over two batch rows from a given state: bidirectional and reverse.
for H in (16, 24):
    add_case(f"gru_wide{H}",
             [N("GRU", ["x", "W", "R", "B", "", "h0"], ["y", "yh"], hidden_size=H, direction="bidirectional",
                linear_before_reset=1),
              N("GRU", ["x", "W1", "R1", "B1"], ["y1", "yh1"], hidden_size=H, direction="reverse",
                linear_before_reset=1)],
             [("x", [6, 2, 7]), ("h0", [2, 2, H])], ["y", "yh", "y1", "yh1"],
             inits=[const("W", (rng.standard_normal([2, 3 * H, 7]) / 3).astype(np.float32)),
                    const("R", (rng.standard_normal([2, 3 * H, H]) / np.sqrt(H)).astype(np.float32)),
                    const("B", rng.standard_normal([2, 6 * H]).astype(np.float32)),
                    const("W1", (rng.standard_normal([1, 3 * H, 7]) / 3).astype(np.float32)),
                    const("R1", (rng.standard_normal([1, 3 * H, H]) / np.sqrt(H)).astype(np.float32)),
                    const("B1", rng.standard_normal([1, 6 * H]).astype(np.float32))],
             opsets=(17,))

os.makedirs(OUT, exist_ok=True)
with open(os.path.join(OUT, "manifest.json"), "w") as f:
    json.dump(cases, f, indent=1)
print(f"{len(cases)} cases")
