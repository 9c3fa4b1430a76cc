#pragma once

// Pixel-buffer services shared by capture and the H.264 encoder: black frames
// that own their memory, and conversion of a frame into an image snapshot,
// scaled and optionally turned by quarter turns.

#include <cstdint>

#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva {

// Status of CreateCGImageFromCVPixelBuffer for a pixel format it cannot read.
inline constexpr int32_t kFrameBufferUtilsUnsupportedPixelFormat = -95014;

// A BGRA frame of width x height pixels (each truncated to whole pixels), rows of
// exactly width x 4 bytes, every byte 0 (black, alpha 0). The buffer owns its
// memory. Null when a size is not a finite number of at least one pixel, is
// larger than PixelBuffer::kMaxDimension, or the memory cannot be had.
ZORVA_EXPORT platform::PixelBufferRef CreateBlackPixelBuffer(double width, double height);

// The release function of black frames: frees the base address.
ZORVA_EXPORT void fbutilsFreePixelBufferDataAfterRelease(void* releaseContext, const void* baseAddress);

// An image of the buffer's pixels. -95014 (out untouched) unless the buffer is
// 32-bit ARGB or BGRA; otherwise 0, with *out set to the image, or to null for a
// null buffer.
ZORVA_EXPORT int32_t CreateCGImageFromCVPixelBuffer(const platform::PixelBufferRef& buffer,
                                                    platform::ImageSnapshotRef* out);

// The buffer as an image that fills destinationSize (points; a zero component
// takes the image's own), aspect kept and overflow allowed, turned by the angle
// (90, 180 or 270 degrees; other values leave it upright). Null on any failure.
ZORVA_EXPORT platform::ImageSnapshotRef UIImageFromCVPixelBuffer(const platform::PixelBufferRef& buffer,
                                                                 int32_t rotationAngle, platform::Size destinationSize);

// The image scaled to size (points, times the screen scale in pixels) with
// high-quality resampling, then turned by the angle as above. Null on failure,
// including a size below one pixel.
ZORVA_EXPORT platform::ImageSnapshotRef ScaleCGImage(const platform::ImageSnapshotRef& image, int32_t rotationAngle,
                                                     platform::Size size);

// The four bytes of the value in reverse order.
ZORVA_EXPORT uint32_t LongSwapI(uint32_t value);

}  // namespace zorva
