// The debugger console's command language and its fixed texts: the command
// kinds, the parser of one command line, the step-action words, and the
// banner, help, pause report, variable listing, backtrace and complaint.
// All pure: plain values in, a new text or command out.
//
//   DebugCommandLine c = parse_debug_command("  b 12 ");   // Break, line 12
//   debug_command_repr(c);            // "ParsedDebugCommand(Break, 12)"
//   format_debug_vars({{"x", "1"}});  // "  x = 1"
//
// No text ends with a line feed; the printer adds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::tools {

// The kinds of console command, in code order (the code is the position).
#define BRISEL_DEBUG_COMMANDS(X) \
  X(Continue)                    \
  X(StepInto)                    \
  X(StepOver)                    \
  X(StepOut)                     \
  X(Break)                       \
  X(RemoveBreak)                 \
  X(Print)                       \
  X(Vars)                        \
  X(List)                        \
  X(Backtrace)                   \
  X(Repl)                        \
  X(Quit)                        \
  X(Help)                        \
  X(Repeat)                      \
  X(Unknown)

enum class DebugCommand : std::uint8_t {
#define BRISEL_DEBUG_COMMAND_ENUM(name) name,
  BRISEL_DEBUG_COMMANDS(BRISEL_DEBUG_COMMAND_ENUM)
#undef BRISEL_DEBUG_COMMAND_ENUM
};

inline constexpr std::size_t kDebugCommandCount = 15;

// The bare name ("StepInto").
std::string_view debug_command_name(DebugCommand kind);

// One parsed command line: `line` is the payload of Break and RemoveBreak,
// `text` that of Print (the expression) and Unknown (the offending text);
// both are empty for every other kind.
struct DebugCommandLine {
  DebugCommand kind = DebugCommand::Repeat;
  std::uint32_t line = 0;
  std::string text;
};

// Never fails: malformed input is Unknown.
DebugCommandLine parse_debug_command(std::string_view input);

// "ParsedDebugCommand(Break, 12)", "ParsedDebugCommand(Print, \"x\")",
// "ParsedDebugCommand(Vars)".
std::string debug_command_repr(const DebugCommandLine& command);

// The step actions the pause callback hands back to the VM. They are not
// the command codes: Continue is action 1 but command 0.
enum class DebugAction : std::uint8_t { Continue = 1, StepInto = 2, StepOver = 3, StepOut = 4 };

// The action of a word sent to a debug session: exact, case-sensitive;
// any other word continues.
DebugAction debug_action_for_word(std::string_view word);

std::string format_debug_help();
std::string format_debug_header();
std::string format_debug_pause(std::uint64_t line, std::uint64_t col, std::string_view snippet);
std::string format_debug_vars(const std::vector<std::pair<std::string, std::string>>& vars);
// Frames innermost first: (function name, line).
std::string format_debug_backtrace(const std::vector<std::pair<std::string, std::uint32_t>>& frames);
std::string format_debug_unknown_command(std::string_view cmd);

}  // namespace brisel::tools
