"""Prints the temperature that best calibrates the chord model's probabilities: the value T
minimising the negative log-likelihood of the validation frames' labels under
softmax(scores / T) (the arranged songs' validation frames too, when they are there), times
--sharpen (default 1). The export divides the output layer by it. At the fitted temperature the
probabilities mean what they say; on songs whose harmony is implied rather than voiced they are
then too flat for the program's confidence tests (0.45 a frame, 0.35 a two-beat cell), which
refuse whole clips whose chords are mostly right. A smaller temperature sharpens them without
changing any frame's best class; the factor is chosen on the arranged validation songs through
the program's own analysis (assets/models/chord_models.md), with drums and noise alone still
not confident.

    /usr/bin/python3 calibrate.py --weights /work/train-data/run/final.pt --data /work/train-data
"""

import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402
import train  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--sharpen", type=float, default=1.0, help="multiplies the fitted temperature")
    args = ap.parse_args()
    if not 0 < args.sharpen <= 1:
        raise SystemExit("--sharpen takes a factor in (0, 1]")
    torch.set_num_threads(4)
    net = model.ChordNet()
    state = torch.load(args.weights)
    net.load_state_dict(state.get("model", state))  # a checkpoint or the final weights
    net.eval()
    scores, labels = [], []
    with torch.no_grad():
        splits = [d for d in ("valid", "arrange_valid") if os.path.isdir(os.path.join(args.data, d))]
        for spec, _, lab in (s for d in splits for s in train.load_split(os.path.join(args.data, d))):
            keep = lab >= 0
            scores.append(net(torch.from_numpy(spec)[None])[0][torch.from_numpy(keep)])
            labels.append(torch.from_numpy(lab[keep]))
    scores, labels = torch.cat(scores), torch.cat(labels)
    grid = np.exp(np.linspace(np.log(0.25), np.log(4.0), 121))
    nll = [torch.nn.functional.cross_entropy(scores / t, labels).item() for t in grid]
    print(f"{grid[int(np.argmin(nll))] * args.sharpen:.4f}")


if __name__ == "__main__":
    main()
