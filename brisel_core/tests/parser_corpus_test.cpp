// Whole programs from parser_corpus/ mixing every construct, and the
// brisel_ir developer tool run on real files.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brisel_core/src/ir/json.h"
#include "brisel_core/tests/parser_test_support.h"

namespace brisel::parser {
namespace {

namespace fs = std::filesystem;

// Without BRISEL_SOURCE_DIR the path is relative to the working directory, so the corpus is then
// found only when the tests start at the source root.
fs::path corpus_dir() {
  const char* root = std::getenv("BRISEL_SOURCE_DIR");
  return fs::path(root ? root : ".") / "brisel_core" / "tests" / "parser_corpus";
}

// A file that can't be opened gives an empty string and no error, which is why the corpus test
// asserts that both texts are non-empty. Binary mode keeps the bytes as stored.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hidden names of with statements are numbered by a process-wide
// counter, so the numbers depend on what this process converted before:
// they are shown relative to the lowest one of the program.
std::string renumber_with_names(const std::string& text) {
  static const std::string kPrefixes[] = {"__with_cm_", "__with_exc_", "__with_ei_"};
  // Passes the begin and end offsets of the digits after each hidden name to visit. It walks the
  // text once per prefix, so the offsets don't arrive in text order. Each prefix must be followed
  // by a digit, since std::stoull throws on an empty string.
  auto each_number = [&](auto&& visit) {
    for (const std::string& prefix : kPrefixes) {
      for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        std::size_t end = at + prefix.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        visit(at + prefix.size(), end);
      }
    }
  };
  // One minimum is shared by all three prefixes, so the distances between their numbers survive. A
  // text without hidden names leaves the start value in place, and nothing is subtracted from it.
  unsigned long long lowest = ~0ULL;
  each_number([&](std::size_t b, std::size_t e) { lowest = std::min(lowest, std::stoull(text.substr(b, e - b))); });
  std::string out;
  std::size_t copied = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  each_number([&](std::size_t b, std::size_t e) { spans.emplace_back(b, e); });
  // The copy below moves forward only and needs ascending offsets. For example, "__with_cm_7
  // __with_ei_9 __with_cm_8" is visited as 7, 8, 9, sorted back to text order and written with 0,
  // 2, 1.
  std::sort(spans.begin(), spans.end());
  for (auto [b, e] : spans) {
    out.append(text, copied, b - copied);
    out += std::to_string(std::stoull(text.substr(b, e - b)) - lowest);
    copied = e;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Each program's IR, one top-level statement per line in the sketch form
// of parser_test_support.h, is compared with the reviewed IR in the .ir file
// beside it.
TEST(ParserCorpus, WholeProgramsConvertToTheirReviewedIR) {
  for (const char* name : {"shapes", "pipeline", "algorithms"}) {
    const std::string text = read_file(corpus_dir() / (std::string(name) + ".brs"));
    const std::string expected = read_file(corpus_dir() / (std::string(name) + ".ir"));
    ASSERT_FALSE(text.empty()) << name;
    ASSERT_FALSE(expected.empty()) << name;
    auto ir = source_to_ir(text);
    ASSERT_TRUE(ir) << name << ": " << ir.error();
    std::string actual;
    for (const auto& statement : ir->get<ir::Program>().items) actual += testing::sketch(statement) + "\n";
    // Line by line, so that a difference names its statement.
    std::istringstream want(expected), got(renumber_with_names(actual));
    std::string want_line, got_line;
    int line = 1;
    for (; std::getline(want, want_line); ++line) {
      // Running out of lines ends the test at once, while a differing line is only recorded, so
      // one run lists every mismatch up to that point.
      ASSERT_TRUE(std::getline(got, got_line)) << name << ".ir: the program ends before line " << line;
      EXPECT_EQ(got_line, want_line) << name << ".ir line " << line;
    }
    // The loop is driven by the expected text alone, so surplus statements in the actual IR would
    // pass unnoticed without this read.
    EXPECT_FALSE(std::getline(got, got_line)) << name << ": more statements than " << name << ".ir has";
    // The tree is well formed for the IR's own reader: valid opcodes and
    // kinds throughout.
    std::string json;
    // The round trip uses the tree itself, with its original hidden numbers; renumbering touches
    // only the sketch text.
    ir::serialize_ir_json(*ir, json);
    auto back = ir::deserialize_ir_json(json);
    ASSERT_TRUE(back) << name;
    EXPECT_TRUE(ir::ir_eq(*back, *ir)) << name;
  }
}

// A status of -1 means that the command could not be started or did not exit normally.
struct RunResult {
  int status = -1;
  std::string out;
};

// The command goes through the shell, so callers quote their paths. Standard error is merged into
// out, which lets the tests search it for messages; after a pipe the redirection applies to the
// last command only.
RunResult run(const std::string& command) {
  RunResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int raw = pclose(pipe);
  // pclose returns a wait status, not an exit code, so it has to be decoded first.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// Owns a fresh directory and removes it with its contents at scope end, also when an ASSERT leaves
// the test early. An empty path means that creation failed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brisel-parser-test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ParserTool, PrintsDisplayFormAndJson) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path good = dir.path() / "good.brs";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // tool opens it.
  std::ofstream(good) << "x = f(1, k=2)\n";
  const std::string tool = BRISEL_IR_EXE;
  const RunResult r = run("'" + tool + "' '" + good.string() + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, testing::display_source("x = f(1, k=2)\n") + "\n" + testing::json_source("x = f(1, k=2)\n") + "\n");

  const RunResult pretty = run("'" + tool + "' --pretty '" + good.string() + "'");
  EXPECT_EQ(pretty.status, 0);
  EXPECT_NE(pretty.out.find("{\n  \"Program\": ["), std::string::npos) << pretty.out;

  const fs::path bad = dir.path() / "bad.brs";
  // This text parses but its number doesn't fit, so the failure comes from the conversion.
  // Conversion and syntax errors both exit with 1, a missing file with 2.
  std::ofstream(bad) << "x = 0xFFFFFFFFFFFFFFFFF\n";
  const RunResult conv = run("'" + tool + "' '" + bad.string() + "'");
  EXPECT_EQ(conv.status, 1);
  EXPECT_NE(conv.out.find("Invalid base-16 number"), std::string::npos) << conv.out;

  const fs::path broken = dir.path() / "broken.brs";
  std::ofstream(broken) << "x = = 1\n";
  EXPECT_EQ(run("'" + tool + "' '" + broken.string() + "'").status, 1);
  EXPECT_EQ(run("'" + tool + "' '" + (dir.path() / "missing.brs").string() + "'").status, 2);
  // A lone dash makes the tool read standard input. The 30 characters cover the whole display
  // line, its newline and the first four characters of the JSON.
  EXPECT_EQ(run("echo 'y' | '" + tool + "' -").out.substr(0, 30), "Program([Ref(\"y\", 0, 1)])\n{\"Pr");
}

}  // namespace
}  // namespace brisel::parser
