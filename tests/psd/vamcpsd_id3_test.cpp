// Tests of the ID3 side of a PSD handle: the tag built from the handle's texts, the validation
// rules and their reports, and received tags taken into a handle (texts converted to ISO-8859-1).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../id3/failing_allocation.h"
#include "kuro_vam.h"
#include "vamcpsd_internal.h"
#include "vamcpsd_test_util.h"

namespace {

using psdtest::Bytes;
using psdtest::errorText;
using psdtest::Handle;
using psdtest::take;

// Expected tags are put together byte by byte with small helpers (bytesOf, operator+, frame, tag)
// and compared with what kuro_vam_getId3PsdMsg returns, read back through rendered(). The direct
// writer and reader are checked against the codec's path by reaching into the internal control
// block behind a handle (bothRenders) or into two fresh blocks (bothReads), with repeatable random
// content from fillRandom. Received tags go in through setTag, which wraps kuro_vam_setId3PsdMsg,
// and are read back with the handle's getters. One test flips the process-wide syncsafe frame
// switch and turns it off at the end of each pass, and another injects allocation failures only
// inside a scope.
Bytes bytesOf(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Takes the left side by value, so the sum is built in that copy and the helpers can chain it;
// Bytes{0} + bytesOf("ab") gives the three bytes 0, 'a', 'b'.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One ID3v2.3 frame: ID, 32-bit big-endian size, flags 00 00, body.
Bytes frame(const char *id, const Bytes &body) {
    // Exactly four id bytes are copied, with no terminator, so every caller passes a four-letter
    // frame name; the whole frame always spans 10 + body bytes.
    Bytes out(id, id + 4);
    const auto n = static_cast<KURO_UINT32>(body.size());
    // The size is a plain 32-bit value, not syncsafe: a 5-byte body gives size bytes 00 00 00 05,
    // and 0x80 bytes give 00 00 00 80.
    out.insert(out.end(), {static_cast<KURO_UINT8>(n >> 24), static_cast<KURO_UINT8>(n >> 16),
                           static_cast<KURO_UINT8>(n >> 8), static_cast<KURO_UINT8>(n), 0, 0});
    return out + body;
}

// An ID3v2.3.0 tag around the given frames.
Bytes tag(const std::vector<Bytes> &frames) {
    Bytes body;
    // Frames are joined in the given order, which matters because the reader tests treat order and
    // repetition as part of the shape.
    for (const Bytes &f : frames) body = body + f;
    const auto n = static_cast<KURO_UINT32>(body.size());
    // The ten-byte tag header: magic, version 3, revision 0, flags 0, then the body size, not
    // counting the header itself.
    Bytes out = {'I', 'D', '3', 3, 0, 0};
    // The size uses seven bits per byte: a 200-byte body gives 00 00 01 48, since 200 = 1 * 128 +
    // 72 and 72 is 0x48.
    out.insert(
        out.end(),
        {static_cast<KURO_UINT8>((n >> 21) & 0x7F), static_cast<KURO_UINT8>((n >> 14) & 0x7F),
         static_cast<KURO_UINT8>((n >> 7) & 0x7F), static_cast<KURO_UINT8>(n & 0x7F)});
    return out + body;
}

// The handle's rendered tag, or an empty vector when it cannot be built.
Bytes rendered(KURO_VAM_HANDLE_t h) {
    KURO_VAM_ID3_MSG_t *msg = nullptr;
    // Any result but 1 yields the empty vector, so a refused build and a valid empty tag look
    // alike here; errorText or getErrorNum tells them apart.
    if (kuro_vam_getId3PsdMsg(h, &msg) != 1) return {};
    Bytes out(msg->tag, msg->tag + msg->len);
    // The record is released right after the copy; a free result other than 1 is recorded as a
    // failure, but the copied bytes are still returned.
    EXPECT_EQ(kuro_vam_freeId3PsdMsg(msg), 1u);
    return out;
}

// The vector is taken by value so its buffer lives for the whole call; the record points into it,
// length first and bytes second.
KURO_UINT32 setTag(KURO_VAM_HANDLE_t h, Bytes bytes) {
    KURO_VAM_ID3_MSG_t msg{static_cast<KURO_UINT32>(bytes.size()), bytes.data()};
    return kuro_vam_setId3PsdMsg(h, &msg);
}

// Turns on all four groups; without it only core is on, as DisabledGroupsStayOut shows.
void enableAll(KURO_VAM_HANDLE_t h) {
    kuro_vam_enablePsdCore(h, 1);
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdCommercial(h, 1);
    kuro_vam_enablePsdUfid(h, 1);
}

// A commercial group that passes every validation rule: a price, an eight-character valid-until, a
// contact URL, received-as code 1 (within 0 to 8), a seller and a description.
void setValidCommercial(KURO_VAM_HANDLE_t h) {
    kuro_vam_setPsdCommercial(h, "USD1.29", "20301231", "http://shop.example", "1", "Shop",
                              "The song");
}

// ---- building ----

TEST(VamcpsdId3Build, TitleAndArtistInIso88591) {
    Handle h;
    kuro_vam_setPsdTitle(h, "Song");
    kuro_vam_setPsdArtist(h, "Band");
    // Encoding byte 0 opens each text frame, and the text has no terminator because it runs to the
    // end of the frame.
    EXPECT_EQ(rendered(h), tag({frame("TIT2", Bytes{0} + bytesOf("Song")),
                                frame("TPE1", Bytes{0} + bytesOf("Band"))}));
}

TEST(VamcpsdId3Build, EveryGroupInItsFrame) {
    Handle h;
    enableAll(h);
    kuro_vam_setPsdTitle(h, "T");
    kuro_vam_setPsdArtist(h, "A");
    kuro_vam_setPsdAlbum(h, "L");
    kuro_vam_setPsdGenre(h, "G");
    kuro_vam_setPsdComment(h, "ct", "cd");
    setValidCommercial(h);
    const KURO_UINT8 id[3] = {0x01, 0xAB, 0x00};
    kuro_vam_setPsdUfid(h, "owner", id, 3);
    // COMR body as built: encoding byte, price and terminator, the eight date bytes with no
    // terminator, URL and terminator, one received-as byte (here 1), seller and terminator,
    // description and terminator.
    const Bytes comr = Bytes{0} + bytesOf("USD1.29") + Bytes{0} + bytesOf("20301231") +
                       bytesOf("http://shop.example") + Bytes{0, 1} + bytesOf("Shop") + Bytes{0} +
                       bytesOf("The song") + Bytes{0} + Bytes{0};  // empty MIME type
    // Frames come out in the fixed order TIT2, TPE1, TALB, TCON, COMM, COMR, UFID; COMM is
    // encoding, language eng, title, terminator, content, and UFID is owner, terminator, raw
    // identifier.
    EXPECT_EQ(
        rendered(h),
        tag({frame("TIT2", Bytes{0, 'T'}), frame("TPE1", Bytes{0, 'A'}),
             frame("TALB", Bytes{0, 'L'}), frame("TCON", Bytes{0, 'G'}),
             frame("COMM", Bytes{0} + bytesOf("eng") + bytesOf("ct") + Bytes{0} + bytesOf("cd")),
             frame("COMR", comr), frame("UFID", bytesOf("owner") + Bytes{0, 0x01, 0xAB, 0x00})}));
}

TEST(VamcpsdId3Build, DisabledGroupsStayOut) {
    Handle h;
    kuro_vam_setPsdTitle(h, "T");
    kuro_vam_setPsdComment(h, "ct", "cd");
    setValidCommercial(h);
    const KURO_UINT8 id[1] = {7};
    kuro_vam_setPsdUfid(h, "o", id, 1);
    // Only core is on by default, so the comment, commercial and UFID values stored above add
    // nothing to the tag.
    EXPECT_EQ(rendered(h), tag({frame("TIT2", Bytes{0, 'T'})}));
    kuro_vam_enablePsdCore(h, 0);
    int length = -1;
    // The length is written through the pointer, and the -1 start value shows that it was written.
    EXPECT_EQ(kuro_vam_getPsdMsgLength(h, &length), 1u);
    EXPECT_EQ(length, 0) << "a handle with nothing enabled and stored builds an empty tag";
}

TEST(VamcpsdId3Build, Utf8TextsPassThroughWithEncodingByteThree) {
    Handle h;
    // With UTF-8 selected, the stored bytes go out unchanged behind encoding byte 3.
    kuro_vam_setId3TextEncoding(h, KURO_VAM_ID3_TEXTENCODING_UTF_8);
    kuro_vam_setPsdTitle(h, "Caf\xC3\xA9");
    kuro_vam_setPsdGenre(h, "\xE2\x82\xAC");
    EXPECT_EQ(rendered(h), tag({frame("TIT2", Bytes{3} + bytesOf("Caf\xC3\xA9")),
                                frame("TCON", Bytes{3, 0xE2, 0x82, 0xAC})}));
}

// With UTF-16 the handle's texts are UTF-8 and become UTF-16 in the frames; the fields that ID3
// keeps in ISO-8859-1 get ISO-8859-1.
TEST(VamcpsdId3Build, Utf16EncodingsConvertTheHandlesUtf8) {
    struct Case {
        KURO_VAM_ID3_TEXTENCODING_t encoding;
        Bytes title;  // frame body of "Hi\u00e9\u20ac"
    };
    // Encoding 1 opens the text with the FE FF byte order mark, and encoding 2 writes the same
    // big-endian units without one; neither title has a terminator.
    const Case cases[] = {
        {KURO_VAM_ID3_TEXTENCODING_UTF16,
         {1, 0xFE, 0xFF, 0x00, 'H', 0x00, 'i', 0x00, 0xE9, 0x20, 0xAC}},
        {KURO_VAM_ID3_TEXTENCODING_UTF_16BE, {2, 0x00, 'H', 0x00, 'i', 0x00, 0xE9, 0x20, 0xAC}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        Handle h;
        kuro_vam_setId3TextEncoding(h, c.encoding);
        kuro_vam_enablePsdCommercial(h, 1);
        kuro_vam_setPsdTitle(h, "Hi\xC3\xA9\xE2\x82\xAC");
        // The price is split into two literals so the hex escape ends before '5', which would
        // otherwise be read as another hex digit of the escape.
        kuro_vam_setPsdCommercial(h,
                                  "\xC2\xA3"
                                  "5",
                                  "20301231", "u", "0", "S", "D");
        const Bytes built = rendered(h);
        ASSERT_FALSE(built.empty()) << errorText(h).value_or("");
        const Bytes title = frame("TIT2", c.title);
        // The title frame may sit anywhere in the tag; only its presence is checked.
        EXPECT_NE(std::search(built.begin(), built.end(), title.begin(), title.end()), built.end());
        // COMR: encoding byte, then the price in ISO-8859-1: A3 35 00.
        const Bytes price = bytesOf("COMR");
        auto at = std::search(built.begin(), built.end(), price.begin(), price.end());
        ASSERT_NE(at, built.end());
        // at points at the COMR id, so at + 10 skips the frame header; the four bytes are the
        // frame's encoding byte, which follows the chosen encoding, then the price kept in
        // single-byte form with a one-byte terminator.
        EXPECT_EQ(Bytes(at + 10, at + 14),
                  (Bytes{static_cast<KURO_UINT8>(c.encoding), 0xA3, '5', 0}));
    }
}

TEST(VamcpsdId3Build, UfidOwnerGivesWayToTheIdentifier) {
    Handle h;
    kuro_vam_enablePsdUfid(h, 1);
    const std::vector<KURO_UINT8> id(20, 0x5A);
    // A 100-character owner with a 20-byte identifier: the built UFID body is 97 owner bytes, a
    // terminator and the 20 identifier bytes, 118 in all, while the getter below still returns all
    // 100.
    ASSERT_EQ(kuro_vam_setPsdUfid(h, std::string(100, 'o').c_str(), id.data(), 20), 1u);
    EXPECT_EQ(rendered(h),
              tag({frame("UFID", bytesOf(std::string(97, 'o')) + Bytes{0} + Bytes(id))}));
    EXPECT_EQ(take(kuro_vam_getPsdUfidOwnerId(h)), std::string(100, 'o')) << "the handle keeps it";
}

TEST(VamcpsdId3Build, TagOver1024BytesIsRefused) {
    Handle h;
    kuro_vam_setPsdTitle(h, std::string(500, 't').c_str());
    // 10 header bytes, TIT2 10 + 501, TPE1 10 + 1 + 492: 1024 bytes still pass.
    kuro_vam_setPsdArtist(h, std::string(492, 'a').c_str());
    // errorText is printed only on failure, to show why the 1024-byte tag was refused.
    EXPECT_EQ(rendered(h).size(), 1024u) << errorText(h).value_or("");
    // One more artist byte makes the tag 1025 bytes, one over the limit.
    kuro_vam_setPsdArtist(h, std::string(493, 'a').c_str());
    // The sentinel shows that a refused build leaves the caller's pointer untouched, so there is
    // nothing to free.
    KURO_VAM_ID3_MSG_t sentinel{};
    KURO_VAM_ID3_MSG_t *msg = &sentinel;
    EXPECT_EQ(kuro_vam_getId3PsdMsg(h, &msg), 2u);
    EXPECT_EQ(msg, &sentinel);
    // Error number 9 goes with the E_FORMAT reports throughout these tests, and the text carries
    // the byte count that was reached.
    EXPECT_EQ(kuro_vam_getErrorNum(h), 9u);
    EXPECT_NE(errorText(h)->find("E_FORMAT pad message too long, '1025 bytes'"), std::string::npos)
        << *errorText(h);
}

// ---- the direct ISO-8859-1 writer against the codec ----

// The handle's tag as the direct writer gives it and as the codec builds and renders it.
struct BothRenders {
    // direct is the public API's result; codec is what the codec path leaves in the control block,
    // and stays empty when that path fails.
    Bytes direct, codec;
};

BothRenders bothRenders(KURO_VAM_HANDLE_t h) {
    BothRenders out;
    out.direct = rendered(h);
    // The control block behind the handle is looked up through the ID3 get entry point, so the
    // codec runs on the same content the direct writer just used.
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(h, VAMCPSDi_API_GET_ID3);
    EXPECT_NE(block, nullptr);
    // After a failed lookup or codec render, codec stays empty, so a comparison then passes only
    // if the direct writer also gave nothing.
    if (block == nullptr || vamcpsdi_renderThroughCodec(block) != 1) return out;
    out.codec.assign(block->rendered.get(), block->rendered.get() + block->renderedSize);
    // Comes after the copy, because out.codec is taken from block->rendered and renderedSize.
    vamcpsdi_contentChanged(block);
    return out;
}

// Every text with line feeds (which single-line fields turn into spaces), the UFID owner cut
// for the identifier, each group alone and together, and both frame size forms.
TEST(VamcpsdId3Direct, SameBytesAsTheCodecForEachGroupAndSizeForm) {
    struct Case {
        const char *name;
        // fill sets one group's texts on a handle that already has every group on.
        void (*fill)(KURO_VAM_HANDLE_t);
    };
    const Case cases[] = {
        {"core with line feeds",
         [](KURO_VAM_HANDLE_t h) {
             kuro_vam_setPsdTitle(h, "Line\nfeed\n");
             // Bytes above 0x7F and a control byte go in as they are, so both writers must pass
             // them through alike.
             kuro_vam_setPsdArtist(h, "\xA3\xFF\x01 artist");
             kuro_vam_setPsdGenre(h, "(13)Pop");
         }},
        {"comment without content",
         [](KURO_VAM_HANDLE_t h) { kuro_vam_setPsdComment(h, "Ti\ntle", nullptr); }},
        {"comment content keeps line feeds",
         [](KURO_VAM_HANDLE_t h) { kuro_vam_setPsdComment(h, "T", "two\nlines\n"); }},
        {"commercial",
         [](KURO_VAM_HANDLE_t h) {
             // A nine-character valid-until and received-as code 8 still render, as the non-empty
             // check below requires, so both writers must handle the ninth character alike.
             kuro_vam_setPsdCommercial(h, "EUR\n1", "203012319", "u\nrl", "8", "Sel\nler",
                                       "De\nsc");
         }},
        {"ufid owner cut",
         [](KURO_VAM_HANDLE_t h) {
             const std::vector<KURO_UINT8> id(64, 0x00);
             // A 100-character owner made of line feeds with a 64-byte identifier, so the writers
             // cut the owner.
             kuro_vam_setPsdUfid(h, std::string(100, '\n').c_str(), id.data(), 64);
         }},
        {"ufid owner whole",
         [](KURO_VAM_HANDLE_t h) {
             const KURO_UINT8 id[] = {0xFF, 0x00, 0x10};
             kuro_vam_setPsdUfid(h, "http://o.example", id, sizeof id);
         }},
    };
    // The first pass writes plain 32-bit frame sizes, the second syncsafe ones.
    for (bool syncsafe : {false, true}) {
        // The switch is process-wide, so it is turned off at the end of each pass and later tests
        // get the default form.
        if (syncsafe) id3_enable_syncsafe_frame();
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (syncsafe ? ", syncsafe sizes" : ""));
            Handle h;
            enableAll(h);
            c.fill(h);
            const BothRenders r = bothRenders(h);
            EXPECT_FALSE(r.direct.empty()) << errorText(h).value_or("");
            // Byte-for-byte equality, headers and sizes included.
            EXPECT_EQ(r.direct, r.codec);
        }
        id3_disable_syncsafe_frame();
    }
}

// Random groups enabled and random texts (every byte value but 0) in every field, a UFID
// identifier of 1 to 64 bytes (or up to 65 when `anyIdentifierSize`, 0 and 65 being dropped).
void fillRandom(KURO_VAM_HANDLE_t h, std::mt19937 &rng, bool anyIdentifierSize = false) {
    // Length 0 to maxLength, every byte 1 to 255, so no text holds a zero byte that would end it
    // early at the C API.
    const auto randomText = [&](size_t maxLength) {
        std::string text(rng() % (maxLength + 1), ' ');
        for (char &c : text) c = static_cast<char>(1 + rng() % 255);
        return text;
    };
    // The low four bits of one draw pick the groups, so any of the 16 on/off mixes can occur.
    const unsigned pick = rng();
    kuro_vam_enablePsdCore(h, (pick & 1) != 0 ? 1 : 0);
    kuro_vam_enablePsdComment(h, (pick & 2) != 0 ? 1 : 0);
    kuro_vam_enablePsdCommercial(h, (pick & 4) != 0 ? 1 : 0);
    kuro_vam_enablePsdUfid(h, (pick & 8) != 0 ? 1 : 0);
    for (auto set : {kuro_vam_setPsdTitle, kuro_vam_setPsdArtist, kuro_vam_setPsdAlbum,
                     kuro_vam_setPsdGenre}) {
        // Each core text is set with chance three in four and otherwise left unset.
        if (rng() % 4 != 0) set(h, randomText(60).c_str());
    }
    // Required fields get a fixed first letter, so they are never empty even when randomText
    // returns nothing; the content is left out one time in three.
    kuro_vam_setPsdComment(h, ("c" + randomText(40)).c_str(),
                           rng() % 3 == 0 ? nullptr : randomText(80).c_str());
    kuro_vam_setPsdCommercial(h, ("p" + randomText(10)).c_str(), "20301231",
                              ("u" + randomText(30)).c_str(), std::to_string(rng() % 9).c_str(),
                              ("s" + randomText(20)).c_str(), ("d" + randomText(40)).c_str());
    // By default 1 to 64 bytes; with anyIdentifierSize, rng() % 66 also reaches 0 and 65.
    std::vector<KURO_UINT8> id(anyIdentifierSize ? rng() % 66 : 1 + rng() % 64);
    for (auto &b : id) b = static_cast<KURO_UINT8>(rng());
    kuro_vam_setPsdUfid(h, ("o" + randomText(120)).c_str(), id.data(),
                        static_cast<KURO_UINT32>(id.size()));
}

TEST(VamcpsdId3Direct, SameBytesAsTheCodecForRandomContent) {
    // The fixed seed makes the 400 rounds repeat exactly, since the standard fixes std::mt19937's
    // sequence.
    std::mt19937 rng(11000);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Handle h;
        fillRandom(h, rng);
        const BothRenders r = bothRenders(h);
        // Stops at the first differing round, whose number the trace shows; two empty results (a
        // tag neither side builds) count as equal.
        ASSERT_EQ(r.direct, r.codec);
    }
}

// ---- the direct reader of the canonical shape against the codec ----

// What the direct reader and the codec's path make of a tag: whether each took it, and whether
// their texts agree.
struct BothReads {
    // direct and codec tell whether each reader took the bytes; same tells whether the two blocks
    // then hold the same received texts, and matters only when direct is true.
    bool direct = false, codec = false, same = false;
};

BothReads bothReads(const Bytes &t) {
    BothReads r;
    // Two separate blocks, so neither reader sees what the other stored.
    VAMCPSDi_cntrlBlk_t direct, codec;
    const auto len = static_cast<KURO_UINT32>(t.size());
    r.direct = vamcpsdi_readCanonicalTag(&direct, t.data(), len);
    r.codec = vamcpsdi_readTagThroughCodec(&codec, t.data(), len);
    // Compared every time; callers look at same only for tags the direct reader took.
    r.same = vamcpsdi_sameReceivedTexts(&direct, &codec);
    return r;
}

// The canonical tag of a handle with every group enabled, filled by `fill`.
Bytes canonicalOf(void (*fill)(KURO_VAM_HANDLE_t)) {
    // Goes through the public renderer, so each case starts from exactly the bytes a handle sends.
    Handle h;
    enableAll(h);
    fill(h);
    return rendered(h);
}

Bytes withByte(Bytes t, size_t at, KURO_UINT8 value) {
    // at() rather than [], so an index past the tag throws instead of writing past the buffer.
    t.at(at) = value;
    return t;
}

// The direct reader takes the canonical shape and gives the codec's texts; any other shape (or a
// text the codec would change) goes to the codec, and what neither can read stays unreadable.
TEST(VamcpsdId3DirectRead, TakesTheCanonicalShapeWithTheCodecsTexts) {
    // A COMR body with no MIME type or picture: received-as byte 0xFE, and the seller and
    // description each end in a terminator.
    const Bytes comr = Bytes{0} + bytesOf("EUR1") + Bytes{0} + bytesOf("20301231") + bytesOf("u") +
                       Bytes{0, 0xFE} + bytesOf("Seller") + Bytes{0} + bytesOf("Desc") + Bytes{0};
    // song is the 10 header bytes, then the TIT2 header (id at 10 to 13, size at 14 to 17, flags
    // at 18 and 19) and the body from 20; the withByte cases change byte 3 (version), 5 (tag
    // flags), 17 (low size byte, where 0x40 overruns the tag) or 19 (second frame flag byte).
    const Bytes song = tag({frame("TIT2", Bytes{0} + bytesOf("Song"))});
    struct Case {
        const char *name;
        Bytes tag;
        bool direct, codec;
    };
    // The cut cases: the seller case drops the last six bytes of comr, the terminator after Seller
    // plus Desc and its terminator; padding adds four zero bytes after the frame; the short date
    // ends two bytes into the date field.
    const Case cases[] = {
        {"every group rendered", canonicalOf([](KURO_VAM_HANDLE_t h) {
             // High bytes and a control byte still leave the rendered tag in the canonical shape.
             kuro_vam_setPsdTitle(h, "T\xE9tle \xFF\x01");
             kuro_vam_setPsdArtist(h, "Artist");
             kuro_vam_setPsdAlbum(h, "Album");
             // This genre does not open with a parenthesis, unlike the genre reference case, which
             // goes to the codec.
             kuro_vam_setPsdGenre(h, "Pop (13)");
             kuro_vam_setPsdComment(h, "About", "two\nlines\n");
             setValidCommercial(h);
             const KURO_UINT8 id[] = {0xFF, 0x00, 0x10};
             kuro_vam_setPsdUfid(h, "http://o.example", id, sizeof id);
         }),
         true, true},
        {"comment title alone",
         canonicalOf([](KURO_VAM_HANDLE_t h) { kuro_vam_setPsdComment(h, "Title", nullptr); }),
         true, true},
        {"ufid identifier of 64 bytes", canonicalOf([](KURO_VAM_HANDLE_t h) {
             const std::vector<KURO_UINT8> id(64, 0x00);
             // 64 identifier bytes, all zero, so the identifier itself is full of terminator
             // bytes.
             kuro_vam_setPsdUfid(h, "o", id.data(), 64);
         }),
         true, true},
        {"title", song, true, true},
        {"empty text frame", tag({frame("TIT2", {0})}), true, true},
        {"comment content cut at its terminator",
         tag({frame("COMM", Bytes{0} + bytesOf("eng") + Bytes{'d', 0, 'x', 0, 'y'})}), true, true},
        {"commercial with picture fields",
         tag({frame("COMR", comr + bytesOf("image/png") + Bytes{0, 1, 2})}), true, true},
        {"negative received-as", tag({frame("COMR", comr)}), true, true},
        {"ufid without identifier", tag({frame("UFID", bytesOf("owner") + Bytes{0})}), true, true},
        {"ufid identifier of 65 bytes",
         tag({frame("UFID", bytesOf("o") + Bytes{0} + Bytes(65, 7))}), true, true},
        // Other shapes, and texts the codec reads differently: the codec's path.
        {"genre reference", tag({frame("TCON", Bytes{0} + bytesOf("(13)Pop"))}), false, true},
        {"line feed in a title", tag({frame("TIT2", Bytes{0} + bytesOf("a\nb"))}), false, true},
        {"two texts in a title", tag({frame("TIT2", Bytes{0, 'a', 0, 'b'})}), false, true},
        {"out of order",
         tag({frame("TPE1", Bytes{0} + bytesOf("A")), frame("TIT2", Bytes{0} + bytesOf("T"))}),
         false, true},
        {"twice", tag({frame("TIT2", Bytes{0, 'a'}), frame("TIT2", Bytes{0, 'b'})}), false, true},
        {"another frame", tag({frame("TXXX", Bytes{0, 'a', 0, 'b'})}), false, true},
        {"frame flags", withByte(song, 19, 0x40), false, true},
        {"UTF-16 text", tag({frame("TIT2", Bytes{1, 0xFF, 0xFE, 'a', 0})}), false, true},
        {"ID3v2.4 header", withByte(song, 3, 4), false, true},
        {"tag flags", withByte(song, 5, 0x20), false, true},
        {"padding", tag({frame("TIT2", Bytes{0, 'a'}), Bytes(4, 0)}), false, true},
        {"bytes after the tag", song + Bytes{0, 0}, false, true},
        {"comment title without terminator", tag({frame("COMM", Bytes{0} + bytesOf("engd"))}),
         false, true},
        {"seller without terminator", tag({frame("COMR", Bytes(comr.begin(), comr.end() - 6))}),
         false, true},
        // Unreadable either way.
        {"frame past the tag", withByte(song, 17, 0x40), false, false},
        {"empty frame", tag({frame("TIT2", {})}), false, false},
        {"short date", tag({frame("COMR", Bytes{0, 'p', 0, '2', '0'})}), false, false},
        {"not a tag", bytesOf("ID4") + Bytes(10, 0), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const BothReads r = bothReads(c.tag);
        // Each case fixes both outcomes, and a tag the direct reader takes must also give the
        // codec's texts.
        EXPECT_EQ(r.direct, c.direct);
        EXPECT_EQ(r.codec, c.codec);
        if (r.direct) {
            EXPECT_TRUE(r.same);
        }
    }
}

// Random content through the renderer, then single bytes changed at random: wherever the
// direct reader takes a tag, the codec takes it too with the same texts, and the direct reader
// takes nearly every rendered tag (a genre that opens with a parenthesis goes to the codec).
TEST(VamcpsdId3DirectRead, SameTextsAsTheCodecForRandomAndDamagedTags) {
    // A different fixed seed from the writer test; rounds whose render is empty are skipped, hence
    // the floor on renders below.
    std::mt19937 rng(10000);
    int renders = 0, taken = 0, damagedTaken = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Handle h;
        fillRandom(h, rng, true);
        const Bytes t = rendered(h);
        if (t.empty()) continue;
        ++renders;
        const BothReads r = bothReads(t);
        // Every rendered tag must be readable through the codec.
        ASSERT_TRUE(r.codec);
        if (r.direct) {
            ++taken;
            ASSERT_TRUE(r.same);
        }
        for (int damage = 0; damage < 20; ++damage) {
            Bytes d = t;
            // One byte in four becomes 0 to 3, the values the tag uses for encoding bytes and
            // terminators; the rest become any byte.
            d[rng() % d.size()] = static_cast<KURO_UINT8>(rng() % 4 == 0 ? rng() % 4 : rng());
            const BothReads dr = bothReads(d);
            // Only damaged tags the direct reader takes are checked: it must never take one the
            // codec refuses, or read it differently.
            if (!dr.direct) continue;
            ++damagedTaken;
            ASSERT_TRUE(dr.codec);
            ASSERT_TRUE(dr.same);
        }
    }
    // Floors: more than 300 of 400 rounds render, more than 90 percent of those are taken
    // directly, and at least one damaged tag is still taken, so the damaged branch really runs.
    EXPECT_GT(renders, 300);
    EXPECT_GT(taken, renders * 9 / 10);
    EXPECT_GT(damagedTaken, 0);
}

// A change of any kind after a render is seen by the next request.
TEST(VamcpsdId3Direct, ChangesAfterARenderReachTheNextOne) {
    Handle h;
    enableAll(h);
    kuro_vam_setPsdTitle(h, "First");
    ASSERT_EQ(kuro_vam_validatePsdMsg(h), 1u);  // renders and keeps the tag
    kuro_vam_setPsdTitle(h, "Second");
    // The kept tag must not be served once the title has changed.
    EXPECT_EQ(rendered(h), tag({frame("TIT2", Bytes{0} + bytesOf("Second"))}));

    ASSERT_EQ(kuro_vam_validatePsdMsg(h), 1u);
    kuro_vam_enablePsdCore(h, 0);
    // Turning off the only group with content makes the next build empty, with no error.
    EXPECT_EQ(rendered(h), Bytes{});
    EXPECT_EQ(kuro_vam_getErrorNum(h), 0u) << "an empty tag is valid";

    kuro_vam_enablePsdCore(h, 1);
    ASSERT_EQ(kuro_vam_validatePsdMsg(h), 1u);
    // An encoding change alone must also reach the next build, moving the encoding byte from 0 to
    // 3.
    ASSERT_EQ(kuro_vam_setId3TextEncoding(h, KURO_VAM_ID3_TEXTENCODING_UTF_8), 1u);
    EXPECT_EQ(rendered(h), tag({frame("TIT2", Bytes{3} + bytesOf("Second"))}));

    ASSERT_EQ(kuro_vam_validatePsdMsg(h), 1u);
    // Clearing drops the stored texts, so the next build is empty.
    ASSERT_EQ(kuro_vam_clearPsdMsg(h), 1u);
    EXPECT_EQ(rendered(h), Bytes{});

    kuro_vam_setPsdComment(h, "Only a comment", nullptr);
    ASSERT_EQ(kuro_vam_validatePsdMsg(h), 1u);
    // Content without a title breaks the comment rule, so the earlier successful validation must
    // not be reused.
    kuro_vam_setPsdComment(h, nullptr, "content without a title");
    KURO_VAM_ID3_MSG_t *msg = nullptr;
    EXPECT_EQ(kuro_vam_getId3PsdMsg(h, &msg), 2u) << "validated again after the change";
}

// Memory that runs out while a frame is built fails the whole tag with the system error code:
// no tag may go out without a frame or a field that the handle holds.
TEST(VamcpsdId3Build, MemoryExhaustionInAFrameFailsTheTag) {
    for (KURO_VAM_ID3_TEXTENCODING_t encoding :
         {KURO_VAM_ID3_TEXTENCODING_UTF16, KURO_VAM_ID3_TEXTENCODING_UTF_8}) {
        SCOPED_TRACE(testing::Message() << "encoding " << encoding);
        Handle h;
        enableAll(h);
        ASSERT_EQ(kuro_vam_setId3TextEncoding(h, encoding), 1u);
        kuro_vam_setPsdTitle(h, "Title");
        kuro_vam_setPsdArtist(h, "Artist");
        kuro_vam_setPsdComment(h, "Comment", "Content");
        setValidCommercial(h);
        const KURO_UINT8 id[] = {1, 2, 3};
        kuro_vam_setPsdUfid(h, "owner", id, sizeof id);
        const Bytes whole = rendered(h);
        ASSERT_FALSE(whole.empty());

        bool sawFailure = false;
        // failAt counts up from 0, and the loop ends on the first run with no injected failure,
        // when failAt is past the last allocation a build makes.
        for (int failAt = 0;; ++failAt) {
            SCOPED_TRACE(testing::Message() << "allocation " << failAt << " fails");
            Bytes got;
            KURO_UINT32 result = 0;
            bool failed = false;
            {
                // Scoped, so the injected failures end before gtest checks the results.
                id3test::FailingAllocation failing(failAt);
                KURO_VAM_ID3_MSG_t *msg = nullptr;
                result = kuro_vam_getId3PsdMsg(h, &msg);
                if (result == 1) {
                    got.assign(msg->tag, msg->tag + msg->len);
                    // Freed inside the scope, so the release also runs with the failure armed.
                    kuro_vam_freeId3PsdMsg(msg);
                }
                // Read before the guard leaves scope.
                failed = id3test::FailingAllocation::failed();
            }
            // No allocation failed, so this build must equal the untouched one.
            if (!failed) {
                EXPECT_EQ(result, 1u);
                EXPECT_EQ(got, whole);
                break;
            }
            sawFailure = true;
            // A build that survived a failure must still give the whole tag; otherwise it is
            // refused with the system error code.
            if (result == 1) {
                EXPECT_EQ(got, whole) << "a tag that went out is whole";
            } else {
                EXPECT_EQ(kuro_vam_getErrorNum(h), static_cast<KURO_UINT32>(KURO_VAM_SYSTEM_ERROR));
            }
        }
        // At least one allocation must have been failed, or the loop checked nothing.
        EXPECT_TRUE(sawFailure);
    }
}

// ---- validation ----

TEST(VamcpsdId3Validate, CommentRules) {
    Handle h;
    kuro_vam_setPsdTitle(h, "T");
    // Content without a title is refused even though the comment group is off.
    kuro_vam_setPsdComment(h, nullptr, "only a description");
    KURO_VAM_ID3_MSG_t sentinel{};
    KURO_VAM_ID3_MSG_t *msg = &sentinel;
    EXPECT_EQ(kuro_vam_getId3PsdMsg(h, &msg), 2u);
    EXPECT_EQ(msg, &sentinel) << "*id3Msg is left as it was";
    EXPECT_EQ(kuro_vam_getErrorNum(h), 9u);
    EXPECT_NE(errorText(h)->find("E_FORMAT comment title required "), std::string::npos);

    // A title alone is valid: its COMM ends with the title's terminator and has no content bytes.
    kuro_vam_setPsdComment(h, "only a title", nullptr);
    kuro_vam_enablePsdComment(h, 1);
    EXPECT_EQ(rendered(h),
              tag({frame("TIT2", Bytes{0, 'T'}),
                   frame("COMM", Bytes{0} + bytesOf("eng") + bytesOf("only a title") + Bytes{0})}));
}

TEST(VamcpsdId3Validate, CommercialRulesInOrder) {
    struct Case {
        const char *price, *validUntil, *recvAs;
        const char *expected;  // report fragment; null when valid
    };
    // Checks run in this order: price present, received-as code in 0 to 8, then the date's year,
    // month and day, and the report names the first part that fails; a date too short for its
    // month part fails at the month, as does one with a space there.
    const Case cases[] = {
        {nullptr, "20301231", "1", "all commercial fields not specified "},
        {"1", "20301231", "9", "invalid commercial recvAs s code '9'"},
        {"1", "20301231", "-1", "invalid commercial recvAs s code '-1'"},
        {"1", "19691231", "1", "invalid commercial validUntil year 19691231"},
        {"1", "20071331", "1", "invalid commercial validUntil month 20071331"},
        {"1", "20071200", "1", "invalid commercial validUntil day 20071200"},
        {"1", "2007", "1", "invalid commercial validUntil month 2007"},
        // The date field holds eight characters: a shorter date would arrive as none at all.
        {"1", "2030123", "1", "invalid commercial validUntil day 2030123"},
        {"1", "2030 1231", "1", "invalid commercial validUntil month 2030 1231"},
        {"1", "+2030123", "1", "invalid commercial validUntil year +2030123"},
        {"1", "20070231", "0", nullptr},
        {"1", "19700101", "8", nullptr},
        {"1", "99991231", "4", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.validUntil) + " / " + c.recvAs);
        Handle h;
        kuro_vam_setPsdTitle(h, "T");
        // The group stays disabled: validation checks it anyway.
        kuro_vam_setPsdCommercial(h, c.price, c.validUntil, "u", c.recvAs, "s", "d");
        // The valid cases include a day number larger than its month has, which the day rule lets
        // through.
        if (c.expected == nullptr) {
            EXPECT_EQ(kuro_vam_validatePsdMsg(h), 1u) << errorText(h).value_or("");
            EXPECT_EQ(kuro_vam_getErrorNum(h), 0u);
        } else {
            EXPECT_EQ(kuro_vam_validatePsdMsg(h), 2u);
            EXPECT_EQ(kuro_vam_getErrorNum(h), 9u);
            EXPECT_NE(errorText(h).value_or("").find(std::string("E_FORMAT ") + c.expected),
                      std::string::npos)
                << errorText(h).value_or("(none)");
        }
    }
}

TEST(VamcpsdId3Validate, EveryRecvAsCodeFromZeroToEightReachesTheFrame) {
    // Each code from 0 to 8 is rendered as a single byte with that value.
    for (int code = 0; code <= 8; ++code) {
        SCOPED_TRACE(code);
        Handle h;
        // Core is off, so COMR is the only frame and begins right after the tag header.
        kuro_vam_enablePsdCore(h, 0);
        kuro_vam_enablePsdCommercial(h, 1);
        kuro_vam_setPsdCommercial(h, "p", "20301231", "u", std::to_string(code).c_str(), "s", "d");
        const Bytes built = rendered(h);
        ASSERT_FALSE(built.empty());
        // header 10, frame header 10, encoding, "p\0", date 8, "u\0", then the received-as byte
        EXPECT_EQ(built.at(10 + 10 + 1 + 2 + 8 + 2), code);
    }
}

// ---- taking a received tag ----

TEST(VamcpsdId3Parse, ReceivedTagReplacesTheContentAndStartsAfresh) {
    Handle h;
    kuro_vam_setPsdTitle(h, "old");
    kuro_vam_setId3TextEncoding(h, KURO_VAM_ID3_TEXTENCODING_UTF_8);
    kuro_vam_setPsdComment(h, nullptr, "bad");
    ASSERT_EQ(kuro_vam_validatePsdMsg(h), 2u);  // leaves a report in the store
    // The report from the failed validation stays while both comment texts are cleared, so the
    // clean error state seen later comes from taking the tag.
    kuro_vam_setPsdComment(h, nullptr, nullptr);
    // A switch set before the tag arrives is checked afterwards.
    kuro_vam_enablePsdUfid(h, 1);

    // Two TIT2 frames, a TRCK and a COMM with language deu.
    const Bytes received = tag(
        {frame("TIT2", Bytes{0} + bytesOf("first")), frame("TRCK", Bytes{0, '5'}),
         frame("TIT2", Bytes{0} + bytesOf("second")),
         frame("COMM", Bytes{0} + bytesOf("deu") + bytesOf("kurz") + Bytes{0} + bytesOf("lang"))});
    ASSERT_EQ(setTag(h, received), 1u) << errorText(h).value_or("");
    // The first TIT2 wins over the second.
    EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), "first");
    EXPECT_EQ(take(kuro_vam_getPsdCommentTitle(h)), "kurz");
    EXPECT_EQ(take(kuro_vam_getPsdCommentDesc(h)), "lang");
    // Taking the tag clears the earlier report and resets the text encoding from UTF-8 to
    // ISO-8859-1.
    EXPECT_EQ(kuro_vam_getErrorNum(h), 0u);
    EXPECT_EQ(kuro_vam_getPsdErrorStr(h), nullptr);
    KURO_VAM_ID3_TEXTENCODING_t enc{};
    kuro_vam_getId3TextEncoding(h, &enc);
    EXPECT_EQ(enc, KURO_VAM_ID3_TEXTENCODING_ISO_8859_1);
    EXPECT_EQ(kuro_vam_isPsdUfidEnabled(h), 1) << "the switches carry over";

    // The comment group must be on for the taken comment to appear in the next build.
    kuro_vam_enablePsdComment(h, 1);
    EXPECT_EQ(rendered(h), tag({frame("TIT2", Bytes{0} + bytesOf("first")),
                                frame("COMM", Bytes{0} + bytesOf("eng") + bytesOf("kurz") +
                                                  Bytes{0} + bytesOf("lang"))}))
        << "one frame of each kind, TRCK dropped, language eng";
}

TEST(VamcpsdId3Parse, RejectedTagLeavesTheHandleAsItWas) {
    Handle h;
    kuro_vam_setPsdTitle(h, "kept");
    // The comment switch is set to 2, a value checked again after the refusal.
    kuro_vam_enablePsdComment(h, 2);
    // A COMR whose received-as byte is 0xFF reads as -1 and fails validation.
    const Bytes comr = Bytes{0} + bytesOf("p") + Bytes{0} + bytesOf("20301231") + bytesOf("u") +
                       Bytes{0, 0xFF} + bytesOf("s") + Bytes{0} + bytesOf("d") + Bytes{0, 0};
    // The whole tag is refused, valid TIT2 included.
    EXPECT_EQ(setTag(h, tag({frame("TIT2", Bytes{0, 'n'}), frame("COMR", comr)})), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 9u);
    EXPECT_NE(errorText(h)->find("invalid commercial recvAs s code '-1'"), std::string::npos);
    EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), "kept");
    // No commercial value from the refused tag is stored.
    EXPECT_EQ(take(kuro_vam_getPsdCommercialPrice(h)), std::nullopt);
    EXPECT_EQ(kuro_vam_isPsdCommentEnabled(h), 2);
}

TEST(VamcpsdId3Parse, MissingOrUnparsableTag) {
    Handle h;
    // A null record gets the same report as an empty tag.
    EXPECT_EQ(kuro_vam_setId3PsdMsg(h, nullptr), 2u);
    EXPECT_NE(errorText(h)->find("E_FORMAT could not find id3 tag "), std::string::npos);
    EXPECT_EQ(setTag(h, Bytes{}), 2u);
    EXPECT_NE(errorText(h)->find("could not find id3 tag"), std::string::npos);
    EXPECT_EQ(setTag(h, bytesOf("not a tag at all")), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 9u);
    // Sixteen bytes with no ID3 header fail at parsing, and the report carries their length.
    EXPECT_NE(errorText(h)->find("E_FORMAT id3 parse failed, len=16"), std::string::npos)
        << *errorText(h);
}

// Texts of a received tag arrive in ISO-8859-1, the encoding of a freshly parsed handle,
// whatever encoding their frame used.
TEST(VamcpsdId3Parse, ReceivedTextsAreConvertedToIso88591) {
    struct Case {
        const char *name;
        Bytes body;
        std::string title;
    };
    // Whatever the frame's encoding byte, the stored title is single-byte text, and the third
    // case's big-endian mark makes its units read big-endian.
    const Case cases[] = {
        {"UTF-8 e-acute", {3, 0xC3, 0xA9}, "\xE9"},
        {"UTF-16 with BOM", {1, 0xFF, 0xFE, 'H', 0, 'i', 0}, "Hi"},
        {"UTF-16 big-endian mark", {1, 0xFE, 0xFF, 0, 'H', 0, 0xE9}, "H\xE9"},
        {"UTF-16BE", {2, 0, 'H', 0, 'i'}, "Hi"},
        {"euro sign becomes the replacement", {3, 'x', 0xE2, 0x82, 0xAC}, "x\xB7"},
        {"ISO-8859-1", {0, 0xE9, 't', 0xE9}, "\xE9t\xE9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        ASSERT_EQ(setTag(h, tag({frame("TIT2", c.body)})), 1u) << errorText(h).value_or("");
        EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), c.title);
        EXPECT_EQ(rendered(h), tag({frame("TIT2", Bytes{0} + bytesOf(c.title))}))
            << "the re-rendered tag says what the source sent, with encoding byte 0";
    }
}

TEST(VamcpsdId3Parse, EveryGroupSurvivesARoundTrip) {
    Handle source;
    enableAll(source);
    // The source writes UTF-16, so the round trip also covers conversion back to single-byte text
    // on the sink.
    kuro_vam_setId3TextEncoding(source, KURO_VAM_ID3_TEXTENCODING_UTF16);
    kuro_vam_setPsdTitle(source, "Titl\xC3\xA9");
    kuro_vam_setPsdArtist(source, "Artist");
    kuro_vam_setPsdAlbum(source, "Album");
    kuro_vam_setPsdGenre(source, "Genre");
    kuro_vam_setPsdComment(source, "ct", "comment text");
    setValidCommercial(source);
    const KURO_UINT8 id[4] = {0xDE, 0xAD, 0x00, 0x01};
    kuro_vam_setPsdUfid(source, "http://owner.example", id, 4);
    const Bytes built = rendered(source);
    ASSERT_FALSE(built.empty()) << errorText(source).value_or("");

    Handle sink;
    enableAll(sink);
    ASSERT_EQ(setTag(sink, built), 1u) << errorText(sink).value_or("");
    // The UTF-8 e-acute stored in the source arrives as one ISO-8859-1 byte.
    EXPECT_EQ(take(kuro_vam_getPsdTitle(sink)), "Titl\xE9");
    EXPECT_EQ(take(kuro_vam_getPsdArtist(sink)), "Artist");
    EXPECT_EQ(take(kuro_vam_getPsdAlbum(sink)), "Album");
    EXPECT_EQ(take(kuro_vam_getPsdGenre(sink)), "Genre");
    EXPECT_EQ(take(kuro_vam_getPsdCommentTitle(sink)), "ct");
    EXPECT_EQ(take(kuro_vam_getPsdCommentDesc(sink)), "comment text");
    EXPECT_EQ(take(kuro_vam_getPsdCommercialPrice(sink)), "USD1.29");
    // These getters return the commercial fields that setValidCommercial stored on the source.
    EXPECT_EQ(take(kuro_vam_getPsdCommentValidUntil(sink)), "20301231");
    EXPECT_EQ(take(kuro_vam_getPsdCommentContactUrl(sink)), "http://shop.example");
    EXPECT_EQ(take(kuro_vam_getPsdCommentRecvAs(sink)), "1");
    EXPECT_EQ(take(kuro_vam_getPsdCommentSellerName(sink)), "Shop");
    EXPECT_EQ(take(kuro_vam_getPsdCommentProductDesc(sink)), "The song");
    EXPECT_EQ(take(kuro_vam_getPsdUfidOwnerId(sink)), "http://owner.example");
    ASSERT_EQ(kuro_vam_getPsdUfidIdentifierSize(sink), 4u);
    // The identifier comes back as a heap copy, which the caller releases with std::free.
    KURO_UINT8 *got = kuro_vam_getPsdUfidIdentifier(sink);
    EXPECT_EQ(std::memcmp(got, id, 4), 0);
    std::free(got);
}

TEST(VamcpsdId3Msg, FreeRefusesNullRecordOrBytes) {
    // Both a null record and a record with null bytes are refused with 2.
    EXPECT_EQ(kuro_vam_freeId3PsdMsg(nullptr), 2u);
    KURO_VAM_ID3_MSG_t empty{0, nullptr};
    EXPECT_EQ(kuro_vam_freeId3PsdMsg(&empty), 2u);
    Handle h;
    KURO_VAM_ID3_MSG_t *msg = nullptr;
    // A fresh handle has core on but no texts, so the build succeeds with length 0, and its record
    // still goes through free with result 1, unlike the hand-made one above.
    ASSERT_EQ(kuro_vam_getId3PsdMsg(h, &msg), 1u);
    EXPECT_EQ(msg->len, 0u) << "a fresh handle builds an empty tag";
    EXPECT_EQ(kuro_vam_freeId3PsdMsg(msg), 1u) << "and it can still be released";
}

}  // namespace
