"""Golden outputs of the committed models: torch's results for fixed inputs, which the
engine's test (tests/analysis_models) must reproduce within 1e-4.

The inputs are made from integer formulas that C++ reproduces exactly:
    spectrum  [1, 84, F]   value (r, t) = ((7 r + 13 t) mod 29) / 8
    features  [1, T, 128]  value (t, j) = ((5 t + 11 j) mod 23) / 16
Outputs are written as little-endian float32, row-major:
    spectrum_F{1,9,528}.f32 ([1, F, 128]) and chords_T{1,1100}.f32 ([1, T, 84]).

    /usr/bin/python3 goldens.py --models assets/models --out tests/fixtures/models
"""

import argparse
import os
import sys

import numpy as np
import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402

SPECTRUM_FRAMES = (1, 9, 528)
CHORD_FRAMES = (1, 1100)


def spectrum_input(frames):
    r = np.arange(84)[:, None]
    t = np.arange(frames)[None, :]
    return (((7 * r + 13 * t) % 29) / 8.0).astype(np.float32)[None]


def features_input(frames):
    t = np.arange(frames)[:, None]
    j = np.arange(128)[None, :]
    return (((5 * t + 11 * j) % 23) / 16.0).astype(np.float32)[None]


def nets_from_onnx(models):
    """Torch modules with the weights read back from the ONNX files (so the goldens test the files)."""
    def weights(path):
        return {i.name: torch.from_numpy(numpy_helper.to_array(i).copy())
                for i in onnx.load(path).graph.initializer}

    def gates_rzn(block, hidden=96):  # ONNX (z, r, h) back to torch (r, z, n)
        z, r, n = block[:hidden], block[hidden:2 * hidden], block[2 * hidden:]
        return torch.cat([r, z, n])

    net = model.ChordNet(batch_norm=False)  # as stored: normalisation folded into the convolutions
    s = weights(os.path.join(models, "spectrum_model.onnx"))
    convs = [m for m in net.spectrum.blocks if isinstance(m, torch.nn.Conv2d)]
    with torch.no_grad():
        for k, conv in enumerate(convs, 1):
            conv.weight.copy_(s[f"m.conv{k}.weight"])
            conv.bias.copy_(s[f"m.conv{k}.bias"])
        net.spectrum.proj.weight.copy_(s["m.proj.weight"].T)
        net.spectrum.proj.bias.copy_(s["m.proj.bias"])
        c = weights(os.path.join(models, "chord_model.onnx"))
        for d, suffix in ((0, ""), (1, "_reverse")):
            getattr(net.chords.gru, "weight_ih_l0" + suffix).copy_(gates_rzn(c["m.gru.W"][d]))
            getattr(net.chords.gru, "weight_hh_l0" + suffix).copy_(gates_rzn(c["m.gru.R"][d]))
            getattr(net.chords.gru, "bias_ih_l0" + suffix).copy_(gates_rzn(c["m.gru.B"][d][:288]))
            getattr(net.chords.gru, "bias_hh_l0" + suffix).copy_(gates_rzn(c["m.gru.B"][d][288:]))
        net.chords.out.weight.copy_(c["m.out.weight"].T)
        net.chords.out.bias.copy_(c["m.out.bias"])
    return net.eval()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    torch.set_num_threads(1)
    net = nets_from_onnx(args.models)
    with torch.no_grad():
        for f in SPECTRUM_FRAMES:
            y = net.spectrum(torch.from_numpy(spectrum_input(f))).numpy()
            y.astype("<f4").tofile(os.path.join(args.out, f"spectrum_F{f}.f32"))
        for f in CHORD_FRAMES:
            y = net.chords(torch.from_numpy(features_input(f))).numpy()
            y.astype("<f4").tofile(os.path.join(args.out, f"chords_T{f}.f32"))
    print("goldens written to", args.out)


if __name__ == "__main__":
    main()
