/*
 * Compares the full gzip text of a site with expected texts over a table of settings and lists,
 * and checks that an unreadable list is logged. List builds the stored form of the type list and
 * On the expected directive block, so a case states only what varies: vary, minimum length, level
 * and types. The second test needs logging set up on the temporary root, because it reads the log
 * file back.
 */
#include "features/ConfiguratorGZIP/ConfiguratorGZIP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "support/support.h"

namespace ConfiguratorGZIP {
namespace {

using futils::PhpValue;

// The values are PhpValue so that a case can store "enable" as an integer, a string or a boolean,
// all of which the parser has to accept.
struct Type {
  const char* key;
  PhpValue mime;
  PhpValue enable;
};

// The console's form of the list: base64 of the serialized array.
std::string List(const std::vector<Type>& types) {
  PhpValue::Map map;
  for (const auto& t : types) {
    // The "note" member stands for a field Build does not read; its presence must change nothing.
    map[t.key] = PhpValue::Map{{"mime", t.mime}, {"enable", t.enable}, {"note", "ignored"}};
  }
  return futils::Base64Encode(futils::PhpEncode(map));
}

// Spells the block out a second time instead of calling the code under test, so an accidental
// change of wording or order there fails the comparison.
std::string On(const std::string& vary, int min_length, int level, const std::string& types) {
  return "\tgzip on;\n\tgzip_vary " + vary + ";\n\tgzip_min_length " + std::to_string(min_length) +
         ";\n\tgzip_proxied any;\n\tgzip_comp_level " + std::to_string(level) +
         ";\n\tgzip_buffers 4 32k;\n\tgzip_http_version 1.0;\n\tgzip_types " + types +
         ";\n\tgzip_disable \"MSIE [1-6].\";";
}

TEST(ConfiguratorGZIP, GoldenTexts) {
  testsupport::TempRoot root;
  const std::string html_only = List({{"1", "text/html", 1}, {"2", "image/svg+xml", 0}});
  struct Case {
    const char* name;
    std::int64_t gzip, vary, level, min_length;
    std::string list;
    std::string want;
  };
  // In the ordering case the keys are "10", "2" and "3". Sorted as text, "10" would come first;
  // sorted as numbers, 2 precedes 10, so text/html stands before text/css, and entry 3 drops out
  // because it is false. The cases with a refused type show that its comment precedes the
  // directives, whether or not a valid type remains.
  const Case cases[] = {
      {"off whatever the list holds", 0, 1, 9, 100, html_only, "\tgzip off;"},
      {"no list: defaults", 1, 0, 0, 0, "",
       "#\t No gzip rules, set default\n" + On("off", 50, 6, kDefaultTypes)},
      {"vary 1, own level and length", 1, 1, 9, 1000, html_only, On("on", 1000, 9, "text/html")},
      {"only vary 1 turns it on", 1, 2, 0, 0, html_only, On("off", 50, 6, "text/html")},
      {"every entry disabled", 1, 0, 0, 0, List({{"1", "text/html", 0}, {"2", "text/css", "0"}}),
       "\tgzip off;"},
      {"ascending entry numbers, lenient enable", 1, 0, 0, 0,
       List({{"10", "text/css", "true"}, {"2", "text/html", "1"}, {"3", "text/xml", false}}),
       On("off", 50, 6, "text/html text/css")},
      {"not base64", 1, 0, 0, 0, "***", "\tgzip off;"},
      {"base64 of no serialized array", 1, 0, 0, 0, futils::Base64Encode("hello"), "\tgzip off;"},
      {"base64 of another value", 1, 0, 0, 0, futils::Base64Encode("s:9:\"text/html\";"),
       "\tgzip off;"},
      {"a type that is no MIME type", 1, 0, 0, 0,
       List({{"1", "text/html; gzip off", 1}, {"2", "application/vnd.ms-fontobject", 1}}),
       "#\tgzip type left out: text/html; gzip off\n" +
           On("off", 50, 6, "application/vnd.ms-fontobject")},
      {"nothing valid", 1, 0, 0, 0, List({{"1", "text/html\n}", 1}, {"2", "", 1}}),
       "#\tgzip type left out: text/html }\n#\tgzip type left out: \n\tgzip off;"},
  };
  for (const auto& c : cases) {
    // A new site for each case, so no setting carries over from the one before.
    NginxStructs::NginxSingleMainConf site;
    site.Gzip = c.gzip;
    site.Gzip_vary = c.vary;
    site.Gzip_comp_level = c.level;
    site.Gzip_min_length = c.min_length;
    site.Gzip_types_data = c.list;
    EXPECT_EQ(Build(site), c.want) << c.name;
  }
}

TEST(ConfiguratorGZIP, UnreadableListIsLogged) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  NginxStructs::NginxSingleMainConf site;
  site.Gzip = 1;
  // Valid base64, but the array announces one entry and stops after its key, so the failure arises
  // in the unserializer and not in the base64 step.
  site.Gzip_types_data = futils::Base64Encode("a:1:{i:0;");
  EXPECT_EQ(Build(site), "\tgzip off;");
  // The log has to reach the file before it is read back.
  rplog::Flush();
  const std::string log = testsupport::ReadFile(root("/var/log/reverse-proxy.log"));
  EXPECT_NE(log.find("Unable to deserialize gzip_types_data php unserialize"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace ConfiguratorGZIP
