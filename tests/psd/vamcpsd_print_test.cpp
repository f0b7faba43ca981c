// Tests of printing a PSD handle: the labelled text and the heading of the stream form.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "kuro_vam.h"
#include "vamcpsd_test_util.h"

namespace {

using psdtest::Handle;
using psdtest::take;

// Frees the text the library allocated; a null result becomes "(null)" so a failing print shows up
// as a mismatch instead of a crash.
std::string sprint(KURO_VAM_HANDLE_t h, KURO_BOOL onlyEnabled) {
    return take(kuro_vam_sprintPsdMsg(h, onlyEnabled)).value_or("(null)");
}

// What kuro_vam_fprintPsdMsg writes, and its result.
std::pair<KURO_UINT32, std::string> fprint(KURO_VAM_HANDLE_t h, KURO_BOOL onlyEnabled) {
    FILE *fp = std::tmpfile();
    const KURO_UINT32 result = kuro_vam_fprintPsdMsg(h, fp, onlyEnabled);
    // The print left the file position at the end, so without the rewind fread would return
    // nothing.
    std::rewind(fp);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return {result, out};
}

// Sets every group: the four core texts, the comment, the commercial fields and a three-byte ufid.
void fill(KURO_VAM_HANDLE_t h) {
    kuro_vam_setPsdTitle(h, "T");
    kuro_vam_setPsdArtist(h, "A");
    kuro_vam_setPsdAlbum(h, "L");
    kuro_vam_setPsdGenre(h, "G");
    kuro_vam_setPsdComment(h, "ct", "the description is not printed");
    kuro_vam_setPsdCommercial(h, "p", "20301231", "u", "3", "s", "d");
    // kAllLines expects these bytes as unpadded lowercase hex, each followed by "::", giving
    // "1::ab::0::".
    const KURO_UINT8 id[3] = {0x01, 0xAB, 0x00};
    kuro_vam_setPsdUfid(h, "o", id, 3);
}

const char *const kAllLines =
    "title: -->T\n"
    "artist: -->A\n"
    "album: -->L\n"
    "genre: -->G\n"
    "comment title: -->ct\n"
    "commercial price: -->p\n"
    "commercial valid until: -->20301231\n"
    "commercial contact url: -->u\n"
    "commercial recv as: -->3\n"
    "commercial seller name: -->s\n"
    "commercial product desc: -->d\n"
    "ufid: owner id -->o\n"
    "ufid: identifier (least sig -- Most sig) -->1::ab::0::\n";

TEST(VamcpsdPrint, EveryFieldInOrder) {
    Handle h;
    fill(h);
    EXPECT_EQ(sprint(h, 0), kAllLines);
}

TEST(VamcpsdPrint, OnlyEnabledGroupsWhenAsked) {
    Handle h;
    fill(h);
    // Right after fill only the core group counts as enabled, so the filtered print shows the four
    // core lines.
    EXPECT_EQ(sprint(h, 1), "title: -->T\nartist: -->A\nalbum: -->L\ngenre: -->G\n");
    kuro_vam_enablePsdCore(h, 0);
    kuro_vam_enablePsdUfid(h, 1);
    kuro_vam_enablePsdCommercial(h, 2);  // only 1 counts
    EXPECT_EQ(sprint(h, 1),
              "ufid: owner id -->o\nufid: identifier (least sig -- Most sig) -->1::ab::0::\n");
    // Only 1 filters; 2 behaves like 0.
    EXPECT_EQ(sprint(h, 2), kAllLines) << "any value but 1 shows every group";
}

TEST(VamcpsdPrint, EmptyHandle) {
    Handle h;
    EXPECT_EQ(sprint(h, 0), "PSD message contains no data!\n");
    kuro_vam_setPsdTitle(h, "T");
    // The title was the only data, and its group is now disabled, so the filtered print falls back
    // to the empty text.
    kuro_vam_enablePsdCore(h, 0);
    EXPECT_EQ(sprint(h, 1), "PSD message contains no data!\n");
}

TEST(VamcpsdPrint, LongTextIsCutAt4095Characters) {
    Handle h;
    const std::string big(2000, 'x');
    kuro_vam_setPsdTitle(h, big.c_str());
    kuro_vam_setPsdArtist(h, big.c_str());
    kuro_vam_setPsdAlbum(h, big.c_str());
    const std::string text = sprint(h, 0);
    EXPECT_EQ(text.size(), 4095u);
    EXPECT_EQ(text.find("album: -->xxx"), (10u + 2000 + 1) + (11 + 2000 + 1));
}

TEST(VamcpsdPrint, StreamFormHasHeadingWithLengthAndTime) {
    Handle h;
    auto [result, out] = fprint(h, 0);
    EXPECT_EQ(result, 1u);
    // The heading, the time in ctime's 24-character form and its line feed, then the text.
    const std::string prefix = "PSD message of length 0 bytes printed on ";
    const std::string text = "\nPSD message contains no data!\n\n";
    // The text begins with the line feed that ends ctime's date and finishes with one extra line
    // feed.
    ASSERT_EQ(out.size(), prefix.size() + 24 + text.size()) << out;
    EXPECT_EQ(out.substr(0, prefix.size()), prefix);
    EXPECT_EQ(out.substr(prefix.size() + 24), text);
    std::tm when{};
    const std::string date = out.substr(prefix.size(), 24);
    // Parsing must consume all 24 characters, which shows they are a complete date.
    const char *end = strptime(date.c_str(), "%a %b %e %H:%M:%S %Y", &when);
    EXPECT_TRUE(end != nullptr && *end == '\0') << date;

    kuro_vam_setPsdTitle(h, "Song");
    std::tie(result, out) = fprint(h, 1);
    EXPECT_EQ(result, 1u);
    // rfind at position 0 tests only for a prefix, since the date that follows changes from run to
    // run.
    EXPECT_EQ(out.rfind("PSD message of length 25 bytes printed on ", 0), 0u) << out;
    EXPECT_NE(out.find("\ntitle: -->Song\n\n"), std::string::npos) << out;
}

TEST(VamcpsdPrint, StreamFormWritesNothingForAnInvalidHandle) {
    Handle h;
    // A description without a title: sprint still succeeds, while fprint returns 2, writes nothing
    // and leaves error number 9.
    kuro_vam_setPsdComment(h, nullptr, "description without title");
    EXPECT_EQ(sprint(h, 0), "PSD message contains no data!\n")
        << "the description alone prints no line";
    auto [result, out] = fprint(h, 0);
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(kuro_vam_getErrorNum(h), 9u);
}

}  // namespace
