// Conversion between decimals and doubles, both ways through decimal text:
// doubles are printed in their shortest round-trip form and parsed as
// decimals, decimals are printed and read back by double-conversion.
//
// Exports: fromDouble, toDouble.

#include "support/decimal.h"
#include "support/decimal_internal.h"

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>

#include <cmath>
#include <limits>

namespace WebCore {

using namespace decimal_internal;
using double_conversion::DoubleToStringConverter;
using double_conversion::StringToDoubleConverter;

namespace {

constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

Decimal Decimal::fromDouble(double value) {
  if (std::isnan(value))
    return nan();
  if (std::isinf(value))
    return infinity(value < 0 ? Negative : Positive);
  // ToShortest is ToShortestIeeeNumber in its shortest mode. Any double's
  // shortest form fits with room to spare ("-", 17 digits, ".e-324"); it
  // writes exponents as "e+"/"e-" and -0 as "0", both of which the parser takes.
  char buffer[64];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  DoubleToStringConverter::EcmaScriptConverter().ToShortest(value, &builder);
  int length = builder.position();
  return ParseDecimal(builder.Finalize(), size_t(length));
}

double Decimal::toDouble() const {
  if (isInfinity())
    return isNegative() ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
  if (!isNormal() && !isZero())
    return kQuietNaN;
  char text[kTextCapacity];
  size_t length = FormatDecimal(data_, text);
  // No flags: the text must be a number from its first byte to its last.
  StringToDoubleConverter converter(StringToDoubleConverter::NO_FLAGS, kQuietNaN, kQuietNaN,
                                    nullptr, nullptr);
  int processed = 0;
  double result = converter.StringToDouble(text, int(length), &processed);
  // A finite decimal beyond the double range is not a double at all.
  return std::isfinite(result) ? result : kQuietNaN;
}

}  // namespace WebCore
