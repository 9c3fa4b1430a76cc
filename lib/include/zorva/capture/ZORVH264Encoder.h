#pragma once

// The H.264 encoder of a broadcast: captured BGRA frames in, H.264 samples (AVCC,
// with SPS and PPS in their format description) out to its sinks, on one
// compression session per broadcast.
//
// Wiring, as the broadcast coordinator does it:
//   encoder->registerSink(coordinator);            // videoFrameWasEncoded, videoBitrateDidChange
//   videoSource->registerSink(coordinator);        // frames reach the coordinator, which calls
//   encoder->videoFrameWasCaptured(...);           //   the encoder on the capture queue
//   encoder->prepareForBroadcast(config); encoder->registerBroadcaster(broadcastManager);
//   encoder->startBroadcasting(); ... encoder->stopBroadcasting();
//
// Pacing: before each frame the encoder compares the frames it handed to the
// session with the frames the broadcaster has sent. A gap above half of
// videoFrameBufferSizeMultiplier x videoFrameRate lowers the bitrate (once, by
// videoBitrateLowBandwidthScalingFactor); above the whole of it the encoder
// pauses (encodes only every videoFrameRateLowBandwidthSkipCount-th frame) and
// reports a bandwidth error; below half it resumes; at 0 it restores the bitrate.
// The broadcaster hears of each bitrate change once, with the new and the
// previous rate.
//
// Threads: frames and interruption notices come on the capture queue; the
// component operations and the bitrate setters on the caller's thread; encoded
// samples leave on the session's output thread. State is under the encoder's
// lock; no callback runs under it.

#include <atomic>
#include <cstdint>
#include <memory>

#include <zorva/platform/CompressionSession.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>
#include <zorva/platform/ThreadAnnotations.h>

#include "zorva/foundation/ObserverList.h"
#include "zorva/foundation/ZORVBroadcastComponent.h"
#include "zorva/foundation/ZORVBroadcastStatus.h"
#include "zorva/foundation/ZORVSinks.h"
#include "zorva/foundation/ZORVStreamConfig.h"

namespace zorva {

class ZorvaBroadcaster;

class ZORVA_EXPORT ZORVH264Encoder : public ZORVBroadcastComponent,
                                     public ZORVBroadcastComponent::SinkRegistration,
                                     public ZORVBroadcastComponent::BroadcasterRegistration,
                                     public ZORVVideoSink,
                                     public ZORVVideoSink::VideoCaptureInterruptionStarted,
                                     public ZORVVideoSink::VideoCaptureInterruptionEnded,
                                     public ZORVVideoSink::VideoCaptureUsingQueue,
                                     public std::enable_shared_from_this<ZORVH264Encoder> {
 public:
  static std::shared_ptr<ZORVH264Encoder> make();
  // Ends the session.
  ~ZORVH264Encoder() override;
  ZORVH264Encoder(const ZORVH264Encoder&) = delete;
  ZORVH264Encoder& operator=(const ZORVH264Encoder&) = delete;

  // --- ZORVBroadcastComponent ----------------------------------------------------
  std::shared_ptr<ZORVBroadcastStatus> getStatus() override;
  // Keeps a copy; while broadcasting applies its videoBitrate (setTargetBitRate),
  // and a new size, frame rate or key-frame interval makes a new session on the
  // capture queue (between two frames), the pacing counts kept.
  std::shared_ptr<ZORVBroadcastStatus> prepareForBroadcast(
      const std::shared_ptr<const ZORVStreamConfig>& config) override;
  // A fresh session; on failure state idle with the session's status as the
  // error code ("VTCompressionSessionCreate error").
  std::shared_ptr<ZORVBroadcastStatus> startBroadcasting() override;
  // Idle at once; the session ends on the capture queue after the frame in
  // progress (or now, without a capture queue). A start that follows at once
  // keeps its own new session.
  std::shared_ptr<ZORVBroadcastStatus> stopBroadcasting() override;

  void registerSink(const std::shared_ptr<ZORVMediaSink>& sink) override;
  void unregisterSink(const std::shared_ptr<ZORVMediaSink>& sink) override;

  void registerBroadcaster(const std::shared_ptr<ZorvaBroadcaster>& broadcaster) override;
  void unregisterBroadcaster(const std::shared_ptr<ZorvaBroadcaster>& broadcaster) override;

  // --- ZORVVideoSink ------------------------------------------------------------
  void videoFrameWasCaptured(const platform::PixelBufferRef& imageBuffer, platform::MediaTime framePresentationTime,
                             platform::MediaTime frameDuration) override;
  void videoCaptureInterruptionStarted() override;
  // While broadcasting: a fresh session (on the capture queue), the encoded-frame
  // count kept.
  void videoCaptureInterruptionEnded() override;
  void videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) override;

  // --- bitrate ------------------------------------------------------------------
  // The bitrate asked for: what pacing restores. Tells the broadcaster (new, previous).
  void setTargetBitRate(uint64_t bitRate);
  // The bitrate in force, the asked-for one kept. Tells the broadcaster (new, previous).
  void setLimitedBitRate(uint64_t bitRate);
  uint64_t targetBitRate() const { return targetBitRate_.load(); }
  uint64_t originalBitRate() const { return originalBitRate_.load(); }

  // --- settings and counters ------------------------------------------------------
  // Frames come from the SDK's own capture: the session size is then the
  // normalized broadcast size.
  void setIsUsingZorvaVideoCapture(bool using_) { usingZorvaVideoCapture_.store(using_); }
  bool usingZorvaVideoCapture() const { return usingZorvaVideoCapture_.load(); }
  uint64_t state() const { return state_.load(); }
  bool encoderPaused() const;
  bool encodingInBackground() const { return encodingInBackground_.load(); }
  uint64_t frameEncodeCount() const;
  uint64_t frameCaptureCount() const;
  // Frames of this broadcast left out while the encoder was paused by pacing.
  uint64_t frameSkipCount() const;
  // The session's size (0 x 0 without a session).
  int32_t sessionWidth() const;
  int32_t sessionHeight() const;

 private:
  ZORVH264Encoder();

  // The session for the current configuration; its status.
  int32_t prepareVideoCompression() ZORVA_REQUIRES(mutex_);
  // The size of the session made for `config` (before rounding to even edges).
  platform::Size sessionSize(const ZORVStreamConfig& config) const;
  // Whether the session in force was made with the size, frame rate and
  // key-frame interval `config` asks for.
  bool sessionMatches(const ZORVStreamConfig& config) const ZORVA_REQUIRES(mutex_);
  // A session for the configuration now held, when it asks for other session
  // settings (on the capture queue when there is one).
  void rebuildSession();
  void stopBroadcastingInternal() ZORVA_REQUIRES(mutex_);
  // Sets the bitrate in force on the session; the rate before it.
  uint64_t applyLimitedBitRate(uint64_t bitRate, const char* who) ZORVA_REQUIRES(mutex_);
  void encoderOutput(const platform::MediaSampleRef& sample);
  void notifyBroadcasterOfBitrate(uint64_t bitRate, uint64_t previous);
  std::shared_ptr<ZorvaBroadcaster> broadcaster() const;

  mutable platform::Mutex mutex_;
  platform::CompressionSessionRef compSession_ ZORVA_GUARDED_BY(mutex_);
  uint64_t generation_ ZORVA_GUARDED_BY(mutex_) = 0;  // one per session made
  int32_t sessionWidth_ ZORVA_GUARDED_BY(mutex_) = 0;
  int32_t sessionHeight_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint64_t sessionFrameRate_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint64_t sessionKeyFrameInterval_ ZORVA_GUARDED_BY(mutex_) = 0;
  bool encoderPaused_ ZORVA_GUARDED_BY(mutex_) = false;
  std::shared_ptr<const ZORVStreamConfig> config_ ZORVA_GUARDED_BY(mutex_);
  uint64_t frameEncodeCount_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint64_t frameCaptureCount_ ZORVA_GUARDED_BY(mutex_) = 0;
  uint64_t frameSkipCount_ ZORVA_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<platform::SerialQueue> captureQueue_ ZORVA_GUARDED_BY(mutex_);
  std::weak_ptr<ZorvaBroadcaster> zorvaBroadcaster_ ZORVA_GUARDED_BY(mutex_);

  std::atomic<bool> usingZorvaVideoCapture_{false};
  std::atomic<bool> encodingInBackground_{false};
  std::atomic<uint64_t> state_{ZORVBroadcastStateIdle};
  std::atomic<uint64_t> event_{ZORVBroadcastEventNone};
  std::atomic<uint64_t> targetBitRate_{0};
  std::atomic<uint64_t> originalBitRate_{0};

  ObserverList<ZORVMediaSink> sinks_;

  // Copy of the first sample the session produced, re-sent with new timing while
  // encoding in the background.
  mutable platform::Mutex sampleMutex_;
  platform::MediaSampleRef encodingInBackgroundSampleBuffer_ ZORVA_GUARDED_BY(sampleMutex_);
};

}  // namespace zorva
