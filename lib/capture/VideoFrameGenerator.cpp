/*
 * Delivers one prebuilt black pixel buffer to a delegate on a repeating timer, stamping each
 * delivery with a capture clock time and a one-frame duration. beginGeneratingFramesWithSize
 * stores the frame, clock, weak delegate and queue under mutex_ and hands the rate to
 * setupFrameTimer, which replaces any running timer; setFrameRate goes through the same path. Each
 * tick calls frameTimerDidFire, which copies the shared state under the lock and calls the
 * delegate after releasing it. endGeneratingFrames, also run by the destructor, drops the timer
 * and the frame, so a late tick delivers nothing.
 */
#include "capture/VideoFrameGenerator.h"

#include <chrono>

#include "capture/FrameBufferUtils.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {
// Timescale for each frame's duration, so durations are counted in nanoseconds: at 30 fps one
// frame is about 33,333,333 units.
constexpr int32_t kNanosecondTimescale = 1000000000;
}

std::shared_ptr<VideoFrameGenerator> VideoFrameGenerator::make() {
  return std::shared_ptr<VideoFrameGenerator>(new VideoFrameGenerator());
}

VideoFrameGenerator::~VideoFrameGenerator() { endGeneratingFrames(); }

void VideoFrameGenerator::beginGeneratingFramesWithSize(platform::Size size, uint64_t frameRate,
                                                        std::shared_ptr<const platform::CaptureClock> clock,
                                                        std::weak_ptr<VideoFrameDelegate> delegate,
                                                        std::shared_ptr<platform::SerialQueue> queue) {
  ZORV_LOG_VERBOSE("beginGeneratingFramesWithSize %.0fx%.0f frameRate %llu", size.width, size.height,
                   static_cast<unsigned long long>(frameRate));
  if (!queue) queue = platform::SerialQueue::current();
  if (!queue) queue = platform::mainQueue();
  // The buffer is made before mutex_ is taken, so the allocation does not run while the lock is
  // held.
  auto frame = CreateBlackPixelBuffer(size.width, size.height);
  platform::MutexLock lock(mutex_);
  frameBuffer_ = std::move(frame);
  masterClock_ = std::move(clock);
  videoFrameDelegate_ = std::move(delegate);
  queue_ = std::move(queue);
  frameRate_ = frameRate;
  setupFrameTimer(frameRate);
}

void VideoFrameGenerator::setFrameRate(uint64_t frameRate) {
  platform::MutexLock lock(mutex_);
  frameRate_ = frameRate;
  setupFrameTimer(frameRate);
}

uint64_t VideoFrameGenerator::frameRate() const {
  platform::MutexLock lock(mutex_);
  return frameRate_;
}

void VideoFrameGenerator::setupFrameTimer(uint64_t frameRate) {
  // Any earlier timer is invalidated first, so two timers never tick for the same generator.
  if (frameTimer_) {
    frameTimer_->invalidate();
    frameTimer_.reset();
  }
  // A rate of 0 leaves no timer, so isGenerating reports false until a nonzero rate is set.
  if (frameRate == 0) return;
  // setFrameRate can reach here before beginGeneratingFramesWithSize has stored a queue; the main
  // queue is then used.
  if (!queue_) queue_ = platform::mainQueue();
  // Tick interval in whole nanoseconds, truncated: 30 fps gives 1e9 / 30 = 33,333,333 ns.
  const auto interval = std::chrono::nanoseconds(int64_t(1e9 / double(frameRate)));
  // The timer owns this lambda and the generator owns the timer, so capturing a strong pointer
  // would form a cycle and the destructor would never run.
  std::weak_ptr<VideoFrameGenerator> weak = weak_from_this();
  frameTimer_ = platform::Timer::make(
      queue_, interval,
      [weak] {
        if (auto self = weak.lock()) self->frameTimerDidFire();
      },
      /*repeats=*/true);
  frameTimer_->start();
}

void VideoFrameGenerator::endGeneratingFrames() {
  std::shared_ptr<platform::Timer> timer;
  {
    platform::MutexLock lock(mutex_);
    timer = std::move(frameTimer_);
    frameTimer_.reset();
    frameBuffer_.reset();
  }
  // After this, a tick already queued finds frameBuffer_ null at the check below and returns
  // without calling the delegate.
  if (timer) timer->invalidate();
}

platform::PixelBufferRef VideoFrameGenerator::frameBuffer() const {
  platform::MutexLock lock(mutex_);
  return frameBuffer_;
}

bool VideoFrameGenerator::isGenerating() const {
  platform::MutexLock lock(mutex_);
  return frameTimer_ != nullptr;
}

void VideoFrameGenerator::frameTimerDidFire() {
  std::shared_ptr<VideoFrameDelegate> delegate;
  platform::PixelBufferRef frame;
  platform::MediaTime now = platform::MediaTime::invalid();
  platform::MediaTime duration = platform::MediaTime::invalid();
  {
    platform::MutexLock lock(mutex_);
    delegate = videoFrameDelegate_.lock();
    // Nothing is delivered when the delegate is gone, no frame exists, or the rate is 0.
    if (!delegate || !frameBuffer_ || frameRate_ == 0) return;
    frame = frameBuffer_;
    // Without a session clock the host time clock stamps the frame.
    now = masterClock_ ? masterClock_->time() : platform::CaptureClock::hostTimeClock()->time();
    duration = platform::MediaTime::fromSeconds(1.0 / double(frameRate_), kNanosecondTimescale);
  }
  // The delegate runs after the lock is released, so its work never happens while mutex_ is held.
  delegate->didOutputImageBuffer(frame, now, duration);
}

}  // namespace zorva
