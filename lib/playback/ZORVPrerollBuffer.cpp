/*
 * Gives each preroll buffer an id, taken from the current UTC date when none is given, and clears
 * its per-play records under the buffer's mutex.
 */
#include "playback/ZORVPrerollBuffer.h"

#include <ctime>

namespace zorva {

ZORVPrerollBuffer::ZORVPrerollBuffer(std::string uniqueId)
    : uniqueId_(uniqueId.empty() ? currentDateDescription() : std::move(uniqueId)) {}

ZORVPrerollBuffer::~ZORVPrerollBuffer() = default;

void ZORVPrerollBuffer::reset() {
  // lastPopTime, popManually and the other records keep their values.
  std::lock_guard guard(mutex_);
  prerollFinished_ = false;
  sampleReceivedStartTime_ = platform::MediaTime::invalid();
  rolling_ = false;
}

std::string ZORVPrerollBuffer::currentDateDescription() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm) == 0) return "(invalid date)";
  return text;
}

}  // namespace zorva
