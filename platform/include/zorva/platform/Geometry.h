#pragma once

// Plane geometry of the platform layer (the stand-in for CoreGraphics' CGSize).

namespace zorva::platform {

// A width and a height, in pixels or points, as doubles.
struct Size {
  double width = 0;
  double height = 0;

  bool operator==(const Size&) const = default;
};

}  // namespace zorva::platform
