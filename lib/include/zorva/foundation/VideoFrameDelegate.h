#pragma once

// From a frame source (the capture manager) to the video device.

#include <memory>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>

namespace zorva {

class ZORVA_EXPORT VideoFrameDelegate {
 public:
  virtual ~VideoFrameDelegate();

  // One BGRA frame. The buffer is the caller's; keep a reference to use it after
  // the call.
  virtual void didOutputImageBuffer(const platform::PixelBufferRef& imageBuffer,
                                    platform::MediaTime framePresentationTime, platform::MediaTime frameDuration) = 0;
  // The camera was taken away, and came back.
  virtual void videoCaptureInterruptionStarted() = 0;
  virtual void videoCaptureInterruptionEnded() = 0;
  // The serial queue on which camera frames arrive.
  virtual void videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) = 0;
};

}  // namespace zorva
