// Decimal values and arithmetic: records are compared field by field, since
// the sign of a zero and the exact coefficient/exponent pair are what the
// runtime sees.

#include "support/decimal.h"
#include "decimal_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>

namespace {

using namespace decimal_test;
// Feeds tables of operands to the decimal type's constructors, alignment, arithmetic, rounding and
// comparison, and matches the results with expected records. Operands start as fixture records,
// Dec wraps them unchanged, and value() turns a result back into a record for EXPECT_EQ. Record
// equality is stricter than the type's own ==: +0 and -0 differ as records, and so do 10e-1 and 1,
// while two identical NaN records match. The tests share no state, so a table row can be added or
// moved freely.
Decimal Dec(const Data& d) { return Decimal(d); }

TEST(DecimalConstruction, NormalisesToSeventeenDigitsAndTheExponentRange) {
  struct Case {
    const char* name;
    Decimal::Sign sign;
    int exponent;
    unsigned long long coefficient;
    Data expected;
  };
  // Digits beyond 17 are cut and the exponent rises by one per digit cut: UINT64_MAX has 20
  // digits, so three go and the exponent becomes 3. The range check has to follow that step, since
  // 10^17 at exponent 1023 loses one digit, reaches 1024 and becomes infinity. A zero coefficient
  // is settled ahead of the range, so 0 with exponent 5000 is zero and not infinity.
  const Case cases[] = {
      {"largest 64-bit coefficient", P, 0, UINT64_MAX, Num(P, 3, 18446744073709551ull)},
      {"exact 17 digits kept", N, -5, Decimal::kMaxCoefficient, Num(N, -5, Decimal::kMaxCoefficient)},
      {"digit dropped, not rounded", P, 0, 199999999999999999ull, Num(P, 1, 19999999999999999ull)},
      {"carry past the top is infinity", P, 1023, 100000000000000000ull, Inf(P)},
      {"two carries from 1022", N, 1022, 1000000000000000000ull, Inf(N)},
      {"exponent above range", P, 1024, 1, Inf(P)},
      {"exponent below range keeps sign", N, -1024, 5, Zero(N)},
      {"smallest exponent", P, -1023, 7, Num(P, -1023, 7)},
      {"zero coefficient drops exponent", N, 77, 0, Zero(N)},
      {"zero coefficient out of range", P, 5000, 0, Zero(P)},
  };
  // The three-argument constructor is called directly because it is the one that normalises; going
  // through Dec would keep the oversized coefficients as they are.
  for (const Case& c : cases)
    EXPECT_EQ(Decimal(c.sign, c.exponent, c.coefficient).value(), c.expected) << c.name;
}

TEST(DecimalConstruction, IntegersAndRecords) {
  EXPECT_EQ(Decimal(0).value(), Zero(P));
  EXPECT_EQ(Decimal(-5).value(), Num(N, 0, 5));
  EXPECT_EQ(Decimal(INT_MAX).value(), Num(P, 0, 2147483647u));
  // The magnitude 2147483648 is one more than a 32-bit int can hold, so negating the argument as
  // an int would overflow. It has to be widened or made unsigned first.
  EXPECT_EQ(Decimal(INT_MIN).value(), Num(N, 0, 2147483648u));

  // A record is taken as it is, even one that normalisation would change.
  const Data raw = Num(N, 4000, UINT64_MAX);
  Decimal fromRecord(raw);
  EXPECT_EQ(fromRecord.value(), raw);
  Decimal copy(fromRecord);
  EXPECT_EQ(copy.value(), raw);
  // Starting from 1 makes sure that the assignment replaces the whole record: sign, exponent and
  // coefficient all differ from those of raw.
  Decimal assigned(1);
  assigned = copy;
  EXPECT_EQ(assigned.value(), raw);

  EXPECT_EQ(Decimal::infinity(N).value(), Inf(N));
  EXPECT_EQ(Decimal::nan().value(), NaN());
  EXPECT_EQ(Decimal::zero(N).value(), Zero(N));
}

// Negation flips the sign of zeros and infinities as well as of ordinary numbers, so -(+0) is -0.
// A NaN comes back with its sign unchanged.
TEST(DecimalConstruction, UnaryMinusAndAbs) {
  EXPECT_EQ((-Decimal(0)).value(), Zero(N));
  EXPECT_EQ((-Decimal::zero(N)).value(), Zero(P));
  EXPECT_EQ((-Dec(Num(P, -3, 42))).value(), Num(N, -3, 42));
  EXPECT_EQ((-Decimal::infinity(P)).value(), Inf(N));
  EXPECT_EQ((-Decimal::nan()).value(), NaN());
  EXPECT_EQ(Decimal::infinity(N).abs().value(), Inf(P));
  EXPECT_EQ(Dec(Num(N, 2, 9)).abs().value(), Num(P, 2, 9));
  // Unlike unary minus, abs does touch the sign of a NaN: the input carries the negative sign and
  // the expected record the positive one.
  EXPECT_EQ(Dec(Data{0, 0, Data::NaN, N}).abs().value(), NaN());
}

TEST(DecimalAlign, LargerExponentScalesUpSmallerLosesDigits) {
  struct Case {
    const char* name;
    Data lhs, rhs;
    uint64_t lc, rc;
    int exponent;
  };
  // The operand with the larger exponent gains zeros until the exponents meet or it has 18 digits;
  // the other operand then loses the digits still in the way. For 123e20 and 456789e0, 123 takes
  // 15 zeros, which leaves a common exponent of 5, and 456789 is cut by five digits to 4. For
  // 1e100 and 1, 17 zeros bring the exponent to 83 and the 1 vanishes. A zero coefficient has
  // nothing to scale, so the other operand's exponent is used.
  const Case cases[] = {
      {"equal exponents", Num(P, 3, 12), Num(P, 3, 34), 12, 34, 3},
      {"lhs scaled within precision", Num(P, 3, 5), Num(P, -2, 2), 500000, 2, -2},
      {"rhs scaled within precision", Num(P, -2, 2), Num(P, 3, 5), 2, 500000, -2},
      {"too far apart: 18 digits, rhs cut", Num(P, 100, 1), Num(P, 0, 1), 100000000000000000ull,
       0, 83},
      {"partial cut", Num(P, 20, 123), Num(P, 0, 456789), 123000000000000000ull, 4, 5},
      {"zero coefficient is not scaled", Zero(P), Num(P, -4, 7), 0, 7, -4},
  };
  for (const Case& c : cases) {
    Decimal::AlignedOperands a = Decimal::alignOperands(Dec(c.lhs), Dec(c.rhs));
    EXPECT_EQ(a.lhsCoefficient, c.lc) << c.name;
    EXPECT_EQ(a.rhsCoefficient, c.rc) << c.name;
    EXPECT_EQ(a.exponent, c.exponent) << c.name;
  }
}

enum class Op { Add, Sub, Mul, Div };

// Lets a table row name its operator as data. The compound assignment test also uses it to get the
// result of the plain operator as its reference.
Decimal Apply(Op op, const Decimal& a, const Decimal& b) {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Div: return a / b;
  }
  // Reached only with a value outside the enumerators; it gives the function a result on that path
  // too.
  return Decimal::nan();
}

// The expected records show two ways of shortening a result: sums and products are cut to 17
// digits, while a quotient has its last digit rounded. That is why 2 / 3 ends in 7 although a long
// product simply drops its tail.
TEST(DecimalArithmetic, FiniteResults) {
  struct Case {
    const char* name;
    Op op;
    Data lhs, rhs, expected;
  };
  // For 10^100 + 1, alignment gives 10^17 at exponent 83, and the 18-digit sum then loses a digit
  // to become 10^16 at 84. The square of 17 nines is 9999999999999999800000000000000001, of which
  // the first 17 digits stay and the exponent becomes 17. 2^32 times 2^32 is 2^64, whose low 64
  // bits are zero, so a product kept in 64 bits would read as 0. Cancelling to zero gives +0; of
  // the zero rows, -0 + -0 and -0 - +0 keep the minus.
  const Case cases[] = {
      {"0.1 + 0.2 is exact", Op::Add, Num(P, -1, 1), Num(P, -1, 2), Num(P, -1, 3)},
      {"10^100 + 1 loses the 1", Op::Add, Num(P, 100, 1), Num(P, 0, 1), Num(P, 84, 10000000000000000ull)},
      {"sum changes sign", Op::Add, Num(P, 0, 5), Num(N, 0, 7), Num(N, 0, 2)},
      {"negative plus larger positive", Op::Add, Num(N, 0, 5), Num(P, 0, 7), Num(P, 0, 2)},
      {"difference changes sign", Op::Sub, Num(P, 0, 7), Num(P, 0, 10), Num(N, 0, 3)},
      {"difference of opposite signs adds", Op::Sub, Num(N, -1, 15), Num(P, 0, 2), Num(N, -1, 35)},
      {"-0 + +0", Op::Add, Zero(N), Zero(P), Zero(P)},
      {"-0 + -0", Op::Add, Zero(N), Zero(N), Zero(N)},
      {"+0 + -0", Op::Add, Zero(P), Zero(N), Zero(P)},
      {"-0 - -0", Op::Sub, Zero(N), Zero(N), Zero(P)},
      {"-0 - +0", Op::Sub, Zero(N), Zero(P), Zero(N)},
      {"-5 + 5 cancels to +0", Op::Add, Num(N, 0, 5), Num(P, 0, 5), Zero(P)},
      {"-5 - -5 cancels to +0", Op::Sub, Num(N, 0, 5), Num(N, 0, 5), Zero(P)},
      {"5 + -5 cancels to +0", Op::Add, Num(P, 0, 5), Num(N, 0, 5), Zero(P)},
      {"sum carries past the top exponent", Op::Add, Num(P, 1023, 99999999999999999ull),
       Num(P, 1023, 1), Inf(P)},
      {"-0 * 5", Op::Mul, Zero(N), Num(P, 0, 5), Zero(N)},
      {"-3 * -4", Op::Mul, Num(N, 0, 3), Num(N, 0, 4), Num(P, 0, 12)},
      {"128-bit product truncated to 17 digits", Op::Mul, Num(P, 0, 99999999999999999ull),
       Num(N, 0, 99999999999999999ull), Num(N, 17, 99999999999999998ull)},
      {"product of 2^32 multiples", Op::Mul, Num(P, 0, 4294967296ull), Num(P, 0, 4294967296ull),
       Num(P, 3, 18446744073709551ull)},
      {"product overflows exponent", Op::Mul, Num(P, 1000, 1), Num(N, 1000, 1), Inf(N)},
      {"product underflows exponent", Op::Mul, Num(N, -1000, 1), Num(P, -1000, 1), Zero(N)},
      {"1 / 3", Op::Div, Num(P, 0, 1), Num(P, 0, 3), Num(P, -16, 3333333333333333ull)},
      {"2 / 3 rounds the last digit up", Op::Div, Num(P, 0, 2), Num(P, 0, 3),
       Num(P, -16, 6666666666666667ull)},
      {"exact quotient", Op::Div, Num(P, 0, 1), Num(N, 0, 8), Num(N, -3, 125)},
      {"quotient with larger dividend", Op::Div, Num(P, 2, 7), Num(P, 0, 2), Num(P, 1, 35)},
      {"0 / -5 is -0", Op::Div, Zero(P), Num(N, 0, 5), Zero(N)},
      {"5 / 0", Op::Div, Num(P, 0, 5), Zero(P), Inf(P)},
      {"-5 / 0", Op::Div, Num(N, 0, 5), Zero(P), Inf(N)},
      {"5 / -0", Op::Div, Num(P, 0, 5), Zero(N), Inf(N)},
      {"0 / 0", Op::Div, Zero(P), Zero(N), NaN()},
      // The quotient 0.476247951695000000000... has a long run of zeros after
      // 12 digits: shifting those in used to push the partial result past
      // 64 bits. The digits beyond the run are below the 17 kept.
      {"long zero run in the quotient", Op::Div, Num(P, 0, 39867426693078920ull),
       Num(P, 0, 83711492198943724ull), Num(P, -17, 47624795169500000ull)},
      {"divisor of 17 nines", Op::Div, Num(P, 0, 1), Num(P, 0, 99999999999999999ull),
       Num(P, -33, 10000000000000000ull)},
  };
  // Apply returns a normalised Decimal, so the expected records hold the final exponent and not
  // the one the operands were aligned to.
  for (const Case& c : cases)
    EXPECT_EQ(Apply(c.op, Dec(c.lhs), Dec(c.rhs)).value(), c.expected) << c.name;
}

TEST(DecimalArithmetic, SpecialCaseTable) {
  const Data negativeNaN{0, 0, Data::NaN, N};  // tells the lhs NaN from the rhs one
  struct Case {
    const char* name;
    Data lhs, rhs;
    Data add, sub, mul, div;
  };
  // NaN is dealt with first and handed on as a record, the left one winning when both operands are
  // NaN. Subtraction must not flip the sign of a right-hand NaN, which the negativeNaN rows would
  // reveal. Infinities that cancel, infinity times zero and infinity over infinity give NaN. Signs
  // still count elsewhere: +Inf / -0 is -Inf, and 2 / -Inf is -0.
  const Case cases[] = {
      {"NaN lhs", NaN(), Num(P, 0, 1), NaN(), NaN(), NaN(), NaN()},
      {"NaN rhs", Inf(N), NaN(), NaN(), NaN(), NaN(), NaN()},
      {"both NaN: lhs wins", negativeNaN, NaN(), negativeNaN, negativeNaN, negativeNaN, negativeNaN},
      {"rhs NaN passed on", Num(P, 0, 1), negativeNaN, negativeNaN, negativeNaN, negativeNaN,
       negativeNaN},
      {"+Inf, +Inf", Inf(P), Inf(P), Inf(P), NaN(), Inf(P), NaN()},
      {"+Inf, -Inf", Inf(P), Inf(N), NaN(), Inf(P), Inf(N), NaN()},
      {"-Inf, -Inf", Inf(N), Inf(N), Inf(N), NaN(), Inf(P), NaN()},
      {"-Inf, 2", Inf(N), Num(P, 0, 2), Inf(N), Inf(N), Inf(N), Inf(N)},
      {"+Inf, -0", Inf(P), Zero(N), Inf(P), Inf(P), NaN(), Inf(N)},
      {"2, -Inf", Num(P, 0, 2), Inf(N), Inf(N), Inf(P), Inf(N), Zero(N)},
      {"-5, +Inf", Num(N, 0, 5), Inf(P), Inf(P), Inf(N), Inf(N), Zero(N)},
      {"0, +Inf", Zero(P), Inf(P), Inf(P), Inf(N), NaN(), Zero(P)},
  };
  // The four operators run on the same pair, so one row also shows where they part: +Inf with +Inf
  // adds to +Inf but subtracts to NaN.
  for (const Case& c : cases) {
    Decimal lhs = Dec(c.lhs), rhs = Dec(c.rhs);
    EXPECT_EQ((lhs + rhs).value(), c.add) << c.name;
    EXPECT_EQ((lhs - rhs).value(), c.sub) << c.name;
    EXPECT_EQ((lhs * rhs).value(), c.mul) << c.name;
    EXPECT_EQ((lhs / rhs).value(), c.div) << c.name;
  }
}

TEST(DecimalArithmetic, CompoundAssignmentsReplaceTheObject) {
  // The values are -12.34 and 70, with different signs and exponents, so the four operators give
  // four different results and a mixed-up one would show.
  const Decimal lhs = Dec(Num(N, -2, 1234)), rhs = Dec(Num(P, 1, 7));
  for (Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div}) {
    // A fresh copy for each operator keeps one result from becoming the next operand.
    Decimal x = lhs;
    // Starting at null makes the address check below fail if a case sets nothing. Comparing
    // addresses shows that the operator returns the object itself and not a copy.
    Decimal* returned = nullptr;
    switch (op) {
      case Op::Add: returned = &(x += rhs); break;
      case Op::Sub: returned = &(x -= rhs); break;
      case Op::Mul: returned = &(x *= rhs); break;
      case Op::Div: returned = &(x /= rhs); break;
    }
    EXPECT_EQ(returned, &x);
    EXPECT_EQ(x.value(), Apply(op, lhs, rhs).value()) << int(op);
  }
}

// Records that break the invariants (the runtime builds records itself) must
// neither divide by zero nor keep the division loop going.
TEST(DecimalArithmetic, DivisionOfMalformedRecordsTerminates) {
  // The class says Normal but the coefficient is 0. Division must go by the coefficient here, so 5
  // over it is infinity, it over -5 is -0, and it over itself is NaN, just as with a proper zero.
  const Data zeroNormal{0, 0, Data::Normal, P};
  EXPECT_EQ((Dec(Num(P, 0, 5)) / Dec(zeroNormal)).value(), Inf(P));
  EXPECT_EQ((Dec(zeroNormal) / Dec(Num(N, 0, 5))).value(), Zero(N));
  EXPECT_EQ((Dec(zeroNormal) / Dec(zeroNormal)).value(), NaN());
  // A 20-digit divisor: the remainder stops short of wrapping and the one
  // digit produced is rounded (1 / 1.8e19 = 5.4e-20).
  EXPECT_EQ((Dec(Num(P, 0, 1)) / Dec(Num(P, 0, UINT64_MAX))).value(), Num(P, -19, 1));
  // Dividing by 1 leaves 20 digits, three too many. The first digit cut is a 6 and the last one
  // kept still stays 1, so this path truncates where the short quotients round.
  EXPECT_EQ((Dec(Num(P, 0, UINT64_MAX)) / Dec(Num(P, 0, 1))).value(),
            Num(P, 3, 18446744073709551ull));
}

TEST(DecimalRounding, CeilingFloorRound) {
  struct Case {
    const char* name;
    Data value, ceiling, floor, round;
  };
  // Rounding takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. The sign of a zero result
  // depends on the digit count. -0.5 has as many coefficient digits as fraction digits, and its
  // ceiling is -0; -0.05 has fewer, and its ceiling is +0. Even so, the floor of -0.05 must be -1
  // and the ceiling of 0.01 must be 1. With a positive exponent the record stays as it is, so
  // -15e2 is not rewritten as -1500.
  const Case cases[] = {
      {"-0.5", Num(N, -1, 5), Zero(N), Num(N, 0, 1), Num(N, 0, 1)},
      {"-0.05", Num(N, -2, 5), Zero(P), Num(N, 0, 1), Zero(P)},
      {"0.01", Num(P, -2, 1), Num(P, 0, 1), Zero(P), Zero(P)},
      {"-0.01", Num(N, -2, 1), Zero(P), Num(N, 0, 1), Zero(P)},
      {"2.5", Num(P, -1, 25), Num(P, 0, 3), Num(P, 0, 2), Num(P, 0, 3)},
      {"-2.5", Num(N, -1, 25), Num(N, 0, 2), Num(N, 0, 3), Num(N, 0, 3)},
      {"-0.4", Num(N, -1, 4), Zero(N), Num(N, 0, 1), Zero(N)},
      {"0.049", Num(P, -3, 49), Num(P, 0, 1), Zero(P), Zero(P)},
      {"12.000 is already whole", Num(P, -3, 12000), Num(P, 0, 12), Num(P, 0, 12), Num(P, 0, 12)},
      {"9.99 rounds up a digit", Num(P, -2, 999), Num(P, 0, 10), Num(P, 0, 9), Num(P, 0, 10)},
      {"17-digit fraction", Num(P, -16, 12345678901234567ull), Num(P, 0, 2), Num(P, 0, 1),
       Num(P, 0, 1)},
      {"positive exponent untouched", Num(N, 2, 15), Num(N, 2, 15), Num(N, 2, 15), Num(N, 2, 15)},
      {"-0 untouched", Zero(N), Zero(N), Zero(N), Zero(N)},
      {"infinity untouched", Inf(N), Inf(N), Inf(N), Inf(N)},
      {"NaN untouched", NaN(), NaN(), NaN(), NaN()},
  };
  // The three calls share one object, so they also rely on rounding leaving its operand unchanged.
  for (const Case& c : cases) {
    Decimal v = Dec(c.value);
    EXPECT_EQ(v.ceiling().value(), c.ceiling) << c.name;
    EXPECT_EQ(v.floor().value(), c.floor) << c.name;
    EXPECT_EQ(v.round().value(), c.round) << c.name;
  }
}

TEST(DecimalRounding, RemainderTakesTheSignOfTheDividend) {
  struct Case {
    const char* name;
    Data lhs, rhs, expected;
  };
  // The results match a quotient cut toward zero: -7 over 3 is cut to -2, leaving -1, where
  // flooring to -3 would have left 2. For 5.5 and 2 the quotient 2.75 becomes 2, and 5.5 - 4 is
  // 15e-1. Unlike fmod, a zero divisor with a nonzero dividend gives infinity and not NaN.
  const Case cases[] = {
      {"7 rem 3", Num(P, 0, 7), Num(P, 0, 3), Num(P, 0, 1)},
      {"-7 rem 3", Num(N, 0, 7), Num(P, 0, 3), Num(N, 0, 1)},
      {"7 rem -3", Num(P, 0, 7), Num(N, 0, 3), Num(P, 0, 1)},
      {"5.5 rem 2", Num(P, -1, 55), Num(P, 0, 2), Num(P, -1, 15)},
      {"6 rem 3 is +0", Num(P, 0, 6), Num(P, 0, 3), Zero(P)},
      {"5 rem 0 passes the infinite quotient on", Num(P, 0, 5), Zero(P), Inf(P)},
      {"0 rem 0", Zero(P), Zero(P), NaN()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Dec(c.lhs).remainder(Dec(c.rhs)).value(), c.expected) << c.name;
}

TEST(DecimalCompare, OperatorsAgreeWithTheOrderAndNaNIsUnordered) {
  struct Case {
    const char* name;
    Data lhs, rhs;
    // All six answers are written out because with NaN they are not opposites of one another: both
    // < and >= are false.
    bool eq, ne, lt, le, gt, ge;
  };
  // Equal infinities compare equal although their difference is NaN, so the operators cannot rest
  // on subtraction alone. Numbers compare by value: 10e-1 equals 1 and +0 equals -0, though their
  // records differ. The last row uses the smallest magnitude there is, which must still count as
  // below zero.
  const Case cases[] = {
      {"NaN vs NaN", NaN(), NaN(), false, true, false, false, false, false},
      {"NaN vs 1", NaN(), Num(P, 0, 1), false, true, false, false, false, false},
      {"1 vs NaN", Num(P, 0, 1), NaN(), false, true, false, false, false, false},
      {"+Inf vs +Inf", Inf(P), Inf(P), true, false, false, true, false, true},
      {"-Inf vs -Inf", Inf(N), Inf(N), true, false, false, true, false, true},
      {"-Inf vs +Inf", Inf(N), Inf(P), false, true, true, true, false, false},
      {"+Inf vs largest", Inf(P), Num(P, 1023, 99999999999999999ull), false, true, false, false,
       true, true},
      {"+0 vs -0", Zero(P), Zero(N), true, false, false, true, false, true},
      {"10e-1 vs 1", Num(P, -1, 10), Num(P, 0, 1), true, false, false, true, false, true},
      {"1 vs 2", Num(P, 0, 1), Num(P, 0, 2), false, true, true, true, false, false},
      {"3 vs -3", Num(P, 0, 3), Num(N, 0, 3), false, true, false, false, true, true},
      {"-1e-1023 vs +0", Num(N, -1023, 1), Zero(P), false, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    Decimal lhs = Dec(c.lhs), rhs = Dec(c.rhs);
    EXPECT_EQ(lhs == rhs, c.eq) << c.name;
    EXPECT_EQ(lhs != rhs, c.ne) << c.name;
    EXPECT_EQ(lhs < rhs, c.lt) << c.name;
    EXPECT_EQ(lhs <= rhs, c.le) << c.name;
    EXPECT_EQ(lhs > rhs, c.gt) << c.name;
    EXPECT_EQ(lhs >= rhs, c.ge) << c.name;
  }
}

// Callers may rely on the sign of the result but not on its size: 1 against 3 gives the full
// difference -2, while an infinity on one side gives just -1 or 1. Equal finite values give +0,
// even for two negative zeros.
TEST(DecimalCompare, CompareToGivesTheDifferenceOrItsSign) {
  EXPECT_EQ(Decimal(1).compareTo(Decimal(3)).value(), Num(N, 0, 2));
  EXPECT_EQ(Decimal::infinity(N).compareTo(Decimal(3)).value(), Num(N, 0, 1));
  EXPECT_EQ(Decimal(3).compareTo(Decimal::infinity(N)).value(), Num(P, 0, 1));
  EXPECT_EQ(Decimal::zero(N).compareTo(Decimal::zero(N)).value(), Zero(P));
  EXPECT_EQ(Decimal(-4).compareTo(Decimal(-4)).value(), Zero(P));
  // Here compareTo and == part ways: two positive infinities are equal under ==, yet their
  // comparison result is NaN. A caller that needs equality of infinities has to use the operator.
  EXPECT_EQ(Decimal::infinity(P).compareTo(Decimal::infinity(P)).value(), NaN());
  EXPECT_EQ(Decimal(2).compareTo(Decimal::nan()).value(), NaN());
}

}  // namespace
