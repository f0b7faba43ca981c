#!/usr/bin/env python3
"""Captures written by the tools themselves, read with tshark and the psdlink dissector.

`psdtool send --pcap` sends PSD messages to a socket of this test: the datagram that arrives
must be the one in the capture, with the addresses it really went between, and tshark's
psd.* fields must be what `psdtool show` prints for the same bytes. `elsink --json --pcap`
receives EL messages from this test: tshark's el.* fields must be what elsink printed.

usage: tools_pcap_test.py LUA PSDTOOL ELSINK
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tshark_util  # noqa: E402
import wire  # noqa: E402

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)


def read_pcap(path):
    """(link type, [record bytes]) of a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, _, _, link = struct.unpack_from("<IHHiIII", data, 0)
    assert magic == 0xA1B2C3D4, hex(magic)
    records, at = [], 24
    while at < len(data):
        _, _, incl, orig = struct.unpack_from("<IIII", data, at)
        records.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    return link, records


SENDS = [
    ["--title", "Blue in Green", "--artist", "Miles Davis"],
    ["--title", "Café ☃", "--artist", "Björk", "--encoding", "utf8"],
    ["--title", "Ωmega", "--album", "Kind of Blue", "--encoding", "utf16"],
    ["--title", "So What", "--genre", "Jazz", "--encoding", "utf16be"],
    ["--title", "Full", "--comment-title", "Up next", "--comment-desc", "Side one",
     "--price", "USD1.29", "--valid-until", "20301231", "--contact-url", "http://shop.example",
     "--recv-as", "3", "--seller", "Shop", "--product-desc", "Album", "--ufid-owner",
     "http://ids.example", "--ufid-id", "0102030405"],
]


def psdtool_part(lua, psdtool, folder):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(30)
    port = receiver.getsockname()[1]
    combined, expected = [], []
    for i, fields in enumerate(SENDS):
        pcap = os.path.join(folder, "send%d.pcap" % i)
        proc = subprocess.run([psdtool, "send", "--port", str(port), "--pcap", pcap] + fields,
                              capture_output=True, timeout=60)
        check(proc.returncode == 0, "psdtool send %s: %s" % (fields, proc.stderr))
        got, sender = receiver.recvfrom(65536)
        link, records = read_pcap(pcap)
        check(link == 101 and len(records) == 1, "send%d.pcap: link %d, %d records" % (i, link, len(records)))
        record = records[0]
        check(record[28:] == got, "send%d: the captured datagram is not the one that arrived" % i)
        src = socket.inet_ntoa(record[12:16]), struct.unpack(">H", record[20:22])[0]
        dst = socket.inet_ntoa(record[16:20]), struct.unpack(">H", record[22:24])[0]
        check(src == sender and dst == ("127.0.0.1", port),
              "send%d: captured %s -> %s, the datagram came from %s to port %d" % (i, src, dst, sender, port))
        path = os.path.join(folder, "got%d.bin" % i)
        with open(path, "wb") as f:
            f.write(got)
        shown = subprocess.run([psdtool, "show", "--json", path], capture_output=True, timeout=60)
        check(shown.returncode == 0, "psdtool show: %s" % shown.stderr)
        expected.append(json.loads(shown.stdout.decode() or "{}"))
        combined.append(record)
    receiver.close()
    # psdtool's own file, read as it is; then all records in one run.
    first = tshark_util.run(lua, os.path.join(folder, "send0.pcap"))
    check(len(first) == 1 and first[0].get("psd.title") == "Blue in Green",
          "send0.pcap: %s" % [p.fields for p in first])
    allpcap = os.path.join(folder, "sends.pcap")
    wire.write_pcap(allpcap, combined)
    decoded = tshark_util.run(lua, allpcap)
    check(len(decoded) == len(SENDS), "tshark gave %d packets" % len(decoded))
    for i, (p, shown) in enumerate(zip(decoded, expected)):
        check(not p.faults(), "send%d: %s" % (i, p.faults()))
        check(p.get("psd.crc_ok") == "1" and p.get("psd.accepted") == "1", "send%d: not accepted" % i)
        for key, value in shown.items():
            got = p.all("psd." + key.replace("-", "_"))
            got = got[-1] if got else None
            if key == "ufid-id" and got:
                got = got.replace(":", "")
            check(got == str(value), "send%d: psd.%s is %r, psdtool shows %r" % (i, key, got, value))


def el_messages():
    F = wire.text_frame
    tag1 = wire.tag([F("TIT2", "So What"), F("TPE1", "Miles Davis")])
    tag2 = wire.tag([F("TIT2", "Café ·"), wire.comm_frame("Up next", "Side one")])
    tag3 = wire.tag([F("TALB", "Kind of Blue")])
    return [
        [wire.EL_START, wire.el_psd(tag1)],
        [wire.EL_START, wire.el_psd(b"")],
        [wire.EL_START, wire.el_psd(tag2)],
        [wire.el_psd(tag3)],
        [wire.EL_START, b"\x00\x00\x0a\x02" + b"\x01" * 11 + tag1],
    ]


def first_text(tag, fid):
    if not tag:
        return None
    for frame in tag["frames"]:
        if frame["id"] == fid:
            for field in frame["fields"]:
                if field["type"] == "STRINGLIST" and field["value"]:
                    return field["value"][0]
    return None


def elsink_part(lua, elsink, folder):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    messages = el_messages()
    pcap = os.path.join(folder, "elsink.pcap")
    proc = subprocess.Popen([elsink, "--json", "--port", str(port), "--count", str(len(messages)),
                             "--pcap", pcap], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready = proc.stderr.readline().decode()
    check(ready.strip() == "elsink: listening on 127.0.0.1:%d" % port, "elsink said %r" % ready)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for msg in messages:
        for d in msg:
            sender.sendto(d, ("127.0.0.1", port))
    out, err = proc.communicate(timeout=60)
    sender.close()
    check(proc.returncode == 0, "elsink exited %d: %s" % (proc.returncode, err))
    printed = [json.loads(line) for line in out.decode().splitlines()]
    check(len(printed) == len(messages), "elsink printed %d messages" % len(printed))
    decoded = tshark_util.run(lua, pcap, prefs=["el.port:%d" % port])
    check(len(decoded) == sum(len(m) for m in messages), "tshark gave %d packets" % len(decoded))
    seconds = [p for p in decoded if p.get("el.datagram") == "2"]
    check(len(seconds) == len(printed), "%d second datagrams, %d messages" % (len(seconds), len(printed)))
    for i, (p, m) in enumerate(zip(seconds, printed)):
        check(not p.faults(), "message %d: %s" % (i + 1, p.faults()))
        check((p.get("el.prefix_ok") == "1") == m["prefix_ok"],
              "message %d: prefix_ok %r, elsink %r" % (i + 1, p.get("el.prefix_ok"), m["prefix_ok"]))
        check(p.get("el.tag_length") == str(m["tag_length"]),
              "message %d: tag length %r, elsink %r" % (i + 1, p.get("el.tag_length"), m["tag_length"]))
        check((p.get("el.start_frame") is not None) == (m["start"] is not None),
              "message %d: start datagram %r, elsink %r" % (i + 1, p.get("el.start_frame"), m["start"]))
        for fid, field in (("TIT2", "el.title"), ("TPE1", "el.artist"), ("TALB", "el.album")):
            check(p.get(field) == first_text(m["tag"], fid),
                  "message %d: %s is %r, elsink shows %r" % (i + 1, field, p.get(field), first_text(m["tag"], fid)))
        check((p.get("el.empty_form") == "1") == (m["tag_length"] == 0),
              "message %d: empty form %r" % (i + 1, p.get("el.empty_form")))


def main():
    lua, psdtool, elsink = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as folder:
        if not tshark_util.lua_loaded(lua, folder):
            print("tshark did not run %s: Lua may be switched off for this user" % lua)
            return 1
        psdtool_part(lua, psdtool, folder)
        elsink_part(lua, elsink, folder)
    for f in FAILURES:
        print("FAIL:", f)
    print("%d checks failed" % len(FAILURES) if FAILURES else "all checks passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
