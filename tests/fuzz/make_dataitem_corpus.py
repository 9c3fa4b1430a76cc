#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_dataitem: data message bodies as the client
receives them (data events, metadata, call results) and the values that convert
to nothing or get repaired. Run from anywhere; it writes next to itself into
corpus/dataitem/."""
import os
import struct

from make_amf_corpus import (END, NULL, UNDEFINED, boolean, date, ecma, integer, key,
                             long_string, num, obj, string, strict, xml)

def raw_string(b): return b"\x02" + struct.pack(">H", len(b)) + b

def nested(depth):
    body = num(1)
    for i in range(depth):
        body = obj([("d", body)]) if i % 2 == 0 else strict([body])
    return body

SEEDS = {
    "event_object": string("onCue") + obj([("a", num(1)), ("b", boolean(True)), ("c", string("x"))]),
    "event_skip_one": string("onCue") + num(3) + obj([("a", num(1))]),
    "event_no_map": string("onCue") + num(3),
    "event_no_name": num(3) + obj([("a", num(1))]),
    "latency_beacon": string("onZorvaLatencyBeacon") + obj([
        ("sent", date(1767225600.5)), ("seq", integer(12)), ("tags", strict([string("a"), NULL, UNDEFINED])),
        ("doc", xml("<x/>")), ("long", long_string("text"))]),
    "metadata": string("onMetaData") + ecma([("width", num(1280)), ("height", num(720)), ("stereo", boolean(True))]),
    "dates": date(0) + date(-1.5) + date(1e300) + date(float("nan")) + date(1700000000.123456789, 300),
    "bad_utf8": raw_string(b"a\xff\xc3") + b"\x03" + struct.pack(">H", 2) + b"\xe0\x80" + raw_string(b"\xed\xa0\x80") + END,
    "sixty_keys": obj([("k%d" % i, num(i)) for i in range(60)]),
    "fifty_values": b"".join(num(i) for i in range(50)),
    "deep": nested(31),
    "empty": b"",
}

def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "dataitem")
    os.makedirs(out, exist_ok=True)
    for name, body in SEEDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(body)

if __name__ == "__main__":
    main()
