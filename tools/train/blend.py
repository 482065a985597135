"""Moves the weights of the first stage's exported models part of the way to the second stage's.

The second stage (train.py --init) starts from the exported models and learns the arranged
songs, but alone it also drifts on the classic material: it names a maj7 under a plain C
with a sixth in the melody, as in the demo song. Its weights and the first stage's lie in
one basin (the second starts from the first, with the normalisation frozen), so a weighted
mean of the two keeps most of what each is good at.

    /usr/bin/python3 blend.py --first exported_models/ --second run_arranged/final.pt --share 0.7 --out blended.pt
"""

import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train  # noqa: E402


def blend(first, second, share):
    """first * (1 - share) + second * share for every floating-point tensor."""
    if first.keys() != second.keys():
        raise SystemExit("the two stages' weights do not have the same tensors")
    return {k: first[k] * (1 - share) + second[k] * share if first[k].is_floating_point() else second[k]
            for k in first}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--first", required=True, help="folder with the first stage's exported models")
    ap.add_argument("--second", required=True, help="the second stage's final.pt")
    ap.add_argument("--share", type=float, required=True, help="weight of the second stage, in [0, 1]")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    if not 0 <= args.share <= 1:
        raise SystemExit("--share takes a weight in [0, 1]")
    first = train.net_from_onnx(args.first).state_dict()
    torch.save(blend(first, torch.load(args.second), args.share), args.out)


if __name__ == "__main__":
    main()
