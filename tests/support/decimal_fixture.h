// Shorthand for decimal records in tests, and a readable form of a record
// for failure messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "support/decimal.h"

namespace WebCore {
inline void PrintTo(const Decimal::EncodedData& d, std::ostream* os) {
  static const char* const kClass[] = {"Infinity", "Normal", "NaN", "Zero"};
  *os << (d.sign == Decimal::Negative ? "-" : "+")
      << (unsigned(d.formatClass) < 4 ? kClass[d.formatClass] : "?") << "(" << d.coefficient
      << "e" << d.exponent << ")";
}
}  // namespace WebCore

namespace decimal_test {

using WebCore::Decimal;
using Data = Decimal::EncodedData;
constexpr Decimal::Sign P = Decimal::Positive;
constexpr Decimal::Sign N = Decimal::Negative;

inline Data Num(Decimal::Sign s, int16_t e, uint64_t c) { return Data{c, e, Data::Normal, s}; }
inline Data Zero(Decimal::Sign s) { return Data{0, 0, Data::Zero, s}; }
inline Data Inf(Decimal::Sign s) { return Data{0, 0, Data::Infinity, s}; }
inline Data NaN() { return Data{0, 0, Data::NaN, P}; }

}  // namespace decimal_test
