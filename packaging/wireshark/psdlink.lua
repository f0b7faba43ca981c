-- psdlink.lua: Wireshark and tshark dissectors for everything the PSD link puts on the wire: PSD
-- messages on UDP 11000 (transport header with its CRC, PSD header, ID3 tag), EL messages on UDP
-- 10000, and the conduit messages of a station's configuration database (log records,
-- diagnostic commands and answers, system control messages). Installed as
-- /usr/share/psdlink/wireshark/psdlink.lua; docs/wireshark.md tells how to switch it on.
--
-- Every length is checked against the bytes that are there before a range is taken, so that
-- damaged input shows as expert info, never as a Lua error. Texts are shown as the receiver
-- reads them: each frame's text decoded from its encoding, and the PSD fields (psd.title, ...)
-- as vamtx keeps them, in ISO-8859-1 with U+00B7 for what ISO-8859-1 cannot hold.

local band, bor, bxor, lshift, rshift = bit32.band, bit32.bor, bit32.bxor, bit32.lshift, bit32.rshift

local PSD_PORT, EL_PORT = 11000, 10000
local MAX_PSD_DATAGRAM = 32768 -- the receiver refuses longer datagrams
local MAX_CANONICAL_TAG = 1024 -- the longest tag a PSD message carries
local MAX_INFLATED = 32768 -- compressed frames of a PSD tag inflate to this much in all
local IMAGE = 176 -- conduit message image
local MAX_TCP_BODY = 16 * 1024 * 1024

-- ---------------------------------------------------------------------------------------------
-- Bytes. Offsets are 0-based, as in Wireshark; s is a Lua string of raw bytes.

local function u8(s, i) return s:byte(i + 1) end
local function le16(s, i) local a, b = s:byte(i + 1, i + 2); return a + b * 256 end
local function le32(s, i)
    local a, b, c, d = s:byte(i + 1, i + 4)
    return a + b * 256 + c * 65536 + d * 16777216
end
local function be(s, i, n)
    local v = 0
    for k = 1, n do v = v * 256 + s:byte(i + k) end
    return v
end
local function syncsafe(s, i, n)
    local v, k = 0, 0
    if n == 5 then v = band(s:byte(i + 1), 0x0F); k = 1 end
    for j = k, n - 1 do v = v * 128 + band(s:byte(i + j + 1), 0x7F) end
    return v
end
local function hex(s)
    return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end
-- A NUL-terminated text inside a fixed field.
local function cstr(s)
    local nul = s:find("\0", 1, true)
    return nul and s:sub(1, nul - 1) or s
end

-- The transport CRC: MSB first, polynomial 0x04C11DD7, start 0xFFFFFFFF, no final XOR.
local CRC_TABLE = {}
for i = 0, 255 do
    local r = lshift(i, 24)
    for _ = 1, 8 do
        if band(r, 0x80000000) ~= 0 then r = bxor(lshift(r, 1), 0x04C11DD7) else r = lshift(r, 1) end
    end
    CRC_TABLE[i] = r
end
local function transport_crc(s, from, len)
    local r = 0xFFFFFFFF
    for i = from + 1, from + len do
        r = bxor(lshift(r, 8), CRC_TABLE[bxor(s:byte(i), rshift(r, 24))])
    end
    return r
end

-- The ID3 CRC-32 (reflected 0xEDB88320), for extended headers.
local ID3_CRC_TABLE = {}
for i = 0, 255 do
    local r = i
    for _ = 1, 8 do
        if band(r, 1) ~= 0 then r = bxor(rshift(r, 1), 0xEDB88320) else r = rshift(r, 1) end
    end
    ID3_CRC_TABLE[i] = r
end
local function id3_crc(s, from, len)
    local r = 0xFFFFFFFF
    for i = from + 1, from + len do
        r = bxor(rshift(r, 8), ID3_CRC_TABLE[band(bxor(r, s:byte(i)), 0xFF)])
    end
    return bxor(r, 0xFFFFFFFF)
end

-- ---------------------------------------------------------------------------------------------
-- Texts: code point lists, decoded the way the ID3 codec decodes them.

local function utf8_of(cp)
    if cp >= 0xD800 and cp <= 0xDFFF or cp > 0x10FFFF then cp = 0xFFFD end -- display only
    if cp < 0x80 then return string.char(cp) end
    if cp < 0x800 then return string.char(0xC0 + rshift(cp, 6), 0x80 + band(cp, 0x3F)) end
    if cp < 0x10000 then
        return string.char(0xE0 + rshift(cp, 12), 0x80 + band(rshift(cp, 6), 0x3F),
            0x80 + band(cp, 0x3F))
    end
    return string.char(0xF0 + rshift(cp, 18), 0x80 + band(rshift(cp, 12), 0x3F),
        0x80 + band(rshift(cp, 6), 0x3F), 0x80 + band(cp, 0x3F))
end

-- Code points as UTF-8 for the display; control characters stay as they are (Wireshark escapes
-- them itself).
local function show(cps)
    local out = {}
    for i = 1, #cps do out[i] = utf8_of(cps[i]) end
    return table.concat(out)
end

-- What the receiver keeps: ISO-8859-1, U+00B7 for everything beyond it.
local function fold_latin1(cps)
    local out = {}
    for i = 1, #cps do out[i] = cps[i] > 0xFF and 0xB7 or cps[i] end
    return out
end

local function latin1_cps(s)
    local out = {}
    for i = 1, #s do out[i] = s:byte(i) end
    return out
end

local function newline_to_space(cps)
    for i = 1, #cps do if cps[i] == 0x0A then cps[i] = 0x20 end end
    return cps
end

-- Reads at most len bytes at pos: up to a NUL (consumed) or all of them. Returns the code points
-- and the bytes used.
local function latin1_deserialize(s, pos, len)
    local stop = s:find("\0", pos + 1, true)
    if stop and stop <= pos + len then
        return latin1_cps(s:sub(pos + 1, stop - 1)), stop - pos
    end
    return latin1_cps(s:sub(pos + 1, pos + len)), len
end

local function utf8_deserialize(s, pos, len)
    local stop = s:find("\0", pos + 1, true)
    local n, used = len, len
    if stop and stop <= pos + len then n = stop - 1 - pos; used = n + 1 end
    local out, i, last = {}, pos + 1, pos + n
    while i <= last do
        local lead = s:byte(i)
        local length = lead < 0x80 and 1 or lead < 0xC0 and 0 or lead < 0xE0 and 2 or
            lead < 0xF0 and 3 or lead < 0xF8 and 4 or lead < 0xFC and 5 or lead < 0xFE and 6 or 0
        local ok = length > 0 and i + length - 1 <= last
        local value
        if ok then
            local masks = { 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01 }
            value = band(lead, masks[length])
            for k = 1, length - 1 do
                local c = s:byte(i + k)
                if band(c, 0xC0) ~= 0x80 then ok = false; break end
                value = value * 64 + band(c, 0x3F)
            end
            local minimum = { 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000 }
            if ok and value < minimum[length] then ok = false end
        end
        if ok then
            out[#out + 1] = value
            i = i + length
        else
            i = i + 1
        end
    end
    return out, used
end

-- order: "any" (mark looked for, big-endian without one) or "be".
local function utf16_deserialize(s, pos, len, order)
    local stop = pos + len - len % 2
    local little = false
    if order == "any" and stop - pos >= 2 then
        local mark = be(s, pos, 2)
        if mark == 0xFEFF then pos = pos + 2
        elseif mark == 0xFFFE then little = true; pos = pos + 2 end
    end
    local start = pos
    local units = {}
    while pos < stop do
        local a, b = s:byte(pos + 1, pos + 2)
        pos = pos + 2
        local unit = little and (a + b * 256) or (a * 256 + b)
        if unit == 0 then break end
        units[#units + 1] = unit
    end
    local out, k = {}, 1
    while k <= #units do
        local u = units[k]
        if u >= 0xDC00 and u <= 0xDFFF then
            k = k + 1
        elseif u >= 0xD800 and u <= 0xDBFF then
            local v = units[k + 1]
            if v and v >= 0xDC00 and v <= 0xDFFF then
                out[#out + 1] = (band(u, 0x3FF) * 1024 + band(v, 0x3FF)) + 0x10000
                k = k + 2
            else
                k = k + 1
            end
        else
            out[#out + 1] = u
            k = k + 1
        end
    end
    return out
end

-- One text in an ID3 encoding (0 ISO-8859-1, 1 UTF-16 with or without mark, 2 UTF-16BE,
-- 3 UTF-8): code points and bytes used, or nil for another encoding.
local function id3_string(s, pos, len, encoding)
    if encoding == 0 then return latin1_deserialize(s, pos, len) end
    if encoding == 3 then return utf8_deserialize(s, pos, len) end
    if encoding == 1 or encoding == 2 then
        local before = pos
        local cps = utf16_deserialize(s, pos, len, encoding == 1 and "any" or "be")
        -- Bytes used: the mark, the units read and the terminator, recomputed plainly.
        local stop = pos + len - len % 2
        local p = pos
        if encoding == 1 and stop - p >= 2 then
            local mark = be(s, p, 2)
            if mark == 0xFEFF or mark == 0xFFFE then p = p + 2 end
        end
        while p < stop do
            local a, b = s:byte(p + 1, p + 2)
            p = p + 2
            if a == 0 and b == 0 then break end
        end
        return cps, p - before
    end
    return nil
end

local ENCODINGS = { [0] = "ISO-8859-1", [1] = "UTF-16", [2] = "UTF-16BE", [3] = "UTF-8" }

-- ---------------------------------------------------------------------------------------------
-- Protocols and fields.

local psd = Proto("psd", "PSD link message")
local el = Proto("el", "PSD link EL message")
local id3 = Proto("psdid3", "ID3 tag of a PSD message")
local conduit = Proto("conduit", "Station conduit message")
local logx = Proto("logx", "Station log record")
local diag = Proto("diag", "Station diagnostic command")
local sysmsg = Proto("sysmsg", "Station system control message")

local MSG_IDS = {
    [0] = "NULL", [1] = "GET_VERSION", [2] = "SET_LOG_LEVELS", [3] = "PING", [4] = "FM_DATA",
    [5] = "FM_CONTROL", [6] = "AM_DATA", [7] = "AM_CONTROL", [8] = "FM_SET_CSV",
    [9] = "FM_SET_WAVEFORM", [10] = "AM_SET_WAVEFORM", [11] = "GET_LOG_DATA", [12] = "CLOCK",
    [13] = "SYNCH", [14] = "SHUTDOWN", [15] = "RESET", [16] = "GET_STATUS",
    [17] = "VAMDATA (PSD data)",
}
local PSD_TYPES = { [0] = "PSD", [1] = "audio", [2] = "video" }

-- The PSD texts, named as psdtool names them (with "_" for "-"), in psdtool's order.
local TEXT_FIELDS = {
    { "title", "Title" }, { "artist", "Artist" }, { "album", "Album" }, { "genre", "Genre" },
    { "comment_title", "Comment title" }, { "comment_desc", "Comment description" },
    { "price", "Price" }, { "valid_until", "Valid until" }, { "contact_url", "Contact URL" },
    { "recv_as", "Received as" }, { "seller", "Seller" }, { "product_desc", "Product description" },
    { "ufid_owner", "UFID owner" },
}

-- Fields of the PSD texts for one protocol (psd.title, el.title, ...).
local function text_fields(prefix, into)
    local f = {}
    for _, t in ipairs(TEXT_FIELDS) do
        f[t[1]] = ProtoField.string(prefix .. "." .. t[1], t[2], base.UNICODE)
        into[#into + 1] = f[t[1]]
    end
    f.ufid_id = ProtoField.bytes(prefix .. ".ufid_id", "UFID identifier")
    into[#into + 1] = f.ufid_id
    return f
end

local pf = {
    type_word = ProtoField.uint32("psd.type_word", "Type word", base.HEX),
    version = ProtoField.uint8("psd.version", "Transport version"),
    ext = ProtoField.bool("psd.ext", "Header extension"),
    crc_indicator = ProtoField.uint8("psd.crc_indicator", "CRC indicator"),
    tbd = ProtoField.uint32("psd.tbd", "Reserved (tbd)", base.HEX),
    msg_id = ProtoField.uint8("psd.msg_id", "Message id", base.DEC, MSG_IDS),
    body_size = ProtoField.uint32("psd.body_size", "Body size"),
    seq = ProtoField.uint32("psd.seq", "Sequence number"),
    crc = ProtoField.uint32("psd.crc", "CRC", base.HEX),
    crc_computed = ProtoField.uint32("psd.crc_computed", "CRC computed", base.HEX),
    crc_ok = ProtoField.bool("psd.crc_ok", "CRC good"),
    auth_tag = ProtoField.bytes("psd.auth_tag", "Authorisation tag"),
    ext_len = ProtoField.uint32("psd.ext_len", "Extension length (with its word)"),
    ext_filler = ProtoField.bytes("psd.ext_filler", "Extension filler"),
    hdr_version = ProtoField.uint8("psd.hdr.version", "PSD header version"),
    hdr_type = ProtoField.uint8("psd.hdr.type", "Content type", base.DEC, PSD_TYPES),
    hdr_format = ProtoField.uint8("psd.hdr.format", "Content format"),
    hdr_options = ProtoField.uint8("psd.hdr.options", "Options"),
    num_items = ProtoField.uint16("psd.num_items", "Number of items"),
    content_id = ProtoField.uint16("psd.content_id", "Content id"),
    payload_size = ProtoField.uint32("psd.payload_size", "Payload size"),
    hdr_ext_len = ProtoField.uint8("psd.hdr.ext_len", "PSD header extension length"),
    accepted = ProtoField.bool("psd.accepted", "Accepted by the receiver"),
    refusal = ProtoField.string("psd.refusal", "Refusal"),
}
local psd_fields = {}
for _, v in pairs(pf) do psd_fields[#psd_fields + 1] = v end
pf.texts = text_fields("psd", psd_fields)
psd.fields = psd_fields

local ef = {
    version = ProtoField.uint8("el.version", "EL version"),
    msg_id = ProtoField.uint8("el.msg_id", "EL message id"),
    channel = ProtoField.uint8("el.channel", "EL channel", base.DEC, { [10] = "ANC" }),
    ctrl = ProtoField.uint8("el.ctrl", "Control", base.DEC, { [1] = "start", [2] = "PSD" }),
    datagram = ProtoField.uint8("el.datagram", "Datagram of the pair"),
    prefix = ProtoField.bytes("el.prefix", "PSD prefix"),
    prefix_ok = ProtoField.bool("el.prefix_ok", "PSD prefix good"),
    tag_length = ProtoField.uint32("el.tag_length", "Tag length"),
    empty_form = ProtoField.bool("el.empty_form", "Empty form (no tag)"),
    start_frame = ProtoField.framenum("el.start_frame", "Start datagram in frame"),
    psd_frame = ProtoField.framenum("el.psd_frame", "PSD datagram in frame"),
}
local el_fields = {}
for _, v in pairs(ef) do el_fields[#el_fields + 1] = v end
ef.texts = text_fields("el", el_fields)
el.fields = el_fields

local FRAME_NAMES = {
    TIT2 = "title", TPE1 = "artist", TALB = "album", TCON = "genre", COMM = "comment",
    COMR = "commercial offer", UFID = "unique file identifier", ZOBS = "obsolete frame",
}
local idf = {
    version = ProtoField.uint8("psdid3.version", "Major version"),
    revision = ProtoField.uint8("psdid3.revision", "Revision"),
    flags = ProtoField.uint8("psdid3.flags", "Flags", base.HEX),
    size = ProtoField.uint32("psdid3.size", "Size"),
    ext_header = ProtoField.bytes("psdid3.ext_header", "Extended header"),
    frame = ProtoField.string("psdid3.frame", "Frame"),
    frame_size = ProtoField.uint32("psdid3.frame.size", "Frame size"),
    frame_flags = ProtoField.uint16("psdid3.frame.flags", "Frame flags", base.HEX),
    encoding = ProtoField.uint8("psdid3.encoding", "Text encoding", base.DEC, ENCODINGS),
    text = ProtoField.string("psdid3.text", "Text", base.UNICODE),
    latin1 = ProtoField.string("psdid3.latin1", "ISO-8859-1 text", base.UNICODE),
    language = ProtoField.string("psdid3.language", "Language"),
    date = ProtoField.string("psdid3.date", "Date"),
    frameid = ProtoField.string("psdid3.frameid", "Frame id"),
    number = ProtoField.uint32("psdid3.number", "Number"),
    binary = ProtoField.bytes("psdid3.binary", "Binary data"),
    raw = ProtoField.bytes("psdid3.raw", "Raw body"),
    padding = ProtoField.uint32("psdid3.padding", "Padding"),
    v1 = ProtoField.string("psdid3.v1", "ID3v1 field", base.UNICODE),
}
local id3_fields = {}
for _, v in pairs(idf) do id3_fields[#id3_fields + 1] = v end
id3.fields = id3_fields

local SYSMSG_IDS = {
    [0x80000000] = "PING", [0x80000001] = "SHUTDOWN", [0x80000002] = "TBD",
    [0x80000003] = "GET_LOG_STATUS", [0x80000004] = "SET_LOG_LEVELS",
}
local cf = {
    name = ProtoField.string("conduit.name", "Conduit"),
    reader = ProtoField.string("conduit.reader", "Reading process"),
    form = ProtoField.string("conduit.form", "Form"),
    id = ProtoField.uint32("conduit.id", "Id", base.HEX),
    desc = ProtoField.string("conduit.desc", "Description"),
    to = ProtoField.string("conduit.to", "To"),
    from = ProtoField.string("conduit.from", "From"),
    rsp = ProtoField.bool("conduit.rsp", "Response asked"),
    len = ProtoField.uint32("conduit.len", "Body length"),
    sent_sec = ProtoField.int32("conduit.sent_sec", "Sent, seconds"),
    sent_usec = ProtoField.int32("conduit.sent_usec", "Sent, microseconds"),
    recv_sec = ProtoField.int32("conduit.recv_sec", "Received, seconds"),
    recv_usec = ProtoField.int32("conduit.recv_usec", "Received, microseconds"),
    sent_time = ProtoField.string("conduit.sent_time", "Sent (text)"),
    recv_time = ProtoField.string("conduit.recv_time", "Received (text)"),
    sent_cpu = ProtoField.uint64("conduit.sent_cpu", "Sending processor", base.HEX),
    sent_cycles = ProtoField.uint64("conduit.sent_cycles", "Cycle counter at sending"),
    diff = ProtoField.uint32("conduit.diff", "Cycles to receipt"),
    pad = ProtoField.bytes("conduit.pad", "Pad"),
    body_slot = ProtoField.uint32("conduit.body_slot", "Body pointer slot", base.HEX),
    body = ProtoField.bytes("conduit.body", "Body"),
    header_frame = ProtoField.framenum("conduit.header_frame", "Header in frame"),
}
local conduit_fields = {}
for _, v in pairs(cf) do conduit_fields[#conduit_fields + 1] = v end
conduit.fields = conduit_fields

local LOG_KINDS = { [0] = "print", [1] = "event", [2] = "data" }
local lf = {
    kind = ProtoField.uint32("logx.kind", "Kind", base.DEC, LOG_KINDS),
    gui_err_disp = ProtoField.uint32("logx.gui_err_disp", "guiErrDisp"),
    user_file = ProtoField.bool("logx.user_file", "User file"),
    tag = ProtoField.string("logx.tag", "Tag"),
    text = ProtoField.string("logx.text", "Text"),
    data = ProtoField.bytes("logx.data", "Data"),
}
logx.fields = { lf.kind, lf.gui_err_disp, lf.user_file, lf.tag, lf.text, lf.data }

local DIAG_IDS = {
    [0] = "READ", [1] = "WRITE", [2] = "LIST", [3] = "VWL", [4] = "INFO", [5] = "READ_WIDE",
    [6] = "WRITE_WIDE",
}
local df = {
    command = ProtoField.uint32("diag.command", "Command", base.DEC, DIAG_IDS),
    answer = ProtoField.bool("diag.answer", "Answer"),
    address = ProtoField.uint64("diag.address", "Variable address", base.HEX),
    offset = ProtoField.uint32("diag.offset", "Byte offset"),
    pointer_level = ProtoField.uint32("diag.pointer_level", "Pointer level"),
    count = ProtoField.uint32("diag.count", "Bytes"),
    data = ProtoField.bytes("diag.data", "Data"),
    file = ProtoField.string("diag.file", "Watch-list file"),
    ret_code = ProtoField.uint32("diag.ret_code", "Result", base.DEC, { [1] = "ok", [2] = "failed" }),
    text = ProtoField.string("diag.text", "Text"),
    exe = ProtoField.string("diag.exe", "Executable"),
    pointer_width = ProtoField.uint32("diag.pointer_width", "Pointer width"),
    pid = ProtoField.uint32("diag.pid", "Process id"),
    max_data = ProtoField.uint32("diag.max_data", "Largest data"),
    load_bias = ProtoField.uint64("diag.load_bias", "Load bias", base.HEX),
}
local diag_fields = {}
for _, v in pairs(df) do diag_fields[#diag_fields + 1] = v end
diag.fields = diag_fields

local sf = {
    id = ProtoField.uint32("sysmsg.id", "Message", base.HEX, SYSMSG_IDS),
    answer = ProtoField.bool("sysmsg.answer", "Answer"),
    restart = ProtoField.uint8("sysmsg.restart", "Restart"),
    reset = ProtoField.uint8("sysmsg.reset", "Reset"),
    shutdown = ProtoField.uint8("sysmsg.shutdown", "Shutdown"),
    console = ProtoField.uint8("sysmsg.console", "Console"),
    ret_code = ProtoField.uint32("sysmsg.ret_code", "Result"),
    disp_level = ProtoField.uint32("sysmsg.display_level", "Display level"),
    file_level = ProtoField.uint32("sysmsg.file_level", "File level"),
    exclusive = ProtoField.uint8("sysmsg.exclusive", "Exclusive"),
}
local sys_fields = {}
for _, v in pairs(sf) do sys_fields[#sys_fields + 1] = v end
sysmsg.fields = sys_fields

-- Expert info: one object per kind, the same short texts in every protocol.
local function experts(p, prefix)
    local e = {
        beyond = ProtoExpert.new(prefix .. ".length_beyond", "length beyond the datagram",
            expert.group.MALFORMED, expert.severity.ERROR),
        malformed = ProtoExpert.new(prefix .. ".malformed", "malformed",
            expert.group.MALFORMED, expert.severity.ERROR),
        refused = ProtoExpert.new(prefix .. ".refused", "refused by the receiver",
            expert.group.PROTOCOL, expert.severity.WARN),
        note = ProtoExpert.new(prefix .. ".note", "note", expert.group.COMMENTS_GROUP,
            expert.severity.NOTE),
        fault = ProtoExpert.new(prefix .. ".fault", "psdlink dissector fault",
            expert.group.UNDECODED, expert.severity.ERROR),
    }
    local list = {}
    for _, v in pairs(e) do list[#list + 1] = v end
    return e, list
end
local PE, psd_experts = experts(psd, "psd")
PE.crc = ProtoExpert.new("psd.crc_wrong", "CRC wrong", expert.group.CHECKSUM,
    expert.severity.ERROR)
psd_experts[#psd_experts + 1] = PE.crc
psd.experts = psd_experts
local EE, el_experts = experts(el, "el")
el.experts = el_experts
local IE, id3_experts = experts(id3, "psdid3")
id3.experts = id3_experts
local CE, conduit_experts = experts(conduit, "conduit")
conduit.experts = conduit_experts
local LE, logx_experts = experts(logx, "logx")
logx.experts = logx_experts
local DE, diag_experts = experts(diag, "diag")
diag.experts = diag_experts
local SE, sys_experts = experts(sysmsg, "sysmsg")
sysmsg.experts = sys_experts

-- ---------------------------------------------------------------------------------------------
-- ID3 tags, read as the station's ID3 codec reads them.

local T = {
    TEXTENCODING = 1, LATIN1 = 2, LATIN1FULL = 3, LATIN1LIST = 4, STRING = 5, STRINGFULL = 6,
    STRINGLIST = 7, LANGUAGE = 8, FRAMEID = 9, DATE = 10, INT8 = 11, INT16 = 12, INT24 = 13,
    INT32 = 14, INT32PLUS = 15, BINARYDATA = 16,
}
local K_TEXT = { T.TEXTENCODING, T.STRINGLIST }
local K_URL = { T.LATIN1 }
local K_BINARY = { T.BINARYDATA }
local K_INT8BIN = { T.INT8, T.BINARYDATA }
local K_LATIN1BIN = { T.LATIN1, T.BINARYDATA }
local FRAME_TYPES = {
    AENC = { T.LATIN1, T.INT16, T.INT16, T.BINARYDATA },
    APIC = { T.TEXTENCODING, T.LATIN1, T.INT8, T.STRING, T.BINARYDATA },
    ASPI = { T.INT32, T.INT32, T.INT16, T.INT8, T.BINARYDATA },
    COMM = { T.TEXTENCODING, T.LANGUAGE, T.STRING, T.STRINGFULL },
    COMR = { T.TEXTENCODING, T.LATIN1, T.DATE, T.LATIN1, T.INT8, T.STRING, T.STRING, T.LATIN1,
        T.BINARYDATA },
    ENCR = { T.LATIN1, T.INT8, T.BINARYDATA },
    EQU2 = { T.INT8, T.LATIN1, T.BINARYDATA },
    ETCO = K_INT8BIN,
    GEOB = { T.TEXTENCODING, T.LATIN1, T.STRING, T.STRING, T.BINARYDATA },
    GRID = { T.LATIN1, T.INT8, T.BINARYDATA },
    LINK = { T.FRAMEID, T.LATIN1, T.LATIN1LIST },
    MCDI = K_BINARY,
    MLLT = { T.INT16, T.INT24, T.INT24, T.INT8, T.INT8, T.BINARYDATA },
    OWNE = { T.TEXTENCODING, T.LATIN1, T.DATE, T.STRING },
    PCNT = { T.INT32PLUS },
    POPM = { T.LATIN1, T.INT8, T.INT32PLUS },
    POSS = K_INT8BIN,
    PRIV = K_LATIN1BIN,
    RBUF = { T.INT24, T.INT8, T.INT32 },
    RVA2 = K_LATIN1BIN,
    RVRB = { T.INT16, T.INT16, T.INT8, T.INT8, T.INT8, T.INT8, T.INT8, T.INT8, T.INT8, T.INT8 },
    SEEK = { T.INT32 },
    SIGN = K_INT8BIN,
    SYLT = { T.TEXTENCODING, T.LANGUAGE, T.INT8, T.INT8, T.STRING, T.BINARYDATA },
    SYTC = K_INT8BIN,
    TXXX = { T.TEXTENCODING, T.STRING, T.STRING },
    UFID = K_LATIN1BIN,
    USER = { T.TEXTENCODING, T.LANGUAGE, T.STRING },
    USLT = { T.TEXTENCODING, T.LANGUAGE, T.STRING, T.STRINGFULL },
    WXXX = { T.TEXTENCODING, T.STRING, T.LATIN1 },
    ZOBS = { T.FRAMEID, T.BINARYDATA },
}
for _, id in ipairs({ "TALB", "TBPM", "TCOM", "TCON", "TCOP", "TDEN", "TDLY", "TDOR", "TDRC",
    "TDRL", "TDTG", "TENC", "TEXT", "TFLT", "TIPL", "TIT1", "TIT2", "TIT3", "TKEY", "TLAN", "TLEN",
    "TMCL", "TMED", "TMOO", "TOAL", "TOFN", "TOLY", "TOPE", "TOWN", "TPE1", "TPE2", "TPE3", "TPE4",
    "TPOS", "TPRO", "TPUB", "TRCK", "TRSN", "TRSO", "TSOA", "TSOP", "TSOT", "TSRC", "TSSE",
    "TSST" }) do
    FRAME_TYPES[id] = K_TEXT
end
for _, id in ipairs({ "WCOM", "WCOP", "WOAF", "WOAR", "WOAS", "WORS", "WPAY", "WPUB" }) do
    FRAME_TYPES[id] = K_URL
end

-- Frame ids of ID3v2.2 and v2.3 and what they became; false: obsolete (kept in ZOBS).
local COMPAT = {
    BUF = "RBUF", CNT = "PCNT", COM = "COMM", CRA = "AENC", ETC = "ETCO", GEO = "GEOB",
    IPL = "TIPL", LNK = "LINK", MCI = "MCDI", MLL = "MLLT", PIC = "APIC", POP = "POPM",
    REV = "RVRB", SLT = "SYLT", STC = "SYTC", TAL = "TALB", TBP = "TBPM", TCM = "TCOM",
    TCO = "TCON", TCR = "TCOP", TDY = "TDLY", TEN = "TENC", TFT = "TFLT", TKE = "TKEY",
    TLA = "TLAN", TLE = "TLEN", TMT = "TMED", TOA = "TOPE", TOF = "TOFN", TOL = "TOLY",
    TOR = "TDOR", TOT = "TOAL", TP1 = "TPE1", TP2 = "TPE2", TP3 = "TPE3", TP4 = "TPE4",
    TPA = "TPOS", TPB = "TPUB", TRC = "TSRC", TRK = "TRCK", TSS = "TSSE", TT1 = "TIT1",
    TT2 = "TIT2", TT3 = "TIT3", TXT = "TEXT", TXX = "TXXX", UFI = "UFID", ULT = "USLT",
    WAF = "WOAF", WAR = "WOAR", WAS = "WOAS", WCM = "WCOM", WCP = "WCOP", WPB = "WPUB",
    WXX = "WXXX", IPLS = "TIPL", TCON = "TCON", TORY = "TDOR",
    CRM = false, EQU = false, RVA = false, TDA = false, TIM = false, TRD = false, TSI = false,
    TYE = false, EQUA = false, RVAD = false, TDAT = false, TIME = false, TRDA = false,
    TSIZ = false, TYER = false,
}

local function frame_fields_of(id)
    local t = FRAME_TYPES[id]
    if t then return t end
    local c = id:sub(1, 1)
    if c == "T" then return K_TEXT end
    if c == "W" then return K_URL end
    return K_BINARY -- experimental, obsolete and unknown frames
end

-- A frame kept undecoded still has its fields, as created: numbers 0, texts empty.
local function empty_fields(id)
    local fields = {}
    for i, ftype in ipairs(frame_fields_of(id)) do
        fields[i] = { type = ftype, value = 0, list = {}, cps = {}, raw = "" }
    end
    return fields
end

local function valid_id(id)
    return #id == 4 and id:match("^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$") ~= nil
end

-- A view of bytes that tree items can point into: s is view.tvb's bytes from view.base on.
local function view_of(tvb, base, s)
    return { tvb = tvb, base = base, s = s }
end
local function vrange(v, off, len)
    if len < 0 or v.base + off + len > v.tvb:len() then return nil end
    return v.tvb:range(v.base + off, len)
end
local function add(tree, field, v, off, len, value)
    if tree == nil then return nil end
    local r = vrange(v, off, len)
    if r == nil then
        if value == nil then return nil end
        return tree:add(field, value)
    end
    if value == nil then return tree:add(field, r) end
    return tree:add(field, r, value)
end

local function deunsynchronise(s)
    return (s:gsub("\255\0", "\255"))
end

-- Reads the fields of one frame body into `frame.fields`; false when one fails.
local function parse_fields(frame, v, pos, stop, tree)
    local s = v.s
    local encoding = 0
    for _, ftype in ipairs(frame_fields_of(frame.id)) do
        local left = stop - pos
        local field = { type = ftype }
        if ftype == T.TEXTENCODING or ftype == T.INT8 or ftype == T.INT16 or ftype == T.INT24 or
            ftype == T.INT32 then
            local n = (ftype == T.TEXTENCODING or ftype == T.INT8) and 1 or ftype == T.INT16 and 2
                or ftype == T.INT24 and 3 or 4
            if left < n then return false, "a number field runs past the frame" end
            field.value = be(s, pos, n)
            if ftype == T.TEXTENCODING then
                encoding = field.value
                add(tree, idf.encoding, v, pos, 1)
            else
                add(tree, idf.number, v, pos, n)
            end
            pos = pos + n
        elseif ftype == T.LATIN1 or ftype == T.LATIN1FULL then
            local cps, used = latin1_deserialize(s, pos, left)
            if ftype == T.LATIN1 then newline_to_space(cps) end
            field.cps = cps
            add(tree, idf.latin1, v, pos, used, show(cps))
            pos = pos + used
        elseif ftype == T.LATIN1LIST then
            field.list = {}
            while pos < stop do
                local cps, used = latin1_deserialize(s, pos, stop - pos)
                field.list[#field.list + 1] = newline_to_space(cps)
                add(tree, idf.latin1, v, pos, used, show(cps))
                pos = pos + used
            end
        elseif ftype == T.STRING or ftype == T.STRINGFULL then
            if encoding > 3 then return false, "text encoding " .. encoding .. " is unknown" end
            local cps, used = id3_string(s, pos, left, encoding)
            if ftype == T.STRING then newline_to_space(cps) end
            field.cps = cps
            add(tree, idf.text, v, pos, used, show(cps))
            pos = pos + used
        elseif ftype == T.STRINGLIST then
            if encoding > 3 then return false, "text encoding " .. encoding .. " is unknown" end
            field.list = {}
            local unit = (encoding == 1 or encoding == 2) and 2 or 1
            while stop - pos >= unit do
                local cps, used = id3_string(s, pos, stop - pos, encoding)
                field.list[#field.list + 1] = newline_to_space(cps)
                add(tree, idf.text, v, pos, used, show(cps))
                if used == 0 then break end
                pos = pos + used
            end
        elseif ftype == T.LANGUAGE or ftype == T.FRAMEID or ftype == T.DATE then
            local n = ftype == T.LANGUAGE and 3 or ftype == T.FRAMEID and 4 or 8
            if left < n then return false, "a fixed-width field runs past the frame" end
            field.raw = s:sub(pos + 1, pos + n)
            local fieldtype = ftype == T.LANGUAGE and idf.language or
                ftype == T.FRAMEID and idf.frameid or idf.date
            add(tree, fieldtype, v, pos, n, show(latin1_cps(cstr(field.raw))))
            pos = pos + n
        else -- INT32PLUS, BINARYDATA: the rest
            field.raw = s:sub(pos + 1, stop)
            field.range = left > 0 and vrange(v, pos, left) or nil
            if left > 0 then add(tree, idf.binary, v, pos, left) end
            pos = stop
        end
        frame.fields[#frame.fields + 1] = field
    end
    return true
end

-- Genre of ID3v2.2 and v2.3: "(17)(4)Eurodisco" becomes the texts 17, 4, Eurodisco.
local function translate_tcon(frame, v, pos, stop, tree)
    if stop - pos < 1 then return false, "the genre frame is empty" end
    local encoding = u8(v.s, pos)
    add(tree, idf.encoding, v, pos, 1)
    frame.fields[1] = { type = T.TEXTENCODING, value = encoding }
    local cps, used = id3_string(v.s, pos + 1, stop - pos - 1, encoding)
    if cps == nil then return false, "text encoding " .. encoding .. " is unknown" end
    newline_to_space(cps)
    add(tree, idf.text, v, pos + 1, used, show(cps))
    local list, i = {}, 1
    while cps[i] == 0x28 and cps[i + 1] ~= 0x28 do
        local entry = {}
        i = i + 1
        while cps[i] ~= nil and cps[i] ~= 0x29 do entry[#entry + 1] = cps[i]; i = i + 1 end
        if cps[i] == 0x29 then i = i + 1 end
        list[#list + 1] = entry
    end
    local rest = {}
    for k = i, #cps do rest[#rest + 1] = cps[k] end
    if #rest > 0 then
        if rest[1] == 0x28 and rest[2] == 0x28 then table.remove(rest, 1) end
        list[#list + 1] = rest
    end
    frame.fields[2] = { type = T.STRINGLIST, list = list }
    return true
end

-- One frame at pos (in view v, whose bytes end at `stop`). Returns the frame and the position
-- after it, or nil and why the codec refuses the tag.
local function parse_frame(v, pos, stop, major, budget, tree, pinfo)
    local s = v.s
    local length = stop - pos
    local h = { flags = 0 }
    local header = major == 2 and 6 or 10
    if length < header then return nil, "a frame header runs past the tag" end
    local size
    if major == 2 then
        h.id = s:sub(pos + 1, pos + 3)
        size = be(s, pos + 3, 3)
    elseif major == 3 then
        h.id = s:sub(pos + 1, pos + 4)
        size = be(s, pos + 4, 4)
        h.rawflags = be(s, pos + 8, 2)
    else
        h.id = s:sub(pos + 1, pos + 4)
        size = syncsafe(s, pos + 4, 4)
        h.rawflags = be(s, pos + 8, 2)
    end
    local shown_id = show(latin1_cps(h.id))
    local ftree = tree and tree:add(id3, vrange(v, pos, math.min(length, header + size)),
        "Frame " .. shown_id)
    add(ftree, idf.frame, v, pos, #h.id, shown_id)
    add(ftree, idf.frame_size, v, pos + #h.id, major == 2 and 3 or 4, size)
    if h.rawflags then add(ftree, idf.frame_flags, v, pos + 8, 2) end
    if size > length - header then
        if ftree then ftree:add_proto_expert_info(IE.beyond, "frame " .. shown_id ..
            " claims " .. size .. " bytes, " .. (length - header) .. " are left in the tag") end
        return nil, "frame " .. shown_id .. ": length beyond the tag"
    end
    local body, fend = pos + header, pos + header + size
    -- ID3v2.4 ids are taken as they are; older ones through the compatibility table.
    local compat = nil
    if major < 4 then compat = COMPAT[h.id] end
    if major == 3 then
        if band(h.rawflags, 0x001F) ~= 0 then h.raw = true
        else
            local old = h.rawflags
            h.flags = bor(band(rshift(old, 1), 0xFF00), band(rshift(old, 4), 0x000C),
                band(lshift(old, 1), 0x0040))
        end
    elseif major == 4 then
        h.flags = h.rawflags
        if band(h.flags, 0x00B0) ~= 0 then h.raw = true end
    end
    if h.raw then
        if not valid_id(h.id) then return nil, "frame id " .. shown_id .. " is not valid" end
        if ftree then ftree:append_text(" (kept undecoded: unknown format flags)") end
        add(ftree, idf.raw, v, body, size)
        return { id = h.id, fields = empty_fields(h.id), raw = true }, fend
    end
    local function take(n)
        if fend - body < n then return nil end
        local value = be(s, body, n)
        body = body + n
        return value
    end
    local decoded
    if major == 3 then
        if band(h.flags, 0x0008) ~= 0 then decoded = take(4); if not decoded then return nil, "frame header cut short" end end
        if band(h.flags, 0x0004) ~= 0 then if not take(1) then return nil, "frame header cut short" end end
        if band(h.flags, 0x0040) ~= 0 then if not take(1) then return nil, "frame header cut short" end end
    elseif major == 4 then
        if band(h.flags, 0x0040) ~= 0 then if not take(1) then return nil, "frame header cut short" end end
        if band(h.flags, 0x0008) ~= 0 and band(h.flags, 0x0001) == 0 then
            return nil, "frame " .. shown_id .. " is compressed without a data length"
        end
        if band(h.flags, 0x0004) ~= 0 then if not take(1) then return nil, "frame header cut short" end end
        if band(h.flags, 0x0001) ~= 0 then
            if fend - body < 4 then return nil, "frame header cut short" end
            decoded = syncsafe(s, body, 4)
            body = body + 4
        end
    end
    -- The body, undone from its encodings, in a view of its own when it changed.
    local bv, bpos, bstop = v, body, fend
    if band(h.flags, 0x0002) ~= 0 and fend > body then
        local plain = deunsynchronise(s:sub(body + 1, fend))
        bv = view_of(ByteArray.new(plain, true):tvb("Frame " .. shown_id .. " (de-unsynchronised)"), 0, plain)
        bpos, bstop = 0, #plain
    end
    local id
    if major == 2 then id = "Y" .. h.id else id = h.id end
    if band(h.flags, 0x0004) ~= 0 then
        -- Kept encrypted, under the id in use (a translated genre keeps its own id).
        local inuse = (compat and h.id ~= "TCO" and h.id ~= "TCON") and compat or h.id
        if not valid_id(inuse) then return nil, "frame id " .. shown_id .. " is not valid" end
        if ftree then ftree:append_text(" (encrypted)") end
        return { id = inuse, fields = empty_fields(inuse), raw = true }, fend
    end
    if band(h.flags, 0x0008) ~= 0 then
        if decoded > budget.left then return nil, "compressed frames inflate beyond " .. MAX_INFLATED .. " bytes" end
        budget.left = budget.left - decoded
        local r = vrange(bv, bpos, bstop - bpos)
        local inflated
        if r and bstop > bpos then
            local ok, t = pcall(function() return r:uncompress("Frame " .. shown_id .. " (inflated)") end)
            if ok and t and t:len() == decoded then inflated = t end
        end
        if inflated == nil then return nil, "frame " .. shown_id .. " does not inflate" end
        bv = view_of(inflated, 0, inflated:raw())
        bpos, bstop = 0, decoded
    end
    if major == 2 then h.flags = bor(h.flags, 0x6000) end
    if compat == false then
        if not valid_id(id) then return nil, "frame id " .. shown_id .. " is not valid" end
        if ftree then ftree:append_text(" (obsolete, kept as ZOBS)") end
        local b = bv.s:sub(bpos + 1, bstop)
        return { id = "ZOBS", oldid = id, fields = { { type = T.FRAMEID, raw = id },
            { type = T.BINARYDATA, raw = b } } }, fend
    end
    if compat then id = compat end
    if not valid_id(id) then return nil, "frame id " .. shown_id .. " is not valid" end
    local frame = { id = id, fields = {}, flags = h.flags }
    if ftree then
        ftree:set_text("Frame " .. id .. (id ~= h.id and (" (from " .. shown_id .. ")") or "") ..
            (FRAME_NAMES[id] and (", " .. FRAME_NAMES[id]) or ""))
    end
    local ok, why
    if compat and id == "TCON" then
        ok, why = translate_tcon(frame, bv, bpos, bstop, ftree)
    else
        ok, why = parse_fields(frame, bv, bpos, bstop, ftree)
    end
    if not ok then
        if ftree then ftree:add_proto_expert_info(IE.malformed, "frame " .. id .. ": " .. why) end
        return nil, "frame " .. id .. ": " .. why
    end
    -- The encoding and the receiver's view of the text, on the frame's line.
    local first = frame.fields[1]
    if ftree and first and first.type == T.TEXTENCODING then
        ftree:append_text(" [" .. (ENCODINGS[first.value] or ("encoding " .. first.value)) .. "]")
    end
    return frame, fend
end

-- ID3v2.3 extended header: returns the new frame start and end, or nil and why.
local function v23_extended(s, p, stop, tree, v)
    if stop - p < 4 then return nil, nil, "extended header cut short" end
    local ehsize = be(s, p, 4)
    if ehsize > stop - p - 4 then return nil, nil, "extended header: length beyond the tag" end
    local start = p + 4 + ehsize
    add(tree, idf.ext_header, v, p, 4 + ehsize)
    if ehsize >= 6 then
        local flags = be(s, p + 4, 2)
        local padding = be(s, p + 6, 4)
        if padding > stop - start then return nil, nil, "extended header: padding beyond the tag" end
        stop = stop - padding
        if band(flags, 0x8000) ~= 0 then
            if ehsize < 10 then return nil, nil, "extended header: CRC missing" end
            if id3_crc(s, start, stop - start) ~= be(s, p + 10, 4) then
                return nil, nil, "extended header: CRC wrong"
            end
        end
    end
    return start, stop
end

local function v24_extended(s, p, stop, tree, v)
    if stop - p < 4 then return nil, nil, "extended header cut short" end
    local ehsize = syncsafe(s, p, 4)
    if ehsize < 6 or ehsize > stop - p then return nil, nil, "extended header: length beyond the tag" end
    local ehend = p + ehsize
    add(tree, idf.ext_header, v, p, ehsize)
    local nflag = u8(s, p + 4)
    local q = p + 5
    if nflag < 1 or nflag > ehend - q then return nil, nil, "extended header: bad flag bytes" end
    local flagbytes = q
    q = q + nflag
    local entries = {}
    for byte = 0, nflag - 1 do
        for bit = 7, 0, -1 do
            if band(u8(s, flagbytes + byte), lshift(1, bit)) ~= 0 then
                if q >= ehend then return nil, nil, "extended header: flag data missing" end
                local len = u8(s, q)
                if len > 127 or len >= ehend - q then return nil, nil, "extended header: flag data too long" end
                if byte == 0 then entries[bit] = q end
                q = q + 1 + len
            end
        end
    end
    if entries[5] then
        local e = entries[5]
        if u8(s, e) < 5 then return nil, nil, "extended header: CRC entry too short" end
        if id3_crc(s, ehend, stop - ehend) ~= syncsafe(s, e + 1, 5) then
            return nil, nil, "extended header: CRC wrong"
        end
    end
    if entries[4] and u8(s, entries[4]) < 1 then return nil, nil, "extended header: restrictions entry empty" end
    return ehend, stop
end

-- ID3v1: the fixed fields as frames.
local function parse_v1(s, tree, v)
    local frames = {}
    local function text(off, width)
        local t = cstr(s:sub(off + 1, off + width)):gsub(" +$", "")
        return t
    end
    local function attach(id, t, off, width)
        if t == "" then return end
        add(tree, idf.v1, v, off, width, id .. ": " .. show(latin1_cps(t)))
        frames[#frames + 1] = { id = id, fields = { { type = T.TEXTENCODING, value = 0 },
            { type = T.STRINGLIST, list = { latin1_cps(t) } } } }
    end
    attach("TIT2", text(3, 30), 3, 30)
    attach("TPE1", text(33, 30), 33, 30)
    attach("TALB", text(63, 30), 63, 30)
    attach("TDRC", text(93, 4), 93, 4)
    local c = 97
    local track = (u8(s, c + 28) == 0 and u8(s, c + 29) ~= 0) and u8(s, c + 29) or nil
    if track then attach("TRCK", tostring(track), c + 29, 1) end
    if u8(s, 127) ~= 0xFF then attach("TCON", tostring(u8(s, 127)), 127, 1) end
    local comment = text(c, 30)
    if comment ~= "" then
        add(tree, idf.v1, v, c, 30, "COMM: " .. show(latin1_cps(comment)))
        frames[#frames + 1] = { id = "COMM", fields = { { type = T.TEXTENCODING, value = 0 },
            { type = T.LANGUAGE, raw = "XXX" }, { type = T.STRING, cps = {} },
            { type = T.STRINGFULL, cps = latin1_cps(comment) } } }
    end
    return frames
end

-- Parses a tag of len bytes at off in tvb into tree. Returns the list of frames, or nil and why
-- the codec refuses it.
local function parse_tag(tvb, off, len, tree, pinfo)
    local s = tvb:raw(off, len)
    local v = view_of(tvb, off, s)
    if len >= 3 and s:sub(1, 3) == "TAG" then
        if len < 128 then return nil, "an ID3v1 tag shorter than 128 bytes" end
        return parse_v1(s, tree, v)
    end
    if len < 10 or s:sub(1, 3) ~= "ID3" or u8(s, 3) == 0xFF or u8(s, 4) == 0xFF or
        u8(s, 6) >= 0x80 or u8(s, 7) >= 0x80 or u8(s, 8) >= 0x80 or u8(s, 9) >= 0x80 then
        return nil, "no ID3 tag"
    end
    local major, flags, size = u8(s, 3), u8(s, 5), syncsafe(s, 6, 4)
    add(tree, idf.version, v, 3, 1)
    add(tree, idf.revision, v, 4, 1)
    add(tree, idf.flags, v, 5, 1)
    add(tree, idf.size, v, 6, 4, size)
    if major < 2 or major > 4 then return nil, "ID3v2." .. major .. " is not read" end
    local needed = size + 10 + ((major == 4 and band(flags, 0x10) ~= 0) and 10 or 0)
    if len < needed then
        if tree then tree:add_proto_expert_info(IE.beyond, "the tag claims " .. needed ..
            " bytes, " .. len .. " are there") end
        return nil, "tag: length beyond the payload"
    end
    local p, stop = 10, 10 + size
    if band(flags, 0x80) ~= 0 and major < 4 then
        local plain = deunsynchronise(s:sub(11, 10 + size))
        v = view_of(ByteArray.new(plain, true):tvb("ID3 tag (de-unsynchronised)"), 0, plain)
        s, p, stop = plain, 0, #plain
    end
    if band(flags, 0x40) ~= 0 then
        if major == 2 then return nil, "an ID3v2.2 tag with the compression bit" end
        local why
        if major == 3 then p, stop, why = v23_extended(s, p, stop, tree, v)
        else p, stop, why = v24_extended(s, p, stop, tree, v) end
        if not p then return nil, why end
    end
    local frames = {}
    local budget = { left = MAX_INFLATED }
    while p < stop and u8(s, p) ~= 0 do
        local frame, after = parse_frame(v, p, stop, major, budget, tree, pinfo)
        if not frame then return nil, after end
        frames[#frames + 1] = frame
        p = after
    end
    if p < stop then add(tree, idf.padding, v, p, stop - p, stop - p) end
    return frames
end

-- The PSD content the receiver takes from parsed frames, and whether it accepts it: a table of
-- texts (code point lists, ISO-8859-1) and the identifier, plus the first rule broken, if any.
local function first_frame(frames, id)
    for _, f in ipairs(frames) do if f.id == id then return f end end
    return nil
end

local function receiver_text(field)
    if field == nil then return nil end
    local cps
    if field.type == T.STRINGLIST then cps = field.list[1]
    elseif field.type == T.STRING or field.type == T.STRINGFULL then cps = field.cps
    else return nil end
    if cps == nil or #cps == 0 then return nil end
    return fold_latin1(cps)
end
local function raw_text(field) -- a LATIN1 or DATE field as its bytes; nil when empty
    if field == nil then return nil end
    local cps
    if field.type == T.LATIN1 or field.type == T.LATIN1FULL then cps = field.cps
    elseif field.type == T.DATE then cps = latin1_cps(cstr(field.raw))
    else return nil end
    if #cps == 0 then return nil end
    return cps
end

local function psd_content(frames)
    local c = {}
    local function text(id) local f = first_frame(frames, id); return f and receiver_text(f.fields[2]) end
    c.title, c.artist, c.album, c.genre = text("TIT2"), text("TPE1"), text("TALB"), text("TCON")
    local comm = first_frame(frames, "COMM")
    if comm then
        c.comment_title = receiver_text(comm.fields[3])
        c.comment_desc = receiver_text(comm.fields[4])
    end
    local comr = first_frame(frames, "COMR")
    if comr then
        c.price = raw_text(comr.fields[2])
        c.valid_until = raw_text(comr.fields[3])
        c.contact_url = raw_text(comr.fields[4])
        local r = comr.fields[5]
        if r and r.type == T.INT8 then
            local n = r.value >= 128 and r.value - 256 or r.value
            c.recv_as = latin1_cps(tostring(n))
        end
        c.seller = receiver_text(comr.fields[6])
        c.product_desc = receiver_text(comr.fields[7])
    end
    local ufid = first_frame(frames, "UFID")
    if ufid then
        c.ufid_owner = raw_text(ufid.fields[1])
        local b = ufid.fields[2]
        if b and b.type == T.BINARYDATA and #b.raw >= 1 and #b.raw <= 64 then
            c.ufid_id, c.ufid_range = b.raw, b.range
        end
    end
    return c
end

local function digits(cps, from, n)
    local v = 0
    for i = from, from + n - 1 do
        local d = cps[i]
        if d == nil or d < 0x30 or d > 0x39 then return -1 end
        v = v * 10 + d - 0x30
    end
    return v
end

-- The rules every PSD tag must pass; nil when it does, else the receiver's report.
local function psd_rule_broken(c)
    if c.comment_title or c.comment_desc then
        if not c.comment_title then return "comment title required" end
    end
    if c.price or c.valid_until or c.contact_url or c.recv_as or c.seller or c.product_desc then
        for _, k in ipairs({ "price", "contact_url", "valid_until", "recv_as", "seller",
            "product_desc" }) do
            if not c[k] then return "all commercial fields not specified" end
        end
        local r = tonumber(show(c.recv_as)) or 0
        if r < 0 or r > 8 then return "invalid commercial recvAs s code '" .. show(c.recv_as) .. "'" end
        local date = c.valid_until
        local year = digits(date, 1, 4)
        local month = year < 0 and -1 or digits(date, 5, 2)
        local day = month < 0 and -1 or digits(date, 7, 2)
        if year < 1970 or year > 9999 then return "invalid commercial validUntil year " .. show(date) end
        if month < 1 or month > 12 then return "invalid commercial validUntil month " .. show(date) end
        if day < 1 or day > 31 then return "invalid commercial validUntil day " .. show(date) end
    end
    -- The tag the receiver renders again from the content.
    local n = 0
    for _, k in ipairs({ "title", "artist", "album", "genre" }) do
        if c[k] then n = n + 11 + #c[k] end
    end
    if c.comment_title or c.comment_desc then
        n = n + 15 + #(c.comment_title or {}) + 1 + #(c.comment_desc or {})
    end
    if c.price then
        n = n + 10 + 1 + #c.price + 1 + 8 + #c.contact_url + 1 + 1 + #c.seller + 1 +
            #c.product_desc + 1 + 1
    end
    if c.ufid_owner and c.ufid_id then
        n = n + 10 + math.min(#c.ufid_owner, 117 - #c.ufid_id) + 1 + #c.ufid_id
    end
    if n > 0 then n = n + 10 end
    if n > MAX_CANONICAL_TAG then return "pad message too long, '" .. n .. " bytes'" end
    return nil
end

-- Adds the content's texts to tree with one protocol's fields; returns a short summary.
local function add_texts(tree, fields, c)
    local summary = {}
    for _, t in ipairs(TEXT_FIELDS) do
        local cps = c[t[1]]
        if cps then
            local item = tree:add(fields[t[1]], show(cps))
            item:set_generated(true)
            if t[1] == "title" or t[1] == "artist" then summary[#summary + 1] = show(cps) end
        end
    end
    if c.ufid_range then tree:add(fields.ufid_id, c.ufid_range):set_generated(true) end
    return table.concat(summary, " / ")
end

-- Dissects a tag at off (len bytes) under tree; returns the content the receiver reads (nil
-- when the codec refuses the tag) and the refusal.
local function dissect_tag(tvb, off, len, tree, pinfo, label)
    local ttree = tree:add(id3, tvb:range(off, len), label or "ID3 tag")
    local frames, why = parse_tag(tvb, off, len, ttree, pinfo)
    if not frames then
        ttree:add_proto_expert_info(IE.malformed, "the ID3 tag does not parse: " .. why)
        return nil, "id3 parse failed (" .. why .. ")"
    end
    ttree:append_text(", " .. #frames .. " frame" .. (#frames == 1 and "" or "s"))
    return psd_content(frames)
end

-- ---------------------------------------------------------------------------------------------
-- PSD messages (UDP 11000).

local function fault(tree, e, err)
    tree:add_proto_expert_info(e.fault, "psdlink dissector fault: " .. tostring(err))
end

local function dissect_psd(tvb, pinfo, root)
    pinfo.cols.protocol = "PSD"
    local n = tvb:len()
    local s = tvb:raw()
    local tree = root:add(psd, tvb:range(0, n))
    local function refuse(why, item)
        tree:add(pf.accepted, false):set_generated(true)
        tree:add(pf.refusal, why):set_generated(true)
        ;(item or tree):add_proto_expert_info(PE.refused, "the receiver refuses this message: " .. why)
        pinfo.cols.info = "PSD message refused: " .. why
    end
    if n > MAX_PSD_DATAGRAM then
        tree:add_proto_expert_info(PE.malformed, "datagram longer than " .. MAX_PSD_DATAGRAM .. " bytes")
        refuse("datagram longer than " .. MAX_PSD_DATAGRAM .. " bytes")
        return
    end
    if n < 16 then
        tree:add_proto_expert_info(PE.beyond, "length beyond the datagram: the 16-byte transport header is cut to " .. n)
        refuse("kuro_rtp_parseMsg: message shorter than its header says")
        return
    end
    local word = le32(s, 0)
    local version, ext = rshift(word, 28), band(rshift(word, 27), 1)
    local crcind, tbd, msgid = band(rshift(word, 25), 3), band(rshift(word, 6), 0x7FFFF), band(word, 0x3F)
    local body_size, crc = le32(s, 4), le32(s, 12)
    local th = tree:add(psd, tvb:range(0, 16), "Transport header")
    local tw = th:add_le(pf.type_word, tvb:range(0, 4))
    tw:add(pf.version, tvb:range(0, 4), version)
    tw:add(pf.ext, tvb:range(0, 4), ext == 1)
    tw:add(pf.crc_indicator, tvb:range(0, 4), crcind)
    tw:add(pf.tbd, tvb:range(0, 4), tbd)
    tw:add(pf.msg_id, tvb:range(0, 4), msgid)
    th:add_le(pf.body_size, tvb:range(4, 4))
    th:add_le(pf.seq, tvb:range(8, 4))
    local crc_item = th:add_le(pf.crc, tvb:range(12, 4))
    local off = 16
    if crcind == 2 then
        if n < off + 8 then
            th:add_proto_expert_info(PE.beyond, "length beyond the datagram: the authorisation tag is cut")
            refuse("kuro_rtp_parseMsg: message shorter than its header says")
            return
        end
        th:add(pf.auth_tag, tvb:range(off, 8))
        off = off + 8
    end
    if ext == 1 then
        if n < off + 4 then
            th:add_proto_expert_info(PE.beyond, "length beyond the datagram: the extension length is cut")
            refuse("kuro_rtp_parseMsg: message shorter than its header says")
            return
        end
        local extlen = le32(s, off)
        local item = th:add_le(pf.ext_len, tvb:range(off, 4))
        if extlen < 4 then
            item:add_proto_expert_info(PE.malformed, "extension length below 4")
            refuse("kuro_rtp_parseMsg: extension length below its own word")
            return
        end
        if n < off + extlen then
            item:add_proto_expert_info(PE.beyond, "length beyond the datagram: the extension claims " .. extlen .. " bytes")
            refuse("kuro_rtp_parseMsg: message shorter than its header says")
            return
        end
        if extlen > 4 then th:add(pf.ext_filler, tvb:range(off + 4, extlen - 4)) end
        off = off + extlen
    end
    if body_size > n - off then
        th:add_proto_expert_info(PE.beyond, "length beyond the datagram: the body size says " ..
            body_size .. " bytes, " .. (n - off) .. " follow the header")
        refuse("kuro_rtp_parseMsg: message shorter than its header says")
        return
    end
    local computed = transport_crc(s, off, body_size)
    th:add(pf.crc_computed, tvb:range(12, 4), computed):set_generated(true)
    local good = computed == crc
    th:add(pf.crc_ok, tvb:range(12, 4), good):set_generated(true)
    if not good then
        crc_item:add_proto_expert_info(PE.crc, string.format("CRC wrong: the header says 0x%08x, the body gives 0x%08x", crc, computed))
        refuse("kuro_rtp_parseMsg: CRC failed")
        return
    end
    th:append_text(string.format(", seq %d, body %d bytes, CRC good", le32(s, 8), body_size))
    if msgid ~= 17 then
        th:add_proto_expert_info(PE.note, "message id " .. msgid .. ", not 17 (PSD data): the receiver does not look at it")
    end
    if off + body_size < n then
        tree:add_proto_expert_info(PE.note, (n - off - body_size) .. " bytes after the body are ignored")
    end
    -- The PSD header, inside the body.
    local b, blen = off, body_size
    if blen < 12 then
        tree:add_proto_expert_info(PE.beyond, "length beyond the datagram: the 12-byte PSD header is cut to " .. blen)
        refuse("vamcmsg_parse error (message shorter than its header says)")
        return
    end
    local ph = tree:add(psd, tvb:range(b, 12), "PSD header")
    ph:add(pf.hdr_version, tvb:range(b, 1))
    ph:add(pf.hdr_type, tvb:range(b + 1, 1))
    ph:add(pf.hdr_format, tvb:range(b + 2, 1))
    ph:add(pf.hdr_options, tvb:range(b + 3, 1))
    ph:add_le(pf.num_items, tvb:range(b + 4, 2))
    ph:add_le(pf.content_id, tvb:range(b + 6, 2))
    ph:add_le(pf.payload_size, tvb:range(b + 8, 4))
    local options, payload = u8(s, b + 3), le32(s, b + 8)
    local extlen = 0
    if options == 1 then
        if blen < 13 then
            ph:add_proto_expert_info(PE.beyond, "length beyond the datagram: the extension length is cut")
            refuse("vamcmsg_parse error (message shorter than its header says)")
            return
        end
        extlen = u8(s, b + 12)
        local item = ph:add(pf.hdr_ext_len, tvb:range(b + 12, 1))
        if extlen < 4 then
            item:add_proto_expert_info(PE.malformed, "PSD header extension length below 4")
            refuse("vamcmsg_parse error (header extension length error)")
            return
        end
        if blen < 12 + extlen then
            item:add_proto_expert_info(PE.beyond, "length beyond the datagram: the PSD header extension claims " .. extlen .. " bytes")
            refuse("vamcmsg_parse error (message shorter than its header says)")
            return
        end
    end
    local poff = b + 12 + extlen
    if payload > b + blen - poff then
        ph:add_proto_expert_info(PE.beyond, "length beyond the datagram: the payload size says " ..
            payload .. " bytes, " .. (b + blen - poff) .. " are in the body")
        refuse("vamcmsg_parse error (message shorter than its header says)")
        return
    end
    local ptype, pformat = u8(s, b + 1), u8(s, b + 2)
    ph:append_text(string.format(", type %d, format %d, content id %d, payload %d bytes",
        ptype, pformat, le16(s, b + 6), payload))
    if ptype ~= 0 then refuse("vam Type field not PSD", ph); return end
    if pformat ~= 1 then refuse("vam Format field not ID3", ph); return end
    if payload == 0 then refuse("could not find id3 tag"); return end
    local content, why = dissect_tag(tvb, poff, payload, tree, pinfo)
    if not content then refuse(why); return end
    local broken = psd_rule_broken(content)
    local summary = add_texts(tree, pf.texts, content)
    tree:add(pf.content_id, tvb:range(b + 6, 2), le16(s, b + 6)):set_generated(true)
    if broken then refuse(broken); return end
    tree:add(pf.accepted, true):set_generated(true)
    pinfo.cols.info = string.format("PSD message, content id %d, seq %d%s", le16(s, b + 6),
        le32(s, 8), summary ~= "" and (": " .. summary) or "")
end

function psd.dissector(tvb, pinfo, root)
    local ok, err = pcall(dissect_psd, tvb, pinfo, root)
    if not ok then fault(root, PE, err) end
    return tvb:len()
end

-- ---------------------------------------------------------------------------------------------
-- EL messages (UDP 10000): a start datagram 00 00 0A 01, then 00 00 0A 02, the prefix (ten 00
-- bytes, 51) and the tag. The pairs are found on the first pass through the capture.

local el_pending, el_pair = {}, {}
function el.init()
    el_pending, el_pair = {}, {}
end

local function el_key(pinfo)
    return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

local function dissect_el(tvb, pinfo, root)
    pinfo.cols.protocol = "EL"
    local n = tvb:len()
    local s = tvb:raw()
    local tree = root:add(el, tvb:range(0, n))
    local frame = pinfo.number
    local is_start = n == 4 and s == "\0\0\10\1"
    if not pinfo.visited then
        local key = el_key(pinfo)
        if is_start then
            el_pending[key] = frame
        else
            local start = el_pending[key]
            el_pair[frame] = { start = start }
            if start then el_pair[start] = { psd = frame } end
            el_pending[key] = nil
        end
    end
    if n < 4 then
        tree:add_proto_expert_info(EE.beyond, "length beyond the datagram: the 4-byte EL header is cut to " .. n)
        return
    end
    tree:add(ef.version, tvb:range(0, 1))
    tree:add(ef.msg_id, tvb:range(1, 1))
    tree:add(ef.channel, tvb:range(2, 1))
    tree:add(ef.ctrl, tvb:range(3, 1))
    local pair = el_pair[frame] or {}
    if is_start then
        tree:add(ef.datagram, 1):set_generated(true)
        -- The partner is known once the whole capture was read (tshark -2, or any GUI view).
        if pair.psd then tree:add(ef.psd_frame, pair.psd):set_generated(true)
        elseif pinfo.visited then
            tree:add_proto_expert_info(EE.malformed, "start datagram without its second datagram")
        end
        tree:append_text(", start datagram")
        pinfo.cols.info = "EL start"
        return
    end
    tree:add(ef.datagram, 2):set_generated(true)
    if pair.start then tree:add(ef.start_frame, pair.start):set_generated(true)
    else tree:add_proto_expert_info(EE.malformed, "second datagram without its start datagram") end
    if s:sub(1, 4) ~= "\0\0\10\2" then
        tree:add_proto_expert_info(EE.malformed, "not the header 00 00 0a 02")
    end
    if n < 15 then
        tree:add_proto_expert_info(EE.beyond, "length beyond the datagram: the 11-byte PSD prefix is cut to " .. (n - 4))
        tree:add(ef.prefix_ok, false):set_generated(true)
        pinfo.cols.info = "EL PSD datagram, cut short"
        return
    end
    local prefix_ok = s:sub(5, 15) == string.rep("\0", 10) .. "\81"
    tree:add(ef.prefix, tvb:range(4, 11))
    local pitem = tree:add(ef.prefix_ok, tvb:range(4, 11), prefix_ok)
    pitem:set_generated(true)
    if not prefix_ok then pitem:add_proto_expert_info(EE.malformed, "PSD prefix is not ten 00 bytes and 51") end
    local taglen = n - 15
    tree:add(ef.tag_length, taglen):set_generated(true)
    tree:add(ef.empty_form, taglen == 0):set_generated(true)
    if taglen == 0 then
        tree:add_proto_expert_info(EE.note, "empty form: the relay refused the PSD message or it held no PSD frame")
        pinfo.cols.info = "EL PSD datagram, empty form"
        return
    end
    local content, why = dissect_tag(tvb, 15, taglen, tree, pinfo)
    if not content then
        pinfo.cols.info = "EL PSD datagram, tag does not parse"
        return
    end
    local summary = add_texts(tree, ef.texts, content)
    pinfo.cols.info = "EL PSD datagram, tag " .. taglen .. " bytes" .. (summary ~= "" and (": " .. summary) or "")
end

function el.dissector(tvb, pinfo, root)
    local ok, err = pcall(dissect_el, tvb, pinfo, root)
    if not ok then fault(root, EE, err) end
    return tvb:len()
end

-- ---------------------------------------------------------------------------------------------
-- Conduit messages: the 176-byte image, then the body; on udp in one datagram (contiguous) or
-- as an image datagram followed by body datagrams of at most 32768 bytes; on tcp as a stream.

-- The conduits of the configuration database, by port: { name, reader, type, addr, port }.
local conduits_by_port = {}
local log_conduit_name = nil

-- The text of a record "[key]" up to its first empty line, from a file's text.
local function cfg_record(text, key)
    local at = text:find("[" .. key .. "]", 1, true)
    if not at then return nil end
    local start = at + #key + 2
    local stop = text:find("\n\n", start, true)
    return text:sub(start, stop and stop or #text), stop ~= nil
end

-- A quoted element of a record: the text between the first and the last double quote of its
-- line; nil when missing.
local function cfg_quoted(record, element)
    if not record then return nil end
    local at = record:find(element .. "=", 1, true)
    if not at then return nil end
    local line = record:sub(at + #element + 1):match("^[^\n]*")
    if line:sub(1, 1) ~= '"' then return nil end
    local inner = line:match('^"(.*)"')
    if inner == nil or inner == "" then return nil end
    return inner
end

local function read_file(path)
    local f = io.open(path, "rb")
    if not f then return nil end
    local text = f:read(65536)
    f:close()
    return text
end

local function dirname(path)
    return path:match("^(.*/)") or ""
end

-- Loads the conduits of a configuration database: the main file and its read-only includes
-- (named as written, relative to the working folder or, failing that, to the main file's
-- folder).
local function load_database(path)
    conduits_by_port, log_conduit_name = {}, nil
    if path == nil or path == "" then return 0 end
    local main = read_file(path)
    if not main then return 0 end
    local files = {}
    local inc = cfg_record(main, "INCLUDES/RD")
    for i = 1, 128 do
        local name = cfg_quoted(inc, "fn" .. i)
        if name then
            local text = read_file(name) or (name:sub(1, 1) ~= "/" and
                (read_file(dirname(path) .. name) or read_file(dirname(path) .. name:match("[^/]*$"))))
            if text then files[#files + 1] = text end
        end
    end
    files[#files + 1] = main
    local function lookup(key, element)
        for _, text in ipairs(files) do
            local value = cfg_quoted(cfg_record(text, key), element)
            if value then return value end
        end
        return nil
    end
    log_conduit_name = lookup("LOG/UDP/CONDUIT", "name")
    local count = 0
    for i = 0, 512 do
        local key = "IPC/conduit" .. i
        local name, ctype = lookup(key, "name"), lookup(key, "type")
        local port = tonumber(lookup(key, "port") or "")
        if name and (ctype == "udp" or ctype == "tcp") and port then
            port = port % 65536
            local c = { name = name, reader = lookup(key, "input") or "", type = ctype,
                addr = lookup(key, "ipAddr") or "", port = port }
            local list = conduits_by_port[port] or {}
            list[#list + 1] = c
            conduits_by_port[port] = list
            count = count + 1
        end
    end
    return count
end

-- The conduit a packet belongs to: by destination port and address, else by source port.
local function conduit_of(pinfo, ctype)
    local function pick(port, addr)
        local best
        for _, c in ipairs(conduits_by_port[port] or {}) do
            if c.type == ctype then
                if c.addr == addr then return c end
                best = best or c
            end
        end
        return best
    end
    return pick(pinfo.dst_port, tostring(pinfo.dst)) or pick(pinfo.src_port, tostring(pinfo.src))
end

local function role_of(c, id)
    if SYSMSG_IDS[id] then return "sys" end
    if c == nil then return "plain" end
    if log_conduit_name and c.name == log_conduit_name then return "log" end
    if c.name:match("DiagCmdIn$") then return "diagcmd" end
    if c.name == "diagxRspIn" then return "diagrsp" end
    return "plain"
end

-- Log records (bodies of messages on the log conduit).
local function dissect_log(tvb, off, len, id, root, pinfo)
    local s = tvb:raw(off, len)
    local tree = root:add(logx, tvb:range(off, len))
    tree:add(lf.kind, id):set_generated(true)
    local function beyond(need)
        tree:add_proto_expert_info(LE.beyond, "length beyond the datagram: a " ..
            (LOG_KINDS[id] or "?") .. " record needs " .. need .. " bytes, the body has " .. len)
    end
    if id == 0 then
        if len < 6 then beyond(6); return end
        tree:add_le(lf.gui_err_disp, tvb:range(off, 4))
        tree:add(lf.user_file, tvb:range(off + 4, 1), u8(s, 4) ~= 0)
        local text = cstr(s:sub(6))
        tree:add(lf.text, tvb:range(off + 5, len - 5), show(latin1_cps(text)))
        pinfo.cols.info = "log: " .. show(latin1_cps(text))
    elseif id == 1 or id == 2 then
        if len < 34 then beyond(34); return end
        tree:add(lf.user_file, tvb:range(off, 1), u8(s, 0) ~= 0)
        local tag = cstr(s:sub(2, 33))
        tree:add(lf.tag, tvb:range(off + 1, 32), show(latin1_cps(tag)))
        if id == 1 then
            local text = cstr(s:sub(34))
            tree:add(lf.text, tvb:range(off + 33, len - 33), show(latin1_cps(text)))
            pinfo.cols.info = "log event " .. show(latin1_cps(tag)) .. ": " .. show(latin1_cps(text))
        else
            if len > 34 then tree:add(lf.data, tvb:range(off + 33, len - 34)) end
            pinfo.cols.info = "log data " .. show(latin1_cps(tag)) .. ", " .. (len - 34) .. " bytes"
        end
    else
        tree:add_proto_expert_info(LE.malformed, "unknown record kind " .. id)
    end
end

-- Diagnostic commands (answer false) and answers (answer true).
local function dissect_diag(tvb, off, len, id, answer, root, pinfo)
    local s = tvb:raw(off, len)
    local tree = root:add(diag, tvb:range(off, math.max(len, 0)))
    tree:add(df.command, id):set_generated(true)
    tree:add(df.answer, answer):set_generated(true)
    local name = DIAG_IDS[id] or ("command " .. id)
    pinfo.cols.info = "diag " .. name .. (answer and " answer" or "")
    if not DIAG_IDS[id] then
        tree:add_proto_expert_info(DE.malformed, "unknown command " .. id .. ": the thread logs it and does not answer")
        return
    end
    local function text_at(at)
        return show(latin1_cps(cstr(s:sub(at + 1))))
    end
    if answer then
        if len < 4 then
            tree:add_proto_expert_info(DE.beyond, "length beyond the datagram: an answer needs its 4-byte result")
            return
        end
        tree:add_le(df.ret_code, tvb:range(off, 4))
        local rc = le32(s, 0)
        if len == 4 then return end
        local rest = tvb:range(off + 4, len - 4)
        if id == 4 and rc == 1 and len >= 25 then
            tree:add_le(df.pointer_width, tvb:range(off + 4, 4))
            tree:add_le(df.pid, tvb:range(off + 8, 4))
            tree:add_le(df.max_data, tvb:range(off + 12, 4))
            tree:add_le(df.load_bias, tvb:range(off + 16, 8))
            tree:add(df.exe, tvb:range(off + 24, len - 24), text_at(24))
        elseif id == 2 and rc == 1 then
            tree:add(df.exe, rest, show(latin1_cps(s:sub(5))))
        elseif (id == 0 or id == 5) and rc == 1 then
            tree:add(df.data, rest)
        else
            tree:add(df.text, rest, text_at(4))
            pinfo.cols.info:append(": " .. text_at(4))
        end
        return
    end
    if id == 0 or id == 1 or id == 5 or id == 6 then
        local wide = id >= 5
        local head = wide and 20 or 16
        if len < head then
            tree:add_proto_expert_info(DE.beyond, "length beyond the datagram: the command needs " .. head .. " bytes, the body has " .. len)
            return
        end
        local a = wide and 8 or 4
        tree:add_le(df.address, tvb:range(off, a), wide and UInt64.new(le32(s, 0), le32(s, 4)) or UInt64.new(le32(s, 0), 0))
        tree:add_le(df.offset, tvb:range(off + a, 4))
        local write = id == 1 or id == 6
        if write then
            tree:add_le(df.count, tvb:range(off + a + 4, 4))
            tree:add_le(df.pointer_level, tvb:range(off + a + 8, 4))
            local count = le32(s, a + 4)
            if count > len - head then
                tree:add_proto_expert_info(DE.beyond, "length beyond the datagram: " .. count .. " bytes to write, " .. (len - head) .. " carried")
            elseif count > 0 then
                tree:add(df.data, tvb:range(off + head, count))
            end
        else
            tree:add_le(df.pointer_level, tvb:range(off + a + 4, 4))
            tree:add_le(df.count, tvb:range(off + a + 8, 4))
            if len > head then tree:add_proto_expert_info(DE.malformed, (len - head) .. " bytes more than a READ carries") end
        end
    elseif id == 3 then
        if len > 0 then tree:add(df.file, tvb:range(off, len), text_at(0)) end
    elseif len > 0 then
        tree:add_proto_expert_info(DE.malformed, name .. " carries no body; the thread refuses this one")
    end
end

local function dissect_sys(tvb, off, len, id, answer, root, pinfo)
    local s = tvb:raw(off, len)
    local tree = root:add(sysmsg, tvb:range(off, math.max(len, 0)))
    tree:add(sf.id, id):set_generated(true)
    tree:add(sf.answer, answer):set_generated(true)
    pinfo.cols.info = "system message " .. SYSMSG_IDS[id] .. (answer and " answer" or "")
    if id == 0x80000001 and not answer and len >= 4 then
        tree:add(sf.restart, tvb:range(off, 1)); tree:add(sf.reset, tvb:range(off + 1, 1))
        tree:add(sf.shutdown, tvb:range(off + 2, 1)); tree:add(sf.console, tvb:range(off + 3, 1))
    elseif id == 0x80000004 and not answer then
        if len < 9 then
            tree:add_proto_expert_info(SE.beyond, "length beyond the datagram: set log levels needs 9 bytes, the body has " .. len)
            return
        end
        tree:add_le(sf.disp_level, tvb:range(off, 4)); tree:add_le(sf.file_level, tvb:range(off + 4, 4))
        tree:add(sf.exclusive, tvb:range(off + 8, 1))
    elseif answer and len >= 4 then
        tree:add_le(sf.ret_code, tvb:range(off, 4))
        if id == 0x80000003 and len >= 13 then
            tree:add_le(sf.disp_level, tvb:range(off + 4, 4)); tree:add_le(sf.file_level, tvb:range(off + 8, 4))
            tree:add(sf.exclusive, tvb:range(off + 12, 1))
        end
    end
end

-- The image at off; returns the fields the body needs.
local function dissect_image(tvb, off, tree)
    local s = tvb:raw(off, IMAGE)
    local h = tree:add(conduit, tvb:range(off, IMAGE), "Message image")
    h:add_le(cf.id, tvb:range(off, 4))
    local function txt(field, at, n)
        h:add(field, tvb:range(off + at, n), show(latin1_cps(cstr(s:sub(at + 1, at + n)))))
        return cstr(s:sub(at + 1, at + n))
    end
    local img = { id = le32(s, 0), len = le32(s, 72), rsp = u8(s, 68) }
    img.desc = txt(cf.desc, 4, 32)
    img.to = txt(cf.to, 36, 16)
    img.from = txt(cf.from, 52, 16)
    h:add(cf.rsp, tvb:range(off + 68, 1), img.rsp == 1)
    h:add_le(cf.len, tvb:range(off + 72, 4))
    h:add_le(cf.sent_sec, tvb:range(off + 76, 4)); h:add_le(cf.sent_usec, tvb:range(off + 80, 4))
    h:add_le(cf.recv_sec, tvb:range(off + 84, 4)); h:add_le(cf.recv_usec, tvb:range(off + 88, 4))
    txt(cf.sent_time, 92, 26)
    txt(cf.recv_time, 118, 26)
    h:add_le(cf.sent_cpu, tvb:range(off + 144, 8)); h:add_le(cf.sent_cycles, tvb:range(off + 152, 8))
    h:add_le(cf.diff, tvb:range(off + 160, 4)); h:add(cf.pad, tvb:range(off + 164, 8))
    h:add_le(cf.body_slot, tvb:range(off + 172, 4))
    h:append_text(string.format(": id 0x%08x, %s, %s -> %s, %d bytes", img.id,
        show(latin1_cps(img.desc)), show(latin1_cps(img.from)), show(latin1_cps(img.to)), img.len))
    return img
end

local function dissect_body(tvb, off, len, img, c, root, pinfo)
    if len <= 0 then return end
    local role = role_of(c, img.id)
    if role == "log" then dissect_log(tvb, off, len, img.id, root, pinfo)
    elseif role == "diagcmd" then dissect_diag(tvb, off, len, img.id, false, root, pinfo)
    elseif role == "diagrsp" then dissect_diag(tvb, off, len, img.id, true, root, pinfo)
    elseif role == "sys" then
        dissect_sys(tvb, off, len, img.id, img.desc:sub(-4) == ":RSP", root, pinfo)
    end
end

local conduit_pending, conduit_block = {}, {}
function conduit.init()
    conduit_pending, conduit_block = {}, {}
end

local function conduit_header_line(tree, c)
    if c then
        tree:add(cf.name, c.name):set_generated(true)
        tree:add(cf.reader, c.reader):set_generated(true)
        tree:append_text(", conduit " .. c.name)
    end
end

local function dissect_conduit_udp(tvb, pinfo, root)
    pinfo.cols.protocol = "Conduit"
    local n = tvb:len()
    local tree = root:add(conduit, tvb:range(0, n))
    local c = conduit_of(pinfo, "udp")
    conduit_header_line(tree, c)
    local key = el_key(pinfo)
    local frame = pinfo.number
    if not pinfo.visited then
        local p = conduit_pending[key]
        if n ~= IMAGE and p and p.left > 0 and n <= 32768 and n <= p.left and
            not (n > IMAGE and le32(tvb:raw(72, 4), 0) == n - IMAGE) then
            conduit_block[frame] = { header = p.frame, id = p.id, desc = p.desc,
                whole = p.left == n and p.first }
            p.left = p.left - n
            p.first = false
        elseif n == IMAGE then
            conduit_pending[key] = { frame = frame, left = le32(tvb:raw(72, 4), 0),
                id = le32(tvb:raw(0, 4), 0), desc = cstr(tvb:raw(4, 32)), first = true }
        else
            conduit_pending[key] = nil
        end
    end
    local block = conduit_block[frame]
    if block then
        tree:add(cf.form, "body datagram"):set_generated(true)
        tree:add(cf.header_frame, block.header):set_generated(true)
        tree:add(cf.body, tvb:range(0, n))
        pinfo.cols.info = "conduit message body, " .. n .. " bytes"
        if block.whole then
            dissect_body(tvb, 0, n, { id = block.id, desc = block.desc }, c, root, pinfo)
        end
        return
    end
    if n < IMAGE then
        tree:add_proto_expert_info(CE.beyond, "length beyond the datagram: " .. n ..
            " bytes, shorter than the 176-byte message image")
        pinfo.cols.info = "conduit datagram, " .. n .. " bytes (no message image)"
        return
    end
    local img = dissect_image(tvb, 0, tree)
    pinfo.cols.info = string.format("conduit message 0x%08x %s", img.id, show(latin1_cps(img.desc)))
    if n == IMAGE then
        tree:add(cf.form, img.len == 0 and "image, no body" or "image (the body follows)"):set_generated(true)
        return
    end
    tree:add(cf.form, "contiguous (image and body)"):set_generated(true)
    local have = n - IMAGE
    if img.len > have then
        tree:add_proto_expert_info(CE.beyond, "length beyond the datagram: the image says " ..
            img.len .. " body bytes, " .. have .. " follow")
    elseif img.len < have then
        tree:add_proto_expert_info(CE.note, (have - img.len) .. " bytes after the body")
    end
    local len = math.min(img.len, have)
    if len > 0 then tree:add(cf.body, tvb:range(IMAGE, len)) end
    dissect_body(tvb, IMAGE, len, img, c, root, pinfo)
end

function conduit.dissector(tvb, pinfo, root)
    local ok, err = pcall(dissect_conduit_udp, tvb, pinfo, root)
    if not ok then fault(root, CE, err) end
    return tvb:len()
end

-- Tcp conduits: messages one after the other on the stream.
local conduit_tcp = Proto("conduittcp", "Station conduit messages over tcp")
local function tcp_pdu_len(tvb, pinfo, off)
    if tvb:len() - off < IMAGE then return -DESEGMENT_ONE_MORE_SEGMENT end
    local len = le32(tvb:raw(off + 72, 4), 0)
    if len > MAX_TCP_BODY then return tvb:len() - off end -- out of frame: show what is there
    return IMAGE + len
end
local function tcp_pdu(tvb, pinfo, root)
    local ok, err = pcall(function()
        pinfo.cols.protocol = "Conduit"
        local n = tvb:len()
        local tree = root:add(conduit, tvb:range(0, n))
        local c = conduit_of(pinfo, "tcp")
        conduit_header_line(tree, c)
        tree:add(cf.form, "tcp stream"):set_generated(true)
        if n < IMAGE then
            tree:add_proto_expert_info(CE.beyond, "length beyond the data: the stream ends inside a message image")
            return
        end
        local img = dissect_image(tvb, 0, tree)
        pinfo.cols.info = string.format("conduit message 0x%08x %s", img.id, show(latin1_cps(img.desc)))
        if img.len > MAX_TCP_BODY then
            tree:add_proto_expert_info(CE.malformed, "a body of " .. img.len .. " bytes: the stream is out of frame; the receiver drops the connection")
            return
        end
        local len = math.min(img.len, n - IMAGE)
        if len > 0 then tree:add(cf.body, tvb:range(IMAGE, len)) end
        dissect_body(tvb, IMAGE, len, img, c, root, pinfo)
    end)
    if not ok then fault(root, CE, err) end
    return tvb:len()
end
function conduit_tcp.dissector(tvb, pinfo, root)
    dissect_tcp_pdus(tvb, root, IMAGE, tcp_pdu_len, tcp_pdu, true)
    return tvb:len()
end

-- ---------------------------------------------------------------------------------------------
-- Ports and preferences.

psd.prefs.port = Pref.uint("UDP port", PSD_PORT, "where PSD sources send (vamtx listens)")
el.prefs.port = Pref.uint("UDP port", EL_PORT, "where vamtx sends its EL messages")
conduit.prefs.config = Pref.string("Configuration database", "/etc/psdlink/olmo.cfg",
    "the station's olmo.cfg: its udp and tcp conduits are decoded on their ports")

local udp_table = DissectorTable.get("udp.port")
local tcp_table = DissectorTable.get("tcp.port")
local registered = { psd = nil, el = nil, udp = {}, tcp = {} }

local function register_ports()
    if registered.psd then udp_table:remove(registered.psd, psd) end
    if registered.el then udp_table:remove(registered.el, el) end
    for port in pairs(registered.udp) do udp_table:remove(port, conduit) end
    for port in pairs(registered.tcp) do tcp_table:remove(port, conduit_tcp) end
    registered = { udp = {}, tcp = {} }
    registered.psd = psd.prefs.port
    udp_table:add(registered.psd, psd)
    registered.el = el.prefs.port
    udp_table:add(registered.el, el)
    load_database(conduit.prefs.config)
    for port, list in pairs(conduits_by_port) do
        for _, c in ipairs(list) do
            if c.type == "udp" and port ~= registered.psd and port ~= registered.el and not registered.udp[port] then
                udp_table:add(port, conduit)
                registered.udp[port] = true
            elseif c.type == "tcp" and not registered.tcp[port] then
                tcp_table:add(port, conduit_tcp)
                registered.tcp[port] = true
            end
        end
    end
end

-- On other ports (a test receiver, elsink --port), the messages are recognised by their bytes:
-- a PSD message by its transport header and a matching CRC, an EL datagram by its header and
-- prefix.
local function psd_heuristic(tvb, pinfo, root)
    local n = tvb:len()
    if n < 28 or n > MAX_PSD_DATAGRAM then return false end
    local s = tvb:raw(0, 16)
    local word = le32(s, 0)
    if rshift(word, 28) ~= 1 or band(word, 0x3F) ~= 17 or band(rshift(word, 25), 3) == 2 or
        band(rshift(word, 27), 1) == 1 then
        return false
    end
    local body = le32(s, 4)
    if body < 12 or body > n - 16 or transport_crc(tvb:raw(16, body), 0, body) ~= le32(s, 12) then
        return false
    end
    psd.dissector(tvb, pinfo, root)
    return true
end
local function el_heuristic(tvb, pinfo, root)
    local n = tvb:len()
    if n == 4 and tvb:raw() == "\0\0\10\1" or
        n >= 15 and tvb:raw(0, 15) == "\0\0\10\2" .. string.rep("\0", 10) .. "\81" then
        el.dissector(tvb, pinfo, root)
        return true
    end
    return false
end
psd:register_heuristic("udp", psd_heuristic)
el:register_heuristic("udp", el_heuristic)

psd.prefs_changed = register_ports
el.prefs_changed = register_ports
conduit.prefs_changed = register_ports
register_ports()
