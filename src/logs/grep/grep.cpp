/*
 * Picks and runs the outside programs that search a log and give its newest lines first. GrepTail
 * cleans the pattern and chooses between two roads: searchAndReverse for a usable pattern,
 * tailFilePreserve for the plain end of the log. Both gather their lines in a temporary file,
 * which reverseLines turns round with tac and which is then deleted. The log itself is only read;
 * tailFile, which replaces its file, is given the temporary one there.
 */
#include "logs/grep/grep.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/execargv.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace grep {

namespace {

constexpr const char* kRipgrep = "/usr/share/zelmar-core/bin/rg";
constexpr const char* kTrace = "/root/Search.patthern";
// Stands in for a count of 0 on the pattern road only; without a pattern the 0 goes to tail as it
// is, which then prints no line.
constexpr std::int64_t kDefaultCount = 500;

std::string TrimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

// A shell-style "*" matches any text (`any` in the program's syntax), unless
// the pattern is already written with ".*?". The console joins its filters
// with "*".
std::string Wildcards(const std::string& pattern, std::string_view any) {
  // Returned whole, so a bare "*" beside the ".*?" keeps its regex meaning: "a*b.*?c" stays as it
  // is.
  if (pattern.find(".*?") != std::string::npos) return pattern;
  std::string out;
  for (char c : pattern) {
    if (c == '*') {
      out += any;
    } else {
      out += c;
    }
  }
  return out;
}

// The appliance's ripgrep, else the one the platform installed; empty when
// there is none.
std::string Ripgrep() {
  const std::string appliance = futils::Root(kRipgrep);
  // The mode is set before the path is handed out, so a copy that came without the execute bit can
  // still be started.
  if (futils::FileExists(appliance)) {
    ::chmod(appliance.c_str(), 0755);
    return appliance;
  }
  return futils::FindProgram("rg");
}

// Characters, not bytes: a two-letter pattern in any script is ignored.
std::size_t CharCount(const std::string& s) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string ErrorText(const futils::ExecResult& r) { return r.error ? r.error->text() : ""; }

}  // namespace

std::vector<std::string> GrepCMD(const std::string& path, const std::string& pattern) {
  const std::string rg = Ripgrep();
  if (rg.empty()) return GrepForm(path, pattern);
  std::vector<std::string> argv = {rg};
  if (path.ends_with(".gz")) argv.emplace_back("--search-zip");
  for (const char* a :
       {"--binary", "--ignore-case", "--line-buffered", "--colors", "match:none", "-N", "-e"}) {
    argv.emplace_back(a);
  }
  // Has to follow "-e" directly: it is then read as that option's value even when it begins with
  // "-".
  argv.push_back(Wildcards(pattern, ".*?"));
  argv.push_back(path);
  return argv;
}

std::vector<std::string> GrepForm(const std::string& path, const std::string& pattern) {
  // "-e" and "--" keep a pattern or a path that begins with "-" from being
  // read as an option ("--file=/etc/shadow" stays a pattern).
  return {futils::FindProgram(path.ends_with(".gz") ? "zgrep" : "grep"),
          "--binary-file=text",
          "-Ei",
          "-e",
          Wildcards(pattern, ".*"),
          "--",
          path};
}

futils::Result<> searchFile(const std::string& path, const std::string& pattern,
                            const std::string& output) {
  const std::vector<std::string> argv = GrepCMD(path, pattern);
  const std::string line = futils::ArgvLine(argv);
  (void)futils::FilePutContents(futils::Root(kTrace), line + " >" + output);
  const futils::ExecResult r = futils::ExecArgvToFile(argv, output, false);
  if (!r.ok()) {
    rplog::Error("{} {}", line, r.error->text());
    return futils::Fail(fmt::format("{} {} ", r.error->text(), r.output));
  }
  return {};
}

// tail writes to a temporary file, because sending its output straight to the file it reads would
// empty that file first. The original is replaced only after tail succeeded, so a failure of tail
// leaves it untouched.
futils::Result<> tailFile(const std::string& path, std::int64_t count) {
  const std::string temp = futils::TempFileName();
  const std::vector<std::string> argv = {futils::FindProgram("tail"), "-n", std::to_string(count),
                                         path};
  const futils::ExecResult r = futils::ExecArgvToFile(argv, temp, true);
  rplog::Info("{} [{}]", futils::GetCalleRuntime(), futils::ArgvLine(argv));
  if (!r.ok()) {
    // tail wrote its complaint into the file with its output.
    const std::string out = futils::FileGetContents(temp);
    futils::DeleteFile(temp);
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), ErrorText(r), out);
    return futils::Fail(fmt::format("{} {}", ErrorText(r), out));
  }
  rplog::Info("{} [{}]-->[{}]", futils::GetCalleRuntime(), temp, path);
  // A rename cannot cross file systems; the content is then copied over, and the temporary file,
  // which a successful rename would have used up, is deleted.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    (void)futils::CopyFile(temp, path);
    futils::DeleteFile(temp);
  }
  return {};
}

// The caller has to delete the file. A failure of tail is not returned: its message is in the file
// too and so reaches the reader as a line.
std::string tailFilePreserve(const std::string& path, std::int64_t count) {
  const std::string temp = futils::TempFileName();
  const std::vector<std::string> argv = {futils::FindProgram("tail"), "-n", std::to_string(count),
                                         path};
  const std::string line = futils::ArgvLine(argv);
  rplog::Debug("{} [{}]", futils::GetCalleRuntime(), line);
  (void)futils::ExecArgvToFile(argv, temp, true);
  rplog::Debug("{} [{}] --> {} lines", futils::GetCalleRuntime(), line,
               futils::CountLinesOfFile(temp));
  return temp;
}

std::vector<std::string> reverseLines(const std::string& path) {
  const std::string tac = futils::FindProgram("tac");
  rplog::Debug("{} [{} {}]", futils::GetCalleRuntime(), tac, path);
  const futils::ExecResult r = futils::ExecArgv({tac, path});
  if (!r.ok()) return {r.error->text(), r.output};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = r.output.find('\n', start);
    // After a final newline `start` equals the size, so the rest is an empty text: "b\na\n" gives
    // "b", "a", "". Empty output gives a single empty line.
    if (nl == std::string::npos) {
      lines.push_back(r.output.substr(start));
      break;
    }
    lines.push_back(r.output.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Matches are in log order, so the newest are at the end, where tail keeps them. Both results are
// ignored: a search without a match counts as failed but leaves an empty file, which comes out as
// one empty line.
std::vector<std::string> searchAndReverse(const std::string& path, const std::string& pattern,
                                          std::int64_t count) {
  const std::string temp = futils::TempFileName();
  (void)searchFile(path, pattern, temp);
  (void)tailFile(temp, count == 0 ? kDefaultCount : count);
  std::vector<std::string> lines = reverseLines(temp);
  futils::DeleteFile(temp);
  rplog::Debug("{} {} rows", futils::GetCalleRuntime(), lines.size());
  return lines;
}

std::vector<std::string> GrepTail(const std::string& path, std::string pattern,
                                  std::int64_t count) {
  pattern = TrimSpace(std::move(pattern));
  // With its four characters the word would pass the length test below and be searched for.
  if (pattern == "NONE") pattern.clear();
  rplog::Debug("{} search=[{}]={}", futils::GetCalleRuntime(), pattern, pattern.size());
  if (CharCount(pattern) >= 3) {
    rplog::Debug("{} search=[{}] ->searchAndReverse(", futils::GetCalleRuntime(), pattern);
    return searchAndReverse(path, pattern, count);
  }
  rplog::Debug("{} search=[{}]={} -> tailFilePreserve({},{}", futils::GetCalleRuntime(), pattern,
               pattern.size(), path, count);
  const std::string temp = tailFilePreserve(path, count);
  std::vector<std::string> lines = reverseLines(temp);
  futils::DeleteFile(temp);
  return lines;
}

}  // namespace grep
