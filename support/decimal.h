// Decimal floating-point numbers exported to the runtime as WebCore::Decimal.
//
// The runtime binds every member below by its mangled name and builds and
// copies EncodedData records itself, so the argument types, the out-of-line
// copy operations and the record layout are part of the exported interface:
// change none of them without changing decimal.exports and the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace WebCore {

class Decimal {
 public:
  enum Sign : int32_t {
    Positive = 0,
    Negative = 1,
  };

  // The whole state of a Decimal. A Normal value is
  // (-1)^sign * coefficient * 10^exponent; no canonical form is kept, so
  // 1 and 10 * 10^-1 are different records with equal values.
  struct EncodedData {
    enum FormatClass : int32_t {
      Infinity = 0,
      Normal = 1,
      NaN = 2,
      Zero = 3,
    };

    uint64_t coefficient;
    int16_t exponent;
    FormatClass formatClass;
    Sign sign;

    // Identical records: the comparisons short-cut on this before comparing values.
    bool operator==(const EncodedData&) const = default;
  };

  struct AlignedOperands {
    uint64_t lhsCoefficient;
    uint64_t rhsCoefficient;
    int32_t exponent;
  };

  static constexpr int kPrecision = 18;
  static constexpr uint64_t kMaxCoefficient = 99999999999999999ull;  // 10^17 - 1
  static constexpr int kMinExponent = -1023;
  static constexpr int kMaxExponent = 1023;

  Decimal(int value = 0);
  // Normalising: at most 17 digits, exponent in range, else Infinity or Zero.
  Decimal(Sign sign, int exponent, unsigned long long coefficient);
  // Copies the record as it is, without normalising it.
  explicit Decimal(const EncodedData& data);
  Decimal(const Decimal& other);
  Decimal& operator=(const Decimal& other);

  static Decimal infinity(Sign sign);
  static Decimal nan();
  static Decimal zero(Sign sign);
  static AlignedOperands alignOperands(const Decimal& lhs, const Decimal& rhs);

  static Decimal fromString(const std::string& text);
  static Decimal fromDouble(double value);
  std::string toString() const;
  // True when the whole text and its terminating zero fit into `size` bytes.
  bool toString(char* buffer, unsigned size) const;
  double toDouble() const;

  Decimal operator-() const;
  Decimal abs() const;
  Decimal operator+(const Decimal& rhs) const;
  Decimal operator-(const Decimal& rhs) const;
  Decimal operator*(const Decimal& rhs) const;
  Decimal operator/(const Decimal& rhs) const;
  Decimal& operator+=(const Decimal& rhs);
  Decimal& operator-=(const Decimal& rhs);
  Decimal& operator*=(const Decimal& rhs);
  Decimal& operator/=(const Decimal& rhs);

  Decimal remainder(const Decimal& rhs) const;
  Decimal ceiling() const;
  Decimal floor() const;
  Decimal round() const;

  // The difference as a Decimal: its sign orders the operands, NaN when unordered.
  Decimal compareTo(const Decimal& rhs) const;
  bool operator==(const Decimal& rhs) const;
  bool operator!=(const Decimal& rhs) const;
  bool operator<(const Decimal& rhs) const;
  bool operator<=(const Decimal& rhs) const;
  bool operator>(const Decimal& rhs) const;
  bool operator>=(const Decimal& rhs) const;

  const EncodedData& value() const { return data_; }
  uint64_t coefficient() const { return data_.coefficient; }
  int exponent() const { return data_.exponent; }
  Sign sign() const { return data_.sign; }
  bool isNegative() const { return data_.sign == Negative; }
  bool isPositive() const { return data_.sign == Positive; }
  bool isFinite() const { return isNormal() || isZero(); }
  bool isInfinity() const { return data_.formatClass == EncodedData::Infinity; }
  bool isNaN() const { return data_.formatClass == EncodedData::NaN; }
  bool isNormal() const { return data_.formatClass == EncodedData::Normal; }
  bool isZero() const { return data_.formatClass == EncodedData::Zero; }

 private:
  EncodedData data_;
};

// The runtime reads and writes these records directly.
static_assert(sizeof(Decimal::Sign) == 4);
static_assert(sizeof(Decimal::EncodedData::FormatClass) == 4);
static_assert(offsetof(Decimal::EncodedData, coefficient) == 0);
static_assert(offsetof(Decimal::EncodedData, exponent) == 8);
static_assert(offsetof(Decimal::EncodedData, formatClass) == 12);
static_assert(offsetof(Decimal::EncodedData, sign) == 16);
static_assert(offsetof(Decimal::AlignedOperands, lhsCoefficient) == 0);
static_assert(offsetof(Decimal::AlignedOperands, rhsCoefficient) == 8);
static_assert(offsetof(Decimal::AlignedOperands, exponent) == 16);
static_assert(sizeof(Decimal) == sizeof(Decimal::EncodedData));
#if defined(__i386__)
static_assert(sizeof(Decimal::EncodedData) == 20 && alignof(Decimal::EncodedData) == 4);
static_assert(sizeof(Decimal::AlignedOperands) == 20);
#elif defined(__x86_64__)
static_assert(sizeof(Decimal::EncodedData) == 24 && alignof(Decimal::EncodedData) == 8);
static_assert(sizeof(Decimal::AlignedOperands) == 24);
#endif

}  // namespace WebCore
