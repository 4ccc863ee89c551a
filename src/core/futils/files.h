// File helpers: the way every subsystem touches the file system. Existence
// tests, whole-file reads and writes, listings, guarded recursive removal,
// temporary names, sizes and times, head and tail of logs, owners and modes.
// None keeps state; all may be called from any thread. Concurrent writers
// of one file are not serialised here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/result.h"

namespace futils {

// --- existence and type ---------------------------------------------------

// True for any symbolic link (also a dangling one) and for every path that
// is not reported missing; blanks around the path are ignored.
bool FileExists(std::string_view path);

// True when the trimmed, absolute path is a directory, following links. A
// relative link target is taken relative to the link's own directory.
bool IsDirDirectory(std::string_view path);

// The entry itself (not followed) is a symbolic link.
bool IsLink(const std::string& path);
// The path with every link resolved; unchanged when it is not a link or
// cannot be resolved.
std::string ReadLink(const std::string& path);
// The entry itself is a unix socket.
bool SocketExists(const std::string& path);

// --- whole files ------------------------------------------------------------

// Whole content with white space removed at both ends; empty when the file
// is missing or unreadable. The path is used as given.
std::string FileGetContents(std::string_view path);

// Creates (0644 before the umask) or truncates the file at the trimmed path
// and writes `text`; an existing file keeps its mode and owner.
[[nodiscard]] Result<> FilePutContents(std::string_view path, std::string_view text);

// Writes a new file only: fails when anything, a link included, is already
// at the path. The writer for names from TempFileName.
[[nodiscard]] Result<> FilePutContentsNew(const std::string& path, std::string_view text);

// Copies the content (a new destination gets 0666 before the umask) and
// flushes it to disk; equal trimmed paths do nothing. Fails with
// "<source> no such file" when the source is missing.
[[nodiscard]] Result<> CopyFile(std::string_view source, std::string_view dest);

// Empties a file with truncate (or cat /dev/null) through the command runner.
[[nodiscard]] Result<> TruncateFile(const std::string& path);

// The first 15 lines (".gz" files are decompressed); empty when the file
// cannot be opened. Lines lose their "\n" and a "\r" before it.
std::vector<std::string> FileHead10(const std::string& path);
// The last 15 lines in file order.
std::vector<std::string> FileTail10(const std::string& path);
// Number of lines; 0 when the file cannot be opened or is empty.
std::int64_t CountLinesOfFile(const std::string& path);
// MD5 of the content in lower-case hex; empty when it cannot be read.
std::string MD5File(const std::string& path);

// A map stored in the daemon's compact state encoding (CBOR). A damaged
// file is logged and deleted, and what decoded before the damage is
// returned.
std::map<std::string, std::string> GobFileGet(const std::string& path);
// Writes the map for GobFileGet: temporary file, fsync, rename.
[[nodiscard]] Result<> GobFilePut(const std::string& path,
                                  const std::map<std::string, std::string>& values);

// --- directories --------------------------------------------------------------

// Creates the trimmed path, apostrophes and double quotes removed, with its
// parents (0755 before the umask). A path without any "/" is logged with
// the call stack as suspicious, and still made. Failures are ignored.
void CreateDir(std::string_view path,
               futils::SourceLocation caller = futils::SourceLocation::current());

// Names of the entries that are not directories, sorted bytewise.
std::vector<std::string> DirectoryScan(const std::string& dir);
// The same names, newest modification time (of the link target) first.
std::vector<std::string> DirectoryScanOrdered(const std::string& dir);
// Names of the subdirectories (links excluded), sorted.
std::vector<std::string> DirDirs(const std::string& dir);
// Full paths of every non-directory entry below `dir` in lexical walk
// order, links not followed; empty with the error when the walk fails.
[[nodiscard]] Result<std::vector<std::string>> ScanDir(const std::string& dir);
// As ScanDir after resolving a linked `dir`; a walk error only ends the walk.
std::vector<std::string> DirFilesRecursive(const std::string& dir);
// Sum of the sizes of the non-directory entries below, in KiB rounded down.
std::int64_t DirectorySizeKiB(const std::string& dir);
// Newest modification time (Unix seconds) of the entries directly inside
// that are not directories; 0 when there is none or one cannot be examined.
std::int64_t DirectoryLastModifiedFileTime(const std::string& dir);

// --- removal ----------------------------------------------------------------

// Removes a file, link or empty directory when FileExists; errors ignored.
void DeleteFile(const std::string& path);

// Removes a directory tree, refusing the system's base directories (also
// under the root prefix), paths with ".." and paths of 2 characters or
// fewer. A path that is not an absolute directory is left alone.
[[nodiscard]] Result<> RmRF(const std::string& dir);

// Removes the regular files directly inside (not links, not directories).
[[nodiscard]] Result<> RemoveAllFilesInDir(const std::string& dir);
[[nodiscard]] Result<> RemoveDirectoryIfEmpty(const std::string& dir);

// One entry of a directory, as KeepLastNFiles sorts them.
struct File {
  std::string name;
  struct stat info {};
  std::string Path;

  bool IsDir() const { return S_ISDIR(info.st_mode); }
  std::int64_t ModTime() const { return info.st_mtim.tv_sec; }
  mode_t Mode() const { return info.st_mode; }
  const std::string& Name() const { return name; }
  std::int64_t Size() const { return info.st_size; }
  const struct stat& Sys() const { return info; }
};

// Name and modification time of one directory entry.
struct FileInfo {
  std::string Name;
  std::int64_t ModTime = 0;  // nanoseconds since the epoch
};

// Keeps the `n` most recently modified entries and removes the others.
[[nodiscard]] Result<> KeepLastNFiles(const std::string& dir, int n);

// --- sizes and times --------------------------------------------------------

std::int64_t FileSize(const std::string& path);        // 0 when missing
std::int64_t FileSizeBytes(const std::string& path);   // logs what fails
std::int64_t FileModifyTime(const std::string& path);  // 0 on any error
std::int64_t FileTime(const std::string& path);        // 10000000 when missing
std::int64_t FileTimeMin(const std::string& path);     // minutes since FileTime

// --- temporary files ----------------------------------------------------------

// The temporary directory: the setting SysTmpDir, "/home/zelmar/tmp" when
// unset, the daemon's TMPDIR (or "/tmp") when it is "/tmp".
std::string TEMPDIR();

// A fresh, unpredictable name in TEMPDIR(); the file is not created. Write
// it with FilePutContentsNew, never by following what may already be there.
// TempFileName() in files.cpp:12 gives
// "<dir>/tempfile_files.cpp.futils.F.12_<ns>_<16 hex>.tmp".
std::string TempFileName(futils::SourceLocation caller = futils::SourceLocation::current());

// --- owners and modes ----------------------------------------------------------

void Chmod(const std::string& path, mode_t mode);
// Sets the mode of the directory and of its non-directory entries, links
// excepted; a trailing "*" is ignored.
void ChmodFolder(std::string_view dir, mode_t mode);
// Owner and group of one entry, never through a link.
void ChownFile(const std::string& path, const std::string& user, const std::string& group);
// Owner and group of a directory; with a trailing "*" also of the entries
// directly inside that are not directories. Links are never followed.
void ChownFolder(std::string_view dir, const std::string& user, const std::string& group);
// Owner and group of every entry of the tree that is not a link.
[[nodiscard]] Result<> ChownRecursive(const std::string& dir, const std::string& user,
                                      const std::string& group);
// The group id from the system's group database.
[[nodiscard]] Result<gid_t> GidFromGroupName(const std::string& group);
// The group id read from "/etc/group" ("root" is 0 without reading it).
[[nodiscard]] Result<std::int64_t> getGroupIDByName(const std::string& group);

}  // namespace futils
