// Rounding to integers and the truncating remainder.
//
// Exports: ceiling, floor, round, remainder.

#include "support/decimal.h"
#include "support/decimal_internal.h"

namespace WebCore {

using namespace decimal_internal;

namespace {

// Values that are already integers (or not numbers) round to themselves.
bool IsIntegral(const Decimal& value) {
  return value.isInfinity() || value.isNaN() || value.exponent() >= 0;
}

// How many low digits of the coefficient lie after the decimal point, or -1
// when zeros stand between the point and the coefficient's first digit.
int FractionDigits(const Decimal& value) {
  int drop = -value.exponent();
  return DecimalDigitCount(value.coefficient()) < drop ? -1 : drop;
}

// Integer part of the magnitude, plus one when `bumpOnFraction` is set and
// a fraction was cut off.
Decimal Truncate(const Decimal& value, int drop, bool bumpOnFraction) {
  uint64_t r = ScaleDownByPowerOfTen(value.coefficient(), drop);
  if (bumpOnFraction && ScaleUpByPowerOfTen(r, drop) != value.coefficient())
    ++r;
  return Decimal(value.sign(), 0, r);
}

}  // namespace

Decimal Decimal::ceiling() const {
  if (IsIntegral(*this))
    return *this;
  int drop = FractionDigits(*this);
  if (drop < 0)
    return isPositive() ? Decimal(1) : zero(Positive);
  return Truncate(*this, drop, isPositive());
}

Decimal Decimal::floor() const {
  if (IsIntegral(*this))
    return *this;
  int drop = FractionDigits(*this);
  if (drop < 0)
    return isPositive() ? zero(Positive) : Decimal(-1);
  return Truncate(*this, drop, isNegative());
}

// Halves go away from zero.
Decimal Decimal::round() const {
  if (IsIntegral(*this))
    return *this;
  int drop = FractionDigits(*this);
  if (drop < 0)
    return zero(Positive);
  uint64_t r = ScaleDownByPowerOfTen(coefficient(), drop - 1);
  if (r % 10 >= 5)
    r += 10;
  return Decimal(sign(), 0, r / 10);
}

// Truncating division: the remainder takes the sign of the dividend.
Decimal Decimal::remainder(const Decimal& rhs) const {
  Decimal quotient = *this / rhs;
  if (quotient.isInfinity() || quotient.isNaN())
    return quotient;
  Decimal truncated = quotient.isNegative() ? quotient.ceiling() : quotient.floor();
  return *this - truncated * rhs;
}

}  // namespace WebCore
