// Image operations on libyuv; PNG through libavcodec.

#include <zorva/platform/ImageOps.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <libyuv.h>

#include "codec/YuvToRgb.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace zorva::platform {

namespace {

// libyuv takes int sizes and strides.
constexpr size_t kMaxInt = size_t(std::numeric_limits<int>::max());

// Checks a 4-byte-per-pixel buffer before any libyuv call: data is set, width and height lie in
// 1..kMaxDimension, and the row stride is at least width * 4 and fits in int, so the later int
// casts keep their value. A null pointer is reported before any size error.
int32_t check(const ImageBuffer& b) {
  if (!b.data) return kImageNullPointerArgument;
  if (b.width == 0 || b.height == 0 || b.width > PixelBuffer::kMaxDimension || b.height > PixelBuffer::kMaxDimension ||
      b.rowBytes < b.width * 4 || b.rowBytes > kMaxInt) {
    return kImageInvalidParameter;
  }
  return kImageNoError;
}

// Checks all three plane pointers, the same size limits, a luma stride of at least width and
// chroma strides of at least the rounded-up half width. For example, width 5 needs chroma strides
// of at least 3. Every stride must fit in int for libyuv.
int32_t check(const I420Planes& p) {
  if (!p.y || !p.u || !p.v) return kImageNullPointerArgument;
  const size_t cw = (p.width + 1) / 2;
  if (p.width == 0 || p.height == 0 || p.width > PixelBuffer::kMaxDimension || p.height > PixelBuffer::kMaxDimension ||
      p.strideY < p.width || p.strideU < cw || p.strideV < cw || p.strideY > kMaxInt || p.strideU > kMaxInt ||
      p.strideV > kMaxInt) {
    return kImageInvalidParameter;
  }
  return kImageNoError;
}

// libyuv signals failure only as a nonzero int with no detail, so every failure maps to
// kImageInvalidParameter.
int32_t fromLibyuv(int rc) { return rc == 0 ? kImageNoError : kImageInvalidParameter; }

// Rounds half up to a whole pixel, in double to keep the edges exact.
long roundEdge(double v) { return long(std::floor(v + 0.5)); }

}  // namespace

// Wraps the buffer's base address, size and stride without touching the pixels. The result refers
// to that memory and holds no ownership of it.
ImageBuffer imageBufferOf(const PixelBuffer& buffer) {
  return {buffer.baseAddress(), buffer.width(), buffer.height(), buffer.bytesPerRow()};
}

int32_t imageRotate90(const ImageBuffer& src, const ImageBuffer& dst, int quarterTurns) {
  if (int32_t s = check(src)) return s;
  if (int32_t s = check(dst)) return s;
  // Maps any count, negative included, into 0..3: -1 gives ((-1 % 4) + 4) % 4 = 3, and 5 gives 1.
  const int turns = ((quarterTurns % 4) + 4) % 4;
  const bool odd = turns % 2 == 1;
  // Odd turns swap the axes, so a 640x480 source needs a 480x640 destination. For 0 or 2 turns the
  // sizes must be equal.
  if ((odd && (dst.width != src.height || dst.height != src.width)) ||
      (!odd && (dst.width != src.width || dst.height != src.height))) {
    return kImageBufferSizeMismatch;
  }
  // libyuv turns clockwise; vImage counts counter-clockwise.
  static constexpr libyuv::RotationMode kModes[] = {libyuv::kRotate0, libyuv::kRotate270, libyuv::kRotate180,
                                                    libyuv::kRotate90};
  // libyuv is given only the source size and derives the written area from it and the mode, which
  // is why the destination size is checked above.
  return fromLibyuv(libyuv::ARGBRotate(src.data, int(src.rowBytes), dst.data, int(dst.rowBytes), int(src.width),
                                       int(src.height), kModes[turns]));
}

// Flips each row left to right. Both buffers must have the same size.
int32_t imageMirror(const ImageBuffer& src, const ImageBuffer& dst) {
  if (int32_t s = check(src)) return s;
  if (int32_t s = check(dst)) return s;
  if (dst.width != src.width || dst.height != src.height) return kImageBufferSizeMismatch;
  return fromLibyuv(
      libyuv::ARGBMirror(src.data, int(src.rowBytes), dst.data, int(dst.rowBytes), int(src.width), int(src.height)));
}

// Fills every pixel of dst with the four color bytes, in the order they are given.
int32_t imageFill(const ImageBuffer& dst, const uint8_t color[4]) {
  if (int32_t s = check(dst)) return s;
  if (!color) return kImageNullPointerArgument;
  uint32_t value;
  std::memcpy(&value, color, 4);  // the bytes in memory order, as libyuv stores them
  return fromLibyuv(libyuv::ARGBRect(dst.data, int(dst.rowBytes), 0, 0, int(dst.width), int(dst.height), value));
}

// Draws src scaled by scale and moved by (tx, ty) into dst, and fills the rest of dst with
// background. The edges of the placed image are first rounded to whole destination pixels and then
// clipped to dst. It becomes a plain copy when rounding leaves the size unchanged, and a bilinear
// clipped scale otherwise.
int32_t imageWarpScaleTranslate(const ImageBuffer& src, const ImageBuffer& dst, float scale, float tx, float ty,
                                const uint8_t background[4]) {
  if (int32_t s = check(src)) return s;
  if (int32_t s = check(dst)) return s;
  if (!background) return kImageNullPointerArgument;
  // The negated form also rejects a NaN scale, because NaN fails every comparison.
  if (!(std::isfinite(scale) && scale > 0) || !std::isfinite(tx) || !std::isfinite(ty)) {
    return kImageInvalidParameter;
  }
  // Where the scaled source lands, in destination pixels.
  const double left = roundEdge(tx), top = roundEdge(ty);
  // Each far edge is rounded from its exact end position. For example, tx 10.4 with scale 1.5 and
  // width 100 gives left 10, right round(160.4) = 160 and scaledW 150.
  const double right = roundEdge(double(tx) + double(scale) * double(src.width));
  const double bottom = roundEdge(double(ty) + double(scale) * double(src.height));
  const double scaledW = right - left, scaledH = bottom - top;
  // The visible part of it.
  const double clipL = std::max(left, 0.0), clipT = std::max(top, 0.0);
  const double clipR = std::min(right, double(dst.width)), clipB = std::min(bottom, double(dst.height));
  // The image must overlap dst and be at least one pixel in each dimension. A scale that rounds to
  // zero width draws nothing.
  const bool visible = clipR > clipL && clipB > clipT && scaledW >= 1 && scaledH >= 1;
  // When the image covers all of dst, every pixel is overwritten, so the background fill is
  // skipped.
  const bool coversAll =
      visible && clipL == 0 && clipT == 0 && clipR == double(dst.width) && clipB == double(dst.height);
  if (!coversAll) {
    // The fill comes first so that the image pixels land on top of it. A failed fill returns
    // before any drawing.
    if (int32_t s = imageFill(dst, background)) return s;
  }
  // With nothing visible, dst holds only the background, and that counts as success.
  if (!visible) return kImageNoError;
  // Keeps each scaled row's byte count (width * 4) within int for libyuv.
  if (scaledW > double(kMaxInt / 4) || scaledH > double(kMaxInt / 4)) return kImageInvalidParameter;

  // These are the offset of the visible part inside the scaled image and its size in dst pixels.
  // For example, left -30 gives clipL 0 and clipX 30.
  const int clipX = int(clipL - left), clipY = int(clipT - top);
  const int clipW = int(clipR - clipL), clipH = int(clipB - clipT);
  // At unchanged size, scaled pixels are source pixels, so the visible part is copied from the
  // same offset in src.
  if (scaledW == double(src.width) && scaledH == double(src.height)) {
    // No scaling: a copy of the visible rows.
    return fromLibyuv(libyuv::ARGBCopy(src.data + size_t(clipY) * src.rowBytes + size_t(clipX) * 4, int(src.rowBytes),
                                       dst.data + size_t(clipT) * dst.rowBytes + size_t(clipL) * 4, int(dst.rowBytes),
                                       clipW, clipH));
  }
  // libyuv addresses the clipped rectangle from the origin of the whole scaled
  // image, which may lie outside our buffer: it only ever writes inside the clip.
  const uintptr_t visibleStart =
      reinterpret_cast<uintptr_t>(dst.data) + size_t(clipT) * dst.rowBytes + size_t(clipL) * 4;
  // Steps back from the first visible pixel by the clip offset, to where the scaled image's
  // top-left pixel would sit in dst's row layout.
  const uintptr_t origin = visibleStart - uintptr_t(clipY) * dst.rowBytes - uintptr_t(clipX) * 4;
  // Passing the full scaled size together with the clip rectangle lets libyuv compute only the
  // visible pixels while sampling as if the whole image were scaled.
  return fromLibyuv(libyuv::ARGBScaleClip(src.data, int(src.rowBytes), int(src.width), int(src.height),
                                          reinterpret_cast<uint8_t*>(origin), int(dst.rowBytes), int(scaledW),
                                          int(scaledH), clipX, clipY, clipW, clipH, libyuv::kFilterBilinear));
}

// Resizes src to exactly fill dst with libyuv's box filter. When the proportions differ, the image
// is stretched rather than letterboxed.
int32_t imageScaleHighQuality(const ImageBuffer& src, const ImageBuffer& dst) {
  if (int32_t s = check(src)) return s;
  if (int32_t s = check(dst)) return s;
  return fromLibyuv(libyuv::ARGBScale(src.data, int(src.rowBytes), int(src.width), int(src.height), dst.data,
                                      int(dst.rowBytes), int(dst.width), int(dst.height), libyuv::kFilterBox));
}

// Allocates one contiguous block holding tightly packed Y, U and V planes, and returns null for
// zero or oversized dimensions. Chroma planes are half size rounded up, so 5x3 gives 3x2 chroma
// planes and 15 + 2 * 6 = 27 bytes.
std::unique_ptr<I420Image> I420Image::allocate(size_t width, size_t height) {
  if (width == 0 || height == 0 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension) {
    return nullptr;
  }
  std::unique_ptr<I420Image> image(new I420Image());
  const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  image->memory_.resize(width * height + 2 * cw * ch);
  I420Planes& p = image->planes_;
  p.width = width;
  p.height = height;
  // The plane pointers point into memory_, so they stay valid only while the image lives and
  // memory_ is not resized.
  p.y = image->memory_.data();
  p.u = p.y + width * height;
  p.v = p.u + cw * ch;
  p.strideY = width;
  p.strideU = p.strideV = cw;
  return image;
}

// The sizes must be equal. Chroma is subsampled over 2x2 blocks into the U and V planes.
int32_t convertBGRAToI420(const ImageBuffer& src, const I420Planes& dst) {
  if (int32_t s = check(src)) return s;
  if (int32_t s = check(dst)) return s;
  if (dst.width != src.width || dst.height != src.height) return kImageBufferSizeMismatch;
  return fromLibyuv(libyuv::ARGBToI420(src.data, int(src.rowBytes), dst.y, int(dst.strideY), dst.u, int(dst.strideU),
                                       dst.v, int(dst.strideV), int(src.width), int(src.height)));
}

// The reverse of convertBGRAToI420, with the same size rule. Each 2x2 block shares one chroma
// sample.
int32_t convertI420ToBGRA(const I420Planes& src, const ImageBuffer& dst) {
  if (int32_t s = check(src)) return s;
  if (int32_t s = check(dst)) return s;
  if (dst.width != src.width || dst.height != src.height) return kImageBufferSizeMismatch;
  return fromLibyuv(libyuv::I420ToARGB(src.y, int(src.strideY), src.u, int(src.strideU), src.v, int(src.strideV),
                                       dst.data, int(dst.rowBytes), int(dst.width), int(dst.height)));
}

// The snapshot's pixels are always 32-bit BGRA. A BGRA buffer is kept as given, ARGB and RGBA are
// byte-reordered into a new buffer, and planar input is converted with a YUV matrix. Any other
// format, a failed allocation or a failed conversion gives null.
ImageSnapshotRef ImageSnapshot::fromPixelBuffer(const PixelBufferRef& buffer) {
  if (!buffer) return nullptr;
  const uint32_t format = buffer->pixelFormat();
  if (format == kPixelFormat32BGRA) return ImageSnapshotRef(new ImageSnapshot(buffer));
  // Other non-planar formats are refused here, before any allocation.
  if (format != kPixelFormat32ARGB && format != kPixelFormat32RGBA && !buffer->isPlanar()) return nullptr;
  PixelBufferRef bgra = PixelBuffer::allocateForOverwrite(buffer->width(), buffer->height());
  if (!bgra) return nullptr;
  if (buffer->isPlanar()) {
    // In the picture's own colours, as the renderer's shader draws it.
    const libyuv::YuvConstants* constants = yuvConstants(buffer->ycbcrColor(), false);
    const auto plane = [&buffer](size_t i) { return buffer->baseAddressOfPlane(i); };
    const auto stride = [&buffer](size_t i) { return int(buffer->bytesPerRowOfPlane(i)); };
    const int w = int(buffer->width()), h = int(buffer->height());
    // NV12 keeps interleaved chroma in plane 1. Every other planar format is read as three-plane
    // I420.
    const int r = format == kPixelFormatNV12
                      ? libyuv::NV12ToARGBMatrix(plane(0), stride(0), plane(1), stride(1), bgra->baseAddress(),
                                                 int(bgra->bytesPerRow()), constants, w, h)
                      : libyuv::I420ToARGBMatrix(plane(0), stride(0), plane(1), stride(1), plane(2), stride(2),
                                                 bgra->baseAddress(), int(bgra->bytesPerRow()), constants, w, h);
    // On a failed conversion the new buffer is dropped and no snapshot is made.
    if (r != 0) return nullptr;
    return ImageSnapshotRef(new ImageSnapshot(std::move(bgra)));
  }
  // libyuv names formats by their 32-bit words: its "BGRA" is A, R, G, B in memory
  // (our 32ARGB), its "ABGR" is R, G, B, A (our RGBA), its "ARGB" is our BGRA.
  const auto convert = format == kPixelFormat32ARGB ? libyuv::BGRAToARGB : libyuv::ABGRToARGB;
  if (convert(buffer->baseAddress(), int(buffer->bytesPerRow()), bgra->baseAddress(), int(bgra->bytesPerRow()),
              int(buffer->width()), int(buffer->height())) != 0) {
    return nullptr;
  }
  return ImageSnapshotRef(new ImageSnapshot(std::move(bgra)));
}

// Encodes the pixels as PNG with libavcodec from RGB24, dropping alpha, and returns an empty
// vector on any failure. The steps run in order: allocate, configure, open the encoder, convert
// the pixels into the frame, send the frame, flush, then drain the packets.
std::vector<uint8_t> ImageSnapshot::pngData() const {
  std::vector<uint8_t> png;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return png;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  // ok gates each later stage, so a single cleanup at the end frees whatever was allocated.
  bool ok = ctx && frame && packet;
  if (ok) {
    ctx->width = int(width());
    ctx->height = int(height());
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    // avcodec_open2 refuses a video encoder that has no time base, even for a single frame.
    ctx->time_base = AVRational{1, 1};
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->format = AV_PIX_FMT_RGB24;
    // Alignment 0 lets the library choose the alignment, so linesize may exceed width * 3. That is
    // why the conversion writes with linesize[0].
    ok = avcodec_open2(ctx, codec, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0;
  }
  if (ok) {
    // libyuv's "RAW" is R, G, B in memory: PNG's order.
    ok = libyuv::ARGBToRAW(pixels_->baseAddress(), int(pixels_->bytesPerRow()), frame->data[0], frame->linesize[0],
                           ctx->width, ctx->height) == 0 &&
         avcodec_send_frame(ctx, frame) >= 0 && avcodec_send_frame(ctx, nullptr) >= 0;
  }
  // Sending a null frame puts the encoder into draining, so receive_packet yields every remaining
  // packet and then fails at end of stream, which ends the loop.
  while (ok && avcodec_receive_packet(ctx, packet) >= 0) {
    png.insert(png.end(), packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  // A failure part-way discards partial output, so callers see only empty or complete data.
  if (!ok) png.clear();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return png;
}

// Returns false if encoding gave nothing, the file cannot be opened, fewer bytes are written or
// fclose fails. fclose is checked because buffered data is flushed there.
bool ImageSnapshot::writePNG(const std::string& path) const {
  const std::vector<uint8_t> png = pngData();
  if (png.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // The file is closed even after a short write.
  return std::fclose(f) == 0 && written;
}

}  // namespace zorva::platform
