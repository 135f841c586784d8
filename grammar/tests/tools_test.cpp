// The developer tools around the grammar: brisel_parse and the table check.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brisel::grammar_test {
namespace {

namespace fs = std::filesystem;

// Runs the command-line tools as child processes and judges them by exit status and by phrases in
// their merged output. Both tests keep their files in a TempDir, which removes them when the test
// ends. The second test works on one copy of the grammar folder and damages it one step at a time,
// so each table or document must be put back before the next step, or a later failure could stem
// from an earlier edit. A status of -1 means the command could not be started or did not exit
// normally.
struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

// The shell runs the command, so redirections and leading variable assignments work. Output is
// read to its end before pclose, so a child with much to print cannot block on a full pipe.
RunResult run_command(const std::string &command) {
  RunResult r;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  int raw = pclose(pipe);
  // pclose returns a wait status, not the exit code: on Linux exit code 2 arrives as 512 and is
  // unpacked to 2 here.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// Keeps spaces and $ in a path from being interpreted by the shell; the path itself must hold no
// single quote.
std::string quoted(const fs::path &p) { return "'" + p.string() + "'"; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brisel-grammar-test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string. On failure path_ stays
    // empty, which the tests assert against before using it.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces the whole file. The stream closes on return, so a command started afterwards sees the
// full text.
void write_file(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BriselParseTool, PrintsTreeAndReportsErrors) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string exe = quoted(BRISEL_PARSE_EXE);
  write_file(dir.path() / "ok.brs", "x = 1\n");
  // A positional argument after a named one; the tree must show it as an ERROR node.
  write_file(dir.path() / "bad.brs", "f(a=1, b)\n");

  RunResult ok = run_command(exe + " " + quoted(dir.path() / "ok.brs"));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output,
            "(source_file (statement (assignment (lvalue (unpack_target (identifier))) "
            "(literal (number (integer))))))\n");

  RunResult from_stdin = run_command(exe + " - < " + quoted(dir.path() / "ok.brs"));
  EXPECT_EQ(from_stdin.status, 0);
  EXPECT_EQ(from_stdin.output, ok.output);

  RunResult bad = run_command(exe + " " + quoted(dir.path() / "bad.brs"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("(ERROR"), std::string::npos) << bad.output;

  RunResult missing = run_command(exe + " " + quoted(dir.path() / "none.brs"));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("cannot open"), std::string::npos) << missing.output;
  EXPECT_EQ(run_command(exe).status, 2);
}

// The check regenerates the tables and must notice any way in which the
// committed files no longer come from the document.
TEST(RegenerateGrammarCheck, DetectsStaleTablesAndComparesFactsAcrossVersions) {
  const char *root_env = std::getenv("BRISEL_SOURCE_DIR");
  ASSERT_NE(root_env, nullptr);
  const fs::path root = root_env;
  if (run_command(quoted(root / "tools/tree-sitter") + " --version").status != 0)
    GTEST_SKIP() << "tree-sitter CLI not installed (tools/setup)";

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path g = dir.path() / "grammar";
  // copy_file does not create parent directories, so both nested folders must exist first.
  fs::create_directories(g / "src/tree_sitter");
  fs::create_directories(g / "src/fast");
  for (const char *f : {"grammar.json", "brisel.rules", "grammar_json.py", "tree-sitter.json",
                        "GENERATOR_VERSION", "src/parser.c", "src/node-types.json",
                        "src/tree_sitter/parser.h", "src/tree_sitter/alloc.h",
                        "src/tree_sitter/array.h", "src/fast/parser.c"})
    fs::copy_file(root / "grammar" / f, g / f);
  // The assignment in front applies to this one command and points the script, run from the source
  // tree, at the copy.
  const std::string check =
      "BRISEL_GRAMMAR_DIR=" + quoted(g) + " " + quoted(root / "tools/regenerate-grammar") + " --check";

  // The untouched copy has to pass first, so that the failures below can be put down to the edits.
  RunResult clean = run_command(check);
  EXPECT_EQ(clean.status, 0) << clean.output;

  const std::string parser_c = read_file(g / "src/parser.c");
  std::string changed = parser_c;
  // Changes one letter and keeps the length. The searched count must be the one in the committed
  // parser.c, so it has to follow the tables when they change, as must the count in the wrong_fact
  // step.
  changed[changed.find("STATE_COUNT 1125")] = 's';
  write_file(g / "src/parser.c", changed);
  RunResult stale = run_command(check);
  EXPECT_NE(stale.status, 0);
  EXPECT_NE(stale.output.find("src/parser.c differs"), std::string::npos) << stale.output;
  write_file(g / "src/parser.c", parser_c);

  const std::string fast_c = read_file(g / "src/fast/parser.c");
  write_file(g / "src/fast/parser.c", fast_c + "\n");
  RunResult stale_fast = run_command(check);
  EXPECT_NE(stale_fast.status, 0);
  EXPECT_NE(stale_fast.output.find("src/fast/parser.c differs"), std::string::npos) << stale_fast.output;
  write_file(g / "src/fast/parser.c", fast_c);

  const std::string document = read_file(g / "grammar.json");
  // A trailing newline leaves the JSON valid, so the check must notice a difference in text, not
  // in meaning.
  write_file(g / "grammar.json", document + "\n");
  RunResult hand_edited = run_command(check);
  EXPECT_NE(hand_edited.status, 0);
  EXPECT_NE(hand_edited.output.find("grammar.json is out of date"), std::string::npos)
      << hand_edited.output;
  write_file(g / "grammar.json", document);

  // Another generator version: only the recorded facts are compared.
  const std::string record = read_file(g / "GENERATOR_VERSION");
  std::string other = record;
  size_t at = other.find("generator tree-sitter ");
  ASSERT_NE(at, std::string::npos);
  // The searched prefix is 22 characters long, so the insertion lands right before the version: X
  // becomes 0.0.0-X.
  other.insert(at + 22, "0.0.0-");
  write_file(g / "GENERATOR_VERSION", other);
  RunResult facts = run_command(check);
  EXPECT_EQ(facts.status, 0) << facts.output;
  EXPECT_NE(facts.output.find("compared the recorded facts"), std::string::npos) << facts.output;

  // Starts from the altered version record, so the check still takes the path that compares facts
  // only.
  std::string wrong_fact = other;
  wrong_fact.replace(wrong_fact.find("STATE_COUNT 1125"), 16, "STATE_COUNT 1126");
  write_file(g / "GENERATOR_VERSION", wrong_fact);
  RunResult differs = run_command(check);
  EXPECT_NE(differs.status, 0);
  EXPECT_NE(differs.output.find("facts differ"), std::string::npos) << differs.output;

  std::string wrong_fast_fact = other;
  // Puts a 9 before the recorded number, so 500 would become 9500; the step works without knowing
  // the real count.
  wrong_fast_fact.replace(wrong_fast_fact.find("fast STATE_COUNT "), 17, "fast STATE_COUNT 9");
  write_file(g / "GENERATOR_VERSION", wrong_fast_fact);
  RunResult fast_differs = run_command(check);
  EXPECT_NE(fast_differs.status, 0);
  EXPECT_NE(fast_differs.output.find("facts differ"), std::string::npos) << fast_differs.output;
}

}  // namespace
}  // namespace brisel::grammar_test
