#pragma once

// Frame marks of the SDK (zorva/platform/FrameTrace.h) kept in memory while a
// subcommand runs, with events the subcommand adds (bitrate changes, ...), and
// written as CSV when it ends: `--trace FILE` of broadcast and play. The play
// side also turns the marks of shown pictures into glass-to-glass latency.
//
// CSV columns: kind (frame or event), name (the point or the event), key_ms (the
// frame's presentation time in ms; empty for an event), t_ns (CLOCK_MONOTONIC),
// value (what the point carries, or the event's value).

#include <cstdint>
#include <string>
#include <vector>

namespace zorvahost {

// Opens (creates or empties) the file the trace is written to at the end, so
// that a path that cannot be written is found before the run; false with the
// reason in error.
bool openFrameTraceFile(const std::string& path, std::string& error);
// Starts recording the SDK's frame marks.
void startFrameTrace();
// An event at the present time.
void traceEvent(const std::string& name, int64_t value);
// Stops recording and writes everything to the file opened by
// openFrameTraceFile(); false (with a line on stderr) when it cannot be written.
bool writeFrameTrace();

// The latency of every picture shown so far, in ms: the time it was handed to
// the renderer minus its time stamp. The stamp is the capture time on the
// broadcasting machine's monotonic clock, so this is glass-to-glass latency
// only when the broadcaster is this SDK on this machine.
std::vector<double> shownLatenciesMs();

// The p-th percentile (0..1) of values by nearest rank; 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace zorvahost
