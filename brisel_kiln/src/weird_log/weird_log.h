// The diagnostic report log: unexpected internal errors that the package
// reports become JSON files "weird_{stamp}_{suffix}.json" in the directory
// "weird" of the user state directory (made 0700), written under
// ".tmp_{name}", synced and renamed into place, and the directory is kept
// to its 50 greatest (newest) report names. Nothing here ever fails loudly:
// a report that cannot be written is dropped.
//
// The switch: BRISEL_WEIRD_LOG (a true word in any case turns the log on,
// anything else off), else `diagnostics.log_weird_errors` of brisel.toml
// when it is a boolean, else on. Read afresh on every call.
#pragma once

#include <string>

#include "brisel_kiln/src/weird_log/weird_report.h"

namespace brisel::kiln::weird_log {

inline constexpr std::size_t kMaxWeirdReports = 50;

// Fills the timestamp, versions and platform of `report`, then writes it
// when the log is on.
void log_weird_error(WeirdReport report);

bool weird_log_enabled();

// Removes the smallest report names of `directory` past the 50 greatest.
void prune_weird_reports(const std::string& directory);

// An entry named "weird_*" with the extension "json".
bool is_weird_report_file(const std::string& path);

}  // namespace brisel::kiln::weird_log
