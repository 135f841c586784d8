// The REPL's slash commands: the one table that the help text, the
// dispatch and the completion all read.
#pragma once

#include <array>
#include <string_view>

namespace brisel::repl {

struct CommandInfo {
  std::string_view name;
  std::array<std::string_view, 2> aliases;  // unused places are empty
  std::string_view argument;  // "" when the command takes none
  std::string_view description;
};

// The names of a command: its name, then its aliases.
template <class F>
constexpr void for_each_command_name(const CommandInfo& c, F&& f) {
  f(c.name);
  for (std::string_view alias : c.aliases) {
    if (!alias.empty()) f(alias);
  }
}

inline constexpr std::array<CommandInfo, 13> kCommands = {{
    {"help", {"h"}, "", "Show this help"},
    {"exit", {"quit", "q"}, "", "Exit REPL"},
    {"clear", {"cls"}, "", "Clear screen"},
    {"history", {}, "", "Show command history"},
    {"load", {}, "<file>", "Load and execute a file"},
    {"context", {"ctx"}, "[var]", "Show variables (or detail of one)"},
    {"stats", {}, "", "Show execution statistics"},
    {"jit", {}, "", "Toggle JIT compiler"},
    {"verbose", {}, "", "Toggle verbose mode (show timings)"},
    {"debug", {}, "", "Toggle debug mode (show IR and bytecode)"},
    {"time", {}, "<expr>", "Benchmark an expression (adaptive iterations)"},
    {"config", {}, "", "Show/edit configuration (show, get, set, path)"},
    {"version", {"v"}, "", "Show Brisel version"},
}};

}  // namespace brisel::repl
