"""Bulk decoding into stacked arrays gives, for every model and for geometries whose sizes are not multiples
of any vector width, exactly what decoding the events one by one gives; brevanv3, which has its own
straight-into-the-arrays decoder, is also checked against an independent decode of its layout."""

import random
import struct

import pytest

import velkacq
from conftest import sarnel_event, tiskv3_event, write_acquisition

np = pytest.importorskip("numpy")

ODD_SAMPLES = [1, 3, 7, 8, 15, 17, 31, 33, 63, 65, 127]


def brevanv3_event(rng, channels, windows, samples, order=None, first=0):
    """Window blocks of `channels` channel blocks (header, samples with bits above the mask set), in the
    given channel order per window; header words and a closing word as the board sends them."""
    words = [0xAAAA, 0xBBBB, 0xCCCC]
    for w in range(windows):
        for c in (order or range(channels))[: channels]:
            words.append(c << 10 | ((first + w) % 64) << 1)
            words.extend(rng.randrange(0x10000) for _ in range(samples))
        words.append(0xDDDD)
    words.append(0xEEEE)
    return struct.pack(f">{len(words)}H", *words)


def reference_brevanv3(raw, channels, windows, samples):
    """The default layout decoded with numpy: samples (word & 0x1FFF) >> 1, labels (header & 0x3FE) >> 1,
    times relative to the first label, wrapping past 64 windows."""
    words = np.frombuffer(raw, ">u2").astype(np.uint32)
    body = words[3 : 3 + windows * (channels * (samples + 1) + 1)].reshape(windows, -1)[:, :-1]
    blocks = body.reshape(windows, channels, samples + 1)
    order = (blocks[:, :, 0] & 0x0C00) >> 10
    data = np.empty((channels, windows * samples), np.float32)
    labels = np.empty((channels, windows), np.uint16)
    for w in range(windows):
        for b in range(channels):
            c = order[w, b]
            data[c, w * samples : (w + 1) * samples] = (blocks[w, b, 1:] & 0x1FFF) >> 1
            labels[c, w] = (blocks[w, b, 0] & 0x03FE) >> 1
    relative = (labels.astype(np.int64) - labels[:, :1]) % 64
    time = ((relative[:, :, None] * samples + np.arange(samples)) % 65536).astype(np.uint16).reshape(channels, -1)
    return data, labels, time


def assert_batch_is_events(acq, count):
    batch = acq.parsed_events_arrays(range(count))
    for e in range(count):
        single = acq.parsed_event(e)
        for key in ("data", "window_labels", "time"):
            assert batch[key][e].tolist() == single[key], (e, key)
    return batch


@pytest.mark.parametrize("samples", ODD_SAMPLES)
@pytest.mark.parametrize("channels", [1, 3, 4])
def test_brevanv3_stacks_as_an_independent_decode(tmp_path, channels, samples):
    rng = random.Random(samples * 10 + channels)
    windows = rng.choice([1, 2, 3])
    events = []
    for e in range(40):
        order = list(range(channels))
        rng.shuffle(order)
        events.append(brevanv3_event(rng, channels, windows, samples, order, first=rng.randrange(64)))
    params = {"model": "brevanv3", "channels": channels, "windows": 64, "samples": samples, "chanmask": 0x0C00}
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "b", params, events))
    batch = assert_batch_is_events(acq, len(events))
    for e, raw in enumerate(events):
        data, labels, time = reference_brevanv3(raw, channels, windows, samples)
        assert np.array_equal(batch["data"][e], data) and np.array_equal(batch["window_labels"][e], labels)
        assert np.array_equal(batch["time"][e], time)


def test_brevanv3_events_out_of_the_common_form_fail_as_one_by_one(tmp_path):
    """A window that repeats a channel, or one whose channel field is past the channels, is decoded (and
    refused) the general way, naming the same event and the same reason."""
    rng = random.Random(7)
    good = [brevanv3_event(rng, 4, 2, 5) for _ in range(5)]
    params = {"model": "brevanv3", "channels": 4, "windows": 64, "samples": 5}
    repeated = brevanv3_event(rng, 4, 2, 5, order=[0, 1, 1, 3])
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "r", dict(params), good[:3] + [repeated] + good[3:]))
    with pytest.raises(ValueError, match=r"^event 3 does not have the shape of event 0"):
        acq.parsed_events_arrays(range(6))
    flat = acq.parsed_events_arrays(range(6), layout="flat")
    assert flat["data_offsets"][-1] == 6 * 4 * 10
    beyond = brevanv3_event(rng, 3, 2, 5, order=[0, 1, 3])
    acq = velkacq.Acquisition(write_acquisition(tmp_path, "w", dict(params, channels=3),
                                                [brevanv3_event(rng, 3, 2, 5), beyond]))
    with pytest.raises(Exception, match=r"^Failed to parse event: invalid channel number "
                       r"\(index 1; read as model brevanv3 with channels=3, windows=64, samples=5\)$"):
        acq.parsed_events_arrays(range(2))


def pelmix_event(samples, first, skip=False):
    words = []
    for chip in range(2):
        words += [chip * 4096, 0, 0]
        for w in range(2):
            for c in range(2):
                if skip and chip == 0 and c == 1 and w == 1:
                    continue
                words += [c << 8 | (first + w) % 64] + [(chip * 977 + c * 131 + k * 7 + first) & 0xFFFF for k in range(samples)]
        words.append(0xFFFF)
    words.append(0)
    return struct.pack(f">{len(words)}H", *words)


def dovrel_event(samples, first, skip=False):
    words = []
    for chip in range(1 if skip else 2):
        words += [chip] + [0x1111] * 6
        for c in range(4):
            words += [first % 64, c] + [(chip * 977 + c * 131 + k * 7 + first) & 0xFFFF for k in range(samples)]
        words += [0x2222, 0x3333]
    return struct.pack(f">{len(words)}H", *words) + bytes(4)


def model_events(model, samples, count=30, odd_one=None):
    """`count` events of the model's common form, and the channel count; event `odd_one` lacks a window of
    one channel (dovrel: its whole second chip), so that it does not stack with the others."""
    if model in ("tiskv3", "pelmv2"):
        return [tiskv3_event([(c, (f + w) % 64, 100 * c + f) for w in range(2) for c in range(4)
                              if not (f == odd_one and c == 1 and w == 1)], samples) for f in range(count)], 4
    if model == "pelmix_pelm":
        return [pelmix_event(samples, f, skip=(f == odd_one)) for f in range(count)], 4
    if model == "sarnelv1_evalr2":
        return [sarnel_event([(c, (f + w) % 64, 0x12, 0x123 + f, 1 + c) for w in range(2) for c in range(4)
                              if not (f == odd_one and c == 1 and w == 1)], samples) for f in range(count)], 4
    return [dovrel_event(samples, f, skip=(f == odd_one)) for f in range(count)], 8


MODELS = ["tiskv3", "pelmv2", "pelmix_pelm", "sarnelv1_evalr2", "dovrel"]


def model_params(model, channels, samples):
    params = {"model": model, "channels": channels, "windows": 64, "samples": samples}
    if model == "sarnelv1_evalr2":
        params["package_len"] = samples + 5
    return params


@pytest.mark.parametrize("model", MODELS)
def test_an_event_that_does_not_stack_is_named_in_every_model(tmp_path, model):
    events, channels = model_events(model, 3, count=8, odd_one=5)
    acq = velkacq.Acquisition(write_acquisition(tmp_path, model, model_params(model, channels, 3), events))
    with pytest.raises(ValueError, match=r"^event 5 does not have the shape of event 0"):
        acq.parsed_events_arrays(range(8))
    assert_batch_is_events(acq, 5)


@pytest.mark.parametrize("samples", [1, 3, 17, 33, 65])
@pytest.mark.parametrize("model", MODELS)
def test_every_model_stacks_as_one_by_one(tmp_path, model, samples):
    events, channels = model_events(model, samples)
    acq = velkacq.Acquisition(write_acquisition(tmp_path, model, model_params(model, channels, samples), events))
    batch = assert_batch_is_events(acq, len(events))
    assert batch["data"].shape[:2] == (len(events), channels)
