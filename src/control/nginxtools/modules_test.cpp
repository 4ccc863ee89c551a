/*
 * These tests check the module table and the functions built on it in two ways: against the nginx
 * installed on the machine, and against temporary directories and short texts whose answer is
 * known. The helpers turn both Debian's enabled files and the generated load_module lines into
 * plain lists of module names, so that content and order are compared at once. The text tests go
 * the other way, from configuration text to the modules or files it names. The last test hands the
 * generated lines to nginx itself. The tests on the installed system read /etc/nginx and the
 * module directory, so they need nginx and its modules there.
 */
#include "control/nginxtools/modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/futils/exec.h"
#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;

// False both for a name the table lacks and for one it holds with `loaded` unset, such as
// ngx_http_js_module.
bool Loaded(const std::string& so) {
  const auto& known = KnownDynamicModules();
  return std::any_of(known.begin(), known.end(),
                     [&](const DynamicModule& m) { return m.so == so && m.loaded; });
}

// The .so names Debian loads that we load too, in the order of
// /etc/nginx/modules-enabled/.
std::vector<std::string> DebianLoadOrder() {
  std::vector<fs::path> confs;
  for (const auto& e : fs::directory_iterator("/etc/nginx/modules-enabled")) {
    confs.push_back(e.path());
  }
  // Directory iteration has no set order. Sorting the paths puts the numeric prefixes in sequence,
  // so 10-mod-http-ndk.conf comes before the 50- files and those before the 70- ones.
  std::sort(confs.begin(), confs.end());
  std::vector<std::string> names;
  for (const fs::path& p : confs) {
    std::ifstream in(p);
    std::string word;
    while (in >> word) {
      if (word != "load_module") continue;
      in >> word;  // modules/<name>.so;
      // "modules/ngx_mail_module.so;" is cut at the semicolon, then stem() drops the directory and
      // the extension, which leaves "ngx_mail_module".
      word = fs::path(word.substr(0, word.find(';'))).stem().string();
      if (Loaded(word)) names.push_back(word);
    }
  }
  return names;
}

// The 12 is the length of "load_module " with its blank. For "load_module /m/a.so;\n" the
// semicolon is at 19, so 19 - 0 - 12 = 7 characters, "/m/a.so", are taken and give "a".
std::vector<std::string> LineModules(const std::string& lines) {
  std::vector<std::string> names;
  std::string::size_type pos = 0;
  while ((pos = lines.find("load_module ", pos)) != std::string::npos) {
    const auto end = lines.find(";\n", pos);
    names.push_back(fs::path(lines.substr(pos + 12, end - pos - 12)).stem().string());
    pos = end;
  }
  return names;
}

// Only the name is looked up, not `loaded`: a module left out on purpose still needs its row in
// the table.
TEST(DynamicModules, EveryInstalledModuleIsKnown) {
  for (const auto& e : fs::directory_iterator(std::string(kModulesDir))) {
    if (e.path().extension() != ".so") continue;
    const std::string so = e.path().stem().string();
    const auto& known = KnownDynamicModules();
    EXPECT_TRUE(
        std::any_of(known.begin(), known.end(), [&](const DynamicModule& m) { return m.so == so; }))
        << so << ".so has no key: it would never be loaded";
  }
}

// The default arguments count every on-use module as used, so the lines should hold all that
// Debian loads except what Loaded() filters out.
TEST(DynamicModules, LoadOrderIsDebians) {
  const std::string lines = LoadModuleLines();
  EXPECT_EQ(LineModules(lines), DebianLoadOrder());
  // LineModules drops the directory, so the absolute path needs a check of its own.
  EXPECT_NE(lines.find("load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;\n"),
            std::string::npos);
  EXPECT_EQ(lines.find("ngx_http_js_module"), std::string::npos);
}

TEST(DynamicModules, DependenciesComeFirstAndUnknownOrUnusedFilesAreLeftOut) {
  testsupport::TempRoot root;
  const std::string dir = root("/mods");
  fs::create_directories(dir);
  // Written out of load order on purpose. ngx_http_vts_module is not in the table and
  // ngx_http_js_module is not `loaded`, so neither may appear; set-misc is what brings NDK in.
  for (const char* so : {"ngx_stream_js_module", "ngx_http_set_misc_module", "ngx_stream_module",
                         "ndk_http_module", "ngx_http_vts_module", "ngx_http_js_module"}) {
    // An empty file is enough, since presence is decided by stat() finding a regular file.
    testsupport::WriteFile(dir + "/" + so + ".so", "");
  }
  EXPECT_EQ(LoadModuleLines(dir),
            "load_module " + dir + "/ndk_http_module.so;\n" +               //
                "load_module " + dir + "/ngx_http_set_misc_module.so;\n" +  //
                "load_module " + dir + "/ngx_stream_module.so;\n" +         //
                "load_module " + dir + "/ngx_stream_js_module.so;\n");
  // A directory that does not exist gives no lines rather than an error.
  EXPECT_EQ(LoadModuleLines(root("/none")), "");
}

// A tree without Lua loads neither Lua nor NDK, unless set-misc needs NDK.
TEST(DynamicModules, WithoutLuaNdkStaysOnlyForSetMisc) {
  struct Case {
    const char* name;
    std::vector<const char*> present;
    std::vector<std::string> loaded;
  };
  const std::vector<Case> cases = {
      {"with set-misc",
       {"ndk_http_module", "ngx_http_lua_module", "ngx_http_set_misc_module", "ngx_stream_module"},
       {"ndk_http_module", "ngx_http_set_misc_module", "ngx_stream_module"}},
      {"without set-misc",
       {"ndk_http_module", "ngx_http_lua_module", "ngx_stream_module"},
       {"ngx_stream_module"}},
  };
  for (const Case& c : cases) {
    testsupport::TempRoot root;
    const std::string dir = root("/mods");
    fs::create_directories(dir);
    for (const char* so : c.present) testsupport::WriteFile(dir + "/" + so + ".so", "");
    // A copy, because OnUseModules() returns a reference to one set shared by the whole process.
    ModuleSet without_lua = OnUseModules();
    without_lua.erase(kLuaModule);
    EXPECT_EQ(LineModules(LoadModuleLines(dir, without_lua)), c.loaded) << c.name;
    // The same files with the default set give a line for each, so what was missing above was
    // dropped because of `used`, not because a file was not found.
    EXPECT_EQ(LineModules(LoadModuleLines(dir)).size(), c.present.size()) << c.name;
  }
}

// A module loaded on use only where a statement names one of its
// directives; nginx's own directives and words inside values or comments
// load nothing.
TEST(DynamicModules, ModulesUsedByTheFirstWordsOfStatements) {
  struct Case {
    const char* name;
    const char* text;
    ModuleSet used;
  };
  // The prefix table is read in order: set_real_ip_from stops at its own empty entry before "set_"
  // can match, and plain "set" lacks the underscore. In the quoted case the scan passes over the
  // semicolon inside the quotes, so geoip2 is found only as the first word of the second
  // statement.
  const std::vector<Case> cases = {
      {"plain proxy", "server {\n\tlisten 80;\n\tlocation / { proxy_pass http://b; }\n}\n", {}},
      {"headers-more in a location",
       "\tlocation / {\n\t\tmore_clear_headers Server;\n\t}",
       {"ngx_http_headers_more_filter_module"}},
      {"several on one line, after a brace and a semicolon",
       "location / { modsecurity off; srcache_fetch GET /m; }",
       {"ngx_http_modsecurity_module", "ngx_http_srcache_filter_module"}},
      {"nginx's set and set_real_ip_from are not set-misc",
       "\tset $a 1;\n\tset_real_ip_from 10.0.0.0/8;\n",
       {}},
      {"set-misc", "\tset_escape_uri $e $arg_q;\n", {"ngx_http_set_misc_module"}},
      {"Lua's set_by_lua is Lua's", "\tset_by_lua_block $x { return 1 }\n", {kLuaModule}},
      {"a directive name in a value or a variable",
       "\tadd_header X-Note \"more_set_headers; memc_pass\";\n\tproxy_pass http://$geoip2_x;\n",
       {}},
      {"comments, whole-line and trailing",
       "# fancyindex on;\n\tproxy_pass http://b; # dav_ext_methods PROPFIND;\n",
       {}},
      {"a quoted semicolon does not end the statement",
       "\tadd_header X \"a; geoip2 b\";\n\tgeoip2 /db { $c source=$remote_addr; }\n",
       {"ngx_http_geoip2_module"}},
      {"stream njs is always loaded", "\tjs_import /etc/nginx/doh.js;\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ModulesUsedBy(c.text), c.used) << c.name;
}

// The load_module lines of the modules a tree uses, read back.
TEST(DynamicModules, LoadedModulesAreTheOnUseModulesOfTheLines) {
  testsupport::TempRoot root;
  const std::string dir = root("/mods");
  fs::create_directories(dir);
  for (const char* so : {"ndk_http_module", "ngx_http_lua_module", "ngx_http_memc_module",
                         "ngx_http_headers_more_filter_module", "ngx_stream_module"}) {
    testsupport::WriteFile(dir + "/" + so + ".so", "");
  }
  // Memc is present but not used, so it gets no line, and NDK goes too because neither Lua nor
  // set-misc is needed.
  const ModuleSet used = {"ngx_http_headers_more_filter_module"};
  const std::string lines = LoadModuleLines(dir, used);
  EXPECT_EQ(LineModules(lines),
            (std::vector<std::string>{"ngx_http_headers_more_filter_module", "ngx_stream_module"}));
  // The stream module has a line but is not an on-use module, so reading the lines back gives
  // exactly `used`.
  EXPECT_EQ(LoadedModules(lines), used);
}

// The module files a running master is compared with: only load_module
// directives, each path once as written.
TEST(DynamicModules, ModuleFilesAreTheLoadModuleDirectives) {
  struct Case {
    const char* name;
    const char* conf;
    std::vector<std::string> files;
  };
  // The name must start its line, blanks aside, and be followed by a blank, which rules out
  // load_modules and the log path. Quotes are stripped before the test for a leading slash.
  const std::vector<Case> cases = {
      {"our lines",
       "load_module /m/a.so;\nload_module /m/b.so;\nevents {}\n",
       {"/m/a.so", "/m/b.so"}},
      {"indented and quoted", "\tload_module \"/m/a.so\" ;\n", {"/m/a.so"}},
      {"comments, other directives, relative paths",
       "# load_module /m/a.so;\nload_modules /m/b.so;\nload_module modules/c.so;\n"
       "error_log /m/load_module.log;\n",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleFiles(c.conf), c.files) << c.name;
}

// nginx -t of a main configuration made of the lines, under a root prefix.
futils::RunOutcome NginxTest(const testsupport::TempRoot& root, const std::string& body) {
  // The pid path given with -g lies in this directory, so it has to exist before nginx runs.
  fs::create_directories(root("/run"));
  // The lines go first because nginx refuses a load_module that comes after the events or http
  // block.
  testsupport::WriteFile(root("/nginx.conf"), LoadModuleLines() + body);
  futils::RunSpec spec;
  spec.argv = {"/usr/sbin/nginx",
               "-t",
               "-p",
               root.path() + "/",
               "-c",
               root("/nginx.conf"),
               "-g",
               "pid " + root("/run/nginx.pid") + ";"};
  spec.timeout = std::chrono::seconds(30);
  return futils::RunProcess(spec);
}

TEST(DynamicModules, NginxLoadsTheLines) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The empty block shows that the modules load together in this order. The second body uses
  // directives of headers-more, set-misc, Lua and stream njs, which nginx would reject as unknown
  // if their module were not loaded.
  const std::vector<Case> cases = {
      {"empty http block", "events {}\nhttp {}\n"},
      {"module directives",
       "events {}\nhttp {\n"
       "  more_clear_headers Server;\n"
       "  server {\n    listen 127.0.0.1:8;\n"
       "    location / {\n      set_unescape_uri $x $arg_x;\n"
       "      content_by_lua_block { ngx.say(ngx.var.x) }\n    }\n  }\n}\n"
       "stream {\n  js_var $v 1;\n}\n"},
  };
  for (const Case& c : cases) {
    testsupport::TempRoot root;
    const futils::RunOutcome out = NginxTest(root, c.body);
    EXPECT_TRUE(out.ok()) << c.name << ": " << out.output;
    EXPECT_NE(out.output.find("test is successful"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace nginxtools
