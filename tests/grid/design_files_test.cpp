// The pads and loads files: what they accept, and one clear line naming the
// file, the line and the fault for everything they refuse.
#include "grid/design_files.h"

#include <gtest/gtest.h>

#include <string>

#include "common/input_error.h"
#include "grid_test_support.h"

namespace {

constexpr int kNx = 6;
constexpr int kNy = 4;

// Runs the pads or the loads reader on the text and returns the InputError message. It returns
// "(accepted)" when the reader returns normally, so an input that ought to be refused fails its
// case as a plain string mismatch showing that word.
std::string errorOf(bool pads, const std::string& text) {
  try {
    if (pads)
      readPadsText("d.pads", text, kNx, kNy);
    else
      readLoadsText("d.loads", text, kNx, kNy);
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(DesignFiles, ReadsPadsWithCommentsAndBothKinds) {
  const PadSet set = readPadsText("d.pads", "# bumps\n0 0\n\n5 3 0.01 2e-11  # package\r\n  2 1\t1e-3 0\n", kNx, kNy);
  ASSERT_EQ(set.pads.size(), 3u);
  EXPECT_TRUE(set.pads[0].ideal);
  EXPECT_EQ(set.pads[0].line, 2);
  EXPECT_FALSE(set.pads[1].ideal);
  EXPECT_EQ(set.pads[1].i, 5);
  EXPECT_EQ(set.pads[1].j, 3);
  EXPECT_EQ(set.pads[1].r, 0.01);
  EXPECT_EQ(set.pads[1].l, 2e-11);
  EXPECT_EQ(set.pads[1].line, 4);
  // A package pad with R nonzero and L of 0 is accepted; only R and L both 0 is refused, as in the
  // refusal cases.
  EXPECT_EQ(set.pads[2].l, 0.0);
  // In these two calls, a lone ideal pad at node (0,0) counts as the default set, and the same
  // node given an R and an L does not.
  EXPECT_TRUE(isDefaultPadSet(readPadsText("d.pads", "0 0\n", kNx, kNy)));
  EXPECT_FALSE(isDefaultPadSet(readPadsText("d.pads", "0 0 0.1 0\n", kNx, kNy)));
}

TEST(DesignFiles, ReadsLoadsAndPeriod) {
  // A node line is I J followed by T A pairs, a rect line is four corner indices followed by T A
  // pairs, and a period line sets periodPs.
  const LoadSet set = readLoadsText(
      "d.loads", "node 1 2  0 0  10 1e-3  20 0\nrect 4 3 2 1  5 0.5 5 1  # a step\nperiod 100\n", kNx, kNy);
  ASSERT_EQ(set.sources.size(), 2u);
  EXPECT_EQ(set.periodPs, 100.0);
  EXPECT_FALSE(set.sources[0].rect);
  EXPECT_EQ(set.sources[0].timePs, (std::vector<double>{0, 10, 20}));
  EXPECT_EQ(set.sources[0].amps, (std::vector<double>{0, 1e-3, 0}));
  const FileLoad& r = set.sources[1];
  EXPECT_TRUE(r.rect);  // corners given either way round
  // For "rect 4 3 2 1" each axis is sorted on its own, giving i0 = 2, i1 = 4, j0 = 1, j1 = 3.
  EXPECT_EQ(r.i0, 2);
  EXPECT_EQ(r.i1, 4);
  EXPECT_EQ(r.j0, 1);
  EXPECT_EQ(r.j1, 3);
  EXPECT_EQ(r.line, 2);
  // A file holding only comments reads as no sources, while an empty or whitespace-only loads file
  // is refused in the cases below.
  EXPECT_TRUE(readLoadsText("d.loads", "# nothing yet\n", kNx, kNy).sources.empty());
}

// Each case pairs an input with the exact one-line message it must raise: the file name, then the
// line number where one applies, then the fault.
TEST(DesignFiles, RefusesBadInputWithFileLineAndFault) {
  const struct {
    bool pads;
    const char* text;
    const char* message;
  } cases[] = {
      {true, "0 0\n6 1\n", "d.pads: line 2: i is 6, must be in 0..5 (the mesh is nx = 6 nodes across)"},
      {true, "0 -1\n", "d.pads: line 1: j is -1, must be in 0..3 (the mesh is ny = 4 nodes across)"},
      {true, "1 1\n# again\n1 1 0.1 0\n", "d.pads: line 3: node (1,1) is listed twice (first on line 1)"},
      {true, "1 1 -0.1 1e-12\n", "d.pads: line 1: R is -0.1, must be at least 0"},
      {true, "1 1 0.1 -1e-12\n", "d.pads: line 1: L is -1e-12, must be at least 0"},
      {true, "1 1 0 0\n", "d.pads: line 1: R and L are both 0; an ideal connection is written \"i j\""},
      {true, "1 1 nan 1e-12\n", "d.pads: line 1: token 3: expected a finite real number for R, found \"nan\""},
      {true, "1 1 0.1\n", "d.pads: line 1: expected \"i j\" (an ideal connection) or \"i j R L\" (through the package), found 3 values"},
      {true, "1.5 1\n", "d.pads: line 1: token 1: expected an integer for i, found \"1.5\""},
      {true, "0 0\n1 1 0.1 1e-1", "d.pads: line 2: the file ends in the middle of this line (no newline after it): is it complete?"},
      {true, "# none\n", "d.pads: holds no supply connection; the mesh would float"},
      {false, "node 1 1  0 0  10 1  5 0\n", "d.loads: line 1: the times go backwards: T3 is 5 ps, after T2 = 10 ps"},
      {false, "rect 0 0 6 3  0 1  1 1\n", "d.loads: line 1: I1 is 6, must be in 0..5 (the mesh is nx = 6 nodes across)"},
      {false, "rect 0 0 5 4  0 1  1 1\n", "d.loads: line 1: J1 is 4, must be in 0..3 (the mesh is ny = 4 nodes across)"},
      {false, "node 1 1  0 nan  1 1\n", "d.loads: line 1: token 5: expected a finite real number for A1, found \"nan\""},
      {false, "node 1 1  0 1  1\n", "d.loads: line 1: the waveform has 3 values; it needs pairs \"T A\" (ps, amperes)"},
      {false, "node 1 1  0 1\n", "d.loads: line 1: the waveform has one point; it needs at least two"},
      {false, "node 1 1  -1 1  1 1\n", "d.loads: line 1: T1 is -1 ps, must be at least 0"},
      {false, "spike 1 1  0 1  1 1\n", "d.loads: line 1: expected \"node\", \"rect\" or \"period\", found \"spike\""},
      {false, "period 10\nperiod 20\n", "d.loads: line 2: a second period (the first is on line 1)"},
      {false, "period 0\n", "d.loads: line 1: the period is 0 ps, must be greater than 0"},
      {false, "node 1 1  0 1  30 1\nperiod 20\n", "d.loads: line 1: the waveform runs to 30 ps, past the period of 20 ps (line 2)"},
      {false, "node 1 1  0 1  30 1", "d.loads: line 1: the file ends in the middle of this line (no newline after it): is it complete?"},
      {true, "1\n", "d.pads: line 1: expected \"i j\" (an ideal connection) or \"i j R L\" (through the package), found 1 value"},
      {false, "node 1\n", "d.loads: line 1: expected \"node I J T1 A1 ...\", found 1 value"},
      {false, "rect 1 1 2\n", "d.loads: line 1: expected \"rect I0 J0 I1 J1 T1 A1 ...\", found 3 values"},
      {false, "node 1 1  0\n", "d.loads: line 1: the waveform has 1 value; it needs pairs \"T A\" (ps, amperes)"},
      {false, "period\n", "d.loads: line 1: expected \"period P\" (ps), found 0 values"},
      {false, "", "d.loads: the file is empty; a loads file holds \"node\" and \"rect\" lines"},
      {false, " \n\t\r\n", "d.loads: the file is empty; a loads file holds \"node\" and \"rect\" lines"},
  };
  // Streaming the text after the check labels a failing case by its input.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.pads, c.text), c.message) << c.text;
}

// The file readers are tested against real files in a scratch directory, one present and one
// absent.
TEST(DesignFiles, ReadsFromFilesAndNamesAMissingOne) {
  ScratchDirectory dir;
  writeTextFile(dir.file("a.pads"), "3 2 0.1 1e-12\n");
  EXPECT_EQ(readPadsFile(dir.file("a.pads"), kNx, kNy).pads.size(), 1u);
  try {
    readLoadsFile(dir.file("none.loads"), kNx, kNy);
    FAIL() << "a missing file was accepted";
  } catch (const InputError& e) {
    // The message starts with the path exactly as passed in, followed by the system's error text.
    EXPECT_EQ(std::string(e.what()), dir.file("none.loads") + ": cannot open for reading: No such file or directory");
  }
}

}  // namespace
