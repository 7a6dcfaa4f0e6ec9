#include "support/float_helpers.h"

#include <cfloat>
#include <cmath>

namespace orrery {

bool IsFloat32Representable(double x) {
  if (std::isinf(x)) return true;
  // Converting a finite double beyond the float range is undefined in C++;
  // such values cannot be held anyway.
  if (std::fabs(x) > FLT_MAX) return false;
  return double(float(x)) == x;
}

}  // namespace orrery
