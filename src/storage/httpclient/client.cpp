/*
 * Builds libcurl clients and runs HTTP requests on them. LoadProxySettings derives proxy, time-out
 * and bind values from stored settings, InitClient or UnixSocketClient puts what holds for the
 * whole client on a curl handle, and Client::Do adds what belongs to one request and performs it.
 * During the transfer OnHeader and OnBody collect the answer, and Do decides from the last
 * complete head whether a failure still leaves a usable response. Each request opens its own
 * connection, but the parsed CA certificates are shared across clients through SystemCaStore.
 */
#include "storage/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/futils/caller.h"
#include "core/futils/ini.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/ipclass/ipclass.h"

namespace httpclient {

namespace {

constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (X11; Ubuntu; Linux i686; rv:10.0) Gecko/20100101 Firefox/10.0";
// In seconds. It replaces an unset WgetTimeOut and is also the minimum in InitClient unless
// ExactTimeOut is set.
constexpr std::int64_t kTimeOutFloor = 20;

// Global setup is kept to one run, ahead of the first curl_easy_init, which would otherwise start
// it implicitly and possibly from several threads at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has. The
  // casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reason phrases for answers that carry none (HTTP/2).
std::string_view StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct StoreDeleter {
  // Drops one reference; the store itself goes when the last holder lets go.
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The chain flags curl gives the store it loads itself.
void SetChainFlags(X509_STORE* store) {
  // Trusted certificates are preferred while the chain is built, and a chain may end at an
  // intermediate in the store without reaching a root.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
}

// Parsing the system's CA bundle costs tens of milliseconds of CPU, and every
// client is fresh, so curl would parse it for each HTTPS request: the bundle
// is read once and again only when the file changes. Returns a new reference
// (null when the bundle cannot be read).
StorePtr SystemCaStore() {
  struct Cached {
    std::mutex mu;  // guards store and stat
    StorePtr store;
    struct stat stat {};
  };
  static auto* c = new Cached();  // never destroyed: a request may run at exit
  std::mutex& mu = c->mu;
  StorePtr& cached = c->store;
  struct stat& cached_stat = c->stat;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* file = info->cainfo;
  const char* dir = info->capath;
  struct stat st {};
  // A failed stat leaves zeros, which do not match the cached data of a real file, so the load
  // below is tried and its failure returns null. With no bundle file configured the zeros match
  // each time, and a store built from the directory alone is loaded once and kept.
  if (file != nullptr && ::stat(file, &st) != 0) st = {};

  // Held during the load as well, so requests that start together wait for one parse instead of
  // each doing their own.
  std::lock_guard lock(mu);
  // The inode catches a bundle replaced by rename even if size and time agree; the nanoseconds
  // catch quick rewrites in place.
  const bool same = cached && st.st_ino == cached_stat.st_ino &&
                    st.st_size == cached_stat.st_size &&
                    st.st_mtim.tv_sec == cached_stat.st_mtim.tv_sec &&
                    st.st_mtim.tv_nsec == cached_stat.st_mtim.tv_nsec;
  if (!same) {
    // Filled aside and swapped in once complete, so a failed load leaves the cached store as it
    // was. Connections that still use the old store hold their own references.
    StorePtr fresh(X509_STORE_new());
    if (!fresh) return nullptr;
    bool ok = true;
    if (file != nullptr) ok = X509_STORE_load_file(fresh.get(), file) == 1;
    if (ok && dir != nullptr) ok = X509_STORE_load_path(fresh.get(), dir) == 1;
    // With neither path compiled into curl, OpenSSL's own default locations are used.
    if (ok && file == nullptr && dir == nullptr)
      ok = X509_STORE_set_default_paths(fresh.get()) == 1;
    if (!ok) return nullptr;
    SetChainFlags(fresh.get());
    cached = std::move(fresh);
    cached_stat = st;
  }
  // The cache keeps its reference and this second one belongs to the returned pointer. Without it
  // the caller's release would free the cached store.
  X509_STORE_up_ref(cached.get());
  return StorePtr(cached.get());
}

// Gives the connection the shared system store; with an extra CA bundle (the
// loopback HTTPS fakes' own) a copy of it that also holds that bundle.
CURLcode UseCaStore(CURL*, void* ssl_ctx, void* extra_file) {
  // curl calls this while it sets up the TLS context for a connection, and any result other than
  // CURLE_OK ends the request.
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  StorePtr system = SystemCaStore();
  if (!system) return CURLE_SSL_CACERT_BADFILE;
  const auto* extra = static_cast<const char*>(extra_file);
  if (extra == nullptr || *extra == '\0') {
    // The context takes over the reference, so it is released here and not freed twice.
    SSL_CTX_set_cert_store(ctx, system.release());
    return CURLE_OK;
  }
  // The extra bundle must not go into the shared store, where it would become valid for other
  // clients too, so a private store is filled instead.
  StorePtr own(X509_STORE_new());
  if (!own) return CURLE_OUT_OF_MEMORY;
  // The list and its certificate references belong to this function. Adding a certificate takes
  // another reference, so the list can be freed right after the loop; a null list just copies
  // nothing.
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(system.get());
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509_STORE_add_cert(own.get(), sk_X509_value(certs, i));
  }
  sk_X509_pop_free(certs, X509_free);
  // OpenSSL reads a certificate directory on demand, so certificates not yet looked up are missing
  // from the copied list. Registering the directory again keeps them reachable.
  if (const char* dir = curl_version_info(CURLVERSION_NOW)->capath; dir != nullptr) {
    X509_STORE_load_path(own.get(), dir);
  }
  if (X509_STORE_load_file(own.get(), extra) != 1) return CURLE_SSL_CACERT_BADFILE;
  SetChainFlags(own.get());
  SSL_CTX_set_cert_store(ctx, own.release());
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // A part the URL does not have, such as an absent port, is an error to curl and comes back as an
  // empty string.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Collects the answer: the head of the final response and its body.
struct Transfer {
  Response response;
  // Borrowed from the caller of Do, which outlives the transfer.
  const Request* request = nullptr;
  // Zero while no head is complete, which is how Do tells a failure before the answer from one
  // after it.
  long head_done_code = 0;  // status of the last complete head
  bool sink_stopped = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  // curl passes one complete header line per call, with its line ending.
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  const std::string_view trimmed = futils::Trim(line);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 1xx or a followed redirect) replaces the last.
    t->response.headers.clear();
    t->response.reason.clear();
    t->head_done_code = 0;
    // For HTTP/1.1 404 Not Found the rest is 404 Not Found, which gives code 404 and reason Not
    // Found; HTTP/2 200 leaves the reason empty. The min turns a missing space into an empty rest,
    // where substr would throw.
    std::string_view rest = trimmed.substr(std::min(trimmed.size(), trimmed.find(' ')));
    rest = futils::Trim(rest);
    long code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    t->response.code = ec == std::errc() ? code : 0;
    t->response.reason =
        std::string(futils::Trim(std::string_view(end, rest.data() + rest.size())));
  } else if (trimmed.empty()) {
    // The blank line ends the head, and from now on the code counts as received.
    t->head_done_code = t->response.code;
  } else if (const size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back({std::string(futils::Trim(trimmed.substr(0, colon))),
                                   std::string(futils::Trim(trimmed.substr(colon + 1)))});
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * n);
  if (t->request->sink) {
    // The sink gets the head already parsed along with each piece, and the body is then not
    // stored. Returning 0 makes curl fail with a write error, and the flag lets Do report that as
    // a stop by the sink.
    if (!t->request->sink(t->response, chunk)) {
      t->sink_stopped = true;
      return 0;
    }
    return chunk.size();
  }
  t->response.body.append(chunk);
  return chunk.size();
}

// A header whose name is not a token or whose value holds CR, LF or NUL
// would let a configured value add headers or split the request.
futils::Result<> CheckHeader(const Header& h) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  // The empty name needs its own test because all_of is true for an empty range.
  const bool name_ok = !h.Key.empty() && std::all_of(h.Key.begin(), h.Key.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) ||
           kTokenExtra.find(ch) != std::string_view::npos;
  });
  if (!name_ok) return futils::Fail("invalid header field name \"" + h.Key + "\"");
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (h.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return futils::Fail("invalid header field value for \"" + h.Key + "\"");
  }
  return {};
}

}  // namespace

// Lives behind a pointer, so moving a Client leaves ca_file at the address that curl was given for
// the TLS callback.
struct Client::Options {
  std::unique_ptr<CURL, CurlDeleter> easy;
  bool verify_peer = true;
  std::string ca_file;  // kept alive for the TLS callback
  // Zero means no limit on the whole transfer.
  std::int64_t timeout_ms = 0;
  // Do reads this to tell a redirect on the way from a redirect that is the answer.
  bool follows = false;
};

Client::Client(std::unique_ptr<Options> options) : options_(std::move(options)) {}
// Defined after Options because unique_ptr needs the complete type to delete it. A moved-from
// Client has no options left, and Do must not be called on it.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// The server's own phrase comes first, then the table. A code with neither, such as 299, prints as
// the bare number.
std::string Response::StatusLine() const {
  std::string reason_text = reason.empty() ? std::string(StatusText(code)) : reason;
  return reason_text.empty() ? std::to_string(code) : std::to_string(code) + " " + reason_text;
}

std::optional<std::string> Response::Get(std::string_view name) const {
  std::optional<std::string> v;
  for (const Header& h : headers) {
    // No early exit, so the last of several headers with the same name wins. A header with an
    // empty value is still found, unlike a missing one.
    if (EqualNoCase(h.Key, name)) v = h.Value;
  }
  return v;
}

std::int64_t strToInt(std::string_view text) {
  std::string_view t = futils::Trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be a number: +5 gives 5, while 5s, an empty text and a value too large for
  // 64 bits give 0. Callers cannot tell these from a real 0.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

std::string parseInterfaceOrIP(std::string_view value) {
  if (value.size() < 3) return {};
  const std::string v(value);
  if (ipclass::IsIPAddress(v)) {
    // An address must belong to this machine, since binding to any other would fail for each
    // request.
    if (ipclass::IsLocalIPAddress(v)) return v;
    rplog::Warn("{} {} unable to find the local ip address", futils::GetCalleRuntime(), v);
    return {};
  }
  rplog::Debug("{} LocalInterface={} is not an IP address", futils::GetCalleRuntime(), v);
  if (!ipclass::IsInterfaceExists(v)) {
    rplog::Warn("{} {} unable to find the local interface", futils::GetCalleRuntime(), v);
    return {};
  }
  std::string address = ipclass::InterfaceToIPv4(v);
  rplog::Debug("{} LocalInterface={} = {}", futils::GetCalleRuntime(), v, address);
  // An interface that resolves to loopback counts as no binding. A loopback address written out as
  // text takes the branch above and is not filtered here.
  if (address == "127.0.0.1" || address == "::1") return {};
  return address;
}

ProxySettings LoadProxySettings() {
  ProxySettings s;
  s.TimeOut = sockets::GET_INFO_INT("WgetTimeOut");
  if (s.TimeOut == 0) s.TimeOut = kTimeOutFloor;
  const std::int64_t squid_enable = sockets::GET_INFO_INT("SQUIDEnable");
  std::int64_t no_check_squid = sockets::GET_INFO_INT("NoCheckSquid");
  // With Squid switched off this closes the local branch below, whatever NoCheckSquid holds.
  if (squid_enable == 0) no_check_squid = 1;
  const std::int64_t squid_port = sockets::GET_INFO_INT("SquidMgrListenPort");

  const std::string bind = sockets::GET_INFO_STR("WgetBindIpAddress");
  // A value that is neither an address nor an existing interface leaves BindInterface unset.
  if (ipclass::IsIPAddress(bind) || ipclass::IsInterfaceExists(bind)) s.BindInterface = bind;

  s.UserAgent = sockets::GET_INFO_STR("CurlUserAgent");
  if (s.UserAgent.empty()) s.UserAgent = kDefaultUserAgent;

  auto ini = futils::ParseIni(sockets::GET_INFO_STR("ZelmarProxySettings"));
  if (!ini) {
    rplog::Warn("Unable to get Proxy configuration with error {}", ini.error().text());
    // The time-out, bind and user agent values above are kept; the proxy fields stay as
    // constructed.
    return s;
  }
  const std::string enabled = ini->Get("PROXY", "ZelmarProxyServerEnabled");
  const std::string name = ini->Get("PROXY", "ZelmarProxyServerName");
  // The switch may be yes in any letter case or a number; other words, such as true, become 0.
  std::int64_t sw = EqualNoCase(enabled, "yes") ? 1 : strToInt(enabled);
  // Without a name there is no remote proxy to switch on.
  if (name.empty()) sw = 0;
  std::int64_t port = strToInt(ini->Get("PROXY", "ZelmarProxyServerPort"));
  if (port == 0) port = 3128;

  enum class Kind { kNone, kRemote, kLocal } kind;
  // The first match wins, so a remote proxy with switch 1 beats the local Squid, and port 0 rules
  // the local one out.
  if (sw == 1) {
    kind = Kind::kRemote;
  } else if (squid_port == 0) {
    kind = Kind::kNone;
  } else if (no_check_squid == 0 && squid_enable == 1) {
    kind = Kind::kLocal;
  } else if (sw == 0 && (squid_enable == 0 || (squid_enable == 1 && no_check_squid == 1))) {
    kind = Kind::kNone;
  } else {
    kind = Kind::kRemote;
  }

  switch (kind) {
    case Kind::kRemote: {
      s.ProxyEnabled = 1;
      s.ProxyServer = name + ":" + std::to_string(port);
      // InitClient works from ProxyServer, ProxyUser and ProxyPassword, so a change to this URL
      // alone does not affect its clients.
      s.ProxyURL = "http://" + s.ProxyServer;
      const std::string user = ini->Get("PROXY", "ZelmarProxyServerUsername");
      if (user.size() >= 2) {
        s.ProxyUser = user;
        s.ProxyPassword = ini->Get("PROXY", "ZelmarProxyServerUserPassword");
        s.ProxyURL = "http://" + user + ":" + s.ProxyPassword + "@" + s.ProxyServer;
      }
      break;
    }
    case Kind::kLocal:
      s.ProxyEnabled = 1;
      s.ProxyServer = "127.0.0.1:" + std::to_string(squid_port);
      s.ProxyURL = "http://" + s.ProxyServer;
      break;
    case Kind::kNone:
      s.ProxyEnabled = 0;
      s.ProxyServer.clear();
      break;
  }
  return s;
}

futils::Result<Client> InitClient(const ProxySettings& settings) {
  GlobalInit();
  auto options = std::make_unique<Client::Options>();
  options->easy.reset(curl_easy_init());
  CURL* c = options->easy.get();
  if (c == nullptr) return futils::Fail("InitClient(): curl_easy_init failed");

  std::int64_t t = settings.TimeOut;
  // A setting of 5 becomes 20 seconds, or 20000 ms, unless ExactTimeOut keeps it at 5. A negative
  // exact value becomes 0, which sets no total limit and leaves curl's own connect limit in place.
  if (!settings.ExactTimeOut && t < kTimeOutFloor) t = kTimeOutFloor;
  if (t < 0) t = 0;
  options->timeout_ms = t * 1000;
  if (t > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t * 1000));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(t));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(t));
  }
  const std::string bind = parseInterfaceOrIP(settings.BindInterface);
  if (bind.size() > 3) {
    // The host! prefix makes curl take the text as an address and not as an interface name. curl
    // copies string options, so the temporary may go at once.
    curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + bind).c_str());
  }

  // This sets the lowest version accepted; TLS 1.3 can still be agreed.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // HTTP/2 is offered inside TLS, while plain http stays on HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Such requests reach a site through another address (the appliance's or
  // a backend's), so the certificate's names cannot match.
  options->verify_peer = settings.HostHeader.size() <= 3;
  // Decided once per client from HostHeader in the settings; the host of a single request does not
  // change it. The value 2 asks for a matching certificate name, 0 skips that check.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options->verify_peer ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options->verify_peer ? 2L : 0L);
  if (options->verify_peer) {
    // Read when the client is made. Without the variable ca_file stays empty, which UseCaStore
    // takes as no extra bundle.
    if (const char* ca = std::getenv("REVERSE_PROXY_CA_FILE"); ca != nullptr) options->ca_file = ca;
    // curl loads nothing itself; the callback gives the store.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, UseCaStore);
    // curl keeps this raw pointer, so ca_file must not be changed after this line.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, options->ca_file.data());
  }

  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect to another scheme, such as file, ends the request with an error.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  if (settings.ProxyEnabled == 1) {
    std::string proxy = settings.ProxyServer;
    if (!proxy.starts_with("http://")) proxy = "http://" + proxy;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // Parsed just to report a bad proxy address now and not at the first request; curl gets the
    // text itself below.
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), 0);
        rc != CURLUE_OK) {
      return futils::Fail(std::string("InitClient(): Failed to Parse Proxy settings ") +
                          curl_url_strerror(rc));
    }
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    // Loopback targets go through the proxy too, whatever NO_PROXY says.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (settings.ProxyUser.size() >= 3) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, settings.ProxyUser.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, settings.ProxyPassword.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    // NoRedirect has no effect with a proxy: redirects are followed here whatever it says.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    options->follows = true;
  } else {
    // Direct, also when the environment names a proxy.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, settings.NoRedirect ? 0L : 1L);
    options->follows = !settings.NoRedirect;
  }
  // An eleventh redirect makes the transfer fail.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  return Client(std::move(options));
}

// The connection goes to the socket whatever host the URL names. The time-out is used as given,
// without the floor of InitClient, and since redirects are not followed a 3xx answer comes back to
// the caller.
Client UnixSocketClient(const std::string& socket, std::int64_t timeout_ms) {
  GlobalInit();
  auto options = std::make_unique<Client::Options>();
  options->easy.reset(curl_easy_init());
  CURL* c = options->easy.get();
  options->timeout_ms = timeout_ms;
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  return Client(std::move(options));
}

futils::Result<Request> NewRequest(std::string method, std::string url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Checks the syntax early, so a URL without a scheme is refused here and not in Do. The text is
  // kept as given, not normalised.
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return futils::Fail("parse \"" + url + "\": " + curl_url_strerror(rc));
  }
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

futils::Result<Response> Client::Do(const Request& request) {
  // One handle serves all calls on a client, and curl does not allow its use from two threads at
  // once.
  CURL* c = options_->easy.get();
  if (c == nullptr) return futils::Fail("no HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using SIGALRM for time-outs, which does not work with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Otherwise a proxy's reply to CONNECT would reach OnHeader and look like the head of an answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0);
      rc != CURLUE_OK) {
    return futils::Fail(std::string("parse \"") + request.url + "\": " + curl_url_strerror(rc));
  }
  const std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return futils::Fail("unsupported protocol scheme \"" + scheme + "\"");
  }

  // Later headers replace earlier ones of the same name; the Host override
  // comes last.
  std::vector<Header> headers;
  auto put = [&headers](const Header& h) {
    // X-A: 1 followed by x-a: 2 leaves just x-a: 2, in the place of the later one.
    std::erase_if(headers, [&h](const Header& x) { return EqualNoCase(x.Key, h.Key); });
    headers.push_back(h);
  };
  for (const Header& h : request.headers) {
    if (auto bad = CheckHeader(h); !bad) return bad.error();
    put(h);
  }
  if (!request.host.empty()) {
    if (auto bad = CheckHeader({"Host", request.host}); !bad) return bad.error();
  }
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::string url = request.url;
  if (!request.host.empty()) {
    put({"Host", request.host});
    if (scheme == "https") {
      // Connect to the URL's address but name the Host in TLS (SNI and the
      // certificate check when that is on).
      std::unique_ptr<CURLU, UrlDeleter> host_url(curl_url());
      if (curl_url_set(host_url.get(), CURLUPART_URL, ("https://" + request.host).c_str(), 0) ==
          CURLUE_OK) {
        const std::string tls_name = UrlPart(host_url.get(), CURLUPART_HOST);
        std::string port = UrlPart(u.get(), CURLUPART_PORT);
        if (port.empty()) port = "443";
        const std::string target = "::" + UrlPart(u.get(), CURLUPART_HOST) + ":" + port;
        connect_to.reset(curl_slist_append(nullptr, target.c_str()));
        std::unique_ptr<CURLU, UrlDeleter> renamed(curl_url_dup(u.get()));
        curl_url_set(renamed.get(), CURLUPART_HOST, tls_name.c_str(), 0);
        curl_url_set(renamed.get(), CURLUPART_PORT, port.c_str(), 0);
        url = UrlPart(renamed.get(), CURLUPART_URL);
      }
    }
  }
  // A null list also clears the target of an earlier call.
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const Header& h : headers) {
    // A trailing semicolon is curl's form for a header with an empty value; a colon with nothing
    // after it would remove the header.
    const std::string line = h.Value.empty() ? h.Key + ";" : h.Key + ": " + h.Value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  // curl adds "Expect: 100-continue" to larger bodies; servers here never want it.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  if (request.method == "HEAD") {
    // HEAD needs its own option: sent as a custom method, curl would wait for a body that does not
    // come.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // curl does not copy this data, so the body must live until the transfer ends, which the
    // request and the static empty string both do. The explicit size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method != "GET") {
    // Changes the method word alone; request.body is read for POST only.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::int64_t timeout_ms = options_->timeout_ms;
  // The shorter limit wins, with 0 as none: a client limit of 20000 and a deadline of 5000 give
  // 5000, and so does a client limit of 0.
  if (request.deadline_ms > 0 && (timeout_ms == 0 || request.deadline_ms < timeout_ms)) {
    timeout_ms = request.deadline_ms;
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));

  Transfer transfer;
  transfer.request = &request;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(c);
  // The buffer is local to this call, so the handle must let go of it before the return.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_OK) return std::move(transfer.response);
  const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  // A redirect head that was being followed is not the answer.
  const long head = transfer.head_done_code;
  // If a followed 302 is complete and the next connection fails, the last head is 302 and the call
  // is an error. If a 200 head came and the body broke off, the caller gets the response with the
  // part received and read_error set.
  const bool head_came = head != 0 && !(options_->follows && head >= 300 && head < 400);
  if (!head_came) return futils::Fail(text);
  transfer.response.read_error = futils::Fail(transfer.sink_stopped ? "transfer stopped" : text);
  return std::move(transfer.response);
}

}  // namespace httpclient
