// JSON form of the site record and its sub-records. Writing goes through
// the one JSON writer; reading walks the members in document order so that
// an error leaves exactly the members before it decoded.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>

#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace NginxStructs {

namespace {

using OJ = nlohmann::ordered_json;
using futils::JsonWriter;

// ---- member descriptions of the sub-records ----

template <typename S, typename T>
struct Member {
  // Name of the member in the JSON text. It is a view, so it must refer to text that outlives the
  // description, such as a literal.
  std::string_view key;
  T S::*ptr;
};
// Deduces the record and member types from the pointer, so the lists below need only a key and a
// member.
template <typename S, typename T>
constexpr Member<S, T> M(std::string_view key, T S::*ptr) {
  return {key, ptr};
}

// Declared without a body: a record gets a JSON form by specialising this with a `list`. The order
// of the list is the order in the written text, and a member left out of it is neither written nor
// read.
template <typename S>
struct Fields;

template <>
struct Fields<NginxPorts> {
  using S = NginxPorts;
  static constexpr auto list =
      std::make_tuple(M("Port", &S::Port), M("Options", &S::Options), M("Ssl", &S::Ssl),
                      M("Udp", &S::Udp), M("Http2", &S::Http2), M("Interface", &S::Interface),
                      M("Spdy", &S::Spdy), M("Proxy_protocol", &S::Proxy_protocol));
};
template <>
struct Fields<NullString> {
  using S = NullString;
  static constexpr auto list = std::make_tuple(M("String", &S::String), M("Valid", &S::Valid));
};
template <>
struct Fields<NginxBackends> {
  using S = NginxBackends;
  static constexpr auto list = std::make_tuple(
      M("ID", &S::ID), M("hostname", &S::Hostname), M("port", &S::Port), M("weight", &S::Weight),
      M("backup", &S::Backup), M("down", &S::Down), M("fail_timeout", &S::FailTimeout),
      M("max_fails", &S::MaxFails), M("proxyproto", &S::Proxyproto), M("ssl", &S::SSL),
      M("enabled", &S::Enabled), M("function", &S::Function));
};
template <>
struct Fields<NginxBackendsDirectories> {
  using S = NginxBackendsDirectories;
  static constexpr auto list = std::make_tuple(
      M("Hostname", &S::Hostname), M("Port", &S::Port), M("Directory_id", &S::Directory_id),
      M("Options", &S::Options), M("UseSSL", &S::UseSSL), M("Root", &S::Root));
};
template <>
struct Fields<NginxDirectories> {
  using S = NginxDirectories;
  static constexpr auto list = std::make_tuple(
      M("ID", &S::ID), M("Directory", &S::Directory), M("Deny", &S::Deny),
      M("Wafwhite", &S::Wafwhite), M("Options", &S::Options), M("SubItems", &S::SubItems),
      M("Subfilters", &S::Subfilters), M("Cachetime", &S::Cachetime), M("Cacheargs", &S::Cacheargs),
      M("Bcacheimages", &S::Bcacheimages), M("Bcachehtml", &S::Bcachehtml),
      M("Bcachebinaries", &S::Bcachebinaries));
};
template <>
struct Fields<ExcludeCacheRules> {
  using S = ExcludeCacheRules;
  static constexpr auto list =
      std::make_tuple(M("pattern", &S::Pattern), M("regex", &S::Regex), M("enabled", &S::Enabled));
};
template <>
struct Fields<IncludeCachesRules> {
  using S = IncludeCachesRules;
  static constexpr auto list =
      std::make_tuple(M("pattern", &S::Pattern), M("regex", &S::Regex), M("enabled", &S::Enabled),
                      M("maxmins", &S::MaxMins));
};
template <>
struct Fields<AdvancedCacheParams> {
  using S = AdvancedCacheParams;
  // The key InactiveTime belongs to the member InactiveHour; renaming either side to match would
  // change the stored form or break the callers' member name.
  static constexpr auto list =
      std::make_tuple(M("Directory", &S::Directory), M("WorkDir", &S::WorkDir),
                      M("MaxSizeGigabytes", &S::MaxSizeGigabytes),
                      M("InactiveTime", &S::InactiveHour), M("TTLCache", &S::TTLCache));
};
template <>
struct Fields<ModSecurityWhite> {
  using S = ModSecurityWhite;
  static constexpr auto list = std::make_tuple(M("UserAgentRules", &S::UserAgentRules),
                                               M("GlobalWhiteRules", &S::GlobalWhiteRules));
};
template <>
struct Fields<MapUpstreamZone> {
  using S = MapUpstreamZone;
  static constexpr auto list = std::make_tuple(M("Host", &S::Host), M("serviceid", &S::Serviceid));
};
template <>
struct Fields<DirectoriesBackendsRecords> {
  using S = DirectoriesBackendsRecords;
  static constexpr auto list = std::make_tuple(M("ID", &S::ID), M("Port", &S::Port),
                                               M("Hostname", &S::Hostname), M("Root", &S::Root));
};

// True for types with a Fields list. JSBCWhite has none on purpose of its integer members, which
// need a special reader, so it goes through overloads of its own.
template <typename S>
concept Described = requires {
  Fields<S>::list;
};

// ---- writing ----

void Write(JsonWriter& w, std::int64_t v) { w.Int(v); }
void Write(JsonWriter& w, const std::string& v) { w.String(v); }
void Write(JsonWriter& w, bool v) { w.Bool(v); }
void Write(JsonWriter& w, double v) { w.Double(v); }
// Only presence is written: {} for an open handle, null for none. Nothing is read through the
// pointer.
void Write(JsonWriter& w, const DbHandle& v) {
  if (v) {
    w.BeginObject();
    w.EndObject();
  } else {
    w.Null();
  }
}

// Declared ahead of the container templates, so that their inner Write calls can find the
// overloads for records; the bodies follow once the containers are known, because records hold
// containers themselves.
template <Described S>
void Write(JsonWriter& w, const S& s);
void Write(JsonWriter& w, const JSBCWhite& s);

template <typename T>
void Write(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) Write(w, e);
  w.EndArray();
}

template <typename V>
void Write(JsonWriter& w, const std::map<std::string, V>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    Write(w, v);
  }
  w.EndObject();
}

// Integer keys go out as decimal texts in the byte order of those texts.
template <typename V>
void Write(JsonWriter& w, const std::map<std::int64_t, V>& m) {
  // Holds pointers to the values to avoid copying them; they stay valid because the map is not
  // changed while this runs. The map's own numeric order cannot be used: keys -1, 2 and 10 have to
  // go out as "-1", "10", "2".
  std::vector<std::pair<std::string, const V*>> keyed;
  keyed.reserve(m.size());
  for (const auto& [k, v] : m) keyed.emplace_back(std::to_string(k), &v);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, v] : keyed) {
    w.Key(k);
    Write(w, *v);
  }
  w.EndObject();
}

template <typename T>
void Write(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    Write(w, *v);
  } else {
    w.Null();
  }
}

template <Described S>
void Write(JsonWriter& w, const S& s) {
  w.BeginObject();
  // The comma fold runs from left to right, so each key is followed by its value and the members
  // come out in list order.
  std::apply([&](const auto&... m) { ((w.Key(m.key), Write(w, s.*(m.ptr))), ...); },
             Fields<S>::list);
  w.EndObject();
}

// ---- reading ----

// The first error of a document. A type mismatch is kept and decoding goes
// on; an IntString error stops the whole document.
struct Ctx {
  // Holds the error that Decode returns once reading has ended. Later errors do not replace it, so
  // the report names the first problem in document order.
  std::optional<futils::Error> err;
  bool stop = false;

  void Mismatch(const OJ& j, std::string_view field, std::string_view want) {
    if (!err) {
      err = futils::Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                     j.type_name(), field, want));
    }
  }
  // An earlier mismatch stays the reported error, but reading ends either way. Loops that can
  // reach an IntString must test `stop` after each value.
  void Stop(futils::Error e) {
    if (!err) err = std::move(e);
    stop = true;
  }
};

// JSON integers past int64's range come as unsigned numbers: not an int.
bool FitsInt64(const OJ& j) {
  // Negative numbers are stored signed and pass at once. Of the unsigned ones 9223372036854775807
  // passes and 9223372036854775808 does not; without this check get<std::int64_t>() would wrap it
  // to a negative value.
  return !j.is_number_unsigned() ||
         j.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Null leaves the old value without an error, and so do the other scalar readers. A number with a
// fraction part, even 1.0, is a floating-point value in the parser and counts as a mismatch.
void Read(const OJ& j, std::int64_t& out, Ctx& c, std::string_view f) {
  if (j.is_number_integer() && FitsInt64(j)) {
    out = j.get<std::int64_t>();
  } else if (!j.is_null()) {
    c.Mismatch(j, f, "int");
  }
}
void Read(const OJ& j, std::string& out, Ctx& c, std::string_view f) {
  if (j.is_string()) {
    out = j.get_ref<const std::string&>();
  } else if (!j.is_null()) {
    c.Mismatch(j, f, "string");
  }
}
void Read(const OJ& j, bool& out, Ctx& c, std::string_view f) {
  if (j.is_boolean()) {
    out = j.get<bool>();
  } else if (!j.is_null()) {
    c.Mismatch(j, f, "bool");
  }
}
void Read(const OJ& j, double& out, Ctx& c, std::string_view f) {
  if (j.is_number()) {
    out = j.get<double>();
  } else if (!j.is_null()) {
    c.Mismatch(j, f, "float64");
  }
}
// The handle belongs to the run: never taken from a document.
void Read(const OJ&, DbHandle&, Ctx&, std::string_view) {}

template <Described S>
void Read(const OJ& j, S& s, Ctx& c, std::string_view f);
void Read(const OJ& j, JSBCWhite& s, Ctx& c, std::string_view f);

template <typename T>
void Read(const OJ& j, std::vector<T>& out, Ctx& c, std::string_view f) {
  if (!j.is_array()) {
    if (!j.is_null()) c.Mismatch(j, f, "list");
    return;
  }
  // The document's list replaces the old one. An element of the wrong type still takes its place
  // with a default value: [1,"x",3] read as integers gives 1, 0, 3 together with an error.
  out.clear();
  for (const auto& e : j) {
    if (c.stop) return;
    T v{};
    Read(e, v, c, f);
    // An element that was cut short by a stop is not appended; those before it stay.
    if (c.stop) return;
    out.push_back(std::move(v));
  }
}

bool ParseKey(const std::string& text, std::string& out) {
  out = text;
  return true;
}
// The whole text must be the number: "12a" leaves characters over, and "" or "+5" does not parse.
// "7" and "007" give the same key.
bool ParseKey(const std::string& text, std::int64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Members are added to what the map already holds.
template <typename K, typename V>
void Read(const OJ& j, std::map<K, V>& out, Ctx& c, std::string_view f) {
  if (!j.is_object()) {
    if (!j.is_null()) c.Mismatch(j, f, "map");
    return;
  }
  for (auto it = j.begin(); it != j.end() && !c.stop; ++it) {
    K key{};
    if (!ParseKey(it.key(), key)) {
      // The key is wrapped as a JSON string so that the message can name its type. Only this
      // member is skipped; the rest of the map is still read.
      c.Mismatch(OJ(it.key()), f, "map key");
      continue;
    }
    V v{};
    // Starts from the value already held, so a nested map is merged and a null keeps the old
    // value. A new key whose value has the wrong type is still stored, with a default value.
    if (auto found = out.find(key); found != out.end()) v = found->second;
    Read(it.value(), v, c, f);
    out[key] = std::move(v);
  }
}

// null clears a list or a map; anything else fills it.
template <typename T>
void Read(const OJ& j, std::optional<T>& out, Ctx& c, std::string_view f) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  // The value is created before its type is checked, so a wrong type on an unset list leaves it
  // set and empty, not null.
  if (!out) out.emplace();
  Read(j, *out, c, f);
}

template <Described S>
void Read(const OJ& j, S& s, Ctx& c, std::string_view f) {
  if (!j.is_object()) {
    if (!j.is_null()) c.Mismatch(j, f, "object");
    return;
  }
  // Walks the document rather than the member list, so errors arise in document order and absent
  // members keep their values. Each key is compared with the whole list, and one that matches
  // nothing is ignored.
  for (auto it = j.begin(); it != j.end() && !c.stop; ++it) {
    const std::string& key = it.key();
    std::apply(
        [&](const auto&... m) {
          ((m.key == key ? Read(it.value(), s.*(m.ptr), c, m.key) : void()), ...);
        },
        Fields<S>::list);
  }
}

// IntString: a number (fraction dropped) or a quoted decimal integer.
void ReadIntString(const OJ& j, IntString& out, Ctx& c) {
  const auto out_of_range = [&] {
    c.Stop(futils::Fail(fmt::format("json: cannot unmarshal number {} into int", j.dump())));
  };
  if (j.is_number_integer()) {
    if (!FitsInt64(j)) return out_of_range();
    out = j.get<std::int64_t>();
  } else if (j.is_number_float()) {
    // Truncation goes toward zero, so 1.9 gives 1 and -1.9 gives -1. The range is tested on the
    // truncated value, before the cast.
    const double whole = std::trunc(j.get<double>());
    // -2^63 fits, 2^63 does not; converting a double outside is undefined.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
      return out_of_range();
    }
    out = static_cast<std::int64_t>(whole);
  } else if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    std::string_view digits = s;
    // from_chars accepts a leading minus but no plus, so one plus is removed by hand: "+5" gives
    // 5. That would let "+-5" through as -5, which the last condition below rejects. A number too
    // large for int64 ends in the same error as bad syntax.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
        (s.size() > 1 && s[0] == '+' && s[1] == '-')) {
      c.Stop(futils::Fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s)));
      return;
    }
    out = v;
  } else {
    c.Stop(futils::Fail(fmt::format("invalid type {}", j.type_name())));
  }
}

// Written out by hand because IntString is only another name for int64: overload resolution cannot
// tell it from a plain integer, so a Fields list would pick the strict integer reader.
void Read(const OJ& j, JSBCWhite& s, Ctx& c, std::string_view f) {
  if (!j.is_object()) {
    if (!j.is_null()) c.Mismatch(j, f, "object");
    return;
  }
  for (auto it = j.begin(); it != j.end() && !c.stop; ++it) {
    const std::string& key = it.key();
    if (key == "item") {
      Read(it.value(), s.Item, c, key);
    } else if (key == "description") {
      Read(it.value(), s.Description, c, key);
    } else if (key == "enabled") {
      ReadIntString(it.value(), s.Enabled, c);
    } else if (key == "service_id") {
      ReadIntString(it.value(), s.ServiceID, c);
    }
  }
}

// The keys must match those tested in the reader above, since no shared list ties the two
// together.
void Write(JsonWriter& w, const JSBCWhite& s) {
  w.BeginObject();
  w.Key("item");
  w.String(s.Item);
  w.Key("description");
  w.String(s.Description);
  w.Key("enabled");
  w.Int(s.Enabled);
  w.Key("service_id");
  w.Int(s.ServiceID);
  w.EndObject();
}

// ---- the record ----

enum JsonRule { JSON_PLAIN, JSON_OMIT, JSON_BLANK };

using Reader = void (*)(const OJ&, NginxSingleMainConf&, Ctx&);

// Maps a JSON key to the function that fills its member. It is built on the first call, which the
// language makes thread-safe, and is never freed, so it stays usable during program exit. The keys
// are views and must refer to text that lasts as long.
const std::unordered_map<std::string_view, Reader>& RecordReaders() {
  static const auto* readers = [] {
    auto* m = new std::unordered_map<std::string_view, Reader>();
// Each field line becomes one captureless lambda, which converts to a Reader. Omitted fields get
// no entry and so count as unknown members. Mismatches name the C++ member, where sub-records name
// the JSON key. The rule is tested with a plain `if`, so Read must compile for each field type,
// even for fields that are never read.
#define SITE_FIELD(type, name, key, json, load)                        \
  if (json != JSON_OMIT) {                                             \
    m->emplace(key, [](const OJ& j, NginxSingleMainConf& r, Ctx& c) {  \
      if (json == JSON_BLANK) {                                        \
        return; /* the stored secret is never taken from a document */ \
      }                                                                \
      Read(j, r.name, c, #name);                                       \
    });                                                                \
  }
#include "sites/nginx/NginxStructs/site_fields.def"
    return m;
  }();
  return *readers;
}

futils::Result<OJ> Parse(std::string_view text) {
  auto j = futils::DecodeOrderedJson(text);
  // Syntax errors are replaced by one fixed message, while an error for too deep nesting passes
  // through so that callers can still tell it apart.
  if (!j && !futils::IsTooDeep(j.error())) return futils::Fail("invalid character in JSON text");
  return j;
}

// Shared frame of the Unmarshal functions. A text that does not parse leaves `out` untouched; an
// error found by `read` is returned only after the reading has ended, with the decoded parts
// already in `out`.
template <typename T, typename F>
futils::Result<> Decode(std::string_view text, T& out, F&& read) {
  auto j = Parse(text);
  if (!j) return j.error();
  Ctx c;
  read(*j, out, c);
  if (c.err) return *c.err;
  return {};
}

}  // namespace

void WriteJson(JsonWriter& w, const NginxSingleMainConf& r) {
  w.BeginObject();
// Expands the same field list as the reader table, which keeps keys and order in one place. A
// blank field writes its key with an empty text, an omitted one writes nothing. As with Read, a
// Write overload has to exist for the type of each field.
#define SITE_FIELD(type, name, key, json, load) \
  if (json == JSON_BLANK) {                     \
    w.Key(key);                                 \
    w.String("");                               \
  } else if (json == JSON_PLAIN) {              \
    w.Key(key);                                 \
    Write(w, r.name);                           \
  }
#include "sites/nginx/NginxStructs/site_fields.def"
  w.EndObject();
}

// These wrappers give other source files access to the Write templates, which are local to this
// one.
void WriteJson(JsonWriter& w, const NginxBackends& backend) { Write(w, backend); }
void WriteJson(JsonWriter& w, const ModSecurityWhite& white) { Write(w, white); }
void WriteJson(JsonWriter& w, const MapUpstreamZone& zone) { Write(w, zone); }
void WriteJson(JsonWriter& w, const DirectoriesBackendsRecords& record) { Write(w, record); }

std::string Marshal(const NginxSingleMainConf& record) {
  JsonWriter w;
  WriteJson(w, record);
  return w.Take();
}

futils::Result<> Unmarshal(std::string_view json, NginxSingleMainConf& record) {
  return Decode(json, record, [](const OJ& j, NginxSingleMainConf& r, Ctx& c) {
    // At the top level even null is an error, while the sub-record readers below accept it.
    if (!j.is_object()) {
      c.Mismatch(j, "NginxSingleMainConf", "object");
      return;
    }
    const auto& readers = RecordReaders();
    // Stops early only after an IntString error, which can come from an entry of the JSBCWhite
    // member; record members placed after it in the document then keep their old values.
    for (auto it = j.begin(); it != j.end() && !c.stop; ++it) {
      auto found = readers.find(it.key());
      if (found != readers.end()) found->second(it.value(), r, c);
    }
  });
}

std::string MarshalBackends(const List<NginxBackends>& backends) {
  JsonWriter w;
  Write(w, backends);
  return w.Take();
}

// Reads through the optional overload: "null" unsets the list, and an array replaces what it held.
futils::Result<> UnmarshalBackends(std::string_view json, List<NginxBackends>& backends) {
  return Decode(json, backends,
                [](const OJ& j, List<NginxBackends>& b, Ctx& c) { Read(j, b, c, "backends"); });
}

std::string MarshalAdvancedCacheParams(const AdvancedCacheParams& params, int indent) {
  JsonWriter w(indent);
  Write(w, params);
  return w.Take();
}

// Members missing from the text keep the values in `params`, so a caller can fill in defaults
// first. A bare null changes nothing and is no error.
futils::Result<> UnmarshalAdvancedCacheParams(std::string_view json, AdvancedCacheParams& params) {
  return Decode(json, params, [](const OJ& j, AdvancedCacheParams& p, Ctx& c) {
    Read(j, p, c, "AdvancedCacheParams");
  });
}

futils::Result<> UnmarshalJSBCWhite(std::string_view json, List<JSBCWhite>& entries) {
  return Decode(json, entries, [](const OJ& j, List<JSBCWhite>& e, Ctx& c) {
    // Anything but an array is left to the general reader: null unsets the list, and another type
    // is reported as a mismatch.
    if (!j.is_array()) {
      Read(j, e, c, "JSBCWhite");
      return;
    }
    // Entries decoded before an error stay.
    e.emplace();
    for (const auto& item : j) {
      JSBCWhite v;
      Read(item, v, c, "JSBCWhite");
      // The entry being read is dropped on a stop. A plain mismatch, such as a number for "item",
      // does not stop, so that entry is still appended with the members that did decode.
      if (c.stop) return;
      e->push_back(std::move(v));
    }
  });
}

std::string MarshalJSBCWhite(const List<JSBCWhite>& entries) {
  JsonWriter w;
  Write(w, entries);
  return w.Take();
}

// Merges into the map: {"b":2} read over {"a":1} leaves both keys, and only a null clears it. A
// caller that wants just the document's content must pass an unset map.
futils::Result<> UnmarshalTextIntMap(std::string_view json, TextIntMap& map) {
  return Decode(json, map, [](const OJ& j, TextIntMap& m, Ctx& c) { Read(j, m, c, "TextIntMap"); });
}

}  // namespace NginxStructs
