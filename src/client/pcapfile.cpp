// pcapfile: capture files of the datagrams a tool sends or receives (see pcapfile.h). Every
// number of the pcap headers is written little-endian, the IPv4 and UDP headers in network
// order, field by field.
#include "pcapfile.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pcapfile {
namespace {

constexpr std::uint32_t kMagic = 0xA1B2C3D4;  // microsecond time stamps
constexpr std::uint32_t kSnapLength = 65535;
constexpr std::uint32_t kLinkRawIpv4 = 101;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;

void le16(std::vector<std::uint8_t> &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(std::vector<std::uint8_t> &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void be16(std::vector<std::uint8_t> &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// An address or port kept in network order, as sockaddr_in holds it, copied as its bytes.
template <typename T>
void raw(std::vector<std::uint8_t> &out, const T &v) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

std::uint16_t ipChecksum(const std::uint8_t *p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

Writer::~Writer() {
    if (file_ != nullptr) std::fclose(file_);
}

bool Writer::open(const std::string &path, std::string &error) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write the capture file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::vector<std::uint8_t> header;
    le32(header, kMagic);
    le16(header, 2);  // version 2.4
    le16(header, 4);
    le32(header, 0);  // time zone offset
    le32(header, 0);  // time stamp accuracy
    le32(header, kSnapLength);
    le32(header, kLinkRawIpv4);
    if (std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0) {
        error = "cannot write the capture file '" + path + "': " + std::strerror(errno);
        std::fclose(f);
        return false;
    }
    if (file_ != nullptr) std::fclose(file_);
    file_ = f;
    path_ = path;
    return true;
}

bool Writer::udp(const sockaddr_in &from, const sockaddr_in &to, const std::uint8_t *data,
                 std::size_t len, std::string &error) {
    if (file_ == nullptr) {
        error = "no capture file open";
        return false;
    }
    if (len > kMaxDatagram || (data == nullptr && len != 0)) {
        error = "a datagram of " + std::to_string(len) + " bytes does not fit a capture record";
        return false;
    }
    const auto total = static_cast<std::uint16_t>(kIpHeader + kUdpHeader + len);
    std::vector<std::uint8_t> packet;
    packet.reserve(total);
    packet.push_back(0x45);  // IPv4, 20-byte header
    packet.push_back(0);
    be16(packet, total);
    be16(packet, ident_++);
    be16(packet, 0x4000);  // do not fragment
    packet.push_back(64);  // time to live
    packet.push_back(17);  // UDP
    be16(packet, 0);       // checksum, filled in below
    raw(packet, from.sin_addr.s_addr);
    raw(packet, to.sin_addr.s_addr);
    const std::uint16_t sum = ipChecksum(packet.data(), kIpHeader);
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
    raw(packet, from.sin_port);
    raw(packet, to.sin_port);
    be16(packet, static_cast<std::uint16_t>(kUdpHeader + len));
    be16(packet, 0);  // no UDP checksum, as IPv4 allows
    if (len != 0) packet.insert(packet.end(), data, data + len);

    timeval now{};
    gettimeofday(&now, nullptr);
    std::vector<std::uint8_t> record;
    le32(record, static_cast<std::uint32_t>(now.tv_sec));
    le32(record, static_cast<std::uint32_t>(now.tv_usec));
    le32(record, total);
    le32(record, total);
    record.insert(record.end(), packet.begin(), packet.end());
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size() ||
        std::fflush(file_) != 0) {
        error = "cannot write the capture file '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace pcapfile
