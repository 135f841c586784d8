// Import texts and module resolution over real directories: the
// texts of refused import texts, the candidate order, the search list and
// the refusal of names that would leave their directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/loader/resolve.h"

namespace brisel::loader {
namespace {

namespace fs = std::filesystem;

// Checks how an import text is accepted or refused and which file it leads to. The ImportSpec and
// ImportPaths tests need no files; the ResolveOnDisk tests first build a tree with touch and dir
// and then compare the full paths returned. The search lists come from environment variables,
// which belong to the whole process, so the fixture clears them around each test. kExt is handed
// to the resolver as an argument, so the expected names do not depend on an installed interpreter.
const char* const kExt = ".cpython-313-x86_64-linux-gnu.so";

// A fresh directory tree under the system's temporary directory, removed
// at the end; BRISEL_PATH and BRISEL_STDLIB_PATH unset for the test.
class ResolveOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brisel-resolve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Expected paths are built from root_ and compared as text, so it is kept in canonical form.
    root_ = *canonical_path(tmpl);
    ::unsetenv("BRISEL_PATH");
    ::unsetenv("BRISEL_STDLIB_PATH");
  }
  void TearDown() override {
    ::unsetenv("BRISEL_PATH");
    ::unsetenv("BRISEL_STDLIB_PATH");
    // remove_all deletes a symbolic link itself and does not follow it, which matters for the link
    // made in SearchDirectories.
    fs::remove_all(root_);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates missing parent directories and an empty file, and returns its full path. The stream is
  // a temporary, so the file is closed before the next statement. The resolver tests need only the
  // file's presence; even lib.toml may be empty.
  std::string touch(const std::string& rel) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << "";
    return at(rel);
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(at(rel));
    return at(rel);
  }
  std::string root_;
};

std::string error_of(std::string_view spec) {
  auto r = validate_import_spec(spec);
  return r ? std::string("accepted") : r.error();
}

TEST(ImportSpec, ValidationMessages) {
  struct Case {
    const char* spec;
    const char* want;
  };
  const std::string rel_suffix = "'\n  relative imports require a module name after the dots";
  // The suggested name is the last path component without its source extension, so ./lib/utils.brs
  // gives utils. Where no usable component is left, as in / or a/.., the whole spec is repeated.
  // Extensions are matched by case, so m.PY passes, and a relative name such as .x.py is not
  // refused for its ending.
  const Case cases[] = {
      {"", "import: empty module spec"},
      {"m.PY", "accepted"},
      {"os.path", "accepted"},
      {"a.b.c", "accepted"},
      {".x.py", "accepted"},
      {"..a/b", "accepted"},
      {"./lib/utils.brs",
       "file paths in import() are no longer supported: './lib/utils.brs'\n  use a bare name instead: import(\"utils\")"},
      {"pkg/", "file paths in import() are no longer supported: 'pkg/'\n  use a bare name instead: import(\"pkg\")"},
      {"/", "file paths in import() are no longer supported: '/'\n  use a bare name instead: import(\"/\")"},
      {"../x", "file paths in import() are no longer supported: '../x'\n  use a bare name instead: import(\"x\")"},
      {"a/..", "file paths in import() are no longer supported: 'a/..'\n  use a bare name instead: import(\"a/..\")"},
      {"/abs/.hidden",
       "file paths in import() are no longer supported: '/abs/.hidden'\n  use a bare name instead: import(\".hidden\")"},
      {"a\\b", "file paths in import() are no longer supported: 'a\\b'\n  use a bare name instead: import(\"a\\b\")"},
      {"utils.brs",
       "file extensions in import() are no longer supported: 'utils.brs'\n  use: import(\"utils\", protocol=\"brs\") "
       "or import(\"utils\")"},
      {"a.b.pyd",
       "file extensions in import() are no longer supported: 'a.b.pyd'\n  use: import(\"a.b\", protocol=\"py\") or "
       "import(\"a.b\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.spec), c.want) << c.spec;
  for (const char* ext : {".py", ".so", ".pyc", ".pyo", ".pyd", ".dll"}) {
    std::string spec = std::string("m") + ext;
    EXPECT_NE(error_of(spec).find("protocol=\"py\""), std::string::npos) << spec;
  }
  for (const char* dots : {".", "..", "..."}) {
    EXPECT_EQ(error_of(dots), std::string("invalid relative import: '") + dots + rel_suffix);
  }
}

// Relative names that would become paths of their own are refused at
// validation and again by the resolver.
TEST(ImportSpec, RelativeNamesThatAreNotNamesAreRefused) {
  const std::string rel_suffix = "'\n  relative imports require a module name after the dots";
  // Without its dots, .../tmp/evil would be the absolute path /tmp/evil. The last spec needs its
  // length of 4, since a plain C string would stop at the NUL.
  for (std::string spec : {std::string(".../tmp/evil"), std::string(".a\\b"), std::string(".a\0b", 4)}) {
    EXPECT_EQ(error_of(spec), "invalid relative import: '" + spec + rel_suffix);
    // The resolver is called here without relying on validation, and must give the refusal text
    // rather than a not found error.
    auto r = resolve_relative_import(spec, "/", std::nullopt, kExt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid relative import: '" + spec + rel_suffix);
  }
}

TEST(ImportSpec, SplitAliasesAndCandidates) {
  // Only the leading dots are counted; those inside the name stay, so ..a.b splits into 2 and a.b.
  EXPECT_EQ(split_relative_spec("..a.b"), (std::pair<std::size_t, std::string_view>{2, "a.b"}));
  EXPECT_EQ(split_relative_spec("m"), (std::pair<std::size_t, std::string_view>{0, "m"}));
  EXPECT_EQ(split_relative_spec("..."), (std::pair<std::size_t, std::string_view>{3, ""}));
  auto sys = stdlib_alias("sys");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->module, "brisel_sys");
  EXPECT_TRUE(sys->sets_program_args);
  auto io = stdlib_alias("io");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->module, "brisel_io");
  EXPECT_FALSE(io->sets_program_args);
  EXPECT_FALSE(stdlib_alias("http"));
  EXPECT_EQ(source_candidates(std::nullopt).size(), 2u);
  EXPECT_EQ(source_candidates(std::nullopt)[0].suffix, ".brs");
  EXPECT_TRUE(source_candidates("natmod").empty());
  EXPECT_EQ(source_candidates("py")[0].kind, ModuleKind::PythonFile);
}

TEST(ImportPaths, ParentAndContainment) {
  // parent_dir is tried on plain text, with no such directories needed. The root is its own
  // parent, and a name without a slash has an empty parent.
  EXPECT_EQ(parent_dir("/a/b/c"), "/a/b");
  EXPECT_EQ(parent_dir("/a"), "/");
  EXPECT_EQ(parent_dir("/"), "/");
  EXPECT_EQ(parent_dir(""), "");
  EXPECT_EQ(parent_dir("prog.brs"), "");
  EXPECT_EQ(parent_dir("d/prog.brs"), "d");
  EXPECT_TRUE(path_is_within("/p/a/b", "/p/a"));
  EXPECT_TRUE(path_is_within("/p/a", "/p/a"));
  // A shared text prefix is not enough; the match must end at a whole component.
  EXPECT_FALSE(path_is_within("/p/ab", "/p/a"));
  EXPECT_FALSE(path_is_within("/p", "/p/a"));
}

TEST_F(ResolveOnDisk, RelativeResolution) {
  touch("a/b/c/m.brs");
  touch("a/b/c/m.py");
  touch("a/b/c/only.py");
  touch("a/top.brs");
  touch("a/b/c/sub/x.brs");
  touch("a/b/c/pkg/lib.toml");
  touch("a/b/c/nat" + std::string(kExt));
  touch("a/b/c/libbrisel_plug" + std::string(kExt));
  // c is where relative names start from. One dot means c itself and each further dot goes up one
  // level, so ...top is looked up in a.
  const std::string c = at("a/b/c");
  struct Case {
    const char* spec;
    std::optional<std::string_view> protocol;
    std::string want;  // path below root, or "" for not found
    ModuleKind kind;
  };
  // A package is returned as its directory, not as its lib.toml. The name plug is found as
  // libbrisel_plug, a second spelling accepted for extensions. A protocol narrows the candidates:
  // brs ignores both only.py and the extension nat.
  const Case cases[] = {
      {".m", std::nullopt, "a/b/c/m.brs", ModuleKind::Source},
      {".m", "py", "a/b/c/m.py", ModuleKind::PythonFile},
      {".only", "brs", "", ModuleKind::Source},
      {".sub.x", std::nullopt, "a/b/c/sub/x.brs", ModuleKind::Source},
      {"...top", std::nullopt, "a/top.brs", ModuleKind::Source},
      {".pkg", "brs", "a/b/c/pkg", ModuleKind::Package},
      {".nat", "natmod", "a/b/c/nat" + std::string(kExt), ModuleKind::Extension},
      {".plug", std::nullopt, "a/b/c/libbrisel_plug" + std::string(kExt), ModuleKind::Extension},
      {".nat", "brs", "", ModuleKind::Source},
      {".m", "natmod", "", ModuleKind::Source},
  };
  for (const Case& k : cases) {
    auto r = resolve_relative_import(k.spec, c, k.protocol, kExt);
    if (k.want.empty()) {
      ASSERT_FALSE(r) << k.spec;
      EXPECT_EQ(r.error(), std::string("relative import '") + k.spec + "' not found\n  looked in: " + c);
      continue;
    }
    ASSERT_TRUE(r) << k.spec << ": " << r.error();
    EXPECT_EQ(r->path, at(k.want)) << k.spec;
    EXPECT_EQ(r->kind, k.kind) << k.spec;
  }
  // No extension candidates without a suffix.
  EXPECT_FALSE(resolve_relative_import(".nat", c, std::nullopt, ""));
  // Level 3 from a/b/c looks in a; the root stays the root.
  auto up = resolve_relative_import("...nothing", c, std::nullopt, kExt);
  EXPECT_EQ(up.error(), "relative import '...nothing' not found\n  looked in: " + at("a"));
  auto root = resolve_relative_import("....nothing", "/", std::nullopt, kExt);
  EXPECT_EQ(root.error(), "relative import '....nothing' not found\n  looked in: /");
}

TEST_F(ResolveOnDisk, AbsoluteResolutionOrder) {
  const std::string d1 = dir("d1");
  const std::string d2 = dir("d2");
  touch("d1/pkg.brs");
  touch("d2/pkg/lib.toml");
  touch("d1/notpkg/main.brs");  // no lib.toml: not a package
  touch("d2/notpkg.py");
  touch("d1/m.py");
  touch("d2/m.brs");
  touch("d2/a/b.py");
  touch("d2/liba/b" + std::string(kExt));
  ::setenv("BRISEL_PATH", (d1 + ":" + d2).c_str(), 1);
  const std::string cwd = dir("cwd");
  auto find = [&](std::string_view name, std::optional<std::string_view> protocol = std::nullopt) {
    return resolve_absolute_import(name, std::nullopt, protocol, kExt, cwd);
  };
  auto pkg = find("pkg");
  ASSERT_TRUE(pkg);
  // Packages are looked for in all directories before plain files, so d2/pkg wins although
  // d1/pkg.brs comes earlier on the path.
  EXPECT_EQ(pkg->path, d2 + "/pkg");
  EXPECT_EQ(pkg->kind, ModuleKind::Package);
  EXPECT_EQ(find("notpkg")->path, d2 + "/notpkg.py");
  // Files directory by directory: d1's m.py before d2's m.brs.
  EXPECT_EQ(find("m")->path, d1 + "/m.py");
  EXPECT_EQ(find("m", "brs")->path, d2 + "/m.brs");
  EXPECT_EQ(find("a.b")->path, d2 + "/a/b.py");
  // Dots become slashes, and the lib prefix of an extension goes on the first component here,
  // giving liba/b. The file a/b.py is passed over because natmod takes extensions only.
  EXPECT_EQ(find("a.b", "natmod")->path, d2 + "/liba/b" + std::string(kExt));
  EXPECT_FALSE(find("missing"));
  // A NUL byte names no file, not the text before it.
  EXPECT_FALSE(find(std::string_view("m\0x", 3)));
  // The caller directory comes first.
  touch("caller/m.brs");
  EXPECT_EQ(resolve_absolute_import("m", at("caller"), std::nullopt, kExt, cwd)->path, at("caller/m.brs"));
}

TEST_F(ResolveOnDisk, SearchDirectories) {
  const std::string d = dir("d");
  const std::string c = dir("c");
  fs::create_directory_symlink(d, at("link"));
  ::setenv("BRISEL_PATH", ("::" + at("missing") + ":" + d + ":" + d + ":" + at("link") + ":" + c).c_str(), 1);
  const std::string cwd = dir("cwd");
  // Empty and missing entries are dropped, and d counts once although it is listed twice and
  // reached again through link. With no caller directory, cwd comes first.
  EXPECT_EQ(module_search_dirs(std::nullopt, cwd), (std::vector<std::string>{cwd, d, c}));
  // A caller directory that is also on the path keeps only its first place, so c is not repeated
  // at the end.
  EXPECT_EQ(module_search_dirs(c, cwd), (std::vector<std::string>{c, cwd, d}));
  // An empty caller directory adds nothing.
  EXPECT_EQ(module_search_dirs(std::string_view(""), cwd), (std::vector<std::string>{cwd, d, c}));
  // BRISEL_PATH that is not UTF-8 counts as unset.
  ::setenv("BRISEL_PATH", (d + ":\xff").c_str(), 1);
  EXPECT_EQ(module_search_dirs(std::nullopt, cwd), (std::vector<std::string>{cwd}));

  ::setenv("BRISEL_STDLIB_PATH", (d + ":" + d + "::" + at("missing") + ":" + at("link")).c_str(), 1);
  // Unlike the module list, this one keeps duplicates and links as written and drops only empty
  // and missing entries.
  EXPECT_EQ(stdlib_search_dirs(), (std::vector<std::string>{d, d, at("link")}));
  ::unsetenv("BRISEL_STDLIB_PATH");
  EXPECT_TRUE(stdlib_search_dirs().empty());
}

}  // namespace
}  // namespace brisel::loader
