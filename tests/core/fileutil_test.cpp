// File utilities on temporary folders: blobs, folder paths, the file and folder limits, and
// the time stamps of file names.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "named_case.hpp"
#include "quelda/core/FileUtils.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Quelda;

using core_tests::caseName;

class TempFolder : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/core-fileutil-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  std::string at(std::string const& relative) const { return root + "/" + relative; }

  // A file with `content`, last modified `age` seconds before a fixed instant.
  void file(std::string const& relative, std::string const& content = "x", int age = 0) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative), std::ios::binary) << content;
    stamp(relative, age);
  }
  void folder(std::string const& relative, int age = 0) const {
    fs::create_directories(at(relative));
    stamp(relative, age);
  }
  void stamp(std::string const& relative, int age) const {
    timeval const times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ASSERT_EQ(::utimes(at(relative).c_str(), times), 0);
  }

  std::string content(std::string const& relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The names directly in `relative`.
  std::set<std::string> names(std::string const& relative = "") const {
    std::set<std::string> result;
    for (auto const& e : fs::directory_iterator(at(relative))) result.insert(e.path().filename().string());
    return result;
  }

  static constexpr std::time_t kNow = 1700000000;
  std::string root;
};

// Ends a death-test child with status 0 when `body` holds, 1 otherwise, after making every
// new file descriptor fail (as when the process has run out of them).
[[noreturn]] void exitWithoutDescriptors(std::function<bool()> const& body) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 0;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::_exit(body() ? 0 : 1);
}

// The same after limiting files to 1 KiB (as a full card would).
[[noreturn]] void exitWithFullCard(std::function<bool()> const& body) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit const small{1024, 1024};
  ::setrlimit(RLIMIT_FSIZE, &small);
  ::_exit(body() ? 0 : 1);
}

// --- readBlob / writeBlob ---

struct ReadCase {
  char const* name;
  int fileBytes;  // -1: no file
  unsigned size;
  int result;
  int bytesLanded;  // leading bytes of the buffer that come from the file
};
PRINT_CASE_BY_NAME(ReadCase)

std::vector<ReadCase> const kReadCases = {
    {"WholeFile", 20, 20, 0, 20},
    {"FileShorterThanAsked", 20, 24, -2, 20},
    {"FileLongerThanAsked", 30, 24, 0, 24},
    {"MissingFile", -1, 20, -3, 0},
    {"SizeZeroTouchesNothing", -1, 0, -1, 0},
};

class ReadBlob : public TempFolder, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBlob, ReadsAtMostSizeBytes) {
  ReadCase const& c = GetParam();
  std::string bytes;
  for (int i = 0; i < c.fileBytes; ++i) bytes += static_cast<char>(i + 1);
  if (c.fileBytes >= 0) file("blob.bin", bytes);

  std::vector<char> buffer(32, 0);
  EXPECT_EQ(readBlob(at("blob.bin"), c.size, buffer.data()), c.result);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(buffer[i], i < c.bytesLanded ? static_cast<char>(i + 1) : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBlob, ::testing::ValuesIn(kReadCases), caseName);

TEST_F(TempFolder, WriteBlobReplacesTheFile) {
  file("blob.bin", std::string(100, 'o'));
  char const data[] = {'a', '\0', 'b'};
  EXPECT_EQ(writeBlob(at("blob.bin"), 3, data), 0);
  EXPECT_EQ(content("blob.bin"), std::string(data, 3));
  EXPECT_EQ(readBlob(at("blob.bin"), 3, std::vector<char>(3).data()), 0);
  EXPECT_EQ(names(), std::set<std::string>{"blob.bin"}) << "no temporary file is left";
}

TEST_F(TempFolder, WriteBlobRefusals) {
  char const data[4] = {};
  EXPECT_EQ(writeBlob(at("empty.bin"), 0, data), -1);
  EXPECT_FALSE(fs::exists(at("empty.bin")));
  EXPECT_EQ(writeBlob(at("no/such/folder.bin"), 4, data), -2);
}

// A full card: the write fails after the file was opened; that is an error, not success,
// and the old file (a mask, a calibration) is still there, whole.
TEST_F(TempFolder, WriteBlobReportsAFailedWriteAndKeepsTheOldFile) {
  std::string const old(600, 'o');
  file("full.bin", old);
  std::string const path = at("full.bin");
  std::vector<char> const data(64 * 1024, 'z');
  EXPECT_EXIT(exitWithFullCard(
                  [&] { return writeBlob(path, static_cast<unsigned>(data.size()), data.data()) == -3; }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(content("full.bin"), old);
  EXPECT_EQ(names(), std::set<std::string>{"full.bin"}) << "the temporary file is removed";
}

// A target that cannot be replaced (here a folder) cannot be opened for writing either; it
// stays as it was and no temporary file is left.
TEST_F(TempFolder, WriteBlobOverAFolderFails) {
  file("mask.bin/inner");
  char const data[4] = {1, 2, 3, 4};
  EXPECT_EQ(writeBlob(at("mask.bin"), 4, data), -2);
  EXPECT_EQ(names(), std::set<std::string>{"mask.bin"});
  EXPECT_EQ(names("mask.bin"), std::set<std::string>{"inner"});
}

// --- createPath ---

struct PathCase {
  char const* name;
  std::vector<char const*> files;  // made first, relative to the test folder
  char const* path;                // relative to the test folder
  int result;
};
PRINT_CASE_BY_NAME(PathCase)

std::vector<PathCase> const kPathCases = {
    {"NestedFolders", {}, "a/b/c", 0},
    {"TrailingSlash", {}, "a/b/c/", 0},
    {"FileInTheMiddle", {"a/b"}, "a/b/c", -1},
    {"FileAsLastComponent", {"a/b"}, "a/b", -1},
};

class CreatePath : public TempFolder, public ::testing::WithParamInterface<PathCase> {};

TEST_P(CreatePath, MakesEveryFolderOrFails) {
  PathCase const& c = GetParam();
  for (char const* f : c.files) file(f);
  EXPECT_EQ(createPath(at(c.path), 0775), c.result);
  if (c.result == 0) {
    EXPECT_TRUE(fs::is_directory(at(c.path)));
    EXPECT_EQ(createPath(at(c.path), 0775), 0) << "an existing path is fine";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CreatePath, ::testing::ValuesIn(kPathCases), caseName);

TEST_F(TempFolder, CreatePathTakesRelativePaths) {
  auto const previous = fs::current_path();
  fs::current_path(root);
  int const result = createPath("a/b/c", 0775);
  fs::current_path(previous);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
}

// --- createFolderWithLimitInRootPath ---

struct Entry {
  char const* name;
  enum { Folder, File, BrokenLink } kind;
  int age;
};

// Entries of a folder, the limit, and the entries the call removes.
struct LimitCase {
  char const* name;
  std::vector<Entry> entries;
  unsigned limit;
  std::set<std::string> removed;
};
PRINT_CASE_BY_NAME(LimitCase)

std::vector<LimitCase> const kFolderLimitCases = {
    {"AtTheLimitTheOldestFolderGoes",
     {{"m1", Entry::Folder, 50},
      {"m2", Entry::Folder, 40},
      {"m3", Entry::Folder, 30},
      {"m4", Entry::Folder, 20},
      {"m5", Entry::Folder, 10}},
     5,
     {"m1"}},
    {"BelowTheLimitNothingGoes",
     {{"m1", Entry::Folder, 50},
      {"m2", Entry::Folder, 40},
      {"m3", Entry::Folder, 30},
      {"m4", Entry::Folder, 20}},
     5,
     {}},
    // A stray file as the oldest entry goes too, or the limit would never hold again.
    {"OldestIsAStrayFile",
     {{"stray.txt", Entry::File, 90}, {"m1", Entry::Folder, 50}, {"m2", Entry::Folder, 40}},
     3,
     {"stray.txt"}},
    // Entries that cannot be examined count, but come after every dated one.
    {"UnexaminableEntriesComeLast",
     {{"a-link", Entry::BrokenLink, 0},
      {"m1", Entry::Folder, 50},
      {"z-link", Entry::BrokenLink, 0},
      {"m2", Entry::Folder, 40},
      {"m3", Entry::Folder, 30}},
     5,
     {"m1"}},
    {"OnlyUnexaminableEntries",
     {{"a-link", Entry::BrokenLink, 0}, {"b-link", Entry::BrokenLink, 0}},
     2,
     {"a-link"}},
};

class FolderLimit : public TempFolder, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FolderLimit, RemovesAtMostTheOldestEntryThenCreates) {
  LimitCase const& c = GetParam();
  folder("met");
  std::set<std::string> expected;
  for (Entry const& e : c.entries) {
    std::string const relative = std::string("met/") + e.name;
    switch (e.kind) {
      case Entry::Folder:
        file(relative + "/met.bin");
        folder(relative + "/inner");
        file(relative + "/inner/deep.bin");
        stamp(relative, e.age);
        break;
      case Entry::File:
        file(relative, "x", e.age);
        break;
      case Entry::BrokenLink:
        fs::create_symlink(at("nowhere"), at(relative));
        break;
    }
    if (!c.removed.count(e.name)) expected.insert(e.name);
  }
  expected.insert("new");

  EXPECT_EQ(createFolderWithLimitInRootPath(at("met"), "new", c.limit, 0775), 0);
  EXPECT_EQ(names("met"), expected);
  EXPECT_TRUE(fs::is_directory(at("met/new")));
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderLimit, ::testing::ValuesIn(kFolderLimitCases), caseName);

TEST_F(TempFolder, FolderLimitKeepsTheCountAcrossManyCalls) {
  // Many entries, some of which cannot be examined: the sort must still find the oldest.
  for (int i = 0; i < 40; ++i) folder("met/m" + std::to_string(100 + i), 1000 - i);
  for (int i = 0; i < 10; ++i) fs::create_symlink(at("nowhere"), at("met/l" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(createFolderWithLimitInRootPath(at("met") + "/", "n" + std::to_string(i), 50, 0775), 0);
    EXPECT_EQ(names("met").size(), 50u);
    EXPECT_FALSE(fs::exists(at("met/m" + std::to_string(100 + i))));
    EXPECT_TRUE(fs::exists(at("met/m" + std::to_string(101 + i))));
  }
}

TEST_F(TempFolder, FolderLimitFailures) {
  file("plain");
  EXPECT_EQ(createFolderWithLimitInRootPath(at("plain"), "new", 5, 0775), -1) << "root is a file";
  folder("met");
  std::string const met = at("met");
  EXPECT_EXIT(
      exitWithoutDescriptors([&] { return createFolderWithLimitInRootPath(met, "new", 5, 0775) == -1; }),
      ::testing::ExitedWithCode(0), "")
      << "root cannot be listed";
}

// --- ensureEmptyPath ---

TEST_F(TempFolder, EnsureEmptyPathRemovesFilesAndKeepsFolders) {
  file("snap/a.raw");
  file("snap/b.jpg");
  file("snap/keep/inner.raw");
  fs::create_symlink(at("nowhere"), at("snap/dangling"));
  EXPECT_TRUE(ensureEmptyPath(at("snap/"), 0775));
  EXPECT_EQ(names("snap"), std::set<std::string>{"keep"});
  EXPECT_EQ(names("snap/keep"), std::set<std::string>{"inner.raw"});

  // Without the trailing "/" the folder's own files are meant, not neighbours' names.
  file("snap/c.raw");
  file("snapc.raw");
  EXPECT_TRUE(ensureEmptyPath(at("snap"), 0775));
  EXPECT_EQ(names("snap"), std::set<std::string>{"keep"});
  EXPECT_TRUE(fs::exists(at("snapc.raw")));
}

TEST_F(TempFolder, EnsureEmptyPathCreatesOrFails) {
  EXPECT_TRUE(ensureEmptyPath(at("new/folder/"), 0775));
  EXPECT_TRUE(fs::is_directory(at("new/folder")));
  file("plain");
  EXPECT_FALSE(ensureEmptyPath(at("plain/sub/"), 0775)) << "parent cannot be created";
  // A folder that cannot be listed was not emptied: that is a failure, not success.
  file("snap/a.raw");
  std::string const snap = at("snap/");
  EXPECT_EXIT(exitWithoutDescriptors([&] { return !ensureEmptyPath(snap, 0775); }),
              ::testing::ExitedWithCode(0), "");
}

// An empty path would name the root folder; neither may be emptied. Each call runs in a child
// shut into a test folder (chroot), so a faulty call empties that folder and not the host's.
TEST_F(TempFolder, EnsureEmptyPathRefusesAnEmptyOrRootPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  file("marker");
  std::string const jail = root;
  for (char const* dir : {"", "/", "//", "/./", "/tmp/.."}) {
    EXPECT_EXIT(
        {
          if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) ::_exit(2);
          ::_exit(!ensureEmptyPath(dir, 0775) && ::access("/marker", F_OK) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "\"" << dir << "\"";
  }
  EXPECT_TRUE(fs::exists(at("marker")));
}

// --- limitFileNumInPath ---

std::vector<LimitCase> const kFileLimitCases = {
    {"AtTheLimitTheOldestFileGoes",
     {{"a", Entry::File, 30}, {"b", Entry::File, 20}, {"c", Entry::File, 10}},
     2,
     {"a"}},
    {"BelowTheLimitNothingGoes", {{"a", Entry::File, 30}, {"b", Entry::File, 20}}, 3, {}},
    {"FoldersDoNotCount",
     {{"a", Entry::File, 30}, {"b", Entry::File, 20}, {"d1", Entry::Folder, 90}, {"d2", Entry::Folder, 80}},
     3,
     {}},
    // Files dated after the present time (a clock set back) still count and still go.
    {"FilesFromTheFuture", {{"a", Entry::File, -3600}, {"b", Entry::File, -7200}}, 2, {"a"}},
};

class FileLimit : public TempFolder, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FileLimit, RemovesAtMostTheOldestFile) {
  LimitCase const& c = GetParam();
  folder("logs");
  std::set<std::string> expected;
  for (Entry const& e : c.entries) {
    std::string const relative = std::string("logs/") + e.name;
    // Dated against the real clock here: the function compares with the present time.
    if (e.kind == Entry::Folder)
      folder(relative);
    else
      file(relative);
    timeval const times[2] = {{std::time(nullptr) - e.age, 0}, {std::time(nullptr) - e.age, 0}};
    ASSERT_EQ(::utimes(at(relative).c_str(), times), 0);
    if (!c.removed.count(e.name)) expected.insert(e.name);
  }
  EXPECT_EQ(limitFileNumInPath(at("logs"), c.limit), 0);
  EXPECT_EQ(names("logs"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileLimit, ::testing::ValuesIn(kFileLimitCases), caseName);

TEST_F(TempFolder, FileLimitOnAMissingFolder) {
  EXPECT_EQ(limitFileNumInPath(at("missing"), 1), 0);
}

// --- limitFileNumWithExtensionInPath ---

struct ExtensionCase {
  char const* name;
  unsigned maxFiles;
  int removedUpTo;  // x1 .. x<removedUpTo>.mp4 go (x1 oldest)
};
PRINT_CASE_BY_NAME(ExtensionCase)

std::vector<ExtensionCase> const kExtensionCases = {
    {"KeepsTheNewest", 20, 5},
    {"ZeroRemovesAll", 0, 25},
    {"RoomForAll", 25, 0},
};

class ExtensionLimit : public TempFolder, public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(ExtensionLimit, RemovesTheOldestWithTheExtensionOnly) {
  ExtensionCase const& c = GetParam();
  std::set<std::string> expected;
  for (int i = 1; i <= 25; ++i) {
    std::string const name = "x" + std::to_string(i) + ".mp4";
    file("events/" + name, "v", 1000 - i);
    if (i > c.removedUpTo) expected.insert(name);
  }
  // Not matched: other extensions, other case, no dot, a folder with the extension.
  for (char const* other : {"a.jpg", "X.MP4", "mp4", "old.mp4.tmp"}) {
    file(std::string("events/") + other, "o", 5000);
    expected.insert(other);
  }
  folder("events/sub.mp4", 5000);
  expected.insert("sub.mp4");

  limitFileNumWithExtensionInPath(at("events"), c.maxFiles, "mp4");
  EXPECT_EQ(names("events"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionLimit, ::testing::ValuesIn(kExtensionCases), caseName);

TEST_F(TempFolder, ExtensionLimitOnAMissingFolder) {
  limitFileNumWithExtensionInPath(at("missing/"), 0, "mp4");
  EXPECT_FALSE(fs::exists(at("missing")));
}

// --- copyFile / writeFile ---

TEST_F(TempFolder, CopyAndWriteReplaceTheTarget) {
  std::string const bytes("a\0b\xff", 4);
  writeFile(at("src.bin"), bytes.data(), 4);
  EXPECT_EQ(content("src.bin"), bytes);
  file("dst.bin", std::string(50, 'o'));
  copyFile(at("src.bin"), at("dst.bin"));
  EXPECT_EQ(content("dst.bin"), bytes);

  copyFile(at("missing.bin"), at("dst.bin"));
  EXPECT_TRUE(fs::exists(at("dst.bin")));
  EXPECT_EQ(content("dst.bin"), "");
}

// --- Time stamps (the tests run with TZ=UTC) ---

struct StampCase {
  char const* name;
  long long milliseconds;  // since the epoch
  bool withMilliseconds;
  char const* expected;
};
PRINT_CASE_BY_NAME(StampCase)

std::vector<StampCase> const kStampCases = {
    {"Seconds", 1614834367412LL, false, "2021-03-04_05-06-07"},
    {"StartOfASecond", 1614834367000LL, true, "2021-03-04_05-06-07-0"},
    {"NoLeadingZeros", 1614834367007LL, true, "2021-03-04_05-06-07-7"},
    {"ThreeDigits", 1614834367412LL, true, "2021-03-04_05-06-07-412"},
    {"EndOfASecond", 1614834367999LL, true, "2021-03-04_05-06-07-999"},
};

class TimeStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeStamp, FormatsLocalTime) {
  StampCase const& c = GetParam();
  std::chrono::system_clock::time_point const when{std::chrono::milliseconds(c.milliseconds)};
  EXPECT_EQ(getTimeStampedFormattedString(c.withMilliseconds, when), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeStamp, ::testing::ValuesIn(kStampCases), caseName);

TEST(TimeStampNow, HasTheFileNameShape) {
  EXPECT_TRUE(std::regex_match(getTimeStampedFormattedString(false),
                               std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})")));
  EXPECT_TRUE(std::regex_match(getTimeStampedFormattedString(true),
                               std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-(0|[1-9]\d{0,2}))")));
}

}  // namespace
