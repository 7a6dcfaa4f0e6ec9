// Decimal text in and out. Whatever fromString makes of a text, toString
// prints it without failing, and a finite value read back from that print
// is the same value again, or for a fraction of more than 15 digits the
// value rounded to 15 (infinity and NaN print as words that read back as
// NaN); the buffer form of toString agrees with the
// string form and never writes past the size it is given.
#include <string.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "support/decimal.h"

using WebCore::Decimal;

namespace {

// Significant digits of a printed fraction.
constexpr int kPrintedDigits = 15;

int digit_count(uint64_t n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

void check_buffer_form(const Decimal& value, const std::string& printed) {
  char buffer[128];
  memset(buffer, 'x', sizeof buffer);
  FUZZ_CHECK(printed.size() < 100);
  FUZZ_CHECK(value.toString(buffer, unsigned(printed.size() + 1)));
  FUZZ_CHECK(printed == buffer);
  FUZZ_CHECK(buffer[printed.size() + 1] == 'x');
  if (!printed.empty()) {
    memset(buffer, 'x', sizeof buffer);
    FUZZ_CHECK(!value.toString(buffer, unsigned(printed.size())));
    FUZZ_CHECK(printed.compare(0, printed.size() - 1, buffer) == 0);
    FUZZ_CHECK(buffer[printed.size()] == 'x');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Decimal value = Decimal::fromString(text);
  const std::string printed = value.toString();
  check_buffer_form(value, printed);

  const Decimal again = Decimal::fromString(printed);
  if (value.isFinite()) {
    FUZZ_CHECK(again.isFinite());
    FUZZ_CHECK(again.isNegative() == value.isNegative() || value.isZero());
    const int digits = digit_count(value.coefficient());
    if (value.exponent() >= 0 || digits <= kPrintedDigits) {
      FUZZ_CHECK(again == value);
    } else {
      // A fraction is printed with 15 significant digits: off by less than
      // one unit of the 15th.
      const Decimal unit(Decimal::Positive, value.exponent() + digits - kPrintedDigits, 1);
      FUZZ_CHECK((again - value).abs() <= unit);
    }
    // What a print reads back as prints and reads back exactly.
    FUZZ_CHECK(Decimal::fromString(again.toString()) == again);
  } else if (value.isInfinity()) {
    // There is no text form that reads back as infinity.
    FUZZ_CHECK(printed == (value.isNegative() ? "-Infinity" : "Infinity"));
    FUZZ_CHECK(again.isNaN());
  } else {
    FUZZ_CHECK(value.isNaN() && printed == "NaN" && again.isNaN());
  }
  return 0;
}
