"""The two networks the chord analysis runs, as torch modules.

Spectrum model: [B, 84, F] scaled spectrogram -> [B, F, 128] features. Three blocks of two
3 x 3 convolutions (padding 1, ReLU after each) and a 2 x 1 max-pool over the semitone
axis (84 -> 42 -> 21 -> 10 rows), channels 16/16, 32/32, 32/32; then per frame the
32 x 10 values (channel-major) through a 320 x 128 projection, bias and ReLU. Training puts
a batch normalisation after each convolution (it makes the deep stack learn much faster);
the export folds it into the convolution's weights and bias, so the stored graph is plain
Conv + Relu.

Chord model: [B, F, 128] -> [B, F, 84] unnormalised class scores. One bidirectional GRU
(hidden 96; torch's GRU applies the reset gate after the recurrent product, which is
ONNX's linear_before_reset = 1), the two directions joined to 192 values per frame and a
192 x 84 output layer.
"""

import torch
from torch import nn


class SpectrumModel(nn.Module):
    def __init__(self, batch_norm=True):
        super().__init__()
        layers = []
        channels_in = 1
        norm = (lambda c: [nn.BatchNorm2d(c)]) if batch_norm else (lambda c: [])
        for channels in (16, 32, 32):
            layers += [nn.Conv2d(channels_in, channels, 3, padding=1), *norm(channels), nn.ReLU(),
                       nn.Conv2d(channels, channels, 3, padding=1), *norm(channels), nn.ReLU(),
                       nn.MaxPool2d((2, 1), (2, 1))]
            channels_in = channels
        self.blocks = nn.Sequential(*layers)
        self.proj = nn.Linear(320, 128)

    def forward(self, spectrum):
        batch, _, frames = spectrum.shape
        h = self.blocks(spectrum.unsqueeze(1))            # [B, 32, 10, F]
        h = h.permute(0, 3, 1, 2).reshape(batch, frames, 320)
        return torch.relu(self.proj(h))


class ChordModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.gru = nn.GRU(128, 96, batch_first=True, bidirectional=True)
        self.out = nn.Linear(192, 84)

    def forward(self, features):
        h, _ = self.gru(features)
        return self.out(h)


class ChordNet(nn.Module):
    """Both models end to end, as they are trained."""

    def __init__(self, batch_norm=True):
        super().__init__()
        self.spectrum = SpectrumModel(batch_norm)
        self.chords = ChordModel()

    def forward(self, spectrum):
        return self.chords(self.spectrum(spectrum))


def folded_convs(spectrum):
    """(weight, bias) of each convolution with the batch normalisation after it folded in."""
    out = []
    layers = list(spectrum.blocks)
    for i, layer in enumerate(layers):
        if not isinstance(layer, nn.Conv2d):
            continue
        w, b = layer.weight.detach(), layer.bias.detach()
        nxt = layers[i + 1] if i + 1 < len(layers) else None
        if isinstance(nxt, nn.BatchNorm2d):
            scale = nxt.weight.detach() / torch.sqrt(nxt.running_var + nxt.eps)
            w = w * scale[:, None, None, None]
            b = (b - nxt.running_mean) * scale + nxt.bias.detach()
        out.append((w.clone(), b.clone()))
    return out


def count_parameters(module):
    return sum(p.numel() for p in module.parameters())
