/*
 * Encodes captured pixel buffers into H.264 through a platform compression session and fans
 * encoded samples out to registered sinks. The session, config, frame counts and generation_ are
 * guarded by mutex_, broadcast state, event and bit rates are atomics, and the sample kept for
 * background re-sending has its own sampleMutex_. startBroadcasting() builds a session with
 * prepareVideoCompression(). Each captured frame then goes through videoFrameWasCaptured(), which
 * compares the encode count with what the broadcaster has sent to lower the bit rate, pause with
 * frame skipping, resume and restore. Work that replaces or tears down the session is posted to
 * the capture queue when one is set, and the generation counter keeps a stale task from touching a
 * newer session.
 */
#include "zorva/capture/ZORVH264Encoder.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <zorva/platform/Clock.h>
#include <zorva/platform/FrameTrace.h>

#include "capture/FrameBufferUtils.h"
#include "capture/ZORVOrientationUtilities.h"
#include "foundation/WeakTask.h"
#include "foundation/ZORVErrorMaker.h"
#include "foundation/ZorvaBroadcaster.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

using platform::MediaTime;
using platform::PixelBufferRef;

// Timestamps and durations are converted to this scale before encoding.
constexpr int32_t kNanosecondTimescale = 1000000000;
// Session sizes the compression session accepts.
constexpr int32_t kMinSessionEdge = 16;

// Saturates instead of wrapping; for example, 3,000,000,000 becomes 2,147,483,647.
int32_t toInt32(uint64_t v) {
  return static_cast<int32_t>(std::min<uint64_t>(v, uint64_t(std::numeric_limits<int32_t>::max())));
}

// An edge the compression session takes: whole, even (rounded down).
int32_t evenEdge(double edge) {
  // NaN, negative and huge edges give 0, which then fails sessionSizeUsable. For example, 721.9
  // truncates to 721 and clears the low bit to give 720.
  if (!(edge >= 0) || edge > 1e6) return 0;
  return static_cast<int32_t>(edge) & ~1;
}

// Whether the compression session takes a picture of this size.
bool sessionSizeUsable(int32_t width, int32_t height) { return width >= kMinSessionEdge && height >= kMinSessionEdge; }

}  // namespace

// Must be owned by a shared_ptr, since the session callback and queued tasks use weak_from_this().
std::shared_ptr<ZORVH264Encoder> ZORVH264Encoder::make() {
  return std::shared_ptr<ZORVH264Encoder>(new ZORVH264Encoder());
}

ZORVH264Encoder::ZORVH264Encoder() { ZORV_LOG_VERBOSE("init"); }

// The session is taken out under the lock and invalidated after it is released.
ZORVH264Encoder::~ZORVH264Encoder() {
  platform::CompressionSessionRef session;
  {
    platform::MutexLock lock(mutex_);
    session = std::move(compSession_);
    compSession_.reset();
  }
  if (session) session->invalidate();
}

// Reads only atomics, so it takes no lock.
std::shared_ptr<ZORVBroadcastStatus> ZORVH264Encoder::getStatus() {
  return ZORVBroadcastStatus::statusWithState(static_cast<ZORVBroadcastState>(state_.load()),
                                              static_cast<ZORVBroadcastEvent>(event_.load()));
}

// Stores the new config, and while broadcasting it applies the new bit rate at once. The session
// is rebuilt only when the even-rounded size, frame rate or key-frame interval differ. A null
// config clears config_, after which videoFrameWasCaptured() drops frames.
std::shared_ptr<ZORVBroadcastStatus> ZORVH264Encoder::prepareForBroadcast(
    const std::shared_ptr<const ZORVStreamConfig>& config) {
  ZORV_LOG_VERBOSE("prepareForBroadcast");
  std::shared_ptr<const ZORVStreamConfig> copy = config ? copyConfig(*config) : nullptr;
  bool rebuild = false;
  {
    platform::MutexLock lock(mutex_);
    const bool broadcasting = state_.load() == ZORVBroadcastStateBroadcasting;
    rebuild = broadcasting && compSession_ && copy && !sessionMatches(*copy);
    config_ = copy;
  }
  // Resets both the original and the target rate to the config's bit rate and notifies the
  // broadcaster.
  if (copy && state_.load() == ZORVBroadcastStateBroadcasting) setTargetBitRate(copy->videoBitrate());
  if (rebuild) rebuildSession();
  return std::make_shared<ZORVBroadcastStatus>(static_cast<ZORVBroadcastState>(state_.load()));
}

// With Zorva's own video capture, the orientation-normalized size is used; otherwise the raw
// configured size.
platform::Size ZORVH264Encoder::sessionSize(const ZORVStreamConfig& config) const {
  if (usingZorvaVideoCapture_.load()) return ZORVOrientationUtilities::normalizedVideoSizeForConfig(config);
  return {double(config.videoWidth()), double(config.videoHeight())};
}

// Sizes are compared after even rounding, so a width of 721 matches a session of 720. The bit rate
// is not compared, since it can change without a rebuild.
bool ZORVH264Encoder::sessionMatches(const ZORVStreamConfig& config) const {
  const platform::Size size = sessionSize(config);
  return sessionWidth_ == evenEdge(size.width) && sessionHeight_ == evenEdge(size.height) &&
         sessionFrameRate_ == config.videoFrameRate() && sessionKeyFrameInterval_ == config.videoKeyFrameInterval();
}

void ZORVH264Encoder::rebuildSession() {
  std::shared_ptr<platform::SerialQueue> queue;
  {
    platform::MutexLock lock(mutex_);
    queue = captureQueue_;
  }
  // When called off the capture queue, it re-posts itself there; on the queue or with no queue, it
  // runs now.
  if (queue && !queue->isCurrent()) {
    // Between two frames, as an interruption's end does it.
    asyncWeakly(*queue, weak_from_this(), [](ZORVH264Encoder& self) { self.rebuildSession(); });
    return;
  }
  int32_t status = platform::kVTNoErr;
  {
    platform::MutexLock lock(mutex_);
    // Stopped meanwhile, or a later configuration went back to this session's.
    if (state_.load() != ZORVBroadcastStateBroadcasting || !compSession_ || !config_ || sessionMatches(*config_)) {
      return;
    }
    const platform::Size size = sessionSize(*config_);
    const int32_t width = evenEdge(size.width), height = evenEdge(size.height);
    if (!sessionSizeUsable(width, height)) {
      // The session in force goes on: frames are scaled to its size.
      ZORV_LOG_ERROR("video size %dx%d is too small for a compression session: the session in force goes on",
                     static_cast<int>(width), static_cast<int>(height));
      return;
    }
    ZORV_LOG_VERBOSE("Config changed - rebuilding the compression session");
    // The pacing counts go on, since the broadcaster's sent count is compared
    // with them. The new session begins with a key frame and its own SPS/PPS.
    status = prepareVideoCompression();
    // On failure, no session is left and the state goes back to idle.
    if (status != platform::kVTNoErr) {
      if (compSession_) {
        compSession_->invalidate();
        compSession_.reset();
      }
      state_.store(ZORVBroadcastStateIdle);
    }
  }
  if (status != platform::kVTNoErr) ZORV_LOG_ERROR("creating VideoToolbox compression session: %d", status);
}

// Callers hold mutex_. The old session is dropped and the session size is zeroed first, so any
// early return leaves no session and a 0x0 size. The state is set to broadcasting even when
// prepareToEncodeFrames fails, and callers turn it back to idle on a non-zero status.
int32_t ZORVH264Encoder::prepareVideoCompression() {
  if (compSession_) {
    compSession_->invalidate();
    compSession_.reset();
  }
  sessionWidth_ = sessionHeight_ = 0;
  if (!config_) return platform::kVTParameterErr;
  const ZORVStreamConfig& config = *config_;

  const platform::Size size = sessionSize(config);
  // The session takes even sizes only.
  const int32_t width = evenEdge(size.width), height = evenEdge(size.height);
  if (!sessionSizeUsable(width, height)) return platform::kVTParameterErr;

  std::weak_ptr<ZORVH264Encoder> weak = weak_from_this();
  int32_t status = platform::kVTNoErr;
  auto session = platform::CompressionSession::create(
      width, height,
      [weak](int32_t, uint32_t, const platform::MediaSampleRef& sample) {
        // Holds only a weak reference, so output arriving after the encoder is gone is dropped.
        if (auto self = weak.lock()) self->encoderOutput(sample);
      },
      &status);
  // A creation failure that reports no status is still returned as a parameter error.
  if (!session) return status != platform::kVTNoErr ? status : platform::kVTParameterErr;
  // Each new session gets a new generation, which stop tasks and in-flight frames compare against.
  ++generation_;
  compSession_ = session;
  sessionWidth_ = width;
  sessionHeight_ = height;
  sessionFrameRate_ = config.videoFrameRate();
  sessionKeyFrameInterval_ = config.videoKeyFrameInterval();
  ZORV_LOG_VERBOSE("VideoToolbox compression session created height: %lu, width: %lu",
                   static_cast<unsigned long>(height), static_cast<unsigned long>(width));

  const uint64_t frameRate = config.videoFrameRate();
  const uint64_t keyFrameInterval = config.videoKeyFrameInterval();
  (void)session->setMaxKeyFrameInterval(toInt32(keyFrameInterval));
  (void)session->setExpectedFrameRate(double(frameRate));
  // Whole seconds; without a frame rate there is no duration to set.
  if (frameRate != 0) {
    (void)session->setMaxKeyFrameIntervalDuration(double(toInt32(keyFrameInterval) / toInt32(frameRate)));
  }
  (void)session->setAllowFrameReordering(false);
  // A live broadcast: the encoder must keep up with capture.
  (void)session->setRealTime(true);
  const int32_t bitRate = toInt32(config.videoBitrate());
  // A new session starts with the target equal to the original, so no limit is in force.
  originalBitRate_.store(uint64_t(bitRate));
  targetBitRate_.store(uint64_t(bitRate));
  (void)session->setAverageBitRate(bitRate);
  (void)session->setProfileLevel(uint32_t(height) < 360u ? platform::H264ProfileLevel::BaselineAutoLevel
                                                         : platform::H264ProfileLevel::MainAutoLevel);
  status = session->prepareToEncodeFrames();
  state_.store(ZORVBroadcastStateBroadcasting);
  return status;
}

// Resets the counts and any old session through stopBroadcastingInternal(), then builds a fresh
// session.
std::shared_ptr<ZORVBroadcastStatus> ZORVH264Encoder::startBroadcasting() {
  ZORV_LOG_VERBOSE("startBroadcasting");
  int32_t status;
  {
    platform::MutexLock lock(mutex_);
    // Also when a stop is still on its way to the capture queue: the counts
    // start afresh with the new session.
    stopBroadcastingInternal();
    status = prepareVideoCompression();
    if (status != platform::kVTNoErr) {
      if (compSession_) {
        compSession_->invalidate();
        compSession_.reset();
      }
      state_.store(ZORVBroadcastStateIdle);
    }
  }
  if (status != platform::kVTNoErr) {
    ZORV_LOG_ERROR("creating VideoToolbox compression session: %d", status);
    return ZORVBroadcastStatus::statusWithStateAndError(
        ZORVBroadcastStateIdle, ZORVErrorMaker::errorWithCode(status, std::string("VTCompressionSessionCreate error")));
  }
  return getStatus();
}

// Callers hold mutex_. Besides dropping the session, this zeroes all three counts and clears the
// pause.
void ZORVH264Encoder::stopBroadcastingInternal() {
  ZORV_LOG_VERBOSE("stopBroadcastingInternal");
  if (compSession_) {
    compSession_->invalidate();
    compSession_.reset();
  }
  sessionWidth_ = sessionHeight_ = 0;
  state_.store(ZORVBroadcastStateIdle);
  event_.store(ZORVBroadcastEventNone);
  frameEncodeCount_ = 0;
  frameCaptureCount_ = 0;
  frameSkipCount_ = 0;
  encoderPaused_ = false;
}

// The state turns idle at once so that new frames are refused. With a capture queue, the teardown
// is queued with the current generation. If start runs before that task, the generation has moved
// on and the newer session is kept.
std::shared_ptr<ZORVBroadcastStatus> ZORVH264Encoder::stopBroadcasting() {
  ZORV_LOG_VERBOSE("stopBroadcasting");
  std::shared_ptr<platform::SerialQueue> queue;
  uint64_t generation;
  {
    platform::MutexLock lock(mutex_);
    queue = captureQueue_;
    generation = generation_;
    // With no capture queue, teardown happens here under the lock.
    if (!queue) stopBroadcastingInternal();
    state_.store(ZORVBroadcastStateIdle);
    event_.store(ZORVBroadcastEventNone);
  }
  if (queue) {
    // After the frame in progress; a session made since is not touched.
    asyncWeakly(*queue, weak_from_this(), [generation](ZORVH264Encoder& self) {
      platform::MutexLock lock(self.mutex_);
      if (self.generation_ == generation) self.stopBroadcastingInternal();
    });
  }
  return getStatus();
}

void ZORVH264Encoder::registerSink(const std::shared_ptr<ZORVMediaSink>& sink) { sinks_.addObserver(sink); }

void ZORVH264Encoder::unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) { sinks_.removeObserver(sink); }

// Kept as a weak reference; broadcaster() locks it for each use.
void ZORVH264Encoder::registerBroadcaster(const std::shared_ptr<ZorvaBroadcaster>& broadcaster) {
  platform::MutexLock lock(mutex_);
  zorvaBroadcaster_ = broadcaster;
}

// The argument is ignored, and whichever broadcaster is registered is cleared.
void ZORVH264Encoder::unregisterBroadcaster(const std::shared_ptr<ZorvaBroadcaster>&) {
  platform::MutexLock lock(mutex_);
  zorvaBroadcaster_.reset();
}

std::shared_ptr<ZorvaBroadcaster> ZORVH264Encoder::broadcaster() const {
  platform::MutexLock lock(mutex_);
  return zorvaBroadcaster_.lock();
}

void ZORVH264Encoder::notifyBroadcasterOfBitrate(uint64_t bitRate, uint64_t previous) {
  if (auto b = broadcaster()) b->videoBitrateDidChange(bitRate, previous);
}

// Callers hold mutex_. Only the target rate changes, and it is returned as it was before. Without
// a session, the new rate is only stored.
uint64_t ZORVH264Encoder::applyLimitedBitRate(uint64_t bitRate, const char* who) {
  const uint64_t previous = targetBitRate_.exchange(bitRate);
  if (compSession_) {
    const int32_t status = compSession_->setAverageBitRate(toInt32(bitRate));
    if (status != platform::kVTNoErr) ZORV_LOG_ERROR("%s: Bad status: %d", who, status);
  }
  return previous;
}

// Sets both the original and the target rate. The broadcaster hears the previous original rate,
// and only when a session exists, outside the lock.
void ZORVH264Encoder::setTargetBitRate(uint64_t bitRate) {
  ZORV_LOG_VERBOSE("setTargetBitRate %d", int(bitRate));
  uint64_t previous;
  bool haveSession;
  {
    platform::MutexLock lock(mutex_);
    previous = originalBitRate_.exchange(bitRate);
    applyLimitedBitRate(bitRate, "setTargetBitRate");
    haveSession = compSession_ != nullptr;
  }
  if (haveSession) notifyBroadcasterOfBitrate(bitRate, previous);
}

// Changes only the target rate, so the next time the encoder catches up it restores the original.
void ZORVH264Encoder::setLimitedBitRate(uint64_t bitRate) {
  ZORV_LOG_VERBOSE("setLimitedBitRate %d", int(bitRate));
  uint64_t previous;
  bool haveSession;
  {
    platform::MutexLock lock(mutex_);
    previous = applyLimitedBitRate(bitRate, "setLimitedBitRate");
    haveSession = compSession_ != nullptr;
  }
  if (haveSession) notifyBroadcasterOfBitrate(bitRate, previous);
}

void ZORVH264Encoder::videoFrameWasCaptured(const PixelBufferRef& imageBuffer, MediaTime framePresentationTime,
                                            MediaTime frameDuration) {
  if (state_.load() != ZORVBroadcastStateBroadcasting) return;
  // What the broadcaster has sent, read before the lock (it answers at once).
  auto caster = broadcaster();
  const bool casting = caster && caster->isBroadcasting();
  const uint64_t broadcasted = casting ? caster->broadcastedVideoFrameCount() : 0;

  std::vector<std::function<void()>> notices;
  std::weak_ptr<ZORVH264Encoder> weak = weak_from_this();
  PixelBufferRef frame = imageBuffer;
  platform::CompressionSessionRef session;
  uint64_t generation;
  bool background;
  {
    platform::MutexLock lock(mutex_);
    if (state_.load() != ZORVBroadcastStateBroadcasting || !compSession_ || !config_) return;
    const ZORVStreamConfig& config = *config_;

    // The first frame is black when background broadcasting is on, so that the
    // sample kept for re-sending is black.
    if (frameCaptureCount_ == 0 && config.backgroundBroadcastEnabled()) {
      const platform::Size size = ZORVOrientationUtilities::normalizedVideoSizeForConfig(config);
      if (auto black = CreateBlackPixelBuffer(size.width, size.height)) frame = black;
    }
    ++frameCaptureCount_;

    // Without a broadcasting caster, sent equals the encode count, so delta is 0 and no throttling
    // happens.
    const uint64_t sent = casting ? broadcasted : frameEncodeCount_;
    const uint64_t delta = frameEncodeCount_ > sent ? frameEncodeCount_ - sent : 0;
    // For example, a multiplier of 2 at 30 fps gives a limit of 60 and a half of 30. A backlog
    // over 30 lowers the rate once, over 60 pauses, under 30 resumes, and exactly 0 restores the
    // rate.
    const uint64_t limit = config.videoFrameBufferSizeMultiplier() * config.videoFrameRate();
    const uint64_t half = limit >> 1;
    const float factor = config.videoBitrateLowBandwidthScalingFactor();
    const uint64_t skip = config.videoFrameRateLowBandwidthSkipCount();

    const uint64_t original = originalBitRate_.load();
    // For example, a factor of 0.5 on an original rate of 2,000,000 gives 1,000,000.
    const auto lowered = static_cast<uint64_t>(factor * float(original));
    // A factor that leaves the rate as it is (1.0) lowers nothing: a notice
    // means the rate changed.
    if (delta > half && targetBitRate_.load() == original && lowered != original) {
      const uint64_t previous = applyLimitedBitRate(lowered, "setLimitedBitRate");
      ZORV_LOG_VERBOSE("Lowering Bitrate: %d", int(lowered));
      // Checks the weak reference before using this, because notices run after the lock is
      // released.
      notices.emplace_back([this, weak] {
        auto self = weak.lock();
        if (!self) return;
        sinks_.enumerateObserversForSelector<ZORVMediaSink::VideoBitrateDidChange>(
            [&self](const std::shared_ptr<ZORVMediaSink::VideoBitrateDidChange>& sink) {
              sink->videoBitrateDidChange(self->targetBitRate(), self->originalBitRate());
            });
      });
      if (caster)
        notices.emplace_back([caster, lowered, previous] { caster->videoBitrateDidChange(lowered, previous); });
    }
    // Fires once per pause, calling processBandwidthError before encodingDidPause.
    if (delta > limit && !encoderPaused_) {
      encoderPaused_ = true;
      if (caster) {
        notices.emplace_back([caster] {
          caster->processBandwidthError();
          caster->encodingDidPause();
        });
      }
      ZORV_LOG_VERBOSE("Encoder skipping frame on: %d", int(frameCaptureCount_));
    }
    // A backlog from half to limit inclusive keeps the current pause state.
    if (delta < half && encoderPaused_) {
      encoderPaused_ = false;
      ZORV_LOG_VERBOSE("Encoder skip frame off: %d", int(frameCaptureCount_));
      if (caster) notices.emplace_back([caster] { caster->encodingDidResume(); });
    }
    if (delta == 0 && targetBitRate_.load() != originalBitRate_.load()) {
      ZORV_LOG_VERBOSE("Encoder caught up, restoring bitrate");
      const uint64_t previous = applyLimitedBitRate(original, "setLimitedBitRate");
      if (caster)
        notices.emplace_back([caster, original, previous] { caster->videoBitrateDidChange(original, previous); });
    }
    // While paused with a skip count of 3, only capture counts 3, 6, 9 and so on are encoded. A
    // skip count of 0 turns skipping off.
    if (encoderPaused_ && skip != 0 && frameCaptureCount_ % skip != 0) {
      ZORV_LOG_VERBOSE("Frame Skipped: frame capture count: %d, encode count: %d, delta: %d", int(frameCaptureCount_),
                       int(frameEncodeCount_), int(delta));
      ++frameSkipCount_;
      frame.reset();
    }
    // Copied out so that the encode can run without holding mutex_.
    session = compSession_;
    generation = generation_;
    background = encodingInBackground_.load();
  }

  if (frame) {
    // An invalid presentation time falls back to the monotonic clock.
    const MediaTime pts = framePresentationTime.isValid()
                              ? framePresentationTime.convertScale(kNanosecondTimescale)
                              : MediaTime::make(platform::monotonicNanos(), kNanosecondTimescale);
    const MediaTime duration = frameDuration.convertScale(kNanosecondTimescale);
    int32_t status = platform::kVTNoErr;
    // In background mode, the captured frame is not encoded; the kept sample is re-sent with this
    // frame's unconverted timing. With no kept sample, nothing is sent, but the encode count still
    // rises.
    if (background) {
      platform::MediaSampleRef kept;
      {
        platform::MutexLock lock(sampleMutex_);
        kept = encodingInBackgroundSampleBuffer_;
      }
      if (kept) {
        platform::SampleTiming timing;
        timing.duration = frameDuration;
        timing.presentationTimeStamp = framePresentationTime;
        encoderOutput(kept->copyWithNewTiming(timing));
      }
    } else {
      platform::markFrame(platform::FramePoint::EncoderInput, pts);
      status = session->encodeFrame(frame, pts, duration);
      // Rebuilds only when the session this frame used is still current; otherwise the newer
      // session is used. After a stop, no retry is made and the error status stands.
      if (status == platform::kVTInvalidSessionErr) {
        ZORV_LOG_ERROR("VTCompressionSessionEncodeFrame returned kVTInvalidSessionErr; resetting");
        platform::CompressionSessionRef retry;
        {
          platform::MutexLock lock(mutex_);
          if (state_.load() == ZORVBroadcastStateBroadcasting) {
            // A session made since this frame began is used as it is; only
            // the session this frame failed on is rebuilt.
            status = generation_ == generation ? prepareVideoCompression() : platform::kVTNoErr;
            retry = status == platform::kVTNoErr ? compSession_ : nullptr;
          }
        }
        if (retry) status = retry->encodeFrame(frame, pts, duration);
      }
    }
    {
      platform::MutexLock lock(mutex_);
      // Frames begun on a replaced session are not counted. A frame that fails to encode is still
      // counted.
      if (generation_ == generation) ++frameEncodeCount_;
    }
    if (status != platform::kVTNoErr) ZORV_LOG_ERROR("Encoding error: %d", status);
  }
  // Notices run only after every lock is released.
  for (auto& notice : notices) notice();
}

// The first sample output is deep-copied and kept for background re-sending, and later samples do
// not replace it.
void ZORVH264Encoder::encoderOutput(const platform::MediaSampleRef& sample) {
  if (!sample) return;
  {
    platform::MutexLock lock(sampleMutex_);
    if (!encodingInBackgroundSampleBuffer_) encodingInBackgroundSampleBuffer_ = sample->deepCopy();
  }
  sinks_.enumerateObserversForSelector<ZORVMediaSink::VideoFrameWasEncoded>(
      [&sample](const std::shared_ptr<ZORVMediaSink::VideoFrameWasEncoded>& sink) {
        sink->videoFrameWasEncoded(sample);
      });
}

// Background mode starts only when the config enables background broadcasting.
void ZORVH264Encoder::videoCaptureInterruptionStarted() {
  ZORV_LOG_VERBOSE("H264 Encoder Interruption Started");
  platform::MutexLock lock(mutex_);
  if (config_ && config_->backgroundBroadcastEnabled()) encodingInBackground_.store(true);
}

// Runs on the capture queue, re-posting itself there if needed. While broadcasting, it builds a
// fresh session and then puts back the encode and skip counts so pacing against the broadcaster
// goes on. The capture count restarts at 0, so the black first-frame rule applies again.
void ZORVH264Encoder::videoCaptureInterruptionEnded() {
  std::shared_ptr<platform::SerialQueue> queue;
  {
    platform::MutexLock lock(mutex_);
    queue = captureQueue_;
  }
  if (queue && !queue->isCurrent()) {
    // The rebuild belongs on the capture queue, between frames.
    asyncWeakly(*queue, weak_from_this(), [](ZORVH264Encoder& self) { self.videoCaptureInterruptionEnded(); });
    return;
  }
  encodingInBackground_.store(false);
  if (state_.load() != ZORVBroadcastStateBroadcasting) return;
  uint64_t kept, skipped;
  {
    platform::MutexLock lock(mutex_);
    kept = frameEncodeCount_;
    skipped = frameSkipCount_;
  }
  startBroadcasting();
  {
    platform::MutexLock lock(mutex_);
    frameEncodeCount_ = kept;
    frameSkipCount_ = skipped;
  }
  ZORV_LOG_VERBOSE("H264 Encoder Interruption Ended");
}

// This queue decides where rebuilds, stops and interruption ends run.
void ZORVH264Encoder::videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) {
  platform::MutexLock lock(mutex_);
  captureQueue_ = queue;
}

bool ZORVH264Encoder::encoderPaused() const {
  platform::MutexLock lock(mutex_);
  return encoderPaused_;
}

uint64_t ZORVH264Encoder::frameEncodeCount() const {
  platform::MutexLock lock(mutex_);
  return frameEncodeCount_;
}

uint64_t ZORVH264Encoder::frameCaptureCount() const {
  platform::MutexLock lock(mutex_);
  return frameCaptureCount_;
}

uint64_t ZORVH264Encoder::frameSkipCount() const {
  platform::MutexLock lock(mutex_);
  return frameSkipCount_;
}

int32_t ZORVH264Encoder::sessionWidth() const {
  platform::MutexLock lock(mutex_);
  return sessionWidth_;
}

int32_t ZORVH264Encoder::sessionHeight() const {
  platform::MutexLock lock(mutex_);
  return sessionHeight_;
}

}  // namespace zorva
