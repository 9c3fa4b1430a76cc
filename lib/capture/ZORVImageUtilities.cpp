/*
 * Turns pixel buffers into image snapshots of a requested size, with an optional rotation, by
 * delegating to UIImageFromCVPixelBuffer.
 */
#include "capture/ZORVImageUtilities.h"

#include "capture/FrameBufferUtils.h"

namespace zorva {

// Passes a rotation of 0.
platform::ImageSnapshotRef ZORVImageUtilities::imageFromCVPixelBuffer(const platform::PixelBufferRef& buffer,
                                                                      platform::Size destinationImageSize) {
  return UIImageFromCVPixelBuffer(buffer, 0, destinationImageSize);
}

platform::ImageSnapshotRef ZORVImageUtilities::imageFromCVPixelBuffer(const platform::PixelBufferRef& buffer,
                                                                      platform::Size destinationImageSize,
                                                                      int64_t rotationAngle) {
  // The angle is narrowed to int32_t without clamping.
  return UIImageFromCVPixelBuffer(buffer, static_cast<int32_t>(rotationAngle), destinationImageSize);
}

}  // namespace zorva
