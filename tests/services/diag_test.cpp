// The diagnostic command handler in process, on this program's own memory: reads and writes of
// known variables, pointer chains, every refusal (addresses outside the program's data, read-only
// data written, non-local senders, bodies of the wrong length), the answer texts and lengths;
// and the bytes of the bodies read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "diag_internal.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Chooses the expected result code of the heap read in the first test; either sanitizer defines
// one of these macros when the build enables it.
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

// This test's own data: the handler may touch these.
uint32_t g_counter = 0x11223344u;
uint16_t g_array[4] = {1, 2, 3, 4};
struct Rec {
    uint32_t id;
    uint16_t count[2];
} g_record = {5, {6, 7}};
// g_recPtrPtr leads to g_recPtr and on to g_record, the two-level chain of the first test; id
// takes bytes 0 to 3, so offset 4 lands on count[0], which holds 6.
Rec *g_recPtr = &g_record;
Rec **g_recPtrPtr = &g_recPtr;
uint32_t *g_nullPtr = nullptr;
// A pointer value of 0x10: when followed at level 1, it leads to an address the handler refuses as
// outside the program's data.
uintptr_t g_wild = 0x10;
const char *g_constText = "constant";  // the text itself lies in read-only data

// The address field is 64 bits wide; read and write pick the wide command form only when the value
// does not fit in 32 bits.
UINT64 addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

struct Cmd {
    UINT32 id;
    std::vector<UINT8> body;
};

// Builds a read command for count bytes; `level` pointers are followed from p, then `offset` is
// added to the last address. The id and the body come from the same DiagAccess, so the id's form
// always matches the body's layout.
Cmd read(const void *p, UINT32 count, UINT32 level = 0, UINT32 offset = 0) {
    DiagAccess a;
    a.varAddress = addr(p);
    a.wide = a.varAddress > UINT32_MAX;
    a.count = count;
    a.pointerLvl = level;
    a.byteOffset = offset;
    return {diagi_accessId(a), diagi_encodeAccess(a)};
}

// Builds a write command; the count comes from the data's size, so the body's count field always
// matches the bytes it carries until a test cuts the body after encoding.
Cmd write(const void *p, std::vector<UINT8> data, UINT32 level = 0, UINT32 offset = 0) {
    DiagAccess a;
    a.write = true;
    a.varAddress = addr(p);
    a.wide = a.varAddress > UINT32_MAX;
    a.count = static_cast<UINT32>(data.size());
    a.data = std::move(data);
    a.pointerLvl = level;
    a.byteOffset = offset;
    return {diagi_accessId(a), diagi_encodeAccess(a)};
}

class DiagHandler : public ::testing::Test {
  protected:
    // The desc is copied into a zero-filled buffer, and the copy stops at its size, so a desc of
    // IPC_DESC_LEN bytes has no NUL. The fixed exe name and load bias 0x1000 are the values the
    // list and info test expects back.
    DiagResult run(const Cmd &c, bool local = true, const char *desc = "DIAG_VAR_READ") {
        CHAR d[IPC_DESC_LEN] = {};
        std::memcpy(d, desc, strnlen(desc, sizeof d));
        DiagContext ctx;
        ctx.fromLocal = local;
        ctx.exeName = "./bin/vamtx";
        ctx.loadBias = 0x1000;
        return diagi_handle(c.id, d, c.body, ctx, ProgramMemory::snapshot());
    }
    // Returns a placeholder when the body does not decode, so a failed expectation still prints
    // something readable.
    static std::string text(const DiagResult &r) {
        const auto a = diagi_decodeAnswer(r.body);
        return a ? a->text() : "<no answer body>";
    }
    // The first four body bytes are the little-endian retCode; a shorter body yields 0.
    static UINT32 code(const DiagResult &r) {
        return r.body.size() >= 4 ? readLe32(r.body.data()) : 0;
    }
};

TEST_F(DiagHandler, ReadsKnownVariablesWithTheirLengths) {
    const DiagResult r = run(read(&g_counter, 4));
    ASSERT_TRUE(r.answer);
    EXPECT_FALSE(r.refused);
    ASSERT_EQ(r.body.size(), 8u);  // retCode and the four bytes
    EXPECT_EQ(code(r), DIAG_OK);
    // The four value bytes follow retCode and are read little-endian, so the handler copied the
    // variable's bytes in memory order.
    EXPECT_EQ(readLe32(r.body.data() + 4), 0x11223344u);

    // Through two pointers, then an offset into the record.
    const DiagResult chain = run(read(&g_recPtrPtr, 2, 2, 4));
    // Four bytes of retCode, then the two bytes read from offset 4 of the record.
    ASSERT_EQ(chain.body.size(), 6u);
    // Little-endian join of the two bytes: count[0], which is 6.
    EXPECT_EQ(chain.body[4] | chain.body[5] << 8, 6);
    // The heap: a block this test allocates (a sanitizer's allocator keeps its blocks
    // outside the heap mapping, where they count as foreign memory).
    auto heap = std::make_unique<uint32_t>(0xfeedu);
    const DiagResult onHeap = run(read(heap.get(), 4));
    EXPECT_EQ(code(onHeap), kSanitizedHeap ? DIAG_ERROR : DIAG_OK) << text(onHeap);
    // Read-only data of the program may be read.
    const DiagResult constant = run(read(g_constText, 9));
    // Nine bytes cover "constant" and its NUL, so the value bytes after retCode compare as a C
    // string.
    EXPECT_EQ(code(constant), DIAG_OK) << text(constant);
    EXPECT_STREQ(reinterpret_cast<const char *>(constant.body.data() + 4), "constant");
}

TEST_F(DiagHandler, WritesAndAnswersSuccessfullyUpdated) {
    // Bytes 0x34, 0x12 at g_array[1] read back as 0x1234 on a little-endian host.
    const DiagResult r = run(write(&g_array[1], {0x34, 0x12}));
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(code(r), DIAG_OK);
    EXPECT_EQ(text(r), "successfully updated");
    EXPECT_EQ(r.body.size(), 25u);  // 4 + 20 characters + NUL
    EXPECT_EQ(g_array[1], 0x1234);
    EXPECT_EQ(g_array[2], 3);  // nothing past the two bytes
    // Through a pointer and an offset.
    run(write(&g_recPtr, {9, 0, 0, 0}, 1, 0));
    EXPECT_EQ(g_record.id, 9u);
}

TEST_F(DiagHandler, FailuresAreAnsweredWithTheirTexts) {
    int onStack = 0;
    struct Case {
        const char *what;
        Cmd cmd;
        std::string text;
        bool refused;
    };
    // The first five cases break rules on the command's own fields and are answered without a
    // refusal or log text. The rest concern where the memory lies and are refused and logged.
    // DIAG_DATA_LEN + 1 shows as 31745, so the limit is 31744. The offset 0xffffffff is added to
    // the address, and a write to code in getpid counts as outside, not as not writable.
    const std::vector<Case> cases = {
        {"zero bytes", read(&g_counter, 0), "<invalid  no. of bytes value (0) received >", false},
        {"too many bytes", read(&g_counter, DIAG_DATA_LEN + 1),
         "<no. of bytes value (31745) is more than 31744>", false},
        {"null pointer followed", read(&g_nullPtr, 4, 1), "<null pointer>", false},
        {"null address", read(nullptr, 4), "<null pointer>", false},
        {"pointer level too deep", read(&g_counter, 4, 9), "<pointer level (9) is more than 8>",
         false},
        {"pointer out of the data", read(&g_wild, 4, 1), DIAG_TEXT_OUTSIDE, true},
        {"the stack", read(&onStack, 4), DIAG_TEXT_OUTSIDE, true},
        {"a library's data", read(stdout, 4), DIAG_TEXT_OUTSIDE, true},
        {"past the end of the data", read(&g_counter, DIAG_DATA_LEN, 0, 0x7fffffff),
         DIAG_TEXT_OUTSIDE, true},
        {"offset that wraps", read(&g_counter, 4, 0, 0xffffffffu), DIAG_TEXT_OUTSIDE, true},
        {"read-only data written", write(g_constText, {'X'}), DIAG_TEXT_NOT_WRITABLE, true},
        {"code written", write(reinterpret_cast<const void *>(&getpid), {0xcc}), DIAG_TEXT_OUTSIDE,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DiagResult r = run(c.cmd);
        ASSERT_TRUE(r.answer);
        EXPECT_EQ(code(r), DIAG_ERROR);
        EXPECT_EQ(text(r), c.text);
        // Each error answer is retCode, the text and one NUL.
        EXPECT_EQ(r.body.size(), 4 + c.text.size() + 1);
        EXPECT_EQ(r.refused, c.refused);
        // A log text is produced exactly when the command is refused.
        EXPECT_EQ(!r.logText.empty(), c.refused) << r.logText;
    }
    // The refused write of 'X' left the read-only text as it was.
    EXPECT_STREQ(g_constText, "constant");
}

TEST_F(DiagHandler, BodiesMustBeAsLongAsTheirFieldsSay) {
    // The form this program's addresses need: 16 bytes of fields, or 20 with a 64-bit address.
    const unsigned head = addr(&g_counter) > UINT32_MAX ? 20 : 16;
    auto claims = [](unsigned got, unsigned due) {
        return "<command body of " + std::to_string(got) + " bytes, expected " +
               std::to_string(due) + ">";
    };
    Cmd shortRead = read(&g_counter, 4);
    // Twelve bytes are too few for either form of the read fields.
    shortRead.body.resize(12);
    Cmd longRead = read(&g_counter, 4);
    longRead.body.push_back(0);
    Cmd shortWrite = write(&g_counter, {1, 2, 3, 4});
    shortWrite.body.resize(shortWrite.body.size() - 2);  // claims 4 bytes, carries 2
    Cmd wideShort = read(&g_counter, 4);
    wideShort.id = DIAG_VAR_READ_WIDE_CMD_ID;  // a 16-byte body where 20 are due
    wideShort.body.resize(16);
    // A write body is the fields plus its data, so a write claiming four bytes is due head + 4.
    // The info command takes no body, and a watch-list body may be at most 150 bytes.
    const std::vector<std::pair<Cmd, std::string>> cases = {
        {shortRead, claims(12, head)},
        {longRead, claims(head + 1, head)},
        {shortWrite, claims(head + 2, head + 4)},
        {wideShort, claims(16, 20)},
        {{DIAG_VAR_INFO_CMD_ID, {1}}, claims(1, 0)},
        {{DIAG_VAR_VWL_CMD_ID, std::vector<UINT8>(151, 'a')}, claims(151, 150)},
    };
    const uint32_t before = g_counter;
    for (const auto &[cmd, want] : cases) {
        SCOPED_TRACE(want);
        const DiagResult r = run(cmd);
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(code(r), DIAG_ERROR);
        EXPECT_EQ(text(r), want);
    }
    // None of the malformed commands changed memory; without the length check, shortWrite would
    // have written g_counter.
    EXPECT_EQ(g_counter, before);
}

TEST_F(DiagHandler, CommandsFromAnotherMachineAreRefusedAndLogged) {
    const uint32_t before = g_counter;
    for (const Cmd &c : {read(&g_counter, 4), write(&g_counter, {0, 0, 0, 0}),
                         Cmd{DIAG_VAR_LIST_CMD_ID, {}}, Cmd{DIAG_VAR_INFO_CMD_ID, {}}}) {
        // local = false marks the sender as remote; the desc carries an escape sequence to check
        // that it is not logged as sent. Every command kind is refused, list and info included.
        const DiagResult r = run(c, false, "probe\x1b[2J");
        ASSERT_TRUE(r.answer);
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(text(r), DIAG_TEXT_NOT_LOCAL);
        EXPECT_NE(r.logText.find("refused"), std::string::npos);
        EXPECT_EQ(r.logText.find('\x1b'), std::string::npos) << "desc logged raw";
    }
    EXPECT_EQ(g_counter, before);
}

TEST_F(DiagHandler, ListInfoAndUnknownIdentifiers) {
    const DiagResult list = run({DIAG_VAR_LIST_CMD_ID, {}});
    // retCode, then the eleven characters of the exe name with no NUL: 4 + 11 = 15.
    ASSERT_EQ(list.body.size(), 15u);  // 4 + "./bin/vamtx", no NUL
    EXPECT_EQ(code(list), DIAG_OK);
    EXPECT_EQ(std::string(list.body.begin() + 4, list.body.end()), "./bin/vamtx");

    const DiagResult info = run({DIAG_VAR_INFO_CMD_ID, {}});
    const auto i = diagi_decodeInfo(info.body);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->retCode, DIAG_OK);
    EXPECT_EQ(i->pointerWidth, sizeof(void *));
    EXPECT_EQ(i->pid, static_cast<UINT32>(getpid()));
    EXPECT_EQ(i->loadBias, 0x1000u);
    EXPECT_EQ(i->exeName, "./bin/vamtx");

    // An unknown id gets no answer, only a log line with the id as eight hex digits and the desc.
    const DiagResult unknown = run({7, {}}, true, "SOMETHING");
    EXPECT_FALSE(unknown.answer);
    EXPECT_EQ(unknown.logText, "Invalid message id recevied 00000007(SOMETHING)");
}

TEST_F(DiagHandler, WatchListAnswerNamesTheFile) {
    // No watch list runs in this program: vwl_start cannot use what it is given. The name is
    // taken up to its NUL, or as far as the body goes (also an empty body).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("/nonexistent/watch.cfg\0rest", 27), "/nonexistent/watch.cfg"},
        {"/nonexistent/unterminated", "/nonexistent/unterminated"},
        {"", ""},
    };
    for (const auto &[sent, file] : cases) {
        SCOPED_TRACE(file);
        const DiagResult r =
            run({DIAG_VAR_VWL_CMD_ID, std::vector<UINT8>(sent.begin(), sent.end())});
        ASSERT_TRUE(r.answer);
        const std::string t = text(r);
        // Either outcome passes, since the test checks only how the file name is taken from the
        // body.
        EXPECT_TRUE(t == "vwl_start failed for " + file + " file" ||
                    t == "vwl_start successfully called for " + file + " file")
            << t;
        // The same length rule holds: retCode, the text and one NUL.
        EXPECT_EQ(r.body.size(), 4 + t.size() + 1);
    }
}

// A desc is cut to 27 characters and ":RSP" is added, 31 characters, so the answer desc fits
// IPC_DESC_LEN with its NUL.
TEST(DiagBytes, AnswerDescKeeps27CharactersAndAddsRsp) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DIAG_VAR_READ", "DIAG_VAR_READ:RSP"},
        {"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz0:RSP"},
        {"", ":RSP"},
    };
    for (const auto &[in, out] : cases) {
        CHAR d[IPC_DESC_LEN] = {}, o[IPC_DESC_LEN];
        std::memcpy(d, in.data(), in.size());
        diagi_answerDesc(d, o);
        EXPECT_EQ(std::string(o, strnlen(o, sizeof o)), out);
    }
    // A desc that fills all 32 bytes without a NUL.
    CHAR full[IPC_DESC_LEN], o[IPC_DESC_LEN];
    std::memset(full, 'x', sizeof full);
    // The source has no NUL; the result shows that diagi_answerDesc bounds its read and still ends
    // the answer desc with a NUL.
    diagi_answerDesc(full, o);
    EXPECT_EQ(std::string(o), std::string(27, 'x') + ":RSP");
}

TEST(DiagBytes, AccessBodiesReadBackInBothForms) {
    // All four combinations of narrow or wide address and read or write must decode back to the
    // same fields; reads carry no data, so their empty vectors compare equal.
    for (bool wide : {false, true}) {
        for (bool isWrite : {false, true}) {
            DiagAccess a;
            a.write = isWrite;
            a.wide = wide;
            a.varAddress = wide ? 0x123456789abcull : 0x89abcdefu;
            a.byteOffset = 3;
            a.pointerLvl = 2;
            a.count = isWrite ? 3 : 40;
            if (isWrite) a.data = {7, 8, 9};
            std::string why;
            const auto back = diagi_decodeAccess(diagi_accessId(a), diagi_encodeAccess(a), why);
            ASSERT_TRUE(back) << why;
            EXPECT_EQ(back->varAddress, a.varAddress);
            EXPECT_EQ(back->byteOffset, 3u);
            EXPECT_EQ(back->pointerLvl, 2u);
            EXPECT_EQ(back->count, a.count);
            EXPECT_EQ(back->data, a.data);
        }
    }
    // The field order of the 32-bit forms: READ has the level third, WRITE the count third.
    DiagAccess w;
    w.write = true;
    w.varAddress = 1;
    w.byteOffset = 2;
    w.pointerLvl = 4;
    w.data = {0xaa, 0xbb, 0xcc};
    w.count = 3;
    const auto bytes = diagi_encodeAccess(w);
    // With a 32-bit address the body is four 4-byte fields and then the data: 16 + 3 = 19. The
    // field at byte 8 holds the count 3, and the one at byte 12 holds the level 4.
    ASSERT_EQ(bytes.size(), 19u);
    EXPECT_EQ(readLe32(bytes.data() + 8), 3u);
    EXPECT_EQ(readLe32(bytes.data() + 12), 4u);
}

}  // namespace
