// Tests of the PSD message header: the byte layout of built headers, extensions and their
// length word, the printed diagnostics, and received messages that claim more than they carry.
#include "vamcmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "note_capture.h"

namespace {

using Bytes = std::vector<KURO_UINT8>;

// Builds a message through vamcmsg_create, which must return 1. It uses EXPECT rather than ASSERT
// because gtest's ASSERT macros only work in functions that return void. A failed call gives an
// empty vector, so the caller's size and byte checks then fail.
Bytes create(const Bytes &payload, KURO_UINT8 ext = 0, KURO_UINT8 type = VAMCMSG_TYPE_PSD,
             KURO_UINT8 format = VAMCMSG_FORMAT_PSD_ID3, KURO_UINT16 items = 1,
             KURO_UINT16 content = 0x1234) {
    KURO_UINT8 *out = nullptr;
    // The size goes in as the payload length and comes back as the whole message length; in
    // HeaderLayout 100 goes in and 112 comes out.
    KURO_UINT32 size = static_cast<KURO_UINT32>(payload.size());
    EXPECT_EQ(vamcmsg_create(&out, payload.data(), type, format, ext, items, content, &size), 1u);
    if (out == nullptr) return {};
    // The bytes are copied out and the library block is released through vamcmsg_free, so the test
    // holds only a std::vector.
    Bytes msg(out, out + size);
    vamcmsg_free(out);
    return msg;
}

// Every output field starts at 99, so a field the parser never writes is easy to tell from one it
// set to 0.
struct Parsed {
    KURO_UINT32 result = 0;
    std::ptrdiff_t payloadAt = -1;  // offset of *payloadOut in the message; -1 when not set
    KURO_UINT8 version = 99, type = 99, format = 99, options = 99;
    KURO_UINT16 items = 99, content = 99;
    KURO_UINT32 payloadSize = 99;
    std::string printed;
};

// Parses a copy in a heap block of exactly the received size, so that AddressSanitizer sees any
// read past it. `checked` selects vamcmsg_parseLen.
Parsed parseExact(const Bytes &bytes, bool checked = true) {
    // An empty input still gets a real one-byte block, so the parser sees a non-null pointer with
    // length 0 rather than taking its separate null-input path.
    auto *copy = static_cast<KURO_UINT8 *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    Parsed p;
    KURO_UINT8 *payload = nullptr;
    // The capture covers only the parse call, and its text is taken before the capture object is
    // destroyed at the end of the function.
    psdtest::CapturedNotes notes;
    // vamcmsg_parse gets no length, so these tests give it only complete messages; every truncated
    // input goes to vamcmsg_parseLen.
    p.result = checked ? vamcmsg_parseLen(copy, static_cast<KURO_UINT32>(bytes.size()), &payload,
                                          &p.version, &p.type, &p.format, &p.options, &p.items,
                                          &p.content, &p.payloadSize)
                       : vamcmsg_parse(copy, &payload, &p.version, &p.type, &p.format, &p.options,
                                       &p.items, &p.content, &p.payloadSize);
    p.printed = notes.take();
    // The offset is worked out before the copy is freed.
    if (payload != nullptr) p.payloadAt = payload - copy;
    std::free(copy);
    return p;
}

TEST(Vamcmsg, HeaderLayout) {
    const Bytes payload(100, 0xAB);
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 size = 100;
    ASSERT_EQ(vamcmsg_create(&out, payload.data(), 0, 1, 0, 1, 0x1234, &size), 1u);
    EXPECT_EQ(size, 112u);
    // Bytes 0 to 3 are version 0, type 0, format 1 and options 0. Then items 1 and content 0x1234
    // follow as little-endian 16-bit words, and the payload size follows as a little-endian 32-bit
    // word: 100 is 0x64.
    EXPECT_EQ(Bytes(out, out + 12),
              (Bytes{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x34, 0x12, 0x64, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(out + 12, out + 112), payload);
    vamcmsg_free(out);

    // Both parsers must agree on a well-formed message, and neither may print a note for it.
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "length-checked" : "unchecked");
        const Parsed p = parseExact(create(payload), checked);
        ASSERT_EQ(p.result, 1u);
        EXPECT_EQ(p.payloadAt, 12);
        EXPECT_EQ(p.version, 0);
        EXPECT_EQ(p.type, VAMCMSG_TYPE_PSD);
        EXPECT_EQ(p.format, VAMCMSG_FORMAT_PSD_ID3);
        EXPECT_EQ(p.options, 0);
        EXPECT_EQ(p.items, 1);
        EXPECT_EQ(p.content, 0x1234);
        EXPECT_EQ(p.payloadSize, 100u);
        EXPECT_EQ(p.printed, "");
    }
}

TEST(Vamcmsg, ExtensionLayout) {
    // An ext of 4 sets the options byte to 1 and adds an 8-byte extension. It holds a 4-byte
    // length word of 8 that counts itself, followed by the filler bytes 1 to 4, so the payload
    // moves to offset 20.
    const Bytes msg = create({7, 8, 9}, 4);
    ASSERT_EQ(msg.size(), 12u + 8u + 3u);
    EXPECT_EQ(msg[3], 1);
    EXPECT_EQ(Bytes(msg.begin() + 12, msg.begin() + 20),
              (Bytes{0x08, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}));
    const Parsed p = parseExact(msg);
    ASSERT_EQ(p.result, 1u);
    EXPECT_EQ(p.payloadAt, 20);
    EXPECT_EQ(p.options, 1);
    EXPECT_EQ(p.printed, "   options flag set; ext = 0x8 (8)");

    // 251 is the largest filler accepted. The extension is then 251 + 4 = 255 bytes, and the
    // filler's last byte, at 12 + 254 = 266, holds 251.
    const Bytes widest = create({1}, 251);
    ASSERT_EQ(widest.size(), 12u + 255u + 1u);
    EXPECT_EQ(widest[12], 255);
    EXPECT_EQ(widest[266], 251);
    EXPECT_EQ(parseExact(widest).payloadAt, 267);
}

TEST(Vamcmsg, FillerAbove251IsRefused) {
    const KURO_UINT8 payload[4] = {};
    for (int ext : {252, 255}) {
        // out starts non-null, so the test can see that a refused create writes null to it; size
        // must stay at its input of 4.
        KURO_UINT8 *out = reinterpret_cast<KURO_UINT8 *>(1);
        KURO_UINT32 size = 4;
        EXPECT_EQ(vamcmsg_create(&out, payload, 0, 1, static_cast<KURO_UINT8>(ext), 1, 0, &size),
                  2u);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 4u);
    }
}

TEST(Vamcmsg, ExtensionLengthBelowFourIsAnError) {
    for (KURO_UINT8 lengthByte : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "length byte " << int{lengthByte});
        Bytes msg = create({1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 1, 2, 0x5678);
        // The message is built without an extension and then flagged as having one, so the first
        // payload byte at offset 12 is read as the length word.
        msg[3] = 1;
        // A length word of 0 or 3 cannot even cover its own 4 bytes. For these two values hex and
        // decimal read alike, so std::to_string can build both parts of the expected note.
        msg[12] = lengthByte;
        for (bool checked : {true, false}) {
            const Parsed p = parseExact(msg, checked);
            EXPECT_EQ(p.result, 2u);
            EXPECT_EQ(p.printed, "   options flag set; ext = 0x" + std::to_string(lengthByte) +
                                     " (" + std::to_string(lengthByte) +
                                     ") vamcmsg_parse header extension length error ");
            EXPECT_EQ(p.payloadAt, -1);
            EXPECT_EQ(p.items, 2);  // the header fields are already out
            EXPECT_EQ(p.content, 0x5678);
        }
    }
}

TEST(Vamcmsg, OnlyOptionsOneMeansAnExtension) {
    Bytes msg = create({1, 2, 3, 4});
    msg[3] = 2;
    // Options 2 is not 1, so byte 12 is left as payload and the payload offset stays at 12.
    msg[12] = 0;  // would be a bad length word if it were read
    const Parsed p = parseExact(msg);
    EXPECT_EQ(p.result, 1u);
    EXPECT_EQ(p.options, 2);
    EXPECT_EQ(p.payloadAt, 12);
}

TEST(Vamcmsg, FieldsArePassedThroughUnchecked) {
    // The parser must return an odd version, a video type, format 7 and items of 0xFFFF as they
    // are, without judging them.
    Bytes msg = create({1}, 0, VAMCMSG_TYPE_VIDEO, 7, 0xFFFF, 0xFFFF);
    msg[0] = 5;
    const Parsed p = parseExact(msg);
    ASSERT_EQ(p.result, 1u);
    EXPECT_EQ(p.version, 5);
    EXPECT_EQ(p.type, VAMCMSG_TYPE_VIDEO);
    EXPECT_EQ(p.format, 7);
    EXPECT_EQ(p.items, 0xFFFF);
    EXPECT_EQ(p.content, 0xFFFF);
}

TEST(Vamcmsg, NullArguments) {
    KURO_UINT8 version = 9, type = 9, format = 9, options = 9;
    KURO_UINT16 items = 9, content = 9;
    KURO_UINT32 size = 9;
    KURO_UINT8 *payload = nullptr;
    psdtest::CapturedNotes notes;
    EXPECT_EQ(vamcmsg_parse(nullptr, &payload, &version, &type, &format, &options, &items, &content,
                            &size),
              2u);
    EXPECT_EQ(vamcmsg_parseLen(nullptr, 12, &payload, &version, &type, &format, &options, &items,
                               &content, &size),
              2u);
    EXPECT_EQ(notes.take(), "   vamcmsg_parse input NULL    vamcmsg_parse input NULL ");
    // The OR of the fields is zero only if every output, seeded with 9, was set to zero.
    EXPECT_EQ(version | type | format | options | items | content | size, 0u);
    EXPECT_EQ(payload, nullptr);

    KURO_UINT32 len = 0;
    KURO_UINT8 *out = nullptr;
    // A null payload is accepted only with a length of 0, which gives a bare 12-byte header; a
    // length of 5 with a null payload is refused.
    EXPECT_EQ(vamcmsg_create(&out, nullptr, 0, 1, 0, 1, 0, &len), 1u);  // empty payload
    EXPECT_EQ(len, 12u);
    vamcmsg_free(out);
    len = 5;
    EXPECT_EQ(vamcmsg_create(&out, nullptr, 0, 1, 0, 1, 0, &len), 2u);
    EXPECT_EQ(vamcmsg_create(nullptr, payload, 0, 1, 0, 1, 0, &len), 2u);
    EXPECT_EQ(vamcmsg_free(nullptr), 1u);
}

TEST(Vamcmsg, TruncatedMessagesAreRefused) {
    // With ext 3 the message is 24 bytes: a 12-byte header, a 7-byte extension and 5 bytes of
    // payload.
    const Bytes msg = create({1, 2, 3, 4, 5}, 3);
    ASSERT_EQ(msg.size(), 12u + 7u + 5u);
    // The cuts run from 0 to 23 bytes, so they land in the header, in the extension length word,
    // in the filler and in the payload.
    for (std::size_t len = 0; len < msg.size(); ++len) {
        SCOPED_TRACE(testing::Message() << "received " << len << " bytes");
        const Parsed p = parseExact(Bytes(msg.begin(), msg.begin() + len));
        EXPECT_EQ(p.result, 2u);
        EXPECT_EQ(p.payloadAt, -1);
        EXPECT_NE(p.printed.find("   vamcmsg_parse message shorter than its header says "),
                  std::string::npos);
    }
    EXPECT_EQ(parseExact(msg).result, 1u);
}

TEST(Vamcmsg, MessagesClaimingMoreThanTheyCarry) {
    struct Case {
        const char *what;
        std::size_t at;
        KURO_UINT8 value;
    };
    // Byte 8 is the low byte of the payload size, so 5 becomes 6. Setting byte 11 to 0x80 makes
    // the size claim more than two gigabytes. Byte 12 is the low byte of the extension length: 8
    // claims one byte more than the 7 present, and 0xFF claims 255.
    const Case cases[] = {
        {"payload size one more", 8, 6},
        {"payload size in the top byte", 11, 0x80},
        {"extension length one more", 12, 8},
        {"extension length at its largest", 12, 0xFF},
    };
    const Bytes base = create({1, 2, 3, 4, 5}, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes msg = base;
        msg[c.at] = c.value;
        EXPECT_EQ(parseExact(msg).result, 2u);
    }
}

}  // namespace
