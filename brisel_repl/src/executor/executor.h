// The engine that runs the REPL's inputs and answers its questions about
// the session's variables. Every operation is called without the Python
// interpreter lock and takes it for its own Python work.
//
// Inputs run in-process on the REPL's own build of the language (engine.cpp):
// one VM, analyser and parser for the session, over a Python context built
// once through the outside package (context_setup.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"

namespace brisel::repl {

// How a result is coloured when it is shown.
enum class ResultKind : std::uint8_t { Nothing = 0, Int = 1, Float = 2, Bool = 3, Str = 4, Other = 5 };

struct ExecResult {
  std::string text;  // "" shows nothing
  ResultKind kind = ResultKind::Nothing;
};

struct VariableInfo {
  std::string name;
  std::string type_name;
  std::string value_text;
};

class ReplExecutor {
 public:
  // Makes the VM, analyser and parser; the Python context is built at the
  // first input or listing that needs it.
  ReplExecutor();
  ~ReplExecutor();
  ReplExecutor(const ReplExecutor&) = delete;
  ReplExecutor& operator=(const ReplExecutor&) = delete;

  // Runs one input. A failure comes back as one text; an input that ended
  // with the program's exit(n) fails with the text "exit(n)".
  Result<ExecResult, std::string> execute(const std::string& code);

  // The analysed IR of an input and the bytecode of each of its top-level
  // statements, as one text; nothing runs. A failure comes back as the
  // text to show.
  Result<std::string, std::string> debug_listing(const std::string& code);

  // The VM's interrupt flag: storing true ends the running input with
  // "KeyboardInterrupt" at the VM's next poll. Safe from a signal handler.
  std::shared_ptr<std::atomic<bool>> interrupt_flag();

  // The names of the globals the session defined (not those present at its
  // start, none beginning with "_"), sorted in byte order.
  std::vector<std::string> user_names();

  // The same globals with their type names and value texts (cut to 60
  // bytes), sorted by name.
  std::vector<VariableInfo> describe_variables();

  // One global by name (any name), with its full value text.
  std::optional<VariableInfo> describe_variable(const std::string& name);

  // For each user global whose value is not an int, float or bool: its
  // attribute names that do not begin with "_", in `dir` order.
  std::vector<std::pair<std::string, std::vector<std::string>>> member_names();

  struct Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace brisel::repl
