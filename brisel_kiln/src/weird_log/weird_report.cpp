/*
 * Renders a report as JSON and builds the timestamp and file name that go with it. It reads no
 * clock, file or random source, so equal input gives equal output. The caller passes the result of
 * timestamp_text both into the report and to report_file_name, which keeps the name and the
 * content in agreement.
 */
#include "brisel_kiln/src/weird_log/weird_report.h"

#include <fmt/format.h>

#include "brisel_core/src/json/writer.h"

namespace brisel::kiln::weird_log {

namespace weird_report_detail {

template <class T>
void optional_string(json::Writer& w, const char* key, const std::optional<T>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

void optional_number(json::Writer& w, const char* key, const std::optional<std::uint32_t>& v) {
  if (!v) return;
  w.key(key);
  w.unsigned_integer(*v);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Days are now counted from 0000-03-01. With years starting in March the leap day comes last, so
  // it does not shift the other months. Day 0 becomes 719468, which gives era 4, doe 135080, yoe
  // 369, doy 306 and mp 10: day 1 of month 1, in the March-based year 1969.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down instead of toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so 1969 from the
  // example becomes 1970.
  if (m <= 2) ++y;
}

}  // namespace weird_report_detail

std::string report_json(const WeirdReport& r) {
  std::string out;
  json::Writer w(out, json::Layout::Indented);
  w.begin_object();
  w.key("version");
  w.unsigned_integer(r.version);
  w.key("timestamp");
  w.string(r.timestamp);
  w.key("brisel_version");
  w.string(r.brisel_version);
  w.key("python_version");
  // Unlike the other optional members, this one is written as null when absent, so the key is
  // present in each report.
  if (r.python_version) w.string(*r.python_version);
  else w.null();
  w.key("platform");
  w.string(r.platform);

  w.key("error");
  w.begin_object();
  w.key("message");
  w.string(r.error.message);
  weird_report_detail::optional_string(w, "cause", r.error.cause);
  if (!r.error.details.empty()) {
    w.key("details");
    w.begin_object();
    for (const auto& [key, value] : r.error.details) {
      w.key(key);
      // The variant keeps a boolean apart from an integer, so true is written as a JSON boolean
      // and not as 1.
      if (const bool* b = std::get_if<bool>(&value)) w.boolean(*b);
      else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) w.integer(*i);
      else w.string(std::get<std::string>(value));
    }
    w.end_object();
  }
  w.end_object();

  w.key("location");
  // The location object is written even when none of its members is set, whereas an empty
  // traceback loses its key altogether.
  w.begin_object();
  weird_report_detail::optional_string(w, "filename", r.location.filename);
  weird_report_detail::optional_number(w, "line", r.location.line);
  weird_report_detail::optional_number(w, "column", r.location.column);
  weird_report_detail::optional_string(w, "context", r.location.context);
  w.end_object();

  if (!r.traceback.empty()) {
    w.key("traceback");
    w.begin_array();
    for (const WeirdTracebackFrame& f : r.traceback) {
      w.begin_object();
      weird_report_detail::optional_string(w, "function", f.function);
      weird_report_detail::optional_string(w, "filename", f.filename);
      weird_report_detail::optional_number(w, "line", f.line);
      w.end_object();
    }
    w.end_array();
  }
  weird_report_detail::optional_string(w, "python_traceback", r.python_traceback);
  w.end_object();
  return out;
}

std::string timestamp_text(std::int64_t unix_nanos) {
  // Division and remainder of a negative number would give negative parts, so earlier times are
  // raised to 0 first.
  if (unix_nanos < 0) unix_nanos = 0;
  const std::int64_t secs = unix_nanos / 1'000'000'000;
  const auto micros = static_cast<unsigned>((unix_nanos % 1'000'000'000) / 1000);
  const std::int64_t days = secs / 86400;
  const auto of_day = static_cast<unsigned>(secs % 86400);
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  weird_report_detail::civil_from_days(days, y, m, d);
  // Second 3661 of the day prints as 01:01:01, since 3661 / 60 is 61 and 61 % 60 is 1.
  // Microseconds are cut off, not rounded.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", y, m, d, of_day / 3600, of_day / 60 % 60,
                     of_day % 60, micros);
}

std::string report_file_name(std::string_view timestamp, std::string_view suffix) {
  std::string digits;
  for (char c : timestamp) {
    // The limit of 14 keeps the fraction and the offset out: "2024-05-06T07:08:09.123456+00:00"
    // gives "20240506_070809".
    if (c >= '0' && c <= '9' && digits.size() < 14) digits.push_back(c);
  }
  const std::string stamp = digits.size() == 14 ? digits.substr(0, 8) + "_" + digits.substr(8) : digits;
  return fmt::format("weird_{}_{}.json", stamp, suffix);
}

std::string suffix_of_bytes(const unsigned char bytes[3]) {
  return fmt::format("{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
}

// The mask keeps the width at six digits: 999999999 is 0x3b9ac9ff and becomes "9ac9ff".
std::string suffix_of_nanos(std::uint32_t subsecond_nanos) { return fmt::format("{:06x}", subsecond_nanos & 0xFFFFFF); }

}  // namespace brisel::kiln::weird_log
