/*
 * Keeps the session's inputs in a list, backed by a file that several sessions may use. load()
 * reads the file and notes in `from_file` how many entries came from it, add() changes only the
 * list in memory, and save() reads the file again, puts the entries past `from_file` behind its
 * contents and replaces it whole. On disk an entry is one line whose inner newlines are written as
 * a separator byte; add() removes that byte from new input so that it cannot be taken for a
 * newline later.
 */
#include "brisel_repl/src/history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <utf8proc.h>

#include "brisel_core/src/common/private_dir.h"
#include "brisel_core/src/common/text.h"

namespace brisel::repl {

namespace {

constexpr char kRecordSeparator = '\x1e';

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a" gives "/" and a bare "a" gives an empty string, for which save() skips the directory check.
std::string parent_dir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file's entries in file order, or nothing when it is missing or not
// UTF-8 text.
std::optional<std::vector<std::string>> read_entries(const std::string& path) {
  // Regular files only, opened without blocking: a FIFO under the
  // history's name must not hang the REPL before its first prompt.
  int fd = open_private_file(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::nullopt;

  // From here on the result is a list, if only an empty one: an empty file is not the same as an
  // unreadable one.
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line = text.substr(start, end - start);
    start = lf == std::string::npos ? text.size() : lf + 1;
    // Only a line ended by LF loses its CR, so CRLF files read like LF files.
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with("#V2")) continue;
    for (char& c : line) {
      if (c == kRecordSeparator) c = '\n';
    }
    entries.push_back(std::move(line));
  }
  return entries;
}

void keep_newest(std::vector<std::string>& entries, std::size_t limit) {
  // The oldest stand first: five entries with a limit of 3 lose the first two.
  if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
}

std::string errno_text(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Writes `data` to a new private file beside `path` and renames it over
// `path`, so a reader sees the old file or the new one, never a part.
Result<void, std::string> replace_file(const std::string& path, const std::string& data) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp() writes the real name into `tmp`, which the error texts and the cleanup then use.
  // Being in the same directory keeps the file on the same file system, as rename() requires.
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return unexpected(errno_text("cannot create a temporary file for", path));
  std::size_t done = 0;
  // write() may take only part of the data, so `done` advances by what it took.
  while (done < data.size()) {
    ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // The text is made before close() and unlink(), which can overwrite errno.
      auto err = errno_text("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return unexpected(std::move(err));
    }
    done += static_cast<std::size_t>(put);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = errno_text("cannot write", tmp);
    ::unlink(tmp.c_str());
    return unexpected(std::move(err));
  }
  // Reached only when the data is flushed and the file closed, so `path` is never switched to
  // contents still waiting to be written.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_text("cannot replace", path);
    ::unlink(tmp.c_str());
    return unexpected(std::move(err));
  }
  return {};
}

// Cased letters and case-ignorable characters, for the final-sigma rule.
bool is_cased(utf8proc_int32_t cp) {
  // The case mappings also catch characters outside the letter categories, such as circled
  // letters.
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

bool is_case_ignorable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: break;
  }
  // Punctuation that can stand within a word, such as the apostrophe 0x27; its general category
  // alone would not set it apart from other punctuation.
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xB7:
    case 0x2018: case 0x2019: case 0x2024: case 0xFE52: case 0xFF07: case 0xFF0E: return true;
    default: return false;
  }
}

}  // namespace

// utf8proc_tolower() maps one code point to one, without context, so the two characters that need
// more are handled before it. The text is decoded in full first because the sigma rule looks both
// ways.
std::string unicode_lower(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) cps.push_back(next_code_point(text, i));
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const auto cp = static_cast<utf8proc_int32_t>(cps[k]);
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xcc\x87";
      continue;
    }
    if (cp == 0x3A3) {
      // Capital sigma at the end of a word becomes the final form.
      bool before = false, after = false;
      // The nearest character that is not ignorable decides. For alpha, sigma, apostrophe in
      // capitals, alpha sets `before`, the apostrophe is skipped and `after` stays false, so the
      // final form is written.
      for (std::size_t j = k; j-- > 0;) {
        auto c = static_cast<utf8proc_int32_t>(cps[j]);
        if (is_case_ignorable(c)) continue;
        before = is_cased(c);
        break;
      }
      for (std::size_t j = k + 1; j < cps.size(); ++j) {
        auto c = static_cast<utf8proc_int32_t>(cps[j]);
        if (is_case_ignorable(c)) continue;
        after = is_cased(c);
        break;
      }
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    append_utf8(out, static_cast<std::uint32_t>(utf8proc_tolower(cp)));
  }
  return out;
}

History History::load(const std::string& state_dir) {
  History h;
  // Refusal needs a directory that exists. `path` then stays empty, which makes save() return
  // `refused`. If the directory could not be made, `path` is still set and save() tries to make it
  // again.
  if (!state_dir.empty() && !ensure_private_dir(state_dir) && is_directory(state_dir)) {
    // Another user could read or plant what this session types: keep the
    // history in memory only.
    h.refused = "History is not saved: the state directory " + state_dir +
                " is not private to this user (owned by another user, or writable by others).";
    return h;
  }
  // Without a state directory the file name is relative to the current directory.
  h.path = state_dir.empty() ? std::string("repl_history") : state_dir + (state_dir.back() == '/' ? "" : "/") + "repl_history";
  if (auto entries = read_entries(h.path)) {
    h.entries = std::move(*entries);
    keep_newest(h.entries, h.max_entries);
  }
  // Counted after trimming, so it is the index at which this session's own entries will begin.
  h.from_file = h.entries.size();
  return h;
}

void History::add(std::string_view text) {
  std::string cleaned;
  for (char c : trim_unicode_whitespace(text)) {
    if (c != kRecordSeparator) cleaned.push_back(c);
  }
  // Trimmed again, because removing a separator at either end can leave white space there.
  std::string entry(trim_unicode_whitespace(cleaned));
  // Only a repeat of the latest entry is dropped: a, b, a stays as three.
  if (entry.empty() || (!entries.empty() && entries.back() == entry)) return;
  entries.push_back(std::move(entry));
  while (entries.size() > max_entries) {
    entries.erase(entries.begin());
    // The erased entry was a loaded one, so the boundary moves with the list. With a limit of 3,
    // loaded a, b, c and a new d leave b, c, d and 2, still the index of d.
    if (from_file > 0) --from_file;
  }
}

Result<void, std::string> History::save() {
  if (path.empty()) return unexpected(refused.empty() ? std::string("the history has no file") : refused);
  const std::string dir = parent_dir(path);
  if (!dir.empty() && !ensure_private_dir(dir)) {
    if (is_directory(dir)) return unexpected("the directory of " + path + " is not private to this user");
    return unexpected(errno_text("cannot create the directory of", path));
  }

  // What other sessions saved since this one loaded stays; this session's
  // entries follow it. Without a readable file the session's list is all.
  std::vector<std::string> merged;
  // If this session loaded a, b and added d while another saved c, the result is a, b, c, d.
  if (auto on_disk = read_entries(path)) {
    merged = std::move(*on_disk);
    for (std::size_t i = from_file; i < entries.size(); ++i) {
      // Also drops a repeat where the two lists meet, as add() does within one.
      if (merged.empty() || merged.back() != entries[i]) merged.push_back(entries[i]);
    }
    keep_newest(merged, max_entries);
  } else {
    merged = entries;
  }

  std::string data;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (i) data.push_back('\n');
    for (char c : merged[i]) data.push_back(c == '\n' ? kRecordSeparator : c);
  }
  // An empty list writes a lone newline, which reads back as no entries.
  data.push_back('\n');
  BRISEL_TRY_VOID(replace_file(path, data));
  // The whole list is in the file now and counts as loaded; otherwise the next save() would append
  // the same entries again.
  entries = std::move(merged);
  from_file = entries.size();
  return {};
}

// Positions count back from the newest entry, which is 0, and come out in that order. Both sides
// are lowered, so case does not matter, and an empty query finds nothing.
std::vector<std::size_t> History::search(std::string_view query) const {
  std::vector<std::size_t> found;
  if (query.empty()) return found;
  const std::string needle = unicode_lower(query);
  for (std::size_t p = 0; p < entries.size(); ++p) {
    if (unicode_lower(entries[entries.size() - 1 - p]).find(needle) != std::string::npos) found.push_back(p);
  }
  return found;
}

}  // namespace brisel::repl
