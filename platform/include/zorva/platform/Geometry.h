#pragma once

// Plane geometry of the platform layer (the stand-in for CoreGraphics' CGSize,
// CGPoint and CGRect) and the screen's scale.
//
// View coordinates have their origin at the top left and y growing downwards.
// Device points of interest are CapturePoint (CaptureDevice.h), not Point.

namespace zorva::platform {

// A width and a height, in pixels or points, as doubles.
struct Size {
  double width = 0;
  double height = 0;

  bool operator==(const Size&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;

  bool operator==(const Point&) const = default;
};

// An origin (the top-left corner) and a size. A rectangle with a width or a
// height of 0 or less is empty.
struct Rect {
  Point origin;
  Size size;

  static constexpr Rect make(double x, double y, double width, double height) {
    return Rect{Point{x, y}, Size{width, height}};
  }
  // The zero rectangle.
  static constexpr Rect zero() { return Rect{}; }

  constexpr double minX() const { return origin.x; }
  constexpr double minY() const { return origin.y; }
  constexpr double maxX() const { return origin.x + size.width; }
  constexpr double maxY() const { return origin.y + size.height; }
  constexpr double midX() const { return origin.x + size.width / 2; }
  constexpr double midY() const { return origin.y + size.height / 2; }
  // Comparisons are NaN-safe: a NaN size counts as empty.
  constexpr bool isEmpty() const { return !(size.width > 0 && size.height > 0); }
  // The point lies inside (the left and top edges are inside, the right and
  // bottom edges are not).
  constexpr bool contains(const Point& p) const {
    return !isEmpty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  // The overlap of two rectangles; the zero rectangle when they do not overlap.
  constexpr Rect intersection(const Rect& other) const {
    if (isEmpty() || other.isEmpty()) return zero();
    const double x0 = minX() > other.minX() ? minX() : other.minX();
    const double y0 = minY() > other.minY() ? minY() : other.minY();
    const double x1 = maxX() < other.maxX() ? maxX() : other.maxX();
    const double y1 = maxY() < other.maxY() ? maxY() : other.maxY();
    if (!(x1 > x0 && y1 > y0)) return zero();
    return make(x0, y0, x1 - x0, y1 - y0);
  }

  bool operator==(const Rect&) const = default;
};

// Points per pixel of the screen: a point is a pixel on this platform.
constexpr double screenScale() { return 1.0; }

}  // namespace zorva::platform
