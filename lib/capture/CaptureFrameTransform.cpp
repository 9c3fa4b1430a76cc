/*
 * Turns each camera frame into an output frame of the broadcast's shape and size. geometry works
 * out, from the frame size and Parameters, the quarter turns, an optional crop, one uniform scale
 * and a translation. correct rotates the locked input into the reused rotated_ buffer, cuts the
 * crop and warps the result into a buffer taken from pictures_. The last input width is kept
 * atomically, so the verbose logs print only when the width changes.
 */
#include "zorva/capture/CaptureFrameTransform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <zorva/platform/ImageOps.h>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using platform::ImageBuffer;
using platform::PixelBuffer;
using platform::PixelBufferRef;

// Origin of a centred cut of extent d along an axis of extent D.
size_t centredOrigin(size_t D, size_t d) {
  // D / 2 is an integer division done before the conversion. For D = 1281 and d = 720 the origin
  // is floor(640 - 360) = 280. When d exceeds D the value is negative and clamps to 0.
  const double origin = std::floor(double(D / 2) - double(d) / 2.0);
  return origin > 0 ? static_cast<size_t>(origin) : 0;
}

// Only exactly 90, 180 and 270 map to turns. Every other value, including negatives and 360, means
// no turn.
int quarterTurns(int32_t angle) {
  switch (angle) {
    case 90:
      return 1;
    case 180:
      return 2;
    case 270:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

bool CaptureFrameTransform::geometry(size_t width, size_t height, const Parameters& p, Geometry* out) {
  Geometry g;
  // Rotation.
  const int turns = quarterTurns(p.frameRotationAngle);
  // An odd number of quarter turns swaps the edges, so a 1280x720 frame turned 90 degrees is
  // worked on as 720x1280.
  g.workWidth = (turns % 2 == 1) ? height : width;
  g.workHeight = (turns % 2 == 1) ? width : height;
  const size_t W = g.workWidth, H = g.workHeight;

  // Edges.
  const size_t Lf = std::max(W, H), Sf = std::min(W, H);
  const size_t Lc = p.videoWidth > p.videoHeight ? p.videoWidth : p.videoHeight;
  const size_t Sc = p.videoWidth > p.videoHeight ? p.videoHeight : p.videoWidth;
  // Lf and Sf are the frame's long and short edges, and Lc and Sc the configured ones. A zero
  // short edge on either side fails here, before any ratio divides by it.
  if (Sf == 0 || Sc == 0) return false;

  // Change of orientation.
  g.outWidth = W;
  g.outHeight = H;
  const bool fit = p.broadcastScaleMode == ZORVBroadcastScaleModeAspectFit;
  const float r = float(Sf) / float(Lf);
  // Only two pairings change the output shape: rotationAngle 0 or 180 with landscape encode, and
  // 90 or 270 with portrait encode. Every other pairing keeps the output at W x H.
  if (p.rotationAngle == 0 || p.rotationAngle == 180) {
    if (!p.portraitEncode) {  // landscape broadcast from a portrait device
      if (fit) {
        // Aspect fit swaps the output edges and shrinks the frame by W/H. For W = 720 and H = 1280
        // the scale is 0.5625 and the output is 1280x720. tx = (1280 - 405) / 2 = 437.5 centres
        // the 405-wide image between bars.
        g.scale = double(W) / double(H);
        g.outWidth = H;
        g.outHeight = W;
        g.tx = (double(H) - double(W) * g.scale) / 2.0;
        g.ty = 0;
      } else if (W < H) {
        // Aspect fill cuts a full-width band with the landscape shape, centred vertically, then
        // scales it to the long edge. For 720x1280, r = 0.5625, so the crop is 720x405 at y = 437.
        // A scale of 1280/720 then fills 1280x720.
        g.crop.width = W;
        g.crop.height = static_cast<size_t>(std::floor(r * float(W)));
        g.crop.x = 0;
        g.crop.y = centredOrigin(H, g.crop.height);
        g.scale = double(Lf) / double(W);
        g.outWidth = H;
        g.outHeight = W;
      }
    }
  } else if (p.rotationAngle == 90 || p.rotationAngle == 270) {
    if (p.portraitEncode) {  // portrait broadcast from a landscape device
      if (fit) {
        // The mirror of the fit above. For W = 1280 and H = 720 the scale is 0.5625 and the output
        // is 720x1280. ty = (1280 - 405) / 2 = 437.5 centres the image vertically.
        g.scale = double(H) / double(W);
        g.outWidth = H;
        g.outHeight = W;
        g.tx = 0;
        g.ty = (double(W) - double(H) * g.scale) / 2.0;
      } else if (W > H) {
        // A wide frame is cut to a full-height column with the portrait shape, centred
        // horizontally, and scaled up so its height reaches the long edge.
        g.crop.height = H;
        g.crop.width = static_cast<size_t>(std::floor(r * float(H)));
        g.crop.y = 0;
        g.crop.x = centredOrigin(W, g.crop.width);
        g.scale = double(Lf) / double(H);
        g.outWidth = H;
        g.outHeight = W;
      }
    }
  } else {
    // Any other rotationAngle leaves the frame's orientation unchanged, and correct logs it as
    // unknown.
    g.knownAngle = false;
  }

  // A configured size that differs from the frame's.
  if (Lf != Lc || Sf != Sc) {
    // Fit: the frame (larger or smaller) takes the largest size that fits the
    // configured one with its shape kept; the rest is letterbox.
    const float longRatio = float(Lc) / float(Lf);
    const float shortRatio = float(Sc) / float(Sf);
    // The smaller ratio keeps the whole frame inside the configured size. A 1920x1080 frame with a
    // 1280x720 config gives 2/3 on both edges. A 1280x720 frame with a 1280x1024 config gives 1
    // and about 1.42, so 1 is used and the extra height becomes letterbox.
    g.frameScale = double(std::min(longRatio, shortRatio));
    // Multiplies the orientation step's scale, so a rotated fit and a resize combine into one
    // warp.
    g.scale *= g.frameScale;
    // The output keeps the shape the orientation step gave it, at the
    // configured edges.
    const bool tall = g.outHeight > g.outWidth;
    // The output keeps the orientation step's shape: the configured short edge goes across when
    // the output is tall, and the long edge goes across otherwise.
    const size_t newWidth = tall ? Sc : Lc;
    const size_t newHeight = tall ? Lc : Sc;
    // Centring uses the crop's extent when one was set, else the working frame's. A 1280x720 frame
    // going into 1280x1024 at scale 1 gives tx = 0 and ty = (1024 - 720) / 2 = 152.
    const double cw = double(g.crop.width ? g.crop.width : W);
    const double ch = double(g.crop.height ? g.crop.height : H);
    g.tx = (double(newWidth) - g.scale * cw) / 2.0;
    g.ty = (double(newHeight) - g.scale * ch) / 2.0;
    g.outWidth = newWidth;
    g.outHeight = newHeight;
    const bool cropSet = g.crop.width != 0 || g.crop.height != 0;
    // When the configured size fits inside the frame and no crop was chosen, a centred cut
    // replaces the scaling. A 1920x1080 frame with a 1280x720 config is cut at (320, 180).
    // frameScale keeps its 2/3 and is used only in the log.
    if (newWidth <= W && newHeight <= H && !cropSet) {
      // The configured size fits inside the frame: cut its centre, no scaling.
      g.crop = Crop{centredOrigin(W, newWidth), centredOrigin(H, newHeight), newWidth, newHeight};
      g.scale = 1;
      g.tx = 0;
      g.ty = 0;
    }
  }
  // Rejects an empty output and any output with an edge above the pixel buffer's limit.
  if (g.outWidth == 0 || g.outHeight == 0 || g.outWidth > PixelBuffer::kMaxDimension ||
      g.outHeight > PixelBuffer::kMaxDimension) {
    return false;
  }
  *out = g;
  return true;
}

PixelBufferRef CaptureFrameTransform::correct(const PixelBufferRef& input, const Parameters& p) {
  if (!input) return nullptr;
  // The input stays locked through rotation and warp, and both later return paths unlock it.
  input->lockBaseAddress(0);
  const size_t W = input->width(), H = input->height();
  // exchange stores this width and returns the previous one. The logs below therefore run only on
  // a frame whose width differs from the frame before it.
  const bool newWidth = W != lastBufferFrameWidth_.exchange(W, std::memory_order_relaxed);
  if (newWidth) {
    ZORV_LOG_VERBOSE("correctBufferOrientation: inWidth = %d, inHeight = %d", int(W), int(H));
  }

  // Rotation; on failure the frame goes on unrotated.
  Parameters params = p;
  ImageBuffer work = platform::imageBufferOf(*input);
  const int turns = quarterTurns(p.frameRotationAngle);
  if (turns != 0) {
    if (newWidth) {
      ZORV_LOG_VERBOSE("correctBufferOrientation: rotating frames with angle: %lu",
                       static_cast<unsigned long>(p.frameRotationAngle));
    }
    const size_t rw = (turns % 2 == 1) ? H : W, rh = (turns % 2 == 1) ? W : H;
    // The rotation buffer is reallocated only when it is missing or the wrong size, so a steady
    // stream reuses it.
    if (!rotated_ || rotated_->width() != rw || rotated_->height() != rh) {
      rotated_ = PixelBuffer::allocateForOverwrite(rw, rh);
    }
    const ImageBuffer dst = rotated_ ? platform::imageBufferOf(*rotated_) : ImageBuffer{};
    if (rotated_ && platform::imageRotate90(work, dst, turns) == platform::kImageNoError) {
      work = dst;
    } else {
      // With the angle cleared, geometry plans for the unrotated W x H, which is what work still
      // holds.
      params.frameRotationAngle = 0;
    }
  }

  Geometry g;
  // geometry receives the input's own size and applies the quarter turns itself, matching the
  // rotation done above.
  if (!geometry(W, H, params, &g)) {
    input->unlockBaseAddress(0);
    return nullptr;
  }
  if (!g.knownAngle) ZORV_LOG_ERROR("angle unknown !!!");
  if (newWidth) {
    ZORV_LOG_VERBOSE(
        "correctBufferOrientation: transforming frames:\n  x-scale = %0.2f\n  y-scale = %0.2f\n  x-translate = "
        "%0.2f\n  y-translate = %0.2f\n  outWidth = %lu\n  outHeight = %lu\n  angle = %lu\n  broadcast "
        "orientation = %lu",
        g.scale, g.scale, g.tx, g.ty, static_cast<unsigned long>(g.outWidth), static_cast<unsigned long>(g.outHeight),
        static_cast<unsigned long>(p.rotationAngle), static_cast<unsigned long>(p.broadcastVideoOrientation));
    if (g.frameScale != 1) {
      ZORV_LOG_VERBOSE(
          "correctBufferOrientation: scaling frame for non-canonical config:\n  frameScale = %0.2f\n  outWidth = "
          "%lu\n  outHeight = %lu\n  x-translate = %0.2f\n  y-translate = %0.2f",
          g.frameScale, static_cast<unsigned long>(g.outWidth), static_cast<unsigned long>(g.outHeight), g.tx, g.ty);
    }
  }

  // The warp's source: the working frame cut to the crop.
  ImageBuffer src = work;
  // Only a nonzero crop height turns the crop on. The data pointer moves to the crop's corner at 4
  // bytes per pixel, and the full row stride is kept.
  if (g.crop.height != 0) {
    src.data = work.data + g.crop.x * 4 + g.crop.y * work.rowBytes;
    src.width = g.crop.width ? g.crop.width : work.width;
    src.height = g.crop.height;
  }

  // The warp writes every pixel (the background where the frame does not reach).
  PixelBufferRef output = pictures_->take(g.outWidth, g.outHeight);
  // Areas of the output the frame does not reach take this zero fill.
  static const uint8_t kBackground[4] = {0, 0, 0, 0};
  const int32_t status = output
                             ? platform::imageWarpScaleTranslate(src, platform::imageBufferOf(*output), float(g.scale),
                                                                 float(g.tx), float(g.ty), kBackground)
                             : platform::kImageMemoryAllocationError;
  // Unlocked only after the warp has read the source, which points into the input or into
  // rotated_.
  input->unlockBaseAddress(0);
  if (status != platform::kImageNoError) return nullptr;
  return output;
}

}  // namespace zorva
