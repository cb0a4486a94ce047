/*
 * Turns time points into text and RFC 3339 text back into time points. The calendar formatters
 * share SplitTime, which breaks a time into calendar fields, nanoseconds and a zone offset, and
 * differ only in layout and precision. ParseRFC3339 goes the other way with a strict scan from
 * left to right that must end exactly at the end of the text. GoDuration works on a plain count of
 * nanoseconds and needs no calendar.
 */
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace qmesh::base {

namespace {

// Here nanos lies in 0 to 999,999,999, even for times before 1970.
struct Split {
  std::tm tm{};
  int64_t nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Split SplitTime(SystemTime t, bool utc) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. For
  // -1ns, secs is 0 and frac is -1, which become -1 and 999,999,999: the same instant with a
  // fraction that counts forward.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  Split s;
  const std::time_t tt = static_cast<std::time_t>(secs);
  if (utc) {
    gmtime_r(&tt, &s.tm);
  } else {
    localtime_r(&tt, &s.tm);
    // The offset in force at this very instant, daylight saving included.
    s.offset = s.tm.tm_gmtoff;
  }
  s.nanos = frac;
  return s;
}

// A local zone with no offset is also written "Z". An offset of -12600 seconds gives "-03:30": the
// sign is taken off first so that division and remainder work on a positive number.
std::string Zone(const Split& s, bool utc) {
  if (utc || s.offset == 0) return "Z";
  const long off = s.offset < 0 ? -s.offset : s.offset;
  return fmt::format("{}{:02}:{:02}", s.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
}

}  // namespace

std::string FormatRFC3339UTC(SystemTime t) {
  const Split s = SplitTime(t, true);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string FormatRFC3339Nano(SystemTime t, bool utc) {
  const Split s = SplitTime(t, utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  if (s.nanos != 0) {
    // Padded to nine digits first, so that leading zeros keep their place: 123,400,000 stays
    // "123400000" and trims to "1234", while 5,000 becomes "000005".
    std::string frac = fmt::format("{:09}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + Zone(s, utc);
}

std::string FormatLogTimestamp(SystemTime t) {
  const Split s = SplitTime(t, false);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.nanos / 1000);
}

int64_t UnixSeconds(SystemTime t) {
  // Drops the fraction toward zero, so half a second before 1970 gives 0, not -1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<SystemTime> ParseRFC3339(std::string_view in) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: cannot parse", in); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > in.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (in[i] < '0' || in[i] > '9') return false;
      out = out * 10 + (in[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  // The order matters: the size check must come before the direct indexing. 20 is the shortest
  // valid length, 19 characters of date and time plus a "Z".
  if (!digits(0, 4, Y) || in.size() < 20 || in[4] != '-' || !digits(5, 2, M) || in[7] != '-' || !digits(8, 2, D) ||
      (in[10] != 'T' && in[10] != 't') || !digits(11, 2, h) || in[13] != ':' || !digits(14, 2, m) || in[16] != ':' ||
      !digits(17, 2, s)) {
    return bad();
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < in.size() && in[pos] == '.') {
    ++pos;
    int64_t scale = 100'000'000;
    const size_t start = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') {
      // After nine digits scale reaches 0, so further digits are read past but no longer counted:
      // the value is cut, not rounded.
      if (scale > 0) {
        nanos += (in[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < in.size() && (in[pos] == 'Z' || in[pos] == 'z')) {
    ++pos;
  } else if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) {
    int oh, om;
    // The helper checks its own bounds, but the colon is indexed directly and needs the size test
    // before it.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= in.size() || in[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    offset = (oh * 3600L + om * 60L) * (in[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != in.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the offset is subtracted: 23:13:20 at +01:00 becomes
  // 22:13:20 UTC.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
}

std::string GoDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  if (v == 0) return "0s";
  const std::string sign = v < 0 ? "-" : "";
  // Negated as unsigned, because the lowest int64_t has no positive counterpart and negating it
  // signed would overflow.
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The width keeps leading zeros: 234,000 of 9 digits is "000234000" and gives ".000234". A zero
  // remainder gives no dot at all.
  auto frac = [](uint64_t value, int digits) {
    std::string f = fmt::format("{:0{}d}", value, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  if (u < 1'000'000'000) {
    if (u < 1'000) return fmt::format("{}{}ns", sign, u);
    if (u < 1'000'000) return fmt::format("{}{}{}\u00b5s", sign, u / 1'000, frac(u % 1'000, 3));
    return fmt::format("{}{}{}ms", sign, u / 1'000'000, frac(u % 1'000'000, 6));
  }
  const uint64_t secs = u / 1'000'000'000, h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h) out += fmt::format("{}h", h);
  // Once hours are written, minutes follow even when zero, so one hour reads "1h0m0s".
  if (h || m) out += fmt::format("{}m", m);
  return out + fmt::format("{}{}s", s, frac(u % 1'000'000'000, 9));
}

}  // namespace qmesh::base
