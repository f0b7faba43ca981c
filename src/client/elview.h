// EL messages as a receiver sees them: a listening socket where the audio transmit process would
// be, the pairing of the two datagrams of one message, and the checks and the tag of a message
// as text that is safe for a terminal (hex and escaped JSON strings only). Shared by elsink and
// the monitor tool library; part of the station client (programs include stationclient.h).
//
//   std::string error;
//   int fd = elview::listenOn(10000, error);        // -1: error says why
//   elview::Pairing pairing;
//   for (auto &msg : pairing.add(elview::receive(fd)))  show(elview::describe(msg, true));
#ifndef ELVIEW_H
#define ELVIEW_H

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "systypes.h"

namespace elview {

struct Datagram {
    std::vector<UINT8> bytes;
    sockaddr_in from{};
};

// One EL message as received: either datagram may be missing.
struct Message {
    std::optional<Datagram> start;
    std::optional<Datagram> psd;
};

// Puts datagrams together into messages: a start datagram opens a message, any other datagram
// ends it. A start datagram that follows another start gives the first one as a message without
// its second datagram.
class Pairing {
  public:
    // The messages this datagram completes (none, or one).
    std::vector<Message> add(Datagram d);

  private:
    Message pending_;
};

// A UDP socket bound to 127.0.0.1:port without address reuse (a second receiver on the port is
// refused); -1 with one line in error.
int listenOn(unsigned port, std::string &error);

// One datagram from fd (at most 65536 bytes: nothing is cut); nullopt with error on failure,
// and with error empty when fd is non-blocking and nothing waits.
std::optional<Datagram> receive(int fd, std::string &error);

// What a message holds, checked.
struct Description {
    bool hasStart = false, startOk = false;
    bool hasPsd = false, headerOk = false, prefixOk = false;
    std::string from;       // "ADDR:PORT"
    std::string startHex;   // JSON string of datagram 1's bytes, or null
    std::string headerHex;  // JSON string of datagram 2's first 4 bytes, or null
    size_t length = 0;      // datagram 2's length
    UINT32 tagLength = 0;
    std::string tag;       // {"version": ..., "frames": [...]} or null for an empty tag
    std::string tagError;  // set when the tag bytes do not parse
    std::string frames;    // short form: each frame's id and its texts, 'TIT2 "Song", ...'
};

// Takes a message apart. oneLine: the tag's frames on one line, else one frame per line.
Description describe(const Message &msg, bool oneLine);

// Bytes as lower-case hex pairs with a blank between them.
std::string spacedHex(const UINT8 *data, size_t n);

}  // namespace elview

#endif  // ELVIEW_H
