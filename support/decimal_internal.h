// Helpers shared by the Decimal sources; not part of the exported interface.
#pragma once

#include "support/decimal.h"

#include <cstddef>
#include <cstdint>

namespace WebCore::decimal_internal {

// Number of decimal digits of x, 0 for 0. The count stops at 20, the most a
// 64-bit value has, before the power of ten would wrap.
inline int DecimalDigitCount(uint64_t x) {
  uint64_t power = 1;
  int count = 0;
  while (x >= power) {
    if (++count == 20)
      break;
    power *= 10;
  }
  return count;
}

// x * 10^n in wrapping 64-bit arithmetic; callers keep the product in range.
inline uint64_t ScaleUpByPowerOfTen(uint64_t x, int n) {
  uint64_t result = 1;
  uint64_t base = 10;
  for (unsigned e = unsigned(n); e; e >>= 1) {
    if (e & 1)
      result *= base;
    base *= base;
  }
  return x * result;
}

// x / 10^n, truncating.
inline uint64_t ScaleDownByPowerOfTen(uint64_t x, int n) {
  for (; n > 0 && x; --n)
    x /= 10;
  return x;
}

// Longest text of any record, malformed ones included: a sign, 20 digits, a
// point, "e+" and a 16-bit exponent plus the digits it gains (see decimal_text.cpp).
inline constexpr size_t kTextCapacity = 48;

// Writes the printed form of `data` (no terminating zero); returns its length.
size_t FormatDecimal(const Decimal::EncodedData& data, char (&out)[kTextCapacity]);

// The parser behind fromString, over `length` bytes that may include zeros.
Decimal ParseDecimal(const char* text, size_t length);

}  // namespace WebCore::decimal_internal
