#!/usr/bin/python3
"""Cross-checks the ID3 codec against mutagen, an independent reader and writer of ID3.

Tags that mutagen writes (ID3v2.3, ID3v2.4 and ID3v1) must read the same through id3dump, and
the tags that our codec renders from them (id3dump --render) must read the same through mutagen.
Usage: mutagen_oracle.py PATH_TO_ID3DUMP.  Exit status 0 when every check holds.

Where the two sides differ on purpose, the case is named in DELIBERATE below and the check
states our own expected result instead of mutagen's.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zlib

import mutagen.id3 as m

# Cases where our codec and mutagen disagree by design; each check that relies on one names it.
DELIBERATE = {
    "genre-numbers": "TCON references such as (17) stay decimal texts (17); mutagen turns them "
                     "into genre names (Rock). Numbers are compared through mutagen's genre list.",
    "merged-time": "TYER/TDAT/TIME merge into TDRC as YYYY-MM-DDTHH:MM; mutagen adds :00 seconds.",
    "obsolete-kept": "obsolete v2.3 frames (TYER, TDAT, TIME, ...) stay in the parsed tag as ZOBS "
                     "frames beside the merged TDRC; they are never rendered.",
    "v24-under-230": "renders carry a 2.3.0 header over ID3v2.4 frame IDs and layouts: TDRC, "
                     "NUL-separated text lists, UTF-16BE and UTF-8 encodings. mutagen reads them "
                     "leniently, so the round trip is checked with translate=False.",
    "v1-comment": "an ID3v1 comment becomes COMM with language XXX and an empty description; "
                  "mutagen uses eng and the description 'ID3v1 Comment'. Only the text is compared.",
}

failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}")


def dump(tool, path, render=None):
    cmd = [tool, path] + (["--render", render] if render else [])
    out = subprocess.run(cmd, capture_output=True, check=False)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {out.returncode}: {out.stderr.decode()}")
    return json.loads(out.stdout)


def texts_for(encoding):
    """Texts that the encoding can hold: ISO-8859-1 gets Latin-1 only, the rest get the euro
    sign and a character outside the basic plane (a UTF-16 surrogate pair)."""
    if encoding == 0:
        return {"title": "Caf\u00e9 Ol\u00e9", "artists": ["Artist One", "Artist Two"],
                "desc": "d\u00e9sc", "comment": "comment \u00bd"}
    return {"title": "Gr\u00fc\u00dfe \u20ac \U0001F600", "artists": ["K\u00fcnstler", "\u827a\u672f\u5bb6"],
            "desc": "\u20acdesc", "comment": "comment \U0001F3B5 text"}


def mutagen_frames(version, encoding):
    t = texts_for(encoding)
    frames = [
        m.TIT2(encoding=encoding, text=t["title"]),
        m.TPE1(encoding=encoding, text=t["artists"]),
        m.TALB(encoding=encoding, text="Album"),
        m.TCON(encoding=encoding, text="Eurodisco"),
        m.TLEN(encoding=encoding, text="215000"),
        m.COMM(encoding=encoding, lang="eng", desc=t["desc"], text=t["comment"]),
        m.UFID(owner="http://example.org/ids", data=b"\x00\x01\xfeid-42"),
        m.TXXX(encoding=encoding, desc="PSD", text=t["title"]),
        m.APIC(encoding=encoding, mime="image/png", type=3, desc=t["desc"],
               data=bytes(range(256)) * 8),
        m.COMR(encoding=encoding, price="USD9.99/EUR8.50", valid_until="20301231",
               contact="http://shop.example", format=1, seller=t["desc"], desc=t["comment"],
               mime="image/png", logo=b"\x89PNG\r\n\x1a\n\x00\xff"),
        m.WOAR(url="http://artist.example"),
        m.PRIV(owner="owner@example", data=b"\x00\xff\x00"),
        m.POPM(email="me@example", rating=196, count=1234567),
    ]
    if version == 3:
        frames += [m.TYER(encoding=0, text="2004"), m.TDAT(encoding=0, text="2512"),
                   m.TIME(encoding=0, text="1830"), m.TORY(encoding=0, text="1999")]
    else:
        frames += [m.TDRC(encoding=0, text="2004-12-25T18:30"), m.TDOR(encoding=0, text="1999")]
    return frames


def digest(data):
    """Binary values compare by length and SHA-1, which keeps failure reports short."""
    return f"{len(data)}:{hashlib.sha1(data).hexdigest()[:16]}"


def genre_names(texts):
    names = []
    for s in texts:
        if s.isdigit() and int(s) < len(m.TCON.GENRES):
            names.append(m.TCON.GENRES[int(s)])
        else:
            names.append(s)
    return names


def norm_mutagen(frame):
    """One comparable tuple per mutagen frame."""
    fid = frame.FrameID
    enc = int(getattr(frame, "encoding", 0))
    if fid == "TCON":
        return (fid, enc, tuple(genre_names(frame.text)))
    if fid in ("TDRC", "TDOR"):
        # merged-time: mutagen prints a space for T and may add seconds.
        texts = tuple(str(x).replace(" ", "T") for x in frame.text)
        return (fid, enc, tuple(x[:16] for x in texts))
    if fid in ("TIPL", "TMCL", "IPLS"):
        return (fid, enc, tuple(s for pair in frame.people for s in pair))
    if fid == "TXXX":
        return (fid, enc, frame.desc, frame.text[0])
    if fid.startswith("T"):
        return (fid, enc, tuple(str(x) for x in frame.text))
    if fid == "WXXX":
        return (fid, enc, frame.desc, frame.url)
    if fid.startswith("W"):
        return (fid, frame.url)
    if fid == "COMM":
        return (fid, enc, frame.lang, frame.desc, frame.text[0] if frame.text else "")
    if fid in ("UFID", "PRIV"):
        return (fid, frame.owner, digest(frame.data))
    if fid == "APIC":
        return (fid, enc, frame.mime, int(frame.type), frame.desc, digest(frame.data))
    if fid == "COMR":
        return (fid, enc, frame.price, str(frame.valid_until), frame.contact,
                frame.format, frame.seller, frame.desc, getattr(frame, "mime", ""),
                digest(getattr(frame, "logo", b"")))
    if fid == "POPM":
        return (fid, frame.email, frame.rating, getattr(frame, "count", 0))
    return (fid, "unchecked")


def norm_ours(frame):
    """The same tuple from one frame of id3dump's JSON output."""
    fid = frame["id"]
    v = [f["value"] for f in frame["fields"]]
    if fid == "TCON":
        return (fid, v[0], tuple(genre_names(v[1])))
    if fid in ("TDRC", "TDOR"):
        return (fid, v[0], tuple(x[:16] for x in v[1]))
    if fid == "TXXX":
        return (fid, v[0], v[1], v[2])
    if fid.startswith("T"):
        return (fid, v[0], tuple(v[1]))
    if fid == "WXXX":
        return (fid, v[0], v[1], v[2])
    if fid.startswith("W"):
        return (fid, v[0])
    if fid == "COMM":
        return (fid, v[0], v[1], v[2], v[3])
    if fid in ("UFID", "PRIV"):
        return (fid, v[0], digest(bytes.fromhex(v[1])))
    if fid == "APIC":
        return (fid, v[0], v[1], v[2], v[3], digest(bytes.fromhex(v[4])))
    if fid == "COMR":
        return tuple([fid] + v[:8] + [digest(bytes.fromhex(v[8]))])
    if fid == "POPM":
        return (fid, v[0], v[1], int(v[2], 16) if v[2] else 0)
    return (fid, "unchecked")


def compare(name, ours, theirs):
    a, b = sorted(map(repr, ours)), sorted(map(repr, theirs))
    check(name + " (frames present)", len(b) >= 5, f"only {len(b)} frames")
    check(name, a == b, "\n  ours:    " + "\n           ".join(a) +
          "\n  mutagen: " + "\n           ".join(b))


def v2_case(tool, work, version, encoding):
    name = f"v2.{version} encoding {encoding}"
    src = os.path.join(work, f"v2{version}_{encoding}.id3")
    out = os.path.join(work, f"v2{version}_{encoding}.render")
    tag = m.ID3()
    for f in mutagen_frames(version, encoding):
        tag.add(f)
    open(src, "wb").close()
    tag.save(src, v2_version=version, v1=0)

    # mutagen -> id3dump: the same frames, texts and values.
    theirs = [norm_mutagen(f) for f in m.ID3(src).values()]
    doc = dump(tool, src, render=out)
    check(name + " version", doc["version"] == f"0x0{version}00", doc["version"])
    frames = doc["frames"]
    zobs = [f for f in frames if f["id"] == "ZOBS"]
    if version == 3:  # obsolete-kept
        check(name + " ZOBS", sorted(f["fields"][0]["value"] for f in zobs) ==
              ["TDAT", "TIME", "TYER"], repr(zobs))
    ours = [norm_ours(f) for f in frames if f["id"] != "ZOBS"]
    compare(name + " mutagen->id3dump", ours, theirs)

    # our render -> mutagen: the texts come back unchanged (v24-under-230).
    back = m.ID3(out, translate=False)
    check(name + " render header", back.version == (2, 3, 0), repr(back.version))
    compare(name + " id3dump --render->mutagen", [norm_mutagen(f) for f in back.values()], ours)


def genre_reference_case(tool, work):
    """genre-numbers: v2.3 TCON (17)(4)Eurodisco becomes three texts."""
    src = os.path.join(work, "tcon.id3")
    tag = m.ID3()
    tag.add(m.TCON(encoding=0, text="(17)(4)Eurodisco"))
    open(src, "wb").close()
    tag.save(src, v2_version=3, v1=0)
    doc = dump(tool, src)
    tcon = [f for f in doc["frames"] if f["id"] == "TCON"]
    check("genre references", len(tcon) == 1 and tcon[0]["fields"][1]["value"] ==
          ["17", "4", "Eurodisco"], repr(tcon))
    check("genre references vs mutagen",
          genre_names(tcon[0]["fields"][1]["value"]) == m.ID3(src)["TCON"].genres,
          repr(m.ID3(src)["TCON"].genres))


def v1_case(tool, work):
    """mutagen writes an ID3v1 tag; id3dump reads it and renders it back as ID3v1."""
    src = os.path.join(work, "v1.mp3")
    tag = m.ID3()
    for f in [m.TIT2(encoding=0, text="A Title"), m.TPE1(encoding=0, text="The Artist"),
              m.TALB(encoding=0, text="Album \u00e9"), m.TDRC(encoding=0, text="1999"),
              m.TRCK(encoding=0, text="7"), m.TCON(encoding=0, text="Rock")]:
        tag.add(f)
    open(src, "wb").close()
    tag.save(src, v1=2, v2_version=3)
    v1 = os.path.join(work, "v1.tag")
    with open(src, "rb") as f:
        data = bytearray(f.read()[-128:])
    data[97:106] = b"a comment"  # mutagen's ID3v1 writer leaves the comment out
    with open(v1, "wb") as f:
        f.write(data)
    out = os.path.join(work, "v1.render")
    doc = dump(tool, v1, render=out)
    check("v1 version", doc["version"] == "0x0101", doc["version"])
    ours = {f["id"]: f for f in doc["frames"]}
    theirs = m.ID3(v1)
    for fid in ("TIT2", "TPE1", "TALB", "TDRC", "TRCK"):
        check("v1 " + fid, fid in ours and ours[fid]["fields"][1]["value"] ==
              [str(theirs[fid].text[0])], repr(ours.get(fid)))
    check("v1 TCON", "TCON" in ours and
          genre_names(ours["TCON"]["fields"][1]["value"]) == theirs["TCON"].genres,
          repr(ours.get("TCON")))
    comm = ours.get("COMM")  # v1-comment
    check("v1 COMM", comm is not None and [f["value"] for f in comm["fields"]] ==
          [0, "XXX", "", "a comment"], repr(comm))
    back = m.ID3(out)  # our ID3v1 render, read by mutagen
    for fid in ("TIT2", "TPE1", "TALB", "TDRC", "TRCK", "TCON"):
        check("v1 render " + fid, fid in back and str(back[fid].text[0]) ==
              str(theirs[fid].text[0]), repr(back.get(fid)))
    check("v1 render COMM", back.getall("COMM") and back.getall("COMM")[0].text[0] ==
          "a comment", repr(back.getall("COMM")))

def v24_frame(fid, body, flags):
    n = len(body)
    size = bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
    return fid.encode() + size + flags.to_bytes(2, "big") + body


def flags_case(tool, work):
    """A compressed frame and a frame kept raw for unknown format flags, from an ID3v2.4 tag:
    the render keeps the compressed text readable under its 2.3.0 header (mutagen reads it), the
    raw frame is left out, and id3dump says so on standard error."""
    plain = b"\x00" + b"compressed title " * 20
    packed = zlib.compress(plain)
    n = len(plain)
    dli = bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
    short = b"\x00ab"
    frames = (v24_frame("TIT2", dli + packed, 0x0009) +
              v24_frame("TPE1", b"\x00raw artist", 0x0080) +
              v24_frame("TALB", b"\x00plain album", 0x0000) +
              v24_frame("TCOM", bytes([0, 0, 0, len(short)]) + zlib.compress(short), 0x0009))
    n = len(frames)
    header = b"ID3\x04\x00\x00" + bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F,
                                          n & 0x7F])
    src = os.path.join(work, "flags.tag")
    with open(src, "wb") as f:
        f.write(header + frames)
    out = os.path.join(work, "flags.render")
    run = subprocess.run([tool, src, "--render", out], capture_output=True, check=False)
    check("flags render exit", run.returncode == 0, repr(run))
    check("flags render note", b"frame TPE1 left out" in run.stderr and
          b"frame TCOM written uncompressed" in run.stderr, run.stderr.decode())
    back = m.ID3(out)
    check("flags render header", back.version == (2, 3, 0), repr(back.version))
    check("flags compressed text", "TIT2" in back and
          str(back["TIT2"].text[0]) == plain[1:].decode(), repr(back.get("TIT2")))
    check("flags raw frame left out", "TPE1" not in back, repr(back.get("TPE1")))
    check("flags plain text", "TALB" in back and str(back["TALB"].text[0]) == "plain album",
          repr(back.get("TALB")))
    again = dump(tool, out)
    check("flags short text", "TCOM" in back and str(back["TCOM"].text[0]) == "ab",
          repr(back.get("TCOM")))
    check("flags render parses again",
          [f["id"] for f in again["frames"]] == ["TIT2", "TALB", "TCOM"], repr(again["frames"]))


def tool_case(tool, work):
    """id3dump's own contract: --help, and a clear refusal of input that holds no tag."""
    out = subprocess.run([tool, "--help"], capture_output=True, check=False)
    check("--help", out.returncode == 0 and b"--render" in out.stdout, out.stdout[:200])
    junk = os.path.join(work, "junk.bin")
    with open(junk, "wb") as f:
        f.write(b"ID3\x03\x00\x00\x00\x00\x00\x20TIT2")  # header claims more than is there
    out = subprocess.run([tool, junk], capture_output=True, check=False)
    check("unparsable input", out.returncode == 1 and out.stdout == b"" and
          b"no ID3 tag" in out.stderr, repr(out))
    with open(junk, "rb") as f:
        out = subprocess.run([tool, "-"], stdin=f, capture_output=True, check=False)
    check("unparsable standard input", out.returncode == 1 and b"standard input" in out.stderr,
          repr(out))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        for version in (3, 4):
            for encoding in range(4):
                v2_case(tool, work, version, encoding)
        genre_reference_case(tool, work)
        v1_case(tool, work)
        flags_case(tool, work)
        tool_case(tool, work)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("mutagen oracle: all checks hold; deliberate disagreements:")
    for key, why in DELIBERATE.items():
        print(f"  {key}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
