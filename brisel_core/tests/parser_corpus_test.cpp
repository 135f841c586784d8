// Whole programs from parser_corpus/ mixing every construct, and the
// brisel_ir developer tool run on real files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brisel_core/src/ir/json.h"
#include "brisel_core/tests/parser_test_support.h"

namespace brisel::parser {
namespace {

namespace fs = std::filesystem;

fs::path corpus_dir() {
  const char* root = std::getenv("BRISEL_SOURCE_DIR");
  return fs::path(root ? root : ".") / "brisel_core" / "tests" / "parser_corpus";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ParserCorpus, WholeProgramsConvert) {
  struct Program {
    const char* file;
    std::size_t statements;
  };
  for (const Program& prog : {Program{"shapes.brs", 9}, Program{"pipeline.brs", 30}, Program{"algorithms.brs", 11}}) {
    const std::string text = read_file(corpus_dir() / prog.file);
    ASSERT_FALSE(text.empty()) << prog.file;
    auto ir = source_to_ir(text);
    ASSERT_TRUE(ir) << prog.file << ": " << ir.error();
    EXPECT_EQ(ir->get<ir::Program>().items.size(), prog.statements) << prog.file;
    // The tree is well formed for the IR's own reader: valid opcodes and
    // kinds throughout.
    std::string json;
    ir::serialize_ir_json(*ir, json);
    auto back = ir::deserialize_ir_json(json);
    ASSERT_TRUE(back) << prog.file;
    EXPECT_TRUE(ir::ir_eq(*back, *ir)) << prog.file;
  }
}

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run(const std::string& command) {
  RunResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brisel-parser-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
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
  std::ofstream(good) << "x = f(1, k=2)\n";
  const std::string tool = BRISEL_IR_EXE;
  const RunResult r = run("'" + tool + "' '" + good.string() + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, testing::display_source("x = f(1, k=2)\n") + "\n" + testing::json_source("x = f(1, k=2)\n") + "\n");

  const RunResult pretty = run("'" + tool + "' --pretty '" + good.string() + "'");
  EXPECT_EQ(pretty.status, 0);
  EXPECT_NE(pretty.out.find("{\n  \"Program\": ["), std::string::npos) << pretty.out;

  const fs::path bad = dir.path() / "bad.brs";
  std::ofstream(bad) << "x = 0xFFFFFFFFFFFFFFFFF\n";
  const RunResult conv = run("'" + tool + "' '" + bad.string() + "'");
  EXPECT_EQ(conv.status, 1);
  EXPECT_NE(conv.out.find("Invalid base-16 number"), std::string::npos) << conv.out;

  const fs::path broken = dir.path() / "broken.brs";
  std::ofstream(broken) << "x = = 1\n";
  EXPECT_EQ(run("'" + tool + "' '" + broken.string() + "'").status, 1);
  EXPECT_EQ(run("'" + tool + "' '" + (dir.path() / "missing.brs").string() + "'").status, 2);
  EXPECT_EQ(run("echo 'y' | '" + tool + "' -").out.substr(0, 30), "Program([Ref(\"y\", 0, 1)])\n{\"Pr");
}

}  // namespace
}  // namespace brisel::parser
