/*
 * Tests the shared helpers: formatting and parsing of reals, the random generator (its fixed
 * sequence, jumps and node-number draws), short human-readable text for messages, and the token
 * reader's wording for refused tokens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/human_text.h"
#include "common/input_error.h"
#include "common/number_format.h"
#include "common/random.h"
#include "common/token_reader.h"

namespace {

// Shared by the formatReal and humanReal tables: `digits` is the count of significant digits asked
// for, and `text` is the exact expected output.
struct FormatCase {
  double value;
  int digits;
  const char* text;
};

TEST(NumberFormat, GeneralNotationWithThreeDigitExponents) {
  // Exponents are always three digits wide. Exponent form starts at 1e6 and below 1e-4, NaN prints
  // without a sign, and 2.5 at one digit gives "2".
  const FormatCase cases[] = {
      {0.0, 6, "0"},
      {1.0, 6, "1"},
      {0.99987345, 6, "0.999873"},
      {-0.00123456789, 6, "-0.00123457"},
      {1.5e-5, 6, "1.5e-005"},
      {12345.5, 6, "12345.5"},
      {1000000, 6, "1e+006"},
      {1000001, 6, "1e+006"},  // neighbouring times collapse at a million ps
      {999999, 6, "999999"},
      {0.0001, 6, "0.0001"},
      {0.00001, 6, "1e-005"},
      {1e-13, 6, "1e-013"},
      {1.2345678e-13, 6, "1.23457e-013"},
      {1e-300, 6, "1e-300"},
      {1.7976931348623157e308, 6, "1.79769e+308"},
      {0.1, 17, "0.10000000000000001"},
      {1e22, 17, "1e+022"},
      {2.5, 1, "2"},
      {std::numeric_limits<double>::quiet_NaN(), 6, "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), 6, "nan"},
      {std::numeric_limits<double>::infinity(), 6, "inf"},
      {-std::numeric_limits<double>::infinity(), 6, "-inf"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(formatReal(c.value, c.digits), c.text) << "value " << c.value;
}

TEST(NumberFormat, SeventeenDigitsRoundTripEveryDouble) {
  RandomGenerator generator;
  for (int k = 0; k < 2000; ++k) {
    // A draw minus 16384 spans -16384..16383, scaled by 10^-20..10^19 and divided by 7 so the
    // mantissa does not terminate. For example, draws 16385 and 25 give 10^5 / 7 ≈ 14285.714.
    const double value = (randomInt(generator) - 16384) * std::pow(10.0, randomInt(generator) % 40 - 20) / 7.0;
    double parsed = 0;
    // ASSERT stops the loop on a failed parse, so `parsed` from an earlier pass is never compared.
    ASSERT_TRUE(parseReal(formatReal(value, 17), parsed)) << formatReal(value, 17);
    // Exact equality: 17 digits must bring back every bit.
    EXPECT_EQ(parsed, value);
  }
}

TEST(Random, SequenceFromTheInitialStateAndAfterSeeding) {
  RandomGenerator generator;
  // The same 41 comes first after seeding with 1, so a default generator behaves as if seeded with
  // 1.
  for (int expected : {41, 18467, 6334, 26500, 19169, 15724}) EXPECT_EQ(randomInt(generator), expected);
  // Seeding restarts the recurrence from the seed: state = seed * 214013 + 2531011.
  seedRandom(generator, 1);
  EXPECT_EQ(randomInt(generator), 41);
  seedRandom(generator, 12345);
  const std::uint32_t state = 12345u * 214013u + 2531011u;
  EXPECT_EQ(randomInt(generator), static_cast<int>((state >> 16) & 0x7fff));
}

// A jump lands where the draws would have, forward and back, for counts that
// exercise every bit of the squaring (a process of a distributed run replays
// the stream from a state it reaches this way).
TEST(Random, JumpLandsWhereTheDrawsWould) {
  for (const std::uint32_t seed : {1u, 20261213u, 0xffffffffu}) {
    for (const long long draws : {0LL, 1LL, 2LL, 7LL, 1000LL, 65537LL, 3000001LL}) {
      RandomGenerator drawn;
      seedRandom(drawn, seed);
      for (long long k = 0; k < draws; ++k) randomInt(drawn);
      RandomGenerator jumped;
      seedRandom(jumped, seed);
      jumpRandom(jumped, draws);
      EXPECT_EQ(jumped.state, drawn.state) << "seed " << seed << ", " << draws << " draws";
      jumpRandom(jumped, -draws);
      // Comparing with `seed` itself shows that seedRandom stores the seed as the state.
      EXPECT_EQ(jumped.state, seed) << "seed " << seed << ", back " << draws << " draws";
    }
  }
}

TEST(Random, NodeDrawsAreSingleUpToTheGeneratorRangeAndCoverLargerMeshes) {
  RandomGenerator a;
  RandomGenerator b;
  // At 32768 nodes or fewer a node number is exactly one draw.
  for (int k = 0; k < 100; ++k) EXPECT_EQ(drawNodeNumber(a, 32768), randomInt(b));
  // Above 32768 nodes two draws make one pick, and the high node numbers come up.
  const int nodes = 200 * 200;
  RandomGenerator c;
  RandomGenerator d;
  bool reachedHigh = false;
  for (int k = 0; k < 1000; ++k) {
    const int node = drawNodeNumber(c, nodes);
    const long long r1 = randomInt(d);
    const long long r2 = randomInt(d);
    // For 40000 nodes, r1 = 1 and r2 = 7232 give 40000 % 40000 = 0.
    EXPECT_EQ(node, (r1 * 32768 + r2) % nodes);
    ASSERT_GE(node, 0);
    ASSERT_LT(node, nodes);
    reachedHigh = reachedHigh || node >= 32768;
  }
  // A single draw never exceeds 32767, so reaching 32768 or more shows the two-draw form at work.
  EXPECT_TRUE(reachedHigh);
}

TEST(TokenParsing, WholeTokensOfTheRequestedKindOnly) {
  std::int32_t i = 0;
  double x = 0;
  EXPECT_TRUE(parseInt32("42", i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(parseInt32("+7", i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(parseInt32("-3", i));
  EXPECT_EQ(i, -3);
  // The rejects include 2147483648, one past the int32 maximum, as well as exponents, hex and
  // doubled signs.
  for (const char* bad : {"2.5", "abc", "", "1e3", "2147483648", "+-1", "0x10"}) EXPECT_FALSE(parseInt32(bad, i)) << bad;

  // Among the accepted forms is the three-digit exponent that formatReal writes, so its output
  // parses back.
  const std::pair<const char*, double> reals[] = {
      {"1e-013", 1e-13}, {"1e-13", 1e-13}, {"2", 2.0}, {"+1.5", 1.5}, {"-.5", -0.5}, {"5.", 5.0}, {"1E+3", 1000.0}};
  for (const auto& [text, value] : reals) {
    EXPECT_TRUE(parseReal(text, x)) << text;
    EXPECT_EQ(x, value) << text;
  }
  // Non-finite words, overflow, trailing text and hex floats are all refused.
  for (const char* bad : {"abc", "nan", "inf", "-inf", "1e400", "1.5x", "", "0x1p3", "--1"})
    EXPECT_FALSE(parseReal(bad, x)) << bad;
}

}  // namespace

namespace {

// Unlike formatReal, humanReal writes exponents unpadded ("1e-5") and prints -0 as "0".
TEST(HumanText, NumbersCountsAndBytesForMessages) {
  const FormatCase reals[] = {
      {110.4, 2, "110"},        {117, 2, "120"},         {0.00213, 3, "0.00213"}, {3.16227e-10, 3, "3.16e-10"},
      {1e-5, 6, "1e-5"},        {-3e-13, 6, "-3e-13"},   {1.7e308, 2, "1.7e308"}, {0.0, 3, "0"},
      {90.6, 2, "91"},          {12345.6, 6, "12345.6"}, {1e15, 3, "1e15"},       {-0.0, 3, "0"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "nan"}, {-std::numeric_limits<double>::infinity(), 3, "-inf"},
  };
  for (const FormatCase& c : reals) EXPECT_EQ(humanReal(c.value, c.digits), c.text) << c.value;
  EXPECT_EQ(countOf(1, "probe"), "1 probe");
  // Zero takes the plural, like every count other than 1.
  EXPECT_EQ(countOf(0, "probe"), "0 probes");
  EXPECT_EQ(countOf(4, "core"), "4 cores");
  EXPECT_EQ(printableBytes("\xef\xbb\xbf" "2"), "\\xef\\xbb\\xbf2");
  EXPECT_EQ(printableBytes(std::string(3, '\0')), "\\x00\\x00\\x00");
  // The tab becomes \x09, while the quote and the backslash get a backslash in front.
  EXPECT_EQ(printableBytes("a\"b\\c\t"), "a\\\"b\\\\c\\x09");
  // The limit of 5 keeps five bytes and marks the cut with "...".
  EXPECT_EQ(printableBytes(std::string(100, 'x'), 5), "xxxxx...");
}

// What a reader says of a token it refuses: bytes that would not show on a
// terminal are escaped (a byte-order mark is otherwise invisible, a run of
// NULs cuts the line short), and a number out of the range of a double is
// called so rather than "not a finite real number".
TEST(TokenParsing, RefusedTokensAreShownAsPeopleCanReadThem) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"\xef\xbb\xbf" "8\n",
       "f.txt: header: line 1, token 1: expected a finite real number for x, found \"\\xef\\xbb\\xbf8\" (the file "
       "starts with a UTF-8 byte-order mark; save it as plain text without one)"},
      {std::string(5000, '\0'),
       "f.txt: header: line 1, token 1: expected a finite real number for x, found "
       "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
       "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00...\""},
      {"1e-400", "f.txt: header: line 1, token 1: expected a finite real number for x, found \"1e-400\", which "
                 "underflows to 0 (the smallest positive double is about 4.9e-324)"},
      {"-1e999", "f.txt: header: line 1, token 1: expected a finite real number for x, found \"-1e999\", which "
                 "overflows (the largest double is about 1.8e308)"},
      {"nan", "f.txt: header: line 1, token 1: expected a finite real number for x, found \"nan\""},
  };
  for (const Case& c : cases) {
    TokenReader reader;
    // "f.txt" is only the name shown in messages; the text is read from memory.
    openTokenReaderOnText(reader, "f.txt", c.text.data(), c.text.size());
    try {
      // The section "header" and the field "x" are both quoted in the message.
      readRealField(reader, "header", "x");
      ADD_FAILURE() << "accepted " << printableBytes(c.text);
    } catch (const InputError& e) {
      // The whole message is compared, prefix included.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
