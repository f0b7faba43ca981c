// pcapfile: a capture file of the datagrams a tool sends or receives, so that an engineer can
// open what psdtool sent or elsink received in Wireshark (with packaging/wireshark/psdlink.lua)
// and attach it to a report. The file is a classic pcap of raw IPv4 packets (link type 101):
// each datagram with an IPv4 and a UDP header built from the addresses the tool used. Part of
// the station client (programs include stationclient.h).
//
//   pcapfile::Writer pcap;
//   std::string error;
//   if (!pcap.open("sent.pcap", error)) return fail(error);
//   pcap.udp(from, to, bytes.data(), bytes.size());   // written through at once
#ifndef PCAPFILE_H
#define PCAPFILE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pcapfile {

// The largest UDP payload an IPv4 packet carries; longer datagrams are not written.
constexpr std::size_t kMaxDatagram = 65507;

class Writer {
  public:
    Writer() = default;
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Creates or truncates path and writes the file header. False with one line in error.
    bool open(const std::string &path, std::string &error);

    // Appends one datagram from `from` to `to`, stamped with the current time, and flushes it,
    // so that the file is whole after each packet even if the tool is interrupted. False with
    // one line in error when it cannot be written (or is longer than kMaxDatagram).
    bool udp(const sockaddr_in &from, const sockaddr_in &to, const std::uint8_t *data,
             std::size_t len, std::string &error);

    bool isOpen() const { return file_ != nullptr; }

  private:
    std::FILE *file_ = nullptr;
    std::string path_;
    std::uint16_t ident_ = 0;
};

}  // namespace pcapfile

#endif  // PCAPFILE_H
