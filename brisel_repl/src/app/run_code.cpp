#include "brisel_repl/src/app/run_code.h"

#include <chrono>

#include "brisel_repl/src/app/duration_text.h"
#include "brisel_repl/src/app/output.h"
#include "brisel_repl/src/app/output_capture.h"
#include "brisel_tools/src/continuation.h"

namespace brisel::repl {

Result<void, std::string> run_code(ReplApp& app, const std::string& text) {
  const std::string code = tools::join_continuation_lines(text);
  const auto start = std::chrono::steady_clock::now();
  OutputCapture capture;
  auto result = app.executor.execute(code);
  std::string output = capture.finish();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  if (!output.empty()) print_plain(app, output);
  if (!result) {
    if (result.error().starts_with("exit(")) app.exit_kind = ExitKind::Normal;
    else print_error(app, kErrorColor, result.error());
    return {};
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!result->text.empty()) print_value(app, result->text, result->kind);
  if (app.switches.show_exec_time) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    print_plain(app, "Execution time: " + duration_text(static_cast<std::uint64_t>(ns)));
  }
  return {};
}

}  // namespace brisel::repl
