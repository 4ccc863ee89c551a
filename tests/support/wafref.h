// The reference setup the daemon's WAF is held against, shared by the tests
// and the benchmark: plain nginx loading a placed rule set as the rule
// set's documentation recommends (ModSecurity's recommended engine file,
// Debian's /etc/nginx/modsecurity.conf, with the engine on; the example
// setup crs-setup.conf at the site's paranoia level and methods; then every
// rule file of the set in its order), one server proxying to a backend, and
// the backend itself (a server answering 200).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/nginxtools/modules.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace wafref {

struct Reference {
  std::string dir;      // where its files go; created
  std::string crs;      // the placed rule set
  std::string lib;      // nginx's temporary files
  int port = 0;         // the WAF server
  int backend = 0;      // the backend server
  int workers = 1;      // worker_processes
  int paranoia = 2;     // tx.paranoia_level
  std::string methods;  // tx.allowed_methods
  // The http-level logging lines; the benchmark gives the reference the
  // site's own access log, so that both pay for one.
  std::string logging = "  access_log off;\n";
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the reference's files under r.dir and returns the path of its
// nginx.conf; empty when Debian's recommended file is not as expected.
inline std::string WriteReference(const Reference& r) {
  namespace fs = std::filesystem;
  fs::create_directories(r.dir);
  std::error_code ec;
  fs::copy_file("/etc/nginx/unicode.mapping", r.dir + "/unicode.mapping",
                fs::copy_options::overwrite_existing, ec);
  std::string engine = ReadWhole("/etc/nginx/modsecurity.conf");
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"SecRuleEngine DetectionOnly", "SecRuleEngine On"},
        {"SecAuditLog /var/log/nginx/modsec_audit.log", "SecAuditLog " + r.dir + "/audit.log"},
        {"SecTmpDir /tmp/", "SecTmpDir " + r.dir},
        {"SecDataDir /tmp/", "SecDataDir " + r.dir}}) {
    const std::size_t at = engine.find(from);
    if (at == std::string::npos) return {};
    engine.replace(at, from.size(), to);
  }
  std::ofstream(r.dir + "/modsecurity.conf") << engine;
  // The site's policy, where the documentation says a site sets it.
  std::ofstream(r.dir + "/crs-setup.conf")
      << ReadWhole("/etc/modsecurity/crs/crs-setup.conf")
      << "\nSecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=" << r.paranoia
      << "\"\nSecAction \"id:900200,phase:1,nolog,pass,t:none,setvar:'tx.allowed_methods="
      << r.methods << "'\"\n";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(r.crs, ec)) {
    const std::string name = e.path().filename().string();
    if (ConfiguratorModSecurity::IsRuleSetFile(name)) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  std::ofstream rules(r.dir + "/rules.conf");
  rules << "Include " << r.dir << "/modsecurity.conf\nInclude " << r.dir << "/crs-setup.conf\n";
  for (const auto& name : files) rules << "Include " << r.crs << "/" << name << "\n";
  const std::string conf = r.dir + "/nginx.conf";
  std::ofstream(conf)
      << nginxtools::LoadModuleLines() << (::geteuid() == 0 ? "user root;\n" : "")
      << "worker_processes " << r.workers << ";\nerror_log " << r.dir
      << "/error.log;\nevents {}\nhttp {\n"
      << r.logging << "  client_body_temp_path " << r.lib << "/ref-body;\n"
      << "  proxy_temp_path " << r.lib << "/ref-proxy;\n"
      << "  server {\n    listen 127.0.0.1:" << r.port << ";\n"
      << "    modsecurity on;\n    modsecurity_rules_file " << r.dir
      << "/rules.conf;\n    location / { proxy_pass http://127.0.0.1:" << r.backend
      << "; }\n  }\n  server {\n    listen 127.0.0.1:" << r.backend << ";\n"
      << "    access_log off;\n    location / { return 200 \"backend\\n\"; }\n  }\n}\n";
  return conf;
}

// The command line of the reference's nginx (its pid file in r.dir).
inline std::string NginxCommand(const Reference& r) {
  return "nginx -e " + r.dir + "/error.log -c " + r.dir + "/nginx.conf -g 'pid " + r.dir +
         "/nginx.pid;'";
}

}  // namespace wafref
