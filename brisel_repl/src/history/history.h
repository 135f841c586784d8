// The REPL's input history and its file, "repl_history" in the user's
// state directory: UTF-8, one entry per line, a line feed inside an entry
// written as the byte 0x1E, at most the newest 1000 entries.
//
// The file holds every input the user typed, so it is private to the user
// (directory 0700, file 0600; an existing directory that is not private
// is refused and the history stays in memory), and it is replaced through a temporary file
// and a rename, so a crash while saving leaves the old history whole. A
// session does not overwrite what another session saved meanwhile: `save`
// reads the file again and appends this session's own entries to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"

namespace brisel::repl {

struct History {
  // Oldest first; entries may hold line feeds, never 0x1E.
  std::vector<std::string> entries;
  std::string path;
  std::size_t max_entries = 1000;
  // Leading entries that came from the file; the ones after them were
  // added in this session.
  std::size_t from_file = 0;
  // Why the history has no file: its state directory exists but another
  // user owns it or others may write to it. Empty otherwise.
  std::string refused;

  // Reads `state_dir`/repl_history, creating the directory when it is
  // missing. A missing or unreadable file (or one that is no regular
  // file of this user's) gives an empty history.
  static History load(const std::string& state_dir);

  // Adds a submitted input, trimmed and without 0x1E; an empty text or a
  // repeat of the newest entry adds nothing.
  void add(std::string_view text);

  // Writes the history back: what the file holds now, followed by this
  // session's entries, the newest `max_entries` of it. Gives the reason on
  // failure.
  Result<void, std::string> save();

  // Positions, counted from the newest entry, of the entries that contain
  // `query` ignoring letter case; newest first.
  std::vector<std::size_t> search(std::string_view query) const;
};

// `text` in lower case, by the full Unicode mappings.
std::string unicode_lower(std::string_view text);

}  // namespace brisel::repl
