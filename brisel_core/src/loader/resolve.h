// Import texts and module resolution, without Python.
//
// An import text is a short text: leading dots (the relative
// level) and a dotted module name ("utils", ".helpers", "pkg.sub"). This
// file decides everything that follows from that text and the file system:
// whether the text is acceptable, which candidate files a protocol allows,
// the search directories, and the file or package directory a name
// resolves to. It keeps no state; the environment (BRISEL_PATH,
// BRISEL_STDLIB_PATH) is read afresh at every call that uses it.
//
// Every path it builds is a search directory joined with a relative name
// made of the module path's components: a relative import text whose
// name starts with "/" or holds a backslash or a NUL byte is refused, and a
// name that would leave its directory (an absolute name, a ".." component)
// matches nothing, so no import text reaches a file outside the
// directories searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"

namespace brisel::loader {

enum class ModuleKind : std::uint8_t {
  Source = 0,      // a ".brs" source file of the language
  PythonFile = 1,  // a ".py" file
  Extension = 2,   // a library file named with the interpreter's extension suffix
  Package = 3,     // a directory holding a regular file "lib.toml"
};

struct ResolvedModule {
  std::string path;  // the candidate file or the package directory
  ModuleKind kind = ModuleKind::Source;
};

struct SourceCandidate {
  std::string_view suffix;
  ModuleKind kind;
};

struct StdlibAlias {
  std::string_view module;  // "brisel_sys", "brisel_io"
  bool sets_program_args = false;
};

// An ordered list of directories without duplicates (by canonical path),
// with the set of canonical paths already taken.
struct SearchDirs {
  std::vector<std::string> dirs;
  std::set<std::string> taken;
};

// Acceptance, or the message for an unusable import text ("import: empty
// module spec", the relative, path and extension messages).
Result<void, std::string> validate_import_spec(std::string_view spec);

// The number of leading dots and the text after them.
std::pair<std::size_t, std::string_view> split_relative_spec(std::string_view spec);

// "sys" -> brisel_sys (with the program arguments), "io" -> brisel_io.
std::optional<StdlibAlias> stdlib_alias(std::string_view name);

// The source candidates of a protocol ("py", "natmod", "brs", or none), in
// the order they are tried.
std::vector<SourceCandidate> source_candidates(std::optional<std::string_view> protocol);

// The caller directory, the current directory (the process's own when not
// given) and the directories of BRISEL_PATH, in that order, each once.
std::vector<std::string> module_search_dirs(std::optional<std::string_view> caller_dir,
                                            std::optional<std::string_view> cwd);

// Adds `dir` under its canonical path when that is new; a directory that
// cannot be canonicalised is added as given, when it is a directory.
void push_search_dir(SearchDirs& list, std::string_view dir);

// The entries of BRISEL_STDLIB_PATH that are directories, in order, as given
// (duplicates kept).
std::vector<std::string> stdlib_search_dirs();

// Resolves a relative import text (dots included) from `caller_dir`; the
// message "relative import '{}' not found\n  looked in: {}" when nothing
// matches.
Result<ResolvedModule, std::string> resolve_relative_import(std::string_view spec, std::string_view caller_dir,
                                                            std::optional<std::string_view> protocol,
                                                            std::string_view ext_suffix);

// Resolves an absolute name over module_search_dirs: packages in every
// directory first, then files directory by directory. None when nothing
// matches.
std::optional<ResolvedModule> resolve_absolute_import(std::string_view name, std::optional<std::string_view> caller_dir,
                                                      std::optional<std::string_view> protocol,
                                                      std::string_view ext_suffix,
                                                      std::optional<std::string_view> cwd);

// The canonical form of `path` (links, "." and ".." resolved), or none when
// it cannot be had.
std::optional<std::string> canonical_path(std::string_view path);

// The path without its last component ("/a/b" -> "/a", "prog.brs" -> "");
// the root and the empty path stay as they are.
std::string parent_dir(std::string_view path);

// True when the canonical `inner` is `outer` or lies inside it, compared
// component by component.
bool path_is_within(std::string_view inner, std::string_view outer);

}  // namespace brisel::loader
