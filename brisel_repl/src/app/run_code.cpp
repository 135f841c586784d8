/*
 * Runs one submitted input and prints what came of it. In debug mode the executor's listing is
 * printed and nothing is executed. Otherwise the input runs with standard output captured, and the
 * caught output is printed before the error or the value. Failures of the input are shown to the
 * user, so run_code itself returns success on every path.
 */
#include "brisel_repl/src/app/run_code.h"

#include <chrono>
#include <cstdlib>

#include "brisel_repl/src/app/duration_text.h"
#include "brisel_repl/src/app/interrupt_arm.h"
#include "brisel_repl/src/app/output.h"
#include "brisel_repl/src/app/output_capture.h"
#include "brisel_tools/src/continuation.h"

namespace brisel::repl {

Result<void, std::string> run_code(ReplApp& app, const std::string& text) {
  const std::string code = tools::join_continuation_lines(text);
  const auto start = std::chrono::steady_clock::now();
  if (app.switches.debug_mode) {
    auto listing = app.executor.debug_listing(code);
    if (!listing) print_error(app, kErrorColor, listing.error());
    else print_plain(app, *listing);
    return {};
  }
  Result<ExecResult, std::string> result = ExecResult{};
  std::string output;
  {
    InterruptArm arm(app.executor.interrupt_flag());
    OutputCapture capture;
    result = app.executor.execute(code);
    output = capture.finish();
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  if (!output.empty()) print_plain(app, output);
  if (!result) {
    if (result.error().starts_with("exit(")) {
      // The session ends with the program's own exit code.
      app.exit_kind = ExitKind::Normal;
      // 5 is the length of "exit(": for "exit(3)" atoi starts at "3)", stops at the parenthesis
      // and gives 3.
      app.exit_status = std::atoi(result.error().c_str() + 5);
    } else {
      print_error(app, kErrorColor, result.error());
    }
    return {};
  }
  // Read after the caught output has been printed, so the duration includes that and the capture.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!result->text.empty()) print_value(app, result->text, result->kind);
  if (app.switches.show_exec_time) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    print_plain(app, "Execution time: " + duration_text(static_cast<std::uint64_t>(ns)));
  }
  return {};
}

}  // namespace brisel::repl
