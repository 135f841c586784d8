// The state of one REPL session, ReplApp: the executor, the input being
// edited, the history, completion and hint, the settings panel, reverse
// search, the session's switches and what the last frame drew. One lives on
// the stack of each run_repl call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_repl/src/completer/completion.h"
#include "brisel_repl/src/completer/session_names.h"
#include "brisel_repl/src/config_editor/apply_change.h"
#include "brisel_repl/src/config_editor/settings_editor.h"
#include "brisel_repl/src/executor/executor.h"
#include "brisel_repl/src/highlighter/highlighter.h"
#include "brisel_repl/src/history/history.h"
#include "brisel_repl/src/input/input_buffer.h"
#include "brisel_repl/src/term/style.h"
#include "brisel_repl/src/term/terminal.h"
#include "brisel_repl/src/term/viewport.h"

namespace brisel::repl {

enum class ExitKind : std::uint8_t { Normal = 0, Interrupted = 1 };

inline constexpr std::string_view kReplVersion = "0.1.2";
inline constexpr std::string_view kPrompt = "\xe2\x96\xb8 ";              // "▸ "
inline constexpr std::string_view kContinuationPrompt = "\xe2\x96\xb9 ";  // "▹ "
inline constexpr term::Rgb kPromptColor{0x00, 0x9f, 0x9b};
inline constexpr term::Rgb kErrorColor{0xda, 0x3c, 0x31};
inline constexpr term::Rgb kDimColor{0xa5, 0xa5, 0xa5};
inline constexpr std::int32_t kJitThreshold = 100;

// The terminal the session draws on: the output buffer and the inline
// viewport above which everything else is printed.
struct Screen {
  term::Terminal& term;
  term::Viewport& view;
};

struct ReplApp {
  ReplExecutor executor;
  InputBuffer input;
  Screen screen;
  std::string banner;
  // show_parse_time, show_exec_time, debug_mode and max_history.
  ReplSwitches switches;
  bool jit = true;
  bool dark_theme = true;
  History history;
  // variable_names, member_names and global_names.
  SessionNames names;
  CompletionState completion;
  SettingsEditor panel;
  std::string search_query;
  std::vector<std::size_t> search_matches;  // from the newest entry, newest first
  std::size_t search_index = 0;
  bool search_mode = false;
  std::optional<std::string> hint;
  std::optional<Highlighter> highlighter;
  // What the last frame drew below the first input row.
  std::uint16_t menu_rows = 0;
  std::uint16_t extra_input_rows = 0;
  std::uint16_t panel_rows = 0;
  std::optional<ExitKind> exit_kind;
  // The status a Normal exit returns: 0, or the code a program gave exit().
  int exit_status = 0;

  ReplApp(Screen screen, History history, std::optional<Highlighter> highlighter, bool dark)
      : screen(screen), dark_theme(dark), history(std::move(history)), highlighter(std::move(highlighter)) {
    banner = "Brisel REPL v" + std::string(kReplVersion) + "\nType /help for help, /exit to quit\n";
  }
};

}  // namespace brisel::repl
