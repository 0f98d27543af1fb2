// The command line's own checks: every wrong value is refused before any
// work, with status 2 and a message that names the option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/command_line.h"

namespace {

// The program name is put in front, as argv[0] would hold it. The pointers stay valid because
// `args` lives until parseCommandLine returns.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "meshvolt");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Accepted seeds include both ends of the 32-bit range and a leading '+'. Refused ones are a
// negative value, one past the top, a value past 64 bits, exponent notation, and an option
// standing where the number should be.
TEST(CommandLine, SeedsCoverExactlyThe32BitRange) {
  const std::pair<const char*, std::uint32_t> good[] = {{"0", 0u}, {"4294967295", 4294967295u}, {"+7", 7u}};
  for (const auto& [text, value] : good) {
    const ParsedCommandLine p = parse({"--seed", text, "g", "o"});
    ASSERT_EQ(p.action, CommandAction::run) << text << ": " << p.text;
    // A successful parse holds a seed, so dereferencing the optional here reads the value given.
    EXPECT_EQ(*p.options.seed, value);
  }
  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  const Bad bad[] = {
      {{"--seed", "-1"}, "--seed: expected a whole number from 0 to 4294967295, found \"-1\""},
      {{"--seed", "4294967296"}, "--seed: expected a whole number from 0 to 4294967295, found \"4294967296\""},
      {{"--seed", "18446744073709551616"},
       "--seed: expected a whole number from 0 to 4294967295, found \"18446744073709551616\""},
      {{"--seed", "1e3"}, "--seed: expected a whole number from 0 to 4294967295, found \"1e3\""},
      {{"--seed", "--quiet"},
       "--seed: expected a whole number from 0 to 4294967295, found \"--quiet\" (an option where the number should "
       "be)"},
      {{"--digits", "18"}, "--digits: expected a whole number from 1 to 17, found \"18\""},
      {{"--threads", "two"}, "--threads: expected a whole number from 1 to 4096, found \"two\""},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = b.args;
    // The GRID and OUT positionals are appended, so only the bad option can cause the error.
    args.insert(args.end(), {"g", "o"});
    const ParsedCommandLine p = parse(args);
    EXPECT_EQ(p.action, CommandAction::error) << b.args[1];
    EXPECT_EQ(p.text, b.message);
  }
}

// An empty name used to be caught only after the whole simulation (the
// finished table could not be renamed to it), and an empty --droop-map was
// taken for no droop map at all.
TEST(CommandLine, EmptyFileNamesAreRefusedAtOnce) {
  // The first positional is GRID and the second is OUT. For the other options, the message names
  // the option that got an empty name.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"g", ""}, "OUT: the file name is empty"},
      {{"", "o"}, "GRID: the file name is empty"},
      {{"--droop-map", "", "g", "o"}, "--droop-map: the file name is empty"},
      {{"--report", "", "g", "o"}, "--report: the file name is empty"},
      {{"--export-spice", "", "g", "o"}, "--export-spice: the file name is empty"},
      {{"--generate", "--params", "", "g", "o"}, "--params: the file name is empty"},
      {{"--pads", "", "g", "o"}, "--pads: the file name is empty"},
      {{"--loads", "", "--loads-mode", "add", "g", "o"}, "--loads: the file name is empty"},
  };
  for (const auto& [args, message] : cases) {
    const ParsedCommandLine p = parse(args);
    EXPECT_EQ(p.action, CommandAction::error) << message;
    EXPECT_EQ(p.text, message);
  }
}

// The command-line library's own words for a repeated option ("At Most 1
// required but received 2") named no fault a user would recognise.
TEST(CommandLine, ARepeatedOptionIsNamedOnce) {
  // A repeated option's message gives how many times it appeared, whether it takes a number, a
  // file name or a choice.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--seed", "1", "--seed", "2", "g", "o"}, "--seed: given 2 times; give it once"},
      {{"--loads", "a", "--loads", "b", "--loads", "c", "g", "o"}, "--loads: given 3 times; give it once"},
      {{"--dt", "1e-12", "--dt", "2e-12", "g", "o"}, "--dt: given 2 times; give it once"},
      {{"--supply", "flat", "--supply", "ramp", "g", "o"}, "--supply: given 2 times; give it once"},
  };
  for (const auto& [args, message] : cases) {
    const ParsedCommandLine p = parse(args);
    EXPECT_EQ(p.action, CommandAction::error) << message;
    EXPECT_EQ(p.text, message);
  }
}

// The help names each value as the documentation does.
TEST(CommandLine, HelpShowsTheDocumentedPlaceholders) {
  // Placeholders must name what each value means. Generic type names such as TEXT, FLOAT, UINT or
  // INT must not appear anywhere in the help.
  const std::string help = parse({"--help"}).text;
  for (const char* shown : {"--seed N", "--digits N", "--threads N", "--dt SECONDS", "--accuracy PERCENT",
                            "--pads FILE", "--loads FILE", "--params FILE", "--report FILE", "--droop-map FILE",
                            "--export-spice FILE", "--supply flat|ramp", "--integrator adi|trapezoidal",
                            "--loads-mode replace|add"})
    EXPECT_NE(help.find(shown), std::string::npos) << shown << " in\n" << help;
  for (const char* hidden : {"TEXT", "FLOAT", "UINT", "INT"}) EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
}

// threadCountWarning takes the requested threads, then the cores. It stays empty when the request
// is no more than the cores, and otherwise explains the slowdown.
TEST(CommandLine, MoreThreadsThanCoresDrawAWarning) {
  EXPECT_EQ(threadCountWarning(2, 2), "");
  EXPECT_EQ(threadCountWarning(1, 8), "");
  EXPECT_EQ(threadCountWarning(4096, 2),
            "--threads 4096 is more than the 2 cores available: the threads will take turns on them and the run will "
            "be slower, not faster");
  // With one core the message says "core", not "cores".
  EXPECT_NE(threadCountWarning(3, 1).find(" the 1 core available: "), std::string::npos);
}

}  // namespace
