/*
 * Checks import texts and turns them into a file or a package directory by probing the file
 * system. validate_import_spec judges the text alone; resolve_relative_import climbs from the
 * caller's directory, and resolve_absolute_import walks the list that module_search_dirs builds.
 * Both resolvers try try_package for a name without dots, then try_files, and both helpers form
 * their paths with join_below, which refuses absolute names and ".." components. Finding nothing
 * is an ordinary result here: an empty optional, or a message for relative imports.
 */
#include "brisel_core/src/loader/resolve.h"

#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include "brisel_core/src/common/text.h"

namespace brisel::loader {
namespace resolve_detail {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A path holding a NUL byte cannot name a file: the system would read only
// the text before it, another path than the one asked for.
bool stat_path(const std::string& path, struct stat& st) {
  // stat follows symbolic links, so a link counts as whatever it points to, and a failure of any
  // sort reads as "not there".
  if (path.empty() || has_nul(path)) return false;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode);
}

// A name that stays below the directory it is joined to: not absolute, no
// NUL byte, no ".." component.
bool stays_below(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || has_nul(rel)) return false;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last component is visited as well; after it `start` is
  // size + 1 and the loop ends. Whole components are compared, so "a..b" passes while "a/../b"
  // fails at its second component.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// `dir` joined with the relative name `rel` as further components; none
// when `rel` would leave `dir`.
std::optional<std::string> join_below(std::string_view dir, std::string_view rel) {
  if (!stays_below(rel)) return std::nullopt;
  std::string out(dir);
  // An empty `dir` adds no slash: the result is then `rel` alone, relative to the process's
  // current directory, and not a path at the root.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// Each dot becomes a slash, so the result holds no dots: "pkg.sub" gives "pkg/sub", and "a..b"
// gives "a//b" with an empty component instead of a "..".
std::string module_path_of(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '.') c = '/';
  }
  return out;
}

// The value of an environment variable split on ":"; an unset variable or
// one that is not valid UTF-8 gives nothing.
std::vector<std::string> env_list(const char* var) {
  std::vector<std::string> out;
  const char* raw = std::getenv(var);
  if (!raw) return out;
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return out;
  std::size_t start = 0;
  // Empty entries are kept: "a::b" gives "a", "" and "b", and an empty value gives one empty
  // string. Callers have to filter them out.
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    out.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The stem of the last "/"-separated component (a trailing "/" ignored);
// the import text itself when that component is not an ordinary name.
std::string path_suggestion(std::string_view spec) {
  std::string_view s = spec;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // For "../.." no usable name is left, so the text comes back whole. Otherwise "lib/utils.brs/"
  // gives "utils", and a name whose only dot is its first character keeps it.
  if (last.empty() || last == "." || last == "..") return std::string(spec);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

// Expects the extension with its dot. A null result means the last part is taken as a module name,
// so "pkg.sub" is accepted where "pkg.py" is refused.
const char* extension_protocol(std::string_view ext) {
  if (ext == ".brs") return "brs";
  if (ext == ".py" || ext == ".so" || ext == ".pyc" || ext == ".pyo" || ext == ".pyd" || ext == ".dll") return "py";
  return nullptr;
}

std::string invalid_relative_message(std::string_view spec) {
  return fmt::format("invalid relative import: '{}'\n  relative imports require a module name after the dots", spec);
}

// A relative name that could turn into a path of its own: an absolute
// path after the dots (".../tmp/x"), a backslash or a NUL byte.
bool unsafe_relative_rest(std::string_view rest) {
  return (!rest.empty() && rest.front() == '/') || rest.find('\\') != std::string_view::npos || has_nul(rest);
}

std::optional<ResolvedModule> try_package(std::string_view dir, std::string_view name) {
  auto pkg = join_below(dir, name);
  if (!pkg || !is_dir(*pkg)) return std::nullopt;
  // A directory without this file is no package, and the search goes on; a plain directory named
  // like a module therefore does not hide a source file beside it.
  auto manifest = join_below(*pkg, "lib.toml");
  if (!manifest || !is_file(*manifest)) return std::nullopt;
  return ResolvedModule{std::move(*pkg), ModuleKind::Package};
}

// The source candidates, then the extension candidates, in `base`.
std::optional<ResolvedModule> try_files(std::string_view base, const std::string& module_path,
                                        std::optional<std::string_view> protocol, std::string_view ext_suffix) {
  for (const SourceCandidate& c : source_candidates(protocol)) {
    auto path = join_below(base, module_path + std::string(c.suffix));
    if (path && is_file(*path)) return ResolvedModule{std::move(*path), c.kind};
  }
  // Protocol "py" still reaches the extension files, after its ".py" candidate. A protocol that
  // source_candidates does not know has no source candidates and gets only these.
  if ((protocol && *protocol == "brs") || ext_suffix.empty()) return std::nullopt;
  // With the suffix ".so", the name "fast" is tried as fast.so, libfast.so and libbrisel_fast.so,
  // and the first regular file wins.
  for (std::string_view prefix : {"", "lib", "libbrisel_"}) {
    auto path = join_below(base, std::string(prefix) + module_path + std::string(ext_suffix));
    if (path && is_file(*path)) return ResolvedModule{std::move(*path), ModuleKind::Extension};
  }
  return std::nullopt;
}

std::optional<std::string> current_dir() {
  // Given a null buffer, getcwd allocates one of the needed size with malloc, hence free as the
  // deleter. It returns null when the current directory cannot be determined, for example after it
  // was removed.
  std::unique_ptr<char, decltype(&std::free)> buf(::getcwd(nullptr, 0), &std::free);
  if (!buf) return std::nullopt;
  return std::string(buf.get());
}

}  // namespace resolve_detail

using namespace resolve_detail;

Result<void, std::string> validate_import_spec(std::string_view spec) {
  if (spec.empty()) return unexpected(std::string("import: empty module spec"));
  // "./x" and "../x" are file paths, not relative names, so they must miss the next branch and get
  // the message about paths.
  const bool dot_slash = spec.starts_with("./") || spec.starts_with("../");
  if (spec.front() == '.' && !dot_slash) {
    auto [level, rest] = split_relative_spec(spec);
    if (rest.empty() || unsafe_relative_rest(rest)) return unexpected(invalid_relative_message(spec));
    return {};
  }
  if (spec.front() == '/' || dot_slash || spec.find('/') != std::string_view::npos ||
      spec.find('\\') != std::string_view::npos) {
    return unexpected(fmt::format(
        "file paths in import() are no longer supported: '{}'\n  use a bare name instead: import(\"{}\")", spec,
        path_suggestion(spec)));
  }
  // No slash can be left at this point, so the last dot belongs to the name itself: "utils.py"
  // splits into the stem "utils" and ".py".
  std::size_t dot = spec.rfind('.');
  if (dot != std::string_view::npos) {
    if (const char* protocol = extension_protocol(spec.substr(dot))) {
      std::string_view stem = spec.substr(0, dot);
      return unexpected(fmt::format(
          "file extensions in import() are no longer supported: '{}'\n  use: import(\"{}\", protocol=\"{}\") or "
          "import(\"{}\")",
          spec, stem, protocol, stem));
    }
  }
  return {};
}

std::pair<std::size_t, std::string_view> split_relative_spec(std::string_view spec) {
  std::size_t level = spec.find_first_not_of('.');
  // A text of dots only has no other character to find: "..." gives level 3 and an empty rest,
  // which callers refuse. The rest is a view into `spec` and lives no longer than that text.
  if (level == std::string_view::npos) level = spec.size();
  return {level, spec.substr(level)};
}

std::optional<StdlibAlias> stdlib_alias(std::string_view name) {
  if (name == "sys") return StdlibAlias{"brisel_sys", true};
  if (name == "io") return StdlibAlias{"brisel_io", false};
  return std::nullopt;
}

std::vector<SourceCandidate> source_candidates(std::optional<std::string_view> protocol) {
  if (!protocol) return {{".brs", ModuleKind::Source}, {".py", ModuleKind::PythonFile}};
  if (*protocol == "py") return {{".py", ModuleKind::PythonFile}};
  if (*protocol == "brs") return {{".brs", ModuleKind::Source}};
  return {};
}

void push_search_dir(SearchDirs& list, std::string_view dir) {
  if (auto canonical = canonical_path(dir)) {
    // insert copies the string into the set before the list takes it by move, so the order of the
    // two matters. Two spellings of one directory, such as a link and its target, share a
    // canonical path and are listed once.
    if (list.taken.insert(*canonical).second) list.dirs.push_back(std::move(*canonical));
    return;
  }
  std::string as_given(dir);
  if (!is_dir(as_given) || list.taken.count(as_given)) return;
  list.taken.insert(as_given);
  list.dirs.push_back(std::move(as_given));
}

std::vector<std::string> module_search_dirs(std::optional<std::string_view> caller_dir,
                                            std::optional<std::string_view> cwd) {
  SearchDirs list;
  if (caller_dir) push_search_dir(list, *caller_dir);
  // A given `cwd` replaces the process's directory even when it turns out to be unusable; there is
  // no fallback to current_dir().
  if (cwd) {
    push_search_dir(list, *cwd);
  } else if (auto own = current_dir()) {
    push_search_dir(list, *own);
  }
  for (const std::string& entry : env_list("BRISEL_PATH")) {
    if (!entry.empty() && is_dir(entry)) push_search_dir(list, entry);
  }
  // A member of a local is not moved implicitly on return, so without std::move the list would be
  // copied.
  return std::move(list.dirs);
}

std::vector<std::string> stdlib_search_dirs() {
  std::vector<std::string> out;
  for (std::string& entry : env_list("BRISEL_STDLIB_PATH")) {
    if (is_dir(entry)) out.push_back(std::move(entry));
  }
  return out;
}

Result<ResolvedModule, std::string> resolve_relative_import(std::string_view spec, std::string_view caller_dir,
                                                            std::optional<std::string_view> protocol,
                                                            std::string_view ext_suffix) {
  auto [level, rest] = split_relative_spec(spec);
  // Checked again here, so that this function does not depend on validate_import_spec having been
  // called first.
  if (rest.empty() || unsafe_relative_rest(rest)) return unexpected(invalid_relative_message(spec));
  const std::string module_path = module_path_of(rest);
  std::string base(caller_dir);
  // One dot means the caller's own directory, so climbing starts at the second: "..x" from "/a/b"
  // looks in "/a". parent_dir leaves "/" as it is, so surplus dots stay at the root without an
  // error.
  for (std::size_t i = 1; i < level; ++i) base = parent_dir(base);
  if (rest.find('.') == std::string_view::npos) {
    // A package wins over a file of the same name: utils/lib.toml is found before utils.brs,
    // whatever the protocol.
    if (auto pkg = try_package(base, rest)) return std::move(*pkg);
  }
  if (auto found = try_files(base, module_path, protocol, ext_suffix)) return std::move(*found);
  return unexpected(fmt::format("relative import '{}' not found\n  looked in: {}", spec, base));
}

std::optional<ResolvedModule> resolve_absolute_import(std::string_view name, std::optional<std::string_view> caller_dir,
                                                      std::optional<std::string_view> protocol,
                                                      std::string_view ext_suffix,
                                                      std::optional<std::string_view> cwd) {
  const std::string module_path = module_path_of(name);
  const std::vector<std::string> dirs = module_search_dirs(caller_dir, cwd);
  if (name.find('.') == std::string_view::npos) {
    // This pass covers the whole list before a file is considered, so a package "utils" in the
    // last directory beats utils.brs in the first.
    for (const std::string& dir : dirs) {
      if (auto pkg = try_package(dir, name)) return pkg;
    }
  }
  for (const std::string& dir : dirs) {
    // The candidates of one directory are exhausted before the next is tried: utils.py in an
    // earlier directory beats utils.brs in a later one.
    if (auto found = try_files(dir, module_path, protocol, ext_suffix)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> canonical_path(std::string_view path) {
  if (path.empty() || has_nul(path)) return std::nullopt;
  std::string text(path);
  // realpath needs a terminated string, which a view does not promise, hence the copy. It fails
  // for a path that does not exist, so a result implies that the path existed at the time of the
  // call.
  std::unique_ptr<char, decltype(&std::free)> buf(::realpath(text.c_str(), nullptr), &std::free);
  if (!buf) return std::nullopt;
  return std::string(buf.get());
}

// Works on the text alone and resolves nothing, so the parent of "/a/.." is "/a". Repeated slashes
// count as one: "/a//b/" gives "/a".
std::string parent_dir(std::string_view path) {
  std::string_view s = path;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || s == "/") return std::string(s);
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // Only the root slash stood before the name, as in "/a", so the parent is the root and not the
  // empty path.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

bool path_is_within(std::string_view inner, std::string_view outer) {
  if (outer.empty()) return false;
  // The root needs its own case because it ends in the separator: the test below would look for a
  // slash at index 1 of "/a" and find "a".
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  if (!inner.starts_with(outer)) return false;
  // A shared prefix is not enough: "/a/bc" starts with "/a/b", but index 4 holds "c", so it lies
  // outside, while "/a/b/c" has a slash there. Testing for equal length first keeps the index in
  // range.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace brisel::loader
