// Decimal values: construction, normalisation, the special values, sign changes.
//
// Exports: the constructors, operator=, infinity, nan, zero, unary minus, abs.

#include "support/decimal.h"

namespace WebCore {

namespace {

using EncodedData = Decimal::EncodedData;

constexpr EncodedData Record(EncodedData::FormatClass formatClass, Decimal::Sign sign) {
  return EncodedData{0, 0, formatClass, sign};
}

// Every finite result of the operations passes through here. Digits beyond
// kMaxCoefficient are dropped without rounding; the exponent range is
// checked after that, so a carry past kMaxExponent becomes Infinity.
EncodedData Normalise(Decimal::Sign sign, int exponent, uint64_t coefficient) {
  if (!coefficient)
    return Record(EncodedData::Zero, sign);
  if (exponent >= Decimal::kMinExponent && exponent <= Decimal::kMaxExponent) {
    while (coefficient > Decimal::kMaxCoefficient) {
      coefficient /= 10;
      ++exponent;
    }
  }
  if (exponent > Decimal::kMaxExponent)
    return Record(EncodedData::Infinity, sign);
  if (exponent < Decimal::kMinExponent)
    return Record(EncodedData::Zero, sign);
  return EncodedData{coefficient, int16_t(exponent), EncodedData::Normal, sign};
}

}  // namespace

Decimal::Decimal(int value) {
  // Widen before negating so that INT_MIN keeps its magnitude.
  int64_t wide = value;
  Sign sign = wide < 0 ? Negative : Positive;
  uint64_t magnitude = wide < 0 ? uint64_t(-wide) : uint64_t(wide);
  data_ = magnitude ? EncodedData{magnitude, 0, EncodedData::Normal, sign}
                    : Record(EncodedData::Zero, sign);
}

Decimal::Decimal(Sign sign, int exponent, unsigned long long coefficient)
    : data_(Normalise(sign, exponent, coefficient)) {}

Decimal::Decimal(const EncodedData& data) : data_(data) {}

Decimal::Decimal(const Decimal& other) : data_(other.data_) {}

Decimal& Decimal::operator=(const Decimal& other) {
  data_ = other.data_;
  return *this;
}

Decimal Decimal::infinity(Sign sign) {
  return Decimal(Record(EncodedData::Infinity, sign));
}

Decimal Decimal::nan() {
  return Decimal(Record(EncodedData::NaN, Positive));
}

Decimal Decimal::zero(Sign sign) {
  return Decimal(Record(EncodedData::Zero, sign));
}

Decimal Decimal::operator-() const {
  if (isNaN())
    return *this;
  EncodedData negated = data_;
  negated.sign = isNegative() ? Positive : Negative;
  return Decimal(negated);
}

Decimal Decimal::abs() const {
  EncodedData positive = data_;
  positive.sign = Positive;
  return Decimal(positive);
}

}  // namespace WebCore
