#pragma once

// GLKVideoPlayer: the renderer. It puts a video layer at the back of the
// application's view (so the application's own layers stay in front) and
// draws each frame into it, scaled to fit (letter- or pillarboxed) or to fill
// (cropped), on black. The view's GL view composes the layer on its render
// thread; renderImage() only hands the frame over and asks the view to draw,
// when the view is a window that is shown and has a size. Nothing else draws
// for each picture: an off-screen (headless) or hidden view shows the last
// picture when it composes next (a snapshot, display(), being shown again).
//
// Threads: prepareWithView() and stop() from the application's side;
// renderImage() from the stream player's present queue. The frame handed over
// and the content mode are under the layer's lock.

#include <atomic>
#include <memory>

#include <zorva/platform/Export.h>
#include <zorva/platform/Geometry.h>
#include <zorva/platform/ThreadAnnotations.h>
#include <zorva/platform/View.h>

#include "playback/VideoPlayer.h"

namespace zorva {

class ZORVA_EXPORT GLKVideoPlayer final : public VideoPlayer {
 public:
  GLKVideoPlayer();
  ~GLKVideoPlayer() override;

  void stop() override;
  bool prepareWithView(const std::shared_ptr<platform::View>& view) override;
  bool makeGLView(const std::shared_ptr<platform::View>& view);
  void renderImage(const platform::PixelBufferRef& image, platform::MediaTime presentationTime,
                   platform::MediaTime duration) override;
  void displayPreRollBuffer(ZORVSampleBufferPrerollBuffer*, const platform::MediaSampleRef&) override {}
  int64_t contentMode() const override { return contentMode_.load(); }
  void setContentMode(int64_t mode) override { contentMode_.store(mode); }
  platform::MediaTime currentVideoTime() const override;
  void setCurrentVideoTime(platform::MediaTime time) override;
  platform::MediaTime currentAbsTime() const override;
  void setCurrentAbsTime(platform::MediaTime time) override;

  // The layer the frames go to (null before prepareWithView and after stop).
  std::shared_ptr<platform::Layer> glView() const;

  // Where a source of size (sw, sh) lands in (0, 0, dw, dh): mode 1 fits, mode 2
  // fills, centred. Any other mode (logged), or an empty source, gives the zero
  // rectangle: nothing is drawn.
  static platform::Rect fitRect(const platform::Rect& source, const platform::Rect& destination, int64_t mode);

  class VideoLayer;

 private:
  std::atomic<int64_t> contentMode_{VideoPlayerContentModeScaleAspectFit};
  mutable platform::Mutex mutex_;
  std::shared_ptr<VideoLayer> layer_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<platform::View> view_ ZORVA_GUARDED_BY(mutex_);
  platform::MediaTime currentVideoTime_ ZORVA_GUARDED_BY(mutex_) = platform::MediaTime::zero();
  platform::MediaTime currentAbsTime_ ZORVA_GUARDED_BY(mutex_) = platform::MediaTime::zero();
};

}  // namespace zorva
