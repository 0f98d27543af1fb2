// Output files: temporary until committed, links followed, devices written in
// place, and names that reach the same file recognised as such.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_files.h"
#include "common/atomic_file.h"
#include "common/file_identity.h"
#include "common/input_error.h"
#include "support/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// Every test works inside a scratch directory of its own.
struct ScratchDir : ScratchDirectory {
  ScratchDir() : ScratchDirectory(true) {}
};

size_t entries() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++n;
  return n;
}

}  // namespace

TEST(AtomicFile, ReplacesOnlyOnCommitAndKeepsTheModeAndTheLink) {
  ScratchDir dir;
  std::ofstream("data.tsv") << "old\n";
  chmod("data.tsv", 0640);
  fs::create_symlink("data.tsv", "link.tsv");
  {
    AtomicFile out;
    openAtomicFile(out, "link.tsv");
    writeAtomicFile(out, "new\n");
    flushAtomicFile(out);
    EXPECT_EQ(readTextFile(atomicFileReadPath(out)), "new\n");
    EXPECT_EQ(readTextFile("data.tsv"), "old\n");
    EXPECT_EQ(entries(), 3u);  // the temporary sits beside the target
    commitAtomicFile(out);
  }
  EXPECT_TRUE(fs::is_symlink("link.tsv"));
  EXPECT_EQ(readTextFile("data.tsv"), "new\n");
  struct stat st {};
  ASSERT_EQ(stat("data.tsv", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  {
    AtomicFile abandoned;
    openAtomicFile(abandoned, "data.tsv");
    writeAtomicFile(abandoned, "never\n");
  }
  EXPECT_EQ(readTextFile("data.tsv"), "new\n");
  EXPECT_EQ(entries(), 2u);
}

TEST(AtomicFile, DevicesAreWrittenInPlaceAndAFullOneFails) {
  ScratchDir dir;
  {
    AtomicFile out;
    openAtomicFile(out, "/dev/null");
    writeAtomicFile(out, "discarded\n");
    commitAtomicFile(out);
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  AtomicFile full;
  openAtomicFile(full, "/dev/full");
  writeAtomicFile(full, "x");
  try {
    commitAtomicFile(full);
    ADD_FAILURE() << "a full device took the text";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "/dev/full: write failed: No space left on device");
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_EQ(entries(), 0u);
}

TEST(FileIdentity, NamesThatReachTheSameFile) {
  ScratchDir dir;
  fs::create_directory("sub");
  std::ofstream("a.txt") << "a";
  std::ofstream("b.txt") << "b";
  fs::create_symlink("a.txt", "link.txt");
  fs::create_hard_link("a.txt", "hard.txt");
  fs::create_symlink("sub", "sublink");
  struct Case {
    const char* x;
    const char* y;
    bool same;
  };
  const Case cases[] = {
      {"a.txt", "a.txt", true},           {"a.txt", "./sub/../a.txt", true},
      {"a.txt", "link.txt", true},        {"a.txt", "hard.txt", true},
      {"a.txt", "b.txt", false},          {"new.txt", "./new.txt", true},
      {"sub/new.txt", "sublink/new.txt", true}, {"new.txt", "other.txt", false},
      {"/dev/null", "/dev/null", false},  {"a.txt", "sub/a.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameFile(c.x, c.y), c.same) << c.x << " vs " << c.y;
  EXPECT_EQ(sameFile(fs::absolute("a.txt").string(), "a.txt"), true);
}

namespace {

// Opens `name` and writes `text` into its temporary file.
void openWith(AtomicFile& out, const std::string& name, const std::string& text) {
  openAtomicFile(out, name);
  writeAtomicFile(out, text);
}

// Lets writes past `bytes` in any file fail with EFBIG instead of killing
// the process: a full file system that needs neither root nor a loop device.
struct FileSizeLimit {
  struct rlimit previous {};
  void (*previousHandler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous);
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = previous;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
  }
};

}  // namespace

// A write error in any output shows before the first rename: a full device
// or a full file system under the last, small output leaves every other
// destination as it was, and no temporary file.
TEST(AtomicFile, OutputsCommitTogetherOrNotAtAll) {
  ScratchDir dir;
  for (const bool device : {true, false}) {
    if (device && !fs::exists("/dev/full")) continue;
    writeTextFile("table.tsv", "precious table\n");
    writeTextFile("grid.txt", "hand-written grid\n");
    AtomicFile table;
    AtomicFile grid;
    AtomicFile report;
    openWith(table, "table.tsv", std::string(100000, 't'));
    openWith(grid, "grid.txt", "generated grid\n");
    try {
      if (device) {
        openWith(report, "/dev/full", "{}\n");
        commitAtomicFiles({&table, &grid, &report});
      } else {
        openWith(report, "report.json", std::string(200000, 'r'));
        const FileSizeLimit limit(150000);
        commitAtomicFiles({&table, &grid, &report});
      }
      ADD_FAILURE() << "the commit succeeded";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(device ? "/dev/full: write failed" : "report.json: write failed"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(readTextFile("table.tsv"), "precious table\n");
    EXPECT_EQ(readTextFile("grid.txt"), "hand-written grid\n");
    EXPECT_EQ(entries(), 2u) << (device ? "device" : "file size limit");
  }
}

// A rename that fails after others succeeded cannot be undone; the message
// says which destinations are new and which are as they were.
TEST(AtomicFile, AFailedRenameSaysWhichFilesAreNew) {
  ScratchDir dir;
  AtomicFile a;
  AtomicFile b;
  AtomicFile c;
  openWith(a, "a.tsv", "a\n");
  openWith(b, "b.tsv", "b\n");
  openWith(c, "c.json", "c\n");
  fs::create_directory("b.tsv");  // the destination became a directory meanwhile
  try {
    commitAtomicFiles({&a, &b, &c});
    ADD_FAILURE() << "renamed over a directory";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "b.tsv: cannot move the finished file into place: Is a directory; already replaced by this run: "
              "a.tsv; left as they were: b.tsv, c.json");
  }
  EXPECT_EQ(readTextFile("a.tsv"), "a\n");
  EXPECT_FALSE(fs::exists("c.json"));
  EXPECT_EQ(entries(), 2u);
}

// A dangling link is written through: its target is created and the link
// stays. A loop of links is refused at once and left alone.
TEST(AtomicFile, DanglingLinksGetTheirTargetAndLoopsAreRefused) {
  ScratchDir dir;
  fs::create_directory("sub");
  fs::create_symlink("sub/made.tsv", "first.tsv");
  fs::create_symlink("../second.tsv", "sub/made.tsv");  // a chain: first -> sub/made -> second
  {
    AtomicFile out;
    openWith(out, "first.tsv", "through two links\n");
    commitAtomicFile(out);
  }
  EXPECT_TRUE(fs::is_symlink("first.tsv"));
  EXPECT_TRUE(fs::is_symlink("sub/made.tsv"));
  EXPECT_EQ(readTextFile("second.tsv"), "through two links\n");

  fs::create_symlink("loop-b", "loop-a");
  fs::create_symlink("loop-a", "loop-b");
  AtomicFile loop;
  try {
    openAtomicFile(loop, "loop-a");
    ADD_FAILURE() << "opened a loop of links";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "loop-a: cannot write output: its symbolic links form a loop (or a chain of more than 40)");
  }
  EXPECT_TRUE(fs::is_symlink("loop-a"));
  EXPECT_TRUE(fs::is_symlink("loop-b"));
  EXPECT_EQ(entries(), 5u);
  // Two outputs through links to one file not created yet are the same file.
  EXPECT_TRUE(sameFile("first.tsv", "second.tsv"));
  fs::remove("second.tsv");
  EXPECT_TRUE(sameFile("first.tsv", "second.tsv"));
}

// Any name the file system takes works, up to its 255 bytes: the temporary
// file's name is cut short where the suffix would pass the limit.
TEST(AtomicFile, NamesUpToTheFileSystemLimitWork) {
  ScratchDir dir;
  for (const size_t length : {240u, 241u, 250u, 255u}) {
    const std::string name(length, 'n');
    AtomicFile out;
    openWith(out, name, "long\n");
    EXPECT_LE(fs::path(out.temporary).filename().string().size(), 255u);
    commitAtomicFile(out);
    EXPECT_EQ(readTextFile(name), "long\n") << length;
    fs::remove(name);
  }
  EXPECT_EQ(entries(), 0u);
}
