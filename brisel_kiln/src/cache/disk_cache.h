// `DiskCache`: one pickled file per key in a directory, with an optional
// time to live (from an entry's creation), an optional limit on the bytes of
// its own files, per-object hit and miss counts and a trace of misses and
// hits on standard error under BRISEL_CACHE_DEBUG.
//
// Several caches and processes may share the directory (the default is the
// user cache directory), so only regular files named "brisel_..." count as
// the cache's own, and every write goes through a temporary sibling renamed
// into place.
//
// Unpickling runs code named by the file, so a file is trusted only where no
// one but this user could have written it:
// - the directory is created 0700 and entry files 0600;
// - a file owned by another user, or writable by group or others, is a miss
//   and is never unpickled (pruning leaves such files alone);
// - the key stored inside a file must equal the requested key text, else
//   the file is corrupt (removed, "MISS (corrupt)");
// - the key text maps to the file name one to one: ":" becomes "_", and any
//   byte other than a letter, digit, "." or "-" becomes %XX ("_" and "%"
//   included), so no key can name a path outside the directory and no two
//   keys share a file; for the package's hexadecimal signatures the name is
//   the key text with its colons replaced;
// - temporary files have unique names (created exclusively) and begin with
//   "brisel_", so a left-over counts as an own file;
// - a file that vanishes between listing and reading (another process's
//   pruning) is skipped, never an error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace brisel::kiln::cache {

PyTypeObject* type_object_DiskCache();

// The file name of a key text (see above).
std::string entry_file_name(std::string_view key_text);

}  // namespace brisel::kiln::cache
