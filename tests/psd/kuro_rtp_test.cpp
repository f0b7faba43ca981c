// Tests of the transport header: the byte layout of built messages, the tag and extension,
// sequence numbers, CRC failures, and received messages that claim more bytes than they carry.
#include "kuro_rtp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kuro_crc.h"
#include "note_capture.h"

namespace {

using Bytes = std::vector<KURO_UINT8>;

// Reads 4 little-endian bytes. The top byte is widened before the shift so it does not shift into
// an int's sign bit. For example, bytes 04 03 02 01 give 0x01020304.
KURO_UINT32 le32(const KURO_UINT8 *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<KURO_UINT32>(p[3]) << 24);
}

// The width is selected again on each call, because it is a setting of the CRC engine that other
// code can change between calls.
KURO_UINT32 crc32(const Bytes &body) {
    KURO_UINT32 crc = 0;
    kuro_crc_init(32);
    kuro_crc_calc(body.data(), static_cast<KURO_SINT32>(body.size()), &crc);
    return crc;
}

// result is 1 when the message was built and 2 when it was refused. msg stays empty on refusal.
struct Built {
    Bytes msg;
    KURO_UINT32 hdrSize = 0;
    KURO_UINT32 result = 0;
};

// The library buffer is copied and freed at once, so tests hold only vectors. An empty body is
// passed as a pointer to a static byte, because a null payload is refused. size goes in as the
// body length and comes back as the whole message length. seq is advanced by createMsg.
Built build(const Bytes &body, KURO_UINT32 ext = 0, KURO_UINT32 crcInd = 0, KURO_UINT32 tbd = 0,
            KURO_RTP_MSGID_ID_t id = KURO_RTP_MSGID_VAMDATA_ID, KURO_UINT32 seq = 7,
            const KURO_RTP_AUTHTAG_t *tag = nullptr) {
    Built b;
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 size = static_cast<KURO_UINT32>(body.size());
    static const KURO_UINT8 kEmpty = 0;
    b.result = kuro_rtp_createMsg(&out, body.empty() ? &kEmpty : body.data(), ext, crcInd, tbd, id,
                                  &b.hdrSize, &size, &seq, tag);
    if (b.result == 1) {
        b.msg.assign(out, out + size);
        kuro_rtp_freeMsg(out);
    }
    return b;
}

// Everything a parse reports.
struct Parsed {
    // The outputs start at 99 and MSG_ID_MAX, so a test can tell which ones the parse wrote. A
    // null input sets all of them to 0 and NULL_ID.
    KURO_UINT32 result = 0;
    KURO_UINT8 *payload = nullptr;
    KURO_UINT32 hdrExt = 99, crcInd = 99, tbd = 99, bodySize = 99, seq = 99, crc = 99;
    KURO_RTP_MSGID_ID_t id = KURO_RTP_MSGID_MSG_ID_MAX;
    KURO_RTP_AUTHTAG_t tag{};
};

// The length-checked parse, given the number of bytes received.
Parsed parseLen(KURO_UINT8 *input, KURO_UINT32 len) {
    Parsed p;
    p.result = kuro_rtp_parseMsgLen(input, len, &p.payload, &p.hdrExt, &p.crcInd, &p.tbd, &p.id,
                                    &p.bodySize, &p.seq, &p.crc, &p.tag);
    return p;
}

// The parse without a length, which relies on the header alone.
Parsed parse(KURO_UINT8 *input) {
    Parsed p;
    p.result = kuro_rtp_parseMsg(input, &p.payload, &p.hdrExt, &p.crcInd, &p.tbd, &p.id,
                                 &p.bodySize, &p.seq, &p.crc, &p.tag);
    return p;
}

// Parses a copy of `bytes` in a heap block of exactly that size, so that AddressSanitizer
// sees any read past the received bytes.
Parsed parseExact(const Bytes &bytes, std::string *printed = nullptr) {
    // An empty message still gets a one-byte block so that copy is never a zero-size allocation.
    // The parse is still told 0 bytes.
    auto *copy = static_cast<KURO_UINT8 *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    // Only notes printed during this parse are captured.
    psdtest::CapturedNotes notes;
    Parsed p = parseLen(copy, static_cast<KURO_UINT32>(bytes.size()));
    const std::string out = notes.take();
    if (printed != nullptr) *printed = out;
    // Turns the payload pointer into an offset before the copy is freed, so it never dangles.
    // offsetOf reads the offset back, and a null payload stays null.
    p.payload = p.payload != nullptr ? reinterpret_cast<KURO_UINT8 *>(p.payload - copy) : nullptr;
    std::free(copy);
    return p;  // payload holds the offset into the message
}

// Takes 8 characters plus the terminator and copies only the 8.
KURO_RTP_AUTHTAG_t tagOf(const char (&text)[9]) {
    KURO_RTP_AUTHTAG_t tag;
    std::memcpy(tag.authorizationTag, text, sizeof tag.authorizationTag);
    return tag;
}

std::size_t offsetOf(const Parsed &p) {
    return reinterpret_cast<std::size_t>(p.payload);
}

TEST(KuroRtp, VersionText) {
    EXPECT_STREQ(kuro_rtp_getVersion(), "rtp v2.0 May 14 2007");
}

TEST(KuroRtp, PlainMessageLayout) {
    const Bytes body = {'h', 'e', 'l', 'l', 'o'};
    const Built b = build(body, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, 0x01020304);
    ASSERT_EQ(b.result, 1u);
    EXPECT_EQ(b.hdrSize, 16u);
    ASSERT_EQ(b.msg.size(), 21u);
    // The first 12 bytes are word 0, the body length (5), then the sequence in little-endian
    // order, so 0x01020304 appears as 04 03 02 01. The body's CRC follows at byte 12 and the body
    // at byte 16.
    const Bytes head(b.msg.begin(), b.msg.begin() + 12);
    EXPECT_EQ(head,
              (Bytes{0x11, 0x00, 0x00, 0x10, 0x05, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(le32(&b.msg[12]), crc32(body));
    EXPECT_EQ(Bytes(b.msg.begin() + 16, b.msg.end()), body);

    const Parsed p = parseExact(b.msg);
    ASSERT_EQ(p.result, 1u);
    EXPECT_EQ(offsetOf(p), 16u);
    EXPECT_EQ(p.bodySize, 5u);
    EXPECT_EQ(p.seq, 0x01020304u);
    EXPECT_EQ(p.id, KURO_RTP_MSGID_VAMDATA_ID);
    EXPECT_EQ(p.crcInd, 0u);
    EXPECT_EQ(p.hdrExt, 0u);
    EXPECT_EQ(p.crc, crc32(body));
}

TEST(KuroRtp, AuthorisationTagRoundTrip) {
    const KURO_RTP_AUTHTAG_t tag = {{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};
    const Bytes body = {1, 2, 3};
    // CRC indicator 2 puts the 8-byte tag after the 16-byte header: 24 header bytes plus 3 body
    // bytes give 27.
    const Built b = build(body, 0, 2, 0, KURO_RTP_MSGID_VAMDATA_ID, 0, &tag);
    ASSERT_EQ(b.result, 1u);
    EXPECT_EQ(b.hdrSize, 24u);
    ASSERT_EQ(b.msg.size(), 27u);
    EXPECT_EQ(le32(&b.msg[0]), 0x10000000u | (2u << 25) | 17u);
    EXPECT_EQ(0, std::memcmp(&b.msg[16], tag.authorizationTag, 8));

    const Parsed p = parseExact(b.msg);
    ASSERT_EQ(p.result, 1u);
    EXPECT_EQ(p.crcInd, 2u);
    EXPECT_EQ(offsetOf(p), 24u);
    EXPECT_EQ(0, std::memcmp(p.tag.authorizationTag, tag.authorizationTag, 8));
}

TEST(KuroRtp, OtherCrcIndicatorsAddNoTag) {
    for (KURO_UINT32 ind : {0u, 1u, 3u}) {
        SCOPED_TRACE(testing::Message() << "crcIndicator " << ind);
        // No tag is passed here, and the header stays at 16 bytes for each of these indicators.
        const Built b = build({9, 9}, 0, ind);
        ASSERT_EQ(b.result, 1u);
        EXPECT_EQ(b.hdrSize, 16u);
        const Parsed p = parseExact(b.msg);
        EXPECT_EQ(p.result, 1u);
        EXPECT_EQ(p.crcInd, ind);
        EXPECT_EQ(offsetOf(p), 16u);
    }
}

TEST(KuroRtp, ExtensionLayout) {
    const Bytes body = {0xEE, 0xFF};
    // Extension 3 adds 7 bytes: a length word of 7, which counts itself, then filler bytes 1, 2
    // and 3. The header is 16 + 7 = 23 bytes. Word 0 gains the extension flag 0x08000000.
    const Built b = build(body, 3);
    ASSERT_EQ(b.result, 1u);
    EXPECT_EQ(b.hdrSize, 23u);
    ASSERT_EQ(b.msg.size(), 25u);
    EXPECT_EQ(le32(&b.msg[0]), 0x18000011u);  // extension indicator set
    EXPECT_EQ(Bytes(b.msg.begin() + 16, b.msg.begin() + 23),
              (Bytes{0x07, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}));

    const Parsed p = parseExact(b.msg);
    ASSERT_EQ(p.result, 1u);
    EXPECT_EQ(offsetOf(p), 23u);
    EXPECT_EQ(p.hdrExt, 3u);  // the filler length, as given to the build

    const KURO_RTP_AUTHTAG_t tag = tagOf("12345678");
    // 16 header + 8 tag + 4 length + 255 filler gives 283. The filler counts up from 1, so its
    // last byte, at 24 + 4 + 254, is 255.
    const Built full = build(body, 255, 2, 0, KURO_RTP_MSGID_VAMDATA_ID, 0, &tag);
    ASSERT_EQ(full.result, 1u);
    EXPECT_EQ(full.hdrSize, 16u + 8u + 259u);
    EXPECT_EQ(full.msg[24 + 4 + 254], 255);
    EXPECT_EQ(offsetOf(parseExact(full.msg)), 283u);
}

TEST(KuroRtp, FillerLongerThan255IsRefused) {
    EXPECT_EQ(build({1}, 256).result, 2u);
}

TEST(KuroRtp, FieldsRoundTripAtTheirWidestValues) {
    // Every header field is set to its widest value at once. Together they fill word 0 up to the
    // version bits, as 0x17FFFFFF.
    const Built b = build({5}, 0, 3, 0x7FFFF, KURO_RTP_MSGID_MSG_ID_MAX);
    ASSERT_EQ(b.result, 1u);
    EXPECT_EQ(le32(&b.msg[0]), 0x17FFFFFFu);
    const Parsed p = parseExact(b.msg);
    ASSERT_EQ(p.result, 1u);
    EXPECT_EQ(p.crcInd, 3u);
    EXPECT_EQ(p.tbd, 0x7FFFFu);
    EXPECT_EQ(p.id, KURO_RTP_MSGID_MSG_ID_MAX);
}

TEST(KuroRtp, SequenceCounterAdvancesPerBuild) {
    const KURO_UINT8 body[] = {1};
    for (KURO_UINT32 start : {41u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "counter " << start);
        KURO_UINT32 seq = start;
        for (KURO_UINT32 i = 0; i < 2; ++i) {
            KURO_UINT8 *out = nullptr;
            KURO_UINT32 hdr = 0, size = 1;
            // Each build writes the counter's current value at byte 8 and adds one. Starting at
            // 0xFFFFFFFF, the second message carries 0 and the counter ends at 1, which is start +
            // 2 wrapped in 32 bits.
            ASSERT_EQ(kuro_rtp_createMsg(&out, body, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr,
                                         &size, &seq, nullptr),
                      1u);
            EXPECT_EQ(le32(out + 8), start + i);
            kuro_rtp_freeMsg(out);
        }
        EXPECT_EQ(seq, start + 2);
    }
}

TEST(KuroRtp, EmptyBodyCarriesTheSeed) {
    // An empty body gives a bare 16-byte header whose CRC word is 0xFFFFFFFF, the CRC of no bytes.
    const Built b = build({});
    ASSERT_EQ(b.result, 1u);
    ASSERT_EQ(b.msg.size(), 16u);
    EXPECT_EQ(le32(&b.msg[12]), 0xFFFFFFFFu);
    EXPECT_EQ(parseExact(b.msg).result, 1u);
}

TEST(KuroRtp, ChangedBodyFailsTheCrcAndKeepsTheHeaderFields) {
    const Bytes body = {10, 20, 30, 40};
    Built b = build(body, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, 5);
    ASSERT_EQ(b.result, 1u);
    // Flips one bit of the third body byte. The CRC of the changed body is computed so the printed
    // note can be checked exactly.
    b.msg[18] ^= 0x01;
    KURO_UINT32 computed = 0;
    kuro_crc_init(32);
    kuro_crc_calc(&b.msg[16], 4, &computed);

    std::string printed;
    // The failed parse still reports the offset, size, sequence and the CRC that was sent. The
    // note prints both CRCs as signed 32-bit numbers.
    const Parsed p = parseExact(b.msg, &printed);
    EXPECT_EQ(p.result, 2u);
    EXPECT_EQ(printed, "   kuro_rtp_parse CRC failed payload CRC --> " +
                           std::to_string(static_cast<KURO_SINT32>(computed)) +
                           " xmitter CRC --> " +
                           std::to_string(static_cast<KURO_SINT32>(crc32(body))) + "\n");
    EXPECT_EQ(offsetOf(p), 16u);
    EXPECT_EQ(p.bodySize, 4u);
    EXPECT_EQ(p.seq, 5u);
    EXPECT_EQ(p.crc, crc32(body));
}

TEST(KuroRtp, VersionAndMessageIdAreNotChecked) {
    Built b = build({1, 2}, 0, 0, 0, KURO_RTP_MSGID_PING_ID);
    ASSERT_EQ(b.result, 1u);
    // The top nibble of byte 3 holds the version. It is set to 7 here and is not rejected.
    b.msg[3] = 0x70;  // version 7
    const Parsed p = parseExact(b.msg);
    EXPECT_EQ(p.result, 1u);
    EXPECT_EQ(p.id, KURO_RTP_MSGID_PING_ID);
}

TEST(KuroRtp, NullArguments) {
    const KURO_UINT8 body[] = {1};
    // out is made non-null so that the second refusal can come only from the null payload.
    KURO_UINT8 *out = reinterpret_cast<KURO_UINT8 *>(1);
    KURO_UINT32 hdr = 0, size = 1, seq = 0;
    psdtest::CapturedNotes notes;
    EXPECT_EQ(kuro_rtp_createMsg(nullptr, body, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr, &size,
                                 &seq, nullptr),
              2u);
    EXPECT_EQ(kuro_rtp_createMsg(&out, nullptr, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr, &size,
                                 &seq, nullptr),
              2u);
    EXPECT_EQ(notes.take(),
              "kuro_rtp_create output or payload NULL \n"
              "kuro_rtp_create output or payload NULL \n");
    // Refused builds leave the sequence counter unchanged.
    EXPECT_EQ(seq, 0u);

    const Parsed p = parse(nullptr);
    EXPECT_EQ(notes.take(), "   kuro_rtp_parse input NULL \n");
    EXPECT_EQ(p.result, 2u);
    EXPECT_EQ(p.hdrExt | p.crcInd | p.tbd | p.bodySize | p.seq | p.crc, 0u);
    EXPECT_EQ(p.id, KURO_RTP_MSGID_NULL_ID);
    EXPECT_EQ(kuro_rtp_freeMsg(nullptr), 1u);
}

TEST(KuroRtp, UncheckedParseReadsTheSameMessage) {
    const KURO_RTP_AUTHTAG_t tag = tagOf("abcdefgh");
    Built b = build({4, 5, 6}, 2, 2, 0, KURO_RTP_MSGID_VAMDATA_ID, 9, &tag);
    ASSERT_EQ(b.result, 1u);
    // The buffer here is still alive, so payload is a real pointer: 16 header + 8 tag + 4 length +
    // 2 filler = 30.
    const Parsed p = parse(b.msg.data());
    EXPECT_EQ(p.result, 1u);
    EXPECT_EQ(p.payload, b.msg.data() + 30);
    EXPECT_EQ(p.seq, 9u);
}

// Every prefix of a message with tag, extension and body is short by some part and is refused
// without a read past its end; the whole message parses.
TEST(KuroRtp, TruncatedMessagesAreRefused) {
    const KURO_RTP_AUTHTAG_t tag = tagOf("TAGBYTES");
    const Built b = build({1, 2, 3, 4, 5, 6}, 4, 2, 0, KURO_RTP_MSGID_VAMDATA_ID, 0, &tag);
    ASSERT_EQ(b.result, 1u);
    // Extension 4 is a length word of 8 plus 4 filler bytes, so the message is 38 bytes and
    // prefixes of 0 to 37 bytes are tried.
    ASSERT_EQ(b.msg.size(), 16u + 8u + 8u + 6u);
    for (std::size_t len = 0; len < b.msg.size(); ++len) {
        SCOPED_TRACE(testing::Message() << "received " << len << " bytes");
        std::string printed;
        const Parsed p = parseExact(Bytes(b.msg.begin(), b.msg.begin() + len), &printed);
        EXPECT_EQ(p.result, 2u);
        EXPECT_EQ(p.payload, nullptr);
        EXPECT_EQ(printed, "   kuro_rtp_parse message shorter than its header says \n");
    }
    EXPECT_EQ(parseExact(b.msg).result, 1u);
}

TEST(KuroRtp, MessagesClaimingMoreThanTheyCarry) {
    const Built plain = build({1, 2, 3});
    const Built withExt = build({1, 2, 3}, 4);
    ASSERT_EQ(plain.result, 1u);
    ASSERT_EQ(withExt.result, 1u);
    struct Case {
        const char *what;
        Bytes msg;
        std::size_t at;
        KURO_UINT32 value;
    };
    // Each case overwrites one 4-byte word: the body length at byte 4, the extension length at
    // byte 16, or word 0 with the extension flag set on a message that has no extension. withExt's
    // true length word is 8, so 9 is one more. The length counts its own 4-byte word, so 0 and 3
    // fall short of it.
    const Case cases[] = {
        {"body size one more", plain.msg, 4, 4},
        {"body size huge", plain.msg, 4, 0xFFFFFFFFu},
        {"extension length one more", withExt.msg, 16, 9},
        {"extension length huge", withExt.msg, 16, 0xFFFFFFF0u},
        {"extension flag without extension", plain.msg, 0, 0x18000011u},
        // Shorter than its own length word: the body would start inside the word.
        {"extension length 0", withExt.msg, 16, 0},
        {"extension length 3", withExt.msg, 16, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes msg = c.msg;
        // Writes the value little-endian over the chosen word.
        for (int i = 0; i < 4; ++i) msg[c.at + i] = static_cast<KURO_UINT8>(c.value >> (8 * i));
        std::string printed;
        EXPECT_EQ(parseExact(msg, &printed).result, 2u);
        EXPECT_EQ(printed, "   kuro_rtp_parse message shorter than its header says \n");
    }
}

}  // namespace
