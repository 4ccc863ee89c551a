// Archives and compression: format recognition, tar/tgz/zip extraction,
// gzip of single files, packing a tree into a .tar.gz, and the first or last
// lines of a gzip-compressed log. Used by backups, restores, rule updates,
// log rotation and the file helpers of futils.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/result.h"

namespace compressor {

// "gzip", "bzip2", "xz", "tar" or "unknown".
using TarFormat = std::string;

// The kind of an archive from its first bytes: 1F 8B is "gzip", "BZ" is
// "bzip2", FD 37 7A 58 5A 00 is "xz", anything else "tar". "unknown" comes
// with an error when the file cannot be opened or is empty.
std::pair<TarFormat, futils::Error> DetectFormat(const std::string& path);
// True when DetectFormat's error is set (its text is not empty).
inline bool HasError(const futils::Error& e) { return !e.text().empty(); }

// Extracts a tar (format "tar") or gzip-compressed tar (anything else) into
// `dest`. Only regular files and directories are written; links and devices
// are skipped; recorded modes, owners and times are not applied. Members
// that leave `dest` stop the extraction, and no file is ever written
// through a symbolic link already inside `dest`.
[[nodiscard]] futils::Result<> UntarTgz(const std::string& archive, const std::string& dest);

// Extracts a zip archive into `dest` in central-directory order. Files get
// the member's permission bits (0777 at most); a symbolic-link member
// becomes a regular file holding the link target.
[[nodiscard]] futils::Result<> UnzipFile(const std::string& archive, const std::string& dest);

// gzip at the default level, with an empty header (no name, no time).
[[nodiscard]] futils::Result<> CompressGZ(const std::string& source, const std::string& dest);

// gunzip in three stages: a gzip stream at the start (every member in
// turn); else the first 1F 8B pair anywhere in the file; else, when the pair
// occurs nowhere, "/usr/bin/gunzip -c" (it knows older formats).
[[nodiscard]] futils::Result<> UnCompressGZ(const std::string& source, const std::string& dest);

// Packs `dir` into a gzip-compressed POSIX tar at `output`. Member names are
// the paths with every occurrence of `strip` removed and one leading "/"
// dropped: packing "/etc/nginx" with strip "/etc/nginx" gives a first
// member "" and members such as "conf.d/x.conf".
[[nodiscard]] futils::Result<> CompressDirectoyStrip(const std::string& dir,
                                                     const std::string& output,
                                                     const std::string& strip);

// Up to `count` lines of a gzip-compressed text, each keeping its "\n"; a
// last fragment without "\n" is not a line.
std::vector<std::string> ReadFirstLinesGz(const std::string& path, int count);
// The last `count` complete lines, in file order.
std::vector<std::string> ReadLastLinesGz(const std::string& path, int count);

}  // namespace compressor
