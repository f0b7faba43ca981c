#!/usr/bin/python3
"""Writes the seed corpus of the id3_parse_fuzz target: tags written by mutagen (ID3v2.3 and
v2.4 in every text encoding, ID3v1) and hand-built tags that reach the parser's less common
paths (ID3v2.2, unsynchronisation, extended headers with CRCs, footers, compressed, encrypted,
grouped and raw frames). Usage: make_fuzz_seeds.py OUTPUT_DIR"""
import os
import sys
import tempfile
import zlib

import mutagen.id3 as m

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutagen_oracle  # noqa: E402  (its frame sets)


def syncsafe(n, count=4):
    return bytes((n >> (7 * i)) & 0x7F for i in reversed(range(count)))


def header(major, flags, size):
    return b"ID3" + bytes([major, 0, flags]) + syncsafe(size)


def v22_frame(fid, body):
    return fid.encode() + len(body).to_bytes(3, "big") + body


def v23_frame(fid, body, flags=0):
    return fid.encode() + len(body).to_bytes(4, "big") + flags.to_bytes(2, "big") + body


def v24_frame(fid, body, flags=0):
    return fid.encode() + syncsafe(len(body)) + flags.to_bytes(2, "big") + body


def unsync(data):
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def hand_built():
    text = b"\x00Hi"
    seeds = {}
    frames = v23_frame("TIT2", text)
    seeds["hi_v23"] = header(3, 0, len(frames)) + frames
    v22 = (v22_frame("TT2", b"\x00Title") + v22_frame("TCO", b"\x00(17)(4)Eurodisco") +
           v22_frame("TYE", b"\x002004") + v22_frame("XYZ", b"\x01\x02") +
           v22_frame("COM", b"\x00engd\x00comment"))
    seeds["v22"] = header(2, 0, len(v22) + 20) + v22 + bytes(20)
    dates = (v23_frame("TYER", b"\x002004") + v23_frame("TDAT", b"\x002512") +
             v23_frame("TIME", b"\x001830") + v23_frame("TCON", b"\x00(17)Rock") +
             v23_frame("IPLS", b"\x00role\x00name") + v23_frame("TORY", b"\x001999"))
    seeds["v23_dates"] = header(3, 0, len(dates)) + dates
    body = v23_frame("TIT2", b"\x00\xff\xe0\xff\x00A") + v23_frame("PRIV", b"o\x00\xff\xff")
    u = unsync(body)
    seeds["v23_unsync"] = header(3, 0x80, len(u)) + u
    area = v23_frame("TALB", b"\x00Album")
    ext = (10).to_bytes(4, "big") + b"\x80\x00" + (8).to_bytes(4, "big") + crc(area).to_bytes(4, "big")
    seeds["v23_ext_crc"] = header(3, 0x40, len(ext) + len(area) + 8) + ext + area + bytes(8)
    packed = zlib.compress(b"\x00" + b"compressed title " * 8)
    comp = v23_frame("TIT2", (len(b"\x00" + b"compressed title " * 8)).to_bytes(4, "big") + packed,
                     0x0080)
    enc = v23_frame("TPE1", b"\x07\x01secret", 0x0060)
    raw = v23_frame("TALB", b"\x00raw", 0x0001)
    seeds["v23_flags"] = header(3, 0, len(comp + enc + raw)) + comp + enc + raw

    plain = b"\x03" + "Gr\u00fc\u00dfe".encode() + b"\x00" + b"two"
    f24 = (v24_frame("TIT2", plain) +
           v24_frame("TPE1", syncsafe(len(plain)) + zlib.compress(plain), 0x0009) +
           v24_frame("TALB", unsync(b"\x00\xff\x00\xffE"), 0x0002) +
           v24_frame("COMM", b"\x05" + b"\x00engd\x00text", 0x0040) +
           v24_frame("TCOM", b"\x09" + syncsafe(5) + b"\xaa\xbb\xcc", 0x0005) +
           v24_frame("TEXT", b"\x00raw", 0x0010))
    pad = bytes(16)
    tail = f24 + pad
    c = syncsafe(crc(tail), 5)
    # one flag byte: update (empty entry), CRC (5 bytes), restrictions (0x38)
    ext_body = b"\x01" + b"\x70" + b"\x00" + b"\x05" + c + b"\x01\x38"
    ext24 = syncsafe(4 + len(ext_body)) + ext_body
    seeds["v24_ext"] = header(4, 0x40, len(ext24) + len(tail)) + ext24 + tail
    foot = v24_frame("TIT2", b"\x00footer")
    seeds["v24_footer"] = (header(4, 0x10, len(foot)) + foot + b"3DI" + bytes([4, 0, 0x10]) +
                           syncsafe(len(foot)))
    utf16 = v24_frame("TPE2", b"\x01\xff\xfeA\x00\x00\x00\xfe\xff\x00B\x00")
    seeds["v24_utf16_odd"] = header(4, 0, len(utf16)) + utf16

    v1 = bytearray(b"TAG" + b"Title".ljust(30) + b"Artist".ljust(30) + b"Album".ljust(30) +
                   b"1999" + b"Comment".ljust(28) + b"\x00\x07" + b"\x11")
    seeds["v1_1"] = bytes(v1)
    v1[125:128] = b"  \xff"
    seeds["v1_0"] = bytes(v1)
    return seeds


def mutagen_written(work):
    seeds = {}
    for version in (3, 4):
        for encoding in range(4):
            path = os.path.join(work, "t.id3")
            tag = m.ID3()
            for f in mutagen_oracle.mutagen_frames(version, encoding):
                if f.FrameID == "APIC":
                    f.data = bytes(range(256))
                tag.add(f)
            open(path, "wb").close()
            tag.save(path, v2_version=version, v1=0, padding=lambda info: 32)
            with open(path, "rb") as f:
                seeds[f"mutagen_v2{version}_enc{encoding}"] = f.read()
    return seeds


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        seeds = {**hand_built(), **mutagen_written(work)}
    for name, data in seeds.items():
        with open(os.path.join(out, name + ".id3"), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
