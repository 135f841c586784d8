/*
 * Stores each cache entry as one pickled dict in a directory, so entries outlive the process and
 * can be shared with others. An operation turns the key object into its text and the text into a
 * file name, then works on that file. The object holds the settings and the hit and miss counts
 * but no index, so listing, sizing and pruning read the directory each time. A write goes to a
 * temporary sibling that is renamed into place, so a reader meets the old entry or the new one,
 * not half of one. Reads treat a damaged or expired file as a miss and remove it, while a file
 * that fails the ownership check is left where it is.
 */
#include "brisel_kiln/src/cache/disk_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <time.h>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/common/private_dir.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/cache/cache_types.h"
#include "brisel_kiln/src/config/user_dirs.h"

namespace brisel::kiln::cache {

namespace disk_cache_detail {

struct DiskState {
  std::string directory;
  // Absent means no limit, whereas 0 is a limit like any other: a max_size_bytes of 0 is exceeded
  // by the first byte stored, and with a ttl_seconds of 0 an entry is expired as soon as it is
  // written.
  std::optional<std::uint64_t> max_size_bytes;
  std::optional<std::uint64_t> ttl_seconds;
  // Counts for this object only. Another DiskCache on the same directory keeps its own, and
  // clear() sets both back to 0.
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

extern const bind::ClassSpec disk_spec;
bind::TypeCell disk_cell;

PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The OSError subclass of errno `e`, with the system's text.
PyObject* raise_os_error(int e) {
  // PyErr_SetFromErrno reads errno, so the saved code is put back first; a closedir or similar
  // call in between may have changed it. The result is null, ready to be returned.
  errno = e;
  return PyErr_SetFromErrno(PyExc_OSError);
}

// The system clock, read as Python's time.time() reads it (time() may use a
// coarse clock that lags a tick behind at a second's boundary).
std::uint64_t now_secs() {
  struct timespec t;
  // A failed clock or a time before 1970 gives 0. The age calculations below then come out as 0
  // instead of wrapping.
  if (clock_gettime(CLOCK_REALTIME, &t) != 0 || t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec);
}

// Python's strict decoder decides. Its error is cleared because "no" is an ordinary answer here,
// which also means that this must not be called while another Python error is pending.
bool valid_utf8(std::string_view s) {
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (!u) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(u);
  return true;
}

// BRISEL_CACHE_DEBUG, read at every use: set to valid text (empty too).
bool debug_on() {
  const char* v = std::getenv("BRISEL_CACHE_DEBUG");
  return v && valid_utf8(v);
}

void debug_line(std::string_view what, std::string_view key_text) {
  std::fprintf(stderr, "[cache] %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(key_text.size()), key_text.data());
  std::fflush(stderr);
}

// Each miss in disk_get goes through here, which keeps the count and the debug lines in step. The
// reason is only printed; the count does not tell the kinds apart.
void record_miss(DiskState& d, std::string_view key_text, std::string_view reason) {
  ++d.misses;
  if (debug_on()) debug_line(reason, key_text);
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Creates `dir` and its missing parents, each 0700.
bool make_directories(const std::string& dir) {
  struct stat st;
  // Anything that exists at `dir` ends the recursion, whether or not it is a directory. An empty
  // path, meaning the current directory as the parent of a bare name, needs no work either.
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return true;
  // Parents come first: for a/b/c with only `a` present, the inner call creates a/b and this one
  // then creates a/b/c. The test `slash > 0` keeps the root from being passed on as an empty
  // parent.
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_directories(dir.substr(0, slash))) return false;
  // EEXIST counts as success, since another process may create the directory between the stat and
  // the mkdir. A path with a trailing slash also lands here, its parent step having just made the
  // same directory.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  raise_os_error(errno);
  return false;
}

// ---- the entry files -----------------------------------------------------------

enum class ReadOutcome : std::uint8_t { Ok, Vanished, Untrusted, Corrupt };

// The unpickled dict of the file at `path` (a new reference in `out`). The
// Python error of a corrupt file is cleared: it is a miss, not a failure.
ReadOutcome read_entry_file(const std::string& path, PyObject*& out) {
  out = nullptr;
  // Not blocking (a FIFO under an entry's name would hang the reader) and
  // not through a link; a file this user alone could not have written is
  // never unpickled.
  const int fd = open_private_file(path);
  if (fd < 0) {
    // The outcome decides the fate of the file: callers leave Vanished and Untrusted files alone
    // and delete Corrupt ones. errno has to be read before any other call can change it.
    if (errno == ENOENT) return ReadOutcome::Vanished;
    return errno == EPERM ? ReadOutcome::Untrusted : ReadOutcome::Corrupt;
  }
  struct stat st;
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if a
  // writer renames a new one over the name meanwhile.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ReadOutcome::Untrusted;
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors both stop the loop with `done` short, which the test after it
    // reports as Corrupt: a file of 100 bytes that yields 60 is not unpickled.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) return ReadOutcome::Corrupt;
  PyObject* pickle = PyImport_ImportModule("pickle");
  PyObject* data = pickle ? PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())) : nullptr;
  // Each step runs only if the one before it gave an object, so a failed import, a failed
  // allocation and a failed load all arrive at the single test below. A pickle that loads but
  // holds something other than a dict is refused there too.
  PyObject* result = data ? PyObject_CallMethod(pickle, "loads", "O", data) : nullptr;
  Py_XDECREF(data);
  Py_XDECREF(pickle);
  if (!result || !PyDict_Check(result)) {
    Py_XDECREF(result);
    PyErr_Clear();
    return ReadOutcome::Corrupt;
  }
  out = result;
  return ReadOutcome::Ok;
}

// Together with the process id this keeps temporary names apart between threads and between
// processes: the first write of process 42 to `p` uses `p.42-1.tmp`.
std::atomic<std::uint64_t> temp_counter{0};

// Pickles `dict` to a unique temporary sibling of `path` and renames it
// into place. False with the Python error.
bool write_entry_file(const std::string& path, PyObject* dict) {
  PyObject* pickle = PyImport_ImportModule("pickle");
  if (!pickle) return false;
  // Pickled in full before a file is created, so a value that cannot be pickled raises without
  // leaving anything on disk.
  PyObject* bytes = PyObject_CallMethod(pickle, "dumps", "O", dict);
  Py_DECREF(pickle);
  if (!bytes) return false;
  if (!PyBytes_Check(bytes)) {
    Py_DECREF(bytes);
    PyErr_SetString(PyExc_TypeError, "pickle.dumps did not return bytes");
    return false;
  }
  // In the same directory as the entry, because rename cannot move a file to another file system.
  // O_EXCL makes the open fail if the name is already taken, so an existing file is not written
  // into.
  const std::string temp =
      fmt::format("{}.{}-{}.tmp", path, static_cast<long>(::getpid()), temp_counter.fetch_add(1) + 1);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Py_DECREF(bytes);
    raise_os_error(errno);
    return false;
  }
  const char* p = PyBytes_AS_STRING(bytes);
  std::size_t left = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
  int error = 0;
  while (left > 0) {
    // write may take fewer bytes than it was offered, so `p` and `left` advance by what was
    // accepted and the loop goes on with the rest.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  Py_DECREF(bytes);
  // close can report a write error that was held back, so its result counts too, unless an earlier
  // error is already recorded. The rename runs only when no step has failed; an incomplete file
  // therefore does not replace a good entry.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    // A temporary file that was created stays; it counts as an own file.
    raise_os_error(error);
    return false;
  }
  return true;
}

// An unsigned integer item of an entry dict, or absent.
std::optional<std::uint64_t> dict_get_secs(PyObject* dict, const char* name) {
  PyObject* v = PyDict_GetItemString(dict, name);  // borrowed; never raises
  // A missing item and one of another type both read as absent, so callers need a single fallback
  // for each.
  if (!v || !PyLong_Check(v)) return std::nullopt;
  const unsigned long long n = PyLong_AsUnsignedLongLong(v);
  // The error value is also the largest 64-bit number, so PyErr_Occurred decides: 2**64 - 1 is
  // returned as it is, while -5 and 2**64 raise an OverflowError that is cleared and read as
  // absent.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

std::optional<std::uint64_t> file_created_secs(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  auto valid = [](const struct statx_timestamp& t) { return t.tv_nsec < 1000000000u && t.tv_sec >= 0; };
  // The birth time is preferred, and the modification time serves where the file system reports
  // none. stx_mask says which fields were filled in, so it has to be tested before a field is
  // used.
  if ((sx.stx_mask & STATX_BTIME) && valid(sx.stx_btime)) return static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
  if ((sx.stx_mask & STATX_MTIME) && valid(sx.stx_mtime)) return static_cast<std::uint64_t>(sx.stx_mtime.tv_sec);
  return std::nullopt;
}

// Best effort: a file that is already gone or cannot be removed raises nothing, and the caller
// carries on.
void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

// ---- listing the own files ---------------------------------------------------------

struct OwnFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch
};

// A write's temporary file: the entry name with its writer's suffix.
bool is_temporary(std::string_view path) { return path.ends_with(".tmp"); }

// Another writer (another process, sharing the directory) may be between
// creating its temporary file and renaming it into place: pruning leaves a
// temporary file alone until it is older than this.
constexpr std::int64_t kTemporaryGraceSecs = 60;

// The own files of `dir` in the order of the listing. A file that vanishes
// between the listing and its status is skipped. False with the OSError.
bool list_own_files(const std::string& dir, std::vector<OwnFile>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    raise_os_error(errno);
    return false;
  }
  while (true) {
    // readdir returns null both at the end and on failure. Only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      // Saved before closedir, which may set errno itself.
      const int error = errno;
      ::closedir(d);
      if (error) {
        raise_os_error(error);
        return false;
      }
      return true;
    }
    const std::string_view name = e->d_name;
    // `brisel_` is what entry_file_name makes of the `brisel:` that starts each key text. Files
    // with other names are neither counted nor deleted, while temporary files carry the prefix too
    // and are listed. Entry names are plain ASCII, so a name that is not UTF-8 cannot be one of
    // them.
    if (!name.starts_with("brisel_") || !valid_utf8(name)) continue;
    std::string path = config::join_path(dir, std::string(name));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      const int error = errno;
      ::closedir(d);
      raise_os_error(error);
      return false;
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({std::move(path), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)});
  }
}

// ---- pruning -------------------------------------------------------------------------

std::optional<std::uint64_t> prune_entries(DiskState& d) {
  // Works in three passes: read the own files and drop the corrupt ones, remove the expired ones,
  // then evict by last access until the rest fits. Expired entries have to go before the sizes are
  // added up, or live entries would be evicted to make room for them.
  const std::uint64_t now = now_secs();
  std::vector<OwnFile> files;
  if (!list_own_files(d.directory, files)) return std::nullopt;
  struct Candidate {
    OwnFile file;
    std::uint64_t created;
    std::uint64_t accessed;
  };
  std::vector<Candidate> entries;
  std::uint64_t removed = 0;
  for (OwnFile& f : files) {
    // A temporary file changed 10 seconds ago is skipped; from 60 seconds on it is treated like an
    // entry. An abandoned one with a truncated pickle then goes as corrupt, and a complete one is
    // aged and sized with the others.
    if (is_temporary(f.path) && static_cast<std::int64_t>(now) - f.modified < kTemporaryGraceSecs) continue;
    PyObject* dict = nullptr;
    switch (read_entry_file(f.path, dict)) {
      case ReadOutcome::Vanished:
      // Such a file does not join `entries`, so it is neither removed nor part of the total that
      // drives eviction below.
      case ReadOutcome::Untrusted:
        continue;
      case ReadOutcome::Corrupt:
        remove_quietly(f.path);
        ++removed;
        continue;
      case ReadOutcome::Ok:
        break;
    }
    // The stored time comes first, then the file's own. If neither is known, 0 makes the entry as
    // old as can be, so it expires under any TTL the clock has passed. A missing access time
    // likewise puts an entry first in line for eviction.
    const std::uint64_t created = dict_get_secs(dict, "created_at").value_or(file_created_secs(f.path).value_or(0));
    const std::uint64_t accessed = dict_get_secs(dict, "accessed_at").value_or(0);
    Py_DECREF(dict);
    entries.push_back({std::move(f), created, accessed});
  }
  if (d.ttl_seconds) {
    std::vector<Candidate> kept;
    for (Candidate& c : entries) {
      // The comparison keeps the unsigned subtraction from wrapping when an entry's time lies
      // ahead of the clock; its age is then 0. An age equal to the TTL has expired: with a TTL of
      // 60, an entry created at 1000 is kept at 1059 and removed at 1060.
      const std::uint64_t age = now > c.created ? now - c.created : 0;
      if (age >= *d.ttl_seconds) {
        remove_quietly(c.file.path);
        ++removed;
      } else {
        kept.push_back(std::move(c));
      }
    }
    entries = std::move(kept);
  }
  if (d.max_size_bytes && !entries.empty()) {
    std::uint64_t total = 0;
    for (const Candidate& c : entries) total += c.file.size;
    if (total > *d.max_size_bytes) {
      // Least recently used first. Access times are whole seconds, so ties are common, and the
      // stable sort leaves tied entries in listing order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Candidate& a, const Candidate& b) { return a.accessed < b.accessed; });
      for (const Candidate& c : entries) {
        remove_quietly(c.file.path);
        ++removed;
        // With sizes 40, 30 and 50 and a limit of 80, the total of 120 drops to 80 after the first
        // removal; that fits, so the loop stops there.
        total -= std::min(total, c.file.size);
        if (total <= *d.max_size_bytes) break;
      }
    }
  }
  return removed;
}

bool enforce_size_limit(DiskState& d) {
  // Adds up sizes from the listing alone, which opens no entry. Only a total above the limit leads
  // to a full prune, so a store that stays within the limit does not remove expired entries.
  if (!d.max_size_bytes) return true;
  std::vector<OwnFile> files;
  if (!list_own_files(d.directory, files)) return false;
  std::uint64_t total = 0;
  for (const OwnFile& f : files) total += f.size;
  // How many files were pruned does not matter here; only a prune that failed with a Python error
  // makes this false.
  return total <= *d.max_size_bytes || prune_entries(d).has_value();
}

// ---- Python methods ----------------------------------------------------------------------

std::optional<std::optional<std::uint64_t>> optional_u64(PyObject* obj, const char* name) {
  // The outer optional says whether the conversion worked, the inner one whether there is a limit.
  // None gives a filled outer around an empty inner; a bad value gives an empty outer with the
  // Python error set.
  if (!obj || obj == Py_None) return std::optional<std::uint64_t>{};
  auto n = bind::to_u64(obj, name);
  if (!n) return std::nullopt;
  return std::optional<std::uint64_t>{*n};
}

const bind::Signature disk_new_sig("DiskCache.__new__", "(directory=None, max_size_bytes=None, ttl_seconds=None)");
PyObject* disk_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(disk_new_sig, args, kwargs, a)) return nullptr;
  DiskState state;
  if (!a[0] || a[0] == Py_None) {
    state.directory = config::user_cache_dir();
  } else {
    // Takes a str or an object with __fspath__. A path that comes out as bytes is refused by the
    // test below.
    PyObject* path = PyOS_FSPath(a[0]);
    if (!path) {
      bind::add_processing_note("directory");
      return nullptr;
    }
    if (!PyUnicode_Check(path)) {
      bind::raise_type_mismatch(path, "PyString", "directory");
      Py_DECREF(path);
      return nullptr;
    }
    // Paths are the file system's bytes (surrogate escapes included).
    PyObject* encoded = PyUnicode_EncodeFSDefault(path);
    Py_DECREF(path);
    if (!encoded) return nullptr;
    state.directory.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
  }
  auto max_size = optional_u64(a[1], "max_size_bytes");
  if (!max_size) return nullptr;
  auto ttl = optional_u64(a[2], "ttl_seconds");
  if (!ttl) return nullptr;
  state.max_size_bytes = *max_size;
  state.ttl_seconds = *ttl;
  // The arguments are all converted by now, so a bad ttl_seconds raises before any directory is
  // created.
  if (!make_directories(state.directory)) return nullptr;
  // What the directory holds is unpickled: one that another user owns or
  // may write to is refused (a path that is no directory fails later).
  struct stat st;
  if (::stat(state.directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !owned_private(st)) {
    PyErr_Format(PyExc_PermissionError,
                 "cache directory %s is not private to this user (owned by another user, or writable by others)",
                 state.directory.c_str());
    return nullptr;
  }
  return bind::new_instance(type, disk_spec, std::move(state));
}

// Text and path are computed once per operation. They must come from the same call, because a
// second computation could see another build stamp and give a text that does not match the file
// name.
struct KeyPath {
  std::string text;
  std::string path;
  CacheType type;
};

std::optional<KeyPath> key_path_of(const DiskState& d, PyObject* key_obj) {
  // The fields are copied out first, so the key object is not locked while the package's signature
  // function runs.
  auto key = key_fields_of(key_obj, "key");
  if (!key) return std::nullopt;
  auto text = compute_key_text(*key);
  if (!text) return std::nullopt;
  std::string path = config::join_path(d.directory, entry_file_name(*text));
  return KeyPath{std::move(*text), std::move(path), key->type};
}

CacheType type_from_name(std::string_view name) {
  for (CacheType t : {CacheType::Source, CacheType::Ast, CacheType::Bytecode, CacheType::Result})
    if (cache_type_name(t) == name) return t;
  // A name that matches none of the four is read as Source instead of failing the lookup.
  return CacheType::Source;
}

const bind::Signature get_sig("DiskCache.get", "(key)");
PyObject* disk_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(get_sig, args, nargs, kwnames, a)) return nullptr;
  // Held for the whole call, including the Python code run by the signature function and by
  // unpickling. Such code cannot use this same DiskCache meanwhile: its own borrow would be
  // refused.
  auto d = bind::borrow_mut<DiskState>(self);
  if (!d) return nullptr;
  auto kp = key_path_of(*d, a[0]);
  if (!kp) return nullptr;
  struct stat st;
  // Answers the plain miss before anything is opened. Any failure of stat counts as a miss, not
  // just an absent file, and nothing is raised.
  if (::stat(kp->path.c_str(), &st) != 0) {
    record_miss(*d, kp->text, "MISS");
    Py_RETURN_NONE;
  }
  PyObject* dict = nullptr;
  switch (read_entry_file(kp->path, dict)) {
    case ReadOutcome::Vanished:
    case ReadOutcome::Untrusted:
      record_miss(*d, kp->text, "MISS");
      Py_RETURN_NONE;
    case ReadOutcome::Corrupt:
      remove_quietly(kp->path);
      record_miss(*d, kp->text, "MISS (corrupt)");
      Py_RETURN_NONE;
    case ReadOutcome::Ok:
      break;
  }
  const std::uint64_t now = now_secs();
  if (d->ttl_seconds) {
    auto created = dict_get_secs(dict, "created_at");
    if (!created) created = file_created_secs(kp->path);
    // If neither the dict nor the file system gives a creation time, the entry is not expired
    // here. The comparison follows the same rule as pruning, so an age equal to the TTL is too
    // old.
    if (created && (now > *created ? now - *created : 0) >= *d->ttl_seconds) {
      Py_DECREF(dict);
      remove_quietly(kp->path);
      record_miss(*d, kp->text, "MISS (expired)");
      Py_RETURN_NONE;
    }
  }
  // These references are borrowed from `dict`, and the text views taken below point into its
  // strings. `dict` therefore has to stay alive until make_cache_entry has copied the key and
  // taken references to the value and the metadata.
  PyObject* stored_key = PyDict_GetItemString(dict, "key");
  PyObject* value = PyDict_GetItemString(dict, "value");
  PyObject* type_name = PyDict_GetItemString(dict, "cache_type");
  PyObject* metadata = PyDict_GetItemString(dict, "metadata");
  std::optional<std::string_view> stored_text;
  if (stored_key && PyUnicode_Check(stored_key)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(stored_key, &n)) stored_text.emplace(s, static_cast<std::size_t>(n));
    else PyErr_Clear();
  }
  std::optional<std::string_view> type_text;
  if (type_name && PyUnicode_Check(type_name)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(type_name, &n)) type_text.emplace(s, static_cast<std::size_t>(n));
    else PyErr_Clear();
  }
  // A file whose stored key is not the one asked for was not written under
  // this name by a cache: corrupt, whatever else it holds.
  if (!stored_text || *stored_text != kp->text || !value || !type_text || !metadata || !PyDict_Check(metadata)) {
    Py_DECREF(dict);
    remove_quietly(kp->path);
    record_miss(*d, kp->text, "MISS (corrupt)");
    Py_RETURN_NONE;
  }
  auto accessed = dict_get_secs(dict, "accessed_at");
  // Limits rewrites to about one a minute per entry: with accessed_at 1000, hits up to 1059 leave
  // the file alone and a hit at 1060 rewrites it. Without a stamp the whole clock value counts as
  // elapsed. created_at stays as it was in the dict, so being read does not extend an entry's TTL.
  const std::uint64_t elapsed = accessed ? (now > *accessed ? now - *accessed : 0) : now;
  if (elapsed > 59) {
    PyObject* stamp = PyLong_FromUnsignedLongLong(now);
    if (!stamp || PyDict_SetItemString(dict, "accessed_at", stamp) != 0 || !write_entry_file(kp->path, dict))
      PyErr_Clear();  // the hit stands; the refresh waits for the next one
    Py_XDECREF(stamp);
  }
  // Counted only after the expiry and content checks, so each completed lookup adds to either the
  // hits or the misses, not to both.
  ++d->hits;
  if (debug_on()) debug_line("HIT", kp->text);
  PyObject* entry = make_cache_entry(std::string(*stored_text), value, type_from_name(*type_text), metadata);
  Py_DECREF(dict);
  return entry;
}

const bind::Signature set_sig("DiskCache.set", "(key, value, metadata=None)");
PyObject* disk_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* metadata_arg = a.get(2, Py_None);
  if (metadata_arg != Py_None && !PyDict_Check(metadata_arg))
    return bind::raise_type_mismatch(metadata_arg, "PyDict", "metadata");
  auto d = bind::borrow_mut<DiskState>(self);
  if (!d) return nullptr;
  auto kp = key_path_of(*d, a[0]);
  if (!kp) return nullptr;
  // One reading of the clock for both stamps, so a new entry starts with equal times. Storing
  // under an existing key replaces the whole dict and so starts its TTL afresh.
  const std::uint64_t now = now_secs();
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // PyDict_SetItemString takes a reference of its own, so a value made just for this call is
  // released here, while the caller's `value` argument is not. A null `v` is an object that could
  // not be made; false then stops the chain below with that error set.
  auto put = [&](const char* name, PyObject* v, bool owned) {
    if (!v) return false;
    const int rc = PyDict_SetItemString(dict, name, v);
    if (owned) Py_DECREF(v);
    return rc == 0;
  };
  PyObject* metadata = metadata_arg == Py_None ? PyDict_New() : Py_NewRef(metadata_arg);
  const bool built = put("key", unicode_of(kp->text), true) && put("value", a[1], false) &&
                     put("cache_type", unicode_of(cache_type_name(kp->type)), true) &&
                     put("metadata", metadata, true) && put("created_at", PyLong_FromUnsignedLongLong(now), true) &&
                     put("accessed_at", PyLong_FromUnsignedLongLong(now), true);
  // The file is written before the limit is enforced, because it has to count towards the total.
  // Its fresh access time puts it behind older entries in the eviction order, yet an entry larger
  // than the limit on its own is evicted too, and set still returns None.
  const bool ok = built && write_entry_file(kp->path, dict) && enforce_size_limit(*d);
  Py_DECREF(dict);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

const bind::Signature delete_sig("DiskCache.delete", "(key)");
PyObject* disk_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(delete_sig, args, nargs, kwnames, a)) return nullptr;
  auto d = bind::borrow_mut<DiskState>(self);
  if (!d) return nullptr;
  auto kp = key_path_of(*d, a[0]);
  if (!kp) return nullptr;
  struct stat st;
  // False means that there was nothing to delete. Neither outcome touches the hit and miss counts.
  if (::stat(kp->path.c_str(), &st) != 0) Py_RETURN_FALSE;
  if (::unlink(kp->path.c_str()) != 0) {
    if (errno == ENOENT) Py_RETURN_FALSE;  // removed by another process meanwhile
    return raise_os_error(errno);
  }
  Py_RETURN_TRUE;
}

PyObject* disk_clear(PyObject* self, PyObject*) {
  auto d = bind::borrow_mut<DiskState>(self);
  if (!d) return nullptr;
  std::vector<OwnFile> files;
  if (!list_own_files(d->directory, files)) return nullptr;
  // Temporary files go as well, without the grace time that pruning gives them. A file that has
  // vanished is ignored; any other failure raises at once, with the earlier files already gone and
  // the counts not reset.
  for (const OwnFile& f : files) {
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) return raise_os_error(errno);
  }
  d->hits = 0;
  d->misses = 0;
  Py_RETURN_NONE;
}

const bind::Signature exists_sig("DiskCache.exists", "(key)");
PyObject* disk_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(exists_sig, args, nargs, kwnames, a)) return nullptr;
  // A shared borrow is enough, since nothing is counted here. The answer concerns the file alone:
  // one that has expired, or that get would find corrupt, still gives True until it is removed.
  auto d = bind::borrow<DiskState>(self);
  if (!d) return nullptr;
  auto kp = key_path_of(*d, a[0]);
  if (!kp) return nullptr;
  struct stat st;
  return PyBool_FromLong(::stat(kp->path.c_str(), &st) == 0);
}

PyObject* disk_stats(PyObject* self, PyObject*) {
  auto d = bind::borrow<DiskState>(self);
  if (!d) return nullptr;
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  // Takes over `v` whether or not it can be stored. Null gives false, so the && chains stop at the
  // first object that could not be made and keep its error.
  auto put = [&](const char* name, PyObject* v) {
    if (!v) return false;
    const int rc = PyDict_SetItemString(out, name, v);
    Py_DECREF(v);
    return rc == 0;
  };
  // The directory is kept as the file system's bytes, which need not be valid text, so it does not
  // go through unicode_of.
  bool ok = put("backend", unicode_of("disk")) && put("directory", bind::lossy_str(d->directory));
  std::vector<OwnFile> files;
  // `ok` is tested first, so the directory is not read while an earlier error is pending. The
  // listing includes temporary files, which therefore count in both the size and the volume.
  ok = ok && list_own_files(d->directory, files);
  std::uint64_t volume = 0;
  for (const OwnFile& f : files) volume += f.size;
  const double mib = 1048576.0;
  const std::uint64_t total = d->hits + d->misses;
  // Before the first lookup the rate is 0.0, which avoids dividing by zero. Three hits and one
  // miss give the text "75.0%". The volumes in MiB are texts as well: 1572864 bytes become "1.50".
  const double rate = total == 0 ? 0.0 : static_cast<double>(d->hits) / (static_cast<double>(d->hits) + static_cast<double>(d->misses)) * 100.0;
  char rate_text[64];
  std::snprintf(rate_text, sizeof rate_text, "%.1f%%", rate);
  ok = ok && put("size", PyLong_FromSize_t(files.size())) && put("volume_bytes", PyLong_FromUnsignedLongLong(volume)) &&
       put("volume_mb", unicode_of(two_decimals(static_cast<double>(volume) / mib))) &&
       put("max_size_mb", d->max_size_bytes ? unicode_of(two_decimals(static_cast<double>(*d->max_size_bytes) / mib))
                                           : Py_NewRef(Py_None)) &&
       put("ttl_seconds", d->ttl_seconds ? PyLong_FromUnsignedLongLong(*d->ttl_seconds) : Py_NewRef(Py_None)) &&
       put("hits", PyLong_FromUnsignedLongLong(d->hits)) && put("misses", PyLong_FromUnsignedLongLong(d->misses)) &&
       put("hit_rate", unicode_of(rate_text));
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* disk_prune(PyObject* self, PyObject*) {
  auto d = bind::borrow_mut<DiskState>(self);
  if (!d) return nullptr;
  auto removed = prune_entries(*d);
  // Counts the files dropped for all three reasons: corrupt, expired and evicted.
  return removed ? PyLong_FromUnsignedLongLong(*removed) : nullptr;
}

PyObject* disk_get_directory(PyObject* self) {
  auto d = bind::borrow<DiskState>(self);
  return d ? bind::lossy_str(d->directory) : nullptr;
}
// An absent limit shows as None, which keeps it distinct from a limit of 0.
PyObject* optional_int(const std::optional<std::uint64_t>& v) {
  return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
}
PyObject* disk_get_max_size(PyObject* self) {
  auto d = bind::borrow<DiskState>(self);
  return d ? optional_int(d->max_size_bytes) : nullptr;
}
PyObject* disk_get_ttl(PyObject* self) {
  auto d = bind::borrow<DiskState>(self);
  return d ? optional_int(d->ttl_seconds) : nullptr;
}
PyObject* disk_get_hits(PyObject* self) {
  auto d = bind::borrow<DiskState>(self);
  return d ? PyLong_FromUnsignedLongLong(d->hits) : nullptr;
}
PyObject* disk_get_misses(PyObject* self) {
  auto d = bind::borrow<DiskState>(self);
  return d ? PyLong_FromUnsignedLongLong(d->misses) : nullptr;
}

// The properties have getters only, so the directory and the limits stay as the constructor set
// them.
const bind::ClassItem disk_items[] = {
    bind::method("get", disk_get, get_sig, "Retrieve an entry from the cache."),
    bind::method("set", disk_set, set_sig, "Store an entry in the cache."),
    bind::method("delete", disk_delete, delete_sig, "Delete an entry from the cache."),
    bind::method("clear", disk_clear, "Clear the entire cache (only files owned by this backend)."),
    bind::method("exists", disk_exists, exists_sig, "Check if a key exists in the cache."),
    bind::method("stats", disk_stats, "Return cache statistics."),
    bind::method("prune", disk_prune, "Prune expired entries and enforce size limit."),
    bind::getter("directory", disk_get_directory),
    bind::getter("max_size_bytes", disk_get_max_size),
    bind::getter("ttl_seconds", disk_get_ttl),
    bind::getter("hits", disk_get_hits),
    bind::getter("misses", disk_get_misses),
    bind::slot(Py_tp_new, disk_new),
};

const bind::ClassSpec disk_spec = {
    .name = "DiskCache",
    .constructor = &disk_new_sig,
    .doc = "Disk-based cache with TTL and size management.",
    .layout = bind::layout_of<DiskState>(),
    .declared_items = disk_items,
};

}  // namespace disk_cache_detail

PyTypeObject* type_object_DiskCache() {
  return bind::get_type_object(disk_cache_detail::disk_cell, disk_cache_detail::disk_spec);
}

// Different texts give different names: `_` stands only for a colon, as a real underscore becomes
// `%5F` and a percent sign `%25`. `brisel:ast:a_b` turns into `brisel_ast_a%5Fb`. A slash becomes
// `%2F`, so the result stays a single path component.
std::string entry_file_name(std::string_view key_text) {
  std::string out;
  out.reserve(key_text.size());
  for (const char c : key_text) {
    // Unsigned, so that bytes from 0x80 up compare and print as 128 to 255; each byte of a
    // multi-byte character is escaped on its own, which makes `é` come out as `%C3%A9`.
    const auto b = static_cast<unsigned char>(c);
    if (c == ':') out += '_';
    else if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || c == '.' || c == '-')
      out += c;
    else out += fmt::format("%{:02X}", b);
  }
  return out;
}

}  // namespace brisel::kiln::cache
