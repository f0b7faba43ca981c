// Tests of the shared-memory conduits on real System V segments and semaphore sets under keys of
// their own (ftok on a fresh temporary file), removed at the end of every test whatever its
// outcome: the layout at its offsets, open and close by input and output, copying and zero-copy
// transfer step by step, a full ring, oversized messages, a header corrupted by another process,
// and two processes on one conduit.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "cfg.h"
#include "error_line.h"
#include "ipc.h"
#include "ipc_internal.h"
#include "ipc_sm_internal.h"
#include "mem.h"

namespace {

using namespace ipcsm;

// Reads the module's last error text and keeps its message part. A text not in the store's form
// comes back wrapped in a marker, so that a failed comparison shows the raw line.
std::string lastMessage() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return errorMessage(text, "ipc").value_or(std::string("<not an error line: ") + text + ">");
}

// A System V key of the test's own; the segment and the semaphore set under it are removed when
// the key goes, also after a failed assertion.
class SmKey {
  public:
    // mkstemp gives a fresh file for ftok. These are EXPECTs because a constructor cannot ASSERT;
    // a failed key makes the tests fail later.
    SmKey() {
        char tmpl[] = "/tmp/ipcsmtest.XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path_ = tmpl;
        key_ = ftok(path_.c_str(), 'S');
        EXPECT_NE(key_, static_cast<key_t>(-1));
    }
    // The fixture owns the key, so this runs after every test, failed or not, removing what the
    // test left.
    ~SmKey() {
        removeAll();
        unlink(path_.c_str());
    }
    SmKey(const SmKey &) = delete;
    SmKey &operator=(const SmKey &) = delete;

    key_t key() const { return key_; }
    // shmget and semget with size 0 and no flags only look up existing objects; IPC_RMID removes
    // the ones found.
    void removeAll() const {
        int shm = shmget(key_, 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        int sem = semget(key_, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
    }
    bool segmentExists() const { return shmget(key_, 0, 0) >= 0; }
    bool semaphoresExist() const { return semget(key_, 0, 0) >= 0; }

  private:
    std::string path_;
    key_t key_ = -1;
};

// Builds the parameter text the transport parses, such as "key=K,bufSize=1000,bufNum=4 ". The
// trailing space shows up in the error messages below.
std::string params(key_t key, UINT32 bufSize, UINT32 bufNum) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "key=%d,bufSize=%u,bufNum=%u ", static_cast<int>(key), bufSize,
                  bufNum);
    return buf;
}

// Reader (table entry 1, input) and writer (entry 2, output) of one conduit "smTest" in this
// process's table, driven through the shared-memory transport directly.
class SmConduit : public ::testing::Test {
  protected:
    // Fixed entries of the process-wide table, reused by every test of this fixture.
    static constexpr IPC_CONDUIT_t kReader = 1;
    static constexpr IPC_CONDUIT_t kWriter = 2;

    // The writer closes before the reader, because closing the reader removes the segment and the
    // semaphores while closing a writer only detaches. Every entry is marked closed, so a test
    // that failed midway leaves nothing open.
    void TearDown() override {
        for (IPC_CONDUIT_t h : {kWriter, kReader}) {
            IPC_CONDUIT_STAT_t &e = entry(h);
            if (e.state == IPC_CONDUIT_OPEN) IPCi_smTransport.close(e);
            e.state = IPC_CONDUIT_CLOSED;
        }
    }

    // A reference straight into the global table, so the tests read and change the transport's own
    // state.
    static IPC_CONDUIT_STAT_t &entry(IPC_CONDUIT_t h) { return IPCi_stat.conduit[h]; }

    // Resets an entry and fills it as a configuration record would, without cfg or ipc_init. The
    // table's count is only ever raised, to at least 2.
    void define(IPC_CONDUIT_t h, IPC_IO_t io, const std::string &param) {
        IPC_CONDUIT_STAT_t &e = entry(h);
        ipci_resetEntry(e);
        e.handle = h;
        e.type = IPC_TYPE_SM;
        e.dir = IPC_DIR_UNI;
        e.io = io;
        ipci_copyText(e.name, "smTest");
        ipci_copyText(e.param, param.c_str());
        if (IPCi_stat.conduitCount < 2) IPCi_stat.conduitCount = 2;
    }

    // The reader opens first because the input creates the segment and the semaphores while an
    // output only attaches. On its own the writer fails with shmget's "No such file or directory",
    // as at 928. The first failure is returned.
    UINT32 openBoth(UINT32 bufSize, UINT32 bufNum) {
        define(kReader, IPC_IO_INPUT, params(key_.key(), bufSize, bufNum));
        define(kWriter, IPC_IO_OUTPUT, params(key_.key(), bufSize, bufNum));
        UINT32 rc = IPCi_smTransport.open(entry(kReader));
        return rc != IPC_OK ? rc : IPCi_smTransport.open(entry(kWriter));
    }

    // The body points into the string; in this mode the send copies it into the segment, so the
    // string may go once the call returns.
    UINT32 send(UINT32 id, const std::string &body, UINT32 timeout = 0) {
        IPC_MSG_t msg{};
        msg.head.id = id;
        msg.head.len = static_cast<UINT32>(body.size());
        msg.body = const_cast<char *>(body.data());
        return IPCi_smTransport.send(entry(kWriter), msg, timeout);
    }

    // Receives into a buffer of ours; on success `id` and `body` hold the message.
    UINT32 recv(UINT32 &id, std::string &body, UINT32 timeout = 0, UINT32 maxBody = 0) {
        // 8192 bytes is more than any body these tests send. A maxBody of 0 sets no limit, as the
        // 824-byte receive at 1018 shows.
        std::vector<char> buf(8192);
        IPC_MSG_t msg{};
        msg.body = buf.data();
        UINT32 rc = IPCi_smTransport.recv(entry(kReader), msg,
                                          IpcRecvRequest{timeout, maxBody, buf.data()});
        if (rc == IPC_OK) {
            id = msg.head.id;
            body.assign(buf.data(), msg.head.len);
        }
        return rc;
    }

    // Each entry holds its own attach address, so reader and writer see the same offsets at
    // different addresses, hence base(kWriter) at 879.
    UINT8 *base(IPC_CONDUIT_t h = kReader) { return reinterpret_cast<UINT8 *>(entry(h).sm); }
    // memcpy reads four bytes at any offset without needing them aligned.
    UINT32 field(size_t off) {
        UINT32 v;
        std::memcpy(&v, base() + off, 4);
        return v;
    }
    void setField(size_t off, UINT32 v) { std::memcpy(base() + off, &v, 4); }
    // Reads the value of the count semaphore: one per queued message not yet taken.
    int countSem() { return semctl(semget(key_.key(), 0, 0), kCountSem, GETVAL); }

    SmKey key_;
};

TEST(SmLayout, SizesAndOffsets) {
    EXPECT_EQ(segmentSize(1000, 10), 10708u);
    // 1000 becomes 1008, while 176 stays as it is.
    EXPECT_EQ(stride(1000), 1008u);
    EXPECT_EQ(stride(176), 176u);
    // A few buffers of an unaligned size need more than the nominal size; never less.
    EXPECT_EQ(segmentSize(177, 1), 560u + 192u);
    for (UINT32 bufSize : {176u, 177u, 191u, 1000u, 4096u})
        for (UINT32 bufNum : {1u, 2u, 11u, 12u, 128u})
            EXPECT_GE(segmentSize(bufSize, bufNum), kHeaderSize + stride(bufSize) * bufNum);
    // Values above 2147483 are capped at it, 0 stays 0, and IPC_WAIT_FOREVER passes unchanged.
    EXPECT_EQ(capTimeout(0), 0u);
    EXPECT_EQ(capTimeout(2147483), 2147483u);
    EXPECT_EQ(capTimeout(2147484), 2147483u);
    EXPECT_EQ(capTimeout(0xFFFFFFFEu), 2147483u);
    EXPECT_EQ(capTimeout(IPC_WAIT_FOREVER), IPC_WAIT_FOREVER);
}

TEST_F(SmConduit, OpenLaysOutTheSegmentAndItsHeader) {
    ASSERT_EQ(openBoth(1000, 10), IPC_OK) << lastMessage();
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(entry(kReader).smid, IPC_STAT, &ds), 0);
    // The same size segmentSize(1000, 10) gave above.
    EXPECT_EQ(ds.shm_segsz, 10708u);
    // Only the owner may read and write the segment.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(entry(kReader).smBuffer[0].addr - base(), 560);
    // Buffer 1 begins one stride after buffer 0: 560 + 1008 = 1568.
    EXPECT_EQ(entry(kReader).smBuffer[1].addr - base(), 1568);
    // At open, every buffer's length is the full bufSize.
    EXPECT_EQ(entry(kReader).smBuffer[9].len, 1000u);
    // The entry after the last of the 10 buffers is empty.
    EXPECT_EQ(entry(kReader).smBuffer[10].addr, nullptr);
    EXPECT_EQ(entry(kWriter).smBuffer[1].addr - base(kWriter), 1568);
    EXPECT_EQ(field(kOffTotalNumBufs), 10u);
    EXPECT_EQ(field(kOffWriteIndex), 0u);
    EXPECT_EQ(field(kOffReadIndex), 0u);
    // The header records the semaphore set's id for every process that attaches.
    EXPECT_EQ(static_cast<int>(field(kOffSemId)), semget(key_.key(), 0, 0));
    EXPECT_EQ(field(kOffMutexSemInd), 0u);
    EXPECT_EQ(field(kOffCountSemInd), 1u);
    EXPECT_EQ(base()[kOffWaitForCountSem], 1);
    EXPECT_EQ(field(kOffNumBufUsed), 0u);
    EXPECT_EQ(field(kOffSleepTime), 10000u);
    int sem = semget(key_.key(), 0, 0);
    // The mutex starts free, at 1, and the count at 0 with nothing queued.
    EXPECT_EQ(semctl(sem, kMutexSem, GETVAL), 1);
    EXPECT_EQ(semctl(sem, kCountSem, GETVAL), 0);
}

TEST_F(SmConduit, BadSettingsAreRefusedAndTheOutputNeedsTheInput) {
    struct Case {
        std::string param;
        std::string message;
    };
    const std::string key = std::to_string(key_.key());
    // Refused are a missing bufNum, a negative bufSize, a key beyond the range of int, bufNum 129
    // and 0, and a bufSize one byte short of the 176-byte header.
    const Case cases[] = {
        {"key=" + key + ",bufSize=1000",
         "ipc_open failed, could not get good params for share "
         "memory conduit. params = key=" +
             key + ",bufSize=1000 (conduit smTest) "},
        {"key=" + key + ",bufSize=-5,bufNum=4 ",
         "ipc_open failed, could not get good params for share memory conduit. params = key=" +
             key + ",bufSize=-5,bufNum=4  (conduit smTest) "},
        {"key=99999999999,bufSize=1000,bufNum=4 ",
         "ipc_open failed, could not get good params for share memory conduit. params = "
         "key=99999999999,bufSize=1000,bufNum=4  (conduit smTest) "},
        {params(key_.key(), 1000, 129),
         "ipc_open failed, bad range of bufNum = 129 (mustbe less than 128) (conduit smTest) "},
        {params(key_.key(), 1000, 0),
         "ipc_open failed, bad range of bufNum = 0 (mustbe less than 128) (conduit smTest) "},
        {params(key_.key(), 175, 4),
         "ipc_open failed, bad bufSize = 175 (a buffer holds the "
         "176-byte header and the body) (conduit smTest) "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        define(kReader, IPC_IO_INPUT, c.param);
        EXPECT_EQ(IPCi_smTransport.open(entry(kReader)), IPC_ERROR);
        EXPECT_EQ(lastMessage(), c.message);
        // A refused open leaves no segment behind under the key.
        EXPECT_FALSE(key_.segmentExists());
    }
    define(kWriter, IPC_IO_OUTPUT, params(key_.key(), 1000, 4));
    EXPECT_EQ(IPCi_smTransport.open(entry(kWriter)), IPC_ERROR);
    EXPECT_EQ(lastMessage(), "ipc_open(smTest) failed, shmget: No such file or directory");
    // 128 buffers are accepted, and the input creates what the writer lacked.
    define(kReader, IPC_IO_INPUT, params(key_.key(), 1000, 128));
    ASSERT_EQ(IPCi_smTransport.open(entry(kReader)), IPC_OK) << lastMessage();
}

TEST_F(SmConduit, AFailedOpenRemovesWhatItCreated) {
    // A semaphore set of one under the key makes the set of two impossible.
    int stale = semget(key_.key(), 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(stale, 0);
    define(kReader, IPC_IO_INPUT, params(key_.key(), 1000, 4));
    EXPECT_EQ(IPCi_smTransport.open(entry(kReader)), IPC_ERROR);
    // rfind with position 0 tests for a prefix; errno's text follows it.
    EXPECT_EQ(lastMessage().rfind("ipc_open(smTest) failed, -1 semget: ", 0), 0u) << lastMessage();
    // The segment made before the semget failed has been removed, and the entry is reset.
    EXPECT_FALSE(key_.segmentExists());
    EXPECT_EQ(entry(kReader).sm, nullptr);
    EXPECT_EQ(entry(kReader).smid, -1);
}

TEST_F(SmConduit, CloseRemovesTheSegmentAtTheInputAndDetachesEverywhere) {
    ASSERT_EQ(openBoth(1000, 4), IPC_OK) << lastMessage();
    struct shmid_ds ds {};
    const int smid = entry(kReader).smid;
    ASSERT_EQ(shmctl(smid, IPC_STAT, &ds), 0);
    // Two attachments, one for each entry in this process.
    EXPECT_EQ(ds.shm_nattch, 2u);
    ASSERT_EQ(IPCi_smTransport.close(entry(kWriter)), IPC_OK);
    // TearDown closes only entries marked open, so the state is set by hand.
    entry(kWriter).state = IPC_CONDUIT_CLOSED;
    ASSERT_EQ(shmctl(smid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_nattch, 1u);
    EXPECT_TRUE(key_.semaphoresExist());  // the writer removes nothing
    ASSERT_EQ(IPCi_smTransport.close(entry(kReader)), IPC_OK);
    entry(kReader).state = IPC_CONDUIT_CLOSED;
    EXPECT_FALSE(key_.segmentExists());
    EXPECT_FALSE(key_.semaphoresExist());
    EXPECT_EQ(entry(kReader).sm, nullptr);
}

TEST_F(SmConduit, CopyingTransferKeepsOrderAndAFullRingRefuses) {
    ASSERT_EQ(openBoth(1000, 4), IPC_OK) << lastMessage();
    for (UINT32 i = 0; i < 4; ++i)
        ASSERT_EQ(send(i, "msg" + std::to_string(i)), IPC_OK) << lastMessage();
    // With timeout 0 the fifth fails at once.
    EXPECT_EQ(send(4, "msg4"), IPC_ERROR);
    EXPECT_EQ(lastMessage(), "ipc_send failed, conduit smTest full (4 bufs are queued)");
    EXPECT_EQ(countSem(), 4);
    IPC_CONDUIT_STAT_t &r = entry(kReader);
    // Copies the live header and semaphore values into the entry's fields.
    IPCi_smTransport.refreshStat(r);
    EXPECT_EQ(r.smNumBufUsed, 4u);
    EXPECT_EQ(r.smCntSemValue, 4u);
    UINT32 id = 99;
    std::string body;
    ASSERT_EQ(recv(id, body), IPC_OK) << lastMessage();
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(body, "msg0");
    // Buffer 0 stores the 176-byte image plus the 4-byte body: 180.
    EXPECT_EQ(r.smBuffer[0].len, 176u + 4u);
    ASSERT_EQ(send(4, "msg4"), IPC_OK) << lastMessage();  // wraps into buffer 0
    for (UINT32 want = 1; want <= 4; ++want) {
        ASSERT_EQ(recv(id, body), IPC_OK) << lastMessage();
        EXPECT_EQ(id, want);
        EXPECT_EQ(body, "msg" + std::to_string(want));
    }
    // With timeout 0 on an empty ring, the count semaphore cannot be taken.
    EXPECT_EQ(recv(id, body), IPC_TIMEOUT);
    EXPECT_EQ(lastMessage(), "semaphore pend failed, timeout (count)");
    EXPECT_EQ(field(kOffNumBufUsed), 0u);
}

TEST_F(SmConduit, WithoutABufferTheReceiverGetsACopyOfItsOwn) {
    ASSERT_EQ(openBoth(1000, 2), IPC_OK) << lastMessage();
    ASSERT_EQ(send(7, "first"), IPC_OK);
    IPC_MSG_t msg{};
    // Given no buffer, the transport allocates the body, which is freed at 1001.
    ASSERT_EQ(IPCi_smTransport.recv(entry(kReader), msg, IpcRecvRequest{0, 0, nullptr}), IPC_OK)
        << lastMessage();
    ASSERT_NE(msg.body, nullptr);
    // In a ring of two, "first" was in buffer 0, which the receive gave back; 8 goes into buffer 1
    // and 9 wraps into buffer 0.
    ASSERT_EQ(send(8, "other"), IPC_OK);  // may reuse the buffer: our copy is unaffected
    ASSERT_EQ(send(9, "third"), IPC_OK);
    EXPECT_EQ(std::string(static_cast<char *>(msg.body), msg.head.len), "first");
    mem_release(__LINE__, "test", msg.body);
}

TEST_F(SmConduit, OversizedMessagesAreRefusedAndNothingIsLost) {
    ASSERT_EQ(openBoth(1000, 4), IPC_OK) << lastMessage();
    // 825 + 176 = 1001, one byte over the buffer; 824 bytes fill it exactly.
    EXPECT_EQ(send(1, std::string(825, 'x')), IPC_ERROR);
    EXPECT_EQ(lastMessage(), "current data size(1001) is grater than the SM buffer size(1000)");
    ASSERT_EQ(send(2, std::string(824, 'y')), IPC_OK) << lastMessage();
    ASSERT_EQ(send(3, "small"), IPC_OK);

    // A body above the receiver's limit stays queued, and its count is not lost: the next
    // receive takes it at once.
    UINT32 id = 0;
    std::string body;
    EXPECT_EQ(recv(id, body, 0, 100), IPC_ERROR);
    EXPECT_EQ(lastMessage(), "ipc_recv failed, body too big: exp:100 act:824");
    // The flag, 1 after open, is 0 now: the next receive takes the queued message without pending
    // on the count semaphore, whose unit the failed receive already took.
    EXPECT_EQ(base()[kOffWaitForCountSem], 0);
    ASSERT_EQ(recv(id, body, 0, 0), IPC_OK) << lastMessage();
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(body, std::string(824, 'y'));
    ASSERT_EQ(recv(id, body, 0, 0), IPC_OK) << lastMessage();
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(recv(id, body), IPC_TIMEOUT);
    // The semaphore ends at 0, matching the empty ring.
    EXPECT_EQ(countSem(), 0);
}

TEST_F(SmConduit, ZeroCopySendingStepByStep) {
    ASSERT_EQ(openBoth(256, 4), IPC_OK) << lastMessage();
    IPC_CONDUIT_STAT_t &w = entry(kWriter);
    // In INIT mode a send only reserves a buffer and returns its address in the body.
    w.smZeroCopyCtrl = IPC_CONTROL_SM_ZERO_COPY_INIT;
    IPC_MSG_t msg{};
    ASSERT_EQ(IPCi_smTransport.send(w, msg, 0), IPC_OK) << lastMessage();
    EXPECT_EQ(msg.body, w.smBuffer[0].addr);  // reserved, nothing queued
    UINT32 id = 0;
    std::string body;
    EXPECT_EQ(recv(id, body), IPC_TIMEOUT);
    // The reserved buffer counts as used even though there is nothing to read.
    EXPECT_EQ(field(kOffNumBufUsed), 1u);
    // In SEND mode each send commits the payload written after the image in the reserved buffer
    // and reserves the next one: i = 0 leaves buffer 1 reserved, and i = 2 leaves buffer 3.
    w.smZeroCopyCtrl = IPC_CONTROL_SM_ZERO_COPY_SEND;
    for (UINT32 i = 0; i < 3; ++i) {
        std::string text = "zero" + std::to_string(i);
        std::memcpy(static_cast<UINT8 *>(msg.body) + IPC_MSG_IMAGE_SIZE, text.data(), text.size());
        msg.head.id = 100 + i;
        msg.head.len = static_cast<UINT32>(text.size());
        ASSERT_EQ(IPCi_smTransport.send(w, msg, 0), IPC_OK) << lastMessage();
        EXPECT_EQ(msg.body, w.smBuffer[(i + 1) % 4].addr);
    }
    // Three queued and one reserved: a ring of four is full.
    msg.head.len = 1;
    EXPECT_EQ(IPCi_smTransport.send(w, msg, 0), IPC_ERROR);
    EXPECT_EQ(lastMessage(), "ipc_send failed, conduit smTest full (4 bufs are queued)");
    // A length that does not fit the reserved buffer is refused before anything is committed.
    msg.head.len = 256 - 176 + 1;
    EXPECT_EQ(IPCi_smTransport.send(w, msg, 0), IPC_ERROR);
    EXPECT_EQ(lastMessage(), "current data size(257) is grater than the SM buffer size(256)");
    for (UINT32 i = 0; i < 3; ++i) {
        ASSERT_EQ(recv(id, body), IPC_OK) << lastMessage();
        EXPECT_EQ(id, 100 + i);
        EXPECT_EQ(body, "zero" + std::to_string(i));
    }
    EXPECT_EQ(recv(id, body), IPC_TIMEOUT);
}

TEST_F(SmConduit, ZeroCopyReceiveHoldsTheBufferUntilTheNextReceive) {
    ASSERT_EQ(openBoth(512, 3), IPC_OK) << lastMessage();
    IPC_CONDUIT_STAT_t &r = entry(kReader);
    // In RECV mode the body points into the segment instead of being copied.
    r.smZeroCopyCtrl = IPC_CONTROL_SM_ZERO_COPY_RECV;
    ASSERT_EQ(send(1, "alpha"), IPC_OK);
    ASSERT_EQ(send(2, "beta"), IPC_OK);
    IPC_MSG_t msg{};
    ASSERT_EQ(IPCi_smTransport.recv(r, msg, IpcRecvRequest{0, 0, nullptr}), IPC_OK)
        << lastMessage();
    EXPECT_EQ(msg.body, r.smBuffer[0].addr + IPC_MSG_IMAGE_SIZE);  // in place
    EXPECT_EQ(std::string(static_cast<char *>(msg.body), msg.head.len), "alpha");
    // The mode turns to UPDATE while a buffer is held.
    EXPECT_EQ(r.smZeroCopyCtrl, static_cast<UINT32>(IPC_CONTROL_SM_ZERO_COPY_UPDATE));
    EXPECT_EQ(field(kOffNumBufUsed), 2u);  // still held
    ASSERT_EQ(send(3, "gamma"), IPC_OK);
    // Three buffers: alpha is held, and beta and gamma are queued.
    EXPECT_EQ(send(4, "delta"), IPC_ERROR);  // full: the held buffer is not free yet
    EXPECT_EQ(std::string(static_cast<char *>(msg.body), msg.head.len), "alpha");
    // This receive first gives back alpha's buffer, then holds beta's, leaving beta and gamma in
    // use.
    ASSERT_EQ(IPCi_smTransport.recv(r, msg, IpcRecvRequest{0, 0, nullptr}), IPC_OK)
        << lastMessage();
    EXPECT_EQ(msg.head.id, 2u);
    EXPECT_EQ(msg.body, r.smBuffer[1].addr + IPC_MSG_IMAGE_SIZE);
    EXPECT_EQ(field(kOffNumBufUsed), 2u);  // alpha's buffer given back, beta's held
    ASSERT_EQ(send(4, "delta"), IPC_OK);
    for (UINT32 want : {3u, 4u}) {
        ASSERT_EQ(IPCi_smTransport.recv(r, msg, IpcRecvRequest{0, 0, nullptr}), IPC_OK)
            << lastMessage();
        EXPECT_EQ(msg.head.id, want);
    }
    // Nothing more queued: the receive times out, and the held buffer is given back all the same.
    EXPECT_EQ(IPCi_smTransport.recv(r, msg, IpcRecvRequest{0, 0, nullptr}), IPC_TIMEOUT);
    EXPECT_EQ(lastMessage(), "semaphore pend failed, timeout (count)");
    EXPECT_EQ(field(kOffNumBufUsed), 0u);
    EXPECT_EQ(r.smZeroCopyCtrl, static_cast<UINT32>(IPC_CONTROL_SM_ZERO_COPY_RECV));
}

// A child process writes the bytes at `off` of the segment (as a misbehaving peer would).
void corruptFromAnotherProcess(key_t key, size_t off, UINT32 value) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int id = shmget(key, 0, 0);
        void *p = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void *>(-1);
        if (p == reinterpret_cast<void *>(-1)) _exit(1);
        std::memcpy(static_cast<UINT8 *>(p) + off, &value, 4);
        shmdt(p);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SmConduit, AHeaderCorruptedByAnotherProcessFailsWithoutStrayAccess) {
    struct Case {
        size_t off;
        UINT32 value;
        const char *what;
    };
    // Each case spoils one header field: a buffer count beyond the 4 made, an index outside 0 to
    // 3, and a negative count of used buffers.
    const Case cases[] = {
        {kOffTotalNumBufs, 100000, "totalNumBufs = 100000 (expected 4)"},
        {kOffWriteIndex, 4, "writeIndex = 4"},
        {kOffReadIndex, 0xFFFFFFF0u, "readIndex = 4294967280"},
        {kOffNumBufUsed, 0xFFFFFFFFu, "numBufUsed = -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh open for each case, because the TearDown at 1138 closes both entries and removes
        // the segment.
        ASSERT_EQ(openBoth(300, 4), IPC_OK) << lastMessage();
        ASSERT_EQ(send(1, "before"), IPC_OK);
        corruptFromAnotherProcess(key_.key(), c.off, c.value);
        // The send checks the header before touching any buffer.
        EXPECT_EQ(send(2, "after"), IPC_ERROR);
        EXPECT_NE(lastMessage().find(c.what), std::string::npos) << lastMessage();
        EXPECT_EQ(lastMessage().rfind("corrupt shared memory header (conduit smTest)", 0), 0u);
        UINT32 id = 0;
        std::string body;
        EXPECT_EQ(recv(id, body), IPC_ERROR);
        // A mutex value of 1 shows that the failing path released the semaphore, so later calls
        // are not blocked.
        EXPECT_EQ(semctl(semget(key_.key(), 0, 0), kMutexSem, GETVAL), 1);  // mutex given back
        TearDown();
    }
}

TEST_F(SmConduit, ABufferWithImpossibleLengthsIsDroppedAndTheNextMessageArrives) {
    ASSERT_EQ(openBoth(300, 4), IPC_OK) << lastMessage();
    // These go into buffers 0 and 1.
    ASSERT_EQ(send(1, "spoiled"), IPC_OK);
    ASSERT_EQ(send(2, "good"), IPC_OK);
    corruptFromAnotherProcess(key_.key(), kOffDataLen, 100000);  // buffer 0's stored length
    UINT32 id = 0;
    std::string body;
    EXPECT_EQ(recv(id, body), IPC_ERROR);
    // 7 is the length of "spoiled".
    EXPECT_EQ(lastMessage(),
              "corrupt shared memory buffer 0 (conduit smTest): stored length "
              "100000, body length 7 in a buffer of 300; message dropped");
    ASSERT_EQ(recv(id, body), IPC_OK) << lastMessage();
    EXPECT_EQ(id, 2u);
    // A body length beyond the stored length (image at the buffer's start, len at offset 72).
    ASSERT_EQ(send(3, "spoiled"), IPC_OK);
    corruptFromAnotherProcess(key_.key(), kHeaderSize + 2 * stride(300) + 72, 5000);
    EXPECT_EQ(recv(id, body), IPC_ERROR);
    EXPECT_NE(lastMessage().find("body length 5000"), std::string::npos) << lastMessage();
    // The spoiled message was dropped rather than left queued.
    EXPECT_EQ(recv(id, body), IPC_TIMEOUT);
}

TEST_F(SmConduit, ASenderInAnotherProcessWakesABlockedReceiver) {
    // A ring of 8 for 500 messages makes the sender wrap and the receiver block.
    ASSERT_EQ(openBoth(1000, 8), IPC_OK) << lastMessage();
    constexpr UINT32 kCount = 500;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child: a writer of its own, attached through the key.
        IPC_CONDUIT_STAT_t &w = entry(kWriter);
        // The inherited writer only detaches, so the segment stays; the child then attaches anew
        // through the key.
        IPCi_smTransport.close(w);
        define(kWriter, IPC_IO_OUTPUT, params(key_.key(), 1000, 8));
        if (IPCi_smTransport.open(w) != IPC_OK) _exit(2);
        for (UINT32 i = 0; i < kCount;) {
            std::string body = "child" + std::to_string(i);
            // "full" is retried after 100 µs; any other failure ends the child with code 3.
            UINT32 rc = send(i, body, 1000);
            if (rc == IPC_OK)
                ++i;
            else if (lastMessage().find("full") == std::string::npos)
                _exit(3);
            else
                usleep(100);
        }
        // _exit keeps the child's copy of the fixture from running SmKey's destructor on the
        // parent's segment.
        _exit(0);
    }
    for (UINT32 i = 0; i < kCount; ++i) {
        UINT32 id = 0;
        std::string body;
        // With no time limit the receive blocks until the child's send wakes it.
        ASSERT_EQ(recv(id, body, IPC_WAIT_FOREVER), IPC_OK) << lastMessage();
        ASSERT_EQ(id, i);
        ASSERT_EQ(body, "child" + std::to_string(i));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SmConduit, DumpShowsTheHeaderAndOnlyExistingBuffers) {
    ASSERT_EQ(openBoth(200, 3), IPC_OK) << lastMessage();
    ASSERT_EQ(send(5, "hello\n"), IPC_OK);
    UINT32 id = 0;
    std::string body;
    // After one send and one receive, both indexes are 1 and no buffer is used.
    ASSERT_EQ(recv(id, body), IPC_OK);
    char *text = nullptr;
    size_t size = 0;
    // open_memstream collects the dump in memory; text and size are final only after fclose.
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    IPC_CONDUIT_t h = kReader;
    EXPECT_EQ(ipc_smDump(out, &h), IPC_OK);
    std::fclose(out);
    std::string dump(text, size);
    std::free(text);
    const int semId = semget(key_.key(), 0, 0);
    std::string want =
        "sm->totalNumBufs    = 3\nsm->writeIndex      = 1\nsm->readIndex       = 1\n"
        "sm->semId           = " +
        std::to_string(semId) +
        "\n"
        "sm->mutexSemInd     = 0\nsm->countSemInd     = 1\n"
        "sm->waitForCountSem = 1\nsm->numBufUsed      = 0\n"
        "sm->sleepTime       = 10000\n";
    ASSERT_EQ(dump.substr(0, want.size()), want);
    std::string rest = dump.substr(want.size());
    // Buffer 0 starts with the image: id 5 (bytes 05 00 00 00) and the description's NULs.
    EXPECT_EQ(rest.substr(0, 19), "buffer[0].data = [.");
    // 182 = the 176-byte image + the 6-byte body "hello\n".
    EXPECT_NE(rest.find("] length = 182\nbuffer[1].data = ["), std::string::npos);
    EXPECT_NE(rest.find("buffer[2].data = "), std::string::npos);
    // Only the 3 buffers that exist are shown.
    EXPECT_EQ(rest.find("buffer[3]"), std::string::npos);
    // "] length = 182" is 14 characters, so the first newline follows it directly: the body's '\n'
    // was not printed raw.
    EXPECT_EQ(rest.find('\n'), rest.find("] length = 182") + 14);  // no raw newline from the data
    IPC_CONDUIT_t none = -1;
    EXPECT_EQ(ipc_smDump(stdout, &none), IPC_ERROR);
    EXPECT_EQ(lastMessage(), "ipc func failed because invlaid conduit index -1 received");
}

// The same conduit through the conduit table: "smIn" read by "reader" and written by "writer",
// and "smOut", a second record on the same key that "reader" writes, so that one process can
// send to itself.
class SmThroughTable : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ipcsm.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // The key is written raw as a number; both records share these fields, so both use the
        // same segment.
        std::string common =
            "type=\"sm\"\ndirection=\"uni\"\nkey=%d :" + std::to_string(key_.key()) +
            ";\nbufSize=%d :512;\nbufNum=%d :8;\n";
        // In a process named "reader", smIn is an input, and smOut, whose output is reader, is its
        // output, so the process can send to itself.
        std::ofstream(dir_ / "olmo.cfg") << "[IPC/conduit0]\nname=\"smIn\"\ninput=\"reader\"\n"
                                         << common << "output=%s :writer;\n\n"
                                         << "[IPC/conduit3]\nname=\"smOut\"\ninput=\"nobody\"\n"
                                         << common << "output=%s :reader;\n\n";
        // cfg_init reports success here as 1, not as IPC_OK.
        ASSERT_EQ(cfg_init((dir_ / "olmo.cfg").c_str()), 1u);
        ASSERT_EQ(ipc_init(const_cast<CHAR *>("reader")), IPC_OK) << lastMessage();
    }
    // The output closes first, then the input, which removes the segment; h > 0 skips handles
    // never opened or already reset to -1.
    void TearDown() override {
        for (IPC_CONDUIT_t h : {out_, in_})
            if (h > 0) ipc_close(&h);
        std::filesystem::remove_all(dir_);
    }

    // The body gets one byte more than the text; the header is zeroed before id and len are set.
    IPC_MSG_t *message(UINT32 id, const std::string &body) {
        IPC_MSG_t *msg = nullptr;
        EXPECT_EQ(ipc_allocMsg(&msg, static_cast<UINT32>(body.size() + 1)), IPC_OK);
        msg->head = IPC_HEAD_t{};
        msg->head.id = id;
        msg->head.len = static_cast<UINT32>(body.size());
        std::memcpy(msg->body, body.data(), body.size());
        return msg;
    }

    SmKey key_;
    std::filesystem::path dir_;
    IPC_CONDUIT_t in_ = -1;
    IPC_CONDUIT_t out_ = -1;
};

TEST_F(SmThroughTable, SendReceiveStatusFlushAndClose) {
    ASSERT_EQ(ipc_open(const_cast<CHAR *>("smIn"), &in_), IPC_OK) << lastMessage();
    ASSERT_EQ(ipc_open(const_cast<CHAR *>("smOut"), &out_), IPC_OK) << lastMessage();
    for (UINT32 i = 0; i < 3; ++i) {
        IPC_MSG_t *msg = message(40 + i, "body " + std::to_string(i));
        // smOut shares smIn's key, so these land in smIn's ring.
        ASSERT_EQ(ipc_send(&out_, msg, 100), IPC_OK) << lastMessage();
        mem_release(__LINE__, "test", msg);
    }
    IPC_CONDUIT_STAT_t st{};
    ASSERT_EQ(ipc_condStat(&in_, &st), IPC_OK);
    EXPECT_EQ(st.smNumBufUsed, 3u);
    EXPECT_EQ(st.smCntSemValue, 3u);
    EXPECT_EQ(st.smBuffSize, 512u);

    IPC_MSG_t got{};
    // A zeroed record has no body and no limit, so the transport allocates the body.
    ASSERT_EQ(ipc_recv(&in_, &got, 100), IPC_OK) << lastMessage();  // body allocated for us
    EXPECT_EQ(got.head.id, 40u);
    EXPECT_STREQ(got.head.from, "reader");
    EXPECT_STREQ(got.head.to, "nobody");
    EXPECT_EQ(std::string(static_cast<char *>(got.body), got.head.len), "body 0");
    mem_release(__LINE__, "test", got.body);

    // Zero-copy receive, then a flush that drops the rest without freeing lent bodies.
    ASSERT_EQ(ipc_ctrl(&in_, IPC_CONTROL_SM_ZERO_COPY_RECV), IPC_OK);
    got = IPC_MSG_t{};
    ASSERT_EQ(ipc_recv(&in_, &got, 100), IPC_OK) << lastMessage();
    EXPECT_EQ(got.head.id, 41u);
    EXPECT_EQ(ipc_ctrl(&in_, IPC_CONTROL_FLUSH), IPC_OK);
    ASSERT_EQ(ipc_condStat(&in_, &st), IPC_OK);
    EXPECT_EQ(st.smNumBufUsed, 0u);  // the flush's last receive gave the held buffer back too
    EXPECT_EQ(st.smCntSemValue, 0u);
    EXPECT_EQ(st.recvPassCnt, 3u);

    // Closing the output leaves the segment; closing the input removes it and the semaphores.
    ASSERT_EQ(ipc_close(&out_), IPC_OK);
    EXPECT_TRUE(key_.segmentExists());
    ASSERT_EQ(ipc_close(&in_), IPC_OK);
    EXPECT_FALSE(key_.segmentExists());
    EXPECT_FALSE(key_.semaphoresExist());
    in_ = out_ = -1;
}

TEST_F(SmThroughTable, TwoProcessesOnOneConduit) {
    // The writer starts its own table before the reader's segment exists, and opens once the
    // reader says so (the input creates the segment; an output only attaches).
    int ready[2];
    // A byte on this pipe tells the child that the parent's input has created the segment.
    ASSERT_EQ(pipe(ready), 0);
    constexpr UINT32 kCount = 300;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[1]);
        IPC_CONDUIT_t c = -1;
        char go = 0;
        // In a table started as "writer", smIn is an output, because its output is writer.
        if (ipc_init(const_cast<CHAR *>("writer")) != IPC_OK) _exit(2);
        // Blocks until the parent's byte arrives; end of file ends the child with code 6.
        if (read(ready[0], &go, 1) != 1) _exit(6);
        if (ipc_open(const_cast<CHAR *>("smIn"), &c) != IPC_OK) _exit(3);
        // Each 200-byte body is one letter chosen by i % 26: i = 27 gives 'b'.
        for (UINT32 i = 0; i < kCount;) {
            IPC_MSG_t *msg = message(i, std::string(200, static_cast<char>('a' + i % 26)));
            UINT32 rc = ipc_send(&c, msg, 1000);
            mem_release(__LINE__, "test", msg);
            if (rc == IPC_OK) {
                ++i;
            } else if (lastMessage().find("full") != std::string::npos) {
                usleep(200);
            } else {
                _exit(4);
            }
        }
        // The exit status also reports the result of the close.
        _exit(ipc_close(&c) == IPC_OK ? 0 : 5);
    }
    close(ready[0]);
    ASSERT_EQ(ipc_open(const_cast<CHAR *>("smIn"), &in_), IPC_OK) << lastMessage();
    // Sent only after the open has created the segment.
    ASSERT_EQ(write(ready[1], "g", 1), 1);
    close(ready[1]);
    std::vector<char> buf(512);
    for (UINT32 i = 0; i < kCount; ++i) {
        IPC_MSG_t got{};
        // The length given with the buffer caps the body at 512 bytes.
        got.head.len = static_cast<UINT32>(buf.size());
        got.body = buf.data();
        ASSERT_EQ(ipc_recv(&in_, &got, 5000), IPC_OK) << lastMessage();
        ASSERT_EQ(got.head.id, i);
        ASSERT_EQ(got.head.len, 200u);
        EXPECT_STREQ(got.head.from, "writer");
        ASSERT_EQ(std::string(buf.data(), 200), std::string(200, static_cast<char>('a' + i % 26)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SmThroughTable, AForkedChildLeavesItsParentsSegmentAlone) {
    // The child starts its own table, which closes the conduits it inherited: it detaches, but
    // the segment, the semaphores and the queued message stay the parent's.
    ASSERT_EQ(ipc_open(const_cast<CHAR *>("smIn"), &in_), IPC_OK) << lastMessage();
    ASSERT_EQ(ipc_open(const_cast<CHAR *>("smOut"), &out_), IPC_OK) << lastMessage();
    IPC_MSG_t *msg = message(7, "before the fork");
    // Queued before the fork, so the child inherits a conduit holding one message.
    ASSERT_EQ(ipc_send(&out_, msg, 100), IPC_OK) << lastMessage();
    mem_release(__LINE__, "test", msg);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit keeps the child from running the fixture's TearDown and SmKey's destructor, which
        // would otherwise close and remove the parent's objects.
        _exit(ipc_init(const_cast<CHAR *>("writer")) == IPC_OK ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(key_.segmentExists());
    EXPECT_TRUE(key_.semaphoresExist());
    IPC_MSG_t got{};
    // The message queued before the fork is still there for the parent.
    ASSERT_EQ(ipc_recv(&in_, &got, 100), IPC_OK) << lastMessage();
    EXPECT_EQ(got.head.id, 7u);
    EXPECT_EQ(std::string(static_cast<char *>(got.body), got.head.len), "before the fork");
    mem_release(__LINE__, "test", got.body);
    ASSERT_EQ(ipc_close(&out_), IPC_OK);
    ASSERT_EQ(ipc_close(&in_), IPC_OK);  // the parent owns them and removes them
    EXPECT_FALSE(key_.segmentExists());
    EXPECT_FALSE(key_.semaphoresExist());
    in_ = out_ = -1;
}

}  // namespace
