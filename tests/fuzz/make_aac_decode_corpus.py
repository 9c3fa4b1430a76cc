#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_aac_decode: real AAC access units made by the
ffmpeg command line (ADTS output, headers taken off), behind the mode byte and,
for mode bit 0, the AudioSpecificConfig. Needs ffmpeg on the PATH. Run from
anywhere; it writes next to itself into corpus/aac_decode/."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "aac_decode")
RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


def access_units(rate, channels, seconds=0.12):
    """Raw AAC LC access units of a tone (sine; stereo also gets a second tone)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.aac")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                        "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}",
                        "-t", str(seconds), "-ac", str(channels), "-c:a", "aac", "-b:a",
                        str(48000 * channels), "-f", "adts", path], check=True)
        data = open(path, "rb").read()
    units, pos = [], 0
    while pos + 7 <= len(data):
        assert data[pos] == 0xFF and data[pos + 1] & 0xF0 == 0xF0
        header = 7 if data[pos + 1] & 1 else 9
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        units.append(data[pos + header:pos + length])
        pos += length
    return units


def asc(rate, channels):
    index = RATES.index(rate)
    config = 2 << 11 | index << 7 | channels << 3
    return struct.pack(">H", config)


def packets(units):
    return b"".join(struct.pack(">H", len(u)) + u for u in units)


def main():
    os.makedirs(OUT, exist_ok=True)
    stereo = access_units(44100, 2)
    mono = access_units(48000, 1)
    seeds = {
        "fixed_lc_44100_stereo": b"\x00" + packets(stereo[:4]),
        "fixed_lc_44100_stereo_to_48000_mono": b"\x02" + packets(stereo[:3]),
        "asc_lc_48000_mono": b"\x01" + asc(48000, 1) + packets(mono[:4]),
        "asc_lc_48000_mono_truncated_unit": b"\x01" + asc(48000, 1) + packets([mono[0], mono[1][: len(mono[1]) // 2]]),
    }
    for name, body in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main()
