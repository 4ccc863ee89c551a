/*
 * Drives the archive and gzip functions of the compressor namespace through real files and checks
 * both what lands on disk and the error texts. Inputs come from three places: libarchive through
 * WriteArchive, raw bytes written by hand, and the compressor's own packing functions, whose
 * output is also read back by the system's tar and gunzip. Each test works below a temporary root
 * of its own. The expected messages are part of the contract here, so a change of wording in the
 * code under test shows up as a failure.
 */
#include "core/compressor/compressor.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/oserror.h"
#include "support/support.h"

namespace compressor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::WriteFile;

// One entry for WriteArchive. With the defaults a plain file needs a name, a type and its content.
// The type alone does not tell the whole story, because WriteArchive turns a regular member named
// "hard" into a hard link.
struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;  // data of a file, target of a link
  mode_t perm = 0644;
};

// Writes an archive of the given members with libarchive: "tar", "tgz" or "zip".
void WriteArchive(const std::string& path, const std::string& kind,
                  const std::vector<Member>& members) {
  // Only "zip" and "tgz" are looked at by name; another kind gives a plain tar without a filter.
  archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == "tgz") archive_write_add_filter_gzip(a);
  }
  // An ASSERT in a helper leaves the helper only. The calling test is marked as failed but goes on
  // with whatever file exists by then.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.content.c_str());
    // A hard link has no file type of its own in libarchive: it is a regular entry with a link
    // target. The fixed name "hard" picks that case, and content then holds the target's name.
    if (m.type == AE_IFREG && m.name == "hard") archive_entry_set_hardlink(e, m.content.c_str());
    // The size goes into the header, and libarchive accepts no more data than was declared. Links
    // and directories declare 0, and the condition around the data write below has to match this
    // one.
    archive_entry_set_size(e, m.type == AE_IFREG && m.name != "hard" ? m.content.size() : 0);
    // libarchive's codes fall as they get worse, so the comparison lets success and warnings
    // through and stops on a failed or fatal header.
    ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
    if (m.type == AE_IFREG && m.name != "hard") {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, so the file is complete before the caller opens it.
  archive_write_close(a);
  archive_write_free(a);
}

// Turns a result into a string that is empty on success. Comparing with "" therefore checks for
// success and prints the error text when the check fails.
std::string Text(const futils::Result<>& r) { return r ? "" : r.error().text(); }

// Runs one small file per signature through DetectFormat. A file with no known signature, such as
// the single byte "x", counts as tar; only a file without a single byte, or one that can't be
// opened, gives "unknown".
TEST(DetectFormat, RecognisesLeadingBytes) {
  testsupport::TempRoot root;
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
    const char* error_prefix;
  } cases[] = {
      {"gzip_two_bytes", std::string("\x1f\x8b", 2), "gzip", ""},
      {"bzip2", "BZh91AY", "bzip2", ""},
      {"xz", std::string("\xfd\x37\x7a\x58\x5a\x00", 6), "xz", ""},
      // Missing bytes count as zero.
      {"xz_short", std::string("\xfd\x37\x7a\x58\x5a", 5), "xz", ""},
      {"one_byte", "x", "tar", ""},
      {"empty", "", "unknown", "failed to read header: EOF"},
  };
  for (const auto& c : cases) {
    const std::string path = root("/") + c.name;
    WriteFile(path, c.bytes);
    auto [format, err] = DetectFormat(path);
    EXPECT_EQ(format, c.format) << c.name;
    // The whole text is compared, so a recognised format must also come with an empty error.
    EXPECT_EQ(err.text(), c.error_prefix) << c.name;
  }
  auto [format, err] = DetectFormat(root("/missing"));
  EXPECT_EQ(format, "unknown");
  // Only the beginning and the reason are pinned down; the text between them is left open.
  EXPECT_THAT(err.text(), StartsWith("failed to open file: open "));
  EXPECT_THAT(err.text(), HasSubstr("no such file or directory"));
}

// Packs a tree, lists it with the system's tar, unpacks it with UntarTgz and then packs a subtree
// with a shorter prefix. The two packings differ in how often the prefix occurs in a path.
TEST(UntarTgz, PackedTreeRoundTripsWithStrippedNames) {
  testsupport::TempRoot root;
  const std::string src = root("/etc/nginx");
  WriteFile(src + "/nginx.conf", "events {}\n");
  WriteFile(src + "/conf.d/x.conf", "server {}\n");
  // Repeats "/etc/nginx" deeper in the tree. The first packing strips the full source path, which
  // occurs once in this name, so the inner part stays; the second strips just "/etc/nginx" and
  // hits it twice.
  WriteFile(src + "/backup/etc/nginx/a", "deep\n");
  fs::create_directories(src + "/empty");
  fs::create_symlink("nginx.conf", src + "/link");
  const std::string out = root("/pack.tgz");
  ASSERT_TRUE(CompressDirectoyStrip(src, out, src));

  // The real tar reads it; the root becomes an empty name and the prefix
  // goes wherever it occurs.
  const std::string listing = testsupport::Capture("tar -tzf " + out);
  // The first line is empty because the root directory loses its whole name. The entries follow in
  // sorted order, with each directory before its content.
  EXPECT_EQ(listing,
            "\nbackup/\nbackup/etc/\nbackup/etc/nginx/\nbackup/etc/nginx/a\nconf.d/\n"
            "conf.d/x.conf\nempty/\nlink\nnginx.conf\n");
  // An empty gzip header: no time, no name.
  const std::string head = ReadFile(out).substr(0, 10);
  // Bytes 3 to 7 of a gzip header are the flags and the four-byte time. All zero means that no
  // name follows and no time is set.
  EXPECT_EQ(head.substr(3, 5), std::string(5, '\0'));

  const std::string dest = root("/restore");
  ASSERT_EQ(Text(UntarTgz(out, dest)), "");
  EXPECT_EQ(ReadFile(dest + "/nginx.conf"), "events {}\n");
  EXPECT_EQ(ReadFile(dest + "/conf.d/x.conf"), "server {}\n");
  EXPECT_EQ(ReadFile(dest + "/backup/etc/nginx/a"), "deep\n");
  EXPECT_TRUE(fs::is_directory(dest + "/empty"));
  // The archive does hold the link, as the listing shows, but unpacking leaves it out.
  // symlink_status looks at the name itself, so even a dangling link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/link")));

  // The prefix goes wherever it occurs, not only in front.
  ASSERT_TRUE(CompressDirectoyStrip(src + "/backup", out, "/etc/nginx"));
  // Member names carry no leading slash, so the root's path is used without its first character.
  // With a root of /t, the path /t/etc/nginx/backup/etc/nginx/a loses both occurrences and becomes
  // t/backup/a.
  const std::string inner = root.path().substr(1);
  EXPECT_EQ(testsupport::Capture("tar -tzf " + out), inner + "/backup/\n" + inner +
                                                         "/backup/etc/\n" + inner + "/backup/\n" +
                                                         inner + "/backup/a\n");
}

// Member names are joined to the destination and resolved before the check. "a/../b" stays inside
// and lands as "b", "/etc/x" lands below the destination as "etc/x", and names that climb out are
// refused. Both the plain and the gzipped path are covered.
TEST(UntarTgz, MemberNamesAreJoinedAndConfined) {
  struct Case {
    const char* name;
    const char* member;
    const char* lands;  // relative to the destination; empty when refused
  } cases[] = {
      {"parent", "../x", ""},
      {"rooted_parent", "/../../etc/x", ""},
      {"inner_dotdot", "a/../b", "b"},
      {"absolute", "/etc/x", "etc/x"},
  };
  for (const char* kind : {"tar", "tgz"}) {
    for (const auto& c : cases) {
      // A fresh root for each case keeps a file left by one case from satisfying the next.
      testsupport::TempRoot root;
      const std::string archive = root("/a.") + kind;
      WriteArchive(archive, kind, {{c.member, AE_IFREG, "data"}});
      const std::string dest = root("/d");
      auto r = UntarTgz(archive, dest);
      if (*c.lands == '\0') {
        // Works out where the member would have landed: with a destination of /t/d, "../x"
        // resolves to /t/x. That path must appear in the error and must not exist afterwards.
        const std::string target = futils::CleanPath(dest + "/" + c.member);
        EXPECT_THAT(Text(r), HasSubstr("error Illegal file path: " + target)) << c.name << kind;
        EXPECT_FALSE(fs::exists(target)) << c.name;
      } else {
        EXPECT_EQ(Text(r), "") << c.name << kind;
        EXPECT_EQ(ReadFile(dest + "/" + c.lands), "data") << c.name << kind;
      }
    }
  }
}

// Covers two separate matters: link members inside an archive are passed over without an error,
// and links that already exist in the destination stop the extraction instead of being followed.
TEST(UntarTgz, SkipsLinksAndNeverWritesThroughPlantedLinks) {
  testsupport::TempRoot root;
  const std::string dest = root("/d");
  const std::string outside = root("/outside");
  WriteFile(outside + "/victim", "keep");
  // Creates the destination directory, which the symlinks below need, and gives the hard link
  // member an existing target. Its absence later is then due to the skipping and not to a missing
  // target.
  WriteFile(dest + "/keep", "");
  fs::create_symlink(outside, dest + "/dirlink");
  fs::create_symlink(outside + "/victim", dest + "/filelink");

  const std::string links = root("/links.tar");
  WriteArchive(links, "tar", {{"sym", AE_IFLNK, "/etc/passwd"}, {"hard", AE_IFREG, "keep"}});
  // A skipped link is not a failure, so the text has to be empty.
  EXPECT_EQ(Text(UntarTgz(links, dest)), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/sym")));
  EXPECT_FALSE(fs::exists(dest + "/hard"));

  const std::string via_dir = root("/via_dir.tgz");
  WriteArchive(via_dir, "tgz", {{"dirlink/victim", AE_IFREG, "owned"}});
  // The parent directory of the member is a planted link, so the refusal comes while directories
  // are made, before a file is opened.
  EXPECT_THAT(Text(UntarTgz(via_dir, dest)), HasSubstr("extractTarGz() os.MkdirAll("));
  const std::string via_file = root("/via_file.tar");
  WriteArchive(via_file, "tar", {{"filelink", AE_IFREG, "owned"}});
  // Here the last component is the link, so opening the file is what fails. The prefix also
  // differs by path: extractTar() for plain tar, extractTarGz() for gzipped input.
  EXPECT_THAT(Text(UntarTgz(via_file, dest)), HasSubstr("extractTar(): os.Create("));
  // The proof for both archives: following either link would have replaced "keep" with "owned".
  EXPECT_EQ(ReadFile(outside + "/victim"), "keep");
}

// Pins the messages for a missing file, an empty file and a format that is recognised but not
// unpacked.
TEST(UntarTgz, ErrorTexts) {
  testsupport::TempRoot root;
  EXPECT_EQ(Text(UntarTgz(root("/none.tgz"), root("/d"))),
            "UntarTgz(): os.open(" + root("/none.tgz") + ") No such file");
  WriteFile(root("/empty.tgz"), "");
  // An empty file has no detectable format, yet the message still ends with the gzip reader's
  // complaint, which for no input is EOF.
  EXPECT_THAT(Text(UntarTgz(root("/empty.tgz"), root("/d"))),
              ::testing::EndsWith("format=unknown error gzip.NewReader() Error EOF"));
  // The two leading letters are enough for the format to be reported as bzip2; the data then goes
  // to the gzip reader, which rejects the header.
  WriteFile(root("/x.tbz"), "BZh91AY&SY");
  EXPECT_THAT(
      Text(UntarTgz(root("/x.tbz"), root("/d"))),
      ::testing::EndsWith("format=bzip2 error gzip.NewReader() Error gzip: invalid header"));
}

// Checks that set-id bits are dropped and that a symlink entry comes out as an ordinary file
// holding the link's target as text.
TEST(UnzipFile, ExtractsWithMaskedModesAndLinkText) {
  testsupport::TempRoot root;
  const std::string zip = root("/a.zip");
  WriteArchive(zip, "zip",
               {{"dir/", AE_IFDIR, "", 0755},
                {"dir/run.sh", AE_IFREG, "#!/bin/sh\n", 06755},
                {"dir/link", AE_IFLNK, "/etc/passwd", 0777}});
  const std::string dest = root("/d");
  ASSERT_EQ(Text(UnzipFile(zip, dest)), "");
  EXPECT_EQ(ReadFile(dest + "/dir/run.sh"), "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(::stat((dest + "/dir/run.sh").c_str(), &st), 0);
  // The 07777 mask keeps the set-id bits in the comparison: 06755 in the archive must arrive as
  // 0755, and a surviving set-id bit would show.
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~0u) << std::oct << st.st_mode;
  // Uses symlink_status because following a real link to /etc/passwd would also find a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + "/dir/link")));
  EXPECT_EQ(ReadFile(dest + "/dir/link"), "/etc/passwd");
}

TEST(UnzipFile, RefusesMembersOutsideAndForeignFiles) {
  testsupport::TempRoot root;
  const std::string dest = root("/d");
  const std::string dot = root("/dot.zip");
  // "./" resolves to the destination itself, which counts as outside. It comes first, so the check
  // that "f" is absent shows that extraction stops at the refused member.
  WriteArchive(dot, "zip", {{"./", AE_IFDIR, "", 0755}, {"f", AE_IFREG, "x"}});
  EXPECT_EQ(Text(UnzipFile(dot, dest)), "Illegal file path: " + dest);
  EXPECT_FALSE(fs::exists(dest + "/f"));

  const std::string up = root("/up.zip");
  WriteArchive(up, "zip", {{"../evil", AE_IFREG, "x"}});
  EXPECT_EQ(Text(UnzipFile(up, dest)), "Illegal file path: " + root("/evil"));
  EXPECT_FALSE(fs::exists(root("/evil")));

  // Makes sure that the destination directory exists before a link is planted in it.
  WriteFile(dest + "/x", "");
  // The link dangles on purpose: an extractor that followed it would create the victim, and the
  // last check of this block would see it.
  fs::create_symlink(root("/victim"), dest + "/planted");
  const std::string planted = root("/planted.zip");
  WriteArchive(planted, "zip", {{"planted", AE_IFREG, "x"}});
  EXPECT_THAT(Text(UnzipFile(planted, dest)), StartsWith("Failed to open output file "));
  EXPECT_FALSE(fs::exists(root("/victim")));

  WriteFile(root("/text.zip"), "not a zip archive at all\n");
  EXPECT_THAT(Text(UnzipFile(root("/text.zip"), dest)),
              StartsWith("Failed to open zip with error "));
  EXPECT_EQ(Text(UnzipFile(root("/none.zip"), dest)), root("/none.zip") + " No such zip file");
}

// Builds "line N" for both bounds inclusive. Lines(1, 3, false) gives three lines of which the
// last has no newline; a start above the end gives an empty string.
std::string Lines(int from, int to, bool last_newline = true) {
  std::string s;
  for (int i = from; i <= to; ++i)
    s += "line " + std::to_string(i) + (i < to || last_newline ? "\n" : "");
  return s;
}

TEST(Gzip, CompressedFilesAreReadByRealGunzip) {
  testsupport::TempRoot root;
  const std::string content = Lines(1, 5000);
  WriteFile(root("/plain"), content);
  ASSERT_TRUE(CompressGZ(root("/plain"), root("/plain.gz")));
  EXPECT_EQ(testsupport::Capture("gunzip -c " + root("/plain.gz")), content);
  // rfind with position 0 can only match at the beginning, so a result of 0 means that the text
  // starts with this prefix.
  EXPECT_EQ(Text(CompressGZ(root("/none"), root("/x.gz"))).rfind(root("/none") + " os.Open() ", 0),
            0u);
}

// Walks through the stages of UnCompressGZ: a stream at the start of the file, a stream further
// in, and a file without a gzip signature that is left to gunzip.
TEST(Gzip, UnCompressFindsTheStreamOrFallsBackToGunzip) {
  testsupport::TempRoot root;
  WriteFile(root("/a"), "first\n");
  WriteFile(root("/b"), "second\n");
  // Appending a second gzip stream makes a file of two members. Decoding has to run on into the
  // second, giving both lines.
  testsupport::Capture("gzip -c " + root("/a") + " > " + root("/two.gz") + "; gzip -c " +
                       root("/b") + " >> " + root("/two.gz"));
  ASSERT_EQ(Text(UnCompressGZ(root("/two.gz"), root("/two"))), "");
  EXPECT_EQ(ReadFile(root("/two")), "first\nsecond\n");

  const std::string gz = ReadFile(root("/two.gz"));
  // The header check fails on "J", and the search then finds the signature at offset 4.
  WriteFile(root("/junk.gz"), "JUNK" + gz);
  ASSERT_EQ(Text(UnCompressGZ(root("/junk.gz"), root("/junk"))), "");
  EXPECT_EQ(ReadFile(root("/junk")), "first\nsecond\n");

  // A big stream cut short: the decoding error, and what was decoded stays.
  WriteFile(root("/big"), Lines(1, 200000));
  ASSERT_TRUE(CompressGZ(root("/big"), root("/big.gz")));
  const std::string big = ReadFile(root("/big.gz"));
  WriteFile(root("/cut.gz"), big.substr(0, big.size() / 2));
  EXPECT_EQ(Text(UnCompressGZ(root("/cut.gz"), root("/cut"))), "unexpected EOF");
  const std::string partial = ReadFile(root("/cut"));
  EXPECT_GT(partial.size(), 0u);
  // Whatever was written before the error must be an exact beginning of the original text.
  EXPECT_EQ(Lines(1, 200000).compare(0, partial.size(), partial), 0);

  // No 1F 8B anywhere: gunzip gets it; it still reads the old LZW format.
  WriteFile(root("/a.Z"), std::string("\x1f\x9d\x90\x61\x00", 5));
  // The first two bytes are 1F 9D, so neither gzip stage takes the file and gunzip has to.
  EXPECT_EQ(Text(UnCompressGZ(root("/a.Z"), root("/a.out"))), "");
  EXPECT_EQ(ReadFile(root("/a.out")), "a");
  WriteFile(root("/text"), "plain text\n");
  EXPECT_EQ(Text(UnCompressGZ(root("/text"), root("/text.out"))),
            "unCompressGZFallback() " + root("/text.out") + " Run() exit status 1");
}

// Checks both ends of a compressed log, the limits of the count, and input that can't be decoded.
// Only lines closed by a newline count.
TEST(GzipLines, FirstAndLastLines) {
  testsupport::TempRoot root;
  WriteFile(root("/log"), Lines(1, 100, false));
  ASSERT_TRUE(CompressGZ(root("/log"), root("/log.gz")));
  const auto first = ReadFirstLinesGz(root("/log.gz"), 15);
  ASSERT_EQ(first.size(), 15u);
  EXPECT_EQ(first.front(), "line 1\n");
  EXPECT_EQ(first.back(), "line 15\n");
  const auto last = ReadLastLinesGz(root("/log.gz"), 15);
  ASSERT_EQ(last.size(), 15u);
  EXPECT_EQ(last.front(), "line 85\n");  // line 100 has no newline
  EXPECT_EQ(last.back(), "line 99\n");
  EXPECT_TRUE(ReadFirstLinesGz(root("/log.gz"), 0).empty());
  EXPECT_TRUE(ReadLastLinesGz(root("/log.gz"), 0).empty());

  WriteFile(root("/short"), Lines(1, 3));
  ASSERT_TRUE(CompressGZ(root("/short"), root("/short.gz")));
  // With fewer lines than asked for, all of them come back in order and nothing is padded.
  EXPECT_THAT(ReadLastLinesGz(root("/short.gz"), 15),
              ElementsAre("line 1\n", "line 2\n", "line 3\n"));
  // The log before compression is not gzip, so the reader fails to open it and the list is empty;
  // a missing file ends the same way.
  EXPECT_TRUE(ReadFirstLinesGz(root("/log"), 15).empty());
  EXPECT_TRUE(ReadLastLinesGz(root("/missing.gz"), 15).empty());
}

}  // namespace
}  // namespace compressor
