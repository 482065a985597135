"""Synthetic chord material for the spectrum and chord models.

Each song: a progression in a random key and tempo (60-180 BPM) drawn from the chord
profiles of major and minor keys mixed with uniform draws over all 84 classes; voicings
with inversions, open and close positions and doublings; a bass line, a melody, drums
and noise. Parts are written as MIDI (mido) and rendered by FluidSynth with the General
MIDI sound font, or played by additive-synthesis timbres. Several songs share one render
call and are cut apart again; each song is one clip for the features.

The arrange* splits hold songs arranged as people write them instead (arrangements.py):
harmony implied by melody, bass, arpeggios and sparse comping, loud drums, other meters.

Output per shard: raw spectrogram frames of all songs (84 x total), frame labels
(class 0..83, MASKED or NO_CHORD) and song offsets, in an .npz file; for arranged songs also
the written chords and beats in clip seconds (meta, JSON per song).

    /usr/bin/python3 gen_data.py --out /work/train-data/train --split train --shards 40 --songs 28
"""

import argparse
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import arrangements  # noqa: E402
import features  # noqa: E402
import vocab  # noqa: E402

SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TRAIN_KITS = [0, 16, 24, 32, 40]
HELD_OUT_KITS = [8, 25, 48]
FRAME_SECONDS = features.HOP / features.ANALYSIS_RATE


class Song:
    def __init__(self):
        self.notes = []      # (start, end, pitch, velocity, part)
        self.chords = []     # (start, end, class)
        self.no_chord = []   # (start, end): drums or noise without harmony
        self.parts = {}      # part -> ("gm", program) or ("add", timbre)
        self.volumes = {}    # part -> MIDI channel volume (0-127); none: the default
        self.duration = 0.0
        self.noise_only = False


def random_timbre(rng):
    """An additive timbre: harmonic amplitudes, detune and envelope."""
    count = int(rng.integers(3, 24))
    k = np.arange(1, count + 1)
    amps = k ** -rng.uniform(0.5, 2.5)
    amps[1::2] *= rng.uniform(0.1, 1.0)  # even harmonics
    amps *= rng.uniform(0.6, 1.0, size=count)
    return {
        "amps": amps / amps.sum(),
        "detune": rng.uniform(0, 9),
        "pluck": rng.random() < 0.5,
        "decay": rng.uniform(0.3, 3.0),
        "attack": rng.uniform(0.003, 0.08),
        "release": rng.uniform(0.04, 0.3),
        "inharm": rng.choice([0.0, 0.0, rng.uniform(1e-5, 4e-4)]),
    }


def voice_chord(rng, root, intervals, style):
    """Upper-structure MIDI notes (48-84) of one chord: an inversion in close or open position."""
    pcs = [(root + i) % 12 for i in intervals]
    if len(pcs) == 4 and intervals[2] == 7 and rng.random() < 0.15:
        pcs = [pcs[0], pcs[1], pcs[3]]  # a perfect fifth may be left out of a seventh chord
    inversion = int(rng.integers(len(pcs)))
    order = pcs[inversion:] + pcs[:inversion]
    low = int(rng.integers(48, 67))
    notes = [low + ((order[0] - low) % 12)]
    for pc in order[1:]:
        notes.append(notes[-1] + ((pc - notes[-1]) % 12 or 12))
    if style == "open" and len(notes) >= 3:
        notes[1] += 12
        notes.sort()
    if rng.random() < 0.3:
        notes.append(notes[0] + 12)
    notes = [n for n in notes if 48 <= n <= 84] or [low + ((pcs[0] - low) % 12)]
    return sorted(set(notes))


def bass_note(rng, root, intervals):
    r = rng.random()
    if r < 0.72:
        pc = root
    elif r < 0.86:
        pc = (root + intervals[1]) % 12
    elif r < 0.95 or len(intervals) < 4:
        pc = (root + intervals[2]) % 12
    else:
        pc = (root + intervals[3]) % 12
    choices = [n for n in range(28, 53) if n % 12 == pc]
    return int(rng.choice(choices)), pc


def draw_progression(rng, tonic, minor, beat, length):
    weights = vocab.profile_weights(minor)
    chords, t, previous = [], 0.0, -1
    while t < length:
        c = vocab.draw_class(rng, weights, tonic, previous, in_key=0.5)
        beats = int(rng.choice([1, 2, 2, 3, 4, 4, 4, 6, 8]))
        duration = max(beats * beat, 0.5)
        chords.append((t, t + duration, c))
        previous = c
        t += duration
    return chords


def add_chord_part(rng, song, chords, beat, pattern, voicing):
    for start, end, c in chords:
        root, quality = c % 12, c // 12
        notes = voice_chord(rng, root, vocab.QUALITIES[quality][1], voicing)
        vel = int(rng.integers(55, 110))
        if pattern == "sustain":
            for n in notes:
                song.notes.append((start, end, n, vel, "chord"))
        elif pattern in ("repeat", "strum"):
            step = beat * rng.choice([0.5, 1.0, 1.0, 2.0])
            t = start
            while t < end - 1e-6:
                stop = min(t + step * rng.uniform(0.7, 1.0), end)
                for i, n in enumerate(notes):
                    offset = i * rng.uniform(0.008, 0.03) if pattern == "strum" else 0.0
                    if t + offset < stop:
                        song.notes.append((t + offset, stop, n, max(30, vel - int(rng.integers(0, 20))), "chord"))
                t += step
        else:  # arpeggio, notes ring until the chord changes
            step = beat * rng.choice([0.25, 0.5, 0.5])
            seq = notes + notes[-2:0:-1] if rng.random() < 0.5 else notes
            t, i = start, 0
            while t < end - 1e-6:
                song.notes.append((t, end, seq[i % len(seq)], vel, "chord"))
                t += step
                i += 1


def add_bass_part(rng, song, chords, beat):
    style = rng.choice(["whole", "beats", "root_fifth", "octaves"])
    for start, end, c in chords:
        intervals = vocab.QUALITIES[c // 12][1]
        note, pc = bass_note(rng, c % 12, intervals)
        vel = int(rng.integers(60, 110))
        if style == "whole":
            song.notes.append((start, end, note, vel, "bass"))
            continue
        t, i = start, 0
        while t < end - 1e-6:
            n = note
            if style == "root_fifth" and i % 2 == 1 and pc == c % 12:
                n = note + intervals[2] if note + intervals[2] <= 55 else note + intervals[2] - 12
            if style == "octaves" and i % 2 == 1 and note + 12 <= 64:
                n = note + 12
            song.notes.append((t, min(t + beat * 0.9, end), n, vel, "bass"))
            t += beat
            i += 1


def add_melody(rng, song, chords, beat, tonic, minor):
    scale = vocab.MINOR_SCALE if minor else vocab.MAJOR_SCALE
    pitch = int(rng.integers(64, 80))
    for start, end, c in chords:
        chord_pcs = [(c % 12 + i) % 12 for i in vocab.QUALITIES[c // 12][1]]
        t = start
        while t < end - 1e-6:
            step = beat * rng.choice([0.5, 1.0, 1.0, 2.0])
            if rng.random() < 0.8:
                pitch = int(np.clip(pitch + rng.integers(-4, 5), 60, 90))
                if rng.random() < 0.6:  # mostly chord tones, sometimes passing scale notes
                    pcs = chord_pcs
                else:
                    pcs = [(tonic + s) % 12 for s in scale]
                best = min(range(pitch - 6, pitch + 7), key=lambda n: (n % 12 not in pcs, abs(n - pitch)))
                pitch = best
                song.notes.append((t, min(t + step * 0.95, end), pitch, int(rng.integers(45, 95)), "melody"))
            t += step


def add_drums(rng, song, start, end, beat):
    t, i = start, 0
    fill = rng.random() < 0.5
    while t < end - 1e-6:
        if i % 4 in (0, 2) or (fill and rng.random() < 0.1):
            song.notes.append((t, t + 0.1, 36, int(rng.integers(80, 120)), "drums"))
        if i % 4 in (1, 3):
            song.notes.append((t, t + 0.1, int(rng.choice([38, 40, 39])), int(rng.integers(70, 115)), "drums"))
        hat = int(rng.choice([42, 42, 44, 46, 51]))
        for half in (0.0, 0.5):
            song.notes.append((t + half * beat, t + half * beat + 0.05, hat, int(rng.integers(40, 90)), "drums"))
        if i % 16 == 0 and rng.random() < 0.3:
            song.notes.append((t, t + 0.5, 49, 90, "drums"))
        t += beat
        i += 1


def make_song(rng, held_out):
    song = Song()
    tempo = rng.uniform(60, 180)
    beat = 60.0 / tempo
    tonic, minor = int(rng.integers(12)), rng.random() < 0.4
    kind = rng.random()
    drums = rng.random() < 0.5
    if kind < 0.05:  # drums or noise alone
        song.duration = rng.uniform(8, 20)
        if rng.random() < 0.7:
            add_drums(rng, song, 0.0, song.duration, beat)
        song.no_chord.append((0.0, song.duration))
        song.parts["drums"] = ("gm", int(rng.choice(HELD_OUT_KITS if held_out else TRAIN_KITS)))
        song.noise_only = True
        return song
    song.noise_only = False
    intro = 0.0
    if drums and rng.random() < 0.3:
        intro = beat * 4 * int(rng.integers(1, 3))
        song.no_chord.append((0.0, intro))
    length = rng.uniform(16, 30)
    chords = draw_progression(rng, tonic, minor, beat, length)
    chords = [(s + intro, e + intro, c) for s, e, c in chords]
    # an occasional rest: no harmony for that chord's span
    kept = []
    for s, e, c in chords:
        if rng.random() < 0.04:
            if drums:
                song.no_chord.append((s, e))
        else:
            kept.append((s, e, c))
    chords = kept
    song.chords = chords
    song.duration = (chords[-1][1] if chords else intro + length)
    pattern = rng.choice(["sustain", "repeat", "strum", "arpeggio"], p=[0.3, 0.25, 0.2, 0.25])
    add_chord_part(rng, song, chords, beat, pattern, rng.choice(["close", "open"]))
    pick = lambda pool: int(rng.choice(vocab.program_pool(pool, held_out)))  # noqa: E731
    song.parts["chord"] = ("add", random_timbre(rng)) if rng.random() < 0.2 else ("gm", pick(vocab.HARMONY_PROGRAMS))
    if rng.random() < 0.4 and pattern != "sustain":  # a second harmony instrument holding the chord
        for s, e, c in chords:
            for n in voice_chord(rng, c % 12, vocab.QUALITIES[c // 12][1], "close"):
                song.notes.append((s, e, n, int(rng.integers(35, 70)), "pad"))
        song.parts["pad"] = ("add", random_timbre(rng)) if rng.random() < 0.3 else ("gm", pick(vocab.HARMONY_PROGRAMS))
    if rng.random() < 0.8:
        add_bass_part(rng, song, chords, beat)
        song.parts["bass"] = ("add", random_timbre(rng)) if rng.random() < 0.15 else ("gm", pick(vocab.BASS_PROGRAMS))
    if rng.random() < 0.55:
        add_melody(rng, song, chords, beat, tonic, minor)
        song.parts["melody"] = ("add", random_timbre(rng)) if rng.random() < 0.2 else ("gm", pick(vocab.MELODY_PROGRAMS))
    if drums:
        add_drums(rng, song, 0.0, song.duration, beat)
        song.parts["drums"] = ("gm", int(rng.choice(HELD_OUT_KITS if held_out else TRAIN_KITS)))
    return song


CHANNELS = {"chord": 0, "pad": 1, "bass": 2, "melody": 3, "counter": 4, "drums": 9}
# Splits: (seed base, arranged songs rather than classic ones, held-out instruments).
SPLITS = {"train": (1000, False, False), "valid": (500000, False, False), "heldout": (900000, False, True),
          "arrange": (2000000, True, False), "arrange_valid": (2500000, True, False),
          "arrange_heldout": (2900000, True, True)}


def write_midi(songs, offsets, path):
    """All GM parts of all songs in one file; 1 tick = 1/960 s."""
    events = []
    for song, off in zip(songs, offsets):
        for part, (kind, program) in song.parts.items():
            if kind == "gm":
                events.append((off - 0.05, 0, mido.Message("program_change", channel=CHANNELS[part], program=program)))
            if part in song.volumes:
                events.append((off - 0.05, 0, mido.Message("control_change", channel=CHANNELS[part], control=7,
                                                            value=song.volumes[part])))
        for start, end, pitch, vel, part in song.notes:
            if song.parts.get(part, ("add",))[0] != "gm":
                continue
            ch = CHANNELS[part]
            events.append((off + start, 2, mido.Message("note_on", channel=ch, note=pitch, velocity=vel)))
            events.append((off + end, 1, mido.Message("note_off", channel=ch, note=pitch, velocity=0)))
        for ch in range(16):
            events.append((off + song.duration + 0.3, 1, mido.Message("control_change", channel=ch, control=123, value=0)))
    events.sort(key=lambda e: (e[0], e[1]))
    mid = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=500000))
    now = 0
    for t, _, msg in events:
        tick = max(0, int(round(t * 960)))
        track.append(msg.copy(time=tick - now))
        now = tick
    mid.save(path)


def render_fluidsynth(mid_path, rate, reverb, length):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.wav")
        subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.4", "-r", str(rate), "-R", str(int(reverb)),
                        "-C", str(int(reverb)), "-F", out, SOUND_FONT, mid_path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(out) as w:
            data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, 2)
    audio = np.zeros((length, 2), dtype=np.float32)
    n = min(length, len(data))
    audio[:n] = data[:n] / 32768.0
    return audio


def render_additive(song, part, timbre, rate, offset, audio):
    table_size = 4096
    phase = np.arange(table_size) / table_size
    velocity_gain = 0.25
    for start, end, pitch, vel, p in song.notes:
        if p != part:
            continue
        f0 = 440.0 * 2 ** ((pitch - 69) / 12)
        tail = timbre["release"]
        n = int((end - start + tail) * rate)
        if n <= 0:
            continue
        t = np.arange(n) / rate
        wave_out = np.zeros(n, dtype=np.float64)
        for detune in (-timbre["detune"], timbre["detune"]):
            f = f0 * 2 ** (detune / 1200)
            ks = np.arange(1, len(timbre["amps"]) + 1)
            freqs = f * ks * np.sqrt(1 + timbre["inharm"] * ks ** 2)
            ok = freqs < 0.45 * rate
            table = (timbre["amps"][ok][:, None] * np.sin(2 * np.pi * np.outer(freqs[ok] / f, phase))).sum(axis=0)
            idx = ((f * t * table_size) % table_size).astype(np.int64)
            wave_out += table[idx] * 0.5
        hold = end - start
        env = np.minimum(t / timbre["attack"], 1.0)
        if timbre["pluck"]:
            env *= np.exp(-t / timbre["decay"])
        env *= np.where(t > hold, np.maximum(0.0, 1 - (t - hold) / tail), 1.0)
        a = int((offset + start) * rate)
        b = min(a + n, len(audio))
        if b <= a:
            continue
        sig = (wave_out * env)[: b - a] * (vel / 127.0) * velocity_gain * (song.volumes.get(part, 100) / 100) ** 2
        audio[a:b, 0] += sig
        audio[a:b, 1] += sig


def frame_labels(song, frames, lead):
    """Label of each frame of the song's clip (the clip starts `lead` seconds before the song)."""
    labels = np.full(frames, vocab.MASKED, dtype=np.int16)
    times = np.arange(frames) * FRAME_SECONDS - lead
    for s, e in song.no_chord:
        labels[(times >= s) & (times < e)] = vocab.NO_CHORD
    for s, e, c in song.chords:
        labels[(times >= s + 0.03) & (times < e)] = c
    return labels


def sounding_class(song, start, end, c):
    """The written chord as the parts sound it: a seventh that no part plays over the chord's
    span is not heard, so the label is its triad (7 and maj7 -> major, m7 -> m, m7♭5 -> °)."""
    quality, root = c // 12, c % 12
    intervals = vocab.QUALITIES[quality][1]
    if len(intervals) < 4:
        return c
    seventh = (root + intervals[3]) % 12
    if any(n[2] % 12 == seventh and n[0] < end and n[1] > start for n in song.notes if n[4] != "drums"):
        return c
    return vocab.class_of({2: 0, 3: 0, 4: 1, 6: 5}[quality], root)


def make_arranged_song(rng, held_out):
    song = Song()
    song.meta = arrangements.make_song(rng, held_out, song)
    song.chords = [(s, e, sounding_class(song, s, e, c)) for s, e, c in song.chords]
    return song


def make_clip(rng, held_out, songs_per_clip, tool, keep_audio=False, arranged=False):
    rate = int(rng.choice([44100, 48000]))
    make = make_arranged_song if arranged else make_song
    songs = [make(rng, held_out) for _ in range(songs_per_clip)]
    offsets, t = [], 1.0
    for s in songs:
        offsets.append(t)
        t += s.duration + 2.0
    length = int((t + 1.0) * rate)
    with tempfile.TemporaryDirectory() as tmp:
        mid = os.path.join(tmp, "clip.mid")
        write_midi(songs, offsets, mid)
        audio = render_fluidsynth(mid, rate, rng.random() < 0.6, length)
    for song, off in zip(songs, offsets):
        for part, (kind, timbre) in song.parts.items():
            if kind == "add":
                render_additive(song, part, timbre, rate, off, audio)
    results = []
    for song, off in zip(songs, offsets):
        lead = rng.uniform(0.0, 0.8)
        a = int(max(0.0, off - lead) * rate)
        b = min(len(audio), int((off + song.duration + rng.uniform(0.2, 1.0)) * rate))
        clip = audio[a:b].copy()
        signal_rms = float(np.sqrt(np.mean(clip ** 2)) + 1e-9)
        if song.noise_only or rng.random() < 0.35:
            snr_db = rng.uniform(-5, 5) if song.noise_only else rng.uniform(12, 40)
            noise = rng.standard_normal((len(clip), 2)).astype(np.float32)
            if rng.random() < 0.5:  # pinkish: a one-pole low-pass
                from scipy.signal import lfilter
                noise = lfilter([0.1], [1, -0.9], noise, axis=0).astype(np.float32)
            noise *= signal_rms / (float(np.sqrt(np.mean(noise ** 2))) + 1e-12) * 10 ** (-snr_db / 20)
            if song.noise_only and not any(n[4] == "drums" for n in song.notes):
                noise *= 0.05
            clip += noise
        peak = float(np.abs(clip).max()) + 1e-9
        clip *= rng.uniform(0.05, 0.95) / peak
        raw = features.compute(clip, rate, tool)
        mono = features.mono(clip) if keep_audio else None
        lead = off - a / rate
        meta = None
        if arranged:  # what the arrangement evaluation compares the analysis with
            meta = dict(song.meta, lead=lead, chords=[(s + lead, e + lead, c) for s, e, c in song.chords],
                        beats=[b + lead for b in song.meta["beats"]])
        results.append((raw, frame_labels(song, raw.shape[1], lead), rate, mono, meta))
    return results


def make_shard(args):
    out, split, shard, songs, clips_per_song, tool, audio_dir = args
    path = os.path.join(out, f"shard_{shard:03d}.npz")
    if os.path.exists(path) and not audio_dir:
        return path
    seed, arranged, held_out = SPLITS[split]
    rng = np.random.default_rng(seed + shard)
    feats, labels, offsets, rates, metas = [], [], [0], [], []
    for _ in range(songs // clips_per_song):
        for raw, lab, rate, mono, meta in make_clip(rng, held_out, clips_per_song, tool, bool(audio_dir),
                                                    arranged):
            if audio_dir:  # mono at the clip's rate, for the comparison with other chord detectors
                mono.astype("<f4").tofile(os.path.join(audio_dir, f"shard_{shard:03d}_song_{len(rates):02d}.f32"))
            rates.append(rate)
            feats.append(raw)
            labels.append(lab)
            offsets.append(offsets[-1] + raw.shape[1])
            metas.append(json.dumps(meta))
    tmp = path + ".tmp.npz"
    extra = {"meta": np.array(metas)} if arranged else {}
    np.savez(tmp, feats=np.concatenate(feats, axis=1), labels=np.concatenate(labels),
             offsets=np.array(offsets, dtype=np.int64), rates=np.array(rates, dtype=np.int64), **extra)
    os.replace(tmp, path)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--split", choices=list(SPLITS), default="train")
    ap.add_argument("--shards", type=int, default=40)
    ap.add_argument("--songs", type=int, default=28, help="songs per shard")
    ap.add_argument("--songs-per-render", type=int, default=4)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--numpy-features", action="store_true", help="do not use the C++ feature tool")
    ap.add_argument("--audio-dir", help="also keep each song's mono audio here (as .f32 at its rate)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tool = None if args.numpy_features else features.find_tool()
    print(f"features: {tool or 'NumPy port'}", flush=True)
    if args.audio_dir:
        os.makedirs(args.audio_dir, exist_ok=True)
    jobs = [(args.out, args.split, i, args.songs, args.songs_per_render, tool, args.audio_dir)
            for i in range(args.shards)]
    with multiprocessing.Pool(args.jobs) as pool:
        for path in pool.imap_unordered(make_shard, jobs):
            print(path, flush=True)


if __name__ == "__main__":
    main()
