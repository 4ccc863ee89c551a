// The rendering of several access checks into the one access_by_lua_block
// that nginx allows per context, and the end of a build whose writes failed.
#include "mainconf/nginxsites/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "support/support.h"

namespace nginxsites {
namespace {

// How a merged block runs one check at indent "\t": a file compiled once
// per worker, a block as a function, so that returning lets the next run.
std::string FileCheck(const std::string& path) {
  return "\t\tdo\n\t\t\tlocal path = \"" + path +
         "\"\n\t\t\tlocal check = package.loaded[path]\n\t\t\tif not check then\n"
         "\t\t\t\tcheck = assert(loadfile(path))\n\t\t\t\tpackage.loaded[path] = check\n"
         "\t\t\tend\n\t\t\tcheck()\n\t\tend\n";
}
std::string BlockCheck(const std::string& body) {
  return "\t\tdo\n\t\t\tlocal function check()\n" + body + "\n\t\t\tend\n\t\t\tcheck()\n\t\tend\n";
}

const std::vector<std::string> kStreamLines = {"\t\tif ngx.var.deny_ip9_base == \"1\" then",
                                               "\t\treturn ngx.exit(ngx.HTTP_FORBIDDEN)",
                                               "\t\tend"};
const std::string kStreamAccess =
    "\taccess_by_lua_block {\n\t\tif ngx.var.deny_ip9_base == \"1\" then\n"
    "\t\treturn ngx.exit(ngx.HTTP_FORBIDDEN)\n\t\tend\n\t}";
const std::string kStreamAccessBody =
    "\t\tif ngx.var.deny_ip9_base == \"1\" then\n\t\treturn ngx.exit(ngx.HTTP_FORBIDDEN)\n\t\tend";
const std::vector<std::string> kDispatchLines = {"\t\tif ngx.var.scheme == \"https\" then",
                                                 "\t\t\tngx.exec(\"@https_backend9\")", "\t\telse",
                                                 "\t\t\tngx.exec(\"@http_backend9\")", "\t\tend"};
const std::string kDispatchBody =
    "\t\tif ngx.var.scheme == \"https\" then\n\t\t\tngx.exec(\"@https_backend9\")\n\t\telse\n"
    "\t\t\tngx.exec(\"@http_backend9\")\n\t\tend";
const std::vector<std::string> kCookieLines = {"\t\tif ngx.var.cookie_exists9 == \"0\" then",
                                               "\t\tngx.header[\"Set-Cookie\"] = \"lbsessionid=1\"",
                                               "\t\tend"};
const std::string kCookie =
    "\taccess_by_lua_block {\n\t\tif ngx.var.cookie_exists9 == \"0\" then\n"
    "\t\tngx.header[\"Set-Cookie\"] = \"lbsessionid=1\"\n\t\tend\n\t}";
const std::string kCookieBody =
    "\t\tif ngx.var.cookie_exists9 == \"0\" then\n\t\tngx.header[\"Set-Cookie\"] = "
    "\"lbsessionid=1\"\n\t\tend";

// A context's entries with checks among them.
ContextText Context(std::initializer_list<std::variant<std::string, AccessCheck>> parts) {
  ContextText text;
  for (const auto& part : parts) {
    std::visit([&text](const auto& p) { text.Add(p); }, part);
  }
  return text;
}

TEST(ContextText, RendersTheChecksOfOneContextInOrder) {
  const struct {
    const char* name;
    ContextText text;
    std::string want;
  } cases[] = {
      {"one block stays as it is",
       Context({"#\ttag", LuaBlockCheck(kStreamLines), "\tproxy_pass x;"}),
       "#\ttag\n" + kStreamAccess + "\n\tproxy_pass x;"},
      {"one file stays as it is", Context({LuaFileCheck("/g.lua"), "\tproxy_pass x;"}),
       "\taccess_by_lua_file /g.lua;\n\tproxy_pass x;"},
      {"file then block: one block, file first, at the place of the first",
       Context({"#\tbefore", LuaFileCheck("/etc/nginx/lua/access_gate.lua"), "\tset $a 1;",
                LuaBlockCheck(kDispatchLines), ""}),
       "#\tbefore\n\taccess_by_lua_block {\n\t\tdo\n"
       "\t\t\tlocal path = \"/etc/nginx/lua/access_gate.lua\"\n"
       "\t\t\tlocal check = package.loaded[path]\n\t\t\tif not check then\n"
       "\t\t\t\tcheck = assert(loadfile(path))\n\t\t\t\tpackage.loaded[path] = check\n"
       "\t\t\tend\n\t\t\tcheck()\n\t\tend\n\t\tdo\n\t\t\tlocal function check()\n" +
           kDispatchBody + "\n\t\t\tend\n\t\t\tcheck()\n\t\tend\n\t}\n\tset $a 1;\n"},
      {"two blocks keep their order and the lines between",
       Context({LuaBlockCheck(kStreamLines), "\tdeny all;", LuaBlockCheck(kDispatchLines)}),
       "\taccess_by_lua_block {\n" + BlockCheck(kStreamAccessBody) + BlockCheck(kDispatchBody) +
           "\t}\n\tdeny all;"},
      // Text is never read back for checks: what a location or a value holds
      // stays where it is.
      {"a text entry that looks like a check is text",
       Context({"\tlocation @a {\n\t\taccess_by_lua_block {\n\t\t\tngx.exit(403)\n\t\t}\n\t}",
                "\taccess_by_lua_file /b.lua;", LuaBlockCheck(kStreamLines)}),
       "\tlocation @a {\n\t\taccess_by_lua_block {\n\t\t\tngx.exit(403)\n\t\t}\n\t}\n"
       "\taccess_by_lua_file /b.lua;\n" +
           kStreamAccess},
      {"unrelated text is unchanged",
       Context(
           {"\tproxy_pass http://b;\n#\taccess_by_lua_block {\n\trewrite_by_lua_file /r.lua;\n"}),
       "\tproxy_pass http://b;\n#\taccess_by_lua_block {\n\trewrite_by_lua_file /r.lua;\n"},
      {"a section's checks stand for its empty text", ContextText({LuaFileCheck("/r.lua")}, ""),
       "\taccess_by_lua_file /r.lua;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.Render("\t"), c.want) << c.name;
  }
}

// location / runs its own access handler instead of the server's: the
// server's checks come first in its block, then the gate, then the body's.
TEST(RootAccess, ServerChecksRunFirstInALocationWithChecksOfItsOwn) {
  const std::string gate_line = "\t\taccess_by_lua_file /g.lua;";
  const std::string merged_note =
      "#\t\ttag access checks of the server and the gate run in the access block of the include "
      "below";
  const ContextText server = Context({"\tlisten 80;", LuaBlockCheck(kStreamLines),
                                      "\tlocation /x {\n\t\taccess_by_lua_file /trap.lua;\n\t}"});
  const ContextText plain("\tlisten 80;");
  const struct {
    const char* name;
    ContextText server;
    std::string gate;
    ContextText body;
    std::string want_body, want_gate_line;
  } cases[] = {
      {"no check of its own: the server's are inherited", server, "",
       Context({"\tproxy_pass x;", ""}), "\tproxy_pass x;\n", ""},
      {"the gate alone keeps its line", plain, "/g.lua", Context({"\tproxy_pass x;", ""}),
       "\tproxy_pass x;\n", gate_line},
      {"one body check alone stays as it is", plain, "",
       Context({LuaBlockCheck(kCookieLines), "\tproxy_pass x;", ""}),
       kCookie + "\n\tproxy_pass x;\n", ""},
      {"server check then the gate", server, "/g.lua", Context({"\tproxy_pass x;", ""}),
       "\taccess_by_lua_block {\n" + BlockCheck(kStreamAccessBody) + FileCheck("/g.lua") +
           "\t}\n\tproxy_pass x;\n",
       merged_note},
      {"server check, gate, cookie block, scheme dispatch", server, "/g.lua",
       Context({"", LuaBlockCheck(kCookieLines), LuaBlockCheck(kDispatchLines), ""}),
       "\taccess_by_lua_block {\n" + BlockCheck(kStreamAccessBody) + FileCheck("/g.lua") +
           BlockCheck(kCookieBody) + BlockCheck(kDispatchBody) + "\t}\n\n",
       merged_note},
      {"without the gate the server's still come first", server, "",
       Context({LuaBlockCheck(kDispatchLines), ""}),
       "\taccess_by_lua_block {\n" + BlockCheck(kStreamAccessBody) + BlockCheck(kDispatchBody) +
           "\t}\n",
       merged_note},
  };
  for (const auto& c : cases) {
    const auto got = RootAccess(c.server, c.gate, c.body, "tag");
    EXPECT_EQ(got.body, c.want_body) << c.name;
    EXPECT_EQ(got.gate_line, c.want_gate_line) << c.name;
  }
}

// The merged block is Lua that compiles, whatever checks went into it.
TEST(ContextText, MergedBodyIsValidLua) {
  testsupport::TempRoot root;
  const std::string merged = Context({LuaFileCheck("/etc/nginx/lua/access_gate.lua"),
                                      LuaBlockCheck(kCookieLines), LuaBlockCheck(kStreamLines)})
                                 .Render("\t");
  const std::string open = "\taccess_by_lua_block {\n";
  ASSERT_EQ(merged.rfind(open, 0), 0u) << merged;
  ASSERT_TRUE(merged.ends_with("\n\t}")) << merged;
  const std::string body = merged.substr(open.size(), merged.size() - open.size() - 3);
  const std::string file = root("/merged.lua");
  testsupport::WriteFile(file, body);
  EXPECT_EQ(testsupport::Capture("luajit -bl " + futils::ShellQuote(file) +
                                 " >/dev/null 2>&1 && echo ok"),
            "ok\n")
      << body;
}

// A side file written, then a site file that cannot be: the site fails with
// the write's error in both trees, and only the live tree gets the side file
// back (ForceNoCheck: nginx plays no part here).
TEST(SiteWriteStep, FailedWriteFailsTheSiteAndOnlyTheLiveTreeGoesBack) {
  ASSERT_TRUE(rplog::Setup(false));
  testsupport::TempRoot root;
  for (const bool staging : {true, false}) {
    const std::string tree = root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
    testsupport::WriteFile(tree + "/root-directives/4.conf", "# previous\n");
    std::filesystem::create_directories(tree + "/reverse.d/0-4.conf");  // in the site file's way
    NginxStructs::NginxSingleMainConf site;
    site.ID = 4;
    site.ForceNoCheck = true;
    const auto files = BeginSiteWrite(staging, site);
    ASSERT_TRUE(futils::ReplaceFile(tree + "/root-directives/4.conf", "# new\n"));
    SaveSiteFile(files, "server {}\n");

    const BuildResult result = TestSiteFile(site, files);
    EXPECT_FALSE(result.ok) << staging;
    EXPECT_NE(result.error.find(files.site_file), std::string::npos) << result.error;
    EXPECT_EQ(testsupport::ReadFile(tree + "/root-directives/4.conf"),
              staging ? "# new\n" : "# previous\n");
  }
}

// The side files that the read step returned are written by the writer with
// the server file, each with its mode, a removal taking its file away. One
// that cannot be written fails the build with its error, and only the live
// tree gets the earlier ones back.
TEST(SiteWriteStep, WriterWritesTheSideFilesAndAFailedOneFailsTheSite) {
  ASSERT_TRUE(rplog::Setup(false));
  testsupport::TempRoot root;
  for (const bool staging : {true, false}) {
    SCOPED_TRACE(staging ? "staging" : "live");
    const std::string tree = root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
    const std::string crs = tree + "/modsecurities/crs-4.conf";
    testsupport::WriteFile(tree + "/modsecurities/locations-4.conf", "# old\n");
    NginxStructs::NginxSingleMainConf site;
    site.ID = 4;
    site.ForceNoCheck = true;
    {
      const auto files = BeginSiteWrite(staging, site);
      const SiteTexts texts{"server {}\n",
                            {{"modsecurities/crs-4.conf", "SecHttpBlKey k\n", 0640},
                             NamedText::Removal("modsecurities/locations-4.conf"),
                             {"modsecurities/loader-4.conf", "include x\n"}}};
      const BuildResult result = WriteSiteTexts(site, files, texts);
      EXPECT_TRUE(result.ok) << result.error;
    }
    struct stat st {};
    ASSERT_EQ(::stat(crs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((tree + "/modsecurities/loader-4.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(tree + "/modsecurities/locations-4.conf"));
    EXPECT_EQ(testsupport::ReadFile(tree + "/reverse.d/0-4.conf"), "server {}\n");

    std::filesystem::create_directories(tree + "/modsecurities/nginx-4.conf");  // in its way
    const auto files = BeginSiteWrite(staging, site);
    const SiteTexts texts{"server { }\n",
                          {{"modsecurities/crs-4.conf", "# changed\n", 0640},
                           {"modsecurities/nginx-4.conf", "modsecurity on;\n"}}};
    const BuildResult result = WriteSiteTexts(site, files, texts);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("nginx-4.conf"), std::string::npos) << result.error;
    EXPECT_EQ(testsupport::ReadFile(crs), staging ? "# changed\n" : "SecHttpBlKey k\n");
    EXPECT_EQ(testsupport::ReadFile(tree + "/reverse.d/0-4.conf"),
              staging ? "server { }\n" : "server {}\n");
  }
}

// A name that starts with "/" is written outside the tree, under the root;
// one written only when changed keeps the file that already holds its text.
TEST(SiteWriteStep, SideFilesOutsideTheTreeAndOnlyWhenChanged) {
  ASSERT_TRUE(rplog::Setup(false));
  testsupport::TempRoot root;
  const std::string tree = root("/etc/nginx-temp/builder");
  const std::string page = root("/etc/nginx/templates/error_page.404.4.html");
  NamedText outside{"/etc/nginx/templates/error_page.404.4.html", "<p>gone</p>"};
  outside.if_changed = true;
  WriteSideFiles(tree, {outside});
  EXPECT_EQ(testsupport::ReadFile(page), "<p>gone</p>");
  EXPECT_FALSE(std::filesystem::exists(tree + "/etc"));

  struct stat before {};
  ASSERT_EQ(::stat(page.c_str(), &before), 0);
  WriteSideFiles(tree, {outside});  // same text: the file stays
  struct stat after {};
  ASSERT_EQ(::stat(page.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  outside.text = "<p>moved</p>";
  WriteSideFiles(tree, {outside});
  EXPECT_EQ(testsupport::ReadFile(page), "<p>moved</p>");
}

}  // namespace
}  // namespace nginxsites
