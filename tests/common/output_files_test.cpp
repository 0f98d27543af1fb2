// Output files: temporary until committed, links followed, devices written in
// place, and names that reach the same file recognised as such.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
