/*
 * Builds DNS queries and decodes replies into Message and Record values. Unpack walks the wire
 * once from front to back with a Reader, whose position each step moves on: header, questions,
 * then the three record sections, all read by Records. DecodeRdata fills in the fields particular
 * to a type, going back to the whole message for names because these may be compressed. The first
 * malformed item ends decoding with an error, and no partial message is returned.
 */
#include "storage/dnsclient/message.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/rand.h>

namespace dnsclient {

namespace {

constexpr std::size_t kHeaderSize = 12;

// A read position over a message it does not own, so the wire bytes must outlive it. It keeps the
// whole message because compression pointers count from the message's first byte.
class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}
  const unsigned char* base() const { return reinterpret_cast<const unsigned char*>(wire_.data()); }
  std::size_t pos() const { return pos_; }
  // Does not check the bounds; callers ask has() first.
  void skip(std::size_t n) { pos_ += n; }
  bool has(std::size_t n) const { return pos_ + n <= wire_.size(); }

  // Reads in network order: the bytes 01 02 give 258. A failed read leaves the position where it
  // was.
  futils::Result<std::uint16_t> U16() {
    if (!has(2)) return futils::Fail("dns: overflow unpacking uint16");
    const std::uint16_t v = static_cast<std::uint16_t>((base()[pos_] << 8) | base()[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  futils::Result<std::uint32_t> U32() {
    auto hi = U16();
    if (!hi) return futils::Fail("dns: overflow unpacking uint32");
    auto lo = U16();
    if (!lo) return futils::Fail("dns: overflow unpacking uint32");
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  // A possibly compressed name at the current position, with its final dot.
  futils::Result<std::string> Name() {
    if (!has(1)) return futils::Fail("dns: overflow unpacking domain name");
    return NameAt(pos_, &pos_);
  }
  // Decodes a name at any offset without moving the position. `next`, if given, receives the
  // offset after the name as stored there: a name that is just a compression pointer takes 2
  // bytes, however long its text is.
  futils::Result<std::string> NameAt(std::size_t at, std::size_t* next) const {
    char* out = nullptr;
    long len = 0;
    if (at >= wire_.size() || ares_expand_name(base() + at, base(), static_cast<int>(wire_.size()),
                                               &out, &len) != ARES_SUCCESS) {
      return futils::Fail("dns: bad domain name");
    }
    std::string name(out);
    // c-ares allocated the text, so it is freed as soon as it has been copied.
    ares_free_string(out);
    if (next != nullptr) *next = at + static_cast<std::size_t>(len);
    // c-ares leaves out the final dot; adding it turns the empty root name into ".".
    return name + ".";
  }

 private:
  std::string_view wire_;
  std::size_t pos_ = 0;
};

// Expects rec.type and rec.rdata to be set. `start` is the offset of the same data in the whole
// message, where names are read, since a pointer inside the copied rdata could not be followed.
futils::Result<> DecodeRdata(const Reader& r, std::size_t start, Record& rec) {
  const auto* p = reinterpret_cast<const unsigned char*>(rec.rdata.data());
  const std::size_t n = rec.rdata.size();
  // Has no bounds check of its own; the length test at the top of each case that uses it must
  // cover the highest index read.
  auto u16 = [p](std::size_t i) { return static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]); };
  char text[INET6_ADDRSTRLEN] = {0};
  switch (rec.type) {
    case kTypeA:
      if (n != 4) return futils::Fail("dns: bad A record length");
      rec.address = inet_ntop(AF_INET, p, text, sizeof(text));
      break;
    case kTypeAAAA:
      if (n != 16) return futils::Fail("dns: bad AAAA record length");
      rec.address = inet_ntop(AF_INET6, p, text, sizeof(text));
      break;
    case kTypeCNAME:
    case kTypePTR:
    case kTypeNS: {
      auto name = r.NameAt(start, nullptr);
      if (!name) return name.error();
      rec.target = *name;
      break;
    }
    case kTypeMX: {
      // Two bytes of preference and at least one for the name, as even the root name takes a byte.
      if (n < 3) return futils::Fail("dns: bad MX record length");
      rec.preference = u16(0);
      auto name = r.NameAt(start + 2, nullptr);
      if (!name) return name.error();
      rec.target = *name;
      break;
    }
    case kTypeSRV: {
      // Three 16-bit numbers fill the first 6 bytes, and the target needs at least one more.
      if (n < 7) return futils::Fail("dns: bad SRV record length");
      rec.priority = u16(0);
      rec.weight = u16(2);
      rec.port = u16(4);
      auto name = r.NameAt(start + 6, nullptr);
      if (!name) return name.error();
      rec.target = *name;
      break;
    }
    case kTypeTXT:
      // The data is a run of strings, each behind a length byte. With 02 'h' 'i' 01 'x', i goes 0,
      // 3, 5 and yields "hi" and "x". A length of zero adds an empty string.
      for (std::size_t i = 0; i < n;) {
        const std::size_t len = p[i];
        if (i + 1 + len > n) return futils::Fail("dns: overflow unpacking txt");
        rec.texts.emplace_back(reinterpret_cast<const char*>(p + i + 1), len);
        i += 1 + len;
      }
      break;
    // Other types are no error; they keep just their raw rdata.
    default:
      break;
  }
  return {};
}

// Reads `count` records from the current position and appends them. The position must be at a
// record's start, so the sections have to be read in wire order.
futils::Result<> Records(Reader& r, std::uint16_t count, std::vector<Record>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    Record rec;
    auto name = r.Name();
    if (!name) return name.error();
    rec.name = *name;
    auto type = r.U16();
    auto klass = r.U16();
    auto ttl = r.U32();
    auto len = r.U16();
    // One check serves all four reads, because a read past the end only returns an error.
    if (!type || !klass || !ttl || !len) return futils::Fail("dns: overflow unpacking RR header");
    rec.type = *type;
    rec.klass = *klass;
    rec.ttl = *ttl;
    if (!r.has(*len)) return futils::Fail("dns: overflow unpacking RR data");
    const std::size_t start = r.pos();
    rec.rdata.assign(reinterpret_cast<const char*>(r.base() + start), *len);
    if (auto ok = DecodeRdata(r, start, rec); !ok) return ok.error();
    // DecodeRdata does not move the reader. Skipping the declared length puts it at the next
    // record, whatever the type was.
    r.skip(*len);
    out.push_back(std::move(rec));
  }
  return {};
}

// Types with a bare number here have no constant in RecordType. Unlisted ones are written with
// their number, such as TYPE99.
std::string TypeName(std::uint16_t type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeNS:
      return "NS";
    case kTypeCNAME:
      return "CNAME";
    case kTypeSOA:
      return "SOA";
    case kTypePTR:
      return "PTR";
    case 13:
      return "HINFO";
    case kTypeMX:
      return "MX";
    case kTypeTXT:
      return "TXT";
    case kTypeAAAA:
      return "AAAA";
    case kTypeSRV:
      return "SRV";
    case 35:
      return "NAPTR";
    case 39:
      return "DNAME";
    case 41:
      return "OPT";
    case 43:
      return "DS";
    case 46:
      return "RRSIG";
    case 47:
      return "NSEC";
    case 48:
      return "DNSKEY";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    case 257:
      return "CAA";
    default:
      return fmt::format("TYPE{}", type);
  }
}

}  // namespace

futils::Result<std::string> PackQuery(std::string_view name) {
  std::uint16_t id = 0;
  // The id is filled as raw bytes; their order does not matter for a random value.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
    return futils::Fail("no random query id");
  }
  std::string fqdn(name);
  if (!fqdn.ends_with('.')) fqdn += '.';
  unsigned char* buf = nullptr;
  int len = 0;
  // The 1 after the id asks for recursion and the last 0 leaves out EDNS. On success c-ares
  // allocates buf, which is copied and then freed below.
  const int rc = ares_create_query(fqdn.c_str(), 1 /* IN */, kTypeA, id, 1, &buf, &len, 0);
  if (rc != ARES_SUCCESS) return futils::Fail(fmt::format("{}: {}", fqdn, ares_strerror(rc)));
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  ares_free_string(buf);
  return out;
}

futils::Result<Message> Unpack(std::string_view wire) {
  // This one check covers the six 16-bit header reads that follow, 12 bytes in all, which is why
  // their results are used without a test.
  if (wire.size() < kHeaderSize) return futils::Fail("dns: msg is too short");
  Reader r(wire);
  Message m;
  m.id = *r.U16();
  m.flags = *r.U16();
  // The declarators are evaluated from left to right, which matches the order of the counts in the
  // header.
  const std::uint16_t qd = *r.U16(), an = *r.U16(), ns = *r.U16(), ar = *r.U16();
  // Questions have no TTL, length or data, so Records cannot read them.
  for (std::uint16_t i = 0; i < qd; ++i) {
    Record q;
    auto name = r.Name();
    if (!name) return name.error();
    auto type = r.U16();
    auto klass = r.U16();
    if (!type || !klass) return futils::Fail("dns: overflow unpacking question");
    q.name = *name;
    q.type = *type;
    q.klass = *klass;
    m.questions.push_back(std::move(q));
  }
  if (auto ok = Records(r, an, m.answers); !ok) return ok.error();
  if (auto ok = Records(r, ns, m.authorities); !ok) return ok.error();
  if (auto ok = Records(r, ar, m.additionals); !ok) return ok.error();
  return m;
}

// Message::Rcode yields only the low four flag bits, so values from there run from 0 to 15; 11
// gives RCODE11.
std::string RcodeName(int rcode) {
  switch (rcode) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    case 6:
      return "YXDOMAIN";
    case 7:
      return "YXRRSET";
    case 8:
      return "NXRRSET";
    case 9:
      return "NOTAUTH";
    case 10:
      return "NOTZONE";
    default:
      return fmt::format("RCODE{}", rcode);
  }
}

// Ends with a tab, ready for the data to be appended. A class other than 1 or 3 is written by
// number, such as CLASS4.
std::string HeaderString(const Record& record) {
  const std::string klass = record.klass == 1   ? "IN"
                            : record.klass == 3 ? "CH"
                                                : fmt::format("CLASS{}", record.klass);
  return fmt::format("{}\t{}\t{}\t{}\t", record.name, record.ttl, klass, TypeName(record.type));
}

}  // namespace dnsclient
