#!/usr/bin/env python3
"""Writes content_keys.json: the content keys of a few pipeline inputs,
computed with hashlib straight from the documented byte layouts (no code of
the library involved). Run from anywhere: python3 make_content_keys.py"""
import hashlib
import json
import pathlib
import struct


def u64(n):
    return struct.pack("<Q", n)


def f64(x):
    return struct.pack("<d", x)


def counted(text):
    data = text.encode("utf-8")
    return u64(len(data)) + data


ABSENT = counted("\0")


def series_key(rate, labels, rows):
    b = b"series" + f64(rate) + u64(len(rows)) + u64(len(rows[0]))
    b += b"".join(counted(label) for label in labels)
    b += b"".join(f64(x) for row in rows for x in row)
    return hashlib.sha256(b).hexdigest()


def events_key(events):
    # events: (label, onset_s, duration_s), already in onset order (stable).
    b = b"events"
    for label, onset, duration in sorted(events, key=lambda e: e[1]):
        b += f64(onset) + f64(duration) + counted(label)
    return hashlib.sha256(b).hexdigest()


def channels_key(channels):
    b = b"channels"
    for ch in channels:
        b += counted(ch["name"])
        b += counted(ch["region"]) if ch.get("region") is not None else ABSENT
        b += counted(ch["hemisphere"]) if ch.get("hemisphere") is not None else ABSENT
        for key in sorted(ch.get("tags", {}), key=lambda k: k.encode("utf-8")):
            b += counted(key) + counted(ch["tags"][key])
        b += counted("\0end")
    return hashlib.sha256(b).hexdigest()


SERIES = {
    "sampling_rate": 250.0,
    "labels": ["ab", "c", "réseau"],
    "data": [[0.0, -0.0, 1.5, -2.25], [1e-300, 3.0e10, -7.0, 0.1], [2.0, 4.0, 8.0, 16.0]],
}
EVENTS = [["go", 2.5, 0.0], ["stop", 1.0, 0.5], ["go", 2.5, 1.0], ["rest", 10.0, 2.0]]
CHANNELS = [
    {"name": "V1", "region": "visual", "hemisphere": "left", "tags": {"net": "vis", "b": "1"}},
    {"name": "A1", "hemisphere": "right"},
    {"name": "X", "region": "other", "tags": {"zeta": "z", "Alpha": "a"}},
    {"name": "Y"},
]

out = {
    "series": dict(SERIES, key=series_key(SERIES["sampling_rate"], SERIES["labels"], SERIES["data"])),
    "events": {"events": EVENTS, "key": events_key(EVENTS)},
    "empty_events": {"key": events_key([])},
    "channels": {"channels": CHANNELS, "key": channels_key(CHANNELS)},
    "empty_channels": {"key": channels_key([])},
}
path = pathlib.Path(__file__).with_name("content_keys.json")
path.write_text(json.dumps(out, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
