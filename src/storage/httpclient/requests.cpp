/*
 * Sends GET, JSON POST and download requests over a client built for the single call. A typical
 * call settles its proxy settings first, because InitClient takes them as they are at that moment,
 * then builds the request, adds headers, logs the URL and runs Do. The string-returning calls hand
 * failures back as error texts tagged with the caller. The downloads log theirs and return only
 * true or false. Download bodies stream through FileSink, which creates the file, writes the
 * chunks and feeds ProgressWriter, and Download reads the sink's recorded errors afterwards to
 * pick the message.
 */
#include "storage/httpclient/requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"

namespace httpclient {

namespace {

// Passed through futils::Root before it is opened, so tests can move the log under a temporary
// root.
constexpr std::string_view kQueryLog = "/var/log/zelmar.queries.log";

// JSON as the console and peers get it: "<", ">" and "&" escaped, so the
// text is safe inside HTML. Throws on text that is not UTF-8.
template <typename J>
std::string ConsoleJson(const J& j, int indent) {
  return futils::HtmlSafeJson(j.dump(indent));
}

// Headers of GetContent and GetData in their order; later names replace
// earlier ones when the request is sent.
void AddRecordHeaders(const ProxySettings& s, Request& r, bool with_extra) {
  // An agent of three characters or fewer counts as unset and no header is added here.
  if (s.UserAgent.size() > 3) r.headers.push_back({"User-Agent", s.UserAgent});
  if (!with_extra) return;
  // A name needs at least three characters. It goes in ahead of s.Headers, so an entry there with
  // the same name wins: X-One "first" followed by X-One "second" is sent as "second".
  if (s.HeaderName.size() > 2) r.headers.push_back({s.HeaderName, s.HeaderValue});
  for (const Header& h : s.Headers) r.headers.push_back(h);
}

void ApplyHost(const ProxySettings& s, Request& r) {
  if (s.HostHeader.size() > 3) r.host = s.HostHeader;
}

// Builds the failure text of GetAPI. The ordered type keeps Status, error, Info in this order; the
// plain json type would sort the keys. The indent of 2 puts each key on its own line.
std::string ApiReply(std::string_view error) {
  nlohmann::ordered_json j;
  j["Status"] = false;
  j["error"] = error;
  j["Info"] = "";
  return ConsoleJson(j, 2);
}

// Writes the whole chunk; false with errno set on failure.
bool WriteAll(int fd, std::string_view chunk) {
  // write may accept only part of the data, so the loop continues with the rest: if 4096 of 10000
  // bytes are taken, 5904 remain for the next round. An empty chunk succeeds without a system
  // call.
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal before any byte was written is not a failure, so the same data is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One download into a file: the file is created only for a 200 answer.
struct FileSink {
  std::string path;
  // Stays -1 until the first chunk of a 200 answer. Download also reads it to learn whether a file
  // was opened at all.
  int fd = -1;
  // Kept apart from write_error because Download logs a file that could not be created with its
  // own message.
  std::optional<std::string> create_error;
  std::optional<std::string> write_error;
  ProgressWriter progress;
  // Set at the first chunk even when the length is missing, so the header is looked up once per
  // download.
  bool total_known = false;

  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }
  bool Open() {
    // O_TRUNC empties an older file, so a shorter body leaves no old tail behind. The umask
    // reduces mode 0666, and O_CLOEXEC keeps the descriptor out of programs the daemon starts.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) create_error = "open " + path + ": " + std::strerror(errno);
    return fd >= 0;
  }
  // Without a Content-Length, Total stays 0 and ProgressWriter reports nothing. A negative number
  // is raised to 0 for the same effect.
  void TakeTotal(const Response& head) {
    if (total_known) return;
    total_known = true;
    if (auto len = head.Get("Content-Length"))
      progress.Total = std::max<std::int64_t>(0, strToInt(*len));
  }
  // Called with each body chunk; false refuses the chunk. The status is checked before Open, so
  // the body of an error page never creates or empties the target file. The total must be taken
  // before progress.Write, which divides by it.
  bool Take(const Response& head, std::string_view chunk) {
    if (head.code != 200) return false;
    TakeTotal(head);
    if (fd < 0 && !Open()) return false;
    if (!WriteAll(fd, chunk)) {
      write_error = "write " + path + ": " + std::strerror(errno);
      return false;
    }
    progress.Write(chunk);
    return true;
  }
};

enum class DownloadKind { kSmall, kBig };

// Shared body of DownloadFile and DownloadBigFile. The kind decides the time limit and the wording
// of the log lines, while the steps and checks are the same. The settings are a local copy, so the
// changes below affect this download alone.
bool Download(std::string_view url_in, const std::string& path, DownloadKind kind,
              const std::string& tag) {
  ProxySettings s = LoadProxySettings();
  std::string url(url_in);
  if (url.starts_with("direct:")) {
    s.ProxyEnabled = 0;
    for (size_t at; (at = url.find("direct:")) != std::string::npos;) url.erase(at, 7);
  }
  const bool big = kind == DownloadKind::kBig;
  if (big) {
    // In seconds: 18000 / 3600 = 5 hours, in place of the configured limit.
    s.TimeOut = 18000;
    s.ExactTimeOut = true;
  }
  auto client = InitClient(s);
  if (!client) {
    if (big) {
      rplog::Error("{} {} Initialization failed {}", tag, url, client.error().text());
    } else {
      rplog::Error("{}:HTTPDownloadFile() Initialization failed {}", url, client.error().text());
    }
    return false;
  }
  auto request = NewRequest("GET", url);
  if (!request) {
    if (big) {
      rplog::Error("{} [{}]: Error creating request: {}", tag, url, request.error().text());
    } else {
      rplog::Error("{}: {} Error creating request: {}", tag, url, request.error().text());
    }
    return false;
  }
  if (s.UserAgent.size() > 3) request->headers.push_back({"User-Agent", s.UserAgent});
  // Logged after the request was built and before it is sent, so a malformed URL leaves no line
  // but a failed connection does.
  LogQueries(url, tag);
  FileSink sink;
  sink.path = path;
  sink.progress.Name = DownloadName(url);
  // The callback holds a reference to the local sink, so it must not run after this function
  // returns.
  request->sink = [&sink](const Response& head, std::string_view chunk) {
    return sink.Take(head, chunk);
  };
  // Start of the time that the big download reports when its body breaks off.
  const auto sent = std::chrono::steady_clock::now();
  auto response = client->Do(*request);
  if (!response) {
    if (big) {
      rplog::Error("{} [{}]: Failed to send GET request {}", tag, url, response.error().text());
    } else {
      rplog::Error("{}: Failed to send GET request {}", url, response.error().text());
    }
    return false;
  }
  // Tested before the file errors: the sink refuses the chunks of such an answer, so there is no
  // file to complain about.
  if (response->code != 200) {
    if (big) {
      rplog::Error("{} {}: remote server send code {} {}", tag, url, response->code,
                   response->StatusLine());
    } else {
      rplog::Error("{}: Failed to retrieve file information {}", url, response->StatusLine());
    }
    return false;
  }
  // An empty body never reached the sink; the file still has to exist.
  if (sink.fd < 0 && !sink.create_error && !response->read_error) sink.Open();
  // Tested before read_error, so a file that could not be opened is reported as such and not as a
  // body that failed to copy.
  if (sink.create_error) {
    rplog::Error("{}: Failed to create output file: {}", path, *sink.create_error);
    return false;
  }
  if (response->read_error) {
    // A failed write to disk is the more exact cause and carries the errno text, so it is
    // preferred over the client's own error.
    const std::string error = sink.write_error ? *sink.write_error : response->read_error->text();
    if (big) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      rplog::Error("{} {}: after {} seconds, Failed to copy response body to file: {}", tag, url,
                   seconds, error);
    } else {
      rplog::Error("{}: Failed to copy response body to file: {}", url, error);
    }
    return false;
  }
  return true;
}

}  // namespace

std::string DownloadName(std::string_view url) {
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  // Empty input gives "." and input made only of slashes gives "/", so the result is never empty.
  if (url.empty()) return ".";
  if (url == "/") return "/";
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Returns the full chunk size in every case, since counting cannot fail. Total must be set before
// the first call.
std::size_t ProgressWriter::Write(std::string_view chunk) {
  // With an unknown total there is no percentage, and the division below would be by zero.
  // Completed is left alone as well.
  if (Total == 0) return chunk.size();
  Completed += static_cast<std::int64_t>(chunk.size());
  const double percent = static_cast<double>(Completed) / static_cast<double>(Total) * 100.0;
  const auto whole = static_cast<std::int64_t>(percent);
  // Mark is the whole percentage last logged. With Total 200, 11 bytes are 5.5 %, cut to 5, and
  // stay quiet; 12 bytes are 6 %, get logged and set Mark to 6, so the next line comes at 12 %.
  if (whole - Mark > 5) {
    rplog::Info("[{}]: Downloaded: {}/{} bytes ({:.2f}%)", Name, Completed, Total, percent);
    Mark = whole;
  }
  return chunk.size();
}

void LogQueries(std::string_view url, std::string_view caller) {
  if (url.find("127.0.0.1:") != std::string_view::npos) return;
  const std::string line = fmt::format("{} [{}] zelmarrest: {}: {}\n", futils::CurrentTimeStr(),
                                       ::getpid(), caller, url);
  const std::string path = futils::Root(kQueryLog);
  // O_APPEND moves every write to the current end of the file, which lets several processes share
  // the log.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line keeps concurrent lines whole.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Uses the caller's settings as given and does not load the appliance's own, unlike GetData. The
// extra headers and the Host override are applied only in this function.
futils::Result<std::string> GetContent(const ProxySettings& settings) {
  // Must be called in the public function itself, because the tag names the function it is called
  // from, as in "requests.cpp[httpclient.GetData:<line>]".
  const std::string tag = futils::GetCalleRuntime();
  const std::string& url = settings.TargetURL;
  auto client = InitClient(settings);
  if (!client) {
    return futils::Fail(
        fmt::format("{}:{} Initialization failed {}", tag, url, client.error().text()));
  }
  rplog::Debug("{} GET [{}]", tag, url);
  auto request = NewRequest("GET", url);
  if (!request) {
    return futils::Fail(
        fmt::format("{}: {} Error creating request: {}", tag, url, request.error().text()));
  }
  AddRecordHeaders(settings, *request, true);
  ApplyHost(settings, *request);
  LogQueries(url, tag);
  auto response = client->Do(*request);
  if (!response) {
    return futils::Fail(
        fmt::format("{}: {} to send GET request {}", tag, url, response.error().text()));
  }
  // Only 200 counts as success; a 204 without a body is an error here too.
  if (response->code != 200) {
    return futils::Fail(fmt::format("{}: {} Failed to retrieve file information {}", tag, url,
                                    response->StatusLine()));
  }
  // A body that broke off is dropped and reported, so callers never take a partial text for the
  // whole.
  if (response->read_error) {
    return futils::Fail(fmt::format("{}: {} Error reading response body {}", tag, url,
                                    response->read_error->text()));
  }
  // A member is not moved implicitly on return; without std::move the body would be copied.
  return std::move(response->body);
}

futils::Result<std::string> GetData(std::string_view interface, std::string_view url_in,
                                    bool noProxy) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string url(url_in);
  ProxySettings s = LoadProxySettings();
  // A shorter name, the empty one included, keeps the bind value from the loaded settings.
  if (interface.size() >= 2) s.BindInterface = std::string(interface);
  if (noProxy) s.ProxyEnabled = 0;
  auto client = InitClient(s);
  if (!client) {
    return futils::Fail(
        fmt::format("{}:{} Initialization failed {}", tag, url, client.error().text()));
  }
  auto request = NewRequest("GET", url);
  if (!request) {
    return futils::Fail(
        fmt::format("{}: {} Error creating request: {}", tag, url, request.error().text()));
  }
  // False leaves out HeaderName and Headers from the settings, so only the agent is added.
  AddRecordHeaders(s, *request, false);
  LogQueries(url, tag);
  auto response = client->Do(*request);
  if (!response) {
    return futils::Fail(
        fmt::format("{}: {} to send GET request {}", tag, url, response.error().text()));
  }
  std::string note;
  // Says in the error which side failed: the proxy puts its own reason into this header, for
  // example "ERR_CONNECT_FAIL 111" when it cannot reach the target.
  if (auto squid = response->Get("X-Squid-Error")) note = " Proxy Error: " + *squid + ", ";
  note += s.ProxyEnabled == 1 ? "Proxy Enabled: " + s.ProxyServer : std::string("No Proxy Enabled");
  if (response->code != 200) {
    return futils::Fail(fmt::format("{} [{}]: Failed to retrieve file information {} {}", tag, url,
                                    response->StatusLine(), note));
  }
  if (response->read_error) {
    return futils::Fail(fmt::format("{}: [{}] Error reading response body {} {}", tag, url,
                                    response->read_error->text(), note));
  }
  return std::move(response->body);
}

// Returns text in both outcomes: the body on success, or a JSON reply built by ApiReply that can
// be passed on as it is. The error field tells the two apart.
Answer GetAPI(std::string_view url_in, std::int64_t timeOut, std::string_view apiKey,
              bool useProxy) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string url(url_in);
  ProxySettings s;
  if (useProxy) {
    s = LoadProxySettings();
  } else {
    // The direct path starts from default settings, so nothing of the appliance's proxy
    // configuration applies, and redirects are turned off.
    s.NoRedirect = true;
  }
  // Zero means the default of 5, not "no limit". It replaces the loaded value on the proxy path
  // too.
  s.TimeOut = timeOut == 0 ? 5 : timeOut;
  auto fail = [](const futils::Error& e) { return Answer{e, ApiReply(e.text())}; };
  auto client = InitClient(s);
  if (!client) {
    rplog::Error("{}: {} Initialization failed {}", tag, url, client.error().text());
    return fail(client.error());
  }
  auto request = NewRequest("GET", url);
  if (!request) return fail(request.error());
  // Keys of three characters or fewer are not sent: "abc" is dropped, "abcd" goes out.
  if (apiKey.size() > 3) request->headers.push_back({"X-API-Key", std::string(apiKey)});
  if (s.UserAgent.size() > 3) request->headers.push_back({"User-Agent", s.UserAgent});
  LogQueries(url, tag);
  auto response = client->Do(*request);
  if (!response) {
    rplog::Error("{}: {} Failed to send GET request {}", tag, url, response.error().text());
    return fail(response.error());
  }
  if (response->code == 200) {
    if (response->read_error) {
      rplog::Error("{}: GetAPI() Failed to retrieve body information {}", url,
                   response->StatusLine());
      return fail(*response->read_error);
    }
    return Answer{std::nullopt, std::move(response->body)};
  }
  rplog::Error("{}: {} Failed to retrieve file information {}", tag, url, response->StatusLine());
  std::string headers;
  // Joins the answer's headers as "A: 1; B: 2", so the reply shows what the server said besides
  // its code.
  for (const Header& h : response->headers) {
    if (!headers.empty()) headers += "; ";
    headers += h.Key + ": " + h.Value;
  }
  return Answer{futils::Fail(fmt::format("bad return code {}", response->code)),
                ApiReply(fmt::format("Failed to retrieve file information returned code {} {} [{}]",
                                     response->code, response->StatusLine(), headers))};
}

// Encodes the value before anything else, so one that cannot be encoded fails without network
// traffic. Wrapped errors name the step and keep the original as their cause.
Answer HTTPPostJson(std::string_view url, const nlohmann::json& value) {
  const ProxySettings s = LoadProxySettings();
  std::string body;
  try {
    // -1 selects the compact form without line breaks.
    body = ConsoleJson(value, -1);
  } catch (const std::exception& e) {
    const futils::Error cause = futils::Fail(e.what());
    return Answer{futils::Wrap("marshal json: " + cause.text(), cause), {}};
  }
  auto request = NewRequest("POST", std::string(url));
  if (!request) {
    return Answer{futils::Wrap("new request: " + request.error().text(), request.error()), {}};
  }
  request->body = std::move(body);
  // The limit of 5 seconds is set on this request, in milliseconds, and not through the settings.
  request->deadline_ms = 5000;
  request->headers.push_back({"Content-Type", "application/json"});
  request->headers.push_back({"Accept", "application/json, */*;q=0.1"});
  auto client = InitClient(s);
  if (!client) return Answer{client.error(), {}};
  auto response = client->Do(*request);
  if (!response) {
    return Answer{futils::Wrap("do request: " + response.error().text(), response.error()), {}};
  }
  // Any 2xx is a success, unlike the GET functions, which accept 200 alone.
  if (response->code >= 200 && response->code <= 299) {
    return Answer{std::nullopt, std::move(response->body)};
  }
  return Answer{futils::Fail(fmt::format("http code {}", response->code)),
                std::move(response->body)};
}

// The tag is taken here and not inside Download, so the log names the public function.
bool DownloadFile(std::string_view url, const std::string& path) {
  return Download(url, path, DownloadKind::kSmall, futils::GetCalleRuntime());
}

bool DownloadBigFile(std::string_view url, const std::string& path) {
  return Download(url, path, DownloadKind::kBig, futils::GetCalleRuntime());
}

}  // namespace httpclient
