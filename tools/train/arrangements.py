"""Songs arranged the way people write them, for training and for the arrangement held-out set.

Where gen_data's classic songs voice every chord, these imply the harmony more often than
they state it: sections of four or eight bars, each with its own texture (melody and bass
with no chord instrument, arpeggios and broken chords, shell voicings, dyads, power chords
and open fifths, a pad under a moving melody, comping on the off-beats, on 2 and 4, bossa
or funk patterns), loud drums and percussion over quiet harmony, a melody louder than the
chords, counter-melodies, melody notes held across chord changes, pedal basses and
anticipated chords, in 4/4, 3/4 and 6/8, with swing. Frame labels stay the written harmony
(one class per frame); a drum break without harmony is NO_CHORD.

`make_song(rng, held_out)` returns a gen_data.Song; the held-out set draws its instruments
from every General MIDI program and kit, the training material never from the held-out
programs and kits of vocab.
"""

import numpy as np

import vocab

# Programs by role, across the General MIDI families.
HARMONY = (list(range(0, 8)) + list(range(8, 16)) + list(range(16, 24)) + list(range(24, 32))
           + list(range(40, 52)) + [52, 53, 54] + list(range(56, 64)) + list(range(80, 104))
           + [104, 105, 106, 107, 108])
BASS = list(range(32, 40)) + [42, 43, 58, 70, 87, 0, 1]
MELODY = ([0, 1, 4, 6, 8, 9, 10, 11, 12, 13, 16, 21, 22, 24, 25, 26, 27, 40, 41, 42, 52, 53, 54, 56, 57,
           59, 60, 61, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83,
           84, 85, 86, 104, 105, 106, 107, 108, 109, 110, 111])
KITS = [0, 8, 16, 24, 25, 32, 40, 48]
HELD_OUT_KITS = {8, 25, 48}

TEXTURES = ["full", "melody_bass", "arpeggio", "broken", "pad_melody", "offbeat", "backbeat",
            "bossa", "funk", "power"]


def pool(programs, held_out):
    if held_out:
        return list(programs)  # every family, the held-out programs included
    return [p for p in programs if p not in vocab.HELD_OUT_PROGRAMS]


class Grid:
    """Meter and timing: `beat` seconds per written beat, `subs` subdivisions per beat."""

    def __init__(self, rng):
        meter = rng.choice(["4/4", "3/4", "6/8"], p=[0.6, 0.2, 0.2])
        self.meter = meter
        if meter == "6/8":  # two dotted-quarter beats of three eighths
            self.beats_per_bar, self.subs = 2, 3
            self.beat = 60.0 / rng.uniform(40, 90)
        else:
            self.beats_per_bar, self.subs = (4 if meter == "4/4" else 3), 2
            self.beat = 60.0 / rng.uniform(60, 180)
        self.swing = rng.uniform(0.06, 0.17) if self.subs == 2 and rng.random() < 0.3 else 0.0
        self.bar = self.beat * self.beats_per_bar

    def time(self, beat_index, sub=0, of=None):
        """Start of subdivision `sub` (out of `of`, default subs) of a beat, swing applied."""
        of = of or self.subs
        frac = sub / of
        if self.swing and of == 2 and sub == 1:
            frac = 0.5 + self.swing
        if self.swing and of == 4 and sub % 2 == 1:
            frac += self.swing / 2
        return (beat_index + frac) * self.beat


def progression(rng, tonic, minor, grid, bars):
    """(start bar, length in bars, class) list covering `bars` bars."""
    weights = vocab.profile_weights(minor)
    out, bar, previous = [], 0.0, -1
    halves = grid.beats_per_bar == 4
    while bar < bars:
        c = vocab.draw_class(rng, weights, tonic, previous, in_key=0.8)
        length = float(rng.choice([0.5, 1, 1, 1, 2, 2] if halves else [1, 1, 1, 2, 2]))
        length = min(length, bars - bar)
        out.append((bar, length, c))
        previous = c
        bar += length
    return out


def chord_pcs(c):
    return [(c % 12 + i) % 12 for i in vocab.QUALITIES[c // 12][1]]


def place(pcs, low):
    """Pitch classes stacked upwards from the first one at or above `low`."""
    notes = [low + ((pcs[0] - low) % 12)]
    for pc in pcs[1:]:
        notes.append(notes[-1] + ((pc - notes[-1]) % 12 or 12))
    return notes


def voicing(rng, c, kind):
    intervals = vocab.QUALITIES[c // 12][1]
    root = c % 12
    pcs = chord_pcs(c)
    low = int(rng.integers(50, 64))
    if kind == "shell":  # root, third and seventh (or fifth for a triad)
        chosen = [pcs[0], pcs[1], pcs[3] if len(pcs) == 4 else pcs[2]]
        notes = place(chosen, low - 5)
        if rng.random() < 0.5:
            notes = notes[1:]  # rootless: the bass has it
    elif kind == "dyad":
        pair = [[pcs[1], pcs[2]], [pcs[0], pcs[1]], [pcs[1], pcs[-1]]][int(rng.integers(3))]
        notes = place(pair, low)
    elif kind == "power":
        if intervals[2] != 7:
            notes = place([pcs[0], pcs[1]], low)
        else:
            notes = place([root, (root + 7) % 12], low - 8)
            notes.append(notes[0] + 12)
    elif kind == "fifth":
        notes = place([root, (root + intervals[2]) % 12], low - 10)
    else:  # full: an inversion, close or open
        inversion = int(rng.integers(len(pcs)))
        notes = place(pcs[inversion:] + pcs[:inversion], low)
        if rng.random() < 0.3 and len(notes) >= 3:
            notes[1] += 12
    return sorted({n for n in notes if 40 <= n <= 88})


class Writer:
    """Adds notes to a song in bar/beat positions."""

    def __init__(self, song, grid, start):
        self.song, self.grid, self.start = song, grid, start

    def at(self, bar, beat=0.0, sub=0, of=None):
        b = bar * self.grid.beats_per_bar + beat
        whole = int(np.floor(b + 1e-9))
        return self.start + self.grid.time(whole, sub, of) + (b - whole) * self.grid.beat

    def note(self, t0, t1, pitch, vel, part):
        if t1 - t0 > 0.02:
            self.song.notes.append((t0, t1, int(pitch), int(np.clip(vel, 1, 127)), part))


def comp_part(rng, w, chords, texture, vel, part="chord"):
    """The chord instrument of one section; `chords` = (bar, bars, class, t0, t1)."""
    g = w.grid
    kind = {"power": "power"}.get(texture) or rng.choice(["full", "full", "shell", "dyad", "fifth"])
    anticipate = texture in ("offbeat", "funk", "full", "power") and rng.random() < 0.3
    for i, (bar, bars, c, t0, t1) in enumerate(chords):
        notes = voicing(rng, c, kind)
        beats = int(round(bars * g.beats_per_bar))
        if texture == "pad_melody":
            for n in notes:
                w.note(t0, t1, n, vel - 15, part)
            continue
        if texture in ("arpeggio", "broken"):
            of = g.subs * (2 if rng.random() < 0.4 and g.beat > 0.45 else 1)
            seq = notes + notes[-2:0:-1] if texture == "arpeggio" else (
                [notes[0], notes[-1], notes[len(notes) // 2], notes[-1]] if len(notes) >= 3 else notes)
            ring = rng.random() < 0.5
            k = 0
            for b in range(beats):
                for s in range(of):
                    t = w.at(bar, b, s, of)
                    if t >= t1 - 1e-6:
                        break
                    end = t1 if ring else min(t1, t + g.beat / of * rng.uniform(1.0, 2.0))
                    w.note(t, end, seq[k % len(seq)], vel - int(rng.integers(0, 12)), part)
                    k += 1
            continue
        hits = []  # (beat, sub, of, length in beats)
        if texture == "offbeat":
            hits = [(b, 1, 2, rng.uniform(0.15, 0.35)) for b in range(beats)]
        elif texture == "backbeat":
            hits = [(b, 0, 1, rng.uniform(0.3, 0.9)) for b in range(beats) if b % g.beats_per_bar != 0
                    and (g.beats_per_bar != 4 or b % 2 == 1)]
        elif texture == "bossa":
            pattern = [(0, 0), (1, 1), (3, 0), (2, 1)] if g.beats_per_bar == 4 else [(0, 0), (1, 1)]
            for bb in range(int(np.ceil(bars))):
                hits += [(bb * g.beats_per_bar + b, s, 2, 0.6) for b, s in pattern]
        elif texture == "funk":
            hits = [(b, s, 4, 0.2) for b in range(beats) for s in range(4) if rng.random() < 0.35]
        else:  # full / power: block chords on the beats or held
            if rng.random() < 0.4:
                hits = [(0, 0, 1, beats)]
            else:
                hits = [(b, 0, 1, rng.uniform(0.5, 1.0)) for b in range(beats)]
        for b, s, of, length in hits:
            t = w.at(bar, b, s, of)
            if t >= t1 - 1e-6:
                continue
            end = min(t + length * g.beat, t1)
            for n in notes:
                w.note(t, end, n, vel - int(rng.integers(0, 15)), part)
        if anticipate and i + 1 < len(chords):  # next chord an eighth early
            nxt = voicing(rng, chords[i + 1][2], kind)
            t = t1 - g.beat / 2
            for n in nxt:
                w.note(t, t1 + g.beat * 0.4, n, vel, part)


def bass_part(rng, w, chords, style, vel, pedal_pc):
    g = w.grid
    for i, (bar, bars, c, t0, t1) in enumerate(chords):
        root = c % 12
        pcs = chord_pcs(c)
        low = 28 + (root - 28) % 12
        if low > 45:
            low -= 12
        beats = int(round(bars * g.beats_per_bar))
        nxt_root = chords[i + 1][2] % 12 if i + 1 < len(chords) else root
        if style == "pedal":
            p = 28 + (pedal_pc - 28) % 12
            w.note(t0, t1, p, vel, "bass")
        elif style == "whole":
            w.note(t0, t1, low, vel, "bass")
        elif style == "walking":
            for b in range(beats):
                t = w.at(bar, b)
                if b == 0:
                    n = low
                elif b == beats - 1 and beats > 1:
                    target = 28 + (nxt_root - 28) % 12
                    n = target + int(rng.choice([-1, 1, -2]))
                else:
                    n = low + ((pcs[int(rng.integers(len(pcs)))] - root) % 12)
                w.note(t, min(t + g.beat * 0.9, t1), n, vel - int(rng.integers(0, 15)), "bass")
        elif style == "syncopated":
            for b in range(beats):
                for s in range(2):
                    if (b == 0 and s == 0) or rng.random() < 0.35:
                        t = w.at(bar, b, s, 2)
                        n = low if rng.random() < 0.7 else low + ((pcs[2] - root) % 12)
                        w.note(t, min(t + g.beat * 0.4, t1), n, vel, "bass")
        else:  # root_fifth
            for b in range(beats):
                if b % max(1, g.beats_per_bar // 2) == 0 or g.beats_per_bar == 3:
                    t = w.at(bar, b)
                    n = low if b % 2 == 0 else low + ((pcs[2] - root) % 12)
                    w.note(t, min(t + g.beat * 0.95, t1), n, vel, "bass")
        if style in ("syncopated", "root_fifth") and i + 1 < len(chords) and rng.random() < 0.25:
            t = t1 - g.beat / 2  # the next root anticipated
            w.note(t, t1 + g.beat * 0.4, 28 + (nxt_root - 28) % 12, vel, "bass")


def melody_part(rng, w, chords, tonic, minor, vel, part, low, high, slow=False):
    g = w.grid
    scale = [(tonic + s) % 12 for s in (vocab.MINOR_SCALE if minor else vocab.MAJOR_SCALE)]
    pitch = int(rng.integers(low + 4, high - 4))
    held = None
    for bar, bars, c, t0, t1 in chords:
        pcs = chord_pcs(c)
        t = t0
        if held is not None:  # a note held over the change: a non-chord tone for a while
            t = min(t1, t0 + g.beat * float(rng.choice([0.5, 1.0, 1.5])))
            w.note(held[0], t, held[1], held[2], part)
            held = None
        while t < t1 - 1e-6:
            choices = [2.0, 1.0] if slow else [0.5, 0.5, 1.0, 1.0, 1.5, 2.0]
            if g.subs == 3:
                choices = [1 / 3, 2 / 3, 1.0] if not slow else [1.0, 2.0]
            length = float(rng.choice(choices)) * g.beat
            if rng.random() < 0.15:  # a rest
                t += length
                continue
            pitch = int(np.clip(pitch + rng.integers(-4, 5), low, high))
            pool_pcs = pcs if rng.random() < 0.55 else scale
            pitch = min(range(pitch - 6, pitch + 7), key=lambda n: (n % 12 not in pool_pcs, abs(n - pitch)))
            v = vel - int(rng.integers(0, 20))
            if t + length >= t1 - 1e-6 and rng.random() < 0.3:
                held = (t, pitch, v)  # rings into the next chord
                break
            w.note(t, min(t + length * 0.95, t1 + 0.01), pitch, v, part)
            t += length
    if held is not None:
        w.note(held[0], held[0] + g.beat, held[1], held[2], part)


def drum_part(rng, w, start, end, style, vel):
    g = w.grid
    n_beats = int(np.ceil((end - start) / g.beat - 1e-6))
    hat = int(rng.choice([42, 42, 44, 46, 51]))
    for b in range(n_beats):
        pos = b % g.beats_per_bar
        t = w.at(0, b)
        if t >= end - 1e-3:
            break

        def hit(tt, note, v):
            if tt < end - 1e-3:
                w.note(tt, tt + 0.08, note, v - int(rng.integers(0, 20)), "drums")

        if style == "house":
            hit(t, 36, vel)
            hit(w.at(0, b, 1, 2), 46, vel - 25)
            if pos % 2 == 1:
                hit(t, 39, vel - 10)
        elif style == "funk":
            if pos == 0 or rng.random() < 0.3:
                hit(t, 36, vel)
            if pos % 2 == 1:
                hit(t, 38, vel)
            for s in range(4):
                hit(w.at(0, b, s, 4), 42, vel - 35)
        elif style == "one_drop":
            if pos == 2:
                hit(t, 36, vel)
                hit(t, 37, vel - 10)
            hit(w.at(0, b, 1, 2), hat, vel - 30)
        elif style == "bossa":
            if pos % 2 == 0:
                hit(t, 36, vel - 15)
            if rng.random() < 0.5:
                hit(w.at(0, b, 1, 2), 37, vel - 20)
            for s in range(2):
                hit(w.at(0, b, s, 2), 42, vel - 35)
        else:  # rock / waltz / 6/8
            if pos == 0 or (g.beats_per_bar == 4 and pos == 2):
                hit(t, 36, vel)
            if (g.beats_per_bar == 4 and pos % 2 == 1) or (g.beats_per_bar == 2 and pos == 1) or \
                    (g.beats_per_bar == 3 and pos > 0 and rng.random() < 0.5):
                hit(t, int(rng.choice([38, 40])), vel)
            for s in range(g.subs):
                hit(w.at(0, b, s), hat, vel - 30)
        if pos == 0 and b % (g.beats_per_bar * 8) == 0 and rng.random() < 0.4:
            hit(t, 49, vel - 10)


def percussion_part(rng, w, start, end, vel):
    g = w.grid
    kind = rng.choice(["shaker", "tambourine", "congas", "claps", "cowbell"])
    n_beats = int(np.ceil((end - start) / g.beat - 1e-6))
    for b in range(n_beats):
        for s in range(4 if kind == "shaker" else 2):
            t = w.at(0, b, s, 4 if kind == "shaker" else 2)
            if t >= end - 1e-3:
                continue
            if kind == "shaker":
                note = 70
            elif kind == "tambourine":
                if s or b % 2 == 0:
                    continue
                note = 54
            elif kind == "congas":
                if rng.random() < 0.4:
                    continue
                note = int(rng.choice([62, 63, 64]))
            elif kind == "claps":
                if s or b % 2 == 0:
                    continue
                note = 39
            else:
                if s:
                    continue
                note = 56
            w.note(t, t + 0.06, note, vel - int(rng.integers(0, 25)), "drums")


def make_song(rng, held_out, song):
    """Fills `song` (a gen_data.Song) with one arranged song; returns the beat times."""
    g = Grid(rng)
    tonic, minor = int(rng.integers(12)), rng.random() < 0.4
    drums = rng.random() < 0.8
    intro_bars = int(rng.integers(1, 3)) if drums and rng.random() < 0.3 else 0
    target_s = rng.uniform(20, 36)
    bars = max(4, int(round(target_s / g.bar)))
    bars = int(np.ceil(bars / 4) * 4)
    start = intro_bars * g.bar
    w = Writer(song, g, start)
    chords = progression(rng, tonic, minor, g, bars)
    spans = [(bar, n, c, w.at(bar), w.at(bar + n)) for bar, n, c in chords]
    end = spans[-1][4]
    song.duration = end
    if intro_bars:
        song.no_chord.append((0.0, start))

    pick = lambda programs: int(rng.choice(pool(programs, held_out)))  # noqa: E731
    song.parts = {"chord": ("gm", pick(HARMONY)), "bass": ("gm", pick(BASS)),
                  "melody": ("gm", pick(MELODY)), "pad": ("gm", pick(HARMONY)),
                  "counter": ("gm", pick(MELODY))}
    for part in ("chord", "melody", "pad"):
        if rng.random() < 0.15:
            import gen_data  # the additive timbres are the classic generator's
            song.parts[part] = ("add", gen_data.random_timbre(rng))
    kits = KITS if held_out else [k for k in KITS if k not in HELD_OUT_KITS]
    song.parts["drums"] = ("gm", int(rng.choice(kits)))
    loud_drums = rng.random() < 0.5
    song.volumes = {"chord": int(rng.integers(45, 100)), "pad": int(rng.integers(35, 80)),
                    "bass": int(rng.integers(70, 120)), "melody": int(rng.integers(85, 127)),
                    "counter": int(rng.integers(50, 95)),
                    "drums": int(rng.integers(100, 128) if loud_drums else rng.integers(60, 110))}

    pedal_pc = tonic if rng.random() < 0.6 else (tonic + 7) % 12
    drum_style = {"4/4": ["rock", "house", "funk", "one_drop", "bossa"], "3/4": ["rock"],
                  "6/8": ["rock"]}[g.meter]
    drum_style = str(rng.choice(drum_style))
    kept = []
    section = 0
    while section < bars:
        length = int(rng.choice([4, 8])) if bars - section >= 8 else bars - section
        sec = [s for s in spans if section <= s[0] < section + length]
        section += length
        if not sec:
            continue
        if drums and rng.random() < 0.08:  # a drum break of a bar or two: no harmony at all
            cut = 1 + int(rng.integers(2))
            gap = [x for x in sec if x[0] < sec[0][0] + cut]
            song.no_chord.append((gap[0][3], gap[-1][4]))
            sec = sec[len(gap):]
            if not sec:
                continue
        kept += sec
        texture = str(rng.choice(TEXTURES))
        comp_vel = int(rng.integers(40, 80))
        if texture != "melody_bass":
            comp_part(rng, w, sec, texture, comp_vel)
        if texture in ("offbeat", "backbeat", "funk", "bossa") and rng.random() < 0.4:
            comp_part(rng, w, sec, "pad_melody", comp_vel - 10, part="pad")
        bass_style = str(rng.choice(["whole", "walking", "syncopated", "root_fifth", "pedal"],
                                    p=[0.2, 0.2, 0.25, 0.25, 0.1]))
        if rng.random() < 0.93 or texture == "melody_bass":
            bass_part(rng, w, sec, bass_style, int(rng.integers(75, 115)), pedal_pc)
        if texture in ("melody_bass", "pad_melody") or rng.random() < 0.75:
            melody_part(rng, w, sec, tonic, minor, int(rng.integers(85, 125)), "melody", 62, 88)
        if rng.random() < 0.3:
            melody_part(rng, w, sec, tonic, minor, int(rng.integers(55, 90)), "counter", 52, 72, slow=True)
    song.chords = [(t0, t1, c) for _, _, c, t0, t1 in kept]
    if drums:
        from_zero = Writer(song, g, 0.0)
        drum_part(rng, from_zero, 0.0, end, drum_style, int(rng.integers(90, 127)))
        if rng.random() < 0.4:
            percussion_part(rng, from_zero, 0.0, end, int(rng.integers(60, 110)))
    used = {p for *_, p in song.notes}
    song.parts = {p: v for p, v in song.parts.items() if p in used}
    beats = [start + k * g.beat for k in range(int(round((end - start) / g.beat)))]
    return {"beats": beats, "meter": g.meter, "tempo": 60.0 / g.beat, "swing": g.swing,
            "tonic": tonic, "minor": bool(minor)}
