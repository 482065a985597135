"""Model input features of a stereo clip: mono mix-down, resampling to 22,050 Hz, the
semitone spectrogram (84 rows, MIDI 24-107, hop 512) and the log1p(100 x / peak) scaling.

The program's own C++ code computes these at run time; `compute` runs the small C++ tool
built from that code (target `train_features`) when it is found, so training sees exactly
what run time sees. The NumPy version here follows the same steps and is kept to check
the tool and for machines without a build.
"""

import math
import os
import subprocess
import tempfile

import numpy as np

ANALYSIS_RATE = 22050
HOP = 512
ROWS = 84
BANDS = ((24, 47, 16384), (48, 71, 8192), (72, 107, 4096))


def round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def mono(stereo):
    """(left + right) x 0.5 in 32-bit floats; stereo is [frames, 2]."""
    s = np.asarray(stereo, dtype=np.float32)
    return ((s[:, 0] + s[:, 1]) * np.float32(0.5)).astype(np.float32)


def _bessel_i0(x):
    total, term, k = 1.0, 1.0, 1
    while term > total * 1e-12:
        term = term * (x / (2 * k)) ** 2
        k += 1
        total += term
    return total


def resample_to_22050(x, rate):
    x = np.asarray(x, dtype=np.float32)
    if len(x) == 0:
        return x.copy()
    if rate == 22050.0:
        return x.copy()
    r = round_half_away(rate)
    g = math.gcd(r, ANALYSIS_RATE)
    phases, step = ANALYSIS_RATE // g, r // g
    n_out = len(x) * ANALYSIS_RATE // r
    h = (min(r, ANALYSIS_RATE) / r) * 0.45 * 2
    half = 6.0 / h
    reach = math.ceil(half)
    i0_beta = _bessel_i0(7.4)
    offsets = np.arange(-reach, reach + 1, dtype=np.float64)
    bank = np.zeros((phases, 2 * reach + 1), dtype=np.float32)
    for p in range(phases):
        row = np.zeros(2 * reach + 1)
        for k, w in enumerate(offsets):
            d = w - p / phases
            if abs(d) >= half:
                continue
            hd = h * d
            sinc = h if hd == 0 else h * math.sin(math.pi * hd) / (math.pi * hd)
            row[k] = sinc * _bessel_i0(7.4 * math.sqrt(1 - (d / half) ** 2)) / i0_beta
        bank[p] = (row / row.sum()).astype(np.float32)
    j = np.arange(n_out, dtype=np.int64)
    q = (j * step) // phases
    p = j * step - q * phases
    padded = np.concatenate([np.zeros(reach, np.float32), x, np.zeros(reach + 1, np.float32)])
    y = np.zeros(n_out, dtype=np.float32)
    for k in range(2 * reach + 1):
        y += padded[q + k] * bank[p, k]
    return y


def semitone_bins(note, n):
    f = 440.0 * 2.0 ** ((note - 69) / 12.0)
    v = n / 22050.0
    lo = math.ceil(f * 0.9799861963573794 * v)
    hi = math.floor(f * 1.0204225362734822 * v) + 1
    if lo >= hi:
        lo = round_half_away(f * v)
        hi = lo + 1
    return lo, hi


def semitone_spectrogram(x):
    x = np.asarray(x, dtype=np.float32)
    frames = len(x) // HOP + 1
    out = np.zeros((ROWS, frames), dtype=np.float32)
    for first, last, n in BANDS:
        j = np.arange(n)
        window = (0.5 - 0.5 * np.cos(2 * np.pi * j / n)).astype(np.float32)
        total = np.float32(0)
        for w in window:  # 32-bit sum in order
            total = np.float32(total + w)
        scale = np.float32(1) / total
        padded = np.concatenate([np.zeros(n // 2, np.float32), x, np.zeros(n // 2 + HOP, np.float32)])
        view = np.lib.stride_tricks.sliding_window_view(padded, n)[::HOP][:frames]
        ranges = [semitone_bins(m, n) for m in range(first, last + 1)]
        for a in range(0, frames, 256):
            block = view[a:a + 256] * window
            spec = np.fft.rfft(block, axis=1)
            mag = np.hypot(spec.real.astype(np.float32), spec.imag.astype(np.float32)) * scale
            for m, (lo, hi) in zip(range(first, last + 1), ranges):
                out[m - 24, a:a + 256] = np.maximum(mag[:, lo:hi].max(axis=1), 0)
    return out


def scale_log1p(values):
    """log1p(x x 100 / peak), peak over the whole spectrogram (at least 1e-9)."""
    v = np.asarray(values, dtype=np.float32)
    finite = v[~np.isnan(v)]
    peak = np.float32(finite.max()) if finite.size else np.float32(-np.inf)
    if not peak > 1e-9:
        peak = np.float32(1e-9)
    return np.log1p((v * np.float32(100)) / peak).astype(np.float32)


def compute_numpy(stereo, rate):
    """Raw spectrogram (84 x T) of stereo [frames, 2] at `rate`."""
    return semitone_spectrogram(resample_to_22050(mono(stereo), float(rate)))


def find_tool():
    env = os.environ.get("ZIB_FEATURES_TOOL")
    if env:
        return env if os.path.exists(env) else None
    here = os.path.dirname(os.path.abspath(__file__))
    for build in ("build", "build-release"):
        path = os.path.join(here, "..", "..", build, "tools", "features", "train_features")
        if os.path.exists(path):
            return os.path.normpath(path)
    return None


def compute_tool(tool, stereo, rate):
    """Raw spectrogram (84 x T) from the C++ tool: interleaved f32 stereo in, 84 x T f32 out."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.f32")
        dst = os.path.join(tmp, "out.f32")
        np.ascontiguousarray(stereo, dtype=np.float32).tofile(src)
        subprocess.run([tool, src, repr(float(rate)), dst], check=True)
        flat = np.fromfile(dst, dtype=np.float32)
    return flat.reshape(ROWS, -1)


def compute(stereo, rate, tool=None):
    """Raw (unscaled) spectrogram; training and evaluation scale it with scale_log1p."""
    if tool:
        return compute_tool(tool, stereo, rate)
    return compute_numpy(stereo, rate)
