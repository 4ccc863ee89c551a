/*
 * Finds out which modules nginx was built with and derives from that which features a
 * configuration may use. ConfigureArguments answers from a stored map or, failing that, parses the
 * output of "nginx -V" piece by piece, adds the dynamic modules that are present and stores the
 * result. The GeoIP2 check combines this map with a setting and the database file, and its answer
 * decides what GeoIPMainConfig writes into a tree's "maps.d".
 */
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace nginxtools {

namespace {

constexpr std::string_view kGeoIPCountryDb = "/usr/local/share/GeoIP/GeoLite2-Country.mmdb";

// The pieces are views into `text`, which must outlive them. Neighbouring separators give empty
// pieces, and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would not end.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains `from` is not replaced
    // again.
    pos += to.size();
  }
}

// The last element of a path, as a path's base name: trailing slashes do
// not count.
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  // A path of "/" alone is returned as it is; cutting after its slash would leave an empty name.
  if (slash == std::string::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// One piece of the configure arguments into the map; pieces that fit no
// rule leave it unchanged.
void ScanArgument(std::string_view piece, std::map<std::string, std::string>& features) {
  static const RE2 kWithOpenssl("with-openssl=.*?-([0-9.]+)$");
  static const RE2 kAddModule("add-module=(.+)");
  static const RE2 kVersion("-([0-9\\.]+)$");
  static const RE2 kWith("--with-(.+)");
  std::string capture;
  // The order of the branches matters: a module named here may also arrive as an "add-module="
  // path, which would file it under its directory name, and "--with-openssl=" would also fit the
  // general "--with-" rule.
  if (piece.find("nginx-module-vts") != std::string_view::npos) {
    features["nginx-module-vts"] = "1.0";
  } else if (piece.find("pagespeed") != std::string_view::npos) {
    features["pagespeed-ngx"] = "1.0";
  } else if (piece.find("ngx_stream_js") != std::string_view::npos) {
    features["ngx-stream-js"] = "1.0";
  } else if (RE2::PartialMatch(piece, kWithOpenssl, &capture) && capture.size() >= 3) {
    features["openssl"] = capture;
  } else if (RE2::PartialMatch(piece, kAddModule, &capture) && capture.size() >= 6) {
    ReplaceAll(capture, "../", "");
    std::string name = BaseName(capture);
    std::string version;
    // For example "--add-module=../ngx_http_geoip2_module-3.4" loses "../", and its base name
    // splits into the key "ngx_http_geoip2_module" and the version "3.4". A version shorter than
    // three characters, as in "name-3", stays part of the key, with "OK" as the value.
    if (RE2::PartialMatch(name, kVersion, &version) && version.size() >= 3) {
      ReplaceAll(name, "-" + version, "");
      features[name] = version;
    } else {
      features[name] = "OK";
    }
  } else if (RE2::PartialMatch(piece, kWith, &capture) && capture.size() >= 6) {
    features[capture] = "OK";
  }
}

}  // namespace

std::map<std::string, std::string> ConfigureArguments() {
  std::map<std::string, std::string> features;
  if (sockets::GET_INFO_INT("EnableNginx") == 0) return features;

  const std::string state = futils::Root(kConfigureArgsFile);
  std::map<std::string, std::string> cached = futils::GobFileGet(state);
  // A stored map of three entries or fewer counts as no cache, and nginx is asked again. A larger
  // one is returned without a look at the installed nginx, so a changed build shows up only once
  // the stored file is replaced or gone.
  if (cached.size() > 3) {
    rplog::Debug("{}: Return from Cache OK", futils::GetCalleRuntime());
    return cached;
  }

  const std::string nginx = futils::FindProgram("nginx");
  // nginx prints its -V text on standard error, so it is redirected into the output that is read.
  const futils::ExecResult run = futils::ExecuteShell(futils::ShellQuote(nginx) + " -V 2>&1");
  if (!run.ok()) {
    rplog::Error("{} Unable to get NgInx Configure Arguments {}", futils::GetCalleRuntime(),
                 run.error->text());
    return features;
  }

  static const RE2 kOpenssl("OpenSSL\\s+([0-9]+)");
  static const RE2 kConfigure("configure arguments:(.+)");
  std::string arguments;
  for (std::string_view line : Split(run.output, '\n')) {
    std::string capture;
    if (RE2::PartialMatch(line, kOpenssl, &capture) && capture.size() >= 2) {
      features["openssl"] = capture;
      continue;
    }
    if (RE2::PartialMatch(line, kConfigure, &capture) && capture.size() >= 6) {
      arguments = capture;
      break;
    }
  }
  if (arguments.empty()) {
    rplog::Error("Unable to detect reverse-porxy configure Arguments");
    return features;
  }

  for (std::string_view piece : Split(arguments, ' ')) {
    rplog::Debug("SCANNING [{}]", piece);
    ScanArgument(piece, features);
  }
  // Dynamic modules are not in the configure arguments; a key the arguments
  // already gave keeps its version.
  for (const DynamicModule& m : PresentDynamicModules()) {
    features.try_emplace(std::string(m.key), "OK");
  }

  const std::string dir = futils::Root("/etc/zelmar-core");
  if (!futils::IsDirDirectory(dir)) futils::CreateDir(dir);
  // A failed write is only logged: the caller still gets the map, and the next call has to run
  // nginx again.
  if (auto put = futils::GobFilePut(state, features); !put) {
    rplog::Error("Error creating file {} for gob encoding {}", state, put.error().text());
  }
  return features;
}

// All three must hold: the module in nginx, the setting at exactly 1 and the database on disk. The
// "geoip2" block names that file, and nginx rejects a configuration whose database it cannot open.
bool IsModuleGeoIP() {
  if (!ConfigureArguments().contains("ngx_http_geoip2_module")) return false;
  if (sockets::GET_INFO_INT("EnableGeoipUpdate") != 1) return false;
  return futils::FileExists(futils::Root(kGeoIPCountryDb));
}

bool ModSecurityCanBeOn(bool module_present) {
  return module_present && sockets::GET_INFO_INT("NginxHTTPModSecurity") != 0 &&
         sockets::GET_INFO_INT("EnableModSecurityIngix") != 0;
}

// Writes the map file in both cases, so turning the lookup off replaces an earlier "geoip2" block
// with a bare comment. "$geoip2_data_country_code" is then undefined, and a map that still reads
// it fails nginx's test.
void GeoIPMainConfig(const std::string& base) {
  const std::string dir = base + "/maps.d";
  futils::CreateDir(dir);
  futils::ChownFolder(dir, "www-data", "www-data");
  std::string text;
  if (IsModuleGeoIP()) {
    text = "#\tModule GeoIP2 [OK] " + futils::GetCalleRuntime() + "\n" +  //
           "\tgeoip2 " + futils::Root(kGeoIPCountryDb) + " {\n" +
           "\t\t$geoip2_data_country_code source=$remote_addr country iso_code;\n" + "\t}";
  } else {
    text = "#\tModule GeoIP2 [FALSE] " + futils::GetCalleRuntime();
  }
  const std::string path = dir + "/00_GeoIP.map";
  // A failed write reaches the log but not the caller, since the function returns nothing.
  if (auto put = futils::ReplaceFile(path, text); !put) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, put.error().text());
  }
}

}  // namespace nginxtools
