/*
 * Records the SDK's frame marks and the host's own events in memory and writes them as CSV when a
 * subcommand ends. The calls run in order: openFrameTraceFile, then startFrameTrace, then any
 * number of traceEvent calls, then writeFrameTrace. The SDK calls sink, which appends each mark
 * under gMutex and, for a shown picture with a key, also keeps its latency in ms. writeFrameTrace
 * detaches the sink, copies the records under the lock and writes the copy to the file outside it.
 */
#include "trace.h"

#include <zorva/platform/Clock.h>
#include <zorva/platform/FrameTrace.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace zorvahost {
namespace {

struct Record {
  // key holds the frame's key in ms and stays 0 for an event, whose key_ms column is written
  // empty; event is set only when point is -1.
  int point;  // a FramePoint, or -1 for an event
  int64_t key;
  int64_t nanos;
  int64_t value;
  std::string event;
};

std::mutex gMutex;
std::vector<Record> gRecords;  // guarded by gMutex
// Guarded by gMutex like gRecords; it is filled by sink and read by shownLatenciesMs.
std::vector<double> gShownLatencies;
FILE* gFile = nullptr;  // openFrameTraceFile() to writeFrameTrace(), on the command's thread
std::string gPath;

void sink(zorva::platform::FramePoint point, int64_t keyMs, int64_t nanos, int64_t value) {
  std::lock_guard lock(gMutex);
  gRecords.push_back({static_cast<int>(point), keyMs, nanos, value, {}});
  if (point == zorva::platform::FramePoint::Shown && keyMs >= 0) {
    // Only a mark that carries a key counts; for example, keyMs 1000 and nanos 1,050,000,000 give
    // (1,050,000,000 − 1,000,000,000) / 1e6 = 50 ms.
    gShownLatencies.push_back(static_cast<double>(nanos - keyMs * 1000000) / 1e6);
  }
}

}  // namespace

bool openFrameTraceFile(const std::string& path, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot write the trace to " + path + ": " + std::strerror(errno);
    return false;
  }
  // A second successful open closes the earlier file, so only the last path opened gets the trace.
  if (gFile != nullptr) std::fclose(gFile);
  gFile = file;
  gPath = path;
  return true;
}

void startFrameTrace() {
  {
    std::lock_guard lock(gMutex);
    // Reserves room for 65536 records, so the first pushes made under the lock do not reallocate
    // the vector.
    gRecords.reserve(1 << 16);
  }
  zorva::platform::setFrameTraceSink(&sink);
}

void traceEvent(const std::string& name, int64_t value) {
  // The clock is read before taking the lock, so waiting for the lock does not delay the stamp.
  const int64_t now = zorva::platform::monotonicNanos();
  std::lock_guard lock(gMutex);
  gRecords.push_back({-1, 0, now, value, name});
}

bool writeFrameTrace() {
  // The sink is detached first, so no frame mark arrives after the copy is taken.
  zorva::platform::setFrameTraceSink(nullptr);
  std::vector<Record> records;
  {
    std::lock_guard lock(gMutex);
    // Copying under the lock and writing outside it keeps sink from waiting on file I/O.
    records = gRecords;
  }
  // Taking the handle out of gFile makes a second call return false instead of writing to a closed
  // file.
  FILE* out = std::exchange(gFile, nullptr);
  if (out == nullptr) return false;
  std::fputs("kind,name,key_ms,t_ns,value\n", out);
  for (const auto& r : records) {
    if (r.point < 0) {
      std::fprintf(out, "event,%s,,%" PRId64 ",%" PRId64 "\n", r.event.c_str(), r.nanos, r.value);
    } else {
      std::fprintf(out, "frame,%s,%" PRId64 ",%" PRId64 ",%" PRId64 "\n",
                   zorva::platform::framePointName(static_cast<zorva::platform::FramePoint>(r.point)), r.key, r.nanos,
                   r.value);
    }
  }
  // The stream error is read before fclose, and fclose's own result counts as well, because a
  // failed final flush shows up only there.
  const bool written = std::ferror(out) == 0;
  const bool ok = (std::fclose(out) == 0) && written;
  if (!ok) std::fprintf(stderr, "zorva: cannot write the trace to %s\n", gPath.c_str());
  return ok;
}

std::vector<double> shownLatenciesMs() {
  std::lock_guard lock(gMutex);
  return gShownLatencies;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: for 10 values and p 0.9, rank is ceil(9) = 9 and index 8 is returned; for p 0
  // the rank is 0 and index 0 is used; for p 1 the rank is 10 and the min keeps the index at 9.
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}

}  // namespace zorvahost
