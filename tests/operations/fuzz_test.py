#!/usr/bin/env python3
"""A fuzz-like pass over the Wireshark dissector: random and damaged datagrams on every port it
decodes (PSD, EL, the conduits of config/olmo.cfg, a tcp conduit), all in one capture read by
one tshark run. No packet may raise a Lua error or the dissector's own fault note, and tshark
must print nothing but the expected root warning.

usage: fuzz_test.py LUA OLMO_CFG [COUNT]   (COUNT datagrams, 10000 by default; SEED chooses the
                                            random sequence, 1 by default)
"""
import os
import random
import struct
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tshark_util  # noqa: E402
import wire  # noqa: E402

F = wire.text_frame


def seeds():
    """Valid datagrams of every kind, to damage."""
    full = [F("TIT2", "Blue in Green", 1), F("TPE1", "Miles Davis", 3), F("TALB", "Kind", 2),
            wire.comm_frame("Up next", "Side one", 1),
            wire.comr_frame("USD1", "20301231", "http://x", 3, "Shop", "Album", 2),
            wire.ufid_frame("owner", bytes(range(20)))]
    packed = zlib.compress(b"\0Squeezed")
    compressed = (b"TIT2" + struct.pack(">IH", len(packed) + 4, 0x0080) + struct.pack(">I", 9) +
                  packed)
    tags = [wire.tag(full), wire.tag(full, major=4), wire.tag([compressed]),
            b"ID3\x03\x00\x80" + wire.syncsafe(12) + b"TIT2\x00\x00\x00\x02\x00\x00\x00\xff",
            b"ID3\x02\x00\x00" + wire.syncsafe(9) + b"TT2\x00\x00\x03\x00ab",
            b"TAG" + b"t" * 125]
    psd = [(11000, wire.psd_message(t, content_id=5)) for t in tags]
    el = [(10000, wire.EL_START)] + [(10000, wire.el_psd(t)) for t in tags]
    img = wire.conduit_image
    body = struct.pack("<I", 0) + b"\x01line\0"
    conduits = [
        (15110, img(0, "LOGX_PRINT_ID", "logx", "vamtx", len(body)) + body),
        (15110, img(1, "LOGX_EVENT_ID", "logx", "vamtx", 40) + b"\0" + b"T" * 32 + b"event\0\0"),
        (15110, img(2, "LOGX_DATA_ID", "logx", "vamtx", 36) + b"\0" + b"T" * 32 + b"ab\0"),
        (15105, img(0, "read", "vamtx", "diagctl", 16) + struct.pack("<IIII", 1, 2, 3, 4)),
        (15105, img(6, "write", "vamtx", "diagctl", 22) + struct.pack("<QIII", 1, 0, 2, 0) + b"ab"),
        (15105, img(3, "vwl", "vamtx", "diagctl", 6) + b"a.cfg\0"),
        (15106, img(4, "info:RSP", "diagctl", "vamtx", 30) + struct.pack("<IIIIQ", 1, 8, 9, 31744, 0) + b"/bin\0\0"),
        (15106, img(0, "read:RSP", "diagctl", "vamtx", 8) + struct.pack("<I", 1) + b"abcd"),
        (15100, img(0x80000004, "levels", "vamtx", "admx", 9) + struct.pack("<II", 1, 2) + b"\0"),
        (15104, img(0x80000003, "status:RSP", "admx", "vamtx", 16) + struct.pack("<IIII", 1, 2, 3, 0)),
        (15110, img(0, "LOGX_PRINT_ID", "logx", "vamtx", 10)),
    ]
    return psd + el + conduits


def damage(data, rng):
    d = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        r = rng.random()
        if r < 0.5 and d:
            d[rng.randrange(len(d))] = rng.randrange(256)
        elif r < 0.65 and d:
            del d[rng.randrange(len(d)):]
        elif r < 0.8:
            at = rng.randrange(len(d) + 1)
            d[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        elif r < 0.9 and len(d) >= 4:
            at = rng.randrange(len(d) - 3)  # a length-like word set to something large
            d[at:at + 4] = struct.pack("<I", rng.choice((0xFFFFFFFF, 0x7FFFFFFF, 65536, 177, 1024)))
        elif d:
            at = rng.randrange(len(d))
            d[at] ^= 1 << rng.randrange(8)
    return bytes(d)


def fix_crc(dgram):
    """A damaged PSD message with its CRC made right again, so that the ID3 reading is reached."""
    if len(dgram) < 16:
        return dgram
    body_size = struct.unpack_from("<I", dgram, 4)[0]
    body = dgram[16:16 + body_size]
    return dgram[:12] + struct.pack("<I", wire.transport_crc(body)) + dgram[16:]


def main():
    lua, olmo = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    rng = random.Random(int(os.environ.get("SEED", "1")))
    base = seeds()
    ports = sorted({p for p, _ in base})
    packets = []
    kinds = {"random": 0, "damaged": 0, "damaged, CRC fixed": 0, "tcp": 0}
    for i in range(count):
        r = rng.random()
        sport = 40000 + rng.randrange(8)  # few conversations, so that pairs and bodies meet
        if r < 0.15:
            port = rng.choice(ports)
            payload = bytes(rng.randrange(256) for _ in range(rng.choice((1, 3, 4, 15, 16, 28, 176, 200, rng.randrange(1, 1500)))))
            kinds["random"] += 1
        elif r < 0.95:
            port, data = rng.choice(base)
            payload = damage(data, rng)
            if port == 11000 and rng.random() < 0.6:
                payload = fix_crc(payload)
                kinds["damaged, CRC fixed"] += 1
            else:
                kinds["damaged"] += 1
            if not payload:
                payload = b"\0"
        else:
            # tcp conduit stream: pieces of messages, in order on one connection
            port, data = rng.choice([b for b in base if b[0] == 15110])
            payload = damage(data, rng) or b"\0"
            packets.append(wire.tcp_packet("127.0.0.1", 45000, "127.0.0.1", 47125,
                                           1 + kinds["tcp"] * 100000, payload, ident=i))
            kinds["tcp"] += 1
            continue
        packets.append(wire.udp_packet("127.0.0.1", sport, "127.0.0.1", port, payload, ident=i))
    with tempfile.TemporaryDirectory() as folder:
        if not tshark_util.lua_loaded(lua, folder):
            print("tshark did not run %s: Lua may be switched off for this user" % lua)
            return 1
        cfg = os.path.join(folder, "fuzz.cfg")
        with open(olmo) as f:
            text = f.read()
        # olmo.cfg with its includes beside it, and a tcp conduit added.
        text = text.replace('fn1="config/logx.cfg"', 'fn1="%s"' % os.path.join(os.path.dirname(os.path.abspath(olmo)), "logx.cfg"))
        text = text.replace('fn2="config/vamtx.cfg"', 'fn2="%s"' % os.path.join(os.path.dirname(os.path.abspath(olmo)), "vamtx.cfg"))
        text += ('\n[IPC/conduit40]\nname="demoTcp"\ninput="reader"\ntype="tcp"\ndirection="uni"\n'
                 'ipAddr="127.0.0.1"\nport="47125"\noptions="NONE"\noutput=%s :writer;\n\n')
        with open(cfg, "w") as f:
            f.write(text)
        pcap = os.path.join(folder, "fuzz.pcap")
        wire.write_pcap(pcap, packets)
        try:
            decoded = tshark_util.run(lua, pcap, prefs=["conduit.config:" + cfg])
        except tshark_util.TsharkError as e:
            print("FAIL:", e)
            return 1
    failures = [(i, p.faults()) for i, p in enumerate(decoded) if p.faults()]
    seen = {}
    for p in decoded:
        for proto in ("psd", "el", "conduit", "logx", "diag", "sysmsg"):
            if any(k.startswith(proto + ".") for k in p.fields):
                seen[proto] = seen.get(proto, 0) + 1
    print("%d datagrams (%s); decoded by protocol: %s" % (len(packets), kinds, seen))
    if len(decoded) != len(packets):
        print("FAIL: tshark gave %d packets of %d" % (len(decoded), len(packets)))
        return 1
    missing = [p for p in ("psd", "el", "conduit", "logx", "diag", "sysmsg") if p not in seen]
    if missing:
        print("FAIL: nothing decoded as", missing)
        return 1
    for i, f in failures[:20]:
        print("FAIL: packet %d: %s" % (i + 1, f))
    print("%d packets with a fault" % len(failures) if failures else "no Lua error in %d packets" % len(decoded))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
