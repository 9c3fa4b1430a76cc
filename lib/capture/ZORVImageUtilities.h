#pragma once

// Snapshots of video frames for applications (a frame from a video sink, shown
// or saved as PNG).

#include <cstdint>

#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva {

class ZORVA_EXPORT ZORVImageUtilities {
 public:
  ZORVImageUtilities() = delete;

  // The frame as an image filling destinationImageSize (see UIImageFromCVPixelBuffer).
  static platform::ImageSnapshotRef imageFromCVPixelBuffer(const platform::PixelBufferRef& buffer,
                                                           platform::Size destinationImageSize);
  // The same, turned by rotationAngle degrees (90, 180 or 270).
  static platform::ImageSnapshotRef imageFromCVPixelBuffer(const platform::PixelBufferRef& buffer,
                                                           platform::Size destinationImageSize, int64_t rotationAngle);
};

}  // namespace zorva
