#!/usr/bin/python3
"""Converts the note model (a TensorFlow.js graph model from the npm package
@spotify/basic-pitch) into the ONNX file the program embeds.

Each TensorFlow operation becomes a few ONNX operators from the engine's set; the
layout stays NHWC as in the original, with transposes around every convolution.
Int32 constants become int64 (ONNX shape operators take int64).

Run: tools/models/setup, then /usr/bin/python3 tools/models/convert_note_model.py
Writes assets/models/note_model.onnx.
"""
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PACKAGE = os.path.join(HERE, "node_modules", "@spotify", "basic-pitch", "model")
OUT = os.path.join(ROOT, "assets", "models", "note_model.onnx")

INPUT_NAME = "serving_default_input_2:0"
# TensorFlow.js signature output -> ONNX output, in the order the program reads them.
OUTPUTS = [("Identity_2", "StatefulPartitionedCall:2", 88),   # onsets
           ("Identity_1", "StatefulPartitionedCall:1", 88),   # key activity
           ("Identity", "StatefulPartitionedCall:0", 264)]   # 264-bin map
INT64_MAX = np.iinfo(np.int64).max


def load_weights(manifest):
    data = b"".join(open(os.path.join(PACKAGE, p), "rb").read() for p in manifest["paths"])
    out, pos = {}, 0
    for w in manifest["weights"]:
        dtype = {"float32": np.float32, "int32": np.int32}[w["dtype"]]
        count = int(np.prod(w["shape"])) if w["shape"] else 1
        arr = np.frombuffer(data, dtype, count, pos).reshape(w["shape"])
        pos += count * 4
        out[w["name"]] = arr
    if pos != len(data):
        sys.exit("weight shard size does not match the manifest")
    return out


class Converter:
    def __init__(self, nodes, weights):
        self.tf = {n["name"]: n for n in nodes}
        self.weights = weights
        self.nodes, self.inits, self.counter = [], {}, 0
        self.const_values = {}

    def fresh(self, base):
        self.counter += 1
        return f"{base}__{self.counter}"

    def const(self, array, base="c"):
        name = self.fresh(base)
        self.inits[name] = numpy_helper.from_array(np.asarray(array), name)
        return name

    def emit(self, op, inputs, outputs=None, **attrs):
        outputs = outputs or [self.fresh(op)]
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))
        return outputs[0]

    def value(self, ref):
        """A TensorFlow input reference ("name", "name:0") as an ONNX value name."""
        name = ref.split(":")[0]
        return name

    def constant_array(self, ref):
        name = self.value(ref)
        return self.weights[name]

    def convert(self):
        order = [n for n in self.tf.values()]
        for n in order:
            getattr(self, "op_" + n["op"].lstrip("_"))(n)

    # --- operations -------------------------------------------------------------------
    def op_Const(self, n):
        arr = self.weights[n["name"]]
        if arr.dtype == np.int32:
            arr = arr.astype(np.int64)
        self.inits[n["name"]] = numpy_helper.from_array(np.asarray(arr), n["name"])

    def op_Placeholder(self, n):
        self.input_tf_name = n["name"]

    def op_Identity(self, n):
        self.emit("Identity", [self.value(n["input"][0])], [n["name"]])

    def op_Shape(self, n):
        self.emit("Shape", [self.value(n["input"][0])], [n["name"]])

    def op_Reshape(self, n):
        self.emit("Reshape", [self.value(i) for i in n["input"]], [n["name"]])

    def op_Transpose(self, n):
        perm = [int(v) for v in self.constant_array(n["input"][1])]
        self.emit("Transpose", [self.value(n["input"][0])], [n["name"]], perm=perm)

    def op_ExpandDims(self, n):
        dim = int(self.constant_array(n["input"][1]))
        self.emit("Unsqueeze", [self.value(n["input"][0]), self.const(np.array([dim], np.int64), "axes")],
                  [n["name"]])

    def op_Squeeze(self, n):
        dims = [int(v) for v in n["attr"]["squeeze_dims"]["list"]["i"]]
        if len(dims) != 1:
            sys.exit("Squeeze over several axes is not handled")
        # A Gather of index 0 drops a dimension of size 1.
        self.emit("Gather", [self.value(n["input"][0]), self.const(np.int64(0), "zero")], [n["name"]],
                  axis=dims[0])

    def op_Pack(self, n):
        axis = int(n["attr"].get("axis", {}).get("i", 0))
        axes = self.const(np.array([axis], np.int64), "axes")
        parts = [self.emit("Unsqueeze", [self.value(i), axes]) for i in n["input"]]
        self.emit("Concat", parts, [n["name"]], axis=axis)

    def op_ConcatV2(self, n):
        axis = int(self.constant_array(n["input"][-1]))
        self.emit("Concat", [self.value(i) for i in n["input"][:-1]], [n["name"]], axis=axis)

    def pads(self, ref):
        p = self.constant_array(ref).astype(np.int64)
        return self.const(np.concatenate([p[:, 0], p[:, 1]]), "pads")

    def op_Pad(self, n):
        self.emit("Pad", [self.value(n["input"][0]), self.pads(n["input"][1])], [n["name"]], mode="constant")

    def op_MirrorPad(self, n):
        mode = base64.b64decode(n["attr"]["mode"]["s"]).decode()
        if mode != "REFLECT":
            sys.exit(f"MirrorPad mode {mode} is not handled")
        self.emit("Pad", [self.value(n["input"][0]), self.pads(n["input"][1])], [n["name"]], mode="reflect")

    def op_StridedSlice(self, n):
        x = self.value(n["input"][0])
        begin, end, strides = (self.constant_array(r).astype(np.int64) for r in n["input"][1:4])
        a = {k: int(n["attr"].get(k, {}).get("i", 0))
             for k in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask")}
        if a["ellipsis_mask"]:
            sys.exit("StridedSlice with an ellipsis is not handled")
        starts, ends, axes, steps, shrink, new_axes = [], [], [], [], [], []
        in_axis, out_axis = 0, 0
        for i in range(len(begin)):
            bit = 1 << i
            if a["new_axis_mask"] & bit:
                new_axes.append(out_axis)
                out_axis += 1
                continue
            if a["shrink_axis_mask"] & bit:
                shrink.append((in_axis, int(begin[i])))
                in_axis += 1
                continue
            s = int(strides[i])
            b = int(begin[i]) if not a["begin_mask"] & bit else (0 if s > 0 else INT64_MAX)
            e = int(end[i]) if not a["end_mask"] & bit else (INT64_MAX if s > 0 else -INT64_MAX)
            if not (b == 0 and e == INT64_MAX and s == 1):
                starts.append(b), ends.append(e), axes.append(in_axis), steps.append(s)
            in_axis += 1
            out_axis += 1
        out = x
        if axes:
            out = self.emit("Slice", [out, self.const(np.array(starts, np.int64), "starts"),
                                      self.const(np.array(ends, np.int64), "ends"),
                                      self.const(np.array(axes, np.int64), "axes"),
                                      self.const(np.array(steps, np.int64), "steps")])
        for axis, index in sorted(shrink, reverse=True):
            out = self.emit("Gather", [out, self.const(np.int64(index), "index")], axis=axis)
        if new_axes:
            out = self.emit("Unsqueeze", [out, self.const(np.array(new_axes, np.int64), "axes")])
        self.emit("Identity", [out], [n["name"]])

    def conv(self, n, bias):
        attr = n["attr"]
        fmt = base64.b64decode(attr.get("data_format", {}).get("s", "TkhXQw==")).decode()
        if fmt != "NHWC":
            sys.exit(f"data format {fmt} is not handled")
        padding = base64.b64decode(attr["padding"]["s"]).decode()
        strides = [int(v) for v in attr["strides"]["list"]["i"]]
        dil = [int(v) for v in attr.get("dilations", {}).get("list", {}).get("i", ["1"] * 4)]
        w = self.constant_array(n["input"][1])  # HWIO
        w_name = self.const(np.ascontiguousarray(w.transpose(3, 2, 0, 1)).astype(np.float32), "conv_w")
        x = self.emit("Transpose", [self.value(n["input"][0])], perm=[0, 3, 1, 2])
        inputs = [x, w_name]
        if bias is not None:
            inputs.append(self.value(bias))
        kw = dict(kernel_shape=list(w.shape[:2]), strides=strides[1:3], dilations=dil[1:3])
        if padding == "SAME":
            kw["auto_pad"] = "SAME_UPPER"
        elif padding != "VALID":
            sys.exit(f"padding {padding} is not handled")
        y = self.emit("Conv", inputs, **kw)
        return y

    def op_Conv2D(self, n):
        y = self.conv(n, None)
        self.emit("Transpose", [y], [n["name"]], perm=[0, 2, 3, 1])

    def op_FusedConv2D(self, n):
        ops = [base64.b64decode(s).decode() for s in n["attr"]["fused_ops"]["list"]["s"]]
        if ops[0] != "BiasAdd" or len(ops) > 2 or (len(ops) == 2 and ops[1] != "Relu"):
            sys.exit(f"fused operations {ops} are not handled")
        y = self.conv(n, n["input"][2])
        if len(ops) == 2:
            y = self.emit("Relu", [y])
        self.emit("Transpose", [y], [n["name"]], perm=[0, 2, 3, 1])

    def unary(self, n, op):
        self.emit(op, [self.value(n["input"][0])], [n["name"]])

    def binary(self, n, op):
        self.emit(op, [self.value(i) for i in n["input"]], [n["name"]])

    def op_Neg(self, n): self.unary(n, "Neg")
    def op_Sigmoid(self, n): self.unary(n, "Sigmoid")
    def op_Sqrt(self, n): self.unary(n, "Sqrt")
    def op_Log(self, n): self.unary(n, "Log")
    def op_Mul(self, n): self.binary(n, "Mul")
    def op_Sub(self, n): self.binary(n, "Sub")
    def op_Add(self, n): self.binary(n, "Add")
    def op_AddV2(self, n): self.binary(n, "Add")

    def op_Square(self, n):
        x = self.value(n["input"][0])
        self.emit("Mul", [x, x], [n["name"]])

    def reduce(self, n, op):
        axes = [int(v) for v in np.atleast_1d(self.constant_array(n["input"][1]))]
        keep = 1 if n["attr"].get("keep_dims", {}).get("b", False) else 0
        if op == "ReduceSum":
            self.emit(op, [self.value(n["input"][0]), self.const(np.array(axes, np.int64), "axes")], [n["name"]],
                      keepdims=keep)
        else:
            self.emit(op, [self.value(n["input"][0])], [n["name"]], axes=axes, keepdims=keep)

    def op_Sum(self, n): self.reduce(n, "ReduceSum")
    def op_Min(self, n): self.reduce(n, "ReduceMin")
    def op_Max(self, n): self.reduce(n, "ReduceMax")

    def op_DivNoNan(self, n):
        x, y = (self.value(i) for i in n["input"])
        zero = self.const(np.float32(0), "zero")
        is_zero = self.emit("Equal", [y, zero])
        q = self.emit("Div", [x, y])
        self.emit("Where", [is_zero, zero, q], [n["name"]])


def main():
    model_json = json.load(open(os.path.join(PACKAGE, "model.json")))
    weights = load_weights(model_json["weightsManifest"][0])
    conv = Converter(model_json["modelTopology"]["node"], weights)
    conv.convert()
    # The graph's input and outputs under the names the program knows.
    rename = {conv.input_tf_name: INPUT_NAME}
    rename.update({tf: onnx_name for tf, onnx_name, _ in OUTPUTS})
    for node in conv.nodes:
        node.input[:] = [rename.get(i, i) for i in node.input]
        node.output[:] = [rename.get(o, o) for o in node.output]
    # The original's outputs are Identity copies; let their producers write the outputs.
    final = []
    alias = {}
    for node in conv.nodes:
        if node.op_type == "Identity":
            alias[node.output[0]] = node.input[0]
    producers = {}
    for node in conv.nodes:
        if node.op_type != "Identity":
            final.append(node)
    def resolve(v):
        while v in alias:
            v = alias[v]
        return v
    out_source = {onnx_name: resolve(onnx_name) for _, onnx_name, _ in OUTPUTS}
    source_to_out = {v: k for k, v in out_source.items()}
    for node in final:
        node.input[:] = [source_to_out.get(resolve(i), resolve(i)) for i in node.input]
        node.output[:] = [source_to_out.get(o, o) for o in node.output]
    # Drop nodes and constants nothing reads.
    needed = set(o for _, o, _ in OUTPUTS)
    kept = []
    for node in reversed(final):
        if any(o in needed for o in node.output):
            kept.append(node)
            needed.update(i for i in node.input if i)
    kept.reverse()
    inits = [t for name, t in conv.inits.items() if name in needed]
    graph = helper.make_graph(
        kept, "note_model",
        [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, ["batch", 43844, 1])],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", 172, bins]) for _, name, bins in OUTPUTS],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15), helper.make_opsetid("ai.onnx.ml", 2)],
                              producer_name="zib-tools")
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    onnx.save(model, OUT)
    ops = sorted({n.op_type for n in kept})
    print(f"wrote {OUT}: {os.path.getsize(OUT)} bytes, {len(kept)} nodes, operators {ops}")


if __name__ == "__main__":
    main()
