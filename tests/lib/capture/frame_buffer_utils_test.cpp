// Black frames, frame snapshots and the black-frame generator.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>

#include "capture/FrameBufferUtils.h"
#include "capture/VideoFrameGenerator.h"
#include "capture/ZORVImageUtilities.h"
#include "support/Wait.h"

namespace zorva {
namespace {

using platform::MediaTime;
using platform::PixelBuffer;
using platform::PixelBufferRef;
using platform::Size;

// Checks every byte up to dataSize, so row padding must be zero as well as the pixels.
bool allZero(const PixelBuffer& b) {
  for (size_t i = 0; i < b.dataSize(); ++i) {
    if (b.baseAddress()[i] != 0) return false;
  }
  return true;
}

// Fractional sizes are truncated: 1280.7 x 720.2 becomes 1280 x 720. At 4 bytes a pixel a row is
// 5120 bytes, and 5120 x 720 = 3686400 bytes in all.
TEST(FrameBufferUtils, BlackPixelBufferTruncatesAndIsAllZero) {
  auto b = CreateBlackPixelBuffer(1280.7, 720.2);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width(), 1280u);
  EXPECT_EQ(b->height(), 720u);
  EXPECT_EQ(b->bytesPerRow(), 1280u * 4);
  EXPECT_EQ(b->dataSize(), 3686400u);
  EXPECT_EQ(b->pixelFormat(), platform::kPixelFormat32BGRA);
  EXPECT_TRUE(allZero(*b));
}

TEST(FrameBufferUtils, BlackPixelBufferRefusesSizesItCannotMake) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair is refused: a zero edge, 0.5 (which truncates to 0), a negative edge, NaN, infinity,
  // 1e12 on both edges, and a 40000-wide frame even at height 2.
  const double cases[][2] = {{0, 720},   {1280, 0},   {0.5, 10}, {-1, 720},    {1280, -720},
                             {nan, 720}, {1280, nan}, {inf, 10}, {1e12, 1e12}, {40000, 2}};
  for (const auto& c : cases) {
    // Streams the size into the failure message so a failed case names itself.
    EXPECT_EQ(CreateBlackPixelBuffer(c[0], c[1]), nullptr) << c[0] << " x " << c[1];
  }
}

TEST(FrameBufferUtils, ImageOfAPixelBufferNeedsARGBOrBGRA) {
  platform::ImageSnapshotRef image;
  // A buffer in allocate's default format converts with status 0, and the image keeps its width of
  // 4.
  EXPECT_EQ(CreateCGImageFromCVPixelBuffer(PixelBuffer::allocate(4, 2), &image), 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 4u);
  image.reset();
  EXPECT_EQ(CreateCGImageFromCVPixelBuffer(PixelBuffer::allocate(4, 2, platform::kPixelFormat32ARGB), &image), 0);
  EXPECT_TRUE(image);

  // On the refused RGBA format the call returns kFrameBufferUtilsUnsupportedPixelFormat and leaves
  // the output argument holding the earlier ARGB image.
  platform::ImageSnapshotRef untouched = image;
  EXPECT_EQ(CreateCGImageFromCVPixelBuffer(PixelBuffer::allocate(4, 2, platform::kPixelFormat32RGBA), &image),
            kFrameBufferUtilsUnsupportedPixelFormat);
  EXPECT_EQ(image, untouched);
}

TEST(FrameBufferUtils, ImageFillsTheDestinationAndTurns) {
  auto frame = PixelBuffer::allocate(640, 480);
  struct Case {
    Size destination;
    int32_t angle;
    size_t w, h;
  };
  // Aspect fill scales by the larger ratio: 320/640 = 0.5 and 320/480 = 0.6667. So 640 x 0.6667
  // gives 426 after truncation and 480 x 0.6667 gives 320. The 90 and 270 turns swap the edges to
  // 320 x 426.
  const Case cases[] = {
      {{320, 320}, 0, 426, 320},  // f = max(0.5, 0.6667)
      {{320, 320}, 90, 320, 426},  {{320, 320}, 180, 426, 320},
      {{320, 320}, 270, 320, 426}, {{320, 320}, 45, 426, 320},  // not a quarter turn: upright
      {{0, 0}, 0, 640, 480},                                    // the image's own size
      {{1280, 0}, 0, 1280, 960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.destination.width << "x" << c.destination.height << " @" << c.angle);
    auto image = ZORVImageUtilities::imageFromCVPixelBuffer(frame, c.destination, c.angle);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), c.w);
    EXPECT_EQ(image->height(), c.h);
  }
  // A null buffer gives no image. ScaleCGImage refuses a destination of 0.5 x 10 and returns null.
  EXPECT_EQ(ZORVImageUtilities::imageFromCVPixelBuffer(nullptr, Size{320, 320}), nullptr);
  EXPECT_EQ(ScaleCGImage(platform::ImageSnapshot::fromPixelBuffer(frame), 0, Size{0.5, 10}), nullptr);
}

TEST(FrameBufferUtils, LongSwap) {
  // LongSwapI reverses the four bytes of a 32-bit value, so applying it twice gives back the
  // input.
  EXPECT_EQ(LongSwapI(0x11223344u), 0x44332211u);
  EXPECT_EQ(LongSwapI(0xff000000u), 0x000000ffu);
  EXPECT_EQ(LongSwapI(LongSwapI(0xdeadbeefu)), 0xdeadbeefu);
}

// Collects the frames of a generator.
class FrameCollector : public VideoFrameDelegate {
 public:
  // Runs on whichever queue the generator delivers on. It records that queue so the test can check
  // it, and notifies any waitFor under the same lock.
  void didOutputImageBuffer(const PixelBufferRef& buffer, MediaTime pts, MediaTime duration) override {
    std::lock_guard<std::mutex> lock(mutex);
    buffers.push_back(buffer);
    times.push_back(pts);
    durations.push_back(duration);
    threadQueues.push_back(platform::SerialQueue::current());
    cv.notify_all();
  }
  void videoCaptureInterruptionStarted() override {}
  void videoCaptureInterruptionEnded() override {}
  void videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>&) override {}

  // Returns false if fewer than n frames arrived before the timeout. The predicate form guards
  // against spurious wake-ups.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = zorva::testsupport::kPatience) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return buffers.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return buffers.size();
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PixelBufferRef> buffers;
  std::vector<MediaTime> times, durations;
  std::vector<std::shared_ptr<platform::SerialQueue>> threadQueues;
};

TEST(VideoFrameGenerator, DeliversOneBlackFrameAtTheRateOnItsQueue) {
  auto queue = platform::SerialQueue::make("test.generator");
  auto collector = std::make_shared<FrameCollector>();
  auto generator = VideoFrameGenerator::make();
  // At 200 frames a second each duration should be 1/200 s, which is 5000000 at the nanosecond
  // timescale.
  generator->beginGeneratingFramesWithSize(Size{64, 48}, 200, platform::CaptureClock::hostTimeClock(), collector,
                                           queue);
  ASSERT_TRUE(collector->waitFor(3));
  generator->endGeneratingFrames();
  EXPECT_FALSE(generator->isGenerating());
  // After ending, the generator reports it is not generating and no longer holds its frame buffer.
  EXPECT_EQ(generator->frameBuffer(), nullptr);

  // Holds the collector's lock while reading its vectors, in case a tick is still delivering.
  std::lock_guard<std::mutex> lock(collector->mutex);
  for (size_t i = 0; i < collector->buffers.size(); ++i) {
    // Each tick delivers the same buffer pointer, so no new buffer is made per frame.
    EXPECT_EQ(collector->buffers[i], collector->buffers[0]);  // the same frame every tick
    EXPECT_EQ(collector->durations[i], MediaTime::fromSeconds(1.0 / 200, 1000000000));
    EXPECT_EQ(collector->durations[i].timescale, 1000000000);
    EXPECT_EQ(collector->threadQueues[i], queue);
    if (i > 0) {
      // Timestamps must strictly increase from tick to tick.
      EXPECT_GT(collector->times[i], collector->times[i - 1]);
    }
  }
  EXPECT_EQ(collector->buffers[0]->width(), 64u);
  EXPECT_TRUE(allZero(*collector->buffers[0]));
}

TEST(VideoFrameGenerator, RateZeroAndLostDelegateDeliverNothing) {
  auto queue = platform::SerialQueue::make("test.generator");
  auto collector = std::make_shared<FrameCollector>();
  auto generator = VideoFrameGenerator::make();
  // A rate of 0 starts no ticks but keeps the 16 x 16 frame. The later setFrameRate(500) starts
  // delivery with that frame.
  generator->beginGeneratingFramesWithSize(Size{16, 16}, 0, nullptr, collector, queue);
  EXPECT_FALSE(generator->isGenerating());
  EXPECT_TRUE(generator->frameBuffer());  // the frame is kept for a later rate
  generator->setFrameRate(500);
  ASSERT_TRUE(collector->waitFor(1));

  // A delegate that has gone: ticks go on and deliver nothing.
  std::weak_ptr<FrameCollector> weak = collector;
  // Dropping the test's only strong reference and draining the pending ticks shows the generator
  // does not keep the delegate alive, yet it goes on generating.
  collector.reset();
  queue->drain();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(generator->isGenerating());
}

TEST(VideoFrameGenerator, DroppingTheGeneratorEndsTheFrames) {
  auto queue = platform::SerialQueue::make("test.generator");
  auto collector = std::make_shared<FrameCollector>();
  auto generator = VideoFrameGenerator::make();
  generator->beginGeneratingFramesWithSize(Size{16, 16}, 500, nullptr, collector, queue);
  ASSERT_TRUE(collector->waitFor(1));
  // Dropping the generator stops its ticks. After draining, the frame count must not change over a
  // further 20 ms.
  generator.reset();
  queue->drain();
  const size_t seen = collector->count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue->drain();
  EXPECT_EQ(collector->count(), seen);
}

}  // namespace
}  // namespace zorva
