// Tests of the PSD handle: life and registry of handles, the bad-handle path, the error store
// and error log, setters, getters, enable switches and the text encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../id3/failing_allocation.h"
#include "kuro_vam.h"
#include "vamcpsd_test_util.h"

namespace {

using psdtest::CapturedLog;
using psdtest::errorText;
using psdtest::Handle;
using psdtest::take;

// A new handle must start with the core group on, the comment, commercial and UFID groups off,
// ISO-8859-1 encoding, no error, no texts and no UFID.
TEST(VamcpsdHandle, FreshHandleHasTheInitialValues) {
    Handle h;
    EXPECT_NE(static_cast<KURO_VAM_HANDLE_t>(h), 0u);
    EXPECT_STREQ(kuro_vam_getVersion(), "vam v2.0 May 14 2007");
    EXPECT_EQ(kuro_vam_isPsdCoreEnabled(h), 1);
    EXPECT_EQ(kuro_vam_isPsdCommentEnabled(h), 0);
    EXPECT_EQ(kuro_vam_isPsdCommercialEnabled(h), 0);
    EXPECT_EQ(kuro_vam_isPsdUfidEnabled(h), 0);
    // enc is seeded with a different value, so the test can see the getter overwrite it.
    KURO_VAM_ID3_TEXTENCODING_t enc = KURO_VAM_ID3_TEXTENCODING_UTF_8;
    EXPECT_EQ(kuro_vam_getId3TextEncoding(h, &enc), 1u);
    EXPECT_EQ(enc, KURO_VAM_ID3_TEXTENCODING_ISO_8859_1);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 0u);
    EXPECT_EQ(kuro_vam_getPsdErrorStr(h), nullptr);
    EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), std::nullopt);
    EXPECT_EQ(kuro_vam_getPsdUfidIdentifierSize(h), 0u);
    EXPECT_EQ(kuro_vam_getPsdUfidIdentifier(h), nullptr);
}

// Every text field through its setter and getter. Each field gets its own value, so that a
// getter that reads the wrong field (the commercial getters named "Comment") shows.
struct TextField {
    const char *name;
    // set is a std::function because the comment and commercial entries are lambdas that capture
    // which field they write; get can stay a plain function pointer.
    std::function<KURO_UINT32(KURO_VAM_HANDLE_t, const char *)> set;
    KURO_CHAR *(*get)(KURO_VAM_HANDLE_t);
};

std::vector<TextField> textFields() {
    // The comment and commercial setters set several texts at once; the others stay as they
    // are only when the test passes them their current value, so each setter here writes one
    // field and keeps the rest of its group.
    auto comment = [](int which) {
        // Each call reads the current title and description and passes the new value only in the
        // selected position. An unset text goes back as null, so it stays unset.
        return [which](KURO_VAM_HANDLE_t h, const char *v) {
            auto title = take(kuro_vam_getPsdCommentTitle(h));
            auto desc = take(kuro_vam_getPsdCommentDesc(h));
            const char *t = which == 0 ? v : (title ? title->c_str() : nullptr);
            const char *d = which == 1 ? v : (desc ? desc->c_str() : nullptr);
            return kuro_vam_setPsdComment(h, t, d);
        };
    };
    auto commercial = [](int which) {
        return [which](KURO_VAM_HANDLE_t h, const char *v) {
            // The getters are listed in the setter's argument order, so getters[i] supplies
            // args[i].
            KURO_CHAR *(*getters[6])(KURO_VAM_HANDLE_t) = {
                kuro_vam_getPsdCommercialPrice,   kuro_vam_getPsdCommentValidUntil,
                kuro_vam_getPsdCommentContactUrl, kuro_vam_getPsdCommentRecvAs,
                kuro_vam_getPsdCommentSellerName, kuro_vam_getPsdCommentProductDesc};
            // The taken strings are kept in now until the setter call, because args points into
            // them.
            std::optional<std::string> now[6];
            const char *args[6];
            for (int i = 0; i < 6; ++i) {
                now[i] = take(getters[i](h));
                args[i] = i == which ? v : (now[i] ? now[i]->c_str() : nullptr);
            }
            return kuro_vam_setPsdCommercial(h, args[0], args[1], args[2], args[3], args[4],
                                             args[5]);
        };
    };
    return {
        {"title", kuro_vam_setPsdTitle, kuro_vam_getPsdTitle},
        {"artist", kuro_vam_setPsdArtist, kuro_vam_getPsdArtist},
        {"album", kuro_vam_setPsdAlbum, kuro_vam_getPsdAlbum},
        {"genre", kuro_vam_setPsdGenre, kuro_vam_getPsdGenre},
        {"comment title", comment(0), kuro_vam_getPsdCommentTitle},
        {"comment desc", comment(1), kuro_vam_getPsdCommentDesc},
        {"price", commercial(0), kuro_vam_getPsdCommercialPrice},
        {"valid until", commercial(1), kuro_vam_getPsdCommentValidUntil},
        {"contact url", commercial(2), kuro_vam_getPsdCommentContactUrl},
        {"recv as", commercial(3), kuro_vam_getPsdCommentRecvAs},
        {"seller", commercial(4), kuro_vam_getPsdCommentSellerName},
        {"product desc", commercial(5), kuro_vam_getPsdCommentProductDesc},
    };
}

TEST(VamcpsdHandle, EachSetterFeedsItsOwnGetter) {
    Handle h;
    const auto fields = textFields();
    // All twelve fields are set before any is read back. A setter that also overwrites another
    // field, or a getter that reads the wrong one, then fails the second loop.
    for (const TextField &f : fields) {
        ASSERT_EQ(f.set(h, (std::string("value of ") + f.name).c_str()), 1u) << f.name;
    }
    for (const TextField &f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(take(f.get(h)), std::string("value of ") + f.name);
    }
}

TEST(VamcpsdHandle, EmptyOrNullTextClearsAndGettersHandOutCopies) {
    for (const TextField &f : textFields()) {
        SCOPED_TRACE(f.name);
        Handle h;
        ASSERT_EQ(f.set(h, "x"), 1u);
        // Each getter call must return its own caller-owned buffer. Writing to one copy must leave
        // the stored text alone, and both copies are freed with free.
        KURO_CHAR *a = f.get(h);
        KURO_CHAR *b = f.get(h);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b) << "two calls must give two copies";
        a[0] = 'y';  // a copy belongs to the caller; the stored text stays
        EXPECT_EQ(take(f.get(h)), "x");
        std::free(a);
        std::free(b);
        // An empty string and a null pointer both clear the text, so the getter returns null
        // afterwards.
        EXPECT_EQ(f.set(h, ""), 1u);
        EXPECT_EQ(take(f.get(h)), std::nullopt);
        EXPECT_EQ(f.set(h, "z"), 1u);
        EXPECT_EQ(f.set(h, nullptr), 1u);
        EXPECT_EQ(take(f.get(h)), std::nullopt);
    }
}

// A setter whose copy cannot get memory fails with the system error and leaves every text as it
// was, whichever of its copies fails.
TEST(VamcpsdHandle, SetterOutOfMemoryFailsAndChangesNothing) {
    const KURO_UINT8 id[4] = {5, 6, 7, 8};
    // The UFID setter captures id by reference; the array outlives the loop that uses it.
    const std::pair<const char *, std::function<KURO_UINT32(KURO_VAM_HANDLE_t)>> setters[] = {
        {"title", [](auto h) { return kuro_vam_setPsdTitle(h, "after"); }},
        {"genre", [](auto h) { return kuro_vam_setPsdGenre(h, "after"); }},
        {"comment", [](auto h) { return kuro_vam_setPsdComment(h, "after", "after"); }},
        {"commercial",
         [](auto h) { return kuro_vam_setPsdCommercial(h, "1", "2", "3", "4", "5", "6"); }},
        {"ufid", [&id](auto h) { return kuro_vam_setPsdUfid(h, "after", id, 4); }},
    };
    for (const auto &[name, set] : setters) {
        // failAt counts up, so the setter's first, second and later allocations are each made to
        // fail once. The loop ends with the first run in which the setter finishes without
        // reaching the failing allocation.
        for (int failAt = 0;; ++failAt) {
            SCOPED_TRACE(testing::Message() << name << ", allocation " << failAt << " fails");
            Handle h;
            // The "before" state is set up outside the failing scope, so its allocations are never
            // the ones that fail.
            kuro_vam_setPsdTitle(h, "before");
            kuro_vam_setPsdGenre(h, "before");
            kuro_vam_setPsdComment(h, "before", "before");
            kuro_vam_setPsdCommercial(h, "a", "b", "c", "d", "e", "f");
            const KURO_UINT8 old[2] = {1, 2};
            kuro_vam_setPsdUfid(h, "before", old, 2);
            // The printed message gathers every stored field into one string, so a single
            // comparison shows any change.
            const std::optional<std::string> before = take(kuro_vam_sprintPsdMsg(h, 0));
            ASSERT_TRUE(before.has_value());
            KURO_UINT32 result = 0;
            bool failed = false;
            {
                id3test::FailingAllocation failing(failAt);
                result = set(h);
                failed = failing.failed();
            }
            // A setter that finished without a failed allocation must succeed and change the
            // printed state.
            if (!failed) {
                EXPECT_EQ(result, 1u);
                EXPECT_NE(take(kuro_vam_sprintPsdMsg(h, 0)), before);
                break;
            }
            EXPECT_EQ(result, 2u);
            EXPECT_EQ(kuro_vam_getErrorNum(h), 1u);
            // On a failed copy the setter must return 2, record the system error number 1, and
            // leave the printed state exactly as before.
            EXPECT_EQ(errorText(h), "vamcpsd[70]: E_SYSTEM malloc text failed in set text ");
            EXPECT_EQ(take(kuro_vam_sprintPsdMsg(h, 0)), before);
        }
    }
}

TEST(VamcpsdHandle, UfidOwnerLimitAndIdentifierSize) {
    Handle h;
    const KURO_UINT8 four[4] = {1, 2, 3, 4};
    ASSERT_EQ(kuro_vam_setPsdUfid(h, "owner", four, 4), 1u);

    // 117 characters: not taken, the previous owner stays, the identifier is still stored.
    const KURO_UINT8 other[4] = {9, 8, 7, 6};
    // An owner of 117 characters is passed over without an error. The earlier owner stays, but the
    // identifier is still replaced.
    EXPECT_EQ(kuro_vam_setPsdUfid(h, std::string(117, 'o').c_str(), other, 4), 1u);
    EXPECT_EQ(take(kuro_vam_getPsdUfidOwnerId(h)), "owner");
    ASSERT_EQ(kuro_vam_getPsdUfidIdentifierSize(h), 4u);
    KURO_UINT8 *id = kuro_vam_getPsdUfidIdentifier(h);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::memcmp(id, other, 4), 0);
    std::free(id);

    // 116 characters are taken.
    EXPECT_EQ(kuro_vam_setPsdUfid(h, std::string(116, 'p').c_str(), other, 4), 1u);
    EXPECT_EQ(take(kuro_vam_getPsdUfidOwnerId(h)), std::string(116, 'p'));

    // 64 bytes fit; 65 store no identifier at all (the previous one is gone too).
    const std::vector<KURO_UINT8> big(65, 0xAB);
    EXPECT_EQ(kuro_vam_setPsdUfid(h, "owner", big.data(), 64), 1u);
    EXPECT_EQ(kuro_vam_getPsdUfidIdentifierSize(h), 64u);
    // A 65-byte identifier gives result 2 and leaves no identifier at all, yet records no error
    // number or report.
    EXPECT_EQ(kuro_vam_setPsdUfid(h, "owner", big.data(), 65), 2u);
    EXPECT_EQ(kuro_vam_getPsdUfidIdentifierSize(h), 0u);
    EXPECT_EQ(kuro_vam_getPsdUfidIdentifier(h), nullptr);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 0u) << "no error is recorded";
    EXPECT_EQ(kuro_vam_getPsdErrorStr(h), nullptr);

    // A null owner clears it.
    EXPECT_EQ(kuro_vam_setPsdUfid(h, nullptr, four, 4), 1u);
    EXPECT_EQ(take(kuro_vam_getPsdUfidOwnerId(h)), std::nullopt);
}

TEST(VamcpsdHandle, EnableSwitchesStoreTheValueAsGiven) {
    struct Switch {
        const char *name;
        KURO_UINT32 (*enable)(KURO_VAM_HANDLE_t, KURO_BOOL);
        KURO_BOOL (*is)(KURO_VAM_HANDLE_t);
    };
    const Switch switches[] = {
        {"core", kuro_vam_enablePsdCore, kuro_vam_isPsdCoreEnabled},
        {"comment", kuro_vam_enablePsdComment, kuro_vam_isPsdCommentEnabled},
        {"commercial", kuro_vam_enablePsdCommercial, kuro_vam_isPsdCommercialEnabled},
        {"ufid", kuro_vam_enablePsdUfid, kuro_vam_isPsdUfidEnabled},
    };
    Handle h;
    for (const Switch &s : switches) {
        SCOPED_TRACE(s.name);
        // Any KURO_BOOL is stored and read back unchanged, including 2 and -1; each switch goes
        // through all four values in turn.
        for (KURO_BOOL v : {KURO_BOOL{1}, KURO_BOOL{0}, KURO_BOOL{2}, KURO_BOOL{-1}}) {
            EXPECT_EQ(s.enable(h, v), 1u);
            EXPECT_EQ(s.is(h), v);
        }
    }
}

TEST(VamcpsdHandle, SwitchValueTwoCountsAsDisabled) {
    Handle h;
    ASSERT_EQ(kuro_vam_setPsdTitle(h, "Song"), 1u);
    int without = 0;
    // The length of a message holding only a title is the baseline for the comparisons below.
    ASSERT_EQ(kuro_vam_getPsdMsgLength(h, &without), 1u);
    ASSERT_EQ(kuro_vam_setPsdComment(h, "note", "a comment"), 1u);
    ASSERT_EQ(kuro_vam_enablePsdComment(h, 2), 1u);
    EXPECT_EQ(kuro_vam_isPsdCommentEnabled(h), 2);
    int with2 = 0;
    ASSERT_EQ(kuro_vam_getPsdMsgLength(h, &with2), 1u);
    // The switch reads back 2, but the message length matches the baseline, so the comment frame
    // is left out; with 1 the message grows.
    EXPECT_EQ(with2, without) << "no COMM frame while the switch is 2";
    ASSERT_EQ(kuro_vam_enablePsdComment(h, 1), 1u);
    int with1 = 0;
    ASSERT_EQ(kuro_vam_getPsdMsgLength(h, &with1), 1u);
    EXPECT_GT(with1, without);
}

TEST(VamcpsdHandle, TextEncodingTakesZeroToThreeOnly) {
    Handle h;
    for (int e = 0; e <= 3; ++e) {
        SCOPED_TRACE(e);
        // Values 0 to 3 are accepted and read back; the loop ends with 3 stored.
        EXPECT_EQ(kuro_vam_setId3TextEncoding(h, static_cast<KURO_VAM_ID3_TEXTENCODING_t>(e)), 1u);
        KURO_VAM_ID3_TEXTENCODING_t got{};
        EXPECT_EQ(kuro_vam_getId3TextEncoding(h, &got), 1u);
        EXPECT_EQ(static_cast<int>(got), e);
    }
    CapturedLog log;
    // 4 is refused with 2. The value stored last by the loop stays, and no error string or log
    // line is produced.
    EXPECT_EQ(kuro_vam_setId3TextEncoding(h, static_cast<KURO_VAM_ID3_TEXTENCODING_t>(4)), 2u);
    KURO_VAM_ID3_TEXTENCODING_t got{};
    kuro_vam_getId3TextEncoding(h, &got);
    EXPECT_EQ(got, KURO_VAM_ID3_TEXTENCODING_UTF_8) << "a refused value leaves the old one";
    EXPECT_EQ(kuro_vam_getPsdErrorStr(h), nullptr);
    EXPECT_EQ(log.text(), "") << "nothing is logged";
}

TEST(VamcpsdHandle, ClearStartsAfreshAndKeepsTheHandle) {
    Handle h;
    kuro_vam_setPsdTitle(h, "Song");
    const KURO_UINT8 id[2] = {1, 2};
    kuro_vam_setPsdUfid(h, "owner", id, 2);
    kuro_vam_enablePsdUfid(h, 1);
    kuro_vam_enablePsdCore(h, 0);
    kuro_vam_setId3TextEncoding(h, KURO_VAM_ID3_TEXTENCODING_UTF_8);
    // A comment description without a title makes validation fail, so there is a stored error for
    // clear to remove.
    kuro_vam_setPsdComment(h, nullptr, "no title");
    ASSERT_EQ(kuro_vam_validatePsdMsg(h), 2u);
    ASSERT_NE(kuro_vam_getPsdErrorStr(h), nullptr);

    // Clear must empty the texts and the UFID, turn UFID off and core on, restore ISO-8859-1 and
    // drop the error, while the handle stays registered.
    EXPECT_EQ(kuro_vam_clearPsdMsg(h), 1u);
    EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), std::nullopt);
    EXPECT_EQ(take(kuro_vam_getPsdCommentDesc(h)), std::nullopt);
    EXPECT_EQ(kuro_vam_getPsdUfidIdentifierSize(h), 0u);
    EXPECT_EQ(kuro_vam_isPsdUfidEnabled(h), 0);
    EXPECT_EQ(kuro_vam_isPsdCoreEnabled(h), 1);
    KURO_VAM_ID3_TEXTENCODING_t enc{};
    kuro_vam_getId3TextEncoding(h, &enc);
    EXPECT_EQ(enc, KURO_VAM_ID3_TEXTENCODING_ISO_8859_1);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 0u);
    EXPECT_EQ(kuro_vam_getPsdErrorStr(h), nullptr);
    EXPECT_EQ(kuro_vam_setPsdTitle(h, "again"), 1u) << "the handle stays valid";
}

// ---- bad handles: zero, deleted and made-up values ----

// Every operation that takes a handle, with the result it gives for a bad one.
std::vector<std::pair<const char *, std::function<bool(KURO_VAM_HANDLE_t)>>> allOperations() {
    // msg is static, so its address stays valid inside the returned lambdas and getId3 can be
    // checked for leaving its out pointer unchanged.
    static KURO_VAM_ID3_MSG_t msg{1, nullptr};
    // Functions that return a status fail with 2. The others have their own bad-handle results:
    // getErrorNum returns 2, pointer getters return null and size or switch getters return 0.
    auto fails = [](KURO_UINT32 r) { return r == 2; };
    return {
        {"delete", [=](auto h) { return fails(kuro_vam_deletePsdMsg(h)); }},
        {"clear", [=](auto h) { return fails(kuro_vam_clearPsdMsg(h)); }},
        {"getErrorNum", [](auto h) { return kuro_vam_getErrorNum(h) == 2; }},
        {"getPsdErrorStr", [](auto h) { return kuro_vam_getPsdErrorStr(h) == nullptr; }},
        {"setTitle", [=](auto h) { return fails(kuro_vam_setPsdTitle(h, "x")); }},
        {"setComment", [=](auto h) { return fails(kuro_vam_setPsdComment(h, "a", "b")); }},
        {"setCommercial",
         [=](auto h) { return fails(kuro_vam_setPsdCommercial(h, "1", "2", "3", "4", "5", "6")); }},
        {"setUfid", [=](auto h) { return fails(kuro_vam_setPsdUfid(h, "o", nullptr, 0)); }},
        {"getTitle", [](auto h) { return kuro_vam_getPsdTitle(h) == nullptr; }},
        {"getSeller", [](auto h) { return kuro_vam_getPsdCommentSellerName(h) == nullptr; }},
        {"getUfidId", [](auto h) { return kuro_vam_getPsdUfidIdentifier(h) == nullptr; }},
        {"getUfidSize", [](auto h) { return kuro_vam_getPsdUfidIdentifierSize(h) == 0; }},
        {"isCoreEnabled", [](auto h) { return kuro_vam_isPsdCoreEnabled(h) == 0; }},
        {"enableUfid", [=](auto h) { return fails(kuro_vam_enablePsdUfid(h, 1)); }},
        {"setEncoding",
         [=](auto h) {
             return fails(kuro_vam_setId3TextEncoding(h, KURO_VAM_ID3_TEXTENCODING_UTF_8));
         }},
        {"getEncoding",
         [=](auto h) {
             KURO_VAM_ID3_TEXTENCODING_t e{};
             return fails(kuro_vam_getId3TextEncoding(h, &e));
         }},
        {"validate", [=](auto h) { return fails(kuro_vam_validatePsdMsg(h)); }},
        {"getId3",
         [=](auto h) {
             KURO_VAM_ID3_MSG_t *m = &msg;
             // A failing call must leave its out parameters untouched; the same holds for
             // getLength's -7, parse's 7 and sendToBuffer's null.
             return fails(kuro_vam_getId3PsdMsg(h, &m)) && m == &msg;
         }},
        {"setId3", [=](auto h) { return fails(kuro_vam_setId3PsdMsg(h, &msg)); }},
        {"getLength",
         [=](auto h) {
             int n = -7;
             return fails(kuro_vam_getPsdMsgLength(h, &n)) && n == -7;
         }},
        {"recvFromBuffer",
         [=](auto h) {
             KURO_UINT8 b[32] = {};
             return fails(kuro_vam_recvPsdMsgFromBuffer(h, b, sizeof b));
         }},
        {"parse",
         [=](auto h) {
             KURO_UINT16 id = 7;
             return fails(kuro_vam_parsePsdMsg(h, &id)) && id == 7;
         }},
        {"create", [=](auto h) { return fails(kuro_vam_createPsdMsg(h, 1)); }},
        {"send",
         [=](auto h) { return fails(kuro_vam_sendPsdMsg(h, psdtest::sint8("127.0.0.1"), 9)); }},
        {"sendToBuffer",
         [=](auto h) {
             KURO_UINT8 *d = nullptr;
             KURO_UINT32 n = 0;
             return fails(kuro_vam_sendPsdMsgToBuffer(h, &d, &n)) && d == nullptr;
         }},
        {"sendRaw",
         [=](auto h) { return fails(kuro_vam_sendRawPsdMsg(h, psdtest::sint8("127.0.0.1"), 9)); }},
        {"load", [=](auto h) { return fails(kuro_vam_loadId3PsdFile(h, psdtest::sint8("/x"))); }},
        {"save", [=](auto h) { return fails(kuro_vam_saveId3PsdFile(h, psdtest::sint8("/x"))); }},
        {"sprint", [](auto h) { return kuro_vam_sprintPsdMsg(h, 0) == nullptr; }},
        {"fprint", [=](auto h) { return fails(kuro_vam_fprintPsdMsg(h, stdout, 0)); }},
    };
}

TEST(VamcpsdHandle, BadHandlesFailEveryOperationAndLogOneLineEach) {
    KURO_VAM_HANDLE_t stale = 0;
    ASSERT_EQ(kuro_vam_allocPsdMsg(&stale), 1u);
    // The title gives the deleted block memory of its own before it is freed.
    kuro_vam_setPsdTitle(stale, "a text the deleted block owned");
    ASSERT_EQ(kuro_vam_deletePsdMsg(stale), 1u);
    Handle live;  // a live handle must not make its neighbours valid
    // The bad values are zero, a deleted handle, the two neighbours of a live handle, a made-up
    // value and 1.
    const KURO_VAM_HANDLE_t badOnes[] = {0, stale, live + 1, live - 1, 0xDEADBEEF, 1};

    for (KURO_VAM_HANDLE_t bad : badOnes) {
        // A listed value that happens to equal the live handle is valid, so it is skipped.
        if (bad == static_cast<KURO_VAM_HANDLE_t>(live)) continue;
        for (const auto &[name, failsOn] : allOperations()) {
            SCOPED_TRACE(std::string(name) + " on handle " + std::to_string(bad));
            // A new capture for each call lets the test count the log lines of exactly one
            // operation.
            CapturedLog log;
            EXPECT_TRUE(failsOn(bad));
            char expected[64];
            std::snprintf(expected, sizeof expected, "BAD HANDLE - handle=0x%X\n", bad);
            const std::string text = log.text();
            // The log line must start with "vampsdapi[", name the handle in uppercase hex and be
            // the only line written.
            EXPECT_EQ(text.rfind("vampsdapi[", 0), 0u) << text;
            EXPECT_NE(text.find(expected), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        }
    }
    // None of the failed calls may have reached the live handle, so its title is still unset.
    EXPECT_EQ(take(kuro_vam_getPsdTitle(live)), std::nullopt) << "the live handle is untouched";
}

// Without a place for the handle no block is made: one would stay registered with no way to
// reach or delete it.
TEST(VamcpsdHandle, AllocWithoutAPlaceForTheHandleFails) {
    EXPECT_EQ(kuro_vam_allocPsdMsg(nullptr), 2u);
}

TEST(VamcpsdHandle, BadHandleWritesNothingWhileTheLogIsOff) {
    testing::internal::CaptureStdout();
    // With no log capture active, a bad handle must return 2 and write nothing to standard output.
    EXPECT_EQ(kuro_vam_setPsdTitle(0, "x"), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(VamcpsdHandle, HandlesAreDistinctAndNotReusedAfterDelete) {
    std::set<KURO_VAM_HANDLE_t> seen;
    std::vector<KURO_VAM_HANDLE_t> live;
    // Half of the 1000 handles are deleted as soon as they are made. Every value handed out must
    // still be new, so a deleted handle's value is never given out again during the run.
    for (int i = 0; i < 1000; ++i) {
        KURO_VAM_HANDLE_t h = 0;
        ASSERT_EQ(kuro_vam_allocPsdMsg(&h), 1u);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " handed out twice";
        if (i % 2 == 0) {
            ASSERT_EQ(kuro_vam_deletePsdMsg(h), 1u);
        } else {
            live.push_back(h);
            // Each kept handle stores its own number as its title, so a handle that points at
            // another block shows in the readback.
            kuro_vam_setPsdTitle(h, std::to_string(h).c_str());
        }
    }
    for (KURO_VAM_HANDLE_t h : live) {
        EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), std::to_string(h));
        EXPECT_EQ(kuro_vam_deletePsdMsg(h), 1u);
        // A second delete of the same handle must fail as a bad handle.
        EXPECT_EQ(kuro_vam_deletePsdMsg(h), 2u) << "a second delete is a bad handle";
    }
}

TEST(VamcpsdHandle, ThreadsEachOwningHandlesShareTheRegistry) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The title text is unique for each thread and round, so a handle mixed up between threads
        // shows as a wrong title. Failures are counted atomically and checked after all threads
        // join.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                KURO_VAM_HANDLE_t h = 0;
                if (kuro_vam_allocPsdMsg(&h) != 1) ++failures;
                const std::string text = std::to_string(t * kRounds + i);
                kuro_vam_setPsdTitle(h, text.c_str());
                if (take(kuro_vam_getPsdTitle(h)) != text) ++failures;
                if (kuro_vam_deletePsdMsg(h) != 1) ++failures;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- error store and log ----

TEST(VamcpsdHandle, ErrorReportGoesToStoreAndLog) {
    Handle h;
    CapturedLog log;
    kuro_vam_setPsdComment(h, nullptr, "a description without title");
    // Validation fails with the format error. The report starts with "vamcpsd[", ends in a blank,
    // goes to the log followed by a newline, and is stored on the handle.
    EXPECT_EQ(kuro_vam_validatePsdMsg(h), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), static_cast<KURO_UINT32>(KURO_VAM_PSD_FORMAT_ERROR));
    const auto report = errorText(h);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->rfind("vamcpsd[", 0) == 0) << *report;
    EXPECT_NE(report->find("]: E_FORMAT comment title required "), std::string::npos) << *report;
    EXPECT_EQ(report->back(), ' ') << "the empty last argument leaves a final blank";
    EXPECT_EQ(log.text(), *report + "\n");
    // Two calls return the same pointer, so the getter hands out the stored report rather than a
    // new copy.
    EXPECT_EQ(kuro_vam_getPsdErrorStr(h), kuro_vam_getPsdErrorStr(h))
        << "the stored report itself, not a copy";
}

TEST(VamcpsdHandle, LongReportIsCutAt127Characters) {
    Handle h;
    const std::string name = "/nonexistent/" + std::string(200, 'n');
    // The 213-character path pushes the file-open report past the limit, so the stored text is cut
    // to 127 characters.
    EXPECT_EQ(kuro_vam_loadId3PsdFile(h, psdtest::sint8(name.c_str())), 2u);
    const auto report = errorText(h);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->size(), 127u);
    EXPECT_NE(report->find("E_FILE file open failed for '/nonexistent/nnn"), std::string::npos);
}

TEST(VamcpsdHandle, ErrorLogSwitch) {
    Handle h;
    kuro_vam_setPsdComment(h, nullptr, "d");

    // Null stream: standard output.
    kuro_vam_enableErrorLog(1, nullptr);
    testing::internal::CaptureStdout();
    // After enableErrorLog(1, nullptr), the error report goes to standard output.
    kuro_vam_validatePsdMsg(h);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("comment title required \n"), std::string::npos) << out;

    // Any value but 1 switches it off.
    kuro_vam_enableErrorLog(2, stdout);
    testing::internal::CaptureStdout();
    // Passing 2 turns the log off even though a stream is given, so nothing is written.
    kuro_vam_validatePsdMsg(h);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
