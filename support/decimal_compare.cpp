// Ordering of decimals. Everything goes through the difference of the two
// operands, so values compare equal across different records (1 and
// 10 * 10^-1), and NaN, being unordered, makes every ordering false.
//
// Exports: compareTo and the six comparison operators.

#include "support/decimal.h"

namespace WebCore {

Decimal Decimal::compareTo(const Decimal& rhs) const {
  Decimal difference = *this - rhs;
  if (difference.isInfinity())
    return Decimal(difference.isNegative() ? -1 : 1);
  if (difference.isZero())
    return zero(Positive);
  return difference;
}

bool Decimal::operator==(const Decimal& rhs) const {
  if (isNaN() || rhs.isNaN())
    return false;
  return data_ == rhs.data_ || compareTo(rhs).isZero();
}

bool Decimal::operator!=(const Decimal& rhs) const {
  if (isNaN() || rhs.isNaN())
    return true;
  if (data_ == rhs.data_)
    return false;
  Decimal c = compareTo(rhs);
  return !c.isNaN() && !c.isZero();
}

bool Decimal::operator<(const Decimal& rhs) const {
  Decimal c = compareTo(rhs);
  return !c.isNaN() && !c.isZero() && c.isNegative();
}

bool Decimal::operator>(const Decimal& rhs) const {
  Decimal c = compareTo(rhs);
  return !c.isNaN() && !c.isZero() && c.isPositive();
}

bool Decimal::operator<=(const Decimal& rhs) const {
  if (isNaN() || rhs.isNaN())
    return false;
  if (data_ == rhs.data_)
    return true;
  Decimal c = compareTo(rhs);
  return !c.isNaN() && (c.isZero() || c.isNegative());
}

bool Decimal::operator>=(const Decimal& rhs) const {
  if (isNaN() || rhs.isNaN())
    return false;
  if (data_ == rhs.data_)
    return true;
  Decimal c = compareTo(rhs);
  return !c.isNaN() && (c.isZero() || c.isPositive());
}

}  // namespace WebCore
