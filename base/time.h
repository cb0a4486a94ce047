// Time texts in the forms the wire and the logs use.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace qmesh::base {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with a "Z" ("2006-01-02T15:04:05Z").
std::string FormatRFC3339UTC(SystemTime t);
// RFC 3339 with fractional seconds, trailing zeros trimmed (Go's RFC3339Nano),
// in UTC ("Z") or in local time with its offset.
std::string FormatRFC3339Nano(SystemTime t, bool utc = true);
// Parses RFC 3339 with or without fractional seconds, "Z" or an offset.
Result<SystemTime> ParseRFC3339(std::string_view text);

// "2006/01/02 15:04:05.000000" in local time: the log line's prefix.
std::string FormatLogTimestamp(SystemTime t);

// Unix seconds.
int64_t UnixSeconds(SystemTime t);

// Go's Duration text: "0s", "1ms", "33.333333ms", "1.5s", "1m30s", "1h0m0s".
std::string GoDuration(std::chrono::nanoseconds d);

}  // namespace qmesh::base
