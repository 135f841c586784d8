// One diagnostic report of an unexpected internal error: its record, the
// JSON text it is stored as, and the pieces of its file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::kiln::weird_log {

using WeirdDetailValue = std::variant<bool, std::int64_t, std::string>;

struct WeirdErrorInfo {
  std::string message;
  std::optional<std::string> cause;
  std::vector<std::pair<std::string, WeirdDetailValue>> details;
};

struct WeirdLocation {
  std::optional<std::string> filename;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::string> context;
};

struct WeirdTracebackFrame {
  std::optional<std::string> function;
  std::optional<std::string> filename;
  std::optional<std::uint32_t> line;
};

struct WeirdReport {
  std::uint32_t version = 1;
  std::string timestamp;
  std::string brisel_version;
  std::optional<std::string> python_version;
  std::string platform;
  WeirdErrorInfo error;
  WeirdLocation location;
  std::vector<WeirdTracebackFrame> traceback;
  std::optional<std::string> python_traceback;
};

// The report as pretty-printed JSON (two spaces per level), members in the
// report's order, optional members only when present; no final newline.
std::string report_json(const WeirdReport& report);

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (UTC, at least four year digits) of a
// time given as nanoseconds since 1970; earlier times count as 1970.
std::string timestamp_text(std::int64_t unix_nanos);

// "weird_{stamp}_{suffix}.json": the stamp is the timestamp's digits, the
// first 8, "_" and the next 6 (fewer than 14 digits: the digits alone).
std::string report_file_name(std::string_view timestamp, std::string_view suffix);

// Six lowercase hex digits: of three bytes in order, or of the low 24 bits
// of a nanosecond count.
std::string suffix_of_bytes(const unsigned char bytes[3]);
std::string suffix_of_nanos(std::uint32_t subsecond_nanos);

}  // namespace brisel::kiln::weird_log
