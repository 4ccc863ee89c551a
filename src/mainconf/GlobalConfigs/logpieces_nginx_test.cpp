// The generated log formats, status server, mime table and Elasticsearch
// front inside a real nginx: its configuration test, and one request logged
// with the http format and decoded into the access record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control/nginxtools/logentry.h"
#include "control/nginxtools/modules.h"
#include "core/futils/exec.h"
#include "core/futils/text.h"
#include "mainconf/ElasticSearch/ElasticSearch.h"
#include "mainconf/GlobalConfigs/accesslog.h"
#include "mainconf/GlobalConfigs/statusserver.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The variables the site features define in a full configuration.
const char* kBlockFlags =
    "  map $uri $block_country_flag { default 0; }\n"
    "  map $uri $block_ip_flag { default 0; }\n"
    "  map $uri $block_url_flag { default 0; }\n"
    "  map $uri $block_ext_flag { default 0; }\n";

// Starts a configuration and leaves its http block open: the caller adds its own lines and the
// closing brace. The module lines come first because nginx accepts load_module only before the
// events block. The temporary paths point into the root, so nginx does not use its built-in ones.
std::string Head(const testsupport::TempRoot& root) {
  const std::string lib = root("/var/lib/nginx");
  return nginxtools::LoadModuleLines() + "events { worker_connections 64; }\n" +
         "http {\n  client_body_temp_path " + lib + "/body;\n  proxy_temp_path " + lib +
         "/proxy;\n  fastcgi_temp_path " + lib + "/fastcgi;\n  uwsgi_temp_path " + lib +
         "/uwsgi;\n  scgi_temp_path " + lib + "/scgi;\n" + kBlockFlags;
}

// Runs nginx with prefix, configuration, error log and pid file all inside the root, apart from
// any nginx of the host. With "-t" in extra it only tests the configuration; with nothing extra it
// starts the server.
futils::RunOutcome Nginx(const testsupport::TempRoot& root, std::vector<std::string> extra) {
  futils::RunSpec spec;
  spec.argv = {"/usr/sbin/nginx",
               "-p",
               root.path() + "/",
               "-c",
               root("/etc/nginx/nginx.conf"),
               "-e",
               root("/var/log/nginx/error.log"),
               "-g",
               "pid " + root("/run/nginx.pid") + ";"};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  spec.timeout = std::chrono::seconds(30);
  return futils::RunProcess(spec);
}

// nginx creates neither the directories of its log files nor the parents of its temporary paths,
// so they must exist before it runs.
void MakeTree(const testsupport::TempRoot& root) {
  for (const char* d : {"/etc/nginx/conf.d", "/etc/nginx/ElasticSearch", "/var/log/nginx/uf",
                        "/var/lib/nginx", "/run", "/etc/nginx/certificates/es"}) {
    fs::create_directories(root(d));
  }
}

TEST(LogPiecesNginx, WholeConfigurationPassesTheTest) {
  testsupport::TempRoot root;
  MakeTree(root);
  const std::string certs = root("/etc/nginx/certificates/es");
  // nginx loads the certificate and key during its test, so a real self-signed pair is needed. The
  // "ok" is printed only when openssl succeeded.
  ASSERT_EQ(
      testsupport::Capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                           " -nodes -subj /CN=es -days 2 -keyout " +
                           certs + "/k.pem -out " + certs + "/c.pem 2>/dev/null && echo ok"),
      "ok\n");

  StatusServerInput status;
  status.wordpress = true;
  // The WAF part is asked for only where its module is installed; elsewhere nginx would reject the
  // directives as unknown.
  status.waf = fs::exists(std::string(nginxtools::kModulesDir) + "/ngx_http_modsecurity_module.so");
  WriteFile(root("/etc/nginx/conf.d/nginx_status.conf"), StatusServerText(status, "TAG"));
  mimeTypes(root("/etc/nginx"));
  ElasticSearch::FrontInput es{"es.example.com *.es.example.com", "",
                               "#\tcert\n\tssl_certificate \"" + certs +
                                   "/c.pem\";\n\tssl_certificate_key \"" + certs + "/k.pem\";",
                               true};
  WriteFile(root("/etc/nginx/ElasticSearch/ElasticSearch.conf"),
            ElasticSearch::FrontText(es, "TAG"));
  WriteFile(root("/etc/nginx/ElasticSearch/htpasswd.users"), "u:$apr1$x$y\n");

  AccessLogInput in{"10.0.0.0/8", 0, true};
  // Order matters: nginx must have read a log_format before an access_log names it, so both
  // formats stand ahead of the logs and the included servers.
  std::string conf = Head(root) + AccessLogPatternText("quorv_log", "standard", in) + "\n" +
                     "  include " + root("/etc/nginx/mime.types") + ";\n" + KvAccessLogFormat() +
                     "\n\n\taccess_log " + root("/var/log/nginx/uf/access.log") + " kv;\n" +
                     "  access_log " + root("/var/log/nginx/access.log") + " quorv_log;\n" +
                     "  include " + root("/etc/nginx/conf.d/*.conf") + ";\n" + "  include " +
                     root("/etc/nginx/ElasticSearch/ElasticSearch.conf") + ";\n}\n";
  // The stream block needs its module as well. It defines quorv_log again because the http and
  // stream blocks keep separate sets of log formats.
  if (fs::exists(std::string(nginxtools::kModulesDir) + "/ngx_stream_module.so")) {
    conf += "stream {\n" + StreamAccessLogFormat() + "\n  server { listen 127.0.0.1:5353 udp;" +
            " proxy_pass 127.0.0.1:53; access_log " + root("/var/log/nginx/stream.log") +
            " quorv_log; }\n}\n";
  }
  WriteFile(root("/etc/nginx/nginx.conf"), conf);
  const futils::RunOutcome out = Nginx(root, {"-t"});
  // Prints nginx's message together with the whole text, since the message refers to line numbers
  // in it.
  EXPECT_TRUE(out.ok()) << out.output << "\n" << conf;
}

// Follows one request all the way: nginx writes it with the generated format, and DecodeLogEntry
// has to return the same values.
TEST(LogPiecesNginx, LoggedRequestDecodesIntoTheAccessRecord) {
  testsupport::TempRoot root;
  MakeTree(root);
  const std::string log = root("/var/log/nginx/access.log");
  // The server sets $proxy_upstream_name itself, as the log format uses that variable. The final
  // brace closes the http block that Head opened.
  WriteFile(root("/etc/nginx/nginx.conf"),
            Head(root) + AccessLogPatternText("quorv_log", "standard", {}) + "\n" +
                "  server {\n    listen 127.0.0.1:18080;\n    server_name shop.example;\n" +
                "    set $proxy_upstream_name \"shop-12\";\n    access_log " + log +
                " quorv_log;\n    location / { return 200 \"ok\"; }\n  }\n}\n");
  // nginx opens its listening sockets before it goes into the background, so the request below can
  // be sent as soon as this call returns.
  const futils::RunOutcome started = Nginx(root, {});
  ASSERT_TRUE(started.ok()) << started.output;
  // A raw byte that is not UTF-8 and a quote in the request line: nginx
  // passes the first through escape=json, the record must still decode.
  const std::string reply = testsupport::Capture(
      "printf 'GET /a\\377?q=\"x\" HTTP/1.1\\r\\nHost: "
      "shop.example\\r\\nUser-Agent: t\\303\\251st\\r\\nCookie: s=1\\r\\nConnection: "
      "close\\r\\n\\r\\n' | socat -t60 - TCP:127.0.0.1:18080");
  std::string line;
  // nginx writes the log line once the request is finished, which can be after the client has the
  // whole reply, hence the wait.
  testsupport::WaitUntil([&] { return !(line = ReadFile(log)).empty(); });
  const std::string pid = ReadFile(root("/run/nginx.pid"));
  // Stops nginx before the ASSERT lines below, which would leave the test early and the server
  // running. The p > 1 matters because kill takes 0 as the caller's process group and -1 as every
  // process it may signal.
  if (const std::int64_t p = futils::StrToInt64(pid); p > 1) ::kill(static_cast<pid_t>(p), SIGQUIT);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  ASSERT_FALSE(line.empty());

  // Decodes the first line only, without its newline.
  auto e = nginxtools::DecodeLogEntry(line.substr(0, line.find('\n')));
  ASSERT_TRUE(e) << e.error().text() << "\n" << line;
  EXPECT_EQ(e->source, "nginx");
  // The octal \377 sent above is the byte 0xFF, which is not valid UTF-8: the decoder puts U+FFFD
  // in its place, the bytes EF BF BD. The quotes come back unescaped.
  EXPECT_EQ(e->request, "GET /a\xEF\xBF\xBD?q=\"x\" HTTP/1.1");
  EXPECT_EQ(e->status, "200");
  EXPECT_EQ(e->http_method, "GET");
  // The octal \303\251 are the bytes C3 A9, valid UTF-8 for one letter, and must pass unchanged.
  EXPECT_EQ(e->user_agent, "t\xC3\xA9st");
  EXPECT_EQ(e->cookie, "");  // cookie logging off
  EXPECT_EQ(e->remote_addr, "127.0.0.1");
  EXPECT_EQ(e->src_ip, "127.0.0.1");
  EXPECT_EQ(e->realip_remote_addr, "0.0.0.0");
  EXPECT_EQ(e->proxy_upstream_name, "shop-12");
  EXPECT_EQ(e->server_name, "shop.example");
  EXPECT_EQ(e->protocol, "HTTP/1.1");
  // These zeros are the defaults of the maps in kBlockFlags.
  EXPECT_EQ(e->block_country, "0");
  EXPECT_EQ(e->block_ext, "0");
  // Time and version differ between runs and hosts, so it is enough that they are filled.
  EXPECT_FALSE(e->timestamp.empty());
  EXPECT_FALSE(e->nginx_version.empty());
  EXPECT_EQ(e->waf_id, 0);
  EXPECT_EQ(e->error, "");
}

}  // namespace
}  // namespace GlobalConfigs
