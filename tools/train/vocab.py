"""Chord vocabulary and instrument pools shared by the data generator and the evaluation.

Class numbering: class = quality * 12 + root (root 0 = C), qualities in the order of
QUALITIES. The chord profiles give how often each class appears in a major or a minor key
(class measured from the tonic); the generator draws progressions from them so that the
key statistics the key estimate relies on hold in the training material.
"""

import numpy as np

# (suffix, intervals above the root)
QUALITIES = [
    ("", (0, 4, 7)),
    ("m", (0, 3, 7)),
    ("7", (0, 4, 7, 10)),
    ("maj7", (0, 4, 7, 11)),
    ("m7", (0, 3, 7, 10)),
    ("°", (0, 3, 6)),
    ("m7♭5", (0, 3, 6, 10)),
]
NUM_CLASSES = 84
NAMES = ["C", "C♯", "D", "E♭", "E", "F", "F♯", "G", "A♭", "A", "B♭", "B"]

# Frame labels besides 0..83.
MASKED = -1     # silence, gaps, release tails: no loss at all
NO_CHORD = -2   # drums or noise without harmony: pushed towards a flat distribution

MAJOR_PROFILE = [
    [0.23089, 0.00643, 0.02249, 0.00241, 0.01343, 0.07639, 0.00147, 0.09799, 0.00503, 0.01476, 0.00758, 0.00204],
    [0.02008, 0.00157, 0.0384, 0.00056, 0.04417, 0.00632, 0.00109, 0.01794, 0.00071, 0.09218, 0.00039, 0.00853],
    [0.0081, 0.00067, 0.00582, 0.00014, 0.00482, 0.00133, 0.00015, 0.00715, 0.00026, 0.00179, 0.00015, 0.00126],
    [0.06617, 0.0019, 0.00165, 0.00198, 0.00061, 0.06472, 0.00027, 0.00292, 0.00664, 0.00121, 0.00289, 0.0001],
    [0.00417, 0.00022, 0.02216, 0.0001, 0.01859, 0.00305, 0.00032, 0.01076, 0.00016, 0.03649, 0.0002, 0.00129],
    [0.00029, 0.00136, 0.00011, 0.00024, 0.0007, 0.00016, 0.00076, 0.00013, 0.00045, 0.00054, 0.00007, 0.00054],
    [0.00011, 0.00014, 0.00015, 0.00001, 0.00014, 0.00004, 0.00009, 0.00006, 0.00002, 0.00073, 0.00002, 0.00008],
]
MINOR_PROFILE = [
    [0.05431, 0.0052, 0.00502, 0.07024, 0.00063, 0.04016, 0.00103, 0.02958, 0.06431, 0.0012, 0.07151, 0.00308],
    [0.20257, 0.00072, 0.01523, 0.00171, 0.00411, 0.04391, 0.00058, 0.06903, 0.00306, 0.005, 0.00369, 0.00275],
    [0.00877, 0.00038, 0.00204, 0.00145, 0.00011, 0.00376, 0.00056, 0.01838, 0.0012, 0.00068, 0.00267, 0.00034],
    [0.00572, 0.00486, 0.0007, 0.02234, 0.00012, 0.00171, 0.00074, 0.00158, 0.07826, 0.00014, 0.00358, 0.00032],
    [0.06021, 0.00058, 0.00504, 0.00063, 0.00054, 0.03416, 0.00019, 0.02703, 0.00064, 0.00176, 0.00217, 0.00018],
    [0.00042, 0.00045, 0.00119, 0.00022, 0.0009, 0.00009, 0.00026, 0.0006, 0.00044, 0.00054, 0.00004, 0.00163],
    [0.00017, 0.00002, 0.00023, 0.00002, 0.00008, 0.00011, 0.00002, 0.00015, 0.00004, 0.00019, 0.00003, 0.00004],
]

MAJOR_SCALE = (0, 2, 4, 5, 7, 9, 11)
MINOR_SCALE = (0, 2, 3, 5, 7, 8, 10)

# General MIDI programs by role. Held-out programs are never used for training material.
HARMONY_PROGRAMS = (
    list(range(0, 8)) + [8, 11, 12, 13] + list(range(16, 24)) + list(range(24, 32))
    + list(range(40, 53)) + [56, 57, 60, 61, 64, 65, 66, 68, 71] + list(range(80, 96))
)
BASS_PROGRAMS = list(range(32, 40)) + [0, 42, 43, 58, 87]
MELODY_PROGRAMS = [0, 4, 11, 13, 24, 40, 56, 64, 65, 66, 68, 71, 72, 73, 74, 75, 80, 81, 82, 85]

HELD_OUT_PROGRAMS = {2, 5, 12, 18, 27, 30, 45, 50, 61, 66, 82, 90, 94, 34, 38, 73}


def program_pool(pool, held_out):
    """The programs of a role for the training material or for the held-out set."""
    if held_out:
        return [p for p in pool if p in HELD_OUT_PROGRAMS] or list(pool)
    return [p for p in pool if p not in HELD_OUT_PROGRAMS]


def class_of(quality, root):
    return quality * 12 + root


def class_name(c):
    return NAMES[c % 12] + QUALITIES[c // 12][0]


def profile_weights(minor):
    """84 weights by class measured from the tonic."""
    table = MINOR_PROFILE if minor else MAJOR_PROFILE
    w = np.array(table, dtype=np.float64).reshape(84)
    return w / w.sum()


def draw_class(rng, weights, tonic, previous, in_key):
    """A chord class other than `previous` (four tries): from the key's profile
    `weights` with probability `in_key`, otherwise any class."""
    for _ in range(4):
        if rng.random() < in_key:
            rel = int(rng.choice(84, p=weights))
            c = class_of(rel // 12, (rel % 12 + tonic) % 12)
        else:
            c = int(rng.integers(84))
        if c != previous:
            break
    return c
