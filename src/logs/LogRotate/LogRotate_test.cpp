/*
 * Tests how LoadSettings corrects stored values and how RotateFileNumbered moves a log and its
 * copies. The settings tests are tables: each row makes a temporary root, stores one key, loads
 * all settings and compares one field through a pointer to member. The rotation tests lay out
 * files first, sparse where only the size counts, and then check what is left by name, size or
 * content.
 */
#include "logs/LogRotate/LogRotate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/sockets/settings.h"
#include "support/support.h"

namespace LogRotate {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(LoadSettings, DefaultsForShortOrSmallValues) {
  struct Case {
    const char* key;
    const char* stored;
    // Each row sets one of these two pointers and leaves the other null. A null text selects the
    // number, which is turned into text so that one expected value serves both kinds.
    std::string BackupSettings::*text;
    std::int64_t BackupSettings::*number;
    std::string want;  // the text, or the number as text
  };
  // Several rows sit on both sides of a limit: a frequency of 5 becomes 1440 while 10 is kept, and
  // a size of 3 becomes 100 while 5 is kept. For the hour the length counts, so "3" becomes "00"
  // and "14" stays.
  const Case cases[] = {
      {"LogRotateH", "3", &BackupSettings::LogRotateH, nullptr, "00"},
      {"LogRotateH", "14", &BackupSettings::LogRotateH, nullptr, "14"},
      {"LogRotateM", "7", &BackupSettings::LogRotateM, nullptr, "05"},
      {"LogRotateM", "", &BackupSettings::LogRotateM, nullptr, "05"},
      {"BackupSquidLogsNASFolder2", "ab", &BackupSettings::BackupSquidLogsNASFolder2, nullptr,
       "zelmar-backup-syslog"},
      {"BackupSquidLogsNASFolder2", "/logs", &BackupSettings::BackupSquidLogsNASFolder2, nullptr,
       "/logs"},
      {"SquidLogRotateFreq", "5", nullptr, &BackupSettings::SquidLogRotateFreq, "1440"},
      {"SquidLogRotateFreq", "10", nullptr, &BackupSettings::SquidLogRotateFreq, "10"},
      {"LogsRotateDefaultSizeRotation", "3", nullptr,
       &BackupSettings::LogsRotateDefaultSizeRotation, "100"},
      {"LogsRotateDefaultSizeRotation", "-2", nullptr,
       &BackupSettings::LogsRotateDefaultSizeRotation, "100"},
      {"LogsRotateDefaultSizeRotation", "5", nullptr,
       &BackupSettings::LogsRotateDefaultSizeRotation, "5"},
      {"SquidRotateOnlySchedule", "2", nullptr, &BackupSettings::SquidRotateOnlySchedule, "2"},
      // The frequency key does not switch the automount on.
      {"SquidLogRotateFreq", "1", nullptr, &BackupSettings::UseAutomount, "0"},
      {"SquidRotateUseAutomount", "1", nullptr, &BackupSettings::UseAutomount, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    testsupport::TempRoot root;
    (void)sockets::SET_INFO_STR(c.key, c.stored);
    const BackupSettings s = LoadSettings();
    const std::string got = c.text != nullptr ? s.*c.text : std::to_string(s.*c.number);
    EXPECT_EQ(got, c.want);
    // No row stores a mount point, so each one must show the same path.
    EXPECT_EQ(s.NasMountPoint, "/mnt/BackupSquidLogsUseNas");
  }
}

TEST(LoadSettings, ShortPathsAreReplacedAndWrittenBack) {
  struct Case {
    const char* key;
    const char* stored;
    std::string BackupSettings::*field;
    const char* want;
  };
  // Length decides here: "/h" is replaced although it is an absolute path, and "/srv/work" is
  // kept.
  const Case cases[] = {
      {"LogRotatePath", "", &BackupSettings::LogRotatePath, "/home/logrotate"},
      {"LogRotatePath", "/h", &BackupSettings::LogRotatePath, "/home/logrotate"},
      {"LogRotatePath", "/srv/work", &BackupSettings::LogRotatePath, "/srv/work"},
      {"BackupMaxDaysDir", "x", &BackupSettings::BackupMaxDaysDir, "/home/logrotate_backup"},
      {"BackupMaxDaysDir", "/srv/arch", &BackupSettings::BackupMaxDaysDir, "/srv/arch"},
      {"SquidLogsExceptions", "", nullptr, "127.0.0.1"},
      {"SquidLogsExceptions", "10.0.0.1", nullptr, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    testsupport::TempRoot root;
    (void)sockets::SET_INFO_STR(c.key, c.stored);
    const BackupSettings s = LoadSettings();
    // SquidLogsExceptions has no field in BackupSettings, so its rows carry a null member pointer,
    // which must not be dereferenced.
    if (c.field != nullptr) {
      EXPECT_EQ(s.*c.field, c.want);
    }
    // Read back from the store and not from the result: a default has to be saved as well as
    // returned, and an accepted value has to stay as it was.
    EXPECT_EQ(sockets::GET_INFO_STR(c.key), c.want);
  }
}

// A sparse file of the given size: no disk is used for the large ones.
void Sparse(const std::string& path, std::int64_t bytes) {
  // resize_file needs an existing file, so an empty one is made first. The size must not be
  // negative, as the cast would turn it into a huge one.
  WriteFile(path, "");
  fs::resize_file(path, static_cast<std::uintmax_t>(bytes));
}

constexpr std::int64_t kMiB = 1048576;

TEST(RotateFileNumbered, ShiftsCopiesAndDropsTheOldest) {
  testsupport::TempRoot root;
  const std::string log = root("/access.5.log");
  // Exactly at the limit of 1024 used below, which must already be enough to rotate.
  Sparse(log, 1024 * kMiB);
  WriteFile(log + ".1", "one");
  WriteFile(log + ".2", "two");
  WriteFile(log + ".3", "three");

  // With three copies kept, "three" is dropped, "two" moves to .3, "one" to .2 and the log itself
  // to .1, where it is recognised by its size.
  EXPECT_TRUE(RotateFileNumbered(log, 1024, 3));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log + ".1"), static_cast<std::uintmax_t>(1024 * kMiB));
  EXPECT_EQ(ReadFile(log + ".2"), "one");
  EXPECT_EQ(ReadFile(log + ".3"), "two");
  EXPECT_FALSE(fs::exists(log + ".4"));
}

TEST(RotateFileNumbered, LeavesSmallMissingAndLinkedFiles) {
  testsupport::TempRoot root;
  const std::string small = root("/small.log");
  // 1023.99 MB rounds down to 1023 whole megabytes.
  Sparse(small, 1024 * kMiB - 1);
  EXPECT_FALSE(RotateFileNumbered(small, 1024, 3));
  EXPECT_TRUE(fs::exists(small));

  // A limit of 0 is met by any size, so the refusal must come from the file not being there.
  EXPECT_FALSE(RotateFileNumbered(root("/missing.log"), 0, 3));
  EXPECT_FALSE(fs::exists(root("/missing.log.1")));

  const std::string target = root("/victim");
  Sparse(target, 2 * kMiB);
  const std::string link = root("/access.9.log");
  fs::create_symlink(target, link);
  // The target holds 2 MiB against a limit of 1, so only its being a link can stop the move.
  EXPECT_FALSE(RotateFileNumbered(link, 1, 3));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(link + ".1"));
}

}  // namespace
}  // namespace LogRotate
