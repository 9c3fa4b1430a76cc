#pragma once

// Keeps a broadcast fed while the camera is away: one black frame of the
// broadcast size, delivered at the frame rate to a VideoFrameDelegate and
// stamped with the capture session's clock.
//
//   auto generator = VideoFrameGenerator::make();
//   generator->beginGeneratingFramesWithSize({1280, 720}, 30, session->masterClock(), device, captureQueue);
//   ...
//   generator->endGeneratingFrames();
//
// The timer runs on the queue given (by default the queue the caller runs on,
// else the main queue), so the delegate gets every frame on that queue. The
// timer refers to the generator weakly: dropping the generator ends the frames.
// Every operation may be called from any thread.

#include <cstdint>
#include <memory>

#include <zorva/platform/CaptureSession.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/Timer.h>

#include "zorva/foundation/VideoFrameDelegate.h"

namespace zorva {

class ZORVA_EXPORT VideoFrameGenerator : public std::enable_shared_from_this<VideoFrameGenerator> {
 public:
  // No clock, no frame, no timer.
  static std::shared_ptr<VideoFrameGenerator> make();
  ~VideoFrameGenerator();
  VideoFrameGenerator(const VideoFrameGenerator&) = delete;
  VideoFrameGenerator& operator=(const VideoFrameGenerator&) = delete;

  // Makes the black frame of the size, keeps the clock and the delegate (weakly)
  // and starts the timer at the rate (none for 0). A size that cannot be made
  // leaves no frame: the timer then runs and delivers nothing.
  void beginGeneratingFramesWithSize(platform::Size size, uint64_t frameRate,
                                     std::shared_ptr<const platform::CaptureClock> clock,
                                     std::weak_ptr<VideoFrameDelegate> delegate,
                                     std::shared_ptr<platform::SerialQueue> queue = nullptr);

  // Stores the rate and restarts the timer at it (stopped for 0).
  void setFrameRate(uint64_t frameRate);
  uint64_t frameRate() const;

  // Stops the timer and drops the frame.
  void endGeneratingFrames();

  // The frame each tick delivers (null when none).
  platform::PixelBufferRef frameBuffer() const;
  bool isGenerating() const;

 private:
  VideoFrameGenerator() = default;
  void setupFrameTimer(uint64_t frameRate) ZORVA_REQUIRES(mutex_);
  void frameTimerDidFire();

  mutable platform::Mutex mutex_;
  std::shared_ptr<const platform::CaptureClock> masterClock_ ZORVA_GUARDED_BY(mutex_);
  uint64_t frameRate_ ZORVA_GUARDED_BY(mutex_) = 0;
  platform::PixelBufferRef frameBuffer_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<platform::Timer> frameTimer_ ZORVA_GUARDED_BY(mutex_);
  std::shared_ptr<platform::SerialQueue> queue_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<VideoFrameDelegate> videoFrameDelegate_ ZORVA_GUARDED_BY(mutex_);
};

}  // namespace zorva
