"""Events as each supported board model lays them out: every channel holds a pulse whose height is drawn
from a spectrum, on a pedestal with noise, over a few consecutive windows; each event ends in its model's
event stop word. Alongside its bytes, each event keeps what a reader must decode from it.

Samples are 12-bit and every header word stays below 0x8000, so inside an event no byte of 0x80 or more is
ever followed by another: a stop word made of such bytes (FA CE FA CE, CA FE, FF FF FA CE) occurs only
where it is put, and an answer stop word never falls in an event's first 16 bytes. The package stop word
FA 5A of sarnelv1_evalr2 cannot occur either, since no word reaches 0x5A00."""

import math
import random
import struct
from dataclasses import dataclass
from typing import Callable, List, Optional

SAMPLE_MAX = 4095
ANSWER_STOP = "cafe"
WINDOWS_PER_EVENT = 2


@dataclass(frozen=True)
class Spectrum:
    """Pulse heights: "gauss:MEAN:SIGMA", "exp:MEAN" (falling exponentially) or "flat:LOW:HIGH"."""

    kind: str
    a: float
    b: float = 0.0

    @classmethod
    def parse(cls, text):
        kind, _, rest = text.partition(":")
        try:
            values = [float(v) for v in rest.split(":")] if rest else []
        except ValueError:
            values = None
        arity = {"gauss": 2, "exp": 1, "flat": 2}.get(kind)
        if arity is None or values is None or len(values) != arity:
            raise ValueError(f"spectrum {text!r}: give gauss:MEAN:SIGMA, exp:MEAN or flat:LOW:HIGH")
        return cls(kind, *values)

    def draw(self, rng):
        if self.kind == "gauss":
            return rng.gauss(self.a, self.b)
        if self.kind == "exp":
            return rng.expovariate(1.0 / self.a)
        return rng.uniform(self.a, self.b)


@dataclass(frozen=True)
class Pulses:
    """How each channel's waveform is made: a pedestal of `pedestal` + 10 x channel counts with Gaussian
    noise of `noise` counts, and a pulse rising over 2 samples and falling with a time constant of
    `decay` samples."""

    spectrum: Spectrum = Spectrum("gauss", 1500.0, 100.0)
    pedestal: float = 400.0
    noise: float = 4.0
    decay: float = 12.0

    def waveform(self, rng, channel, length):
        """(samples, pulse height): the pulse starts in the first half of the waveform."""
        height = max(0.0, self.spectrum.draw(rng))
        start = rng.randrange(max(1, length // 2))
        base = self.pedestal + 10 * channel
        samples = []
        for i in range(length):
            x = i - start
            shape = 0.0 if x < 0 else (x / 2 if x < 2 else math.exp(-(x - 2) / self.decay))
            value = round(base + rng.gauss(0.0, self.noise) + height * shape)
            samples.append(min(SAMPLE_MAX, max(1, value)))
        return samples, height


@dataclass
class SimulatedEvent:
    """One event: its bytes as the board sends them, and per channel the samples, window labels and (for
    models that time each window) timing values a reader decodes from it, with the pulse heights drawn."""

    index: int
    raw: bytes
    data: List[List[int]]
    window_labels: List[List[int]]
    timing: Optional[List[List[int]]]
    heights: List[float]


def words_bytes(words):
    return struct.pack(f">{len(words)}H", *words)


def window_slice(samples, j, length):
    return samples[j * length:(j + 1) * length]


def brevanv3_bytes(index, labels, data, samples):
    """Three header words; per window a block of channel blocks (header: channel, window; samples) closed
    by a word; a footer word. The last closing word and the footer are the stop word."""
    words = [0, index & 0x7FFF, (index >> 15) & 0x7FFF]
    for j, label in enumerate(labels):
        for channel, values in enumerate(data):
            words.append(channel << 10 | label << 1)
            words.extend(v << 1 for v in window_slice(values, j, samples))
        words.append(0xFACE if j == len(labels) - 1 else 0)
    words.append(0xFACE)
    return words_bytes(words), None


def tiskv3_bytes(index, labels, data, samples):
    """Three timing bytes and a pad byte, a header word, one row (header: channel, window; samples) per
    window and channel, channels taking turns; the last word is the stop word."""
    words = [((index >> 14) & 0x7F) << 8 | ((index >> 7) & 0x7F), (index & 0x7F) << 8, 0]
    for j, label in enumerate(labels):
        for channel, values in enumerate(data):
            words.append(channel << 9 | label << 1)
            words.extend(v << 1 for v in window_slice(values, j, samples))
    words.append(0xFACE)
    return words_bytes(words), None


def pelmix_bytes(index, labels, data, samples, per_chip=4):
    """Per chip a segment: three header words (the chip in the top bits of the first), per window and
    channel of the chip a header word (channel, window) and the samples, the chip stop word FFFF. The word
    after the last segment is not read: with that segment's FFFF it is the event stop word."""
    words = []
    for chip in range(len(data) // per_chip):
        words += [chip << 12, 0, index & 0x7FFF]
        for j, label in enumerate(labels):
            for c in range(per_chip):
                words.append(c << 8 | label)
                words.extend(window_slice(data[chip * per_chip + c], j, samples))
        words.append(0xFFFF)
    words.append(0xFACE)
    return words_bytes(words), None


# Consecutive events' fragment numbers lie this far apart, more than the packager joins; an event's
# fragments lie 1 apart and never wrap past 0xFFFF.
SARNEL_EVENT_SPACING = 2000
SARNEL_EVENTS_BEFORE_WRAP = 32


def sarnelv1_bytes(index, labels, data, samples):
    """Per window and channel a package: channel, timing high and low (the low 16 bits of the timing are
    the fragment number the packager joins by), window, the samples, the stop word FA5A."""
    fragment = (index % SARNEL_EVENTS_BEFORE_WRAP) * SARNEL_EVENT_SPACING
    words = []
    timing = [[] for _ in data]
    for j, label in enumerate(labels):
        for channel, values in enumerate(data):
            words += [channel, (fragment >> 12) & 0xF, fragment & 0xFFF, label]
            words += window_slice(values, j, samples) + [0xFA5A]
            timing[channel].append(fragment)
            fragment += 1
    return words_bytes(words), timing


def dovrel_bytes(index, labels, data, samples, per_chip=4):
    """Per window and chip a package: the chip and six header words, per channel of the chip a block
    (window, channel of the chip, samples), a footer and a closing word; then 4 bytes that are not read,
    the stop word."""
    words = []
    for j, label in enumerate(labels):
        for chip in range(len(data) // per_chip):
            words += [chip, index & 0x7FFF, 0, 0, 0, 0, 0]
            for c in range(per_chip):
                words += [label, c] + window_slice(data[chip * per_chip + c], j, samples)
            words += [0, 0]
    return words_bytes(words) + bytes.fromhex("faceface"), None


@dataclass(frozen=True)
class BoardModel:
    """A supported model: its acquisition parameters, its stop words (hexadecimal) and its layout."""

    params: dict
    events: str
    layout: Callable

    @property
    def name(self):
        return self.params["model"]

    @property
    def data_format(self):
        return {"model": self.name, "events": self.events, "answers": ANSWER_STOP}


def geometry(model, channels, samples, windows=64):
    return {"model": model, "channels": channels, "windows": windows, "samples": samples}


MODELS = {
    m.name: m
    for m in [
        BoardModel(geometry("brevanv3", 4, 64), "faceface", brevanv3_bytes),
        BoardModel(geometry("tiskv3", 4, 64), "face", tiskv3_bytes),
        BoardModel(geometry("pelmv2", 4, 64), "face", tiskv3_bytes),
        BoardModel(geometry("pelmix_pelm", 8, 32), "ffffface", pelmix_bytes),
        BoardModel(geometry("pelmix_tisk", 8, 32), "ffffface", pelmix_bytes),
        BoardModel(geometry("sarnelv1_evalr2", 4, 32), "fa5a", sarnelv1_bytes),
        BoardModel(geometry("dovrel", 8, 64), "faceface", dovrel_bytes),
    ]
}


class EventSource:
    """Events of one model, numbered from 0, drawn from a seeded generator: the same seed gives the same
    events."""

    def __init__(self, model, pulses=Pulses(), seed=0):
        if model not in MODELS:
            raise ValueError(f"unknown model {model!r}; the models are {', '.join(MODELS)}")
        self.model = MODELS[model]
        self.pulses = pulses
        self.rng = random.Random(seed)
        self.next_index = 0

    def next(self):
        p = self.model.params
        first = self.rng.randrange(p["windows"])
        labels = [(first + j) % p["windows"] for j in range(WINDOWS_PER_EVENT)]
        length = WINDOWS_PER_EVENT * p["samples"]
        waveforms = [self.pulses.waveform(self.rng, c, length) for c in range(p["channels"])]
        data = [w[0] for w in waveforms]
        raw, timing = self.model.layout(self.next_index, labels, data, p["samples"])
        event = SimulatedEvent(self.next_index, raw, data, [list(labels) for _ in data], timing,
                               [w[1] for w in waveforms])
        self.next_index += 1
        return event

    def take(self, count):
        return [self.next() for _ in range(count)]
