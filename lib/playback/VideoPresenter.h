#pragma once

// VideoPresenter: the stream player's picture side, on a queue of its own.
//
// Compressed samples from the read queue wait in the video preroll buffer; the
// poll takes them out one at a time and decodes them while fewer than
// kMostDecodedPicturesWaiting wait decoded (a preroll or a burst waits
// compressed), the decoder's output waits in the display buffer in
// presentation order, and each display tick shows at most one picture, in step
// with the audio clock (or by the pictures' own durations while there is no
// moving clock), letting go unshown the pictures the clock has left more than
// a frame behind. Behind the clock the poll decodes what is late at once, and
// more than kSkipToKeyFrameNanos behind it goes on from a key frame. Until
// the first key frame is on screen nothing before it is shown; when that key
// frame never comes back from the decoder, the next key frame starts the
// picture.
//
//   receiveSample (read queue) -> video preroll -> poll -> decoder
//     -> display buffer -> display tick -> renderer
//
// Threads:
// - present queue (queue()): the poll, the decoder (created, used and torn
//   down there), the decoder's output, every display tick and the display pop.
//   Its state is guarded by onPresentQueue_;
// - read queue: receiveSample() and setFormat();
// - any thread: the settings, the figures, setRenderer(), the audio clock and
//   stop(), which runs its cleanup on the present queue and waits for it.
//
// Time inside is int64 nanoseconds of presentation time (or of display-link
// time for the tick's own bookkeeping); seconds appear only in the settings
// and the figures handed out.
//
// The owner (the stream player) answers for the play's session through the
// delegate: whether the play is on, its state and the reports, the error that
// ends it, the bytes received and the audio side.

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include <zorva/platform/DecompressionSession.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/QueueChecker.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "playback/VideoPlayer.h"
#include "playback/ZORVSampleBufferPrerollBuffer.h"
#include "playback/ZORVSampleDisplayBuffer.h"
#include "zorva/foundation/ZORVPlayerStatus.h"

namespace zorva {

class ZORVA_EXPORT VideoPresenterDelegate {
 public:
  virtual ~VideoPresenterDelegate();
  // The play is on: connected and not stopped. The poll and the decoder work
  // only then.
  virtual bool presenterIsPlaying() const = 0;
  // The application is in the background: the decoder's session may be gone.
  virtual bool presenterIsBackgrounded() const = 0;
  virtual ZORVPlayerState presenterPlayState() const = 0;
  // Reports the state, unless the play was stopped meanwhile.
  virtual void presenterReportsState(ZORVPlayerState state) = 0;
  // The decoder cannot go on: the play is no longer on, and it ends with an
  // error. Called on the present queue; the stop that follows must run
  // elsewhere, since it waits for that queue.
  virtual void presenterFailed() = 0;
  // Bytes the play has received so far, for the bitrate report.
  virtual uint64_t presenterBytesReceived() const = 0;
  // The poll took a sample out of the preroll (under its lock).
  virtual void presenterDidPoll() = 0;
  // A picture went to the renderer.
  virtual void presenterDidShowPicture() = 0;
};

class ZORVA_EXPORT VideoPresenter final : public ZORVSampleBufferPrerollBufferDelegate,
                                          public ZORVSampleDisplayBufferDelegate,
                                          public std::enable_shared_from_this<VideoPresenter> {
 public:
  static std::shared_ptr<VideoPresenter> make(std::weak_ptr<VideoPresenterDelegate> delegate);
  ~VideoPresenter() override;
  VideoPresenter(const VideoPresenter&) = delete;
  VideoPresenter& operator=(const VideoPresenter&) = delete;

  // The present queue: display ticks are to run on it.
  const std::shared_ptr<platform::SerialQueue>& queue() const { return presentationQueue_; }

  // --- read queue ---
  // A sample from the stream; frameType 1 is a key frame.
  void receiveSample(const platform::MediaSampleRef& sample, uint32_t frameType);
  // The stream's video format, for samples that come without one. Samples
  // carry their own: the decode of the first sample of a format (a key frame
  // when one is already decoding) makes the decoder for it.
  void setFormat(const platform::VideoFormatDescriptionRef& format);

  // --- any thread ---
  // Starts the poll of the preroll buffer on the present queue.
  void startPolling();
  // Lets the decoder go, with what it still owes (coming back from the
  // background); the next sample makes a new one.
  void recreateDecoder();
  // Tears the decoder down and empties the buffers on the present queue, and
  // resets the figures; returns when done.
  void stop();
  // The renderer pictures go to; returns the one it replaces.
  std::shared_ptr<VideoPlayer> setRenderer(std::shared_ptr<VideoPlayer> renderer);
  std::shared_ptr<VideoPlayer> renderer() const;
  // The audio clock: the presentation time the audio output has played.
  void setAudioClock(platform::MediaTime time);
  // Forgets that the stream has video (the application went to the background).
  void forgetVideo() { haveVideo_.store(false); }
  bool hasVideo() const { return haveVideo_.load(); }

  void setPrerollDuration(double seconds) { prerollDuration_.store(seconds); }
  double prerollDuration() const { return prerollDuration_.load(); }
  bool prerollCompleted() const { return preRollCompleted_.load(); }
  void setSyncOffset(float seconds) { syncOffset_.store(seconds); }
  float syncOffset() const { return syncOffset_.load(); }
  void setCaptureLastRenderedFrame(bool capture) { captureLastRenderedFrame_.store(capture); }
  bool captureLastRenderedFrame() const { return captureLastRenderedFrame_.load(); }

  // Figures (see QVEPlayer). The last picture shown, in BGRA.
  platform::PixelBufferRef lastRenderedImage() const;

  // The last picture shown and its BGRA copy for lastRenderedImage(), made
  // when asked (once for each picture) outside the lock the display takes for
  // every picture, so two callers may convert at once. A copy is kept only
  // while the picture it was made from is still the one shown: a caller whose
  // picture a newer one replaced meanwhile does not put its copy over the
  // newer picture's. Not locked itself.
  class LastPicture {
   public:
    // A newer picture lets go of the copy of the one it replaces, and of that picture.
    void setShown(platform::PixelBufferRef picture) {
      if (picture != shown_) copy_.reset();
      shown_ = std::move(picture);
    }
    const platform::PixelBufferRef& shown() const { return shown_; }
    // The copy of the picture shown, or null when none is kept for it.
    const platform::PixelBufferRef& copy() const { return copy_; }
    // Keeps `copy`, made from `picture`, if `picture` is still the one shown.
    void keepCopy(const platform::PixelBufferRef& picture, platform::PixelBufferRef copy) {
      if (!picture || picture != shown_) return;
      copy_ = std::move(copy);
    }

   private:
    platform::PixelBufferRef shown_;
    // Made from shown_; null while none is made of it.
    platform::PixelBufferRef copy_;
  };
  uint32_t currentBPS() const { return currentBPS_.load(); }
  uint64_t framesRendered() const { return framesRendered_.load(); }
  uint64_t framesDropped() const { return framesDropped_.load(); }
  double audioClockSeconds() const { return double(latestAudioRenderNanos_.load()) / 1e9; }
  double lastRenderedVideoSeconds() const { return double(lastRenderedVideoBufferNanos_.load()) / 1e9; }
  double currentDrift() const { return double(currentDriftNanos_.load()) / 1e9; }
  double bufferedVideoSeconds() const;

  // Pictures decoded ahead of the display at most; the rest of the stream waits
  // compressed, so a preroll, a burst or a backlog costs the stream's bitrate in
  // memory, not decoded pictures.
  static constexpr uint32_t kMostDecodedPicturesWaiting = 8;
  // Video this far behind the audio clock skips to a key frame.
  static constexpr int64_t kSkipToKeyFrameNanos = 1'000'000'000;
  // A picture is late when it is more than a frame behind the audio clock (less
  // the sync offset); a picture ahead of the clock never is.
  static bool isLate(int64_t pictureNanos, int64_t clockNanos, int64_t syncOffsetNanos, int64_t frameNanos) {
    return pictureNanos < clockNanos - syncOffsetNanos - frameNanos;
  }
  // Decoded pictures waiting for the display, and pictures waiting compressed
  // for the decoder.
  uint32_t decodedPicturesWaiting() const { return displayBuffer_->sampleCount(); }
  uint32_t compressedPicturesWaiting() const { return videoPreroll_->sampleCount(); }

  // One display tick at the link's timestamp in seconds (present queue).
  void displayRefreshTimestamp(double timestamp);

  // --- buffer delegates (present queue) ---
  bool prerollBuffer(ZORVSampleBufferPrerollBuffer& buffer, const platform::MediaSampleRef& sample) override;
  bool displayBuffer(ZORVSampleDisplayBuffer& buffer, const platform::MediaSampleRef& sample) override;

 private:
  explicit VideoPresenter(std::weak_ptr<VideoPresenterDelegate> delegate);

  bool isPlaying() const;
  void fail();
  void reportState(ZORVPlayerState state);
  // What a decoder let go of still owes: the pictures still on their way come
  // out of it and are shown (a format that changes), or are let go (a stop,
  // coming back from the background).
  enum class OwedPictures { Shown, LetGo };
  // Tears the decoder down and forgets its format.
  void releaseDecoder(OwedPictures owed) ZORVA_REQUIRES(onPresentQueue_);
  // Makes the decoder for the format, after the one it replaces has given out
  // what it still owed.
  void videoDecompressorCreate(const platform::VideoFormatDescriptionRef& format) ZORVA_REQUIRES(onPresentQueue_);
  void pollVideo() ZORVA_REQUIRES(onPresentQueue_);
  void decodeImage(const platform::MediaSampleRef& sample) ZORVA_REQUIRES(onPresentQueue_);
  void displayImage(const platform::PixelBufferRef& image, platform::MediaTime presentationTime,
                    platform::MediaTime duration) ZORVA_REQUIRES(onPresentQueue_);
  void applyVideoBufferingRule(uint32_t total, uint32_t displayCount, uint32_t prerollCount)
      ZORVA_REQUIRES(onPresentQueue_);
  // Lets go, unshown, the frames the audio clock has left behind.
  void skipLateFrames(int64_t clockNanos) ZORVA_REQUIRES(onPresentQueue_);
  // The audio clock (nanoseconds) while it paces the pictures, else 0; the
  // second form for a clock value already read.
  int64_t pacingClockNanos() const ZORVA_REQUIRES(onPresentQueue_);
  int64_t pacingClockNanos(int64_t clockNanos) const ZORVA_REQUIRES(onPresentQueue_);
  // Far behind the clock: the compressed samples before the key frame to go on
  // from are let go. Under the preroll's lock.
  void skipToKeyFrameIfBehind() ZORVA_REQUIRES(onPresentQueue_);
  // The pictures' duration, or a default before a sample has told it.
  int64_t frameNanos() const;
  // Tears the decoder down (after what it still owed), empties both buffers and
  // sets the figures, the sync offset and the tick's bookkeeping back to their start.
  void cleanup() ZORVA_REQUIRES(onPresentQueue_);

  const std::weak_ptr<VideoPresenterDelegate> delegate_;
  const std::shared_ptr<platform::SerialQueue> presentationQueue_;
  // Code on the present queue says so with ZORVA_RUN_ON(onPresentQueue_).
  platform::QueueChecker onPresentQueue_{*presentationQueue_};
  const std::shared_ptr<ZORVSampleBufferPrerollBuffer> videoPreroll_;
  const std::shared_ptr<ZORVSampleDisplayBuffer> displayBuffer_;

  // Settings.
  std::atomic<double> prerollDuration_{0.0};
  std::atomic<float> syncOffset_{0.0f};
  std::atomic<bool> captureLastRenderedFrame_{false};

  // Objects the application's side reaches: pointers under objectsMutex_.
  mutable platform::Mutex objectsMutex_;
  std::shared_ptr<VideoPlayer> videoPlayer_ ZORVA_GUARDED_BY(objectsMutex_);
  platform::VideoFormatDescriptionRef videoFormat_ ZORVA_GUARDED_BY(objectsMutex_);
  mutable LastPicture lastRendered_ ZORVA_GUARDED_BY(objectsMutex_);

  // Present queue. Tick times are display-link time.
  platform::DecompressionSessionRef decompressionSession_ ZORVA_GUARDED_BY(onPresentQueue_);
  // The format the session decodes.
  platform::VideoFormatDescriptionRef decoderFormat_ ZORVA_GUARDED_BY(onPresentQueue_);
  int64_t previousTickNanos_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;
  bool nextDeltaTimeZero_ ZORVA_GUARDED_BY(onPresentQueue_) = true;
  // Tick time since the play started (the preroll wait).
  int64_t sinceStartNanos_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;
  // Tick time since the last bitrate report, and since the play started.
  int64_t sinceBitrateReportNanos_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;
  int64_t bitrateTimeNanos_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;
  // Tick time since a frame left the display buffer.
  int64_t sinceShownNanos_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;
  uint32_t shownWhileBuffering_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;
  // Display-tick bookkeeping of the audio clock: its value at the last tick and
  // tick time since it last moved (it stands still when the sound stops).
  int64_t audioClockSeenNanos_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;
  int64_t sinceAudioClockMovedNanos_ ZORVA_GUARDED_BY(onPresentQueue_) = 0;

  // Shared with the read queue, the decoder's thread and the figures' readers.
  std::atomic<uint64_t> decoderGeneration_{0};
  std::atomic<bool> haveVideo_{false};
  std::atomic<bool> preRollCompleted_{false};
  std::atomic<uint32_t> currentBPS_{0};
  // The first sample's duration (0 before it), and the tick time left until
  // the next picture while pictures are paced by it.
  std::atomic<int64_t> frameDurationNanos_{0};
  std::atomic<int64_t> timeTillPollNanos_{0};
  // Presentation time of the first key frame; kNoTime before it.
  static constexpr int64_t kNoTime = INT64_MIN;
  std::atomic<int64_t> firstKeyFrameNanos_{kNoTime};
  std::atomic<bool> firstKeyFrameShown_{false};
  // The key frames received while none was shown yet: when the first one
  // never reaches the display (its decode failed), the next of them that does
  // starts the picture.
  // Taken inside the video preroll's lock (receiveSample), never around it.
  platform::Mutex keyFramesMutex_;
  std::vector<int64_t> keyFramesNotYetShown_ ZORVA_GUARDED_BY(keyFramesMutex_);
  std::atomic<bool> shownEnoughWhileBuffering_{false};  // set by the display, applied by the tick
  std::atomic<int64_t> lastRenderedVideoBufferNanos_{0};
  std::atomic<int64_t> latestAudioRenderNanos_{0};  // the audio clock
  std::atomic<int64_t> currentDriftNanos_{0};
  std::atomic<uint64_t> framesRendered_{0};
  std::atomic<uint64_t> framesDropped_{0};
};

}  // namespace zorva
