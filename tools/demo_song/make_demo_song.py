#!/usr/bin/python3
"""Composes the demo song (A minor, 120 BPM, 16 s) as MIDI and renders it with
FluidSynth to the exact WAV the program embeds. See README.md."""
import os
import struct
import subprocess
import sys
import tempfile
import wave
import array

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "assets", "demo", "demo_song.wav")
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE, FRAMES = 44100, 705600
PPQ, BPM = 480, 120

# One bar per chord, eight bars; notes as MIDI numbers.
CHORDS = [("A", [57, 60, 64], 45), ("F", [57, 60, 65], 41), ("C", [55, 60, 64], 48),
          ("G", [55, 59, 62], 43), ("A", [57, 60, 64], 45), ("F", [57, 60, 65], 41),
          ("G", [55, 59, 62], 43), ("A", [57, 60, 64], 45)]
# The melody, one entry per eighth note (None = rest), 8 per bar, 64 in all.
MELODY = [76, None, 74, 72, 74, None, 72, 69, 72, None, None, 69, 67, 69, None, None,
          77, None, 76, 74, 72, None, 74, 76, 72, None, None, None, 69, 72, 74, None,
          76, None, 79, 76, 74, None, 72, 74, 76, None, 74, 72, 69, None, None, None,
          74, None, 72, 71, 72, None, 74, 76, 69, None, None, None, None, None, None, None]


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track(events):
    """events: (tick, bytes) pairs; returns an MTrk chunk."""
    data, now = b"", 0
    for tick, msg in sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80)):
        data += vlq(tick - now) + msg
        now = tick
    data += b"\x00\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def note(events, ch, start, length, pitch, vel):
    events.append((start, bytes([0x90 | ch, pitch, vel])))
    events.append((start + length, bytes([0x80 | ch, pitch, 0])))


def compose():
    beat, bar = PPQ, 4 * PPQ
    tempo = [(0, b"\xff\x51\x03" + (60_000_000 // BPM).to_bytes(3, "big")),
             (0, b"\xff\x58\x04\x04\x02\x18\x08"), (0, b"\xff\x59\x02\x00\x01")]  # A minor
    ev = [(0, bytes([0xC0, 4])), (0, bytes([0xC1, 34])), (0, bytes([0xC2, 80])),
          (0, bytes([0xB0, 7, 90])), (0, bytes([0xB1, 7, 110])), (0, bytes([0xB2, 7, 80])),
          (0, bytes([0xB2, 10, 80])), (0, bytes([0xB0, 10, 48]))]
    for i, (_, tones, root) in enumerate(CHORDS):
        # The last chord is struck once and rings out over its whole bar.
        last = i == len(CHORDS) - 1
        for b in range(1 if last else 4):
            t = i * bar + b * beat
            length = 4 * beat if last else beat - 40
            for p in tones:
                note(ev, 0, t, length, p, 70 if b % 2 else 84)
            bass = root if b != 2 else root + 7
            note(ev, 1, t, 4 * beat if last else beat - 60, bass - 12 if bass > 40 else bass, 100)
    for k, p in enumerate(MELODY):
        if p is not None:
            note(ev, 2, k * beat // 2, beat // 2 - 20, p, 96)
    # Drums on channel 10 up to the last bar, which ends on one crash.
    for t in range(0, 7 * bar, beat // 2):
        pos = (t // (beat // 2)) % 8
        note(ev, 9, t, 60, 42, 70)
        if pos in (0, 4):
            note(ev, 9, t, 100, 36, 110)
        if pos in (2, 6):
            note(ev, 9, t, 100, 38, 100)
    note(ev, 9, 7 * bar, 200, 49, 100)
    note(ev, 9, 7 * bar, 100, 36, 110)
    header = b"MThd" + struct.pack(">IHHH", 6, 1, 2, PPQ)
    return header + track(tempo) + track(ev)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        mid, raw = os.path.join(tmp, "song.mid"), os.path.join(tmp, "raw.wav")
        with open(mid, "wb") as f:
            f.write(compose())
        subprocess.run(["fluidsynth", "-ni", "-g", "0.6", "-r", str(RATE), "-F", raw, "-T", "wav",
                        "-O", "s16", SOUNDFONT, mid], check=True, stdout=subprocess.DEVNULL)
        with wave.open(raw) as w:
            assert w.getframerate() == RATE and w.getnchannels() == 2 and w.getsampwidth() == 2
            pcm = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        pcm.byteswap()
    samples = list(pcm[: 2 * FRAMES]) + [0] * max(0, 2 * FRAMES - len(pcm))
    # Peak at -1 dBFS, then a fade over the last half second so the end is clean.
    peak = max(1, max(abs(s) for s in samples))
    gain = 0.891 * 32767 / peak
    fade = RATE // 2
    out = array.array("h")
    for i, s in enumerate(samples):
        frame = i // 2
        g = gain * min(1.0, (FRAMES - frame) / fade)
        out.append(max(-32768, min(32767, round(s * g))))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with wave.open(OUT, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(out.tobytes())
    size = os.path.getsize(OUT)
    assert size == 2_822_444, size
    print(f"{OUT}: {size} bytes")


if __name__ == "__main__":
    main()
