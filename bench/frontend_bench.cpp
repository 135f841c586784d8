// brisel_frontend_bench FILE REPEAT: parses FILE with the language grammar and
// transforms the tree to IR, and formats FILE with the source formatter
// (its own parse included), REPEAT times, and prints the timings:
//
//   bytes N
//   parse SECONDS transform SECONDS format SECONDS      (one line per repetition)
//
// brisel_frontend_bench FILE REPEAT fmt|lint: only the formatter's entry, or
// the linter's whole run as the command line makes it (every rule group,
// the control-flow lints and the IR analysis on), REPEAT times, and how much
// the process's peak resident memory grew over them:
//
//   bytes N
//   fmt SECONDS                                        (one line per repetition)
//   peak BYTES
//
// The parser object is made once and reused, as a long-lived front end does;
// each repetition parses from scratch. Dropping the tree and the IR happens
// outside the timed spans.
// Exit status: 0 on success, 1 when the text has syntax errors or the
// transform fails, 2 for bad arguments or an unreadable file.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_core/src/parser/tree_memory.h"
#include "brisel_tools/src/linter/driver.h"
#include "brisel_tools/src/pretty/mod.h"

namespace brisel::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's peak resident memory so far, in bytes.
long peak_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// One tool's entry alone, REPEAT times, then the growth of the peak.
int run_tool(const std::string& source, long repeat, const std::string& tool) {
  std::printf("bytes %zu\n", source.size());
  const long before = peak_bytes();
  for (long i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    if (tool == "fmt") {
      auto formatted = tools::pretty::format_code(source, tools::pretty::FormatConfig{});
      if (!formatted) {
        std::fprintf(stderr, "brisel_frontend_bench: %s\n", formatted.error().c_str());
        return 1;
      }
    } else {
      tools::LintSettings settings;
      settings.check_ir = true;
      const auto found = tools::lint_text(source, settings);
      (void)found;
    }
    std::printf("%s %.6f\n", tool.c_str(), seconds_since(start));
  }
  std::printf("peak %ld\n", peak_bytes() - before);
  return 0;
}

int run(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && (std::string(argv[3]) == "fmt" || std::string(argv[3]) == "lint"))) {
    std::fprintf(stderr, "usage: brisel_frontend_bench FILE REPEAT [fmt|lint]\n");
    return 2;
  }
  char* end = nullptr;
  const long repeat = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || repeat < 1) {
    std::fprintf(stderr, "brisel_frontend_bench: REPEAT must be a positive integer\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "brisel_frontend_bench: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || source.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fprintf(stderr, "brisel_frontend_bench: cannot read %s\n", argv[1]);
    return 2;
  }

  // The syntax trees' memory as in the extension module.
  brisel::parser::install_tree_allocator();
  if (argc == 4) return run_tool(source, repeat, argv[3]);
  TSParser* parser = ts_parser_new();
  if (!ts_parser_set_language(parser, tree_sitter_brisel())) {
    std::fprintf(stderr, "brisel_frontend_bench: cannot install the grammar\n");
    ts_parser_delete(parser);
    return 2;
  }
  std::printf("bytes %zu\n", source.size());
  int status = 0;
  for (long i = 0; i < repeat && status == 0; ++i) {
    const auto parse_start = Clock::now();
    TSTree* tree =
        ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
    const double parse_s = seconds_since(parse_start);
    if (tree == nullptr) {
      std::fprintf(stderr, "brisel_frontend_bench: Failed to parse source\n");
      status = 1;
      break;
    }
    const TSNode root = ts_tree_root_node(tree);
    if (ts_node_has_error(root)) {
      std::fprintf(stderr, "brisel_frontend_bench: syntax error in %s\n", argv[1]);
      status = 1;
    } else {
      const auto transform_start = Clock::now();
      auto ir = parser::transform_node(root, source);
      const double transform_s = seconds_since(transform_start);
      const auto format_start = Clock::now();
      auto formatted = tools::pretty::format_code(source, tools::pretty::FormatConfig{});
      const double format_s = seconds_since(format_start);
      if (!ir) {
        std::fprintf(stderr, "brisel_frontend_bench: %s\n", ir.error().c_str());
        status = 1;
      } else if (!formatted) {
        std::fprintf(stderr, "brisel_frontend_bench: %s\n", formatted.error().c_str());
        status = 1;
      } else {
        std::printf("parse %.6f transform %.6f format %.6f\n", parse_s, transform_s, format_s);
      }
    }
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
  return status;
}

}  // namespace brisel::bench

int main(int argc, char** argv) { return brisel::bench::run(argc, argv); }
