// For the tests of the per-site filter maps: console lists (the base64 of
// a PHP-serialized map, as the web console stores it in a site parameter)
// and a site whose map files land in a private root.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "support/sections.h"
#include "support/support.h"

namespace maplists {

// Values are texts, as the console stores "1", "0" or "true". With `size`,
// blanks after the serialized text (which the decoder ignores) make the
// decoded list exactly that long.
inline std::string List(const std::map<std::string, std::string>& entries, std::size_t size = 0) {
  futils::PhpValue::Map map;
  for (const auto& [k, v] : entries) map.emplace(k, v);
  std::string text = futils::Serialize(map);
  if (text.size() < size) text.append(size - text.size(), ' ');
  return futils::Base64Encode(text);
}

// Site 9 with its base path in a private root.
class MapTest : public ::testing::Test {
 protected:
  MapTest() {
    site_.ID = 9;
    site_.BasePath = root_("/etc/nginx");
  }
  // The site's map file of `feature`.
  std::string Map(const std::string& feature) const {
    return root_("/etc/nginx/maps.d/" + feature + ".9.map");
  }
  // A section's text, its map written (or removed) as the site writer does.
  std::string Written(nginxsites::SectionTexts texts) const {
    return testsupport::Written(site_.BasePath, std::move(texts));
  }

  testsupport::TempRoot root_;
  NginxStructs::NginxSingleMainConf site_;
};

}  // namespace maplists
