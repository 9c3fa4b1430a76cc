#pragma once

// Frame trace: where a video frame is on its way from the camera to the screen.
//
// A handful of places on the path mark the frame they handle: the camera when it
// captures it, the H.264 encoder on input and output, the broadcaster when it
// starts and ends the send, the playing client when the message is complete, the
// player when the sample enters its preroll buffer, goes to the decoder, comes
// out of it and is handed to the renderer. A mark names the frame by its key, its
// presentation time in milliseconds: the broadcaster stamps frames with their
// capture time on the monotonic clock and that stamp travels in the stream, so on
// one machine a key is the same number on both sides and latency is the mark's
// time minus the key.
//
// Nothing is recorded unless a sink is installed (benchmarks and the host
// program do); without one a mark costs one relaxed atomic load.
//
//   setFrameTraceSink([](FramePoint p, int64_t key, int64_t nanos, int64_t value) { ... });

#include <atomic>
#include <cstdint>

#include <zorva/platform/Clock.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>

namespace zorva::platform {

enum class FramePoint : uint8_t {
  Captured,      // the camera made the frame; value: the synthetic camera's frame index (else -1)
  EncoderInput,  // the frame reached the H.264 encoder
  Encoded,       // the encoder delivered it; value: bytes
  SendStart,     // the sender queue took it up (queued audio goes out first)
  Sent,          // the connection took its last byte
  Received,      // the playing client assembled the message; value: bytes
  Prerolled,     // the player put the sample into its preroll buffer
  Decoding,      // the player handed it to the decoder
  Decoded,       // the decoder gave the picture back
  Shown,         // the player handed the picture to the renderer; value: audio clock minus
                 // the picture's time in microseconds (INT64_MIN without an audio clock)
};
inline constexpr int kFramePointCount = 10;

// A short lower-case name ("captured", "encoder_input", ...).
ZORVA_EXPORT const char* framePointName(FramePoint point);

// Runs on the thread that marks, often a media thread: it must be quick and
// never block for long.
using FrameTraceSink = void (*)(FramePoint point, int64_t keyMs, int64_t nanos, int64_t value);

// Installs the process's sink (nullptr removes it). Marks already under way may
// still reach the previous sink.
ZORVA_EXPORT void setFrameTraceSink(FrameTraceSink sink);

namespace frame_trace_detail {
ZORVA_EXPORT extern std::atomic<FrameTraceSink> sink;
}

// A presentation time in whole milliseconds, halves away from zero (the rounding
// the broadcaster applies to the stream's time stamps); -1 for a time that is not
// a number.
inline int64_t frameTraceKey(const MediaTime& time) { return time.isNumeric() ? time.convertScale(1000).value : -1; }

inline bool frameTraceEnabled() { return frame_trace_detail::sink.load(std::memory_order_relaxed) != nullptr; }

inline void markFrame(FramePoint point, int64_t keyMs, int64_t value = 0) {
  if (auto sink = frame_trace_detail::sink.load(std::memory_order_relaxed)) sink(point, keyMs, monotonicNanos(), value);
}

// A mark at a time the caller took from monotonicNanos() earlier.
inline void markFrameAt(FramePoint point, int64_t keyMs, int64_t nanos, int64_t value) {
  if (auto sink = frame_trace_detail::sink.load(std::memory_order_relaxed)) sink(point, keyMs, nanos, value);
}

inline void markFrame(FramePoint point, const MediaTime& time, int64_t value = 0) {
  if (auto sink = frame_trace_detail::sink.load(std::memory_order_relaxed)) {
    sink(point, frameTraceKey(time), monotonicNanos(), value);
  }
}

}  // namespace zorva::platform
