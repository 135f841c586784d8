/*
 * Turns one console line into a DebugCommandLine and builds the texts the console shows.
 * parse_debug_command trims the line, splits off the first word, looks it up in kCommandWords and
 * checks the argument where the kind needs one. debug_action_for_word is a separate path with its
 * own table, kActionWords, and yields VM actions instead of commands. The format functions take
 * plain values and return text. Nothing here keeps state between calls, so acting on Repeat is
 * left to the caller.
 */
#include "brisel_tools/src/debug_console.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"

namespace brisel::tools {
namespace {

// Built from the same list as the enum, so a name's index is its enumerator's value. More than
// kDebugCommandCount entries in the list do not compile; fewer would leave empty names at the end.
constexpr std::array<std::string_view, kDebugCommandCount> kCommandNames = {
#define BRISEL_DEBUG_COMMAND_NAME(name) #name,
    BRISEL_DEBUG_COMMANDS(BRISEL_DEBUG_COMMAND_NAME)
#undef BRISEL_DEBUG_COMMAND_NAME
};

// The command words; a word not here is Unknown.
struct CommandWord {
  std::string_view word;
  DebugCommand kind;
};
// Words must be lower case here, since the typed word is lowered before the comparison.
constexpr CommandWord kCommandWords[] = {
    {"c", DebugCommand::Continue},   {"continue", DebugCommand::Continue},
    {"s", DebugCommand::StepInto},   {"step", DebugCommand::StepInto},
    {"n", DebugCommand::StepOver},   {"next", DebugCommand::StepOver},
    {"o", DebugCommand::StepOut},    {"out", DebugCommand::StepOut},
    {"b", DebugCommand::Break},      {"break", DebugCommand::Break},
    {"rb", DebugCommand::RemoveBreak},
    {"p", DebugCommand::Print},      {"print", DebugCommand::Print},
    {"v", DebugCommand::Vars},       {"vars", DebugCommand::Vars},
    {"l", DebugCommand::List},       {"list", DebugCommand::List},
    {"bt", DebugCommand::Backtrace}, {"backtrace", DebugCommand::Backtrace},
    {"repl", DebugCommand::Repl},
    {"q", DebugCommand::Quit},       {"quit", DebugCommand::Quit},
    {"h", DebugCommand::Help},       {"help", DebugCommand::Help},
};

struct ActionWord {
  std::string_view word;
  DebugAction action;
};
// Matched without trimming or lowering, so "S" finds nothing and ends up as Continue. The
// spellings step_into, step_over and step_out exist here and not in kCommandWords.
constexpr ActionWord kActionWords[] = {
    {"c", DebugAction::Continue},      {"continue", DebugAction::Continue},
    {"s", DebugAction::StepInto},      {"step", DebugAction::StepInto},
    {"step_into", DebugAction::StepInto},
    {"n", DebugAction::StepOver},      {"next", DebugAction::StepOver},
    {"step_over", DebugAction::StepOver},
    {"o", DebugAction::StepOut},       {"out", DebugAction::StepOut},
    {"step_out", DebugAction::StepOut},
};

constexpr std::string_view kHelpLines[] = {
    "Commands:",
    "  c, continue   - Continue execution",
    "  s, step       - Step into",
    "  n, next       - Step over",
    "  o, out        - Step out",
    "  b N           - Breakpoint at line N",
    "  rb N          - Remove breakpoint at line N",
    "  p EXPR        - Evaluate expression in scope",
    "  v, vars       - Show local variables",
    "  l, list       - Show source context",
    "  bt, backtrace - Show call stack",
    "  repl          - Enter interactive REPL in current scope",
    "  q, quit       - Abort",
    "  h, help       - This help",
    "  (empty)       - Repeat last action",
    "",
    "In REPL mode, all debug commands are available.",
    "Unknown input is evaluated as a Brisel expression.",
};

// An optional "+", then ASCII digits only, at most 4294967295.
std::optional<std::uint32_t> parse_line_number(std::string_view text) {
  // One sign is allowed: "+7" gives 7, while "+" alone and "++7" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot overflow however long the input is. 4294967296 is refused at its last
    // digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Control characters are written as \u{hex}; everything else as it is.
bool printable(char32_t cp) { return !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (printable(cp)) out.append(text.substr(start, i - start));
        else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

template <class Item, class Line>
std::string join_lines(const std::vector<Item>& items, Line line) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += line(i, items[i]);
  }
  return out;
}

}  // namespace

std::string_view debug_command_name(DebugCommand kind) {
  return kCommandNames[static_cast<std::size_t>(kind)];
}

DebugCommandLine parse_debug_command(std::string_view input) {
  const std::string_view trimmed = trim_unicode_whitespace(input);
  if (trimmed.empty()) return {DebugCommand::Repeat, 0, {}};
  std::string_view word = trimmed;
  std::string_view argument;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t start = i;
    // The separator may take several bytes: the word ends at start, before it, and the argument
    // begins at i, after it. Only the first white space splits, so "p a + b" gives the argument "a
    // + b".
    if (is_unicode_whitespace(next_code_point(trimmed, i))) {
      word = trimmed.substr(0, start);
      argument = trim_unicode_whitespace(trimmed.substr(i));
      break;
    }
  }
  const std::string lowered = ascii_lower(word);
  const CommandWord* found = nullptr;
  for (const CommandWord& w : kCommandWords) {
    if (w.word == lowered) found = &w;
  }
  // Only the word is reported here, in its typed case: "Foo bar" gives "Foo". A known command with
  // a bad argument reports the whole trimmed line instead, as "b x" does.
  if (!found) return {DebugCommand::Unknown, 0, std::string(word)};
  switch (found->kind) {
    case DebugCommand::Break:
    case DebugCommand::RemoveBreak:
      if (auto line = parse_line_number(argument)) return {found->kind, *line, {}};
      return {DebugCommand::Unknown, 0, std::string(trimmed)};
    case DebugCommand::Print:
      if (argument.empty()) return {DebugCommand::Unknown, 0, std::string(trimmed)};
      return {DebugCommand::Print, 0, std::string(argument)};
    default:
      // An argument to these kinds is dropped: "c 5" is plain Continue.
      return {found->kind, 0, {}};
  }
}

std::string debug_command_repr(const DebugCommandLine& command) {
  const std::string_view name = debug_command_name(command.kind);
  switch (command.kind) {
    case DebugCommand::Break:
    case DebugCommand::RemoveBreak:
      return fmt::format("ParsedDebugCommand({}, {})", name, command.line);
    case DebugCommand::Print:
    case DebugCommand::Unknown:
      return fmt::format("ParsedDebugCommand({}, {})", name, quoted(command.text));
    default:
      return fmt::format("ParsedDebugCommand({})", name);
  }
}

DebugAction debug_action_for_word(std::string_view word) {
  for (const ActionWord& w : kActionWords) {
    if (w.word == word) return w.action;
  }
  return DebugAction::Continue;
}

std::string format_debug_help() {
  std::string out;
  for (std::string_view line : kHelpLines) {
    // Only the first line goes without a line feed before it; the empty entry in the list thus
    // becomes a blank line.
    if (!out.empty() || line != kHelpLines[0]) out += '\n';
    out += line;
  }
  return out;
}

std::string format_debug_header() { return "Brisel Debugger\nType 'h' for help."; }

std::string format_debug_pause(std::uint64_t line, std::uint64_t col, std::string_view snippet) {
  std::string out = fmt::format("\nStopped at line {}, col {}", line, col);
  while (!snippet.empty()) {
    const std::size_t nl = snippet.find('\n');
    std::string_view row = snippet.substr(0, nl);
    // A carriage return is stripped only before a line feed, so "a\r\nb" gives the rows "a" and
    // "b"; one at the very end of the snippet stays.
    if (nl != std::string_view::npos && !row.empty() && row.back() == '\r') row.remove_suffix(1);
    out += "\n  ";
    out += row;
    if (nl == std::string_view::npos) break;
    // After a final line feed nothing is left and the loop ends, so no empty row is added.
    snippet.remove_prefix(nl + 1);
  }
  return out;
}

std::string format_debug_vars(const std::vector<std::pair<std::string, std::string>>& vars) {
  if (vars.empty()) return "  (no local variables)";
  return join_lines(vars, [](std::size_t, const auto& v) { return "  " + v.first + " = " + v.second; });
}

std::string format_debug_backtrace(const std::vector<std::pair<std::string, std::uint32_t>>& frames) {
  if (frames.empty()) return "  (at top level)";
  return join_lines(frames, [](std::size_t i, const auto& f) {
    return fmt::format("  #{} {} at line {}", i, f.first, f.second);
  });
}

std::string format_debug_unknown_command(std::string_view cmd) {
  return fmt::format("Unknown command: {}. Type 'h' for help.", cmd);
}

}  // namespace brisel::tools
