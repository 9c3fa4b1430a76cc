#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_amf: AMF0 bodies of the commands and data
messages a session exchanges. Run from anywhere; it writes next to itself into
corpus/amf/."""
import os
import struct

def num(v): return b"\x00" + struct.pack(">d", v)
def boolean(v): return b"\x01" + bytes([1 if v else 0])
def string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b
def long_string(s):
    b = s.encode()
    return b"\x0c" + struct.pack(">I", len(b)) + b
def xml(s):
    b = s.encode()
    return b"\x0f" + struct.pack(">I", len(b)) + b
NULL = b"\x05"
UNDEFINED = b"\x06"
def date(seconds, offset=0): return b"\x0b" + struct.pack(">dH", seconds, offset)
def integer(v): return b"\x20" + struct.pack(">d", float(v))
def key(k):
    b = k.encode()
    return struct.pack(">H", len(b)) + b
END = b"\x00\x00\x09"
def obj(pairs): return b"\x03" + b"".join(key(k) + v for k, v in pairs) + END
def ecma(pairs): return b"\x08" + struct.pack(">I", len(pairs)) + b"".join(key(k) + v for k, v in pairs) + END
def strict(values): return b"\x0a" + struct.pack(">I", len(values)) + b"".join(values)

SEEDS = {
    "connect": string("connect") + num(1) + obj([
        ("app", string("live")), ("flashVer", string("LNX 9,0,124,2")),
        ("tcUrl", string("zorv://127.0.0.1:1935/live")), ("fpad", boolean(False)),
        ("capabilities", num(15)), ("audioCodecs", num(3191)), ("videoCodecs", num(252)),
        ("videoFunction", num(1)), ("objectEncoding", num(0))]),
    "connect_result": string("_result") + num(1) + obj([
        ("fmsVer", string("FMS/3,5,7,7009")), ("capabilities", num(31)), ("mode", num(1))]) + obj([
        ("level", string("status")), ("code", string("NetConnection.Connect.Success")),
        ("description", string("Connection succeeded.")), ("objectEncoding", num(0)),
        ("data", ecma([("version", string("3,5,7,7009"))]))]),
    "connect_rejected": string("_error") + num(1) + NULL + obj([
        ("level", string("error")), ("code", string("NetConnection.Connect.Rejected")),
        ("description", string("[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth"))]),
    "create_stream_result": string("_result") + num(4) + NULL + num(1),
    "on_status_publish": string("onStatus") + num(0) + NULL + obj([
        ("level", string("status")), ("code", string("NetStream.Publish.Start")),
        ("description", string("Publishing live.")), ("details", string("live")),
        ("clientid", integer(7))]),
    "on_status_play": string("onStatus") + num(0) + NULL + obj([
        ("level", string("status")), ("code", string("NetStream.Play.Start")),
        ("description", string("Started playing.")), ("isFastPlay", boolean(False))]),
    "on_metadata": string("@setDataFrame") + string("onMetaData") + ecma([
        ("duration", num(0)), ("width", num(1280)), ("height", num(720)),
        ("videodatarate", num(2500)), ("framerate", num(30)), ("videocodecid", num(7)),
        ("audiodatarate", num(128)), ("audiosamplerate", num(44100)), ("audiosamplesize", num(16)),
        ("stereo", boolean(True)), ("audiocodecid", num(10)), ("encoder", string("Zorva Castrel SDK/1.0.0:1"))]),
    "data_event": string("onZorvaLatencyBeacon") + obj([
        ("sent", date(1767225600.5)), ("seq", num(12)), ("tags", strict([string("a"), NULL, UNDEFINED])),
        ("nested", obj([("deep", obj([("deeper", ecma([("k", long_string("long"))]))]))])),
        ("doc", xml("<x/>"))]),
    "call_with_array": string("getStreamLength") + num(5) + NULL + strict([num(1), num(2), string("three"), boolean(True), strict([])]),
    "null_keys_and_repeats": obj([("", num(1)), ("a", num(2)), ("a", string("again"))]) + obj([]),
}

def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "amf")
    os.makedirs(out, exist_ok=True)
    for name, body in SEEDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(body)

if __name__ == "__main__":
    main()
