// The station client: what the command-line tools and the monitor tool library (libTessaview.so)
// share. C++20, for our own tools and the monitor only; not installed, not part of the C API.
//
// Its surface is the headers included below, one per concern, each with its namespace:
//
//   toolutil.h  toolutil::  one-line errors with the tools' exit statuses (fail, usageError),
//                           strict parsing of command-line numbers (parseNumber, parseLong),
//                           received texts made safe for a terminal (escape) or JSON (jsonString)
//   ctlmsg.h    ctlmsg::    system control messages to a station process (ping, shutdown,
//                           getLogStatus, setLogLevels) sent and answered through a Station
//   elview.h    elview::    EL messages as a receiver sees them: listenOn, receive, Pairing of
//                           the two datagrams, describe (checks and the tag as safe text)
//   id3json.h   id3json::   a parsed ID3 tag (tagJson) or frame (frameJson) as JSON text
//   pcapfile.h  pcapfile::  a capture file (pcap, raw IPv4) of the datagrams a tool sends or
//                           receives, for Wireshark (Writer)
//
// A program includes this header and links the target `stationclient`, which brings the
// libraries under it (the system services, the ID3 codec, the EL message format):
//
//   #include "stationclient.h"
//   unsigned port = 0;
//   if (!toolutil::parseNumber<unsigned>(arg, 1, 65535, port))
//       return toolutil::usageError("mytool", "bad port");     // exit status 2
//   std::string error;
//   int fd = elview::listenOn(port, error);
//   if (fd < 0) return toolutil::fail("mytool", error);       // exit status 1
#ifndef STATIONCLIENT_H
#define STATIONCLIENT_H

#include "ctlmsg.h"
#include "elview.h"
#include "id3json.h"
#include "pcapfile.h"
#include "toolutil.h"

#endif  // STATIONCLIENT_H
