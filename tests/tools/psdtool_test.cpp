// Tests of psdtool as a program: build -> show, save -> load, send -> recv over 127.0.0.1, the
// encodings, the JSON form and the errors, run as child processes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kuro_rtp.h"
#include "tool_child.h"
#include "vamcmsg.h"
#include "vamcpsd_test_util.h"

namespace {

using psdtest::waitUntilBound;

using tooltest::Child;
using tooltest::Result;
using tooltest::slurp;

// Runs the built tool with these arguments and waits for it. Standard input comes from `input`, or
// from /dev/null when it is empty. Standard output and standard error are read back from files in
// `dir`. A child still running after 30 seconds is killed and reports status -1.
Result psdtool(const psdtest::TempDir &dir, std::vector<std::string> args,
               const std::string &input = "") {
    return Child(PSDTOOL_PATH, dir, std::move(args), input).wait();
}

// One value for every text option. The title is "Café" in UTF-8. The comment description holds
// quotes so the JSON escaping is exercised. The identifier is given in upper-case hex so the
// lower-case reading in kAllJson shows that it is normalised.
const std::vector<std::string> kAllFields = {"--title",         "Caf\xC3\xA9",
                                             "--artist",        "Band",
                                             "--album",         "Album",
                                             "--genre",         "Rock",
                                             "--comment-title", "note",
                                             "--comment-desc",  "say \"hi\"",
                                             "--price",         "EUR1",
                                             "--valid-until",   "20301231",
                                             "--contact-url",   "http://x.example",
                                             "--recv-as",       "3",
                                             "--seller",        "Shop",
                                             "--product-desc",  "Disc",
                                             "--ufid-owner",    "owner",
                                             "--ufid-id",       "01AB00"};

// The single line `show --json` prints for a message built with content id 7 and kAllFields. Keys
// come in this fixed order, quotes are escaped as \", the identifier is in lower-case hex, and one
// line feed ends the line.
const char *const kAllJson =
    "{\"content-id\": 7, \"title\": \"Caf\xC3\xA9\", \"artist\": \"Band\", \"album\": \"Album\", "
    "\"genre\": \"Rock\", \"comment-title\": \"note\", \"comment-desc\": \"say \\\"hi\\\"\", "
    "\"price\": \"EUR1\", \"valid-until\": \"20301231\", \"contact-url\": \"http://x.example\", "
    "\"recv-as\": \"3\", \"seller\": \"Shop\", \"product-desc\": \"Disc\", \"ufid-owner\": "
    "\"owner\", \"ufid-id\": \"01ab00\"}\n";

// Appends b to a copy of a, so an option list can be spliced after a command. Neither argument is
// changed.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Psdtool, BuildThenShowEveryField) {
    psdtest::TempDir dir;
    const std::string file = dir.file("m.bin");
    // With -o the message goes to the file, and standard output must stay empty.
    const Result built = psdtool(dir, with({"build", "--content-id", "7", "-o", file}, kAllFields));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "");

    const Result json = psdtool(dir, {"show", "--json", file});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, kAllJson);

    // The text form has every field of the JSON, the comment's text and the content id too,
    // in UTF-8 for the terminal.
    const Result text = psdtool(dir, {"show", file});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "content-id: 7\ntitle: Caf\xC3\xA9\nartist: Band\nalbum: Album\ngenre: Rock\n"
              "comment-title: note\ncomment-desc: say \"hi\"\nprice: EUR1\n"
              "valid-until: 20301231\ncontact-url: http://x.example\nrecv-as: 3\nseller: Shop\n"
              "product-desc: Disc\nufid-owner: owner\nufid-id: 01ab00\n");
}

TEST(Psdtool, BuildToStandardOutputAndShowFromStandardInput) {
    psdtest::TempDir dir;
    // Without -o the message is written to standard output, which the next call feeds back in as
    // standard input.
    const Result built = psdtool(dir, {"build", "--title", "Song", "--seq", "258"});
    ASSERT_EQ(built.status, 0) << built.err;
    // 53 bytes in all. The first 16 bytes come before the PSD header, and the tag starts 12 bytes
    // later, at byte 28. The 25-byte tag is a 10-byte ID3 header, a 10-byte frame header and a
    // 5-byte body: one encoding byte plus "Song".
    ASSERT_EQ(built.out.size(), 16u + 12 + 25);
    // 258 is 0x0102, which appears least significant byte first as 02 01 00 00 at offsets 8 to 11.
    EXPECT_EQ(built.out.substr(8, 4), std::string("\x02\x01\x00\x00", 4)) << "sequence 258";
    EXPECT_EQ(built.out.substr(16, 8), std::string("\x00\x00\x01\x00\x01\x00\x00\x00", 8))
        << "PSD header: type PSD, format ID3, one item, content id 0";
    // No file argument, so show reads standard input. No --content-id was given, so the content id
    // shows as 0.
    const Result shown = psdtool(dir, {"show", "--json"}, built.out);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "{\"content-id\": 0, \"title\": \"Song\"}\n");
}

// A transport message around a PSD header with an extension of `filler` bytes and this tag.
std::string messageWithExtension(const std::string &tag, KURO_UINT8 filler) {
    // Builds the PSD from the tag bytes and then wraps it in a transport message. EXPECT is used
    // rather than ASSERT because gtest's ASSERT macros return from the enclosing function, which
    // must be void.
    KURO_UINT8 *psd = nullptr;
    // `size` passes by pointer through both create calls. It starts as the tag length, and its
    // final value is taken as the length of the whole message when the bytes are copied out.
    KURO_UINT32 size = static_cast<KURO_UINT32>(tag.size());
    EXPECT_EQ(vamcmsg_create(&psd, reinterpret_cast<const KURO_UINT8 *>(tag.data()), 0, 1, filler,
                             1, 5, &size),
              1u);
    KURO_UINT8 *message = nullptr;
    KURO_UINT32 hdrSize = 0, sequence = 0;
    EXPECT_EQ(kuro_rtp_createMsg(&message, psd, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdrSize, &size,
                                 &sequence, nullptr),
              1u);
    // The bytes are copied into the string before both buffers are freed, so the returned value
    // owns its data.
    std::string out(reinterpret_cast<char *>(message), size);
    kuro_rtp_freeMsg(message);
    vamcmsg_free(psd);
    return out;
}

// The library's lower layers print notes and refusals of their own; they must not mix into
// what the tool writes on standard output, which another program reads.
TEST(Psdtool, LibraryNotesStayOutOfTheOutput) {
    psdtest::TempDir dir;
    const std::string tagFile = dir.file("tag.psd");
    // save writes the bare tag, which is then wrapped in a message that carries a 4-byte
    // extension.
    ASSERT_EQ(psdtool(dir, {"save", tagFile, "--title", "Song"}).status, 0);
    const std::string message = messageWithExtension(slurp(tagFile), 4);

    const Result json = psdtool(dir, {"show", "--json"}, message);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"content-id\": 5, \"title\": \"Song\"}\n");
    // The library's note about the extension appears only on standard error, while standard output
    // holds exactly the JSON line.
    EXPECT_NE(json.err.find("options flag set"), std::string::npos) << json.err;

    const Result text = psdtool(dir, {"show"}, message);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "content-id: 5\ntitle: Song\n");

    // A failure is one line: the library's report with the lower layer's note that explains it.
    std::string badCrc = message;
    // Flipping the low bit of the last byte makes the parse fail its CRC check, as the expected
    // message shows.
    badCrc.back() ^= 0x01;
    const Result refused = psdtool(dir, {"show", "--json"}, badCrc);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // rfind(prefix, 0) == 0 is the starts-with test. The report begins with the library's error
    // number.
    EXPECT_EQ(refused.err.rfind("error 6: ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("(kuro_rtp_parse CRC failed"), std::string::npos) << refused.err;
    // The library's report and the lower layer's note share one line that ends in a single line
    // feed.
    EXPECT_TRUE(tooltest::isOneLine(refused.err)) << refused.err;
}

TEST(Psdtool, EncodingsOfTheFrames) {
    psdtest::TempDir dir;
    struct Case {
        const char *encoding;
        std::string titleFrameBody;
    };
    // Each expected body is one encoding byte (0 to 3) followed by "Hé" in that encoding. Latin-1
    // gives é as the single byte E9. The "utf16" form starts with the byte order mark FE FF and
    // then big-endian units. "utf16be" has no mark. UTF-8 keeps C3 A9.
    const Case cases[] = {
        {"latin1", std::string("\x00"
                               "H\xE9",
                               3)},
        {"utf16", std::string("\x01\xFE\xFF\x00H\x00\xE9", 7)},
        {"utf16be", std::string("\x02\x00H\x00\xE9", 5)},
        {"utf8", std::string("\x03H\xC3\xA9", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        const Result built =
            psdtool(dir, {"build", "--encoding", c.encoding, "--title", "H\xC3\xA9"});
        ASSERT_EQ(built.status, 0) << built.err;
        // The tag starts at 28, and 20 more bytes skip the ID3 header and the frame header. The
        // title is the only frame, so the rest of the message is its body.
        EXPECT_EQ(built.out.substr(28 + 20), c.titleFrameBody);
        const Result shown = psdtool(dir, {"show", "--json"}, built.out);
        EXPECT_EQ(shown.out, "{\"content-id\": 0, \"title\": \"H\xC3\xA9\"}\n")
            << "every encoding reads back the same text";
    }
}

TEST(Psdtool, TextsTheEncodingCannotHoldAreErrorsNamingTheOption) {
    psdtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *option;
    };
    // The euro sign U+20AC has no Latin-1 form, so the title with no --encoding is refused.
    // --price and --ufid-owner still refuse it under utf8 and utf16. A lone byte C3 is a cut-off
    // UTF-8 sequence. For --ufid-id, "0g" is not hex, "abc" has an odd digit count, and 130 digits
    // are refused as well.
    const Case cases[] = {
        {{"--title", "\xE2\x82\xAC"}, "--title"},
        {{"--encoding", "utf8", "--price",
          "\xE2\x82\xAC"
          "1"},
         "--price"},
        {{"--encoding", "utf16", "--ufid-owner", "\xE2\x82\xAC"}, "--ufid-owner"},
        {{"--encoding", "utf16", "--artist", "\xC3"}, "--artist"},
        {{"--ufid-id", "0g"}, "--ufid-id"},
        {{"--ufid-id", "abc"}, "--ufid-id"},
        {{"--ufid-id", std::string(130, 'a')}, "--ufid-id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        const Result r = psdtool(dir, with({"build"}, c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Each refusal starts with "psdtool: ", the option's name and a colon, so the user can see
        // which value to change.
        EXPECT_EQ(r.err.rfind(std::string("psdtool: ") + c.option + ":", 0), 0u) << r.err;
    }
    // The same euro title passes with utf16, which shows that the refusal depends on the encoding.
    const Result utf16 = psdtool(dir, {"build", "--encoding", "utf16", "--title", "\xE2\x82\xAC"});
    EXPECT_EQ(utf16.status, 0) << "UTF-16 holds the euro sign: " << utf16.err;
}

TEST(Psdtool, LibraryErrorsAndUsage) {
    psdtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *err;
    };
    // Exit status 1 marks failures reported by the library ("error N: vamcpsd[") or by the
    // network. Status 2 marks wrong usage. A content id of 65536, one past the largest 16-bit
    // value, is a usage error. Names under .invalid are reserved and never resolve.
    const Case cases[] = {
        {{"build", "--comment-desc", "d"}, "", 1, "error 9: vamcpsd["},
        {{"build", "--price", "p"}, "", 1, "error 9: vamcpsd["},
        {{"show"}, "not a PSD message at all", 1, "error 6: vamcpsd["},
        {{"load", dir.file("missing")}, "", 1, "error 8: vamcpsd["},
        {{"build", "--bogus", "x"}, "", 2, "psdtool: unknown option --bogus"},
        {{"build", "--content-id", "65536"}, "", 2, "psdtool: --content-id"},
        {{"build", "--encoding", "ebcdic"}, "", 2, "psdtool: --encoding"},
        {{"show", "--title", "x"}, "", 2, "psdtool: unknown option --title"},
        {{"frobnicate"}, "", 2, "psdtool: unknown command"},
        {{"send", "--host", "no-such-host.invalid", "--title", "x"},
         "",
         1,
         "psdtool: cannot resolve"},
    };
    for (const Case &c : cases) {
        // The trace names the command and its first argument, if there is one.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const Result r = psdtool(dir, c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(tooltest::isOneLine(r.err)) << "one line: " << r.err;
    }
    // Run again to check that the failure names the file that could not be opened, quoted.
    const Result missing = psdtool(dir, {"load", dir.file("missing")});
    EXPECT_NE(missing.err.find("file open failed for '" + dir.file("missing") + "'"),
              std::string::npos);
}

TEST(Psdtool, HelpForTheToolAndEachCommand) {
    psdtest::TempDir dir;
    const Result tool = psdtool(dir, {"--help"});
    EXPECT_EQ(tool.status, 0);
    EXPECT_NE(tool.out.find("usage: psdtool COMMAND"), std::string::npos);
    for (const char *command : {"build", "send", "save", "load", "show", "recv"}) {
        SCOPED_TRACE(command);
        // Each command's help exits 0 and prints on standard output a usage line that starts with
        // that command.
        const Result r = psdtool(dir, {command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: psdtool ") + command, 0), 0u) << r.out;
    }
    EXPECT_NE(psdtool(dir, {"build", "--help"}).out.find("--ufid-id HEX"), std::string::npos);
}

TEST(Psdtool, SaveThenLoad) {
    psdtest::TempDir dir;
    const std::string file = dir.file("song.psd");
    const Result saved = psdtool(dir, with({"save", file}, kAllFields));
    ASSERT_EQ(saved.status, 0) << saved.err;
    // A saved file is only the tag, with no transport bytes before "ID3".
    EXPECT_EQ(slurp(file).substr(0, 3), "ID3") << "a PSD file is the bare tag";
    const Result loaded = psdtool(dir, {"load", file, "--json"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    std::string expected = kAllJson;
    // Deletes the content-id pair just after the opening brace, because a bare tag carries no
    // content id.
    expected.erase(1, std::string("\"content-id\": 7, ").size());
    EXPECT_EQ(loaded.out, expected);
}

TEST(Psdtool, SendThenRecvOverLoopback) {
    psdtest::TempDir dir;
    const std::string port = std::to_string(psdtest::freePort());
    // The receiver starts first. It takes two messages, prints them as JSON lines and exits.
    Child receiver(PSDTOOL_PATH, dir, {"recv", "--port", port, "--count", "2", "--json"});
    // Waits until the port is bound, so the first datagram cannot be sent before anyone is
    // listening.
    ASSERT_TRUE(waitUntilBound(std::stoi(port))) << "psdtool recv never listened";
    const Result first = psdtool(dir, {"send", "--port", port, "--title", "one"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The second send names the host "localhost", so name resolution is exercised as well as the
    // literal address.
    const Result second =
        psdtool(dir, {"send", "--port", port, "--host", "localhost", "--artist", "two"});
    ASSERT_EQ(second.status, 0) << second.err;
    // Both sends have finished, so the receiver should now have had its two messages and exited.
    const Result got = receiver.wait();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(
        got.out,
        "{\"content-id\": 0, \"title\": \"one\"}\n{\"content-id\": 0, \"artist\": \"two\"}\n");
}

TEST(Psdtool, ReceivedAsCodeIsOneDigitFromZeroToEight) {
    psdtest::TempDir dir;
    // The full set of offer fields, so that --recv-as is the only thing wrong in each refused
    // case.
    const std::vector<std::string> offer = {
        "--price",  "EUR1",     "--valid-until", "20301231",       "--contact-url",
        "http://x", "--seller", "Shop",          "--product-desc", "Disc"};
    // A letter, trailing junk, a leading space, 9, the empty string, a leading zero and explicit
    // signs are all refused. Only a single character from 0 to 8 is accepted.
    for (const char *code : {"x", "1x", " 1", "9", "", "01", "-1", "+1"}) {
        SCOPED_TRACE(std::string("'") + code + "'");
        const Result r = psdtool(dir, with(with({"build"}, offer), {"--recv-as", code}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("psdtool: --recv-as: one digit from 0 to 8", 0), 0u) << r.err;
    }
    // Both ends of the range build, and each shows again as the same one-character string.
    for (const char *code : {"0", "8"}) {
        const Result built = psdtool(dir, with(with({"build"}, offer), {"--recv-as", code}));
        ASSERT_EQ(built.status, 0) << built.err;
        const Result shown = psdtool(dir, {"show", "--json"}, built.out);
        EXPECT_NE(shown.out.find(std::string("\"recv-as\": \"") + code + "\""), std::string::npos)
            << shown.out;
    }
}

TEST(Psdtool, NothingToSendIsAnErrorThatSaysSo) {
    psdtest::TempDir dir;
    const std::string file = dir.file("empty.psd");
    // Each of these has no field to carry, and --encoding alone does not count as one.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"build"},
                                                 {"save", file},
                                                 {"send", "--port", "9"},
                                                 {"build", "--encoding", "utf8"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = psdtool(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("nothing to send"), std::string::npos) << r.err;
    }
    // The refused save created no file.
    EXPECT_FALSE(std::ifstream(file).good()) << "save left no file behind";
}

// A text that does not fit is named with the limit it breaks, instead of being cut or dropped
// (an owner of 117 bytes or more used to vanish, and the message with it).
TEST(Psdtool, TextsTooLongAreNamedWithTheLimit) {
    psdtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    // The 2000-byte title breaks the 1024-byte tag limit. In UTF-16 the 700 letters take two bytes
    // each, 1400 in all, and the error names --title. An owner of 116 bytes plus a 2-byte
    // identifier is 118, one over the 117 that owner and identifier may hold together. An owner
    // without an identifier, an identifier without an owner, and an empty identifier are each
    // refused.
    const Case cases[] = {
        {{"--title", std::string(2000, 'a')},
         "psdtool: --title: too long: the tag would exceed 1024"},
        {{"--title", "t", "--product-desc", std::string(1100, 'p'), "--price", "EUR1",
          "--valid-until", "20301231", "--contact-url", "u", "--recv-as", "1", "--seller", "s"},
         "psdtool: --product-desc: too long"},
        {{"--encoding", "utf16", "--title", std::string(400, 'a'), "--artist",
          std::string(300, 'b')},
         "psdtool: --title: too long"},
        {{"--ufid-owner", std::string(200, 'o'), "--ufid-id", "0102"},
         "psdtool: --ufid-owner: too long: 200 bytes, and owner and identifier together hold at "
         "most 117"},
        {{"--ufid-owner", std::string(116, 'o'), "--ufid-id", "0102"}, "psdtool: --ufid-owner"},
        {{"--ufid-owner", "o"}, "psdtool: --ufid-owner: a unique file id needs --ufid-id"},
        {{"--title", "t", "--ufid-id", "01"}, "psdtool: --ufid-id: a unique file id needs"},
        {{"--ufid-owner", "o", "--ufid-id", ""}, "psdtool: --ufid-id: at least one byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        const Result r = psdtool(dir, with({"build"}, c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_TRUE(tooltest::isOneLine(r.err)) << r.err;
    }
    // Owner and identifier of 117 bytes together arrive whole.
    const Result fits =
        psdtool(dir, {"build", "--ufid-owner", std::string(115, 'o'), "--ufid-id", "0102"});
    ASSERT_EQ(fits.status, 0) << fits.err;
    // The owner reads back whole, with no byte cut off.
    const Result shown = psdtool(dir, {"show", "--json"}, fits.out);
    EXPECT_NE(shown.out.find("\"ufid-owner\": \"" + std::string(115, 'o') + "\""),
              std::string::npos);
}

TEST(Psdtool, ExtraArgumentsAreRefused) {
    psdtest::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    // Each command is given one argument too many, placed before, between or after its options.
    const std::vector<std::string> cases[] = {
        {"build", "--title", "x", "stray"},
        {"send", "stray", "--title", "x"},
        {"save", a, b, "--title", "x"},
        {"load", a, b},
        {"show", a, b},
        {"recv", "stray", "--count", "1"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[0]);
        const Result r = psdtool(dir, args);
        // Extra arguments are usage errors (status 2), and each names the first unexpected
        // argument in quotes.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("unexpected argument '"), std::string::npos) << r.err;
        EXPECT_TRUE(tooltest::isOneLine(r.err)) << r.err;
    }
    // The refused save created nothing at `a`.
    EXPECT_FALSE(std::ifstream(a).good()) << "save wrote nothing";
}

TEST(Psdtool, ShowOfABareTagSuggestsLoad) {
    psdtest::TempDir dir;
    const std::string tag = dir.file("song.psd");
    ASSERT_EQ(psdtool(dir, {"save", tag, "--title", "Song"}).status, 0);
    // A bare tag is refused the same way whether it is named as a file or piped in, and the
    // refusal points to the load command.
    for (const Result &r : {psdtool(dir, {"show", tag}), psdtool(dir, {"show"}, slurp(tag))}) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("bare ID3 tag"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("psdtool load FILE"), std::string::npos) << r.err;
        EXPECT_TRUE(tooltest::isOneLine(r.err)) << r.err;
    }
}

// /dev/zero never ends: the tool must stop reading once the input is past any datagram (the
// child is killed after 30 seconds otherwise, which fails the test).
TEST(Psdtool, InputLargerThanADatagramIsRefusedUnread) {
    psdtest::TempDir dir;
    // /dev/zero never ends, so the tool must stop once it has read past 65507 bytes. That limit is
    // 65535 less the 20-byte IPv4 header and the 8-byte UDP header, the largest UDP payload over
    // IPv4.
    const Result endless = psdtool(dir, {"show", "/dev/zero"});
    EXPECT_EQ(endless.status, 1);
    EXPECT_NE(endless.err.find("larger than a datagram (65507 bytes)"), std::string::npos)
        << endless.err;
    // 70000 bytes on standard input exceed the same limit.
    const Result piped = psdtool(dir, {"show", "--json"}, std::string(70000, 'x'));
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("standard input is larger than a datagram"), std::string::npos);
    // No input makes the child read /dev/null, which is empty.
    const Result empty = psdtool(dir, {"show"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("standard input is empty"), std::string::npos) << empty.err;
    // load checks the kind of file before reading, so a device is refused unread.
    const Result device = psdtool(dir, {"load", "/dev/zero"});
    EXPECT_EQ(device.status, 1);
    EXPECT_NE(device.err.find("not a regular file"), std::string::npos) << device.err;
    const std::string big = dir.file("big.psd");
    // A regular file of 70000 bytes is refused as larger than any PSD file.
    std::ofstream(big, std::ios::binary) << std::string(70000, 'x');
    const Result large = psdtool(dir, {"load", big});
    EXPECT_EQ(large.status, 1);
    EXPECT_NE(large.err.find("larger than any PSD file"), std::string::npos) << large.err;
}

// What arrives from the network reaches the terminal escaped: an escape sequence (ESC [, or the
// one-byte CSI 0x9B) in a received text must not act on the operator's terminal.
TEST(Psdtool, ControlCharactersFromTheNetworkAreShownEscaped) {
    psdtest::TempDir dir;
    // In order: an "a", ESC [2J, U+009B as UTF-8 (C2 9B), "31m", DEL, a backslash, a space and é.
    // The escapes, DEL and the backslash all need escaping, while é must pass through unchanged.
    const std::string hostile =
        "a\x1B[2J\xC2\x9B"
        "31m\x7F\\ \xC3\xA9";
    const Result built = psdtool(dir, {"build", "--title", hostile, "--comment-title", "c",
                                       "--comment-desc", "line\nnext\tend\r"});
    ASSERT_EQ(built.status, 0) << built.err;
    const Result text = psdtool(dir, {"show"}, built.out);
    ASSERT_EQ(text.status, 0) << text.err;
    // The text form writes control bytes and DEL as \x plus two lower-case hex digits, doubles the
    // backslash, and writes line feed and tab as \n and \t. Carriage return appears as \x0d, and é
    // stays in UTF-8.
    EXPECT_EQ(text.out,
              "content-id: 0\ntitle: a\\x1b[2J\\x9b31m\\x7f\\\\ \xC3\xA9\ncomment-title: c\n"
              "comment-desc: line\\nnext\\tend\\x0d\n");
    const Result json = psdtool(dir, {"show", "--json"}, built.out);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"content-id\": 0, \"title\": \"a\\u001b[2J\\u009b31m\\u007f\\\\ \xC3\xA9\", "
              "\"comment-title\": \"c\", \"comment-desc\": \"line\\nnext\\tend\\r\"}\n");
    // Neither form holds a raw ESC, DEL or UTF-8 CSI.
    for (const Result &r : {text, json}) {
        EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
        EXPECT_EQ(r.out.find('\x7F'), std::string::npos);
        EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
    }
}

TEST(Psdtool, TextsAReceiverFoldsAreWarnedOfByName) {
    psdtest::TempDir dir;
    const std::string euro = "\xE2\x82\xAC";
    // The euro sign is valid UTF-8, so the build succeeds, but the artist and comment title draw
    // warnings.
    const Result built = psdtool(dir, {"build", "--encoding", "utf8", "--title", "Caf\xC3\xA9",
                                       "--artist", "5" + euro, "--comment-title", euro});
    ASSERT_EQ(built.status, 0) << built.err;
    // The warning names the option and the first character beyond ISO-8859-1, as a code point.
    EXPECT_NE(built.err.find("psdtool: warning: --artist holds characters beyond ISO-8859-1 "
                             "(the first is U+20AC)"),
              std::string::npos)
        << built.err;
    EXPECT_NE(built.err.find("warning: --comment-title"), std::string::npos) << built.err;
    // é is inside ISO-8859-1, so the title draws no warning at all.
    EXPECT_EQ(built.err.find("--title"), std::string::npos) << "é is ISO-8859-1: " << built.err;
    const Result shown = psdtool(dir, {"show", "--json"}, built.out);
    // show reads the artist as "5" followed by U+00B7 in place of the euro sign.
    EXPECT_NE(shown.out.find("\"artist\": \"5\xC2\xB7\""), std::string::npos)
        << "what the warning announced: " << shown.out;

    // Nothing listens on this port, yet the send succeeds.
    const std::string port = std::to_string(psdtest::freePort());
    const Result sent =
        psdtool(dir, {"send", "--port", port, "--encoding", "utf16", "--album", euro});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.err.find("psdtool: warning: --album"), std::string::npos) << sent.err;
    // A text that fits ISO-8859-1 leaves standard error completely empty.
    const Result plain = psdtool(dir, {"build", "--encoding", "utf8", "--title", "Caf\xC3\xA9"});
    EXPECT_EQ(plain.err, "");
}

}  // namespace
