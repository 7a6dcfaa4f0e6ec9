// Decimal text and double conversion: the parser and printer tables, the
// buffer form, doubles both ways, and round trips over random values.

#include "support/decimal.h"
#include "decimal_fixture.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>

namespace {

using namespace decimal_test;

// Checks the conversions between decimals, text and doubles, first with tables for single
// directions and then with random values sent there and back. Parsing keeps up to 17 significant
// digits, whereas printing a fraction and converting to double work with 15. The round trips
// therefore draw coefficients of at most 15 digits, for which no digit is lost. Parsed and
// converted values are matched as records, which also shows the sign of a zero. Text that is no
// number yields the NaN record, so failure needs no separate channel.
TEST(DecimalParse, TextsThatAreNotNumbers) {
  const char* const texts[] = {
      "", " 1", "1 ", "-", "+", ".", "1.", "1e", "1e+", "+.5", "-.5", "0x10", "Infinity",
      "NaN", "-Infinity", "--1", "+-1", "1..2", "1.2.3", "1e5.", "1e+-3", "1e5e5", "0.5e",
      "00.", "-0.", "1,5", "e5", "1ee5",
  };
  for (const char* text : texts)
    EXPECT_EQ(Decimal::fromString(text).value(), NaN()) << '"' << text << '"';
  // The whole string is read: an embedded zero byte is just another bad character.
  EXPECT_EQ(Decimal::fromString(std::string("1\0", 2)).value(), NaN());
  // The literal is split because "\01" would be read as one octal escape. The explicit length of 2
  // keeps the zero byte, where a plain C string would end.
  EXPECT_EQ(Decimal::fromString(std::string("\0" "1", 2)).value(), NaN());
}

TEST(DecimalParse, Numbers) {
  struct Case {
    const char* text;
    Data expected;
  };
  // Fraction digits lower the exponent: -12.5e-3 is 125 with -1 - 3 = -4. A large exponent can be
  // absorbed by the coefficient, so 1e1039 is 10^16 at exponent 1023, but 1e1040 would need an
  // 18-digit coefficient and is infinite. A nonzero number too small for the range becomes +0 even
  // when negative, unlike in the constructor, while a written zero such as -0e1042 keeps its
  // minus. A bare point is accepted before an exponent, so 1.e5 is a number although 1. is not.
  const Case cases[] = {
      {".5", Num(P, -1, 5)},
      {"-0", Zero(N)},
      {"-000", Zero(N)},
      {"0.000", Zero(P)},
      {"007", Num(P, 0, 7)},
      {"+42", Num(P, 0, 42)},
      {"-12.5e-3", Num(N, -4, 125)},
      {"1E+3", Num(P, 3, 1)},
      {"1.e5", Num(P, 5, 1)},
      {".e5", Zero(P)},
      {"-0e5", Zero(N)},
      {"1e1042", Inf(P)},
      {"-1e1042", Inf(N)},
      {"1e-1042", Zero(P)},
      {"-1e-1042", Zero(P)},
      {"0e1042", Zero(P)},
      {"-0e1042", Zero(N)},
      {"1e0000000000000000000000005", Num(P, 5, 1)},
      {"12345678901234567890", Num(P, 3, 12345678901234567ull)},
      {"0.1234567890123456789", Num(P, -17, 12345678901234567ull)},
      // Leading zeros after the point do not use up the 18 digits.
      {"0.0000000000000000001", Num(P, -19, 1)},
      {"-0.00000712288983840201", Num(N, -20, 712288983840201ull)},
      {"0.000012345678901234567891", Num(P, -21, 12345678901234567ull)},
      {"1e-1023", Num(P, -1023, 1)},
      {"1e-1024", Zero(P)},
      {"-1e-1024", Zero(P)},
      {"1e1023", Num(P, 1022, 10)},
      {"1e1039", Num(P, 1023, 10000000000000000ull)},
      {"1.5e1039", Num(P, 1023, 15000000000000000ull)},
      {"1e1040", Inf(P)},
      {"-123456789012345678e1005", Num(N, 1006, 12345678901234567ull)},
      // 18 digits, only ten of them before the point: the value (1.2e1044)
      // is infinite, and scaling the 18-digit accumulator used to wrap.
      {"1234567890.12345678e1035", Inf(P)},
      {"-1234567890.12345678e1035", Inf(N)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decimal::fromString(c.text).value(), c.expected) << '"' << c.text << '"';
}

TEST(DecimalParse, ManyIntegerDigitsRaiseTheExponent) {
  // The value is 10^1000. Seventeen digits are kept, a 1 and 16 zeros, and the remaining 984 zeros
  // go into the exponent.
  EXPECT_EQ(Decimal::fromString("1" + std::string(1000, '0')).value(),
            Num(P, 984, 10000000000000000ull));
  EXPECT_EQ(Decimal::fromString("-1" + std::string(1100, '0')).value(), Inf(N));
  // Far more digits than any exponent: the count saturates and stays infinite,
  // even with the smallest exponent the text allows.
  EXPECT_EQ(Decimal::fromString("9" + std::string(200000, '9') + "e-1041").value(), Inf(P));
  // Leading zeros after the point lower the exponent, as far as below the range.
  EXPECT_EQ(Decimal::fromString("0." + std::string(1022, '0') + "1").value(), Num(P, -1023, 1));
  // The 200000 zeros outweigh the exponent 1041 by far, so the result is zero. The count of zeros
  // must not wrap, or the number could come back into range.
  EXPECT_EQ(Decimal::fromString("0." + std::string(200000, '0') + "1e1041").value(), Zero(P));
  // Fraction digits past the precision are dropped, not counted.
  EXPECT_EQ(Decimal::fromString("0.1" + std::string(5000, '7')).value(),
            Num(P, -17, 17777777777777777ull));
}

TEST(DecimalPrint, Table) {
  struct Case {
    Data value;
    const char* text;
  };
  // A positive record exponent selects scientific notation however small the value, so 1e1 prints
  // as 1e+1 but 10e0 as 10. Otherwise plain notation reaches down to a leading digit at 10^-6.
  // With a negative exponent the digits are rounded to 15 and trailing zeros dropped, which can
  // carry: 9999999999999999.9 becomes 1e+16. Records with exponent 0 or more are not rounded, so
  // UINT64_MAX prints its 20 digits. A NaN shows no sign, and an unknown class gives an empty
  // string.
  const Case cases[] = {
      {Num(P, 21, 1), "1e+21"},
      {Num(P, 2, 12300), "1.23e+6"},
      {Num(P, -7, 1), "1e-7"},
      {Num(P, -6, 1), "0.000001"},
      {Num(P, 0, 10), "10"},
      {Num(P, 1, 1), "1e+1"},
      {Num(P, -2, 12345), "123.45"},
      {Num(P, -3, 5), "0.005"},
      {Num(N, -4, 1500), "-0.15"},
      {Num(N, 5, 100), "-1e+7"},
      {Num(P, -4, 10000), "1"},
      {Num(P, 0, 120), "120"},
      {Num(P, -1023, 1), "1e-1023"},
      {Num(P, -1, 3), "0.3"},
      {Num(P, -16, 3333333333333333ull), "0.333333333333333"},
      {Num(P, -16, 6666666666666667ull), "0.666666666666667"},
      {Num(P, -16, 9999999999999999ull), "1"},
      {Num(P, -1, 99999999999999999ull), "1e+16"},
      {Num(P, -20, 12345678901234567ull), "0.000123456789012346"},
      {Num(N, -21, 12345678901234567ull), "-0.0000123456789012346"},
      {Num(P, -22, 12345678901234567ull), "0.00000123456789012346"},
      {Num(P, -23, 12345678901234567ull), "1.23456789012346e-7"},
      {Zero(P), "0"},
      {Zero(N), "-0"},
      {Inf(P), "Infinity"},
      {Inf(N), "-Infinity"},
      {NaN(), "NaN"},
      {Data{0, 0, Data::NaN, N}, "NaN"},
      {Data{0, 0, Data::FormatClass(7), P}, ""},
      // Records the runtime might build by hand still fit the text buffer.
      {Num(P, 0, UINT64_MAX), "18446744073709551615"},
      {Num(N, INT16_MAX, UINT64_MAX), "-1.8446744073709551615e+32786"},
      {Num(N, INT16_MIN, UINT64_MAX), "-1.84467440737096e-32749"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decimal(c.value).toString(), c.text);
}

// The quotients hold more digits than are printed; rounding to 15 turns 3333333333333333e-16 into
// fifteen threes. The last line shows that a computed -0 keeps its minus in the text.
TEST(DecimalPrint, ArithmeticResults) {
  EXPECT_EQ((Decimal::fromString("0.1") + Decimal::fromString("0.2")).toString(), "0.3");
  EXPECT_EQ((Decimal(1) / Decimal(3)).toString(), "0.333333333333333");
  EXPECT_EQ((Decimal(2) / Decimal(3)).toString(), "0.666666666666667");
  EXPECT_EQ((Decimal::zero(N) * Decimal(5)).toString(), "-0");
}

TEST(DecimalPrint, IntoABufferCutsAndAlwaysTerminates) {
  const Decimal value(Num(P, -2, 12345));  // "123.45"
  struct Case {
    unsigned size;
    bool fits;
    const char* text;
  };
  // The size counts the terminator, so the six characters of 123.45 need 7. With 6 the last
  // character is given up for the zero byte and the call reports false; with 1 there is room for
  // the terminator alone.
  const Case cases[] = {
      {7, true, "123.45"},
      {64, true, "123.45"},
      {6, false, "123.4"},
      {2, false, "1"},
      {1, false, ""},
  };
  for (const Case& c : cases) {
    char buffer[80];
    // Filling with x makes a stray write visible at buffer[c.size]. The sizes in the table must
    // stay below 80 for that index to be valid.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(value.toString(buffer, c.size), c.fits) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer of " << c.size;
  }
  // With size 0 not even a terminator may be written, so a single char serves as the whole buffer.
  char untouched = 'x';
  EXPECT_FALSE(value.toString(&untouched, 0));
  EXPECT_EQ(untouched, 'x');
}

TEST(DecimalDouble, FromDouble) {
  struct Case {
    double value;
    Data expected;
  };
  const Case cases[] = {
      {0.1, Num(P, -1, 1)},
      {1e21, Num(P, 21, 1)},
      {-123.456, Num(N, -3, 123456)},
      {1e-7, Num(P, -7, 1)},
      {0.0, Zero(P)},
      {-0.0, Zero(P)},
      {5e-324, Num(P, -324, 5)},
      {std::numeric_limits<double>::max(), Num(P, 292, 17976931348623157ull)},
      {std::numeric_limits<double>::infinity(), Inf(P)},
      {-std::numeric_limits<double>::infinity(), Inf(N)},
      {std::numeric_limits<double>::quiet_NaN(), NaN()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decimal::fromDouble(c.value).value(), c.expected) << c.value;
}

TEST(DecimalDouble, ToDouble) {
  EXPECT_EQ(Decimal(Num(P, 21, 1)).toDouble(), 1e21);
  EXPECT_EQ(Decimal(Num(N, -3, 123456)).toDouble(), -123.456);
  // The result is the double nearest to the 15-digit text and not 1.0 / 3, since the digits are
  // rounded as in printing.
  EXPECT_EQ((Decimal(1) / Decimal(3)).toDouble(), 0.333333333333333);
  // The two ends of the range differ: a value too small for a double becomes 0, but one too large
  // becomes NaN, as checked below.
  EXPECT_EQ(Decimal(Num(P, -400, 1)).toDouble(), 0.0);
  double negativeZero = Decimal::zero(N).toDouble();
  EXPECT_EQ(negativeZero, 0.0);
  // -0.0 == 0.0 holds for doubles, so the comparison above cannot see the sign.
  EXPECT_TRUE(std::signbit(negativeZero));
  EXPECT_EQ(Decimal::infinity(P).toDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Decimal::infinity(N).toDouble(), -std::numeric_limits<double>::infinity());
  // Beyond the double range is not a number, not an infinity.
  EXPECT_TRUE(std::isnan(Decimal(Num(P, 400, 1)).toDouble()));
  EXPECT_TRUE(std::isnan(Decimal(Num(N, 400, 1)).toDouble()));
  EXPECT_TRUE(std::isnan(Decimal::nan().toDouble()));
  EXPECT_TRUE(std::isnan(Decimal(Data{0, 0, Data::FormatClass(7), P}).toDouble()));
}

// A random coefficient of 1 to 15 digits.
uint64_t RandomCoefficient(std::mt19937_64& rng) {
  // Drawing the length first makes short coefficients as frequent as long ones; a single draw over
  // the whole range would give 15 digits about nine times in ten.
  int digits = std::uniform_int_distribution<int>(1, 15)(rng);
  uint64_t low = 1;
  for (int i = 1; i < digits; ++i)
    low *= 10;
  // For three digits low is 100 and the range is 100 to 999. The largest upper bound, 15 nines,
  // fits easily in 64 bits.
  return std::uniform_int_distribution<uint64_t>(low, low * 10 - 1)(rng);
}

TEST(DecimalRoundTrip, PrintedTextParsesBackToTheSameValue) {
  std::mt19937_64 rng(20261213);
  std::uniform_int_distribution<int> exponents(Decimal::kMinExponent, Decimal::kMaxExponent);
  for (int i = 0; i < 3000; ++i) {
    Decimal::Sign sign = rng() & 1 ? N : P;
    // One value in a hundred is a zero with a random sign, a case the random coefficients cannot
    // produce because they start at 1.
    uint64_t coefficient = i % 100 == 0 ? 0 : RandomCoefficient(rng);
    // Small exponents too, where the plain notation is used.
    int exponent = i % 2 ? exponents(rng) : std::uniform_int_distribution<int>(-25, 5)(rng);
    Decimal x(sign, exponent, coefficient);
    std::string text = x.toString();
    Decimal y = Decimal::fromString(text);
    ASSERT_TRUE(y.isFinite()) << text;
    // Equality is by value, since printing may drop trailing zeros and the parsed record then has
    // another coefficient and exponent.
    ASSERT_TRUE(y == x) << text;
    // == treats +0 and -0 as equal, so the sign needs a check of its own.
    ASSERT_EQ(y.isNegative(), x.isNegative()) << text;
  }
}

TEST(DecimalRoundTrip, DoublesWithFifteenDigitsComeBackExactly) {
  std::mt19937_64 rng(1213);
  std::uniform_int_distribution<int> exponents(-330, 300);
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = (rng() & 1 ? "-" : "") + std::to_string(RandomCoefficient(rng)) + "e" +
                       std::to_string(exponents(rng));
    double d = std::strtod(text.c_str(), nullptr);
    // The exponent range reaches past both ends of double on purpose, so some texts turn into 0 or
    // infinity and have nothing to compare.
    if (d == 0 || std::isinf(d))
      continue;
    // The property holds for doubles whose shortest form has at most 15
    // significant digits; check that from an independent printer.
    char shortest[64];
    // Without a precision argument to_chars writes the shortest form that reads back as the same
    // double. It adds no terminator, hence the end pointer in the loop below.
    char* end = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific).ptr;
    int significant = 0;
    for (char* p = shortest; p < end && *p != 'e'; ++p)
      significant += *p >= '0' && *p <= '9';
    ASSERT_LE(significant, 15) << text;
    ASSERT_EQ(Decimal::fromDouble(d).toDouble(), d) << text;
    ++checked;
  }
  // Guards against a test that passes because nearly all values were skipped.
  EXPECT_GT(checked, 2500);
}

}  // namespace
