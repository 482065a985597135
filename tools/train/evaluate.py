"""Evaluates the exported models on the held-out set and on probe clips, and runs the
HPCP chord detection of essentia.js on the same held-out audio for comparison.

- frame accuracy of the argmax class over labelled frames (all 84 classes), per quality,
  and reduced to major/minor triads (7 and maj7 count as major, m7 as minor; diminished
  frames left out), the only vocabulary essentia's detector has;
- a sustained C major triad (several timbres): share of frames with class 0, and
  chords_confident; drums alone and noise alone: chords_confident;
- the arranged held-out songs (arrange_heldout/), three figures per song: the share of
  confident frames (as chords_confident counts them), the frame accuracy on the confident
  frames, and the beat-level root accuracy of the chords that the real analysis
  (`zib --analyze` on the song as a clip) names: each written beat with a chord is right when
  the named chord over the middle of the beat has the written root; a beat with no chord
  named, as in a clip whose chords are not confident, is wrong. essentia.js gets the same
  beat-level figure on the same audio.

    /usr/bin/python3 evaluate.py --models assets/models --data /work/train-data --out eval.json
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402
import gen_data  # noqa: E402
import goldens  # noqa: E402
import vocab  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def chord_log_probs(net, raw):
    """T x 84 log-probabilities, as the analysis computes them from a raw spectrogram."""
    scaled = features.scale_log1p(raw)
    with torch.no_grad():
        scores = net(torch.from_numpy(scaled)[None])[0]
        return torch.log_softmax(scores, dim=1).numpy()


def chords_confident(logp, raw):
    frames = raw.shape[1]
    if frames == 0:
        return False
    energy = raw.sum(axis=0)
    counted = energy > 0.05 * np.nanmax(energy)
    if not counted.any():
        return False
    best = np.exp(logp.max(axis=1))[counted]
    confident = int((best >= 0.45).sum())
    return confident * 2 >= len(best) and confident * 512 / 22050 >= 4.0


def reduce_majmin(c):
    """(root, minor) of a class, or None for the diminished qualities."""
    q = c // 12
    if q in (0, 2, 3):
        return (c % 12, False)
    if q in (1, 4):
        return (c % 12, True)
    return None


def load_heldout(folder):
    songs = []
    for path in sorted(glob.glob(os.path.join(folder, "shard_*.npz"))):
        d = np.load(path)
        shard = int(os.path.basename(path)[6:9])
        for i, (a, b) in enumerate(zip(d["offsets"][:-1], d["offsets"][1:])):
            songs.append({"raw": d["feats"][:, a:b], "labels": d["labels"][a:b].astype(np.int64),
                          "rate": int(d["rates"][i]), "file": f"shard_{shard:03d}_song_{i:02d}.f32",
                          "meta": json.loads(str(d["meta"][i])) if "meta" in d else None})
    return songs


def write_caf(path, mono, rate):
    """The song as the program's own master file: stereo float32 CAF, both channels the same
    (the analysis mixes them back to exactly these samples)."""
    import struct
    head = b"caff" + struct.pack(">HH", 1, 0)
    head += b"desc" + struct.pack(">q", 32) + struct.pack(">d", float(rate)) + b"lpcm"
    head += struct.pack(">IIIII", 3, 8, 1, 2, 32)
    head += b"data" + struct.pack(">q", -1) + struct.pack(">I", 0)
    stereo = np.repeat(np.asarray(mono, dtype="<f4")[:, None], 2, axis=1)
    with open(path, "wb") as f:
        f.write(head)
        f.write(stereo.tobytes())


def analyze_with_zib(zib, caf, seconds):
    """The chord spans (name, start, end) that `zib --analyze` gives the clip."""
    rec = {"id": "clip", "title": "clip", "createdAt": "2026-01-01T00:00:00Z", "duration": seconds,
           "sourceName": "All audio", "micUsed": False, "silenceStart": 0.0, "silenceEnd": 0.0,
           "inF": 0.0, "outF": 1.0, "analyzed": False, "masterFile": os.path.basename(caf)}
    job = json.dumps({"recording": rec, "master": caf})
    out = subprocess.run([zib, "--analyze"], input=job.encode(), capture_output=True, timeout=600)
    if out.returncode != 0 or not out.stdout.strip():
        raise SystemExit(f"zib --analyze failed on {caf} (exit {out.returncode}): {out.stderr.decode()[-500:]}")
    reply = json.loads(out.stdout.decode())
    return reply, [(c["name"], c["start"], c["end"]) for c in reply.get("chords", [])]


def root_of(name):
    """Pitch class of a chord name's root ("C♯m7/E" -> 1), or None."""
    if not name or name[0] not in "CDEFGAB":
        return None
    pc = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}[name[0]]
    for ch in name[1:]:
        if ch in "♯#":
            pc += 1
        elif ch in "♭b":
            pc -= 1
        else:
            break
    return pc % 12


def beat_roots(meta):
    """(middle of the beat in clip seconds, written root) of every written beat with a chord."""
    beats = meta["beats"]
    step = 60.0 / meta["tempo"]
    out = []
    for b in beats:
        mid = b + step / 2
        for s, e, c in meta["chords"]:
            if s <= mid < e:
                out.append((mid, c % 12))
                break
    return out


def beat_accuracy(beats, spans):
    right = 0
    for mid, root in beats:
        named = next((root_of(n) for n, s, e in spans if s <= mid < e), None)
        right += named == root
    return right / max(len(beats), 1)


def grid_fit(meta, reply):
    """How the beat grid `zib --analyze` found relates to the written beats: "on the beats",
    "half tempo", "double tempo", "off the beat" (same tempo, between the written beats) or "other".
    Its two-beat chord cells straddle every chord change when the grid is half tempo or off the beat."""
    written = 60.0 / meta["tempo"]
    found = 60.0 / reply["tempo"] if reply.get("tempo") else None
    if not found:
        return "other"
    ratio = written / found  # found beats per written beat
    beats = np.array(meta["beats"])
    grid = reply["firstBeat"] + found * np.arange(-8, int(beats[-1] / found) + 8)
    if ratio >= 1:  # every written beat should fall on a found beat
        phase = np.median([np.min(np.abs(grid - b)) for b in beats]) / written
    else:  # every found beat should fall on a written beat
        inside = grid[(grid >= beats[0]) & (grid <= beats[-1])]
        phase = np.median([np.min(np.abs(beats - g)) for g in inside]) / written if len(inside) else 1.0
    names = {1.0: "on the beats", 0.5: "half tempo", 2.0: "double tempo"}
    for r, name in names.items():
        if abs(ratio - r) < 0.03 * r:
            if phase < 0.15:
                return name
            return "off the beat" if r == 1.0 else "other"
    return "other"


FRAME_SECONDS = 512 / 22050
ROOT_NAMES = "C C# D D# E F F# G G# A A# B".split()  # as root_of reads them


def grid_ceiling(meta, labels, reply, sure=0.9):
    """The beat-level root accuracy that a chord model naming the written chord on every frame
    (at probability `sure`, the rest spread evenly) gets through the program's chord cells at the
    beat grid `zib --analyze` found: two beats a cell from the first downbeat, a cell confident
    when its mean log probability gives at least 0.35, and no chords at all unless confident
    cells cover two bars and half the cells. What the weights alone can reach on the song."""
    if not reply.get("tempo"):
        return 0.0
    beat = 60.0 / reply["tempo"]
    end = len(labels) * FRAME_SECONDS
    start = (reply.get("barPhase") or 0) * beat + reply["firstBeat"]
    start -= 2 * beat * np.ceil(max(start - 1e-6, 0.0) / (2 * beat))
    bounds = [max(t, 0.0) for t in np.arange(start, end - 1e-6, 2 * beat)] + [end]
    right_log, other_log = np.log(sure), np.log((1 - sure) / (vocab.NUM_CLASSES - 1))
    spans, confident_bars = [], 0.0
    for t0, t1 in zip(bounds[:-1], bounds[1:]):
        d, e = max(0, int(np.ceil(t0 / FRAME_SECONDS))), min(len(labels), int(np.ceil(t1 / FRAME_SECONDS)))
        written = labels[d:e][labels[d:e] >= 0]
        if d >= e or not len(written):
            continue
        share = np.bincount(written, minlength=vocab.NUM_CLASSES) / (e - d)
        mean = share * right_log + (1 - share) * other_log
        chord = int(np.argmax(mean))
        if np.exp(mean[chord]) >= 0.35:
            confident_bars += (t1 - t0) / (4 * beat)
        elif not spans:
            continue
        spans.append((ROOT_NAMES[chord % 12], t0, t1))
    if confident_bars < 2 or 2 * confident_bars / max(len(bounds) - 1, 1) < 0.5:
        spans = []
    return beat_accuracy(beat_roots(meta), spans)


def grouped_figures(rows, field):
    """Songs, songs with chords named and beat-level root accuracy per value of `field`."""
    out = {}
    for value in sorted({r[field] for r in rows}):
        group = [r for r in rows if r[field] == value]
        out[value] = {"songs": len(group), "named": sum(r["spans_named"] > 0 for r in group),
                      "beat_root_accuracy": sum(r["beat_root_accuracy"] * r["beats"] for r in group)
                      / max(sum(r["beats"] for r in group), 1)}
    return out


def arrangement_scores(net, songs, zib, audio_dir, work, essentia=False):
    """The three figures of every arranged held-out song, and their summary."""
    from concurrent.futures import ThreadPoolExecutor
    import tempfile
    os.makedirs(work, exist_ok=True)

    # Each evaluation writes its clips apart, so that runs side by side never read a half-written one.
    with tempfile.TemporaryDirectory(dir=work) as cafs:
        def analyse(s):
            mono = np.fromfile(os.path.join(audio_dir, s["file"]), dtype="<f4")
            caf = os.path.join(cafs, s["file"].replace(".f32", ".caf"))
            write_caf(caf, mono, s["rate"])
            return analyze_with_zib(zib, caf, len(mono) / s["rate"])

        with ThreadPoolExecutor(4) as pool:
            answers = list(pool.map(analyse, songs))
    rows = []
    for s, (reply, spans) in zip(songs, answers):
        logp = chord_log_probs(net, s["raw"])
        energy = s["raw"].sum(axis=0)
        counted = energy > 0.05 * np.nanmax(energy)
        best = np.exp(logp.max(axis=1))
        sure = counted & (best >= 0.45)
        labelled = s["labels"] >= 0
        pred = logp.argmax(axis=1)
        on = sure & labelled
        beats = beat_roots(s["meta"])
        rows.append({
            "song": s["file"][:-4], "meter": s["meta"]["meter"], "tempo": round(s["meta"]["tempo"], 1),
            "confident_share": float(sure.sum() / max(counted.sum(), 1)),
            "confident": bool(chords_confident(logp, s["raw"])),
            "confident_frame_accuracy": float((pred[on] == s["labels"][on]).mean()) if on.any() else None,
            "beat_root_accuracy": beat_accuracy(beats, spans),
            "beats": len(beats), "spans_named": len(spans), "key": (reply or {}).get("key"),
            "grid": grid_fit(s["meta"], reply),
            "grid_ceiling": grid_ceiling(s["meta"], s["labels"], reply),
        })
    summary = {
        "songs": len(rows),
        "clips_confident": sum(r["confident"] for r in rows) / len(rows),
        "clips_named": sum(r["spans_named"] > 0 for r in rows) / len(rows),
        "mean_confident_share": float(np.mean([r["confident_share"] for r in rows])),
        "beat_root_accuracy": sum(r["beat_root_accuracy"] * r["beats"] for r in rows)
        / max(sum(r["beats"] for r in rows), 1),
        "confident_frame_accuracy": float(np.mean([r["confident_frame_accuracy"] for r in rows
                                                   if r["confident_frame_accuracy"] is not None] or [0])),
        "grid_ceiling": sum(r["grid_ceiling"] * r["beats"] for r in rows) / max(sum(r["beats"] for r in rows), 1),
    }
    summary["by_meter"] = grouped_figures(rows, "meter")
    summary["by_grid"] = grouped_figures(rows, "grid")
    if essentia:
        summary["essentia"] = essentia_beat_scores(songs, audio_dir, work)
    return summary, rows


def figures_table(rows):
    """The three figures per song as a tab-separated table."""
    lines = ["song\tmeter\tbpm\tconfident share\tconfident\tframe accuracy on confident frames"
             "\tbeat root accuracy\tchords named\tbeat grid\tceiling at that grid"]
    for r in rows:
        acc = r["confident_frame_accuracy"]
        lines.append(f"{r['song']}\t{r['meter']}\t{r['tempo']:.0f}\t{r['confident_share']:.3f}\t"
                     f"{'yes' if r['confident'] else 'no'}\t{'-' if acc is None else f'{acc:.3f}'}\t"
                     f"{r['beat_root_accuracy']:.3f}\t{r['spans_named']}\t{r.get('grid', '-')}\t"
                     f"{r['grid_ceiling']:.3f}")
    return "\n".join(lines) + "\n"


def essentia_beat_scores(songs, audio_dir, work):
    """essentia.js's chords on the arranged songs: beat-level root accuracy and the major/minor
    frame accuracy as for the classic held-out set."""
    detected = run_essentia(songs, audio_dir, os.path.join(work, "essentia_arranged"))
    right = total = 0
    for s, d in zip(songs, detected):
        chords = [parse_essentia_chord(c) for c in d["chords"]]
        for mid, root in beat_roots(s["meta"]):
            i = min(int(mid / d["hop_seconds"]), len(chords) - 1)
            right += chords[i][0] == root
            total += 1
    frames = majmin_against(songs, detected)
    return {"beat_root_accuracy": right / max(total, 1), **frames}


def heldout_scores(net, songs):
    right = total = 0
    red_right = red_total = 0
    per_quality = np.zeros((7, 2))
    for s in songs:
        logp = chord_log_probs(net, s["raw"])
        s["pred"] = logp.argmax(axis=1)
        for t in np.where(s["labels"] >= 0)[0]:
            c, p = int(s["labels"][t]), int(s["pred"][t])
            total += 1
            right += c == p
            per_quality[c // 12] += (c == p, 1)
            rc = reduce_majmin(c)
            if rc is not None:
                red_total += 1
                red_right += rc == reduce_majmin(p)
    return {
        "frames": total,
        "accuracy": right / total,
        "majmin_frames": red_total,
        "majmin_accuracy": red_right / red_total,
        "per_quality": {vocab.QUALITIES[q][0] or "maj": per_quality[q, 0] / max(per_quality[q, 1], 1)
                        for q in range(7)},
    }


def parse_essentia_chord(name):
    """Essentia's chord text ("A#", "Bm", "Ebm") as (root, minor)."""
    minor = name.endswith("m")
    root_text = name[:-1] if minor else name
    base = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}[root_text[0]]
    for ch in root_text[1:]:
        base += 1 if ch == "#" else -1 if ch == "b" else 0
    return (base % 12, minor)


def run_essentia(songs, audio_dir, prefix):
    manifest = prefix + "_manifest.json"
    result_path = prefix + "_chords.json"
    with open(manifest, "w") as f:
        json.dump([{"file": os.path.join(audio_dir, s["file"]), "rate": s["rate"]} for s in songs], f)
    subprocess.run(["node", os.path.join(HERE, "essentia", "chords.js"), manifest, result_path], check=True)
    with open(result_path) as f:
        return json.load(f)


def essentia_scores(songs, audio_dir, work):
    began = time.time()
    detected = run_essentia(songs, audio_dir, os.path.join(work, "essentia"))
    seconds = time.time() - began
    return dict(majmin_against(songs, detected), seconds=seconds)


def majmin_against(songs, detected):
    right = total = red_right = red_total = 0
    for s, d in zip(songs, detected):
        chords = [parse_essentia_chord(c) for c in d["chords"]]
        for t in np.where(s["labels"] >= 0)[0]:
            i = min(int(round(t * 512 / 22050 / d["hop_seconds"])), len(chords) - 1)
            c = int(s["labels"][t])
            total += 1
            right += reduce_majmin(c) == chords[i] and c // 12 in (0, 1)
            rc = reduce_majmin(c)
            if rc is not None:
                red_total += 1
                red_right += rc == chords[i]
    return {"accuracy": right / total, "majmin_accuracy": red_right / red_total}


def probe_clip(notes, parts, seconds, tool, rate=44100, timbre=None, with_drums=False):
    song = gen_data.Song()
    song.duration = seconds
    song.notes = [(0.0, seconds, n, 90, "chord") for n in notes]
    song.parts = dict(parts)
    if with_drums:
        gen_data.add_drums(np.random.default_rng(3), song, 0.0, seconds, 0.5)
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        mid = os.path.join(tmp, "probe.mid")
        length = int((seconds + 1.0) * rate)
        gen_data.write_midi([song], [0.0], mid)
        audio = gen_data.render_fluidsynth(mid, rate, False, length)
    if timbre is not None:
        gen_data.render_additive(song, "chord", timbre, rate, 0.0, audio)
    audio = audio[: int(seconds * rate)]
    audio *= 0.5 / (np.abs(audio).max() + 1e-9)
    return features.compute(audio, rate, tool)


def probes(net, tool):
    triad = [60, 64, 67]
    organ = {"amps": np.array([1.0, 0.5, 0.3, 0.2, 0.1]) / 2.1, "detune": 2.0, "pluck": False, "decay": 1.0,
             "attack": 0.02, "release": 0.1, "inharm": 0.0}
    cases = {
        "C major, piano": ([60, 64, 67], {"chord": ("gm", 0)}, None),
        "C major, organ": (triad, {"chord": ("gm", 19)}, None),
        "C major, strings": (triad, {"chord": ("gm", 48)}, None),
        "C major, additive": (triad, {"chord": ("add", None)}, organ),
    }
    out = {}
    for name, (notes, parts, timbre) in cases.items():
        raw = probe_clip(notes, parts, 10.0, tool, timbre=timbre)
        logp = chord_log_probs(net, raw)
        out[name] = {"class0_share": float((logp.argmax(axis=1) == 0).mean()),
                     "confident": bool(chords_confident(logp, raw))}
    drums = probe_clip([], {"drums": ("gm", 0)}, 10.0, tool, with_drums=True)
    out["drums alone"] = {"confident": bool(chords_confident(chord_log_probs(net, drums), drums))}
    rng = np.random.default_rng(5)
    noise = (rng.standard_normal((441000, 2)) * 0.1).astype(np.float32)
    raw = features.compute(noise, 44100, tool)
    out["noise alone"] = {"confident": bool(chords_confident(chord_log_probs(net, raw), raw))}
    return out


def find_zib():
    for build in ("build", "build-release"):
        path = os.path.join(HERE, "..", "..", build, "src", "entry", "zib")
        if os.path.exists(path):
            return os.path.normpath(path)
    raise SystemExit("zib is not built: pass --zib")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--no-essentia", action="store_true")
    ap.add_argument("--zib", help="the program, for the arranged held-out songs (default: the build's)")
    ap.add_argument("--only", choices=["classic", "arranged"], help="one held-out set only")
    ap.add_argument("--arranged-set", default="arrange_heldout",
                    help="the arranged songs to score (arrange_valid chooses the output layer's sharpness)")
    args = ap.parse_args()
    torch.set_num_threads(4)
    net = goldens.nets_from_onnx(args.models)
    tool = features.find_tool()
    report = {"features": tool or "NumPy port"}
    if args.only != "arranged":
        songs = load_heldout(os.path.join(args.data, "heldout"))
        report["heldout_songs"] = len(songs)
        report["ours"] = heldout_scores(net, songs)
        if not args.no_essentia:
            report["essentia"] = essentia_scores(songs, os.path.join(args.data, "heldout_audio"), args.data)
        report["probes"] = probes(net, tool)
    arranged = load_heldout(os.path.join(args.data, args.arranged_set))
    if arranged and args.only != "classic":
        zib = args.zib or find_zib()
        summary, rows = arrangement_scores(net, arranged, zib, os.path.join(args.data, args.arranged_set + "_audio"),
                                           os.path.join(args.data, "arranged_eval" if args.arranged_set == "arrange_heldout"
                                                        else "arranged_eval_" + args.arranged_set),
                                           not args.no_essentia)
        report["arranged"] = summary
        with open(os.path.splitext(args.out)[0] + "_arranged_songs.json", "w") as f:
            json.dump(rows, f, indent=1, ensure_ascii=False)
        with open(os.path.splitext(args.out)[0] + "_arranged_songs.tsv", "w") as f:
            f.write(figures_table(rows))
    with open(args.out, "w") as f:
        json.dump(report, f, indent=1, ensure_ascii=False)
    print(json.dumps(report, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
