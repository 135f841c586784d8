// A syntax tree of the real language grammar for the diagnostics tests, and
// the clock their growth checks read.
#pragma once

#include <ctime>
#include <string>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"

namespace brisel::tools_test {

class ParsedTree {
 public:
  explicit ParsedTree(std::string source) : source_(std::move(source)) {
    parser_ = ts_parser_new();
    ts_parser_set_language(parser_, tree_sitter_brisel());
    tree_ = ts_parser_parse_string(parser_, nullptr, source_.data(), static_cast<uint32_t>(source_.size()));
  }
  ParsedTree(const ParsedTree&) = delete;
  ParsedTree& operator=(const ParsedTree&) = delete;
  ~ParsedTree() {
    ts_tree_delete(tree_);
    ts_parser_delete(parser_);
  }

  TSNode root() const { return ts_tree_root_node(tree_); }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  TSParser* parser_ = nullptr;
  TSTree* tree_ = nullptr;
};

// The calling thread's processor time in seconds: the growth checks compare
// two runs by it, which other processes on a loaded machine do not stretch
// as they stretch the wall clock.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace brisel::tools_test
