#pragma once

namespace orrery {

// Whether x survives a round trip through single precision unchanged.
bool IsFloat32Representable(double x);

}  // namespace orrery
