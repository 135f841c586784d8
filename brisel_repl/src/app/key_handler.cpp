/*
 * Turns keys and pasted text into changes of the app's state. handle_key offers a key to the
 * visible settings panel first, then to the history search, then to the line editor. Enter in the
 * editor accepts a candidate, opens a continuation line or goes on to submit_input, which echoes
 * the text and runs it as a command or as code. The input, the completion menu and the hint depend
 * on each other, so edits are followed by refresh or update_hint.
 */
#include "brisel_repl/src/app/key_handler.h"

#include <algorithm>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/app/commands.h"
#include "brisel_repl/src/app/output.h"
#include "brisel_repl/src/app/run_code.h"
#include "brisel_repl/src/completer/completer.h"
#include "brisel_repl/src/hints/hints.h"
#include "brisel_repl/src/term/width.h"
#include "brisel_tools/src/continuation.h"
#include "brisel_tools/src/indentation/compute_indent.h"

namespace brisel::repl {
namespace key_handler_detail {

using term::Key;
using term::KeyCode;

// The modifiers must be exactly Control; Ctrl together with Shift does not match.
bool is_ctrl(const Key& k) { return k.mods == term::kControl; }
bool is_typing(const Key& k) { return k.mods == 0 || k.mods == term::kShift; }
bool is_char(const Key& k, char32_t c) { return k.code == KeyCode::Char && k.ch == c; }

void close_menu(ReplApp& app) {
  app.completion.candidates.clear();
  app.completion.selected = 0;
  app.completion.active = false;
}

// Works from the current line, the cursor and whether the menu is open, so it must run after those
// have changed.
void update_hint(ReplApp& app) {
  app.hint = compute_hint(app.input.current_line(), app.input.cursor_col, app.completion.active,
                          app.names.global_names);
}

// An open menu is completed again for the edited line; a closed one stays closed. The hint comes
// second because it depends on the menu's state.
void refresh(ReplApp& app) {
  if (app.completion.active) {
    complete(app.completion, app.hint, app.input.current_line(), app.input.cursor_col, app.names);
  }
  update_hint(app);
}

// Wraps at the top: among five candidates, 0 goes to 4. An empty list leaves the selection alone.
void previous_candidate(CompletionState& m) {
  const std::size_t n = m.candidates.size();
  if (n) m.selected = m.selected == 0 ? n - 1 : m.selected - 1;
}

void next_candidate(CompletionState& m) {
  const std::size_t n = m.candidates.size();
  if (n) m.selected = (m.selected + 1) % n;
}

// Replaces the candidate's byte range in the cursor's line and puts the cursor after the new text:
// in "x = pri", range 4 to 7 with "print" gives "x = print" and column 9. The range is clamped to
// the line, so a range past its end cannot make replace throw. The menu is closed last, because
// the candidate is a reference into the list that closing clears.
void accept_candidate(ReplApp& app) {
  CompletionState& m = app.completion;
  if (m.selected < m.candidates.size()) {
    const Completion& c = m.candidates[m.selected];
    std::string& line = app.input.lines[app.input.cursor_row];
    const std::size_t start = std::min(c.start, line.size());
    const std::size_t end = std::clamp(c.end, start, line.size());
    line.replace(start, end - start, c.text);
    app.input.cursor_col = start + c.text.size();
  }
  close_menu(app);
}

// Blanks count as content, so Ctrl-C and Ctrl-D do not end the session on a line of spaces.
bool input_is_empty(const InputBuffer& in) { return in.lines.size() == 1 && in.lines[0].empty(); }

Result<void, std::string> clear_screen(ReplApp& app) {
  term::Terminal& t = app.screen.term;
  t.write("\x1b[0m\x1b[0m\x1b[2J");
  t.move_to(0, 0);
  BRISEL_TRY_VOID(t.flush());
  // Nothing drawn earlier is left on the screen, so the counts go to zero; otherwise the next
  // frame would clear rows for content that is gone.
  app.menu_rows = app.extra_input_rows = app.panel_rows = 0;
  close_menu(app);
  app.panel.close();
  app.screen.view.reset_to_top();
  return {};
}

// The input shows the match at the search index, or nothing when there is
// none.
void show_match(ReplApp& app) {
  if (app.search_index >= app.search_matches.size()) {
    app.input.reset();
    return;
  }
  const auto& entries = app.history.entries;
  // Matches count back from the newest entry: with five entries, match 0 is entries[4] and match 1
  // is entries[3].
  const std::string& entry = entries[entries.size() - 1 - app.search_matches[app.search_index]];
  std::vector<std::string> lines;
  std::string_view rest = entry;
  // Splits at each newline and keeps empty pieces, so even an empty entry gives one line and
  // back() below is valid.
  for (;;) {
    std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  app.input.reset();
  app.input.lines = std::move(lines);
  app.input.cursor_row = app.input.lines.size() - 1;
  app.input.cursor_col = app.input.lines.back().size();
}

// An empty query has no matches, so show_match then empties the input. Each change of the query
// starts again at match 0.
void search(ReplApp& app) {
  if (app.search_query.empty()) app.search_matches.clear();
  else app.search_matches = app.history.search(app.search_query);
  app.search_index = 0;
  show_match(app);
}

void leave_search(ReplApp& app) {
  app.search_query.clear();
  app.search_matches.clear();
  app.search_mode = false;
}

// Typing and Backspace change the query, and Ctrl-R steps through the matches. Any other key ends
// the search and is used up by that: Enter leaves the match in the input without running it, while
// Esc and Ctrl-C empty the input.
void search_key(ReplApp& app, const Key& k) {
  if (k.code == KeyCode::Char && is_typing(k)) {
    append_utf8(app.search_query, static_cast<std::uint32_t>(k.ch));
    return search(app);
  }
  if (k.code == KeyCode::Backspace) {
    // Removes a whole UTF-8 character: first the continuation bytes (10xxxxxx), then the lead
    // byte. For "é", a9 goes first and then c3.
    std::string& q = app.search_query;
    while (!q.empty() && (static_cast<unsigned char>(q.back()) & 0xc0) == 0x80) q.pop_back();
    if (!q.empty()) q.pop_back();
    return search(app);
  }
  if (is_ctrl(k) && is_char(k, U'r')) {
    if (!app.search_matches.empty()) {
      // Wraps round: with three matches, index 2 is followed by 0.
      app.search_index = (app.search_index + 1) % app.search_matches.size();
      show_match(app);
    }
    return;
  }
  const bool cancel = k.code == KeyCode::Esc || (is_ctrl(k) && is_char(k, U'c'));
  leave_search(app);
  if (cancel) app.input.reset();
}

// The panel's operations give no value when there is nothing to store.
void store(ReplApp& app, const std::optional<SettingChange>& change) {
  if (change) apply_change(app.panel, app.switches, *change);
}

void panel_key(ReplApp& app, const Key& k) {
  SettingsEditor& p = app.panel;
  const bool ctrl_c = is_ctrl(k) && is_char(k, U'c');
  // While a value is edited, letters are text, so q and r do not act as commands. Ctrl-C cancels
  // the edit and leaves the panel open; outside an edit it closes the panel.
  if (p.edit_buffer) {
    switch (k.code) {
      case KeyCode::Enter: return store(app, p.commit_edit());
      case KeyCode::Esc: return p.cancel_edit();
      case KeyCode::Backspace: return p.edit_backspace();
      case KeyCode::Left: return p.edit_left();
      case KeyCode::Right: return p.edit_right();
      case KeyCode::Char:
        if (ctrl_c) return p.cancel_edit();
        if (is_typing(k)) p.edit_insert(k.ch);
        return;
      default: return;
    }
  }
  switch (k.code) {
    case KeyCode::Enter: return store(app, p.activate());
    case KeyCode::Up: return p.select_previous();
    case KeyCode::Down: return p.select_next();
    case KeyCode::PageUp: return p.page_up();
    case KeyCode::PageDown: return p.page_down();
    case KeyCode::Home: return p.select_first();
    case KeyCode::End: return p.select_last();
    case KeyCode::Tab: return p.next_group();
    case KeyCode::BackTab:
      if (k.mods == term::kShift) p.prev_group();
      return;
    case KeyCode::Esc: return p.close();
    case KeyCode::Char: break;
    default: return;
  }
  // Character keys act whatever their modifiers, except G (exactly SHIFT)
  // and c (exactly CONTROL).
  switch (k.ch) {
    case U' ': return store(app, p.activate());
    case U'k': return p.select_previous();
    case U'j': return p.select_next();
    case U'g': return p.select_first();
    case U'G':
      if (k.mods == term::kShift) p.select_last();
      return;
    case U'r': return store(app, p.reset_to_default());
    case U'?': p.help_visible = !p.help_visible; return;
    case U'q': return p.close();
    case U'c':
      if (ctrl_c) p.close();
      return;
    default: return;
  }
}

// With the menu open, Enter only accepts the candidate; a second Enter is needed to submit.
// Otherwise text that needs continuation gets a new line indented by compute_indent, and complete
// text is submitted.
Result<void, std::string> enter(ReplApp& app) {
  if (app.completion.active) {
    accept_candidate(app);
    update_hint(app);
    return {};
  }
  app.hint.reset();
  const std::string text = app.input.input_text();
  // A command is one line: one that ends with "/" (a directory for /load,
  // the bare "/") would otherwise never be submitted.
  const bool command = text.starts_with('/');
  if (!command && tools::needs_continuation(text)) {
    app.input.split_line(tools::compute_indent(text, 4));
    update_hint(app);
    return {};
  }
  return submit_input(app);
}

Result<void, std::string> ctrl_char(ReplApp& app, char32_t c) {
  InputBuffer& in = app.input;
  switch (c) {
    case U'a': in.move_home(); break;
    case U'e': in.move_end(); break;
    case U'u':
      in.clear_line();
      close_menu(app);
      app.hint.reset();
      break;
    case U'w':
      in.delete_word_before();
      refresh(app);
      break;
    case U'r':
      // Starts with an empty query and index 0, as leave_search does not reset the index. The
      // current input stays visible until the query is first searched.
      app.search_query.clear();
      app.search_matches.clear();
      app.search_index = 0;
      app.search_mode = true;
      close_menu(app);
      app.hint.reset();
      break;
    case U'l': return clear_screen(app);
    case U'c':
      // On empty input Ctrl-C ends the session as interrupted; otherwise it only discards the
      // input. Ctrl-D ends it normally on empty input and does nothing on other input.
      if (input_is_empty(in)) {
        app.exit_kind = ExitKind::Interrupted;
        break;
      }
      close_menu(app);
      app.hint.reset();
      in.reset();
      print_plain(app, "^C");
      break;
    case U'd':
      if (input_is_empty(in)) app.exit_kind = ExitKind::Normal;
      break;
    default: break;
  }
  return {};
}

// Keys that change text call refresh, so an open menu follows the edit. Up and Down move in the
// menu while it is open and through the history otherwise.
Result<void, std::string> edit_key(ReplApp& app, const Key& k) {
  InputBuffer& in = app.input;
  const bool ctrl = is_ctrl(k);
  switch (k.code) {
    case KeyCode::Backspace: in.backspace(); refresh(app); break;
    case KeyCode::Enter: return enter(app);
    case KeyCode::Left:
      if (ctrl) in.move_word_left();
      else {
        in.move_left();
        update_hint(app);
      }
      break;
    case KeyCode::Right:
      if (ctrl) in.move_word_right();
      else if (app.hint && in.cursor_col == in.current_line().size()) {
        accept_hint(in, app.hint);
        // The accepted text is in the line now; drawn again as a hint it
        // would show twice.
        update_hint(app);
      } else {
        in.move_right();
        update_hint(app);
      }
      break;
    case KeyCode::Up:
      if (app.completion.active) previous_candidate(app.completion);
      else {
        in.history_prev(app.history.entries);
        update_hint(app);
      }
      break;
    case KeyCode::Down:
      if (app.completion.active) next_candidate(app.completion);
      else {
        in.history_next(app.history.entries);
        update_hint(app);
      }
      break;
    case KeyCode::Home: in.move_home(); update_hint(app); break;
    case KeyCode::End: in.move_end(); update_hint(app); break;
    case KeyCode::Tab:
      // The first Tab asks for completions and a Tab with the menu open accepts the selected one.
      if (app.completion.active) accept_candidate(app);
      else complete(app.completion, app.hint, in.current_line(), in.cursor_col, app.names);
      break;
    case KeyCode::BackTab:
      if (app.completion.active) previous_candidate(app.completion);
      break;
    case KeyCode::Delete: in.delete_char(); refresh(app); break;
    case KeyCode::Esc: close_menu(app); update_hint(app); break;
    case KeyCode::Char:
      if (ctrl) return ctrl_char(app, k.ch);
      // Characters with other modifiers, such as Alt, are ignored and not inserted.
      if (is_typing(k)) {
        in.insert_char(k.ch);
        refresh(app);
      }
      break;
    default: break;
  }
  return {};
}

}  // namespace key_handler_detail

Result<void, std::string> handle_key(ReplApp& app, const term::Key& key) {
  using namespace key_handler_detail;
  if (app.panel.panel_visible) {
    panel_key(app, key);
    return {};
  }
  if (app.search_mode) {
    search_key(app, key);
    return {};
  }
  return edit_key(app, key);
}

// Inserts pasted text without submitting it, whatever newlines it has. The menu is closed and the
// hint is computed once at the end, not for each character.
void handle_paste(ReplApp& app, std::string_view text) {
  using namespace key_handler_detail;
  close_menu(app);
  app.hint.reset();
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    if (c == U'\r') {
      // CR LF and a lone CR both count as one newline, so "a\r\nb" gives two lines, not three.
      if (i < text.size() && text[i] == '\n') ++i;
      c = U'\n';
    }
    // Indent 0, because pasted lines bring their own indentation and automatic indent would be
    // added on top.
    if (c == U'\n') app.input.split_line(0);
    else app.input.insert_char(c);
  }
  update_hint(app);
}

// Lines after the first get blanks as wide as the continuation prompt, so the echoed text keeps
// the columns it had while being edited.
std::vector<std::string> echo_lines(ReplApp& app, std::string_view text) {
  using namespace key_handler_detail;
  std::vector<std::string> out;
  const std::string blanks(term::display_width(kContinuationPrompt), ' ');
  std::size_t row = 0;
  for (std::string_view rest = text;; ++row) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    std::string echoed;
    term::append_fg(echoed, kPromptColor);
    echoed += row == 0 ? std::string(kPrompt) : blanks;
    echoed += term::kReset;
    if (app.highlighter) {
      for (const auto& span : app.highlighter->highlight(line)) term::append_span(echoed, span);
    } else {
      echoed += line;
    }
    out.push_back(std::move(echoed));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<void, std::string> submit_input(ReplApp& app) {
  using namespace key_handler_detail;
  // Clears the continuation rows before anything is printed: with two of them, rows top + 1 and
  // top + 2. The count is zeroed so that the next frame does not clear those rows again, when they
  // may hold output.
  if (app.extra_input_rows > 0) {
    const std::uint16_t top = app.screen.view.top();
    for (std::uint32_t r = 1; r <= app.extra_input_rows; ++r) {
      app.screen.term.move_to(0, static_cast<std::uint16_t>(top + r));
      app.screen.term.clear_line();
    }
    BRISEL_TRY_VOID(app.screen.term.flush());
    app.extra_input_rows = 0;
  }
  const std::string joined = app.input.input_text();
  // Trimmed text is copied, so it outlives the input's reset. Input of blanks only ends here,
  // before it reaches the history.
  const std::string text(trim_unicode_whitespace(joined));
  app.input.reset();
  if (text.empty()) return {};
  app.history.add(text);
  print_lines(app, echo_lines(app, text));
  // Tested after trimming, so blanks before the slash do not turn a command into code.
  if (text[0] == '/') return run_command(app, text);
  BRISEL_TRY_VOID(run_code(app, text));
  // Code that ran may have defined names, so completion and hints are brought up to date; this is
  // skipped when run_code fails.
  refresh_completion_data(app);
  return {};
}

void refresh_completion_data(ReplApp& app) {
  using namespace key_handler_detail;
  app.names.global_names = app.executor.user_names();
  // Derived from the global names, so those must be fetched first.
  app.names.variable_names = variable_names_of(app.names.global_names);
  app.names.member_names = app.executor.member_names();
}

}  // namespace brisel::repl
