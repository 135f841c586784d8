/*
 * Runs the slash commands. run_command splits the input after the slash into words, looks the
 * first one up in the command table and branches on the table's main name, so an alias takes the
 * same path as its command. The words are views into the caller's text, and /time relies on that
 * to recover the rest of the input unsplit. Commands read and change the shared ReplApp, such as
 * its executor and switches. Bad arguments and failed code become printed lines; an error is
 * returned only when the flush after /clear fails.
 */
#include "brisel_repl/src/app/commands.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/app/command_table.h"
#include "brisel_repl/src/app/config_command.h"
#include "brisel_repl/src/app/duration_text.h"
#include "brisel_repl/src/app/output.h"
#include "brisel_repl/src/app/output_capture.h"
#include "brisel_repl/src/term/tty.h"

namespace brisel::repl {
namespace commands_detail {

// `text` split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  // The views point into `text` and live only as long as it does. Each character is decoded
  // through j, and i moves past it only once its kind is known, so a word ends just before the
  // white space. Blank text gives no words.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i, j = i;
    char32_t c = next_code_point(text, j);
    if (is_unicode_whitespace(c)) {
      i = j;
      continue;
    }
    while (i < text.size()) {
      j = i;
      if (is_unicode_whitespace(next_code_point(text, j))) break;
      i = j;
    }
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The comparison is exact, so `/HELP` is unknown. The result points into the constant table and
// stays valid; null means no such name. for_each_command_name cannot stop early, hence the flag
// that accumulates.
const CommandInfo* find_command(std::string_view word) {
  for (const CommandInfo& c : kCommands) {
    bool hit = false;
    for_each_command_name(c, [&](std::string_view name) { hit = hit || name == word; });
    if (hit) return &c;
  }
  return nullptr;
}

std::string_view on_off(bool on) { return on ? "enabled" : "disabled"; }

void history_command(ReplApp& app) {
  const auto& entries = app.history.entries;
  std::string text = "=== Command History ===\n";
  // Shows the last 20 at most, numbered from the start of the history: of 25 entries, indexes 5 to
  // 24 appear as 6 to 25.
  const std::size_t first = entries.size() > 20 ? entries.size() - 20 : 0;
  for (std::size_t i = first; i < entries.size(); ++i) text += fmt::format("  {:3}: {}\n", i + 1, entries[i]);
  text += fmt::format("\nTotal: {} entries", entries.size());
  print_plain(app, text);
}

void context_command(ReplApp& app, const std::vector<std::string_view>& args) {
  if (args.empty()) {
    auto vars = app.executor.describe_variables();
    if (vars.empty()) return print_plain(app, "No user variables defined");
    std::string text = "=== Context ===\n";
    for (const auto& v : vars) text += fmt::format("  {:<16} {:<12} {}\n", v.name, v.type_name, v.value_text);
    return print_plain(app, text);
  }
  const std::string name(args[0]);
  if (auto v = app.executor.describe_variable(name)) {
    return print_plain(app, fmt::format("{}: {} = {}", name, v->type_name, v->value_text));
  }
  print_error(app, kErrorColor, fmt::format("Variable '{}' not found", name));
}

// The whole file, or the system's reason why it cannot be read.
Result<std::string, std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f);
  // errno is saved first because fclose may change it. A directory ends up here on Linux: fopen
  // opens it and only the read fails.
  const int err = errno;
  std::fclose(f);
  if (failed) return unexpected(std::string(std::strerror(err)));
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Gives each line to the executor as an input of its own, so a slash command in the file is not
// dispatched. The first failing line ends the load, but the effects of the lines before it stay.
void load_command(ReplApp& app, const std::string& path) {
  auto content = read_file(path);
  if (!content) return print_error(app, kErrorColor, fmt::format("Failed to read {}: {}", path, content.error()));
  const std::string& text = *content;
  print_plain(app, fmt::format("Loading {}...", path));
  std::size_t number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    ++number;
    std::size_t nl = rest.find('\n');
    std::string_view line = trim_unicode_whitespace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    // The line runs with the terminal in its ordinary modes. What it
    // prints is caught as for a typed input: written straight to the
    // terminal it would land on the input row and be drawn over.
    (void)term::set_tty_mode(term::TtyMode::Cooked);
    OutputCapture capture;
    auto result = app.executor.execute(std::string(line));
    // Taken on failure too, so what a line printed before its error is still shown, above the
    // error. The terminal is raw again before either return.
    std::string output = capture.finish();
    (void)term::set_tty_mode(term::TtyMode::Raw);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    if (!output.empty()) print_plain(app, output);
    if (!result) return print_error(app, kErrorColor, fmt::format("Line {}: {}", number, result.error()));
    print_value(app, result->text, result->kind);
  }
  print_plain(app, "File loaded successfully");
}

std::string version_text() {
  return fmt::format(
      "Brisel REPL v{}\nBuild: release mode\n"
      "Features: trace JIT (x86-64 machine code), NaN-boxed VM, native builtins",
      kReplVersion);
}

}  // namespace commands_detail

std::string help_text() {
  using namespace commands_detail;
  std::string text = "Brisel REPL Commands:\n\n";
  for (const CommandInfo& c : kCommands) {
    const std::string usage = c.argument.empty() ? fmt::format("/{}", c.name)
                                                 : fmt::format("/{} {}", c.name, c.argument);
    // No separator follows the padded usage: `/context [var]` has 14 characters and gets 6 spaces,
    // but a usage of 20 or more would run into its description.
    text += fmt::format("  {:<20}{}\n", usage, c.description);
  }
  text +=
      "\nKeyboard shortcuts:\n  Ctrl+D          Exit REPL\n"
      "  Ctrl+C          Cancel current input / interrupt execution\n"
      "  Ctrl+R          Reverse search history\n"
      "  \xe2\x86\x91/\xe2\x86\x93             Navigate history\n";
  return text;
}

void time_command(ReplApp& app, const std::string& expression) {
  using namespace commands_detail;
  using Clock = std::chrono::steady_clock;
  print_plain(app, "Benchmarking: " + expression);
  for (int i = 0; i < 10; ++i) {
    if (!app.executor.execute(expression)) return print_error(app, kErrorColor, "Expression failed during warmup");
  }
  auto t0 = Clock::now();
  if (!app.executor.execute(expression)) return print_error(app, kErrorColor, "Expression failed");
  const auto t = Clock::now() - t0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  // A slower expression gets fewer runs: 0.4 ms gives 10000, 5 ms gives 1000, 50 ms gives 100 and
  // 200 ms gives 10. With the 11 runs before, a fast expression and its side effects happen 10011
  // times.
  const std::uint64_t n = us < 1000 ? 10000 : ms < 10 ? 1000 : ms < 100 ? 100 : 10;
  t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!app.executor.execute(expression)) {
      return print_error(app, kErrorColor, "Expression failed during benchmark");
    }
  }
  const auto total = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  const std::uint64_t average = total / n;
  // The average is in whole nanoseconds, and 0 must not become a divisor. An average of 2500 ns
  // gives 400000.00 ops/sec.
  const double throughput = average == 0 ? 0.0 : 1e9 / static_cast<double>(average);
  print_plain(app, fmt::format("=== Benchmark Results ===\nIterations:     {}\nTotal time:     {}\n"
                               "Average time:   {}\nThroughput:     {:.2f} ops/sec",
                               n, duration_text(total), duration_text(average), throughput));
}

Result<void, std::string> run_command(ReplApp& app, std::string_view text) {
  using namespace commands_detail;
  // `text` must hold at least the slash, or substr throws. A lone slash gives no words and does
  // nothing.
  const std::vector<std::string_view> words = words_of(text.substr(1));
  if (words.empty()) return {};
  const CommandInfo* command = find_command(words[0]);
  if (!command) {
    print_error(app, kErrorColor, fmt::format("Unknown command: /{}", words[0]));
    print_plain(app, "Type /help for available commands");
    return {};
  }
  const std::vector<std::string_view> args(words.begin() + 1, words.end());
  // A new entry in the command table needs a branch below; without one the command is found but
  // does nothing.
  const std::string_view name = command->name;
  if (name == "help") {
    print_colored(app, kDimColor, help_text());
  } else if (name == "exit") {
    app.exit_kind = ExitKind::Normal;
  } else if (name == "clear") {
    app.screen.term.write("\x1b[2J\x1b[1;1H");
    BRISEL_TRY_VOID(app.screen.term.flush());
  } else if (name == "history") {
    history_command(app);
  } else if (name == "load") {
    if (args.empty()) print_error(app, kErrorColor, "Usage: /load <file.brs>");
    else load_command(app, std::string(args[0]));
  } else if (name == "context") {
    context_command(app, args);
  } else if (name == "stats") {
    print_plain(app, fmt::format("=== Execution Statistics ===\nVariables defined: {}\nJIT enabled:       {}\n"
                                 "JIT threshold:     {}",
                                 app.executor.user_names().size(), app.jit ? "yes" : "no", kJitThreshold));
  } else if (name == "jit") {
    app.jit = !app.jit;
    print_plain(app, fmt::format("JIT compiler: {}", on_off(app.jit)));
  } else if (name == "verbose") {
    app.switches.show_parse_time = !app.switches.show_parse_time;
    app.switches.show_exec_time = !app.switches.show_exec_time;
    print_plain(app, fmt::format("Verbose mode: {}", on_off(app.switches.show_parse_time)));
  } else if (name == "debug") {
    app.switches.debug_mode = !app.switches.debug_mode;
    print_plain(app, fmt::format("Debug mode: {} (shows IR and bytecode)", on_off(app.switches.debug_mode)));
  } else if (name == "time") {
    if (args.empty()) {
      print_error(app, kErrorColor, "Usage: /time <expression>");
    } else {
      // The rest of the input after the command word.
      const std::size_t after = static_cast<std::size_t>(words[0].data() + words[0].size() - text.data());
      // For `/time 1 + 2` the command word starts at offset 1 and is 4 long, so `after` is 5 and
      // the expression is `1 + 2`. Joining `args` would lose the spacing between the words.
      time_command(app, std::string(trim_unicode_whitespace(text.substr(after))));
    }
  } else if (name == "config") {
    config_command(app, args);
  } else if (name == "version") {
    print_colored(app, kDimColor, version_text());
  }
  return {};
}

}  // namespace brisel::repl
