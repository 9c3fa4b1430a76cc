#pragma once

// VideoPlayer: how the stream player draws decoded frames, through whichever
// renderer VideoPlayerFactory makes.
//
// prepareWithView() and stop() come from the application's side; renderImage()
// from the stream player's present queue, one frame at a time.

#include <cstdint>
#include <memory>

#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>

namespace zorva {

namespace platform {
class View;
}

class ZORVSampleBufferPrerollBuffer;

// How a frame is placed in the view.
enum VideoPlayerContentMode : int64_t {
  VideoPlayerContentModeScaleAspectFit = 1,
  VideoPlayerContentModeScaleAspectFill = 2,
};

class ZORVA_EXPORT VideoPlayer {
 public:
  virtual ~VideoPlayer();
  // Takes the renderer's picture out of the view.
  virtual void stop() = 0;
  // Builds the drawing surface in the view; true on success.
  virtual bool prepareWithView(const std::shared_ptr<platform::View>& view) = 0;
  virtual void renderImage(const platform::PixelBufferRef& image, platform::MediaTime presentationTime,
                           platform::MediaTime duration) = 0;
  virtual void displayPreRollBuffer(ZORVSampleBufferPrerollBuffer* buffer, const platform::MediaSampleRef& sample) = 0;
  virtual int64_t contentMode() const = 0;
  virtual void setContentMode(int64_t mode) = 0;
  virtual platform::MediaTime currentVideoTime() const = 0;
  virtual void setCurrentVideoTime(platform::MediaTime time) = 0;
  virtual platform::MediaTime currentAbsTime() const = 0;
  virtual void setCurrentAbsTime(platform::MediaTime time) = 0;
};

}  // namespace zorva
