/*
 * Answers one address from the local city and ASN databases. CheckCountry consults the city file
 * first, and that step alone decides Status and Error; the ASN file comes afterwards and can only
 * add data. Lookup finds the record and hands the library's flat entry list to ToJson, which
 * rebuilds the nested JSON that ends up in Info. Database handles are locals of the call, so they
 * close on every return path.
 */
#include "threats/geoip/geoip.h"

#include <maxminddb.h>

#include "core/futils/files.h"
#include "core/futils/root.h"

namespace geoip {
namespace {

// An open database that closes itself.
class Database {
 public:
  Database() = default;
  // A failed MMDB_open has already released what it took, so only a successful one is closed here.
  ~Database() {
    if (open_) MMDB_close(&db_);
  }
  // A copy would close the same mapping a second time.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // 0 or the MMDB status.
  int Open(const std::string& path) {
    const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_);
    open_ = rc == MMDB_SUCCESS;
    return rc;
  }
  MMDB_s* get() { return &db_; }

 private:
  MMDB_s db_{};
  bool open_ = false;
};

// Turns the entry list starting at `node` into JSON and answers the node
// after the value.
MMDB_entry_data_list_s* ToJson(MMDB_entry_data_list_s* node, nlohmann::json& out) {
  // The list ended before the sizes said it would; `out` stays as the caller made it.
  if (node == nullptr) return nullptr;
  const MMDB_entry_data_s& d = node->entry_data;
  switch (d.type) {
    case MMDB_DATA_TYPE_MAP: {
      out = nlohmann::json::object();
      // For a map the size counts key/value pairs, not bytes. The list is flat and depth-first:
      // {"names": {"en": "France"}} arrives as map of 1, "names", map of 1, "en", "France". Each
      // call therefore has to return the first node it did not use, or the enclosing loop would
      // read a child as its next key.
      std::uint32_t size = d.data_size;
      node = node->next;
      for (; size > 0 && node != nullptr; --size) {
        const MMDB_entry_data_s& key = node->entry_data;
        std::string name;
        if (key.type == MMDB_DATA_TYPE_UTF8_STRING) name.assign(key.utf8_string, key.data_size);
        // out[name] creates the member and the recursion fills it in place.
        node = ToJson(node->next, out[name]);
      }
      return node;
    }
    case MMDB_DATA_TYPE_ARRAY: {
      out = nlohmann::json::array();
      std::uint32_t size = d.data_size;
      node = node->next;
      for (; size > 0 && node != nullptr; --size) {
        nlohmann::json item;
        node = ToJson(node, item);
        out.push_back(std::move(item));
      }
      return node;
    }
    case MMDB_DATA_TYPE_UTF8_STRING:
      // Strings point into the mapped file without a terminating NUL, so the length must be
      // passed.
      out = std::string(d.utf8_string, d.data_size);
      break;
    case MMDB_DATA_TYPE_DOUBLE:
      out = d.double_value;
      break;
    case MMDB_DATA_TYPE_FLOAT:
      out = d.float_value;
      break;
    case MMDB_DATA_TYPE_UINT16:
      out = d.uint16;
      break;
    case MMDB_DATA_TYPE_UINT32:
      out = d.uint32;
      break;
    case MMDB_DATA_TYPE_UINT64:
      out = d.uint64;
      break;
    case MMDB_DATA_TYPE_INT32:
      out = d.int32;
      break;
    case MMDB_DATA_TYPE_BOOLEAN:
      out = d.boolean;
      break;
    default:  // bytes, 128-bit numbers: nothing the records use
      out = nullptr;
      break;
  }
  return node->next;
}

// The record of `address`: an error text, or the record (empty object when
// the database does not hold the address).
std::string Lookup(Database& db, std::string_view address, nlohmann::json& record) {
  // The library wants a NUL-terminated string, which a string_view does not promise.
  const std::string text(address);
  int gai_error = 0;
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_string(db.get(), text.c_str(), &gai_error, &mmdb_error);
  // Two separate error channels: text that does not parse as an address fails here, a problem with
  // the database in the next check.
  if (gai_error != 0) return gai_strerror(gai_error);
  if (mmdb_error != MMDB_SUCCESS) return MMDB_strerror(mmdb_error);
  record = nlohmann::json::object();
  // A miss is a success with an empty record, not an error.
  if (!res.found_entry) return "";
  MMDB_entry_data_list_s* list = nullptr;
  if (const int rc = MMDB_get_entry_data_list(&res.entry, &list); rc != MMDB_SUCCESS) {
    return MMDB_strerror(rc);
  }
  ToJson(list, record);
  // ToJson has copied all text into `record`, so nothing points into the list any more.
  MMDB_free_entry_data_list(list);
  if (!record.is_object()) record = nlohmann::json::object();
  return "";
}

}  // namespace

void to_json(nlohmann::json& j, const GeoipJson& g) {
  j = nlohmann::json{{"Status", g.Status},
                     {"Error", g.Error},
                     {"Info", g.Info},
                     {"ASN",
                      {{"AutonomousSystemNumber", g.ASN.AutonomousSystemNumber},
                       {"AutonomousSystemOrganization", g.ASN.AutonomousSystemOrganization}}}};
}

std::string EnglishName(const nlohmann::json& record) {
  if (!record.is_object()) return "";
  const auto names = record.find("names");
  if (names == record.end() || !names->is_object()) return "";
  const auto en = names->find("en");
  return en != names->end() && en->is_string() ? en->get<std::string>() : "";
}

GeoipJson CheckCountry(std::string_view address) {
  GeoipJson out;
  const std::string city_path = futils::Root(kCityDatabase);
  if (!futils::FileExists(city_path)) {
    out.Error = "GeoLite2-City.mmdb, no such file";
    return out;
  }
  Database city;
  if (const int rc = city.Open(city_path); rc != MMDB_SUCCESS) {
    out.Error = std::string("Error openning GeoLite2-City.mmdb database: ") + MMDB_strerror(rc);
    return out;
  }
  if (std::string err = Lookup(city, address, out.Info); !err.empty()) {
    out.Info = nlohmann::json::object();
    out.Error = "Error Lookup GeoLite2-City.mmdb database: " + err;
    return out;
  }
  // From here on each return is a success: a missing, unreadable or silent ASN database leaves
  // number 0 and an empty organization.
  out.Status = true;

  const std::string asn_path = futils::Root(kASNDatabase);
  if (!futils::FileExists(asn_path)) return out;
  Database asn;
  if (asn.Open(asn_path) != MMDB_SUCCESS) return out;
  nlohmann::json rec;
  if (!Lookup(asn, address, rec).empty()) return out;
  // ToJson stores the unsigned database types as unsigned JSON numbers, so this test accepts them
  // and skips any other type.
  if (auto n = rec.find("autonomous_system_number"); n != rec.end() && n->is_number_unsigned()) {
    out.ASN.AutonomousSystemNumber = n->get<std::uint64_t>();
  }
  if (auto o = rec.find("autonomous_system_organization"); o != rec.end() && o->is_string()) {
    out.ASN.AutonomousSystemOrganization = o->get<std::string>();
  }
  return out;
}

}  // namespace geoip
