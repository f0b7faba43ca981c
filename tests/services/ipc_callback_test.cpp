// Conduit lists and ipc_select over udp, pipe and tcp inputs, and receive callbacks: their
// threads under load on udp, pipe and shared-memory conduits at once, registration errors and
// clean stops (also from inside a callback).
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc.hpp"
#include "ipc_fixture.h"
#include "ipc_internal.h"
#include "sys_internal.h"

namespace {

using namespace ipctest;
namespace fs = std::filesystem;

// Appended to every openAll set of records by default; without this section no callback thread can
// start, as NoThreadStartsWithoutTheBoardType shows, so every test that registers a callback
// depends on it.
const std::string kHardware = "[HARDWARE]\nmotherboard=\"PC1\"\n\n";

// A System V key of the test's own, removed with everything under it at the end.
class SmKey {
  public:
    // mkstemp makes a file name no other run uses, so the ftok key is the test's own; only the
    // name is kept, so the descriptor is closed at once, and failures are not checked here.
    SmKey() {
        char tmpl[] = "/tmp/ipccbtest.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path_ = tmpl;
        key_ = ftok(path_.c_str(), 'C');
    }
    // Removes the segment and the semaphore set under the key if either still exists, so conduits
    // left open by a failed test do not outlive it; the file goes last because ftok needed it.
    ~SmKey() {
        int shm = shmget(key_, 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        int sem = semget(key_, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
        unlink(path_.c_str());
    }
    SmKey(const SmKey &) = delete;
    SmKey &operator=(const SmKey &) = delete;
    key_t key() const { return key_; }

  private:
    std::string path_;
    key_t key_ = -1;
};

// Values starting with "%" are written raw by record(), so key, bufSize and bufNum reach the
// configuration as numbers. The largest body the load test sends, 996 bytes, plus the 176-byte
// header is 1172 bytes, which fits a 1200-byte buffer.
std::string smRecord(unsigned n, const std::string &name, const std::string &input,
                     const std::string &output, key_t key) {
    return record(n, {{"name", name},
                      {"input", input},
                      {"type", "sm"},
                      {"direction", "uni"},
                      {"key", "%d :" + std::to_string(key) + ";"},
                      {"bufSize", "%d :1200;"},
                      {"bufNum", "%d :64;"},
                      {"output", outputList(output)}});
}

class Conduits : public cfgtest::TempDir {
  protected:
    // Each test gets its own marker folder under the temporary directory, handed to
    // sysi_setMarkerDir before any conduit is opened.
    void SetUp() override {
        cfgtest::TempDir::SetUp();
        markers_ = path("markers").string();
        fs::create_directories(markers_);
        sysi_setMarkerDir(markers_.c_str());
        // As in a started process: callback threads start through the thread framework.
        ipci_setThreadStart(sys_setupThreads);
    }
    // The thread starter is reset first so that no later test inherits it. Then ipc_init under a
    // name no record uses starts a fresh table, closing the conduits this test opened, before
    // TempDir removes the folder that holds the fifo.
    void TearDown() override {
        ipci_setThreadStart(nullptr);
        std::string name = "nobody-at-all";
        ipc_init(name.data());
        cfgtest::TempDir::TearDown();
    }

    // Inputs udpIn, pipeIn, smIn read here and outputs udpOut, pipeOut, smOut towards them,
    // all open (a pipe's reader and writer open each other, so the writer opens in a thread).
    void openAll(const std::string &extra = kHardware) {
        // udpIn asks for port 0 so the kernel picks one; udpOut's port is replaced below once that
        // port is known. Each pair has "tester" as the input of one record and the output of the
        // other, so this one process is both ends.
        open(udpRecord(0, "udpIn", "tester", "other", 0) +
             udpRecord(1, "udpOut", "other", "tester", 1) +
             pathRecord(2, "pipeIn", "pipe", "tester", "other", path("cb.fifo").string()) +
             pathRecord(3, "pipeOut", "pipe", "other", "tester", path("cb.fifo").string()) +
             smRecord(4, "smIn", "tester", "other", key_.key()) +
             smRecord(5, "smOut", "other", "tester", key_.key()) +
             record(6, {{"name", "stdIn"},
                        {"input", "tester"},
                        {"type", "stdio"},
                        {"direction", "uni"},
                        {"output", outputList("other")}}) +
             extra);
        CHAR me[] = "tester";
        // Initialising as "tester" makes the records read by "tester" this process's inputs and
        // the others its outputs; udpOut is refused as "not an input conduit" in
        // RegistrationRules.
        ASSERT_EQ(ipc_init(me), IPC_OK) << ipcError();
        udpIn_ = openConduit("udpIn");
        // Reads back the port the kernel bound for udpIn and writes it into udpOut's settings
        // before udpOut opens, so the output sends to it.
        UINT32 port = ntohs(stat(udpIn_).sockAdr.sin_port);
        CHAR udpOutName[] = "udpOut";
        ASSERT_EQ(ipc_updateCond(udpOutName, nullptr, &port), IPC_OK);
        udpOut_ = openConduit("udpOut");
        std::thread reader([&] { pipeIn_ = openConduit("pipeIn"); });
        // The writer's open fails until the reader has made the pipe.
        for (int i = 0; i < 2000; ++i) {
            CHAR n[] = "pipeOut";
            if (ipc_open(n, &pipeOut_) == IPC_OK) break;
            std::this_thread::yield();
        }
        // pipeIn_ is written by the thread, so the join must come before anything reads it.
        reader.join();
        // Checks that one of the tries above succeeded; after 2000 failed tries pipeOut_ is still
        // -1 and this status call fails.
        ASSERT_EQ(stat(pipeOut_).state, IPC_CONDUIT_OPEN) << ipcError();
        smIn_ = openConduit("smIn");
        smOut_ = openConduit("smOut");
        stdIn_ = openConduit("stdIn");
    }

    // EXPECT rather than ASSERT so that the helper can return a value; a failed open gives -1,
    // which later calls then refuse.
    IPC_CONDUIT_t openConduit(const std::string &name) {
        IPC_CONDUIT_t h = -1;
        std::string n = name;
        EXPECT_EQ(ipc_open(n.data(), &h), IPC_OK) << name << ": " << ipcError();
        return h;
    }

    // Msg fills the body with seed + i * 7, where the seed is the id cut to 8 bits, and Seen::cb
    // checks that pattern. For example, id 258 gives seed 2, so byte 3 is 23. The send waits up to
    // 2000.
    static UINT32 sendId(IPC_CONDUIT_t out, UINT32 id, UINT32 bodyLen) {
        Msg m(bodyLen, static_cast<UINT8>(id));
        m->head.id = id;
        return ipc_send(&out, m.get(), 2000);
    }

    SmKey key_;
    std::string markers_;
    // All handles stay -1 until openAll opens them.
    IPC_CONDUIT_t udpIn_ = -1, udpOut_ = -1, pipeIn_ = -1, pipeOut_ = -1, smIn_ = -1, smOut_ = -1,
                  stdIn_ = -1;
};

using ConduitLists = Conduits;

TEST_F(ConduitLists, SetClearAndTest) {
    IPC_CONDUIT_LIST_t list;
    ASSERT_EQ(ipc_conduitZero(list), IPC_OK);
    for (IPC_CONDUIT_t h : list) EXPECT_EQ(h, -1);
    IPC_CONDUIT_t three = 3, five = 5;
    // Set puts a handle into the first free slot: 3 goes to slot 0 and 5 to slot 1.
    ASSERT_EQ(ipc_conduitSet(&three, list), IPC_OK);
    ASSERT_EQ(ipc_conduitSet(&five, list), IPC_OK);
    EXPECT_EQ(list[0], 3);
    EXPECT_EQ(list[1], 5);
    // A handle already in the list is refused, and the list is left as it was.
    EXPECT_EQ(ipc_conduitSet(&three, list), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "conduit3 already set for this list");
    // Slots 2 to 7 take 10 to 15, so the list holds eight handles and the ninth is refused.
    for (IPC_CONDUIT_t h = 10; h < 16; ++h) ASSERT_EQ(ipc_conduitSet(&h, list), IPC_OK);
    IPC_CONDUIT_t ninth = 20;
    EXPECT_EQ(ipc_conduitSet(&ninth, list), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "conduit20 could not be set for the list");
    UINT32 isSet = 7;
    // isSet is preset to 7 so that both answers are seen to overwrite it.
    ASSERT_EQ(ipc_conduitIsSet(&five, list, &isSet), IPC_OK);
    EXPECT_EQ(isSet, 1u);
    ASSERT_EQ(ipc_conduitIsSet(&ninth, list, &isSet), IPC_OK);
    EXPECT_EQ(isSet, 0u);

    // A handle held twice (written directly): a clear frees the first slot only.
    ipc_conduitZero(list);
    // Direct writes go around the duplicate check of ipc_conduitSet.
    list[2] = 3;
    list[4] = 3;
    ASSERT_EQ(ipc_conduitClr(&three, list), IPC_OK);
    EXPECT_EQ(list[2], -1);
    EXPECT_EQ(list[4], 3);
    // After the zeroing, 5 is in no slot, so there is nothing to clear.
    EXPECT_EQ(ipc_conduitClr(&five, list), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "conduit5 could not be cleared from list");

    struct Case {
        UINT32 rc;
        std::string message;
    };
    // The elements of a braced initializer list are evaluated in order, so the module's error line
    // ends up holding the message of the fourth call.
    const std::vector<Case> nulls = {
        {ipc_conduitZero(nullptr), "zero list called with null pointer"},
        {ipc_conduitSet(&three, nullptr), "conduit3 set called with null pointer"},
        {ipc_conduitClr(&three, nullptr), "conduit3 clear called with null pointer"},
        {ipc_conduitIsSet(&three, nullptr, &isSet), "conduit3 IsSet called with null pointer"},
    };
    (void)nulls;  // each call above stored its line in turn; check the last and the codes
    for (const Case &c : nulls) EXPECT_EQ(c.rc, IPC_ERROR) << c.message;
    EXPECT_EQ(ipcMessage(), "conduit3 IsSet called with null pointer");
}

TEST_F(Conduits, SelectKeepsTheConduitsWithInput) {
    openAll();
    IPC_CONDUIT_LIST_t list;
    ipc_conduitZero(list);
    ipc_conduitSet(&udpIn_, list);
    ipc_conduitSet(&pipeIn_, list);
    // A zero timeout only polls, and nothing has been sent yet.
    EXPECT_EQ(ipc_select(list, 0), IPC_TIMEOUT);
    EXPECT_EQ(ipcMessage(), " os call \"select\" timed out");
    EXPECT_EQ(list[0], udpIn_);  // a time-out leaves the list as it was

    ASSERT_EQ(sendId(udpOut_, 1, 10), IPC_OK) << ipcError();
    ASSERT_EQ(ipc_select(list, 2000), IPC_OK) << ipcError();
    EXPECT_EQ(list[0], udpIn_);
    // select rewrites the list in place: a slot whose conduit has no input becomes -1, and a ready
    // one keeps its position.
    EXPECT_EQ(list[1], -1);
    RecvMsg r;
    // Timeout 0 is enough because select has already reported data on udpIn.
    ASSERT_EQ(ipc_recv(&udpIn_, &r.m, 0), IPC_OK);

    // Both at once; the slots keep their places.
    ipc_conduitZero(list);
    // Slots that are not next to each other show that select keeps positions rather than packing
    // the ready handles together.
    list[3] = udpIn_;
    list[6] = pipeIn_;
    ASSERT_EQ(sendId(pipeOut_, 2, 10), IPC_OK) << ipcError();
    ASSERT_EQ(sendId(udpOut_, 3, 10), IPC_OK) << ipcError();
    // The udp body datagram may trail its header; both are there once the pipe is.
    ASSERT_EQ(ipc_select(list, IPC_WAIT_FOREVER), IPC_OK) << ipcError();
    // Both slots are armed again on each pass, because select clears the ones that are not ready;
    // at most 1000 passes.
    for (int i = 0; i < 1000 && (list[3] == -1 || list[6] == -1); ++i) {
        list[3] = udpIn_;
        list[6] = pipeIn_;
        ASSERT_EQ(ipc_select(list, 2000), IPC_OK);
    }
    EXPECT_EQ(list[3], udpIn_);
    EXPECT_EQ(list[6], pipeIn_);
    for (int i : {0, 1, 2, 4, 5, 7}) EXPECT_EQ(list[i], -1);
    // Releases the body received at 201 and resets the length limit, so the next receive lets the
    // layer allocate again.
    r.drop();
    ASSERT_EQ(ipc_recv(&pipeIn_, &r.m, 0), IPC_OK);
    EXPECT_EQ(r.m.head.id, 2u);
    r.drop();
    // 1000 rather than 0 because the udp body may still be on its way.
    ASSERT_EQ(ipc_recv(&udpIn_, &r.m, 1000), IPC_OK);
    EXPECT_EQ(r.m.head.id, 3u);
}

TEST_F(Conduits, SelectRefusesWhatItCannotWaitOn) {
    openAll();
    IPC_CONDUIT_t closedOne = udpIn_;
    struct Case {
        IPC_CONDUIT_t handle;
        std::string message;
    };
    // Shared memory and stdio conduits have no descriptor for select; an output cannot be waited
    // on; 600 is not a conduit at all.
    const std::vector<Case> cases = {
        {smIn_, "conduit5 type not supported for select()"},
        {stdIn_, "conduit7 type not supported for select()"},
        {udpOut_, "conduit2 is not an input => not supported for select()"},
        {600, "could not get status of conduit600"},
    };
    // Each case pairs the good pipe input with one bad handle: the whole call fails, and neither
    // slot is changed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        IPC_CONDUIT_LIST_t list;
        ipc_conduitZero(list);
        list[0] = pipeIn_;
        list[1] = c.handle;
        EXPECT_EQ(ipc_select(list, 0), IPC_ERROR);
        EXPECT_EQ(ipcMessage(), c.message);
        EXPECT_EQ(list[0], pipeIn_);
        EXPECT_EQ(list[1], c.handle);
    }
    // Closes udpIn through the copy; the select below then refuses a handle that exists but is not
    // open.
    ASSERT_EQ(ipc_close(&closedOne), IPC_OK);
    IPC_CONDUIT_LIST_t list;
    ipc_conduitZero(list);
    list[0] = closedOne;
    EXPECT_EQ(ipc_select(list, 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "conduit1 has to be in open state to receive events");
}

TEST_F(Conduits, SelectOnATcpInputSeesConnectionsAndMessages) {
    // tcpIn listens on a port the kernel picks; tcpOut's placeholder port is replaced once the
    // real one is read at 286.
    open(record(0, {{"name", "tcpIn"},
                    {"input", "tester"},
                    {"type", "tcp"},
                    {"direction", "uni"},
                    {"ipAddr", "127.0.0.1"},
                    {"port", "0"},
                    {"options", "NONE"},
                    {"output", outputList("other")}}) +
         record(1, {{"name", "tcpOut"},
                    {"input", "other"},
                    {"type", "tcp"},
                    {"direction", "uni"},
                    {"ipAddr", "127.0.0.1"},
                    {"port", "1"},
                    {"options", "NONE"},
                    {"output", outputList("tester")}}));
    CHAR me[] = "tester", outName[] = "tcpOut";
    ASSERT_EQ(ipc_init(me), IPC_OK);
    IPC_CONDUIT_t in = openConduit("tcpIn");
    IPC_CONDUIT_LIST_t list;
    ipc_conduitZero(list);
    list[0] = in;
    EXPECT_EQ(ipc_select(list, 0), IPC_ERROR);  // listening only: not open yet
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // The listening socket's descriptor from the status gives the bound port through getsockname.
    getsockname(stat(in).sd, reinterpret_cast<sockaddr *>(&a), &alen);
    UINT32 port = ntohs(a.sin_port);
    ASSERT_EQ(ipc_updateCond(outName, nullptr, &port), IPC_OK);
    IPC_CONDUIT_t out = openConduit("tcpOut");
    // The first connect may report a time-out while the connection is still pending; only an error
    // stops the test.
    ASSERT_NE(ipc_connect(&out), IPC_ERROR);
    ASSERT_EQ(ipc_accept(&in, 2000), IPC_OK) << ipcError();
    while (ipc_connect(&out) == IPC_TIMEOUT) std::this_thread::yield();
    list[0] = in;
    // Connected but with nothing sent: a time-out, not an error, so the input is now open and can
    // be waited on.
    EXPECT_EQ(ipc_select(list, 0), IPC_TIMEOUT);
    ASSERT_EQ(sendId(out, 5, 100), IPC_OK) << ipcError();
    list[0] = in;
    ASSERT_EQ(ipc_select(list, 2000), IPC_OK);
    EXPECT_EQ(list[0], in);
    RecvMsg r;
    ASSERT_EQ(ipc_recv(&in, &r.m, 0), IPC_OK) << ipcError();
    EXPECT_EQ(r.m.head.id, 5u);
}

// ---- Callbacks ---------------------------------------------------------------------------------

// What a callback saw: ids in order, counted under a mutex that the test waits on.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<UINT32> ids;
    // The AND of every callback's checks; it starts true and only ever turns false.
    bool bodiesOk = true;
    bool releaseBody = false;  // the layer allocated the body: the callback releases it
    // The handle each call must receive; set by the test before registration.
    IPC_CONDUIT_t expectedHandle = -1;

    // Runs on the conduit's callback thread. It checks the arguments and the body pattern written
    // by sendId before taking the lock, and it stops comparing at the first wrong byte.
    static void cb(IPC_CONDUIT_t *conduit, IPC_MSG_t *msg, UINT32 timeout, void *data) {
        auto *s = static_cast<Seen *>(data);
        bool ok = timeout == IPC_WAIT_FOREVER && conduit != nullptr &&
                  *conduit == s->expectedHandle && msg->body != nullptr;
        const auto *b = static_cast<const UINT8 *>(msg->body);
        for (UINT32 i = 0; ok && i < msg->head.len; ++i)
            ok = b[i] == static_cast<UINT8>(static_cast<UINT8>(msg->head.id) + i * 7);
        // Frees a body the layer allocated and sets it to null, so the next receive into the same
        // record allocates again.
        if (s->releaseBody && msg->body != nullptr) {
            mem_release(__LINE__, "test", msg->body);
            msg->body = nullptr;
        }
        // The lock guards ids and bodiesOk against the test thread; notify_all wakes waitFor.
        std::lock_guard<std::mutex> lock(s->m);
        s->ids.push_back(msg->head.id);
        s->bodiesOk = s->bodiesOk && ok;
        s->cv.notify_all();
    }
    // Gives up after 20 seconds and returns false, so the caller's ASSERT can report how many
    // arrived.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return ids.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return ids.size();
    }
};

TEST_F(Conduits, CallbacksUnderLoadOnUdpPipeAndSharedMemory) {
    openAll();
    ASSERT_EQ(ipc_ctrl(&udpOut_, IPC_CONTROL_CONTIGUOUS_ON), IPC_OK);
    ASSERT_EQ(ipc_ctrl(&udpIn_, IPC_CONTROL_CONTIGUOUS_ON), IPC_OK);
    // The larger socket buffer gives the burst of datagrams room while the callback catches up.
    ASSERT_EQ(ipc_ctrl(&udpIn_, IPC_CONTROL_SET_UDP_SOCKBUF_128K), IPC_OK);
    // udp receives into a buffer of ours, the pipe with bodies from the layer, sm into ours.
    IPC_MSG_t *udpMsg = nullptr, *smMsg = nullptr;
    ASSERT_EQ(ipc_allocMsg(&udpMsg, 1000), IPC_OK);
    ASSERT_EQ(ipc_allocMsg(&smMsg, 1000), IPC_OK);
    IPC_MSG_t pipeMsg;
    // Zeroed, so the body is null and the length limit is 0: the layer allocates each pipe body,
    // and pipeSeen.releaseBody frees it.
    std::memset(static_cast<void *>(&pipeMsg), 0, sizeof pipeMsg);
    Seen udpSeen, pipeSeen, smSeen;
    udpSeen.expectedHandle = udpIn_;
    pipeSeen.expectedHandle = pipeIn_;
    pipeSeen.releaseBody = true;
    smSeen.expectedHandle = smIn_;
    CHAR udpName[] = "udpCb", pipeName[] = "pipeCb", smName[] = "smCb";
    // The callback record holds a name, the function, the message record to receive into, and the
    // pointer handed back as data.
    IPC_CB_t udpCb{udpName, Seen::cb, udpMsg, &udpSeen};
    IPC_CB_t pipeCb{pipeName, Seen::cb, &pipeMsg, &pipeSeen};
    IPC_CB_t smCb{smName, Seen::cb, smMsg, &smSeen};
    ASSERT_EQ(ipc_reg(&udpIn_, &udpCb), IPC_OK) << ipcError();
    ASSERT_EQ(ipc_reg(&pipeIn_, &pipeCb), IPC_OK) << ipcError();
    ASSERT_EQ(ipc_reg(&smIn_, &smCb), IPC_OK) << ipcError();
    // A successful registration leaves a thread id in the conduit's status, and the unregistration
    // at 389 clears it.
    EXPECT_NE(stat(udpIn_).tid, pthread_t{});

    // One sending thread per output conduit; each keeps at most `window` messages unanswered so
    // that no datagram is dropped for want of room.
    constexpr UINT32 kMessages = 2000;
    constexpr size_t kWindow = 32;
    std::atomic<bool> sendsOk{true};
    // id - count never wraps, because count cannot exceed the id - 1 messages already sent. With
    // 10 seen, ids up to 42 go out before the sender yields. Bodies are id % 997 bytes, so 0 to
    // 996 bytes.
    auto sender = [&](IPC_CONDUIT_t out, Seen &seen) {
        for (UINT32 id = 1; id <= kMessages; ++id) {
            while (id - seen.count() > kWindow) std::this_thread::yield();
            if (sendId(out, id, id % 997) != IPC_OK) sendsOk = false;
        }
    };
    // The three senders run at the same time, so all three callback threads work at once.
    std::thread a(sender, udpOut_, std::ref(udpSeen));
    std::thread b(sender, pipeOut_, std::ref(pipeSeen));
    std::thread c(sender, smOut_, std::ref(smSeen));
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(sendsOk);
    for (Seen *s : {&udpSeen, &pipeSeen, &smSeen}) {
        ASSERT_TRUE(s->waitFor(kMessages)) << s->count();
        std::lock_guard<std::mutex> lock(s->m);
        EXPECT_TRUE(s->bodiesOk);
        // Each conduit delivers every id exactly once and in the order sent.
        for (UINT32 i = 0; i < kMessages; ++i) ASSERT_EQ(s->ids[i], i + 1);
    }
    // A null callback stops the thread of each input.
    for (IPC_CONDUIT_t *h : {&udpIn_, &pipeIn_, &smIn_}) EXPECT_EQ(ipc_reg(h, nullptr), IPC_OK);
    EXPECT_EQ(stat(udpIn_).tid, pthread_t{});
    // Stopped: nothing more is taken from the conduit.
    ASSERT_EQ(sendId(udpOut_, 77, 5), IPC_OK);
    RecvMsg r;
    r.m.head.len = 0;
    // The plain receive gets 77, so the stopped thread no longer takes messages from udpIn.
    ASSERT_EQ(ipc_recv(&udpIn_, &r.m, 2000), IPC_OK) << ipcError();
    EXPECT_EQ(r.m.head.id, 77u);
    EXPECT_EQ(udpSeen.count(), kMessages);
    // The message records are freed only after their threads have stopped using them.
    mem_release(__LINE__, "test", udpMsg);
    mem_release(__LINE__, "test", smMsg);
}

// One thread waits on the udp and pipe inputs with ipc_select while a callback thread serves the
// shared-memory input, which has no descriptor to wait on.
TEST_F(Conduits, SelectAndASharedMemoryCallbackServeThreeConduitsAtOnce) {
    openAll();
    ASSERT_EQ(ipc_ctrl(&udpIn_, IPC_CONTROL_SET_UDP_SOCKBUF_128K), IPC_OK);
    IPC_MSG_t *smMsg = nullptr;
    ASSERT_EQ(ipc_allocMsg(&smMsg, 1000), IPC_OK);
    Seen smSeen;
    smSeen.expectedHandle = smIn_;
    // A registration with no name is accepted.
    IPC_CB_t smCb{nullptr, Seen::cb, smMsg, &smSeen};
    ASSERT_EQ(ipc_reg(&smIn_, &smCb), IPC_OK) << ipcError();
    constexpr UINT32 kRounds = 50;
    std::atomic<bool> sendsOk{true};
    // One thread sends ids 1 to 50 to each output in turn, with 40-byte bodies.
    std::thread sender([&] {
        for (UINT32 id = 1; id <= kRounds; ++id)
            for (IPC_CONDUIT_t out : {udpOut_, pipeOut_, smOut_})
                if (sendId(out, id, 40) != IPC_OK) sendsOk = false;
    });
    UINT32 udpCount = 0, pipeCount = 0;
    bool selectOk = true;
    // Runs until both counts reach 50, or until a select fails or waits 5 seconds with no input.
    while (selectOk && (udpCount < kRounds || pipeCount < kRounds)) {
        IPC_CONDUIT_LIST_t list;
        // The list is rebuilt on every pass because the last select cleared the slots that were
        // not ready.
        ipc_conduitZero(list);
        ipc_conduitSet(&udpIn_, list);
        ipc_conduitSet(&pipeIn_, list);
        selectOk = ipc_select(list, 5000) == IPC_OK;
        for (IPC_CONDUIT_t h : list) {
            if (h == -1) continue;
            RecvMsg r;
            IPC_CONDUIT_t c = h;
            // A failed receive is skipped without counting; the next pass selects again.
            if (ipc_recv(&c, &r.m, 2000) != IPC_OK) continue;
            // One counter per input, because each conduit must deliver its ids 1, 2, 3, … in order
            // on its own.
            UINT32 &count = h == udpIn_ ? udpCount : pipeCount;
            EXPECT_EQ(r.m.head.id, count + 1);
            ++count;
        }
    }
    sender.join();
    EXPECT_TRUE(selectOk);
    EXPECT_TRUE(sendsOk);
    EXPECT_EQ(udpCount, kRounds);
    EXPECT_EQ(pipeCount, kRounds);
    // The select loop knows nothing of the callback, which may still be behind, so the test waits
    // for it.
    ASSERT_TRUE(smSeen.waitFor(kRounds));
    // The thread is stopped before the ids are read under the lock, so the list no longer changes.
    EXPECT_EQ(ipc_reg(&smIn_, nullptr), IPC_OK);
    std::lock_guard<std::mutex> lock(smSeen.m);
    EXPECT_TRUE(smSeen.bodiesOk);
    for (UINT32 i = 0; i < kRounds; ++i) EXPECT_EQ(smSeen.ids[i], i + 1);
    mem_release(__LINE__, "test", smMsg);
}

TEST_F(Conduits, RegistrationRules) {
    openAll();
    Seen seen;
    seen.expectedHandle = udpIn_;
    IPC_MSG_t *msg = nullptr;
    ASSERT_EQ(ipc_allocMsg(&msg, 100), IPC_OK);
    IPC_CB_t cb{nullptr, Seen::cb, msg, &seen};
    IPC_CONDUIT_t none = -1;
    struct Case {
        IPC_CONDUIT_t *handle;
        IPC_CB_t *cb;
        std::string message;
    };
    // Refused are an index of -1, an output conduit, and a null callback on a conduit that has no
    // thread yet.
    const std::vector<Case> refused = {
        {&none, &cb, "ipc func failed because invlaid conduit index -1 received"},
        {&udpOut_, &cb, "ipc_reg failed, udpOut is not an input conduit"},
        {&udpIn_, nullptr, "ipc_reg failed, the callback thread id is = 0"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ipc_reg(c.handle, c.cb), IPC_ERROR);
        EXPECT_EQ(ipcMessage(), c.message);
    }
    ASSERT_EQ(ipc_reg(&udpIn_, &cb), IPC_OK) << ipcError();
    // The registration stores the caller's message record in the conduit's status.
    EXPECT_EQ(stat(udpIn_).callback.message, msg);
    // A second registration is refused while the first thread runs.
    EXPECT_EQ(ipc_reg(&udpIn_, &cb), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_reg failed, the callback thread exists");
    ASSERT_EQ(sendId(udpOut_, 1, 30), IPC_OK);
    ASSERT_TRUE(seen.waitFor(1));
    ASSERT_EQ(ipc_reg(&udpIn_, nullptr), IPC_OK);
    ASSERT_EQ(ipc_reg(&udpIn_, &cb), IPC_OK) << ipcError();  // a new registration after the stop
    ASSERT_EQ(sendId(udpOut_, 2, 30), IPC_OK);
    ASSERT_TRUE(seen.waitFor(2));
    ASSERT_EQ(ipc_reg(&udpIn_, nullptr), IPC_OK);
    EXPECT_TRUE(seen.bodiesOk);
    // A conduit that is not open.
    ASSERT_EQ(ipc_close(&udpIn_), IPC_OK);
    EXPECT_EQ(ipc_reg(&udpIn_, &cb), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc func failed because \"udpIn\" is not in open state");
    // Freed only after the last thread using it was stopped at 484.
    mem_release(__LINE__, "test", msg);
}

TEST_F(Conduits, NoThreadStartsWithoutTheBoardType) {
    openAll("");
    IPC_MSG_t *msg = nullptr;
    ASSERT_EQ(ipc_allocMsg(&msg, 100), IPC_OK);
    Seen seen;
    IPC_CB_t cb{nullptr, Seen::cb, msg, &seen};
    // Without the hardware section the thread framework cannot start the thread, so the
    // registration fails.
    EXPECT_EQ(ipc_reg(&udpIn_, &cb), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "could not spawn  ipci_callbackThread()");
    EXPECT_EQ(stat(udpIn_).tid, pthread_t{});
    // With no thread ever started, unregistering is refused too.
    EXPECT_EQ(ipc_reg(&udpIn_, nullptr), IPC_ERROR);
    mem_release(__LINE__, "test", msg);
}

// A callback that unregisters itself: its thread ends once the callback returns.
struct SelfStop {
    std::atomic<int> calls{0};
    // The sentinel differs from IPC_OK, so the test sees whether the callback's own call stored
    // its result.
    std::atomic<UINT32> rc{0xffffffffu};
    std::atomic<bool> done{false};
    // Unregisters its own conduit from inside its own thread.
    static void cb(IPC_CONDUIT_t *conduit, IPC_MSG_t *, UINT32, void *data) {
        auto *s = static_cast<SelfStop *>(data);
        ++s->calls;
        // rc is stored before done is set; both are sequentially consistent atomics, so a test
        // that sees done also sees rc.
        s->rc = ipc_reg(conduit, nullptr);
        s->done = true;
    }
};

TEST_F(Conduits, ACallbackMayStopItsOwnThread) {
    openAll();
    IPC_MSG_t *msg = nullptr;
    ASSERT_EQ(ipc_allocMsg(&msg, 100), IPC_OK);
    SelfStop s;
    IPC_CB_t cb{nullptr, SelfStop::cb, msg, &s};
    ASSERT_EQ(ipc_reg(&pipeIn_, &cb), IPC_OK) << ipcError();
    ASSERT_EQ(sendId(pipeOut_, 1, 10), IPC_OK);
    while (!s.done) std::this_thread::yield();
    EXPECT_EQ(s.rc.load(), IPC_OK);
    // The second message stays in the pipe for the next reader.
    ASSERT_EQ(sendId(pipeOut_, 2, 10), IPC_OK);
    RecvMsg r;
    // The plain receive gets message 2, so the stopped thread did not read it.
    ASSERT_EQ(ipc_recv(&pipeIn_, &r.m, 2000), IPC_OK);
    EXPECT_EQ(r.m.head.id, 2u);
    EXPECT_EQ(s.calls.load(), 1);
    // A conduit stopped from inside its callback can be registered again.
    ASSERT_EQ(ipc_reg(&pipeIn_, &cb), IPC_OK) << ipcError();
    // Reset before message 3, so that the spin below waits for the new call.
    s.done = false;
    ASSERT_EQ(sendId(pipeOut_, 3, 10), IPC_OK);
    while (!s.done) std::this_thread::yield();
    EXPECT_EQ(s.calls.load(), 2);
    mem_release(__LINE__, "test", msg);
}

}  // namespace
