// Decimal arithmetic: operand alignment and the four operations.
//
// Exports: alignOperands, operator+ - * / and their compound assignments.

#include "support/decimal.h"
#include "support/decimal_internal.h"

namespace WebCore {

using namespace decimal_internal;

namespace {

enum class SpecialCase { BothFinite, EitherNaN, BothInfinite, LeftInfinite, RightInfinite };

bool IsSpecial(const Decimal& value) {
  return value.isInfinity() || value.isNaN();
}

SpecialCase Classify(const Decimal& lhs, const Decimal& rhs) {
  if (!IsSpecial(lhs) && !IsSpecial(rhs))
    return SpecialCase::BothFinite;
  if (lhs.isNaN() || rhs.isNaN())
    return SpecialCase::EitherNaN;
  if (lhs.isInfinity() && rhs.isInfinity())
    return SpecialCase::BothInfinite;
  return lhs.isInfinity() ? SpecialCase::LeftInfinite : SpecialCase::RightInfinite;
}

// The NaN that an EitherNaN case passes on: the left one when both are NaN.
const Decimal& NaNOperand(const Decimal& lhs, const Decimal& rhs) {
  return lhs.isNaN() ? lhs : rhs;
}

Decimal::Sign ResultSign(const Decimal& lhs, const Decimal& rhs) {
  return lhs.sign() == rhs.sign() ? Decimal::Positive : Decimal::Negative;
}

Decimal::Sign Opposite(Decimal::Sign sign) {
  return sign == Decimal::Negative ? Decimal::Positive : Decimal::Negative;
}

// Sum or difference of two finite operands. `add` says whether the aligned
// coefficients are added or subtracted; `zeroIsPositive` says that an exact
// cancellation gives +0 rather than a zero with the sign of lhs.
Decimal AddAligned(const Decimal& lhs, const Decimal& rhs, bool add, bool zeroIsPositive) {
  Decimal::AlignedOperands aligned = Decimal::alignOperands(lhs, rhs);
  // Aligned coefficients have at most 18 digits, so neither the sum nor the
  // difference reaches the sign bit.
  uint64_t r = add ? aligned.lhsCoefficient + aligned.rhsCoefficient
                   : aligned.lhsCoefficient - aligned.rhsCoefficient;
  if (zeroIsPositive && r == 0)
    return Decimal(Decimal::Positive, aligned.exponent, 0);
  if (int64_t(r) >= 0)
    return Decimal(lhs.sign(), aligned.exponent, r);
  return Decimal(Opposite(lhs.sign()), aligned.exponent, uint64_t(0) - r);
}

// ---- 128-bit product --------------------------------------------------------

struct Wide128 {
  uint64_t high;
  uint64_t low;
};

uint64_t MultiplyHigh(uint64_t x, uint64_t y) {
  uint64_t xl = uint32_t(x), xh = x >> 32;
  uint64_t yl = uint32_t(y), yh = y >> 32;
  uint64_t ll = xl * yl;
  uint64_t lh = xl * yh;
  uint64_t hl = xh * yl;
  uint64_t hh = xh * yh;
  // Middle column: the carry out of the low half, then both cross products'
  // low halves; none of the three additions can leave 64 bits.
  uint64_t middle = (ll >> 32) + uint32_t(lh) + uint32_t(hl);
  return hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
}

// Long division by 10 over four 32-bit limbs, most significant first.
Wide128 DivideBy10(Wide128 value) {
  uint32_t limbs[4] = {uint32_t(value.high >> 32), uint32_t(value.high),
                       uint32_t(value.low >> 32), uint32_t(value.low)};
  uint64_t carry = 0;
  for (uint32_t& limb : limbs) {
    uint64_t part = (carry << 32) | limb;
    limb = uint32_t(part / 10);
    carry = part % 10;
  }
  return Wide128{(uint64_t(limbs[0]) << 32) | limbs[1], (uint64_t(limbs[2]) << 32) | limbs[3]};
}

// ---- division ---------------------------------------------------------------

// Quotient digits stop being produced once the quotient has this many: two
// more than the 17 that normalisation keeps, so everything past this point
// would be cut off anyway, and result * 10 + 9 can never wrap.
constexpr uint64_t kQuotientLimit = 1000000000000000000ull;  // 10^18
// Only a malformed record (coefficient beyond 17 digits) can make the
// remainder grow this large; past it, remainder * 10 would wrap.
constexpr uint64_t kRemainderLimit = UINT64_MAX / 10;

// Brings the remainder up to the divisor, one quotient digit (a 0) per step.
// Returns false once another step could wrap: the digits produced so far are
// then the quotient.
bool ShiftUntilDivisible(uint64_t& remainder, uint64_t& result, int& exponent, uint64_t divisor) {
  while (remainder < divisor) {
    if (result >= kQuotientLimit || remainder > kRemainderLimit)
      return false;
    remainder *= 10;
    result *= 10;
    --exponent;
  }
  return true;
}

Decimal DivideFinite(const Decimal& lhs, const Decimal& rhs) {
  Decimal::Sign sign = ResultSign(lhs, rhs);
  // A coefficient of 0 is treated as zero whatever the record's class says:
  // it would divide by zero or never reach the divisor below.
  bool lhsZero = lhs.isZero() || !lhs.coefficient();
  if (rhs.isZero() || !rhs.coefficient())
    return lhsZero ? Decimal::nan() : Decimal::infinity(sign);
  int exponent = lhs.exponent() - rhs.exponent();
  if (lhsZero)
    return Decimal(sign, exponent, 0);

  uint64_t remainder = lhs.coefficient();
  uint64_t divisor = rhs.coefficient();
  uint64_t result = 0;
  // Terminates: the remainder starts at 1 or more and grows tenfold per
  // shift, and after the first round every round multiplies the result by
  // at least 10, which the limits above cut off.
  while (ShiftUntilDivisible(remainder, result, exponent, divisor)) {
    result += remainder / divisor;
    remainder %= divisor;
    if (!remainder || result >= Decimal::kMaxCoefficient / 100)
      break;
  }
  if (remainder > divisor / 2)
    ++result;
  return Decimal(sign, exponent, result);
}

}  // namespace

Decimal::AlignedOperands Decimal::alignOperands(const Decimal& lhs, const Decimal& rhs) {
  uint64_t lc = lhs.coefficient();
  uint64_t rc = rhs.coefficient();
  int le = lhs.exponent();
  int re = rhs.exponent();
  int exponent = le < re ? le : re;

  // The operand with the larger exponent is scaled up to at most
  // kPrecision digits; the other loses its low digits when that is not enough.
  auto align = [&exponent](uint64_t& larger, uint64_t& smaller, int gap, int smallerExponent) {
    int digits = DecimalDigitCount(larger);
    if (!digits)
      return;
    int overflow = digits + gap - kPrecision;
    if (overflow <= 0) {
      larger = ScaleUpByPowerOfTen(larger, gap);
      return;
    }
    larger = ScaleUpByPowerOfTen(larger, kPrecision - digits);
    smaller = ScaleDownByPowerOfTen(smaller, overflow);
    exponent = smallerExponent + overflow;
  };
  if (le > re)
    align(lc, rc, le - re, re);
  else if (le < re)
    align(rc, lc, re - le, le);
  return AlignedOperands{lc, rc, exponent};
}

Decimal Decimal::operator+(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  switch (Classify(lhs, rhs)) {
    case SpecialCase::BothFinite:
      return AddAligned(lhs, rhs, lhs.sign() == rhs.sign(),
                        lhs.isNegative() && rhs.isPositive());
    case SpecialCase::EitherNaN:
      return NaNOperand(lhs, rhs);
    case SpecialCase::BothInfinite:
      return lhs.sign() == rhs.sign() ? lhs : nan();
    case SpecialCase::LeftInfinite:
      return lhs;
    case SpecialCase::RightInfinite:
      return rhs;
  }
  return nan();
}

Decimal Decimal::operator-(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  switch (Classify(lhs, rhs)) {
    case SpecialCase::BothFinite:
      return AddAligned(lhs, rhs, lhs.sign() != rhs.sign(),
                        lhs.isNegative() && rhs.isNegative());
    case SpecialCase::EitherNaN:
      return NaNOperand(lhs, rhs);
    case SpecialCase::BothInfinite:
      return lhs.sign() == rhs.sign() ? nan() : lhs;
    case SpecialCase::LeftInfinite:
      return lhs;
    case SpecialCase::RightInfinite:
      return infinity(Opposite(rhs.sign()));
  }
  return nan();
}

Decimal Decimal::operator*(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  Sign sign = ResultSign(lhs, rhs);
  switch (Classify(lhs, rhs)) {
    case SpecialCase::BothFinite: {
      if (lhs.isZero() || rhs.isZero())
        return zero(sign);
      Wide128 product{MultiplyHigh(lhs.coefficient(), rhs.coefficient()),
                      lhs.coefficient() * rhs.coefficient()};
      int exponent = lhs.exponent() + rhs.exponent();
      while (product.high) {
        product = DivideBy10(product);
        ++exponent;
      }
      return Decimal(sign, exponent, product.low);
    }
    case SpecialCase::EitherNaN:
      return NaNOperand(lhs, rhs);
    case SpecialCase::BothInfinite:
      return infinity(sign);
    case SpecialCase::LeftInfinite:
      return rhs.isZero() ? nan() : infinity(sign);
    case SpecialCase::RightInfinite:
      return lhs.isZero() ? nan() : infinity(sign);
  }
  return nan();
}

Decimal Decimal::operator/(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  switch (Classify(lhs, rhs)) {
    case SpecialCase::BothFinite:
      return DivideFinite(lhs, rhs);
    case SpecialCase::EitherNaN:
      return NaNOperand(lhs, rhs);
    case SpecialCase::BothInfinite:
      return nan();
    case SpecialCase::LeftInfinite:
      return infinity(ResultSign(lhs, rhs));
    case SpecialCase::RightInfinite:
      return zero(ResultSign(lhs, rhs));
  }
  return nan();
}

Decimal& Decimal::operator+=(const Decimal& rhs) {
  return *this = *this + rhs;
}

Decimal& Decimal::operator-=(const Decimal& rhs) {
  return *this = *this - rhs;
}

Decimal& Decimal::operator*=(const Decimal& rhs) {
  return *this = *this * rhs;
}

Decimal& Decimal::operator/=(const Decimal& rhs) {
  return *this = *this / rhs;
}

}  // namespace WebCore
