// Fuzz target for the receive side of a udp conduit: arbitrary datagrams from the network into
// an input conduit, received in every mode (block-wise or contiguous; body allocated or in the
// caller's buffer; with or without a limit). Every message that is received is sent again on an
// output conduit towards the same input and must arrive unchanged.
//
// Input: MODE, then datagrams as LEN-LO LEN-HI BYTES... (at most 16 datagrams, 60000 bytes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg.h"
#include "ipc_internal.h"
#include "mem.h"

namespace {

struct Setup {
    IPC_CONDUIT_t in = -1;
    IPC_CONDUIT_t out = -1;
    int raw = -1;
    sockaddr_in to{};
};

void die(const char *what) {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    std::fprintf(stderr, "%s: %s\n", what, text != nullptr ? text : "");
    std::abort();
}

Setup &setup() {
    static Setup s = [] {
        Setup st;
        char folder[] = "/tmp/ipc_udp_fuzz.XXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        const std::string file = std::string(folder) + "/fuzz.cfg";
        const char text[] =
            "[IPC/conduit0]\nname=\"fuzzIn\"\ninput=\"fuzzer\"\ntype=\"udp\"\ndirection=\"uni\"\n"
            "ipAddr=\"127.0.0.1\"\nport=\"0\"\noptions=\"NONE\"\noutput=%s :other;\n\n"
            "[IPC/conduit1]\nname=\"fuzzOut\"\ninput=\"other\"\ntype=\"udp\"\ndirection=\"uni\"\n"
            "ipAddr=\"127.0.0.1\"\nport=\"1\"\noptions=\"NONE\"\noutput=%s :fuzzer;\n\n";
        FILE *f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) std::abort();
        std::fwrite(text, 1, sizeof text - 1, f);
        std::fclose(f);
        if (cfg_init(file.c_str()) != CFG_OK) std::abort();
        CHAR me[] = "fuzzer", inName[] = "fuzzIn", outName[] = "fuzzOut";
        if (ipc_init(me) != IPC_OK) die("ipc_init");
        if (ipc_open(inName, &st.in) != IPC_OK) die("open in");
        ipc_ctrl(&st.in, IPC_CONTROL_SET_UDP_SOCKBUF_128K);
        IPC_CONDUIT_STAT_t s;
        ipc_condStat(&st.in, &s);
        UINT32 port = ntohs(s.sockAdr.sin_port);
        if (ipc_updateCond(outName, nullptr, &port) != IPC_OK) die("update");
        if (ipc_open(outName, &st.out) != IPC_OK) die("open out");
        st.raw = socket(AF_INET, SOCK_DGRAM, 0);
        st.to = s.sockAdr;
        IPCi_udpBlockWaitMs = 0;  // a missing body block fails at once
        unlink(file.c_str());
        rmdir(folder);
        return st;
    }();
    return s;
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// Takes every datagram still queued on the input's socket.
void drain(Setup &st) {
    IPC_CONDUIT_STAT_t s;
    ipc_condStat(&st.in, &s);
    static uint8_t junk[70000];
    while (recv(s.sd, junk, sizeof junk, MSG_DONTWAIT) >= 0) {
    }
}

// A copy of a received message in a block of its own.
IPC_MSG_t *keep(const IPC_MSG_t &got) {
    IPC_MSG_t *copy = nullptr;
    if (ipc_allocMsg(&copy, got.head.len != 0 ? got.head.len : 1) != IPC_OK) std::abort();
    copy->head = got.head;
    if (got.head.len > 0) std::memcpy(copy->body, got.body, got.head.len);
    return copy;
}

// Sends the message again and compares what arrives with what was sent.
void roundTrip(Setup &st, IPC_MSG_t *m, bool contiguous) {
    ipc_ctrl(&st.out, contiguous ? IPC_CONTROL_CONTIGUOUS_ON : IPC_CONTROL_CONTIGUOUS_OFF);
    check(ipc_send(&st.out, m, 0) == IPC_OK, "resend");
    IPC_MSG_t back;
    std::memset(static_cast<void *>(&back), 0, sizeof back);
    UINT32 rc = ipc_recv(&st.in, &back, 0);
    check(rc == IPC_OK, "receive of the resent message");
    const IPC_HEAD_t &h = m->head;  // as sent, with the stamps of the send
    check(back.head.id == h.id && back.head.len == h.len && back.head.rsp == h.rsp &&
              std::memcmp(back.head.desc, h.desc, sizeof h.desc) == 0 &&
              std::memcmp(back.head.to, h.to, sizeof h.to) == 0 &&
              std::memcmp(back.head.from, h.from, sizeof h.from) == 0 &&
              back.head.sentCycles == h.sentCycles && back.head.sentCpu == h.sentCpu,
          "header round trip");
    check(h.len == 0 || std::memcmp(back.body, m->body, h.len) == 0, "body round trip");
    if (back.body != nullptr) mem_release(__LINE__, "fuzz", back.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    Setup &st = setup();
    const uint8_t mode = data[0];
    const bool contiguous = mode & 1;
    const bool buffer = mode & 2;
    const UINT32 limit = (mode & 4) ? 64 + (mode >> 3) * 16 : 0;
    ipc_ctrl(&st.in, contiguous ? IPC_CONTROL_CONTIGUOUS_ON : IPC_CONTROL_CONTIGUOUS_OFF);

    size_t at = 1;
    int sent = 0;
    while (at + 2 <= size && sent < 16) {
        size_t n = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        if (n > size - at) n = size - at;
        sendto(st.raw, data + at, n, 0, reinterpret_cast<const sockaddr *>(&st.to), sizeof st.to);
        at += n;
        ++sent;
    }

    static uint8_t room[IPC_MAX_CONTIGUOUS_BODY + 64];
    IPC_MSG_t *received[17];
    int kept = 0;
    for (int i = 0; i < sent + 1; ++i) {
        IPC_MSG_t msg;
        std::memset(static_cast<void *>(&msg), 0, sizeof msg);
        msg.head.len = buffer ? (limit != 0 ? limit : static_cast<UINT32>(sizeof room)) : limit;
        msg.body = buffer ? room : nullptr;
        UINT32 rc = ipc_recv(&st.in, &msg, 0);
        if (rc == IPC_TIMEOUT) break;
        if (rc != IPC_OK) {
            check(buffer ? msg.body == room : msg.body == nullptr, "body after a failure");
            continue;
        }
        if (limit != 0) check(msg.head.len <= limit, "limit");
        check(msg.head.len == 0 || msg.body != nullptr, "body present");
        // A contiguous message of the largest size goes out block-wise; it is not sent back.
        if (!contiguous || msg.head.len + IPC_MSG_IMAGE_SIZE < IPC_BLOCK_SIZE)
            received[kept++] = keep(msg);
        if (!buffer && msg.body != nullptr) mem_release(__LINE__, "fuzz", msg.body);
    }
    drain(st);
    for (int i = 0; i < kept; ++i) {
        roundTrip(st, received[i], contiguous);
        mem_release(__LINE__, "fuzz", received[i]);
    }
    drain(st);
    return 0;
}
