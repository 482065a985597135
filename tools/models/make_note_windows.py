#!/usr/bin/python3
"""Writes the three note-model test windows (43,844 float32 samples at 22,050 Hz):
white noise, silence and a piano C major triad (C4 E4 G4) rendered by FluidSynth with
the General MIDI sound font, then runs note_reference.js on them.
Run: /usr/bin/python3 tools/models/make_note_windows.py
"""
import os
import struct
import subprocess
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = os.path.join(ROOT, "tests", "fixtures", "nn", "note")
N = 43844
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
CHORD = [60, 64, 67]


def midi_file(path):
    events = b""
    for note in CHORD:
        events += b"\x00" + bytes([0x90, note, 100])
    events += b"\x8b\x20" + bytes([0x80, CHORD[0], 0])  # 1440 ticks (1.5 s) later
    for note in CHORD[1:]:
        events += b"\x00" + bytes([0x80, note, 0])
    events += b"\x00\xff\x2f\x00"
    track = b"MTrk" + struct.pack(">I", len(events)) + events
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480)
    with open(path, "wb") as f:
        f.write(header + track)


def chord_window():
    with tempfile.TemporaryDirectory() as tmp:
        mid, wav = os.path.join(tmp, "chord.mid"), os.path.join(tmp, "chord.wav")
        midi_file(mid)
        subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.8", "-r", "22050", "-F", wav, SOUNDFONT, mid],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(wav) as w:
            frames = np.frombuffer(w.readframes(w.getnframes()), np.int16).reshape(-1, w.getnchannels())
    mono = frames.astype(np.float32).mean(axis=1) / 32768.0
    out = np.zeros(N, np.float32)
    out[:min(N, len(mono))] = mono[:N]
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(440)
    windows = {"noise": (rng.standard_normal(N) * 0.1).astype(np.float32),
               "silence": np.zeros(N, np.float32),
               "chord": chord_window()}
    files = []
    for name, samples in windows.items():
        path = os.path.join(OUT, name + ".bin")
        samples.tofile(path)
        files.append(path)
    subprocess.run(["node", os.path.join(HERE, "note_reference.js"),
                    os.path.join(ROOT, "assets", "models", "note_model.onnx"), OUT] + files, check=True)


if __name__ == "__main__":
    main()
