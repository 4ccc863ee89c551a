/*
 * Turns one JSON access record into a LogEntry and back, with the table kKeys tying each JSON key
 * to its field in both directions. Decoding resets the record, then makes one pass over the object
 * and stores each known value; if that fails on text that is not UTF-8, it repairs the text and
 * tries once more. Writing walks the same table in order, which fixes the key order of the output.
 * The parser, its input buffer and the remembered key order are kept per thread, so threads share
 * nothing but the read-only table and its index.
 */
#include "control/nginxtools/logentry.h"

#include <simdjson.h>

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/futils/text.h"

namespace nginxtools {
namespace {

using TextField = std::string LogEntry::*;

// The member pointer lets one loop reset, fill or write any text field. waf_id is the one integer,
// so it has no such pointer and each loop handles it apart.
struct Key {
  std::string_view name;
  TextField field;  // nullptr for waf_id
};

// Declared order; the JSON form follows it.
constexpr std::array<Key, 41> kKeys{{
    {"http_x_forwarded_for", &LogEntry::http_x_forwarded_for},
    {"realip_remote_addr", &LogEntry::realip_remote_addr},
    {"nginx_version", &LogEntry::nginx_version},
    {"cookie", &LogEntry::cookie},
    {"request_time", &LogEntry::request_time},
    {"category", &LogEntry::category},
    {"source", &LogEntry::source},
    {"remote_user", &LogEntry::remote_user},
    {"cache_status", &LogEntry::cache_status},
    {"protocol", &LogEntry::protocol},
    {"timestamp", &LogEntry::timestamp},
    {"time_local", &LogEntry::time_local},
    {"request", &LogEntry::request},
    {"http_referer", &LogEntry::http_referer},
    {"bytes_in", &LogEntry::bytes_in},
    {"body_bytes_sent", &LogEntry::body_bytes_sent},
    {"uri_path", &LogEntry::uri_path},
    {"remote_addr", &LogEntry::remote_addr},
    {"response_time", &LogEntry::response_time},
    {"src_ip", &LogEntry::src_ip},
    {"status", &LogEntry::status},
    {"http_method", &LogEntry::http_method},
    {"user_agent", &LogEntry::user_agent},
    {"bytes_out", &LogEntry::bytes_out},
    {"http_x_header", &LogEntry::http_x_header},
    {"proxy_upstream_name", &LogEntry::proxy_upstream_name},
    {"server_name", &LogEntry::server_name},
    {"upstream_addr", &LogEntry::upstream_addr},
    {"upstream_response_length", &LogEntry::upstream_response_length},
    {"upstream_response_time", &LogEntry::upstream_response_time},
    {"upstream_status", &LogEntry::upstream_status},
    {"upstream_bytes_sent", &LogEntry::upstream_bytes_sent},
    {"upstream_connect_time", &LogEntry::upstream_connect_time},
    {"upstream_header_time", &LogEntry::upstream_header_time},
    {"upstream_bytes_received", &LogEntry::upstream_bytes_received},
    {"waf_id", nullptr},
    {"error", &LogEntry::error},
    {"block_country", &LogEntry::block_country},
    {"block_ip", &LogEntry::block_ip},
    {"block_url", &LogEntry::block_url},
    {"block_ext", &LogEntry::block_ext},
}};

// Built on the first call and never freed, so it stays usable while the process shuts down. Its
// views and pointers lead into kKeys, which lives as long as the program.
const boost::unordered_flat_map<std::string_view, const Key*>& KeyIndex() {
  static const auto* index = [] {
    auto* m = new boost::unordered_flat_map<std::string_view, const Key*>();
    for (const Key& k : kKeys) m->emplace(k.name, &k);
    return m;
  }();
  return *index;
}

bool IsBlockKey(std::string_view name) { return name.starts_with("block_"); }

futils::Error JsonError(simdjson::error_code code) {
  return futils::Fail(std::string("invalid access record: ") + simdjson::error_message(code));
}

futils::Error FieldError(std::string_view key, std::string_view reason) {
  return futils::Fail(std::string(key) + ": " + std::string(reason));
}

// a == b, without a call to memcmp for the keys' short lengths.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  // Two 8-byte loads, one from each end, cover lengths 8 to 16, overlapping when shorter than 16:
  // for the 11 bytes of "remote_addr" they take bytes 0-7 and 3-10. Below 8 they would read
  // outside the text, above 16 they would leave a gap in the middle.
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return a == b;
}

// One pass of the parser over a padded copy of `json`.
futils::Result<> Parse(std::string_view json, LogEntry& out) {
  thread_local simdjson::ondemand::parser parser;
  thread_local std::string buffer;
  // simdjson reads past the end of its input by up to SIMDJSON_PADDING bytes. Reserving that room
  // first means the copy does not reallocate, and the capacity passed below tells the parser about
  // it.
  buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  buffer.assign(json);
  simdjson::padded_string_view padded(buffer.data(), buffer.size(), buffer.capacity());

  simdjson::ondemand::document doc;
  // The on-demand parser reports many errors only when it reaches them, so a failure further down
  // can leave `out` partly filled.
  if (auto err = parser.iterate(padded).get(doc)) return JsonError(err);
  simdjson::ondemand::object object;
  if (auto err = doc.get_object().get(object)) return JsonError(err);

  const auto& index = KeyIndex();
  // The keys of one worker's records come in the same order each time: the
  // key met at each position last time is tried before the hash lookup.
  constexpr std::size_t kRemembered = 64;
  // Kept from record to record. Keys at position 64 and beyond always take the hash lookup.
  thread_local std::array<const Key*, kRemembered> seen{};
  std::size_t position = 0;
  for (auto field : object) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return JsonError(err);
    const Key* k = nullptr;
    const Key** slot = position < kRemembered ? &seen[position] : nullptr;
    ++position;
    // The remembered key is only a guess and its name is compared first, so a record in another
    // order costs a lookup but cannot fill the wrong field.
    if (slot != nullptr && *slot != nullptr && SameKey((*slot)->name, key)) {
      k = *slot;
    } else {
      const auto it = index.find(key);
      // The position has already moved on, so an unknown key keeps its place and the keys after it
      // still meet their own slots.
      if (it == index.end()) continue;  // not part of the record: dropped
      k = it->second;
      if (slot != nullptr) *slot = k;
    }
    simdjson::ondemand::value value;
    if (auto err = field.value().get(value)) return JsonError(err);
    simdjson::ondemand::json_type type;
    if (auto err = value.type().get(type)) return JsonError(err);
    if (type == simdjson::ondemand::json_type::null) {
      // null leaves the field as it is, like a missing key.
      bool is_null = false;
      // With an earlier equal key its value stays: "status":"200" followed by "status":null gives
      // "200".
      if (auto err = value.is_null().get(is_null)) return JsonError(err);
      continue;
    }
    if (k->field == nullptr) {
      std::int64_t id = 0;
      // The type test turns away "942100" in quotes; get_int64 turns away 1.5, which is a number
      // but not an integer.
      if (type != simdjson::ondemand::json_type::number || value.get_int64().get(id)) {
        return FieldError(k->name, "not an integer");
      }
      out.waf_id = id;
      continue;
    }
    if (type != simdjson::ondemand::json_type::string) {
      return FieldError(k->name, "not a text");
    }
    std::string_view text;
    // The view points into memory the parser reuses for the next record, so the text is copied
    // into the field.
    if (auto err = value.get_string().get(text)) return JsonError(err);
    (out.*(k->field)).assign(text);
  }
  // Anything left after the object is not one record.
  const char* rest = nullptr;
  // A location is available only while something is left to read: {"status":"200"} x stops at the
  // x, a complete record has none.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return JsonError(simdjson::TRAILING_CONTENT);
  }
  return {};
}

}  // namespace

futils::Result<> DecodeLogEntryInto(std::string_view json, LogEntry& out) {
  // clear() empties the texts but in practice keeps their memory, which is what makes reusing a
  // record worthwhile.
  for (const Key& k : kKeys) {
    if (k.field != nullptr) (out.*(k.field)).clear();
  }
  out.waf_id = 0;
  try {
    auto r = Parse(json, out);
    // The UTF-8 check runs only after a failure, so good records do not pay for it. If the text is
    // valid UTF-8, a repair would change nothing and the first error stands.
    if (r || simdjson::validate_utf8(json.data(), json.size())) return r;
    // Not UTF-8: nginx's escape=json leaves request bytes above 0x7F as they
    // came, and a stray 0xFF must not hide a request from the statistics
    // and the threat detection. Decode the repaired text from a clean record.
    const std::string repaired = futils::RepairUtf8(json);
    // The first attempt may have stored some fields before it failed. `out` is replaced only if
    // the second one succeeds.
    LogEntry fresh;
    auto again = Parse(repaired, fresh);
    if (again) out = std::move(fresh);
    return again;
  } catch (const std::exception& e) {
    // Exceptions, such as a failed allocation, reach the caller as an ordinary error.
    return futils::Fail(std::string("invalid access record: ") + e.what());
  }
}

futils::Result<LogEntry> DecodeLogEntry(std::string_view json) {
  LogEntry entry;
  if (auto r = DecodeLogEntryInto(json, entry); !r) return r.error();
  return entry;
}

void to_json(nlohmann::ordered_json& j, const LogEntry& entry) {
  // Drops whatever j held. ordered_json keeps the order of insertion, so the output follows kKeys.
  j = nlohmann::ordered_json::object();
  for (const Key& k : kKeys) {
    if (k.field == nullptr) {
      j[std::string(k.name)] = entry.waf_id;
      continue;
    }
    const std::string& text = entry.*(k.field);
    // Other empty texts are still written, as "".
    if (IsBlockKey(k.name) && text.empty()) continue;
    j[std::string(k.name)] = text;
  }
}

std::string LogEntryJSON(const LogEntry& entry) {
  nlohmann::ordered_json j;
  to_json(j, entry);
  // Request texts need not be UTF-8; replacing beats throwing mid-write.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nginxtools
