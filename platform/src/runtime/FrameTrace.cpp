/*
 * Holds the process-wide frame trace sink in an atomic function pointer, set with relaxed
 * ordering. It also maps each FramePoint to a short snake_case name for trace output.
 */
#include <zorva/platform/FrameTrace.h>

namespace zorva::platform {

namespace frame_trace_detail {
std::atomic<FrameTraceSink> sink{nullptr};
}

void setFrameTraceSink(FrameTraceSink sink) { frame_trace_detail::sink.store(sink, std::memory_order_relaxed); }

const char* framePointName(FramePoint point) {
  switch (point) {
    case FramePoint::Captured:
      return "captured";
    case FramePoint::EncoderInput:
      return "encoder_input";
    case FramePoint::Encoded:
      return "encoded";
    case FramePoint::SendStart:
      return "send_start";
    case FramePoint::Sent:
      return "sent";
    case FramePoint::Received:
      return "received";
    case FramePoint::Prerolled:
      return "prerolled";
    case FramePoint::Decoding:
      return "decoding";
    case FramePoint::Decoded:
      return "decoded";
    case FramePoint::Shown:
      return "shown";
  }
  // Reached only for a value outside the listed enumerators, such as a cast integer.
  return "unknown";
}

}  // namespace zorva::platform
