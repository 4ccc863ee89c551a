// The outgoing requests the other subsystems call: GETs, a JSON POST and
// downloads to a file. Each builds its own client (one connection per call)
// and, except the POST, appends its URL to the query log.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "storage/httpclient/client.h"

namespace httpclient {

// An error with a text that goes with it (a body or a JSON reply).
struct Answer {
  std::optional<futils::Error> error;  // none on success
  std::string text;
};

// GET of settings.TargetURL; the body of a 200 answer.
[[nodiscard]] futils::Result<std::string> GetContent(const ProxySettings& settings);

// GET of `url` with the appliance's proxy settings; `interface` (2 or more
// characters) replaces the bind value, `noProxy` sends directly.
[[nodiscard]] futils::Result<std::string> GetData(std::string_view interface, std::string_view url,
                                                  bool noProxy);

// GET of a small JSON service; on failure the text is the JSON reply
// {"Status": false, "error": "...", "Info": ""}.
[[nodiscard]] Answer GetAPI(std::string_view url, std::int64_t timeOut, std::string_view apiKey,
                            bool useProxy);

// POST of `value` as compact JSON, 5 seconds at most; the body comes back
// also with the error "http code <n>".
[[nodiscard]] Answer HTTPPostJson(std::string_view url, const nlohmann::json& value);

// The body of `url` into the file `path`; a "direct:" in the URL skips the
// proxy. False on any failure (logged); a partial file may remain.
bool DownloadFile(std::string_view url, const std::string& path);
// The same for large files: 5 hours at most, progress lines in the log.
bool DownloadBigFile(std::string_view url, const std::string& path);

// Appends "<local time> [<pid>] zelmarrest: <caller>: <url>" to the query
// log; URLs with "127.0.0.1:" are not logged.
void LogQueries(std::string_view url, std::string_view caller);

// Counts a download's bytes and logs progress every 6 points or more.
struct ProgressWriter {
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  std::string Name;
  std::int64_t Mark = 0;

  std::size_t Write(std::string_view chunk);
};

// The last element of a URL read as a path: DownloadName("http://h/a/b.tgz/")
// returns "b.tgz".
std::string DownloadName(std::string_view url);

}  // namespace httpclient
