// logsink as a program: records sent to its UDP port (contiguous and in two datagrams) come out
// one line each, or one JSON object each; received control characters never reach the output
// raw; a datagram that is not a record is reported and skipped; a second receiver on a port
// fails loudly; usage and --help.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "log.hpp"
#include "log_fixture.h"
#include "logx.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

// Forks and runs logsink with args after an argv[0] of its own path; in the child, standard output
// and error become the write ends of two pipes, and _exit(127) is reached only if execv fails. The
// parent closes both write ends so that readAll sees end-of-file once the child has exited; if the
// parent kept them open, every read would block forever.
Child start(const std::vector<std::string> &args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    Child r;
    r.pid = fork();
    if (r.pid == 0) {
        // Only the read ends are closed in the child; the original write descriptors stay open
        // beside fds 1 and 2 and close when the child exits.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char *> argv{const_cast<char *>(LOGSINK_PATH)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(LOGSINK_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    r.out = out[0];
    r.err = err[0];
    return r;
}

// Reads one byte at a time so that nothing past the newline is taken from the pipe and the rest
// stays there for a later readAll. The newline is dropped, and at end-of-file the partial line is
// returned.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Returns only at end-of-file or on a read error, so it waits for the child to exit or close the
// stream.
std::string readAll(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
}

// Waits before closing the pipes. A child killed by a signal gives -1, which no test expects.
int finish(Child &r) {
    int status = 0;
    waitpid(r.pid, &status, 0);
    close(r.out);
    close(r.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The port logsink announced on standard error.
int announcedPort(Child &r) {
    const std::string line = readLine(r.err);
    const size_t colon = line.rfind(':');
    EXPECT_EQ(line.rfind("logsink: listening on 127.0.0.1:", 0), 0u) << line;
    return colon == std::string::npos ? 0 : std::stoi(line.substr(colon + 1));
}

// Each call sends exactly one datagram to the loopback address; neither socket nor sendto is
// checked.
void sendTo(int port, const std::vector<UINT8> &d) {
    const int sd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    sendto(sd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(sd);
}

// The fixed from, to and gui values are what the expected output lines show as from=vamtx and
// gui=1.
LogRecord print(const std::string &text) {
    LogRecord r;
    r.kind = LOGX_PRINT_ID;
    r.from = "vamtx";
    r.to = "logc";
    r.guiErrDisp = 1;
    r.text = text;
    return r;
}

TEST(Logsink, PrintsOneLinePerRecordEscapingWhatItReceived) {
    // --count 4 makes logsink exit after four records, which is what lets readAll return. The junk
    // datagram is not a record, so four records in the output means it was skipped.
    Child r = start({"--port", "0", "--count", "4"});
    const int port = announcedPort(r);
    ASSERT_GT(port, 0);
    sendTo(port, logi_encodeRecord(print("    vamtdi: 0042: [tag ok]")));
    LogRecord ev;
    ev.kind = LOGX_EVENT_ID;
    ev.from = "vamtx";
    ev.tag = "PSD_RX";
    ev.userFileOnOff = true;
    ev.text = "bell\a esc\x1b[2J back\\slash";
    sendTo(port, logi_encodeRecord(ev));
    sendTo(port, {1, 2, 3});  // not a record: reported and skipped
    LogRecord data;
    data.kind = LOGX_DATA_ID;
    data.tag = "RAW";
    data.data = std::string("\x00\xff", 2);
    sendTo(port, logi_encodeRecord(data));
    // The same record in two datagrams: the image, then the body.
    std::vector<UINT8> whole = logi_encodeRecord(print("split"));
    // Split at byte 176, which the comment above takes as the end of the image. logsink must join
    // the two datagrams into one record, the fourth output line.
    sendTo(port, std::vector<UINT8>(whole.begin(), whole.begin() + 176));
    sendTo(port, std::vector<UINT8>(whole.begin() + 176, whole.end()));
    const std::string out = readAll(r.out);
    const std::string err = readAll(r.err);
    EXPECT_EQ(finish(r), 0);
    // BEL becomes \x07, ESC becomes \x1b and a backslash is doubled. Data bytes 00 ff print as hex
    // after the byte count.
    EXPECT_EQ(out,
              "print from=vamtx gui=1 user=0 |     vamtdi: 0042: [tag ok]\n"
              "event from=vamtx tag=PSD_RX user=1 | bell\\x07 esc\\x1b[2J back\\\\slash\n"
              "data from= tag=RAW user=0 bytes=2 | 00ff\n"
              "print from=vamtx gui=1 user=0 | split\n");
    EXPECT_EQ(err, "logsink: skipped 3 bytes: shorter than a message header\n");
}

TEST(Logsink, JsonObjectsPerRecord) {
    Child r = start({"--json", "--port", "0", "--count", "2"});
    const int port = announcedPort(r);
    sendTo(port, logi_encodeRecord(print("quote\" and \xe9")));
    LogRecord data;
    data.kind = LOGX_DATA_ID;
    data.from = "p";
    data.tag = "T";
    data.data = std::string(70, 'A');
    sendTo(port, logi_encodeRecord(data));
    const std::string out = readAll(r.out);
    EXPECT_EQ(finish(r), 0);
    // The 70 'A' bytes print as only 64 of them in hex: 128 characters of "41" followed by "...".
    // The replace overwrites the whole 128-character string with what the lambda builds.
    EXPECT_EQ(out,
              "{\"kind\":\"print\",\"from\":\"vamtx\",\"to\":\"logc\",\"userFile\":false,"
              "\"guiErrDisp\":1,\"text\":\"quote\\\" and \\u00e9\"}\n"
              "{\"kind\":\"data\",\"from\":\"p\",\"to\":\"\",\"userFile\":false,\"tag\":\"T\","
              "\"bytes\":70,\"hex\":\"" +
                  std::string(128, '4').replace(0, 128,
                                                [] {
                                                    std::string h;
                                                    for (int i = 0; i < 64; ++i) h += "41";
                                                    return h;
                                                }()) +
                  "...\"}\n");
}

TEST(Logsink, SecondReceiverOnAPortFailsLoudly) {
    // UdpSink already holds the port, so logsink's bind fails and it must exit 1 with the system's
    // error text.
    logtest::UdpSink taken;
    Child r = start({"--port", std::to_string(taken.port())});
    const std::string err = readAll(r.err);
    EXPECT_EQ(finish(r), 1);
    EXPECT_EQ(err, "logsink: bind 127.0.0.1:" + std::to_string(taken.port()) +
                       ": Address already in use\n");
}

TEST(Logsink, UsageAndHelp) {
    // Each set is a usage error and must give status 2 with the usage text on standard error.
    // Standard output is drained first so the child can finish.
    const std::vector<std::vector<std::string>> bad = {{},
                                                       {"--port"},
                                                       {"--port", "70000"},
                                                       {"--port", "1", "--conduit", "x"},
                                                       {"--what"},
                                                       {"--config", "f", "--process", "p"}};
    for (const auto &args : bad) {
        Child r = start(args);
        readAll(r.out);
        EXPECT_NE(readAll(r.err).find("usage: logsink"), std::string::npos);
        EXPECT_EQ(finish(r), 2);
    }
    Child r = start({"--help"});
    EXPECT_NE(readAll(r.out).find("usage: logsink"), std::string::npos);
    readAll(r.err);
    EXPECT_EQ(finish(r), 0);
}

TEST(Logsink, ConduitThatCannotBeOpenedIsOneLine) {
    // The configuration path does not exist. The error must start with the cfg_init prefix and be
    // exactly one line.
    Child r = start({"--config", "/nonexistent/olmo.cfg", "--process", "logc", "--conduit", "x"});
    readAll(r.out);
    const std::string err = readAll(r.err);
    EXPECT_EQ(finish(r), 1);
    EXPECT_EQ(err.rfind("logsink: cfg_init: cfg:", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
