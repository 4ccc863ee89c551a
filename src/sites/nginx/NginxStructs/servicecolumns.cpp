/*
 * Builds the list of nginx_services columns and the SELECT that reads them from one macro list, so
 * both keep the same order: the value at position i of a row belongs to entry i of ServiceColumns.
 * An entry points at the record member it fills, integer or text. With one_site false, the columns
 * marked ONE_SITE are left out.
 */
#include "core/futils/text.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace NginxStructs {
namespace {

using Rec = NginxSingleMainConf;

ServiceColumn Column(const char* name, std::int64_t Rec::*field, bool null_is_empty) {
  return {.name = name, .integer = field, .null_is_empty = null_is_empty};
}

ServiceColumn Column(const char* name, std::string Rec::*field, bool null_is_empty) {
  return {.name = name, .text = field, .null_is_empty = null_is_empty};
}

std::vector<ServiceColumn> Columns(bool one_site) {
  constexpr bool NOT_NULL = false, NULL_EMPTY = true;
  constexpr bool ALL_READERS = false, ONE_SITE = true;
  std::vector<ServiceColumn> out;
// Expands to nothing, so a SITE_FIELD entry adds no column.
#define SITE_FIELD(type, name, key, json, load)
#define SERVICE_COLUMN(field, column, null_rule, readers) \
  if (one_site || readers != ONE_SITE) out.push_back(Column(column, &Rec::field, null_rule));
#include "sites/nginx/NginxStructs/site_fields.def"
  return out;
}

}  // namespace

const std::vector<ServiceColumn>& ServiceColumns(bool one_site) {
  // Built once, so the returned reference stays valid between calls.
  static const std::vector<ServiceColumn> all = Columns(true), head = Columns(false);
  return one_site ? all : head;
}

std::string ServiceSelect(bool one_site) {
  std::vector<std::string> names;
  for (const ServiceColumn& c : ServiceColumns(one_site)) names.emplace_back(c.name);
  return "SELECT " + futils::Join(names, ",") + " FROM nginx_services";
}

}  // namespace NginxStructs
