// Decimal text: the parser and the printer. The runtime shows and stores
// this text, so both forms are exact and never depend on the locale.
//
// Exports: fromString, toString() and toString(char*, unsigned).

#include "support/decimal.h"
#include "support/decimal_internal.h"

#include <charconv>
#include <cstring>

namespace WebCore {

using namespace decimal_internal;

namespace {

enum class ParseState { Start, Sign, Zero, Digit, Dot, DotDigit, E, ESign, EDigit };

// Largest exponent text worth reading: beyond it even a single digit is out of range.
constexpr int kMaxExponentText = Decimal::kMaxExponent + Decimal::kPrecision;  // 1041
// Integer digits past the 18 kept only raise the exponent, and leading
// zeros after the point only lower it. Once there are this many of either,
// the value is infinite (or zero) whatever the exponent text says, and
// counting further could overflow on texts of gigabytes.
constexpr int kExtraDigitsCap = 1 << 16;

// Significant digits that a printed value keeps.
constexpr int kPrintedDigits = 15;

}  // namespace

namespace decimal_internal {

Decimal ParseDecimal(const char* text, size_t length) {
  ParseState state = ParseState::Start;
  uint64_t accumulator = 0;
  int digits = 0;
  int digitsAfterDot = 0;
  int extraDigits = 0;
  int exponent = 0;
  Decimal::Sign exponentSign = Decimal::Positive;
  Decimal::Sign sign = Decimal::Positive;

  auto take = [&](int digit) {
    if (digits < Decimal::kPrecision) {
      ++digits;
      accumulator = accumulator * 10 + uint64_t(digit);
    }
  };

  for (size_t i = 0; i < length; ++i) {
    char ch = text[i];
    bool isDigit = ch >= '0' && ch <= '9';
    int digit = ch - '0';
    bool isE = ch == 'e' || ch == 'E';
    switch (state) {
      case ParseState::Start:
      case ParseState::Sign:
        if (isDigit && digit) {
          accumulator = uint64_t(digit);
          digits = 1;
          state = ParseState::Digit;
        } else if (ch == '0') {
          state = ParseState::Zero;
        } else if (state == ParseState::Start && (ch == '-' || ch == '+')) {
          sign = ch == '-' ? Decimal::Negative : Decimal::Positive;
          state = ParseState::Sign;
        } else if (state == ParseState::Start && ch == '.') {
          state = ParseState::Dot;
        } else {
          return Decimal::nan();
        }
        break;
      case ParseState::Zero:
        if (isDigit && digit) {
          accumulator = uint64_t(digit);
          digits = 1;
          state = ParseState::Digit;
        } else if (ch == '.') {
          state = ParseState::Dot;
        } else if (isE) {
          state = ParseState::E;
        } else if (ch != '0') {
          return Decimal::nan();
        }
        break;
      case ParseState::Digit:
        if (isDigit) {
          if (digits < Decimal::kPrecision)
            take(digit);
          else if (extraDigits < kExtraDigitsCap)
            ++extraDigits;
        } else if (ch == '.') {
          state = ParseState::Dot;
        } else if (isE) {
          state = ParseState::E;
        } else {
          return Decimal::nan();
        }
        break;
      case ParseState::Dot:
      case ParseState::DotDigit:
        if (isDigit) {
          // Zeros between the point and the first significant digit only
          // scale the value: taking them as digits would spend the precision
          // on them and drop real digits ("0.00000712288983840201" is printed
          // for a 15-digit value). Fraction digits past the precision are
          // dropped, not counted.
          if (!accumulator && !digit) {
            if (digitsAfterDot < kExtraDigitsCap)
              ++digitsAfterDot;
          } else if (digits < Decimal::kPrecision) {
            take(digit);
            ++digitsAfterDot;
          }
          state = ParseState::DotDigit;
        } else if (isE) {
          state = ParseState::E;
        } else {
          return Decimal::nan();
        }
        break;
      case ParseState::E:
      case ParseState::ESign:
        if (isDigit) {
          exponent = digit;
          state = ParseState::EDigit;
        } else if (state == ParseState::E && (ch == '+' || ch == '-')) {
          exponentSign = ch == '-' ? Decimal::Negative : Decimal::Positive;
          state = ParseState::ESign;
        } else {
          return Decimal::nan();
        }
        break;
      case ParseState::EDigit:
        if (!isDigit)
          return Decimal::nan();
        exponent = exponent * 10 + digit;
        if (exponent > kMaxExponentText) {
          if (!accumulator)
            return Decimal::zero(sign);
          return exponentSign == Decimal::Negative ? Decimal::zero(Decimal::Positive)
                                                   : Decimal::infinity(sign);
        }
        break;
    }
  }

  switch (state) {
    case ParseState::Zero:
      return Decimal::zero(sign);
    case ParseState::Digit:
    case ParseState::DotDigit:
    case ParseState::EDigit:
      break;
    default:
      return Decimal::nan();
  }

  int resultExponent =
      (exponentSign == Decimal::Negative ? -exponent : exponent) - digitsAfterDot + extraDigits;
  if (resultExponent < Decimal::kMinExponent)
    return Decimal::zero(Decimal::Positive);
  // Too large for the exponent: move digits into the coefficient and let
  // normalisation decide. The test counts the accumulator's own digits, so
  // the product stays below 10^18 and cannot wrap; any value that fails it
  // would have normalised to infinity anyway.
  int overflow = resultExponent - (Decimal::kMaxExponent - 1);
  if (overflow > 0) {
    if (overflow + DecimalDigitCount(accumulator) > Decimal::kPrecision)
      return Decimal::infinity(sign);
    accumulator = ScaleUpByPowerOfTen(accumulator, overflow);
    resultExponent = Decimal::kMaxExponent - 1;
  }
  return Decimal(sign, resultExponent, accumulator);
}

size_t FormatDecimal(const Decimal::EncodedData& data, char (&out)[kTextCapacity]) {
  size_t length = 0;
  auto append = [&](const char* text, size_t n) {
    memcpy(out + length, text, n);
    length += n;
  };
  auto appendText = [&](const char* text) { append(text, strlen(text)); };

  switch (data.formatClass) {
    case Decimal::EncodedData::Infinity:
      appendText(data.sign == Decimal::Negative ? "-Infinity" : "Infinity");
      return length;
    case Decimal::EncodedData::NaN:
      appendText("NaN");
      return length;
    case Decimal::EncodedData::Normal:
    case Decimal::EncodedData::Zero:
      break;
    default:
      return 0;
  }
  if (data.sign == Decimal::Negative)
    appendText("-");

  uint64_t coefficient = data.coefficient;
  int exponent = data.exponent;
  if (exponent < 0) {
    uint64_t lastDropped = 0;
    while (DecimalDigitCount(coefficient) > kPrintedDigits) {
      lastDropped = coefficient % 10;
      coefficient /= 10;
      ++exponent;
    }
    if (lastDropped >= 5)
      ++coefficient;
    while (exponent < 0 && coefficient && coefficient % 10 == 0) {
      coefficient /= 10;
      ++exponent;
    }
  }

  char digits[20];
  int n = int(std::to_chars(digits, digits + sizeof digits, coefficient).ptr - digits);
  int adjusted = exponent + n - 1;  // exponent of the leading digit

  if (exponent <= 0 && adjusted >= -6) {
    if (exponent == 0) {
      append(digits, size_t(n));
    } else if (adjusted >= 0) {
      append(digits, size_t(adjusted + 1));
      appendText(".");
      append(digits + adjusted + 1, size_t(n - adjusted - 1));
    } else {
      appendText("0.");
      for (int zeros = -(adjusted + 1); zeros > 0; --zeros)
        appendText("0");
      append(digits, size_t(n));
    }
    return length;
  }

  append(digits, 1);
  int last = n;
  while (last > 1 && digits[last - 1] == '0')
    --last;
  if (last > 1) {
    appendText(".");
    append(digits + 1, size_t(last - 1));
  }
  if (adjusted) {
    appendText(adjusted > 0 ? "e+" : "e");
    char number[12];
    append(number, size_t(std::to_chars(number, number + sizeof number, adjusted).ptr - number));
  }
  return length;
}

}  // namespace decimal_internal

Decimal Decimal::fromString(const std::string& text) {
  return ParseDecimal(text.data(), text.size());
}

std::string Decimal::toString() const {
  char text[kTextCapacity];
  return std::string(text, FormatDecimal(data_, text));
}

bool Decimal::toString(char* buffer, unsigned size) const {
  if (!size)
    return false;
  char text[kTextCapacity];
  size_t length = FormatDecimal(data_, text);
  if (length < size) {
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
  }
  memcpy(buffer, text, size - 1);
  buffer[size - 1] = '\0';
  return false;
}

}  // namespace WebCore
