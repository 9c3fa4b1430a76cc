#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_parser: what a server sends after its handshake
answer, as in the reader's recorded transcript, behind one control byte (bit 0
play, bit 1 two streams, bits 2-7 the read size in steps of 61 bytes, 0 for
65000). Run from anywhere; it writes next to itself into corpus/parser/."""
import os
import struct

def num(v): return b"\x00" + struct.pack(">d", v)
def string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b
NULL = b"\x05"
def key(k):
    b = k.encode()
    return struct.pack(">H", len(b)) + b
def obj(pairs): return b"\x03" + b"".join(key(k) + v for k, v in pairs) + b"\x00\x00\x09"

def frame(mtype, channel, stream_id, ts, absolute, payload):
    """One message with the compact header."""
    flags = 0
    if absolute:
        flags |= 0x0C if ts >> 32 else 0x08
        ts_bytes = struct.pack(">Q", ts) if ts >> 32 else struct.pack(">I", ts)
    elif ts >= 256:
        flags |= 0x04
        ts_bytes = struct.pack(">I", ts)[1:]
    else:
        ts_bytes = bytes([ts])
    if channel > 255: flags |= 0x01
    if len(payload) >= 65536: flags |= 0x02
    if stream_id >= 256: flags |= 0x10
    out = bytes([flags, mtype])
    out += struct.pack(">I", channel)[1:] if channel > 255 else bytes([channel])
    out += struct.pack(">I", len(payload))[1:] if len(payload) >= 65536 else struct.pack(">H", len(payload))
    out += ts_bytes
    out += struct.pack(">I", stream_id) if stream_id >= 256 else bytes([stream_id])
    return out + payload

def command(stream_id, *values, channel=3): return frame(20, channel, stream_id, 0, True, b"".join(values))
def status(code, description=None):
    pairs = [("level", string("status")), ("code", string(code))]
    if description is not None: pairs.append(("description", string(description)))
    return obj(pairs)

START = bytes.fromhex("28000000160000000000" "000000000001" "000000fa000009c4000000fa000009c4")
INFO = bytes.fromhex("28000000270000000000" "00000000000202") + struct.pack(">QQQQ", 1, 1700000000123, 4242, 17)
WINDOW = bytes.fromhex("08050200040000000000" "004c4b40")
WINDOW_SMALL = bytes.fromhex("08050200040000000000" "00000064")
PEER_BW = bytes.fromhex("08060200050000000000" "004c4b4002")
PING_REQ = bytes.fromhex("08040200060000000000" "000600000007")
PING_RESP = bytes.fromhex("08040200060000000000" "000700000002")
CONNECT_OK = command(0, string("_result"), num(1), obj([("fmsVer", string("FMS/3,5,7,7009")), ("capabilities", num(31))]),
                     status("NetConnection.Connect.Success", "Connection succeeded."))
CREATE_1 = command(0, string("_result"), num(2), NULL, num(1))
CREATE_2 = command(0, string("_result"), num(3), NULL, num(2))
PUBLISH_START = command(1, string("onStatus"), num(0), NULL, status("NetStream.Publish.Start", "Publishing live."), channel=5)
PLAY_START = command(1, string("onStatus"), num(0), NULL, status("NetStream.Play.Start", "Playing."), channel=5)
DATA = frame(18, 6, 1, 1000, True, string("onCuePoint") + obj([("name", string("cue")), ("time", num(1.5))]))
VIDEO = (frame(9, 8, 1, 1000, True, bytes([0x17, 1, 0, 0, 0, 0xAA])) +
         frame(9, 8, 1, 33, False, bytes([0x27, 1, 0, 0, 0, 0xBB, 0xCC])) +
         frame(9, 8, 1, 300, False, bytes([0x27, 1, 0, 0, 0])))
AUDIO = frame(8, 7, 1, 1000, True, bytes([0xAF, 0x00, 0x12, 0x10])) + frame(8, 7, 1, 23, False, bytes([0xAF, 0x01, 0x21, 0x00]))

TRANSCRIPT = START + WINDOW + PEER_BW + CONNECT_OK + CREATE_1 + PUBLISH_START + PING_REQ + DATA + VIDEO + INFO

SEEDS = {
    "transcript": bytes([0x00]) + TRANSCRIPT,
    "transcript_reads_61": bytes([0x04]) + TRANSCRIPT,
    "transcript_reads_244": bytes([0x10]) + TRANSCRIPT,
    "play_two_streams": bytes([0x03]) + START + CONNECT_OK + CREATE_1 + CREATE_2 + PLAY_START + AUDIO + VIDEO,
    "connect_needauth": bytes([0x00]) + command(0, string("_error"), num(1), NULL, status(
        "NetConnection.Connect.Rejected",
        "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=needauth&user=alice&salt=Zx9+/w==&challenge=Q1r3&opaque=op4que")),
    "connect_authfailed": bytes([0x00]) + command(0, string("_error"), num(1), NULL, status(
        "NetConnection.Connect.Rejected", "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed&user=alice")),
    "connect_redirect": bytes([0x00]) + command(0, string("_error"), num(1), NULL, obj([
        ("code", string("NetConnection.Connect.Rejected")), ("description", string("moved")),
        ("ex", obj([("code", num(302)), ("redirect", string("zorv://edge2.example.net/live"))]))])),
    "stream_errors": bytes([0x02]) + CONNECT_OK + CREATE_1 + command(0, string("_error"), num(3), NULL, num(0)) +
        command(1, string("onStatus"), num(0), NULL, status("NetStream.Publish.Denied")) +
        command(1, string("onStatus"), num(0), NULL, status("NetStream.Record.Failed", "%s%n")),
    "calls_and_pings": bytes([0x08]) + WINDOW_SMALL + PING_REQ + PING_RESP +
        command(0, string("onTest"), num(5), NULL, string("arg")) +
        command(0, string("_result"), num(3), NULL) + command(0, string("_result"), num(99), NULL) +
        frame(4, 2, 0, 0, True, bytes([0, 3, 0, 0, 0, 1, 0, 0, 0x0b, 0xb8])) +
        frame(4, 2, 0, 0, True, bytes([0, 31, 0, 0, 0, 1])) + frame(1, 2, 0, 0, True, bytes([0, 0, 16, 0])) +
        frame(3, 2, 0, 0, True, bytes([0, 0, 0, 1])) + frame(19, 3, 0, 0, True, b"\x00") +
        frame(17, 3, 0, 0, True, b"\x00" + string("onTest") + num(0)) + frame(99, 3, 0, 0, True, b"?"),
    "wide_fields": bytes([0x00]) + frame(9, 5, 70000, 1 << 33, True, b"\x17\x01\x00\x00\x00") +
        frame(18, 39, 1, 70000, False, string("x")) + frame(8, 4, 1, 5, False, b"\xaf\x01") +
        frame(9, 300, 1, 0, True, b"\x17"),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "parser")
os.makedirs(here, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
