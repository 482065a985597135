#!/usr/bin/python3
"""Builds models with the exact layer structure, names and shapes of the spectrum and
chord models but random weights, for the engine's tests and benchmarks while the real
models are not trained. They are test material, never embedded.

Writes tests/fixtures/nn/structure/{spectrum,chord}_random_weights.onnx, inputs and a
manifest for ort_reference.js (run it afterwards on structure/manifest.json).
Run: /usr/bin/python3 tools/models/make_structure_models.py
"""
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "nn", "structure")
rng = np.random.default_rng(84128)
N = helper.make_node


def weights(name, shape, fan_in):
    return numpy_helper.from_array((rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32), name)


def ints(name, values):
    return numpy_helper.from_array(np.array(values, np.int64), name)


def save(graph, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="zib-tools")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name))


def spectrum_model():
    nodes = [N("Unsqueeze", ["spectrum", "axis1"], ["x0"])]
    inits = [ints("axis1", [1])]
    channels, cur, k = [1, 16, 16, 32, 32, 32, 32], "x0", 0
    for block in range(3):
        for conv in range(2):
            cin, cout = channels[k], channels[k + 1]
            w, b = f"conv{k}.weight", f"conv{k}.bias"
            inits += [weights(w, [cout, cin, 3, 3], cin * 9), weights(b, [cout], 9)]
            nodes += [N("Conv", [cur, w, b], [f"c{k}"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[1, 1]),
                      N("Relu", [f"c{k}"], [f"r{k}"])]
            cur = f"r{k}"
            k += 1
        nodes.append(N("MaxPool", [cur], [f"p{block}"], kernel_shape=[2, 1], strides=[2, 1]))
        cur = f"p{block}"
    inits += [ints("flat_shape", [0, 0, 320]), weights("proj.weight", [320, 128], 320),
              weights("proj.bias", [128], 320)]
    nodes += [N("Transpose", [cur], ["t"], perm=[0, 3, 1, 2]), N("Reshape", ["t", "flat_shape"], ["flat"]),
              N("MatMul", ["flat", "proj.weight"], ["mm"]), N("Add", ["mm", "proj.bias"], ["pre"]),
              N("Relu", ["pre"], ["features"])]
    graph = helper.make_graph(nodes, "spectrum_random_weights",
                              [helper.make_tensor_value_info("spectrum", TensorProto.FLOAT, [1, 84, "frames"])],
                              [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", "frames", 128])],
                              initializer=inits)
    save(graph, "spectrum_random_weights.onnx")


def chord_model():
    H = 96
    inits = [weights("gru.W", [2, 3 * H, 128], 128), weights("gru.R", [2, 3 * H, H], H),
             weights("gru.B", [2, 6 * H], H), ints("join_shape", [0, 0, 2 * H]),
             weights("m.out.weight", [2 * H, 84], 2 * H), weights("m.out.bias", [84], 2 * H)]
    nodes = [N("Transpose", ["features"], ["seq"], perm=[1, 0, 2]),
             N("GRU", ["seq", "gru.W", "gru.R", "gru.B"], ["y", ""], hidden_size=H, direction="bidirectional",
               linear_before_reset=1),
             N("Transpose", ["y"], ["yt"], perm=[2, 0, 1, 3]), N("Reshape", ["yt", "join_shape"], ["joined"]),
             N("MatMul", ["joined", "m.out.weight"], ["mm"]), N("Add", ["mm", "m.out.bias"], ["chords"])]
    graph = helper.make_graph(nodes, "chord_random_weights",
                              [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "frames", 128])],
                              [helper.make_tensor_value_info("chords", TensorProto.FLOAT, [1, "frames", 84])],
                              initializer=inits)
    save(graph, "chord_random_weights.onnx")


def main():
    os.makedirs(OUT, exist_ok=True)
    spectrum_model()
    chord_model()
    cases = []
    for model, name, shapes in [("spectrum_random_weights.onnx", "spectrum", [[1, 84, 1], [1, 84, 9], [1, 84, 100]]),
                                ("chord_random_weights.onnx", "features", [[1, 1, 128], [1, 50, 128]])]:
        for shape in shapes:
            case = f"{model.split('_')[0]}_{'x'.join(map(str, shape))}"
            data = np.abs(rng.standard_normal(shape)).astype(np.float32)
            data.tofile(os.path.join(OUT, case + ".in0.bin"))
            cases.append({"case": case, "model": model, "inputs": [{"name": name, "shape": shape,
                                                                   "file": case + ".in0.bin"}]})
    with open(os.path.join(OUT, "manifest.json"), "w") as f:
        json.dump(cases, f, indent=1)


if __name__ == "__main__":
    main()
