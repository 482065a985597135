"""Trains the spectrum and chord models together on the generated shards.

Seeded and resumable: the batch of step s is drawn from a generator seeded with (seed, s),
and a checkpoint (weights, optimiser, step) is written every --checkpoint-every steps, so a
run started again with the same arguments continues where it stopped and ends with the same
weights. Runs on the CPU with --threads torch threads.

    nohup /usr/bin/python3 train.py --data /work/train-data --run /work/train-data/run &

A second stage (--init) starts from given weights (a run's final.pt, or the committed ONNX
files) with the batch normalisation frozen: its statistics and scales stay those of the
first stage, so the networks are fine-tuned as the stored, folded graphs compute them.
--arrange-share sets the share of the batches' songs drawn from the arranged songs
(arrange/ and arrange_valid/ beside train/ and valid/).
"""

import argparse
import glob
import json
import math
import os
import sys
import time

# torch parallelises its own loops; OpenBLAS threads on top of them fight for the same cores
# and make a training step several times slower.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# Spinning OpenMP threads lose most of their time when another process shares their cores (a
# step took 6 s instead of 2.5 s beside other builds); waiting threads sleep instead.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402
import model  # noqa: E402
import vocab  # noqa: E402


def load_split(folder, shards=None):
    """Songs of a split (of its first `shards` shards): list of (scaled spectrogram [84, T] f32,
    raw [84, T], labels [T] i64)."""
    songs = []
    for path in sorted(glob.glob(os.path.join(folder, "shard_*.npz")))[:shards]:
        d = np.load(path)
        feats, labels, offsets = d["feats"], d["labels"], d["offsets"]
        for a, b in zip(offsets[:-1], offsets[1:]):
            raw = feats[:, a:b]
            songs.append((features.scale_log1p(raw), raw, labels[a:b].astype(np.int64)))
    return songs


def transpose(spec, labels, k):
    """Moves a song by k semitones: rows shift, chord roots follow, rows shifted out are lost."""
    out = np.zeros_like(spec)
    if k > 0:
        out[k:] = spec[:-k]
    elif k < 0:
        out[:k] = spec[-k:]
    else:
        out[:] = spec
    moved = labels.copy()
    chord = labels >= 0
    moved[chord] = (labels[chord] // 12) * 12 + (labels[chord] % 12 + k) % 12
    return out, moved


def net_from_onnx(models):
    """A training net equal to the stored models: folded convolutions, identity normalisation."""
    import goldens
    stored = goldens.nets_from_onnx(models)
    net = model.ChordNet()
    convs = [m for m in stored.spectrum.blocks if isinstance(m, torch.nn.Conv2d)]
    layers = list(net.spectrum.blocks)
    with torch.no_grad():
        k = 0
        for i, layer in enumerate(layers):
            if isinstance(layer, torch.nn.Conv2d):
                layer.weight.copy_(convs[k].weight)
                layer.bias.copy_(convs[k].bias)
                norm = layers[i + 1]
                norm.running_mean.zero_()
                norm.running_var.fill_(1.0 - norm.eps)  # scale exactly 1
                norm.weight.fill_(1.0)
                norm.bias.zero_()
                k += 1
        net.spectrum.proj.load_state_dict(stored.spectrum.proj.state_dict())
        net.chords.load_state_dict(stored.chords.state_dict())
    return net


def freeze_norm(net):
    for m in net.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.eval()


@torch.no_grad()
def spectrum_features(net, songs):
    """The songs with the spectrum model's features [128, T] in place of the spectrogram."""
    net.eval()
    out = [(net.spectrum(torch.from_numpy(spec)[None])[0].T.contiguous().numpy(), raw, labels)
           for spec, raw, labels in songs]
    net.train()
    return out


def make_batch(songs, weights, rng, batch, length, shift=True):
    x = np.zeros((batch, songs[0][0].shape[0], length), dtype=np.float32)
    y = np.full((batch, length), vocab.MASKED, dtype=np.int64)
    picks = rng.choice(len(songs), size=batch, p=weights)
    for i, s in enumerate(picks):
        spec, _, labels = songs[s]
        frames = spec.shape[1]
        start = int(rng.integers(0, frames - length + 1)) if frames > length else 0
        seg, lab = spec[:, start:start + length], labels[start:start + length]
        if shift and rng.random() < 0.5:
            seg, lab = transpose(seg, lab, int(rng.integers(-3, 4)))
        x[i, :, :seg.shape[1]] = seg
        y[i, :lab.shape[0]] = lab
    return torch.from_numpy(x), torch.from_numpy(y)


def loss_of(scores, y, no_chord_weight):
    flat, labels = scores.reshape(-1, 84), y.reshape(-1)
    chord = labels >= 0
    loss = F.cross_entropy(flat[chord], labels[chord]) if chord.any() else flat.sum() * 0
    none = labels == vocab.NO_CHORD
    if none.any():  # no harmony: the flat distribution is the right answer
        loss = loss + no_chord_weight * (-F.log_softmax(flat[none], dim=1).mean())
    return loss


@torch.no_grad()
def frame_accuracy(net, songs, frozen=False):
    net.eval()
    right = total = 0
    for spec, _, labels in songs:
        x = torch.from_numpy(spec)[None]
        scores = (net.chords(x.transpose(1, 2)) if frozen else net(x))[0].numpy()
        chord = labels >= 0
        right += int((scores.argmax(axis=1)[chord] == labels[chord]).sum())
        total += int(chord.sum())
    net.train()
    return right / max(total, 1)


def save_checkpoint(path, net, opt, step, elapsed):
    tmp = path + ".tmp"
    torch.save({"model": net.state_dict(), "opt": opt.state_dict(), "step": step, "elapsed": elapsed}, tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True, help="folder with train/ and valid/ shards")
    ap.add_argument("--run", required=True, help="folder for checkpoints and the log")
    ap.add_argument("--steps", type=int, default=3500)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--length", type=int, default=256)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--no-chord-weight", type=float, default=0.5)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--checkpoint-every", type=int, default=50)
    ap.add_argument("--validate-every", type=int, default=500)
    ap.add_argument("--init", help="start from these weights, a .pt file or a folder with the ONNX models "
                    "(a second, shorter stage, batch normalisation frozen)")
    ap.add_argument("--frozen-spectrum", action="store_true",
                    help="train the chord model only, on the spectrum model's features (computed once)")
    ap.add_argument("--feature-threads", type=int, help="torch threads while the features are computed")
    ap.add_argument("--classic-shards", type=int, help="train on the first N shards of train/ only")
    ap.add_argument("--arrange-share", type=float, default=0.0,
                    help="share of the batches' songs drawn from the arranged songs")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.run, exist_ok=True)
    log = open(os.path.join(args.run, "train.log"), "a")

    def say(text):
        print(text, flush=True)
        log.write(text + "\n")
        log.flush()

    train = load_split(os.path.join(args.data, "train"), args.classic_shards)
    valid = load_split(os.path.join(args.data, "valid"))
    lengths = np.array([s[0].shape[1] for s in train], dtype=np.float64)
    weights = lengths / lengths.sum()
    valid_arranged = []
    if args.arrange_share > 0:
        arranged = load_split(os.path.join(args.data, "arrange"))
        more = np.array([s[0].shape[1] for s in arranged], dtype=np.float64)
        weights = np.concatenate([weights * (1 - args.arrange_share), more / more.sum() * args.arrange_share])
        train += arranged
        valid_arranged = load_split(os.path.join(args.data, "arrange_valid"))
        lengths = np.concatenate([lengths, more])
    say(f"train songs {len(train)} frames {int(lengths.sum())}; valid songs {len(valid)}")

    frozen = args.frozen_spectrum

    def optimiser(net):
        trained = net.chords if frozen else net
        return torch.optim.AdamW(trained.parameters(), lr=args.lr, weight_decay=1e-4)

    net = model.ChordNet()
    opt = optimiser(net)
    ckpt_path = os.path.join(args.run, "checkpoint.pt")
    step, elapsed = 0, 0.0
    if args.init and not os.path.exists(ckpt_path):
        if os.path.isdir(args.init):
            net = net_from_onnx(args.init)
        else:
            state = torch.load(args.init)
            net.load_state_dict(state.get("model", state))
        opt = optimiser(net)
    if os.path.exists(ckpt_path):
        ck = torch.load(ckpt_path)
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, elapsed = ck["step"], ck["elapsed"]
        say(f"resumed at step {step} ({elapsed:.0f} s so far)")

    if frozen:
        began_features = time.time()
        torch.set_num_threads(args.feature_threads or args.threads)
        train = spectrum_features(net, train)
        valid = spectrum_features(net, valid)
        valid_arranged = spectrum_features(net, valid_arranged)
        torch.set_num_threads(args.threads)
        say(f"spectrum features in {time.time() - began_features:.0f} s")
        for p in net.spectrum.parameters():
            p.requires_grad_(False)

    warmup = max(1, args.steps // 20)
    began = time.time() - elapsed
    while step < args.steps:
        lr = args.lr * min(1.0, (step + 1) / warmup) * 0.5 * (1 + math.cos(math.pi * step / args.steps))
        for group in opt.param_groups:
            group["lr"] = lr
        rng = np.random.default_rng([args.seed, step])
        x, y = make_batch(train, weights, rng, args.batch, args.length, shift=not frozen)
        if args.init:
            freeze_norm(net)
        scores = net.chords(x.transpose(1, 2)) if frozen else net(x)
        loss = loss_of(scores, y, args.no_chord_weight)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 10 == 0:
            say(f"step {step} loss {loss.item():.4f} lr {lr:.5f} {time.time() - began:.0f} s")
        if step % args.checkpoint_every == 0 or step == args.steps:
            save_checkpoint(ckpt_path, net, opt, step, time.time() - began)
        if valid and (step % args.validate_every == 0 or step == args.steps):
            say(f"step {step} valid frame accuracy {frame_accuracy(net, valid, frozen):.4f}"
                + (f", arranged {frame_accuracy(net, valid_arranged, frozen):.4f}" if valid_arranged else ""))
    total = time.time() - began
    torch.save(net.state_dict(), os.path.join(args.run, "final.pt"))
    with open(os.path.join(args.run, "summary.json"), "w") as f:
        json.dump({"steps": args.steps, "batch": args.batch, "length": args.length, "seconds": total,
                   "train_songs": len(train), "train_frames": int(lengths.sum())}, f, indent=1)
    say(f"done in {total:.0f} s")


if __name__ == "__main__":
    main()
