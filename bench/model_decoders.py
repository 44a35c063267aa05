"""One event layout per board model for the benchmarks, and for each a numba loop of the kind an analyst
writes for a fixed layout: it decodes a batch of equal events into the arrays velkacq gives (samples,
window labels, time axis, and timing where the model records it), in one pass per event."""

import struct

import numpy as np

S = 64  # samples per window


def words_bytes(words):
    return struct.pack(f">{len(words)}H", *words)


def brevanv3(i):
    """4 channels, 2 windows: 3 header words, per window 4 channel blocks (header, 64 samples) and a closing
    word, a footer word."""
    words = [0xAAAA, 0xBBBB, 0xCCCC]
    for w in (i % 64, (i + 1) % 64):
        for c in range(4):
            words.append(c << 10 | w << 1)
            words.extend(((c * 100 + s + i) << 1) & 0x1FFF for s in range(S))
        words.append(0xDDDD)
    words.append(0xEEEE)
    return words_bytes(words)


def tiskv3(i):
    """4 channels, 2 windows: timing bytes and a header word, rows (header, 64 samples) taking turns by
    channel, a trailing word."""
    words = [0x0102, 0x0300 | (i & 0xFF), 0]
    for w in (i % 64, (i + 1) % 64):
        for c in range(4):
            words.append(c << 9 | w << 1)
            words.extend(((c * 100 + s + i) << 1) & 0x1FFF for s in range(S))
    words.append(0)
    return words_bytes(words)


def pelmix(i):
    """2 chips of 2 channels, 2 windows: per chip 3 header words, blocks (header, 64 samples), a stop word;
    a last word that is not read."""
    words = []
    for chip in range(2):
        words += [chip * 4096, 0, 0]
        for w in (i % 64, (i + 1) % 64):
            for c in range(2):
                words.append(c << 8 | w)
                words.extend((chip * 200 + c * 100 + s + i) & 0x0FFF for s in range(S))
        words.append(0xFFFF)
    words.append(0)
    return words_bytes(words)


def sarnelv1(i):
    """4 channels, 4 windows of 32 samples: packages of 37 words (channel, timing high and low, window,
    samples, stop word)."""
    words = []
    for w in range(4):
        for c in range(4):
            window = (i + w) % 64
            words += [c, (i >> 12) & 0xFFF, (i + w) & 0xFFF, window]
            words += [1 + c * 100 + s + (i & 0x3FF) for s in range(32)]
            words.append(0xFA5A)
    return words_bytes(words)


def dovrel(i):
    """2 chips of 4 channels, 2 windows: chip packages of 273 words (chip, 6 header words, 4 channel blocks
    of window, channel, 64 samples, a footer and a closing word); 4 bytes that are not read."""
    words = []
    for w in (i % 64, (i + 1) % 64):
        for chip in range(2):
            words += [chip] + [0x1111] * 6
            for c in range(4):
                words += [w, c] + [(chip * 400 + c * 100 + s + i) & 0xFFFF for s in range(S)]
            words += [0x2222, 0x3333]
    return words_bytes(words) + bytes(4)


MODELS = {
    # model: (event maker, params, channels, windows per channel, samples per window)
    "brevanv3": (brevanv3, {"model": "brevanv3", "channels": 4, "windows": 64, "samples": S}, 4, 2, S),
    "tiskv3": (tiskv3, {"model": "tiskv3", "channels": 4, "windows": 64, "samples": S}, 4, 2, S),
    "pelmv2": (tiskv3, {"model": "pelmv2", "channels": 4, "windows": 64, "samples": S}, 4, 2, S),
    "pelmix_pelm": (pelmix, {"model": "pelmix_pelm", "channels": 4, "windows": 64, "samples": S}, 4, 2, S),
    "sarnelv1_evalr2": (sarnelv1, {"model": "sarnelv1_evalr2", "channels": 4, "windows": 64, "samples": 32}, 4, 4, 32),
    "dovrel": (dovrel, {"model": "dovrel", "channels": 8, "windows": 64, "samples": S}, 8, 2, S),
}


def outputs(model, events):
    """The arrays a numba loop fills, as `parsed_events_arrays` gives them."""
    _, params, channels, windows, samples = MODELS[model]
    arrays = [np.empty((events, channels, windows * samples), np.float32),
              np.empty((events, channels, windows), np.uint16),
              np.empty((events, channels, windows * samples), np.uint16)]
    if model in ("tiskv3", "pelmv2"):
        arrays.append(np.empty(events, np.uint32))
    elif model == "sarnelv1_evalr2":
        arrays.append(np.empty((events, channels, windows), np.uint32))
    return arrays


def numba_decoders(numba, parallel):
    """Per model, a function (the events' words as native uint16 (events, words per event), then the arrays
    to fill, made once by `outputs`) that decodes into the arrays."""
    jit = numba.njit(parallel=parallel, cache=False, fastmath=False)
    prange = numba.prange if parallel else range

    def times(labels, time, e, c, windows, samples, wrap):
        first = labels[e, c, 0]
        for w in range(windows):
            rel = np.uint16(labels[e, c, w] - first)
            if labels[e, c, w] < first:
                rel = np.uint16(rel + wrap)
            base = np.uint16(rel * samples)
            for s in range(samples):
                time[e, c, w * samples + s] = np.uint16(base + s)

    times = numba.njit(inline="always")(times)

    @numba.njit(inline="always")
    def be(word):
        """The big-endian word as a number: the swap an analyst writes for a little-endian view."""
        return np.uint16((word >> 8) | (word << 8))

    @jit
    def brevanv3(words, data, labels, time):
        events = words.shape[0]
        for e in prange(events):
            for w in range(2):
                for b in range(4):
                    at = 3 + w * 261 + b * 65
                    header = be(words[e, at])
                    c = (header & 0x0C00) >> 10
                    labels[e, c, w] = (header & 0x03FE) >> 1
                    for s in range(S):
                        data[e, c, w * S + s] = np.float32((be(words[e, at + 1 + s]) & 0x1FFF) >> 1)
            for c in range(4):
                times(labels, time, e, c, 2, S, 64)

    @jit
    def tiskv3(words, data, labels, time, timing):
        events = words.shape[0]
        for e in prange(events):
            b0, b1, b2 = be(words[e, 0]) >> 8, be(words[e, 0]) & 0xFF, be(words[e, 1]) >> 8
            low = np.uint32(0) if b2 == 0xFF else np.uint32(b2)
            timing[e] = np.uint32(b0) << 16 | ((np.uint32(b1) << 4) + low)
            for r in range(8):
                at = 3 + r * 65
                header = be(words[e, at])
                c = (header & 0x0600) >> 9
                w = r // 4
                labels[e, c, w] = (header & 0x01FE) >> 1
                for s in range(S):
                    data[e, c, w * S + s] = np.float32((be(words[e, at + 1 + s]) & 0x1FFF) >> 1)
            for c in range(4):
                times(labels, time, e, c, 2, S, 64)

    @jit
    def pelmix(words, data, labels, time):
        events = words.shape[0]
        for e in prange(events):
            for chip in range(2):
                segment = chip * 264
                chip_number = be(words[e, segment]) >> 12
                for b in range(4):
                    at = segment + 3 + b * 65
                    header = be(words[e, at])
                    c = 2 * chip_number + ((header & 0x0300) >> 8)
                    w = b // 2
                    labels[e, c, w] = header & 0x00FF
                    for s in range(S):
                        data[e, c, w * S + s] = np.float32(be(words[e, at + 1 + s]) & 0x0FFF)
            for c in range(4):
                times(labels, time, e, c, 2, S, 64)

    @jit
    def sarnelv1(words, data, labels, time, timing):
        events = words.shape[0]
        for e in prange(events):
            for p in range(16):
                at = p * 37
                c = be(words[e, at]) & 0x003F
                w = p // 4
                labels[e, c, w] = be(words[e, at + 3]) & 0x003F
                timing[e, c, w] = np.uint32(be(words[e, at + 1]) & 0x0FFF) << 12 | (be(words[e, at + 2]) & 0x0FFF)
                for s in range(32):
                    data[e, c, w * 32 + s] = np.float32(be(words[e, at + 4 + s]))
            reference = labels[e, 0, 0]
            for c in range(4):
                reference = min(reference, labels[e, c, 0])
            for c in range(4):
                unwrap = 0
                for w in range(4):
                    if w > 0 and labels[e, c, w] < labels[e, c, w - 1]:
                        unwrap += 64
                    base = np.uint16((np.int32(labels[e, c, w]) - np.int32(reference) + unwrap) * 32)
                    for s in range(32):
                        time[e, c, w * 32 + s] = np.uint16(base + s)

    @jit
    def dovrel(words, data, labels, time):
        events = words.shape[0]
        for e in prange(events):
            for piece in range(4):
                at = piece * 273
                first = 4 * be(words[e, at])
                w = piece // 2
                for b in range(4):
                    block = at + 7 + b * 66
                    c = first + be(words[e, block + 1])
                    labels[e, c, w] = be(words[e, block])
                    for s in range(S):
                        data[e, c, w * S + s] = np.float32(be(words[e, block + 2 + s]))
            for c in range(8):
                times(labels, time, e, c, 2, S, 64)

    return {"brevanv3": brevanv3, "tiskv3": tiskv3, "pelmv2": tiskv3, "pelmix_pelm": pelmix,
            "sarnelv1_evalr2": sarnelv1, "dovrel": dovrel}
