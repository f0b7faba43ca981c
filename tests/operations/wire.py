"""Bytes of the PSD link's wire formats and a small pcap writer, for the dissector tests.

Builds PSD messages (transport header with its CRC, PSD header, ID3 tag), EL datagrams and
conduit message images the way the station writes them, and writes them as IPv4 packets into a
classic pcap file (link type 101, raw IPv4), which tshark reads like a capture.
"""
import struct

# ---- the transport CRC: MSB first, polynomial 0x04C11DD7, start 0xFFFFFFFF, no final XOR ----
_CRC_TABLE = []
for _i in range(256):
    _r = _i << 24
    for _ in range(8):
        _r = ((_r << 1) ^ 0x04C11DD7) if _r & 0x80000000 else (_r << 1)
        _r &= 0xFFFFFFFF
    _CRC_TABLE.append(_r)


def transport_crc(data):
    r = 0xFFFFFFFF
    for b in data:
        r = ((r << 8) & 0xFFFFFFFF) ^ _CRC_TABLE[b ^ (r >> 24)]
    return r


assert transport_crc(b"123456789") == 0xD63FA26B


def transport(body, seq=0, msg_id=17, crc=None, ext=0, body_size=None):
    """A transport message: 16-byte header, optional extension (filler 1..ext), body."""
    word = (1 << 28) | ((1 if ext else 0) << 27) | msg_id
    hdr = struct.pack("<IIII", word, len(body) if body_size is None else body_size, seq,
                      transport_crc(body) if crc is None else crc)
    extension = struct.pack("<I", ext + 4) + bytes(range(1, ext + 1)) if ext else b""
    return hdr + extension + body


def psd_header(payload, content_id=0, ptype=0, pformat=1, items=1, payload_size=None):
    size = len(payload) if payload_size is None else payload_size
    return struct.pack("<BBBBHHI", 0, ptype, pformat, 0, items, content_id, size) + payload


def psd_message(tag, content_id=0, seq=0, **kw):
    return transport(psd_header(tag, content_id), seq=seq, **kw)


# ---- ID3 ----
def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def encode_text(text, encoding):
    """Text bytes in an ID3 encoding: 0 ISO-8859-1, 1 UTF-16 with mark, 2 UTF-16BE, 3 UTF-8."""
    if encoding == 0:
        return text.encode("latin-1", errors="replace")
    if encoding == 1:
        return b"\xfe\xff" + text.encode("utf-16-be")
    if encoding == 2:
        return text.encode("utf-16-be")
    return text.encode("utf-8")


def terminator(encoding):
    return b"\0\0" if encoding in (1, 2) else b"\0"


def frame(fid, body, major=3, flags=0):
    size = syncsafe(len(body)) if major == 4 else struct.pack(">I", len(body))
    return fid.encode() + size + struct.pack(">H", flags) + body


def text_frame(fid, text, encoding=0, major=3):
    return frame(fid, bytes([encoding]) + encode_text(text, encoding), major)


def comm_frame(title, desc, encoding=0, lang=b"eng"):
    return frame("COMM", bytes([encoding]) + lang + encode_text(title, encoding) +
                 terminator(encoding) + encode_text(desc, encoding))


def comr_frame(price, date, url, recv_as, seller, desc, encoding=0):
    t = terminator(encoding)
    return frame("COMR", bytes([encoding]) + price.encode("latin-1") + b"\0" +
                 date.encode("latin-1") + url.encode("latin-1") + b"\0" + bytes([recv_as]) +
                 encode_text(seller, encoding) + t + encode_text(desc, encoding) + t + b"\0")


def ufid_frame(owner, ident):
    return frame("UFID", owner.encode("latin-1") + b"\0" + ident)


def tag(frames, major=3, flags=0, padding=0):
    body = b"".join(frames) + b"\0" * padding
    return b"ID3" + bytes([major, 0, flags]) + syncsafe(len(body)) + body


# ---- EL and conduit messages ----
EL_START = b"\x00\x00\x0a\x01"


def el_psd(tag_bytes):
    return b"\x00\x00\x0a\x02" + b"\0" * 10 + b"\x51" + tag_bytes


def conduit_image(msg_id, desc, to, frm, body_len, rsp=0):
    def fixed(text, n):
        raw = text.encode("latin-1")[: n - 1]
        return raw + b"\0" * (n - len(raw))
    img = (struct.pack("<I", msg_id) + fixed(desc, 32) + fixed(to, 16) + fixed(frm, 16) +
           bytes([rsp, 0, 0, 0]) + struct.pack("<I", body_len) + struct.pack("<iiii", 1700000000, 5, 0, 0) +
           fixed("Tue Nov 14 22:13:20 2023\n", 26) + b"\0" * 26 + struct.pack("<QQI", 0x1234, 99, 0) +
           b"\0" * 8 + b"\0" * 4)
    assert len(img) == 176
    return img


# ---- pcap ----
def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def _ip(src, dst, proto, payload, ident):
    def addr(a):
        return bytes(int(x) for x in a.split("."))
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident & 0xFFFF, 0, 64, proto,
                      0, addr(src), addr(dst))
    hdr = hdr[:10] + struct.pack("!H", _checksum(hdr)) + hdr[12:]
    return hdr + payload


def udp_packet(src, sport, dst, dport, payload, ident=0):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    return _ip(src, dst, 17, udp, ident)


def tcp_packet(src, sport, dst, dport, seq, payload, flags=0x18, ack=1, ident=0):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    return _ip(src, dst, 6, tcp, ident)


def write_pcap(path, packets, start=1700000000):
    """packets: raw IPv4 packets, written 1 ms apart."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", start + i // 1000, (i % 1000) * 1000, len(p), len(p)))
            f.write(p)
