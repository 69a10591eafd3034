// Durations in the compact form people read in log lines: 0s, 850ns, 1.25µs,
// 12.5ms, 3.2s, 1m2.5s, 1h0m0s.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dropquay {

std::string formatDuration(std::int64_t nanos);

inline std::string formatDuration(std::chrono::nanoseconds d) { return formatDuration(d.count()); }

}  // namespace dropquay
