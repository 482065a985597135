"""Writes the trained weights as the two ONNX files the program embeds (IR 8, opset 17).

spectrum_model.onnx: input "spectrum" f32 [1, 84, frames] -> output "features" [batch, frames, 128]
    Unsqueeze, 6 x (Conv 3x3 pad 1, Relu), 3 x MaxPool 2x1, Transpose, Reshape, MatMul, Add, Relu
chord_model.onnx: input "features" f32 [1, frames, 128] -> output "chords" [1, frames, 84]
    Transpose, GRU (bidirectional, hidden 96, linear_before_reset 1), Transpose, Reshape,
    MatMul, Add (bias "m.out.bias")

The graphs are built node by node with onnx.helper so that they hold only these operators.
A temperature (--temperature, > 0) divides the chord model's output layer.

    /usr/bin/python3 export_onnx.py --weights /work/train-data/run/final.pt --out assets/models
"""

import argparse
import os
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402

OPSET = 17
IR_VERSION = 8


def _init(name, array, dtype=np.float32):
    return numpy_helper.from_array(np.ascontiguousarray(array, dtype=dtype), name)


def _finish(graph, path):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zib-train")
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    with open(path, "wb") as f:
        f.write(m.SerializeToString())
    return m


def spectrum_graph(net):
    nodes, inits = [], []
    inits.append(_init("m.unsqueeze.axes", [1], np.int64))
    nodes.append(helper.make_node("Unsqueeze", ["spectrum", "m.unsqueeze.axes"], ["x0"], name="unsqueeze"))
    current, conv_index, pool_index = "x0", 0, 0
    convs = iter(model.folded_convs(net))
    for layer in net.blocks:
        if isinstance(layer, torch.nn.Conv2d):
            conv_index += 1
            weight, bias = next(convs)
            w, b = f"m.conv{conv_index}.weight", f"m.conv{conv_index}.bias"
            inits += [_init(w, weight.numpy()), _init(b, bias.numpy())]
            nodes.append(helper.make_node("Conv", [current, w, b], [f"conv{conv_index}"], name=f"conv{conv_index}",
                                          kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[1, 1]))
            nodes.append(helper.make_node("Relu", [f"conv{conv_index}"], [f"relu{conv_index}"], name=f"relu{conv_index}"))
            current = f"relu{conv_index}"
        elif isinstance(layer, torch.nn.MaxPool2d):
            pool_index += 1
            nodes.append(helper.make_node("MaxPool", [current], [f"pool{pool_index}"], name=f"pool{pool_index}",
                                          kernel_shape=[2, 1], strides=[2, 1]))
            current = f"pool{pool_index}"
    nodes.append(helper.make_node("Transpose", [current], ["frames_first"], name="transpose", perm=[0, 3, 1, 2]))
    inits.append(_init("m.flatten.shape", [0, -1, 320], np.int64))
    nodes.append(helper.make_node("Reshape", ["frames_first", "m.flatten.shape"], ["flat"], name="flatten"))
    inits += [_init("m.proj.weight", net.proj.weight.detach().numpy().T),
              _init("m.proj.bias", net.proj.bias.detach().numpy())]
    nodes.append(helper.make_node("MatMul", ["flat", "m.proj.weight"], ["proj"], name="proj"))
    nodes.append(helper.make_node("Add", ["proj", "m.proj.bias"], ["proj_biased"], name="proj_bias"))
    nodes.append(helper.make_node("Relu", ["proj_biased"], ["features"], name="proj_relu"))
    return helper.make_graph(
        nodes, "spectrum_model",
        [helper.make_tensor_value_info("spectrum", TensorProto.FLOAT, [1, 84, "frames"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", "frames", 128])],
        inits)


def _gates_zrh(block, hidden=96):
    """torch keeps the gates as (r, z, n); ONNX as (z, r, h)."""
    r, z, n = block[:hidden], block[hidden:2 * hidden], block[2 * hidden:]
    return np.concatenate([z, r, n], axis=0)


def chord_graph(net, temperature=1.0):
    g = net.gru
    p = {k: v.detach().numpy() for k, v in g.named_parameters()}
    w = np.stack([_gates_zrh(p["weight_ih_l0"]), _gates_zrh(p["weight_ih_l0_reverse"])])
    r = np.stack([_gates_zrh(p["weight_hh_l0"]), _gates_zrh(p["weight_hh_l0_reverse"])])
    b = np.stack([np.concatenate([_gates_zrh(p["bias_ih_l0"]), _gates_zrh(p["bias_hh_l0"])]),
                  np.concatenate([_gates_zrh(p["bias_ih_l0_reverse"]), _gates_zrh(p["bias_hh_l0_reverse"])])])
    inits = [_init("m.gru.W", w), _init("m.gru.R", r), _init("m.gru.B", b),
             _init("m.join.shape", [0, -1, 192], np.int64),
             _init("m.out.weight", net.out.weight.detach().numpy().T / temperature),
             _init("m.out.bias", net.out.bias.detach().numpy() / temperature)]
    nodes = [
        helper.make_node("Transpose", ["features"], ["time_major"], name="to_time_major", perm=[1, 0, 2]),
        helper.make_node("GRU", ["time_major", "m.gru.W", "m.gru.R", "m.gru.B"], ["gru_y"], name="gru",
                         hidden_size=96, direction="bidirectional", linear_before_reset=1),
        helper.make_node("Transpose", ["gru_y"], ["gru_frames"], name="to_frames", perm=[2, 0, 1, 3]),
        helper.make_node("Reshape", ["gru_frames", "m.join.shape"], ["joined"], name="join"),
        helper.make_node("MatMul", ["joined", "m.out.weight"], ["scores"], name="out"),
        helper.make_node("Add", ["scores", "m.out.bias"], ["chords"], name="out_bias"),
    ]
    return helper.make_graph(
        nodes, "chord_model",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "frames", 128])],
        [helper.make_tensor_value_info("chords", TensorProto.FLOAT, [1, "frames", 84])],
        inits)


def export(net, out_dir, temperature=1.0):
    os.makedirs(out_dir, exist_ok=True)
    spectrum = _finish(spectrum_graph(net.spectrum), os.path.join(out_dir, "spectrum_model.onnx"))
    chords = _finish(chord_graph(net.chords, temperature), os.path.join(out_dir, "chord_model.onnx"))
    return spectrum, chords


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--temperature", type=float, default=1.0)
    args = ap.parse_args()
    net = model.ChordNet()
    state = torch.load(args.weights)
    net.load_state_dict(state.get("model", state))  # a checkpoint or the final weights
    export(net, args.out, args.temperature)
    for name in ("spectrum_model.onnx", "chord_model.onnx"):
        print(name, os.path.getsize(os.path.join(args.out, name)), "bytes")


if __name__ == "__main__":
    main()
