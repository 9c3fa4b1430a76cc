#include "playback/VideoPresenter.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include <zorva/platform/FrameTrace.h>
#include <zorva/platform/ImageOps.h>
#include <zorva/platform/NotificationCenter.h>

#include "foundation/WeakTask.h"
#include "zorva/foundation/ZORVLogger.h"
#include "zorva/foundation/ZORVNotifications.h"

namespace zorva {

using namespace platform;

namespace {

constexpr uint32_t kVideoHighMark = 6;
constexpr uint32_t kVideoLowMark = 0;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The video poll never runs more often than this (no spinning before the
// first sample, or on a stream without video).
constexpr int64_t kMinPollDelayNanos = 5'000'000;
// Video has run dry when nothing was shown for this long with both buffers empty.
constexpr int64_t kStarvedNanos = kNanosPerSecond / 2;
// Frame duration assumed for late-frame skipping before a sample has told it.
constexpr int64_t kDefaultFrameNanos = kNanosPerSecond / 30;
// The audio clock paces video only while it moves: when it has stood still
// this long (the stream's sound stopped or stalled while its pictures go on),
// pictures are paced by their duration, as on a stream without sound, until
// the clock moves again.
constexpr int64_t kAudioClockStallNanos = kNanosPerSecond;
// Tick time between two bitrate reports.
constexpr int64_t kBitrateReportNanos = 3 * kNanosPerSecond;

int64_t secondsToNanos(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return static_cast<int64_t>(std::llround(seconds * 1e9));
}

// An invalid or indefinite time counts as 0.
int64_t toNanos(MediaTime t) { return t.isNumeric() ? secondsToNanos(t.seconds()) : 0; }

}  // namespace

VideoPresenterDelegate::~VideoPresenterDelegate() = default;

std::shared_ptr<VideoPresenter> VideoPresenter::make(std::weak_ptr<VideoPresenterDelegate> delegate) {
  std::shared_ptr<VideoPresenter> presenter(new VideoPresenter(std::move(delegate)));
  presenter->videoPreroll_->setDelegate(std::static_pointer_cast<ZORVSampleBufferPrerollBufferDelegate>(presenter));
  presenter->displayBuffer_->setDelegate(std::static_pointer_cast<ZORVSampleDisplayBufferDelegate>(presenter));
  return presenter;
}

VideoPresenter::VideoPresenter(std::weak_ptr<VideoPresenterDelegate> delegate)
    : delegate_(std::move(delegate)),
      presentationQueue_(SerialQueue::make("present")),
      videoPreroll_(std::make_shared<ZORVSampleBufferPrerollBuffer>("video")),
      displayBuffer_(std::make_shared<ZORVSampleDisplayBuffer>("videoRender")) {}

VideoPresenter::~VideoPresenter() = default;

// --- the owner ------------------------------------------------------------------

bool VideoPresenter::isPlaying() const {
  auto delegate = delegate_.lock();
  return delegate && delegate->presenterIsPlaying();
}

void VideoPresenter::fail() {
  if (auto delegate = delegate_.lock()) delegate->presenterFailed();
}

void VideoPresenter::reportState(ZORVPlayerState state) {
  if (auto delegate = delegate_.lock()) delegate->presenterReportsState(state);
}

// --- any thread -----------------------------------------------------------------

std::shared_ptr<VideoPlayer> VideoPresenter::setRenderer(std::shared_ptr<VideoPlayer> renderer) {
  MutexLock guard(objectsMutex_);
  return std::exchange(videoPlayer_, std::move(renderer));
}

std::shared_ptr<VideoPlayer> VideoPresenter::renderer() const {
  MutexLock guard(objectsMutex_);
  return videoPlayer_;
}

PixelBufferRef VideoPresenter::lastRenderedImage() const {
  PixelBufferRef image;
  {
    MutexLock guard(objectsMutex_);
    image = lastRendered_.shown();
    if (PixelBufferRef copy = lastRendered_.copy()) return copy;
  }
  if (!image) ZORV_LOG_VERBOSE("lastRenderedImage is nil");
  if (!image || !image->isPlanar()) return image;
  // The renderer draws the decoder's planes; the application gets BGRA pixels,
  // converted here when it asks (once for each picture), outside the lock the
  // display takes for every picture.
  const ImageSnapshotRef snapshot = ImageSnapshot::fromPixelBuffer(image);
  PixelBufferRef bgra = snapshot ? snapshot->pixelBuffer() : nullptr;
  MutexLock guard(objectsMutex_);
  lastRendered_.keepCopy(image, bgra);
  return bgra;
}

void VideoPresenter::setAudioClock(MediaTime time) { latestAudioRenderNanos_.store(toNanos(time)); }

double VideoPresenter::bufferedVideoSeconds() const {
  return (displayBuffer_->sampleCount() + videoPreroll_->sampleCount()) * double(frameDurationNanos_.load()) / 1e9;
}

void VideoPresenter::startPolling() {
  asyncWeakly(*presentationQueue_, weak_from_this(), [](VideoPresenter& self) {
    ZORVA_RUN_ON(self.onPresentQueue_);
    self.pollVideo();
  });
}

void VideoPresenter::recreateDecoder() {
  asyncWeakly(*presentationQueue_, weak_from_this(), [](VideoPresenter& self) {
    ZORVA_RUN_ON(self.onPresentQueue_);
    // The next sample makes a new one.
    if (self.decompressionSession_) self.releaseDecoder(OwedPictures::LetGo);
  });
}

void VideoPresenter::stop() {
  const Task task = [this] {
    ZORVA_RUN_ON(onPresentQueue_);
    cleanup();
  };
  if (presentationQueue_->isCurrent()) {
    task();
  } else {
    presentationQueue_->sync(task);
  }
}

void VideoPresenter::releaseDecoder(OwedPictures owed) {
  // Pictures of an older generation are dropped as they come out.
  if (owed == OwedPictures::LetGo) decoderGeneration_.fetch_add(1);
  if (decompressionSession_) {
    if (owed == OwedPictures::Shown) decompressionSession_->waitForAsynchronousFrames();
    // Samples not decoded yet are let go; a decode under way ends first.
    decompressionSession_->invalidate();
    decompressionSession_.reset();
  }
  decoderFormat_.reset();
}

void VideoPresenter::cleanup() {
  releaseDecoder(OwedPictures::LetGo);
  videoPreroll_->reset();
  displayBuffer_->flush();
  // The figures and the tick's bookkeeping start again.
  currentDriftNanos_.store(0);
  syncOffset_.store(0);
  firstKeyFrameShown_ = false;
  firstKeyFrameNanos_.store(kNoTime);
  {
    MutexLock guard(keyFramesMutex_);
    keyFramesNotYetShown_.clear();
  }
  lastRenderedVideoBufferNanos_.store(0);
  latestAudioRenderNanos_.store(0);
  frameDurationNanos_.store(0);
  timeTillPollNanos_.store(0);
  nextDeltaTimeZero_ = true;
  previousTickNanos_ = 0;
  currentBPS_.store(0);
  sinceStartNanos_ = 0;
  bitrateTimeNanos_ = 0;
  sinceBitrateReportNanos_ = 0;
  preRollCompleted_.store(false);
  haveVideo_.store(false);
  sinceShownNanos_ = 0;
  audioClockSeenNanos_ = 0;
  sinceAudioClockMovedNanos_ = 0;
  shownWhileBuffering_ = 0;
  shownEnoughWhileBuffering_.store(false);
}

// --- read queue -----------------------------------------------------------------

void VideoPresenter::setFormat(const VideoFormatDescriptionRef& format) {
  // The decoder is made for it by the decode of the first sample that needs it.
  MutexLock guard(objectsMutex_);
  videoFormat_ = format;
}

void VideoPresenter::receiveSample(const MediaSampleRef& sample, uint32_t frameType) {
  if (!haveVideo_.exchange(true)) ZORV_LOG_VERBOSE("hasVideo = YES");
  {
    std::lock_guard guard(videoPreroll_->lock());
    if (frameType == 1 && firstKeyFrameNanos_.load() == kNoTime) {
      firstKeyFrameNanos_.store(toNanos(sample->presentationTimeStamp()));
    }
    if (frameType == 1 && !firstKeyFrameShown_.load()) {
      MutexLock keyGuard(keyFramesMutex_);
      constexpr size_t kMostKeyFramesKept = 16;
      if (keyFramesNotYetShown_.size() >= kMostKeyFramesKept)
        keyFramesNotYetShown_.erase(keyFramesNotYetShown_.begin());
      keyFramesNotYetShown_.push_back(toNanos(sample->presentationTimeStamp()));
    }
    videoPreroll_->appendSampleBuffer(sample, frameType);
  }
  markFrame(FramePoint::Prerolled, sample->presentationTimeStamp());
  const int64_t d = toNanos(sample->duration());
  if (d > 0) {
    if (frameDurationNanos_.exchange(d) == 0) timeTillPollNanos_.store(d);
  }
}

// --- present queue: the decoder -------------------------------------------------

void VideoPresenter::videoDecompressorCreate(const VideoFormatDescriptionRef& format) {
  if (!format || !isPlaying()) return;
  // The pictures of the old format still on their way come out first.
  releaseDecoder(OwedPictures::Shown);
  decoderFormat_ = format;
  const uint64_t generation = decoderGeneration_.load();
  std::weak_ptr<VideoPresenter> weakSelf = weak_from_this();
  std::shared_ptr<SerialQueue> present = presentationQueue_;
  auto output = [weakSelf, present, format, generation](int32_t status, uint32_t, const PixelBufferRef& image,
                                                        MediaTime pts, MediaTime duration) {
    // A frame the decoder failed on is a frame the viewer never sees: dropped.
    const auto dropped = [&weakSelf, generation] {
      auto self = weakSelf.lock();
      if (self && self->decoderGeneration_.load() == generation) self->framesDropped_.fetch_add(1);
    };
    if (status != 0) {
      ZORV_LOG_VERBOSE("Decompressed err:%d", static_cast<int>(status));
      dropped();
      return;
    }
    if (!image) {
      ZORV_LOG_VERBOSE("imageBuffer is nil");
      dropped();
      return;
    }
    markFrame(FramePoint::Decoded, pts);
    present->async([weakSelf, format, generation, image, pts, duration] {
      auto self = weakSelf.lock();
      if (!self || self->decoderGeneration_.load() != generation) return;
      SampleTiming timing;
      timing.duration = duration;
      timing.presentationTimeStamp = pts;
      auto imageFormat = VideoFormatDescription::createForImageBuffer(*image);
      if (!imageFormat) {
        ZORV_LOG_ERROR("CMVideoFormatDescriptionCreateForImageBuffer failed err:%d", -12710);
        self->framesDropped_.fetch_add(1);
        return;
      }
      auto sample = MediaSample::createForImageBuffer(image, imageFormat, timing);
      if (!sample) {
        ZORV_LOG_ERROR("CMSampleBufferCreateForImageBuffer failed err:%d", -12710);
        self->framesDropped_.fetch_add(1);
        return;
      }
      self->displayBuffer_->appendSampleBuffer(sample, 0);
    });
  };
  int32_t status = 0;
  // The renderer converts the decoder's planes as it draws them.
  decompressionSession_ = DecompressionSession::create(format, std::move(output), &status, kPixelFormatI420);
  if (!decompressionSession_) {
    ZORV_LOG_VERBOSE("VTDecompressionSessionCreate failed, should never happen!");
    fail();
  }
}

void VideoPresenter::pollVideo() {
  if (!isPlaying()) {
    ZORV_LOG_VERBOSE("pollVideo when playing = NO");
    return;
  }
  {
    std::lock_guard guard(videoPreroll_->lock());
    if (videoPreroll_->sampleCount() > 1499) ZORV_LOG_VERBOSE("Reached Max Preroll");
    skipToKeyFrameIfBehind();
    // One sample a poll, while few pictures wait decoded; behind the clock, what
    // is late at once (up to the same bound), so the picture catches up.
    const int64_t clock = pacingClockNanos();
    uint32_t popped = 0;
    for (; popped < kMostDecodedPicturesWaiting && videoPreroll_->sampleCount() > 0; ++popped) {
      if (displayBuffer_->sampleCount() >= kMostDecodedPicturesWaiting) break;
      const MediaTime next = videoPreroll_->sampleTimeAtIndex(0);
      const bool late = clock > 0 && next.isNumeric() &&
                        isLate(toNanos(next), clock, secondsToNanos(syncOffset_.load()), frameNanos());
      if (popped > 0 && !late) break;
      videoPreroll_->popBuffer();
    }
    // The buffering rule, once a poll on what waits, popped or not: while
    // enough pictures wait decoded the poll pops nothing (and during a preroll
    // no tick shows them), and a decoder that fell behind and gave a run of
    // pictures back at once must not leave the play buffering.
    const uint32_t displayCount = displayBuffer_->sampleCount();
    const uint32_t prerollCount = videoPreroll_->sampleCount();
    applyVideoBufferingRule(displayCount + prerollCount, displayCount, prerollCount);
    if (auto delegate = delegate_.lock()) delegate->presenterDidPoll();
  }
  // About two polls a frame.
  const int64_t delay = std::max(frameDurationNanos_.load() * 10 / 19, kMinPollDelayNanos);
  asyncAfterWeakly(*presentationQueue_, std::chrono::nanoseconds(delay), weak_from_this(), [](VideoPresenter& self) {
    ZORVA_RUN_ON(self.onPresentQueue_);
    self.pollVideo();
  });
}

int64_t VideoPresenter::frameNanos() const {
  const int64_t d = frameDurationNanos_.load();
  return d > 0 ? d : kDefaultFrameNanos;
}

int64_t VideoPresenter::pacingClockNanos() const { return pacingClockNanos(latestAudioRenderNanos_.load()); }

int64_t VideoPresenter::pacingClockNanos(int64_t clockNanos) const {
  return clockNanos > 0 && sinceAudioClockMovedNanos_ < kAudioClockStallNanos ? clockNanos : 0;
}

void VideoPresenter::skipToKeyFrameIfBehind() {
  const int64_t clock = pacingClockNanos();
  const uint32_t count = videoPreroll_->sampleCount();
  if (clock <= 0 || count < 2) return;
  const int64_t target = clock - secondsToNanos(syncOffset_.load());
  const MediaTime head = videoPreroll_->sampleTimeAtIndex(0);
  if (!head.isNumeric() || toNanos(head) >= target - kSkipToKeyFrameNanos) return;
  // The last key frame at or before the clock's time, else the next one.
  const size_t key = videoPreroll_->keyFrameIndexFor(MediaTime::make(target, int32_t(kNanosPerSecond)));
  if (key == 0) return;  // no key frame to go on from yet: decode on
  ZORV_LOG_VERBOSE("video %.2f s behind the audio clock: %zu samples skipped to a key frame",
                   double(target - toNanos(head)) / 1e9, key);
  videoPreroll_->removeFirst(key);
  framesDropped_.fetch_add(key);
}

bool VideoPresenter::prerollBuffer(ZORVSampleBufferPrerollBuffer&, const MediaSampleRef& sample) {
  ZORVA_RUN_ON(onPresentQueue_);
  std::lock_guard guard(videoPreroll_->lock());
  decodeImage(sample);
  return true;
}

void VideoPresenter::applyVideoBufferingRule(uint32_t total, uint32_t displayCount, uint32_t prerollCount) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  const ZORVPlayerState state = delegate->presenterPlayState();
  if (state == ZORVPlayerStateBuffering && total >= kVideoHighMark) {
    ZORV_LOG_VERBOSE("video %d <= %d [%d:%d] <= %d", kVideoLowMark, total, displayCount, prerollCount, kVideoHighMark);
    delegate->presenterReportsState(ZORVPlayerStatePlaying);
  } else if (state == ZORVPlayerStatePlaying && total == kVideoLowMark && sinceShownNanos_ >= kStarvedNanos) {
    ZORV_LOG_VERBOSE("video %d <= %d [%d:%d] <= %d", kVideoLowMark, total, displayCount, prerollCount, kVideoHighMark);
    delegate->presenterReportsState(ZORVPlayerStateBuffering);
  }
}

void VideoPresenter::decodeImage(const MediaSampleRef& sample) {
  if (!isPlaying()) {
    ZORV_LOG_VERBOSE("when playing = NO");
    return;
  }
  // One decoder per format description, made here by the first sample of the
  // format; a new format takes over at its first key frame, the frames before
  // that still belong to the old one.
  VideoFormatDescriptionRef format = sample->videoFormatDescription();
  if (!format) {
    MutexLock guard(objectsMutex_);
    format = videoFormat_;
  }
  if (!decompressionSession_) {
    videoDecompressorCreate(format);
  } else if (format && format != decoderFormat_ && sample->isKeyFrame()) {
    ZORV_LOG_VERBOSE("video format changed: a new decoder from this key frame");
    videoDecompressorCreate(format);
  }
  if (!decompressionSession_) {
    ZORV_LOG_ERROR("decompressionSession is nil");
    fail();
    return;
  }
  markFrame(FramePoint::Decoding, sample->presentationTimeStamp());
  const int32_t status = decompressionSession_->decodeFrame(
      sample, kVTDecodeFrameEnableAsynchronousDecompression | kVTDecodeFrame1xRealTimePlayback);
  if (status == kVTInvalidSessionErr) {
    auto delegate = delegate_.lock();
    if (delegate && delegate->presenterIsBackgrounded()) {
      ZORV_LOG_VERBOSE("VTDecompressionSessionDecodeFrame returned kVTInvalidSessionErr when backgrounded");
      return;
    }
    ZORV_LOG_VERBOSE("VTDecompressionSessionDecodeFrame returned kVTInvalidSessionErr, should never happen!");
    fail();
  } else if (status != 0) {
    // Refused before decoding: no output callback comes for it.
    ZORV_LOG_ERROR("VTDecompressionSessionDecodeFrame failed err:%d", static_cast<int>(status));
    framesDropped_.fetch_add(1);
  }
}

// --- present queue: the display tick --------------------------------------------

void VideoPresenter::displayRefreshTimestamp(double timestamp) {
  ZORVA_RUN_ON(onPresentQueue_);
  const int64_t now = secondsToNanos(timestamp);
  int64_t delta = 0;
  if (nextDeltaTimeZero_ || previousTickNanos_ <= 0) {
    nextDeltaTimeZero_ = false;
  } else {
    delta = now - previousTickNanos_;
    sinceBitrateReportNanos_ += delta;
  }
  sinceStartNanos_ += delta;
  bitrateTimeNanos_ += delta;
  previousTickNanos_ = now;

  const double preroll = prerollDuration_.load();
  if (sinceStartNanos_ <= secondsToNanos(preroll)) {
    ZORV_LOG_VERBOSE("startTimerFireCount (%d) <= prerollDuration (%d)",
                     static_cast<int>(sinceStartNanos_ / kNanosPerSecond), static_cast<int>(preroll));
    return;
  }
  if (!preRollCompleted_.exchange(true)) ZORV_LOG_VERBOSE("preRollCompleted = YES");

  if (sinceBitrateReportNanos_ > kBitrateReportNanos) {
    auto delegate = delegate_.lock();
    const uint64_t bytes = delegate ? delegate->presenterBytesReceived() : 0;
    // kbit/s over the play so far.
    const double bitrate = bitrateTimeNanos_ > 0 ? double(bytes) * 8.0 * 1e9 / double(bitrateTimeNanos_) / 1000.0 : 0;
    ZORV_LOG_VERBOSE("video bitrate:%.02f", bitrate);
    sinceBitrateReportNanos_ = 0;
    currentBPS_.store(static_cast<uint32_t>(bitrate));
    mainQueue()->async([] { NotificationCenter::defaultCenter().post(ZORVBitrateUpdateNotification); });
  }

  // Run dry: both video buffers empty and no frame shown for a while (the
  // stream stalled). Evaluated here, since no sample is popped while it lasts.
  if (haveVideo_.load()) {
    sinceShownNanos_ += delta;
    const uint32_t displayCount = displayBuffer_->sampleCount();
    const uint32_t prerollCount = videoPreroll_->sampleCount();
    if (displayCount + prerollCount == 0) applyVideoBufferingRule(0, displayCount, prerollCount);
  }

  const int64_t clock = latestAudioRenderNanos_.load();
  if (clock != audioClockSeenNanos_) {
    if (sinceAudioClockMovedNanos_ >= kAudioClockStallNanos && clock > 0)
      ZORV_LOG_VERBOSE("audio clock moves again: video paced by audio");
    audioClockSeenNanos_ = clock;
    sinceAudioClockMovedNanos_ = 0;
  } else if (clock > 0) {
    const bool wasMoving = sinceAudioClockMovedNanos_ < kAudioClockStallNanos;
    sinceAudioClockMovedNanos_ += delta;
    if (wasMoving && sinceAudioClockMovedNanos_ >= kAudioClockStallNanos)
      ZORV_LOG_VERBOSE("audio clock stalled for %.1f s: video paced by frame duration",
                       double(sinceAudioClockMovedNanos_) / 1e9);
  }
  if (const int64_t pacing = pacingClockNanos(clock); pacing > 0) {
    const int64_t drift = pacing - lastRenderedVideoBufferNanos_.load();
    currentDriftNanos_.store(drift);
    if (drift >= secondsToNanos(syncOffset_.load())) {
      skipLateFrames(pacing);
      displayBuffer_->popBuffer();
    }
  } else {
    // Each picture for its own duration: the time left over (or owed) goes on
    // to the next, and a picture due before the middle of the next tick is
    // shown at this one, so 30 pictures a second on a 30 Hz link stay 30.
    const int64_t frame = frameNanos();
    int64_t left = timeTillPollNanos_.load() - delta;
    if (left <= delta / 2 && displayBuffer_->sampleCount() > 0) {
      displayBuffer_->popBuffer();
      left += frame;
    }
    timeTillPollNanos_.store(std::max(left, -frame));  // a long gap is not made up in a rush
  }

  // Six frames shown while buffering: noted by displayImage, applied here once
  // the tick's pop is over.
  if (shownEnoughWhileBuffering_.exchange(false)) {
    const uint32_t displayCount = displayBuffer_->sampleCount();
    const uint32_t prerollCount = videoPreroll_->sampleCount();
    applyVideoBufferingRule(kVideoHighMark, displayCount, prerollCount);
  }
}

void VideoPresenter::skipLateFrames(int64_t clockNanos) {
  // One frame leaves the display buffer per tick. A tick that came late (a busy
  // queue, a display slower than the stream) is never made up that way, so the
  // picture would fall further behind the sound for the rest of the play.
  // Pictures the clock has left more than a frame behind are let go unshown
  // instead (after a stall, a burst, a slow decode), counted as dropped; the
  // first key frame is always shown.
  if (!firstKeyFrameShown_) return;
  const int64_t offset = secondsToNanos(syncOffset_.load());
  const int64_t frame = frameNanos();
  MediaTime lastDropped = MediaTime::invalid();
  const uint32_t dropped = displayBuffer_->dropFirstWhile(
      [=](MediaTime head) { return head.isNumeric() && isLate(toNanos(head), clockNanos, offset, frame); },
      &lastDropped);
  if (dropped == 0) return;
  lastRenderedVideoBufferNanos_.store(toNanos(lastDropped));
  framesDropped_.fetch_add(dropped);
}

bool VideoPresenter::displayBuffer(ZORVSampleDisplayBuffer&, const MediaSampleRef& sample) {
  ZORVA_RUN_ON(onPresentQueue_);
  lastRenderedVideoBufferNanos_.store(toNanos(sample->presentationTimeStamp()));
  displayImage(sample->imageBuffer(), sample->presentationTimeStamp(), sample->duration());
  sinceShownNanos_ = 0;
  return true;
}

void VideoPresenter::displayImage(const PixelBufferRef& image, MediaTime presentationTime, MediaTime duration) {
  const int64_t firstKey = firstKeyFrameNanos_.load();
  const int64_t pts = toNanos(presentationTime);
  if (firstKey == kNoTime) {
    framesDropped_.fetch_add(1);
    return;
  }
  int64_t shownKey = firstKey;
  if (!firstKeyFrameShown_) {
    MutexLock keyGuard(keyFramesMutex_);
    if (pts != firstKey) {
      // Pictures leave in time order: a later key frame here means the first
      // one was lost on its way (a frame the decoder failed on). Waiting for it
      // would keep the picture dark for the rest of the play; that key frame
      // starts it instead.
      const bool laterKeyFrame = pts > firstKey && std::find(keyFramesNotYetShown_.begin(), keyFramesNotYetShown_.end(),
                                                             pts) != keyFramesNotYetShown_.end();
      if (!laterKeyFrame) {
        ZORV_LOG_VERBOSE("firstKeyFrameShown still NO when firstVideoKeyFrameSamplePTS:%ld != presentationTime:%ld",
                         static_cast<long>(firstKey / kNanosPerSecond), static_cast<long>(pts / kNanosPerSecond));
        framesDropped_.fetch_add(1);
        return;
      }
      ZORV_LOG_VERBOSE("first key frame lost; showing from the key frame at presentationTime:%ld",
                       static_cast<long>(pts / kNanosPerSecond));
      firstKeyFrameNanos_.store(pts);
      shownKey = pts;
    }
    keyFramesNotYetShown_.clear();
    firstKeyFrameShown_ = true;
    ZORV_LOG_VERBOSE("firstKeyFrameShown = YES");
  }
  if (shownKey > pts) {
    ZORV_LOG_VERBOSE("firstVideoKeyFrameSamplePTS:%ld > presentationTime:%ld",
                     static_cast<long>(shownKey / kNanosPerSecond), static_cast<long>(pts / kNanosPerSecond));
    framesDropped_.fetch_add(1);
    return;
  }
  std::shared_ptr<VideoPlayer> renderer = this->renderer();
  if (frameTraceEnabled()) {
    const int64_t clock = latestAudioRenderNanos_.load();
    const int64_t offsetMicros = clock > 0 ? (clock - toNanos(presentationTime)) / 1000 : INT64_MIN;
    markFrame(FramePoint::Shown, presentationTime, offsetMicros);
  }
  if (renderer) renderer->renderImage(image, presentationTime, duration);
  framesRendered_.fetch_add(1);
  // A stream that is shown as it arrives never piles up six frames: six frames
  // shown while buffering also mean it plays.
  auto delegate = delegate_.lock();
  if (delegate && delegate->presenterPlayState() == ZORVPlayerStateBuffering) {
    if (++shownWhileBuffering_ >= kVideoHighMark) {
      shownWhileBuffering_ = 0;
      shownEnoughWhileBuffering_.store(true);
    }
  } else {
    shownWhileBuffering_ = 0;
  }
  if (captureLastRenderedFrame_.load()) {
    MutexLock guard(objectsMutex_);
    lastRendered_.setShown(image);
  }
  if (delegate) delegate->presenterDidShowPicture();
}

}  // namespace zorva
