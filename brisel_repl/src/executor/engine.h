// The state behind ReplExecutor, shared by the executor's files: the
// session's own VM, semantic analyser and parser, the Python context with
// the names it started with, and the session's pragma context.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_repl/src/executor/executor.h"

struct _object;
typedef struct _object PyObject;
struct TSParser;

namespace brisel::kiln::vm {
struct VM;
}

namespace brisel::repl {

struct ReplExecutor::Engine {
  std::unique_ptr<kiln::vm::VM> vm;
  semantic::SemanticAnalyzer analyser;
  TSParser* parser = nullptr;
  std::string parser_failure;  // set when the grammar was refused
  std::set<std::string> startup_names;
  PyObject* context = nullptr;         // owned, absent until first needed
  PyObject* pragma_context = nullptr;  // owned

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// Builds the Python context (and the session pragma context) when it is
// missing; the Python error's text on failure, with nothing of the attempt
// kept. Interpreter lock held.
Result<void, std::string> ensure_context(ReplExecutor::Engine& e);

// Parses `code`, checks its syntax, transforms and analyses it: the
// analysed IR or the error text to show. No lock needed.
Result<ir::IR, std::string> front_end(ReplExecutor::Engine& e, std::string_view code);

// Applies one pragma statement (an Op with the Pragma opcode) to the
// session pragma context; the error text on failure. Lock held.
Result<void, std::string> apply_pragma(ReplExecutor::Engine& e, const ir::IR& statement);

// Copies the session pragma settings onto the context. Lock held.
Result<void, std::string> push_pragma_settings(ReplExecutor::Engine& e);

bool is_pragma_statement(const ir::IR& statement);

}  // namespace brisel::repl
