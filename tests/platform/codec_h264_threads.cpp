// Closing a codec session while other threads still use it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/DecompressionSession.h>

namespace zorva::platform {
namespace {

// Both tests encode and decode frames of this size.
constexpr int kW = 160;
constexpr int kH = 128;

TEST(H264SessionThreads, InvalidateWhileAnotherThreadEncodes) {
  // Each round sleeps 10 ms longer than the one before (20, 30 … 60 ms), so invalidate lands at a
  // different point of the feeder's loop.
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> closed{false};
    std::atomic<int> lateCallbacks{0};
    std::atomic<int> samples{0};
    auto enc = CompressionSession::create(kW, kH, [&](int32_t, uint32_t, const MediaSampleRef& s) {
      // closed becomes true only after invalidate has returned, so any callback counted here ran
      // after the session was closed, and the test requires there to be none.
      if (closed) ++lateCallbacks;
      if (s) ++samples;
    });
    ASSERT_TRUE(enc);
    auto frame = PixelBuffer::allocate(kW, kH);
    std::atomic<bool> refused{false};
    std::thread feeder([&] {
      // The feeder stops after 1000 frames or at the first kVTInvalidSessionErr, so it ends soon
      // after the session starts refusing work.
      for (int i = 0; i < 1000 && !refused; ++i) {
        int32_t s = enc->encodeFrame(frame, MediaTime::make(i, 30), MediaTime::make(1, 30));
        if (s == kVTInvalidSessionErr) refused = true;
        // The bit rate changes on every seventh frame (i = 0, 7, 14 …), so property writes race
        // invalidate as well as encodes.
        if (i % 7 == 0) enc->setAverageBitRate(200'000 + i * 100);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 10));
    enc->invalidate();
    closed = true;
    feeder.join();
    EXPECT_EQ(lateCallbacks.load(), 0);
    // The session is released only after the join, so the feeder never calls into a destroyed
    // session.
    enc.reset();
  }
}

TEST(H264SessionThreads, InvalidateWhileAsynchronousDecodesAreQueued) {
  // One key frame to decode over and over.
  std::vector<MediaSampleRef> encoded;
  {
    auto enc = CompressionSession::create(kW, kH, [&](int32_t, uint32_t, const MediaSampleRef& s) {
      if (s) encoded.push_back(s);
    });
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->encodeFrame(PixelBuffer::allocate(kW, kH), MediaTime::make(0, 30), MediaTime::make(1, 30)),
              kVTNoErr);
    // The frame is flushed before invalidate so that the single key frame reaches encoded; the
    // ASSERT below requires exactly one sample.
    enc->completeFrames();
    enc->invalidate();
  }
  ASSERT_EQ(encoded.size(), 1u);
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> closed{false};
    std::atomic<int> lateCallbacks{0};
    auto dec = DecompressionSession::create(encoded[0]->videoFormatDescription(),
                                            [&](int32_t, uint32_t, const PixelBufferRef&, MediaTime, MediaTime) {
                                              if (closed) ++lateCallbacks;
                                            });
    ASSERT_TRUE(dec);
    std::thread feeder([&] {
      for (int i = 0; i < 500; ++i) {
        if (dec->decodeFrame(encoded[0], kVTDecodeFrameEnableAsynchronousDecompression) == kVTInvalidSessionErr) {
          break;
        }
      }
    });
    // The waiter blocks on queued asynchronous frames while invalidate runs; the join below can
    // only return if invalidate releases that wait.
    std::thread waiter([&] { dec->waitForAsynchronousFrames(); });
    // Sleeps of 5, 10 … 25 ms vary how many decodes are still queued when invalidate is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 5));
    dec->invalidate();
    closed = true;
    feeder.join();
    waiter.join();
    EXPECT_EQ(lateCallbacks.load(), 0);
  }
}

}  // namespace
}  // namespace zorva::platform
