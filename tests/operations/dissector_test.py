#!/usr/bin/env python3
"""The Wireshark dissector read with tshark, against the station's own readers.

One capture holds PSD messages of every shape (each text encoding, every group, ID3v2.2 to
v2.4, unsynchronised, compressed, extended headers, a bad CRC, cut datagrams, refused contents),
EL messages and conduit messages on the ports of config/olmo.cfg; tshark decodes it in one run.
Every PSD message is also taken apart by `psdtool show`: the dissector must accept exactly what
psdtool accepts and show the same texts. A second capture holds PSD messages whose tags were
damaged at random (with a correct CRC, so that the ID3 reading decides), compared the same way.

usage: dissector_test.py LUA PSDTOOL OLMO_CFG
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tshark_util  # noqa: E402
import wire  # noqa: E402

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)


def psdtool_show(psdtool, folder, payload, n):
    path = os.path.join(folder, "msg%d.bin" % n)
    with open(path, "wb") as f:
        f.write(payload)
    proc = subprocess.run([psdtool, "show", "--json", path], capture_output=True, timeout=60)
    if proc.returncode == 0:
        import json
        return json.loads(proc.stdout.decode()), None
    return None, proc.stderr.decode(errors="replace")


def compare_with_psdtool(name, packet, shown, error):
    accepted = packet.get("psd.accepted")
    if shown is None:
        check(accepted == "0", "%s: psdtool refuses (%s), the dissector does not" % (name, error))
        return
    check(accepted == "1", "%s: psdtool accepts %s, the dissector refuses: %s" %
          (name, shown, packet.get("psd.refusal")))
    for key, value in shown.items():
        field = "psd." + key.replace("-", "_")
        got = packet.all(field)
        got = got[-1] if got else None
        if key == "ufid-id" and got is not None:
            got = got.replace(":", "")
        check(got == str(value), "%s: %s is %r in tshark, %r in psdtool" % (name, field, got, value))
    for field in packet.fields:
        if field.startswith("psd.") and field[4:].replace("_", "-") in (
                "title", "artist", "album", "genre", "comment-title", "comment-desc", "price",
                "valid-until", "contact-url", "recv-as", "seller", "product-desc", "ufid-owner",
                "ufid-id"):
            check(field[4:].replace("_", "-") in shown,
                  "%s: tshark shows %s, psdtool does not" % (name, field))


# ---- the PSD cases ----
F = wire.text_frame
TEXTS = {"TIT2": "Blue in Green", "TPE1": "Miles Davis", "TALB": "Kind of Blue", "TCON": "Jazz"}


def core(encoding, texts=TEXTS):
    return [F(fid, text, encoding) for fid, text in texts.items()]


def full(encoding):
    return core(encoding) + [
        wire.comm_frame("Up next", "Side one, track 3", encoding),
        wire.comr_frame("USD1.29", "20301231", "http://shop.example/k", 3, "Shop", "Album", encoding),
        wire.ufid_frame("http://ids.example", bytes(range(1, 21))),
    ]


def compressed_frame(fid, text):
    body = b"\0" + text.encode("latin-1")
    packed = zlib.compress(body)
    # ID3v2.3: compression flag 0x0080, the decompressed size in front of the data.
    return fid.encode() + struct.pack(">IH", len(packed) + 4, 0x0080) + struct.pack(">I", len(body)) + packed


def v23_tag_with_crc(frames):
    import binascii
    area = b"".join(frames)
    ext = struct.pack(">IHII", 10, 0x8000, 0, binascii.crc32(area) & 0xFFFFFFFF)
    body = ext + area
    return b"ID3\x03\x00\x40" + wire.syncsafe(len(body)) + body


def v22_tag(texts):
    frames = b""
    for fid, text in texts:
        body = b"\0" + text.encode("latin-1")
        frames += fid.encode() + struct.pack(">I", len(body))[1:] + body
    return b"ID3\x02\x00\x00" + wire.syncsafe(len(frames)) + frames


def unsync_tag(frames):
    raw = b"".join(frames)
    out = raw.replace(b"\xff", b"\xff\x00")
    return b"ID3\x03\x00\x80" + wire.syncsafe(len(out)) + out


def id3v1(title, artist, comment="", genre=255):
    def fixed(t, n):
        return t.encode("latin-1").ljust(n, b"\0")
    return (b"TAG" + fixed(title, 30) + fixed(artist, 30) + fixed("", 30) + fixed("", 4) +
            fixed(comment, 30) + bytes([genre]))


def psd_cases():
    """(name, datagram, extra check or None)."""
    M = wire.psd_message
    good = M(wire.tag(core(0)), content_id=7, seq=3)
    cases = []
    for enc, name in enumerate(("latin1", "utf16", "utf16be", "utf8")):
        cases.append(("core " + name, M(wire.tag(core(enc, {"TIT2": "Café ☃", "TPE1": "Björk 😀",
                                                              "TALB": "Ωmega", "TCON": "Jazz"})),
                                        content_id=enc), None))
        cases.append(("full " + name, M(wire.tag(full(enc)), content_id=100 + enc), None))
    cases += [
        ("utf16 without mark", M(wire.tag([wire.frame("TIT2", b"\x01" + "Tom".encode("utf-16-be"))])), None),
        ("utf16 little-endian", M(wire.tag([wire.frame("TIT2", b"\x01\xff\xfe" + "Tom".encode("utf-16-le"))])), None),
        ("utf16be with FEFF", M(wire.tag([wire.frame("TIT2", b"\x02\xfe\xff" + "Tom".encode("utf-16-be"))])), None),
        ("utf8 overlong and stray bytes", M(wire.tag([wire.frame("TIT2", b"\x03A\xc0\x80B\x80C")])), None),
        ("text list and newline", M(wire.tag([wire.frame("TIT2", b"\x00one\nline\x00two")])), None),
        ("second TIT2 and TRCK", M(wire.tag(core(0) + [F("TIT2", "Second"), F("TRCK", "3")])), None),
        ("id3v2.4", M(wire.tag([wire.text_frame("TIT2", "Four", 3, major=4),
                               wire.text_frame("TPE1", "Band", 0, major=4)], major=4)), None),
        ("id3v2.2", M(v22_tag([("TT2", "Two"), ("TP1", "Old band"), ("TCO", "(17)Rock")])), None),
        ("genre reference", M(wire.tag([F("TCON", "(17)(4)Eurodisco")])), None),
        ("unsynchronised", M(unsync_tag([F("TIT2", "ÿÿÿ"), F("TPE1", "ÿ\xe0")])), None),
        ("extended header with CRC", M(v23_tag_with_crc(core(0))), None),
        ("extended header, CRC wrong", M(v23_tag_with_crc(core(0))[:-1] + b"X"), None),
        ("compressed frame", M(wire.tag([compressed_frame("TIT2", "Squeezed")])), None),
        ("padding", M(wire.tag(core(0), padding=40)), None),
        ("id3v1", M(id3v1("Old", "Tag")), None),
        ("id3v1 with comment", M(id3v1("Old", "Tag", "no title")), None),
        ("transport extension", wire.transport(wire.psd_header(wire.tag(core(0))), ext=5), None),
        ("message id 3", wire.transport(wire.psd_header(wire.tag(core(0))), msg_id=3), None),
        ("bytes after the body", good + b"trailing", None),
        ("bad CRC", wire.transport(wire.psd_header(wire.tag(core(0))), crc=0x12345678),
         lambda p: check(p.get("psd.crc_ok") == "0" and any(m.startswith("CRC wrong") for m in p.experts),
                         "bad CRC: crc_ok %r, experts %r" % (p.get("psd.crc_ok"), p.experts))),
        ("type audio", wire.transport(wire.psd_header(wire.tag(core(0)), ptype=1)), None),
        ("format XML", wire.transport(wire.psd_header(wire.tag(core(0)), pformat=0)), None),
        ("payload size beyond the body", wire.transport(wire.psd_header(wire.tag(core(0)), payload_size=999)), None),
        ("body size beyond the datagram", wire.transport(wire.psd_header(wire.tag(core(0))), body_size=999), None),
        ("empty payload", wire.transport(wire.psd_header(b"")), None),
        ("comment without title", M(wire.tag([wire.comm_frame("", "desc")])), None),
        ("comment title only", M(wire.tag([wire.comm_frame("Title", "")])), None),
        ("recv-as 9", M(wire.tag([wire.comr_frame("1", "20301231", "u", 9, "s", "d")])), None),
        ("recv-as 0xff", M(wire.tag([wire.comr_frame("1", "20301231", "u", 255, "s", "d")])), None),
        ("month 13", M(wire.tag([wire.comr_frame("1", "20301331", "u", 1, "s", "d")])), None),
        ("year 1969", M(wire.tag([wire.comr_frame("1", "19691231", "u", 1, "s", "d")])), None),
        ("day 0", M(wire.tag([wire.comr_frame("1", "20301200", "u", 1, "s", "d")])), None),
        ("commercial without seller", M(wire.tag([wire.comr_frame("1", "20301231", "u", 1, "", "d")])), None),
        ("ufid of 65 bytes", M(wire.tag([wire.ufid_frame("o", bytes(65))])), None),
        ("too long for the receiver", M(wire.tag([F("TIT2", "x" * 600), F("TPE1", "y" * 600)])), None),
        ("frame with a lower-case id", M(wire.tag([wire.frame("Tit2", b"\0x")])), None),
        ("frame beyond the tag", M(wire.tag([F("TIT2", "x")])[:-1]), None),
        ("unknown text encoding", M(wire.tag([wire.frame("TIT2", b"\x07x")])), None),
        ("not a tag", M(b"hello, this is no ID3 tag"), None),
        ("only a TRCK frame", M(wire.tag([F("TRCK", "7")])), None),
    ]
    for cut in (1, 10, 15, 16, 20, 27, 28, 40, len(good) - 1):
        cases.append(("cut to %d bytes" % cut, good[:cut],
                      lambda p, cut=cut: check(any("length beyond the datagram" in m for m in p.experts),
                                               "cut to %d: experts %r" % (cut, p.experts))))
    return cases


def mutated_messages(count, rng):
    bases = [wire.tag(full(e)) for e in range(4)] + [
        wire.tag(core(0)), v22_tag([("TT2", "Two"), ("TCO", "(8)Jazz"), ("COM", "x")]),
        wire.tag([wire.text_frame("TIT2", "F", 3, 4), wire.text_frame("TCON", "(1)", 0, 4)], major=4),
        unsync_tag([F("TIT2", "ÿÿ"), wire.comm_frame("t", "ÿ")]), v23_tag_with_crc(core(1)),
        wire.tag([compressed_frame("TIT2", "Squeezed"), compressed_frame("TPE1", "Band")]),
        id3v1("Old", "Tag", "", 17)]
    out = []
    for _ in range(count):
        tag = bytearray(rng.choice(bases))
        for _ in range(rng.randint(1, 4)):
            kind = rng.random()
            if kind < 0.6 and tag:
                tag[rng.randrange(len(tag))] = rng.randrange(256)
            elif kind < 0.8 and tag:
                del tag[rng.randrange(len(tag)):]
            else:
                tag += bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        out.append(wire.psd_message(bytes(tag), content_id=rng.randrange(65536)))
    return out


def el_cases():
    canonical = wire.tag([F("TIT2", "So What"), F("TPE1", "Miles Davis")])
    return [
        ("pair", [wire.EL_START, wire.el_psd(canonical)], {"el.title": "So What", "el.artist": "Miles Davis"}),
        ("empty form", [wire.EL_START, wire.el_psd(b"")], {"el.empty_form": "1", "el.tag_length": "0"}),
        ("latin1 beyond ascii", [wire.EL_START, wire.el_psd(wire.tag([F("TIT2", "Café ·")]))], {"el.title": "Café ·"}),
        ("second datagram alone", [wire.el_psd(canonical)], {"expert": "without its start datagram"}),
        ("start alone", [wire.EL_START], {"expert": "without its second datagram"}),
        ("bad prefix", [wire.EL_START, b"\x00\x00\x0a\x02" + b"\x01" * 11], {"el.prefix_ok": "0"}),
        ("cut prefix", [wire.EL_START, b"\x00\x00\x0a\x02\x00\x00"], {"expert": "length beyond the datagram"}),
        ("cut header", [b"\x00\x00"], {"expert": "length beyond the datagram"}),
        ("tag that does not parse", [wire.EL_START, wire.el_psd(b"ID3\x03\x00\x00\x00\x00\x01\x00xx")],
         {"expert": "does not parse"}),
    ]


def conduit_cases():
    """(name, dport, datagrams, expected fields) on the conduits of config/olmo.cfg."""
    log_line = b"    vamtdi: 0042: [got 17 bytes]"
    print_body = struct.pack("<I", 0) + b"\x01" + log_line + b"\0"
    event_body = b"\x00" + b"PSD_RX".ljust(32, b"\0") + b"an event\0"
    data_body = b"\x00" + b"DUMP".ljust(32, b"\0") + b"\x01\x02\x03\0"
    img = wire.conduit_image
    read_cmd = struct.pack("<IIII", 0x404040, 4, 0, 8)
    write_cmd = struct.pack("<IIII", 0x404040, 0, 2, 0) + b"\x2a\x00"
    return [
        ("log print", 15110, [img(0, "LOGX_PRINT_ID", "logx", "vamtx", len(print_body)) + print_body],
         {"conduit.name": "logxIn", "logx.kind": "0", "logx.text": log_line.decode(), "logx.user_file": "1"}),
        ("log event", 15110, [img(1, "LOGX_EVENT_ID", "logx", "vamtx", len(event_body)) + event_body],
         {"logx.tag": "PSD_RX", "logx.text": "an event"}),
        ("log data", 15110, [img(2, "LOGX_DATA_ID", "logx", "vamtx", len(data_body)) + data_body],
         {"logx.tag": "DUMP", "logx.data": "01:02:03"}),
        ("log record cut", 15110, [img(0, "LOGX_PRINT_ID", "logx", "vamtx", 3) + b"\0\0\0"],
         {"expert": "length beyond the datagram"}),
        ("image longer than the datagram", 15110, [img(0, "LOGX_PRINT_ID", "logx", "vamtx", 500) + print_body],
         {"expert": "length beyond the datagram"}),
        ("shorter than an image", 15110, [b"\0" * 100], {"expert": "length beyond the datagram"}),
        ("diag read", 15105, [img(0, "diagctl read", "vamtx", "diagctl", 16) + read_cmd],
         {"conduit.name": "vamtxDiagCmdIn", "diag.command": "0", "diag.address": "0x0000000000404040",
          "diag.offset": "4", "diag.count": "8"}),
        ("diag write", 15105, [img(1, "diagctl write", "vamtx", "diagctl", len(write_cmd)) + write_cmd],
         {"diag.command": "1", "diag.count": "2", "diag.data": "2a:00"}),
        ("diag answer", 15106, [img(1, "diagctl write:RSP", "diagctl", "vamtx", 25) +
                                struct.pack("<I", 1) + b"successfully updated\0"],
         {"conduit.name": "diagxRspIn", "diag.answer": "1", "diag.ret_code": "1",
          "diag.text": "successfully updated"}),
        ("set log levels", 15100, [img(0x80000004, "set levels", "vamtx", "admx", 9, rsp=1) +
                                   struct.pack("<II", 3, 1) + b"\0"],
         {"conduit.name": "vamtxCtrlIn", "sysmsg.id": "0x80000004", "sysmsg.display_level": "3",
          "sysmsg.file_level": "1", "conduit.rsp": "1"}),
        ("header then body", 15110, [img(0, "LOGX_PRINT_ID", "logx", "vamtx", len(print_body)), print_body],
         {"conduit.form": "body datagram", "conduit.header_frame": None, "logx.text": log_line.decode()}),
    ]


def with_tcp_conduit(olmo, folder):
    """olmo.cfg, its includes named by full paths, with a tcp conduit for diagnostic commands."""
    here = os.path.dirname(os.path.abspath(olmo))
    with open(olmo) as f:
        text = f.read()
    text = text.replace('"config/', '"%s/' % here)
    text += ('\n[IPC/conduit41]\nname="tcpDiagCmdIn"\ninput="tcp"\ntype="tcp"\ndirection="uni"\n'
             'ipAddr="127.0.0.1"\nport="47125"\noptions="NONE"\noutput=%s : *;\n\n')
    path = os.path.join(folder, "olmo-tcp.cfg")
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    lua, psdtool, olmo = sys.argv[1:4]
    rng = random.Random(int(os.environ.get("SEED", "32")))
    with tempfile.TemporaryDirectory() as folder:
        if not tshark_util.lua_loaded(lua, folder):
            print("tshark did not run %s: Lua may be switched off for this user "
                  "(see docs/wireshark.md)" % lua)
            return 1
        packets, checks = [], []
        ident = 0

        def udp(dport, payload, sport=40000):
            nonlocal ident
            ident += 1
            packets.append(wire.udp_packet("127.0.0.1", sport, "127.0.0.1", dport, payload, ident))
            return len(packets) - 1

        for name, dgram, extra in psd_cases():
            checks.append(("psd", name, udp(11000, dgram), dgram, extra))
        sport = 41000
        for name, dgrams, expect in el_cases():
            sport += 1  # a conversation of its own per case
            idx = [udp(10000, d, sport) for d in dgrams]
            checks.append(("el", name, idx[-1], None, expect))
        for name, port, dgrams, expect in conduit_cases():
            sport += 1
            idx = [udp(port, d, sport) for d in dgrams]
            checks.append(("conduit", name, idx[-1], None, expect))
        # A tcp conduit: two messages in one segment, a third split over two segments.
        read = struct.pack("<IIII", 0x404040, 0, 0, 4)
        msgs = [wire.conduit_image(i, "tcp read %d" % i, "vamtx", "diagctl", 16) + read for i in (0, 5, 0)]
        stream = msgs[0] + msgs[1] + msgs[2]
        cut = len(msgs[0]) + len(msgs[1]) + 100
        for seq, piece in ((1, stream[:cut]), (1 + cut, stream[cut:])):
            ident += 1
            packets.append(wire.tcp_packet("127.0.0.1", 45000, "127.0.0.1", 47125, seq, piece, ident=ident))
        tcp_at = (len(packets) - 2, len(packets) - 1)
        pcap = os.path.join(folder, "cases.pcap")
        wire.write_pcap(pcap, packets)
        decoded = tshark_util.run(lua, pcap, prefs=["conduit.config:" + with_tcp_conduit(olmo, folder)])
        first, second = decoded[tcp_at[0]], decoded[tcp_at[1]]
        check(first.all("conduit.desc") == ["tcp read 0", "tcp read 5"] and
              second.all("conduit.desc") == ["tcp read 0"],
              "tcp conduit: %r, %r" % (first.all("conduit.desc"), second.all("conduit.desc")))
        check(first.all("diag.command") == ["0", "5"] and second.get("diag.count") == "4",
              "tcp conduit: diag %r %r" % (first.all("diag.command"), second.fields.get("diag.count")))
        check(second.get("conduit.name") == "tcpDiagCmdIn", "tcp conduit name %r" % second.get("conduit.name"))
        check(len(decoded) == len(packets), "tshark gave %d packets of %d" % (len(decoded), len(packets)))

        n = 0
        for kind, name, index, dgram, extra in checks:
            p = decoded[index]
            check(not p.faults(), "%s: %s" % (name, p.faults()))
            if kind == "psd":
                n += 1
                shown, error = psdtool_show(psdtool, folder, dgram, n)
                compare_with_psdtool(name, p, shown, error)
                if extra:
                    extra(p)
                continue
            for field, value in extra.items():
                if field == "expert":
                    check(any(value in m for m in p.experts), "%s: no expert %r in %r" % (name, value, p.experts))
                elif value is None:
                    check(p.get(field) is not None, "%s: %s missing" % (name, field))
                else:
                    check(p.get(field) == value, "%s: %s is %r, not %r" % (name, field, p.get(field), value))

        # Damaged tags with correct CRCs: the ID3 reading and the PSD rules decide.
        mutated = mutated_messages(int(os.environ.get("MUTATED", "400")), rng)
        pcap = os.path.join(folder, "mutated.pcap")
        wire.write_pcap(pcap, [wire.udp_packet("127.0.0.1", 40000, "127.0.0.1", 11000, m, i)
                               for i, m in enumerate(mutated)])
        decoded = tshark_util.run(lua, pcap)
        accepted = 0
        for i, (m, p) in enumerate(zip(mutated, decoded)):
            shown, error = psdtool_show(psdtool, folder, m, 10000 + i)
            accepted += shown is not None
            check(not p.faults(), "mutated %d: %s" % (i, p.faults()))
            compare_with_psdtool("mutated %d" % i, p, shown, error)
        print("mutated messages: %d of %d accepted by psdtool" % (accepted, len(mutated)))

    for f in FAILURES:
        print("FAIL:", f)
    print("%d checks failed" % len(FAILURES) if FAILURES else "all checks passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
