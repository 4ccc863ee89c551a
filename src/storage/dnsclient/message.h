// DNS wire format for the DNS helpers: the one-question A query they send
// and the decoded answer they read. Names are decompressed with c-ares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace dnsclient {

enum RecordType : std::uint16_t {
  kTypeA = 1,
  kTypeNS = 2,
  kTypeCNAME = 5,
  kTypeSOA = 6,
  kTypePTR = 12,
  kTypeMX = 15,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
};

// One resource record; the fields after `rdata` are set for the types that
// have them.
struct Record {
  std::string name;  // fully qualified, with its trailing dot
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::string rdata;                                 // raw bytes
  std::string address;                               // A, AAAA
  std::string target;                                // CNAME, PTR, NS, MX exchange, SRV target
  std::vector<std::string> texts;                    // TXT
  std::uint16_t preference = 0;                      // MX
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  int Rcode() const { return flags & 0x0f; }
  std::vector<Record> questions;  // name, type and class only
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// The query: random id, recursion desired, one question of type A and
// class IN for `name` (a trailing dot is implied), no EDNS.
[[nodiscard]] futils::Result<std::string> PackQuery(std::string_view name);

// Decodes a whole message; errors name what is malformed.
[[nodiscard]] futils::Result<Message> Unpack(std::string_view wire);

// "NXDOMAIN" for 3; "RCODE<n>" for codes without a name.
std::string RcodeName(int rcode);

// The record's header in master-file form: "a.example.\t300\tIN\tNS\t".
std::string HeaderString(const Record& record);

}  // namespace dnsclient
