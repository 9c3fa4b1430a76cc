#pragma once

// Receivers of captured and encoded media, and of a whole broadcast.
//
// A protocol's required operations are pure virtual members of its class. Each
// optional operation is a small interface of its own, nested in the protocol it
// belongs to and named after the operation. A class adopts the protocol and the
// optional interfaces it implements:
//
//   class Recorder : public ZORVVideoSink, public ZORVVideoSink::VideoCaptureInterruptionStarted { ... };
//
// and a sender calls an optional operation only on members that implement it
// (found with dynamic_cast, e.g. ObserverList's
// enumerateObserversForSelector<ZORVVideoSink::VideoCaptureUsingQueue>), so "does
// not implement" stays different from "answers no".
//
// The protocols that others extend (ZORVMediaSink, ZORVSink) are virtual bases,
// so one object may adopt several protocols that share them (the coordinator is
// a ZORVSink, a ZORVVideoSink and a ZORVAudioSink) and still be one sink. A sink
// of encoded media alone derives from ZORVMediaSink; a video or audio sink
// derives from ZORVVideoSink or ZORVAudioSink, which already are media sinks.

#include <cstdint>
#include <memory>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>
#include <zorva/platform/PixelBuffer.h>
#include <zorva/platform/Queue.h>

namespace zorva {

class ZorvaConfig;

// The common type of every sink a broadcast component accepts. Components send
// each sink only the operations below that it implements.
class ZORVA_EXPORT ZORVMediaSink {
 public:
  virtual ~ZORVMediaSink();

  class VideoFrameWasEncoded;
  class VideoBitrateDidChange;
  class AudioFrameWasEncoded;
  class AudioSampleWasEncoded;
};

// From the H.264 encoder: one encoded sample with its format description.
class ZORVA_EXPORT ZORVMediaSink::VideoFrameWasEncoded {
 public:
  virtual ~VideoFrameWasEncoded();
  virtual void videoFrameWasEncoded(const platform::MediaSampleRef& sample) = 0;
};

// From the H.264 encoder: the video bitrate changed (bit/s).
class ZORVA_EXPORT ZORVMediaSink::VideoBitrateDidChange {
 public:
  virtual ~VideoBitrateDidChange();
  virtual void videoBitrateDidChange(uint64_t bitrate, uint64_t previousBitrate) = 0;
};

// From the AAC encoder: one raw AAC access unit (no ADTS header), valid for the call.
class ZORVA_EXPORT ZORVMediaSink::AudioFrameWasEncoded {
 public:
  virtual ~AudioFrameWasEncoded();
  virtual void audioFrameWasEncoded(const void* data, uint32_t size, platform::MediaTime time, double sampleRate) = 0;
};

// From the AAC encoder: the same access unit as a sample (null when it could not
// be made). The sample borrows the access unit's bytes for the call.
class ZORVA_EXPORT ZORVMediaSink::AudioSampleWasEncoded {
 public:
  virtual ~AudioSampleWasEncoded();
  virtual void audioSampleWasEncoded(const platform::MediaSampleRef& sample) = 0;
};

// A receiver of captured video.
class ZORVA_EXPORT ZORVVideoSink : public virtual ZORVMediaSink {
 public:
  ~ZORVVideoSink() override;

  // One BGRA frame. The buffer is the caller's; keep a reference to use it after
  // the call. Called on the thread that delivered the frame: be quick.
  virtual void videoFrameWasCaptured(const platform::PixelBufferRef& imageBuffer,
                                     platform::MediaTime framePresentationTime, platform::MediaTime frameDuration) = 0;

  class VideoCaptureInterruptionStarted;
  class VideoCaptureInterruptionEnded;
  class VideoCaptureUsingQueue;
};

class ZORVA_EXPORT ZORVVideoSink::VideoCaptureInterruptionStarted {
 public:
  virtual ~VideoCaptureInterruptionStarted();
  virtual void videoCaptureInterruptionStarted() = 0;
};

class ZORVA_EXPORT ZORVVideoSink::VideoCaptureInterruptionEnded {
 public:
  virtual ~VideoCaptureInterruptionEnded();
  virtual void videoCaptureInterruptionEnded() = 0;
};

// The serial queue on which camera frames arrive, announced when encoding starts.
class ZORVA_EXPORT ZORVVideoSink::VideoCaptureUsingQueue {
 public:
  virtual ~VideoCaptureUsingQueue();
  virtual void videoCaptureUsingQueue(const std::shared_ptr<platform::SerialQueue>& queue) = 0;
};

// A receiver of captured audio; every operation is optional.
class ZORVA_EXPORT ZORVAudioSink : public virtual ZORVMediaSink {
 public:
  ~ZORVAudioSink() override;

  class AudioFrameWasCaptured;
  class AudioPCMFrameWasCaptured;
  class CanConvertStreamWithDescription;
  class AudioLevelDidChange;
};

// One raw AAC access unit as recorded (no ADTS header), valid for the call.
class ZORVA_EXPORT ZORVAudioSink::AudioFrameWasCaptured {
 public:
  virtual ~AudioFrameWasCaptured();
  virtual void audioFrameWasCaptured(const void* data, uint32_t size, platform::MediaTime time, double sampleRate) = 0;
};

// One buffer of 16-bit linear PCM in the given format, valid for the call.
class ZORVA_EXPORT ZORVAudioSink::AudioPCMFrameWasCaptured {
 public:
  virtual ~AudioPCMFrameWasCaptured();
  virtual void audioPCMFrameWasCaptured(const platform::AudioStreamBasicDescription& format,
                                        const platform::AudioBufferList& bufferList, platform::MediaTime time,
                                        double sampleRate) = 0;
};

// Whether the sink can take PCM in this format.
class ZORVA_EXPORT ZORVAudioSink::CanConvertStreamWithDescription {
 public:
  virtual ~CanConvertStreamWithDescription();
  virtual bool canConvertStreamWithDescription(const platform::AudioStreamBasicDescription& format) = 0;
};

// The input level changed (0 to 1).
class ZORVA_EXPORT ZORVAudioSink::AudioLevelDidChange {
 public:
  virtual ~AudioLevelDidChange();
  virtual void audioLevelDidChange(float level) = 0;
};

// The receiver of a whole broadcast.
class ZORVA_EXPORT ZORVSink {
 public:
  virtual ~ZORVSink();
  virtual void startSink(const std::shared_ptr<const ZorvaConfig>& config) = 0;
  virtual void stopSink() = 0;
};

// A broadcast receiver that also takes captured video.
class ZORVA_EXPORT ZORVVideoSinkInternal : public virtual ZORVSink, public virtual ZORVVideoSink {
 public:
  ~ZORVVideoSinkInternal() override;
};

// A broadcast receiver that also takes captured audio.
class ZORVA_EXPORT ZORVAudioSinkInternal : public virtual ZORVSink, public virtual ZORVAudioSink {
 public:
  ~ZORVAudioSinkInternal() override;
  virtual bool captureAACOnly() const = 0;
};

}  // namespace zorva
