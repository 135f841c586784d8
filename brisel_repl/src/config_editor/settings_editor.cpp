/*
 * Builds the list of settings from a fixed table overlaid with report lines and REPL values, and
 * turns user actions on it into changes to store. build_entries must run before the other
 * operations have anything to work on; on an empty list they do nothing. An accepted action
 * updates the entry at once and returns a SettingChange, which the caller has to store. Numbers
 * pass through edit_buffer and reach the entry only in commit_edit, while choices and booleans
 * step directly. Selection counts settings, but scrolling counts display rows, which include the
 * group headers.
 */
#include "brisel_repl/src/config_editor/settings_editor.h"

#include <algorithm>
#include <array>

#include "brisel_core/src/common/text.h"
#include "brisel_repl/src/config_editor/config_value.h"

namespace brisel::repl {

namespace {

using Tag = SettingKind::Tag;

constexpr std::array<std::string_view, 6> kGroups = {"execution", "display", "cache", "debug", "format", "repl"};
constexpr std::array<std::string_view, 2> kExecutors = {"vm", "ast"};
constexpr std::array<std::string_view, 3> kThemes = {"auto", "dark", "light"};

struct SettingSpec {
  std::uint8_t group;
  std::string_view key;
  Tag tag;
  std::int64_t min;
  std::int64_t max;
  // Views one of the static arrays above, so entries can copy the span without owning the words.
  // It is empty for settings that are not choices.
  std::span<const std::string_view> options;
  // Kept in the form the entry displays: choices carry quotes, as in "'vm'". Code that sends a
  // default out must convert it first, as reset_to_default does.
  std::string_view default_text;
  bool is_format;
  bool is_repl;
};

// Rows of one group must stay adjacent, since headers and group jumps are found by comparing
// neighbours; a split group would get two headers. The group number indexes kGroups. The array
// size must match the row count, because a larger one would append a blank boolean in group 0.
constexpr std::array<SettingSpec, 18> kSettings = {{
    {0, "executor", Tag::Choice, 0, 0, kExecutors, "'vm'", false, false},
    {0, "optimize", Tag::Integer, 0, 3, {}, "3", false, false},
    {0, "tco", Tag::Bool, 0, 0, {}, "True", false, false},
    {0, "jit", Tag::Bool, 0, 0, {}, "False", false, false},
    {1, "no_color", Tag::Bool, 0, 0, {}, "False", false, false},
    {1, "theme", Tag::Choice, 0, 0, kThemes, "'auto'", false, false},
    {2, "enable_cache", Tag::Bool, 0, 0, {}, "True", false, false},
    {2, "cache_max_size_mb", Tag::Integer, 0, 10000, {}, "100", false, false},
    {2, "cache_ttl_seconds", Tag::Integer, 0, 999999, {}, "86400", false, false},
    {3, "log_weird_errors", Tag::Bool, 0, 0, {}, "True", false, false},
    {3, "max_weird_logs", Tag::Integer, 0, 10000, {}, "50", false, false},
    {3, "memory_limit", Tag::Integer, 0, 65536, {}, "2048", false, false},
    {4, "indent_size", Tag::Integer, 1, 16, {}, "4", true, false},
    {4, "line_length", Tag::Integer, 40, 500, {}, "120", true, false},
    {5, "show_parse_time", Tag::Bool, 0, 0, {}, "false", false, true},
    {5, "show_exec_time", Tag::Bool, 0, 0, {}, "false", false, true},
    {5, "debug_mode", Tag::Bool, 0, 0, {}, "false", false, true},
    {5, "max_history", Tag::Integer, 100, 100000, {}, "1000", false, true},
}};

// Choice values are held with quotes but compared and stored without them. Every quote at either
// end goes, and text without quotes passes unchanged.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// Accepts both spellings because table defaults use "True" while activate writes "true".
bool is_true_text(std::string_view v) { return v == "True" || v == "true"; }

// Byte offset of character `n` of `s` (its size past the end).
std::size_t char_offset(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    next_code_point(s, i);
    --n;
  }
  return i;
}

std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

std::string wrap(std::string_view sgr, std::string_view text) {
  return std::string(sgr) + std::string(text) + "\x1b[0m";
}

}  // namespace

std::string_view group_name(std::size_t group) { return group < kGroups.size() ? kGroups[group] : ""; }

std::string_view default_text(std::string_view key) {
  for (const SettingSpec& s : kSettings) {
    if (s.key == key) return s.default_text;
  }
  return "?";
}

// For example, "format.indent_size: 4  [file (x)]" gives the key "indent_size", the value "4" and
// the source "file". Dropping the prefix lets the key match the table, where is_format records it
// instead.
std::optional<ReportTriple> parse_report_line(std::string_view line) {
  if (line.starts_with("---")) return std::nullopt;
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, colon);
  if (key.starts_with("format.")) key.remove_prefix(7);
  const std::string_view rest = line.substr(colon + 2);
  const std::size_t bracket = rest.find('[');
  // Without a bracket the rest of the line is the value, untrimmed, and the source counts as
  // "default".
  if (bracket == std::string_view::npos) return ReportTriple{std::string(key), std::string(rest), "default"};
  std::string_view source = rest.substr(bracket + 1);
  while (!source.empty() && source.back() == ']') source.remove_suffix(1);
  // Cuts off the detail after the source word. With no blank the search gives npos, and substr
  // then keeps the whole word.
  source = source.substr(0, source.find_first_of(" \t"));
  return ReportTriple{std::string(key), std::string(trim_unicode_whitespace(rest.substr(0, bracket))),
                      std::string(source)};
}

void SettingsEditor::build_entries(const std::vector<ReportTriple>& report,
                                   const std::vector<std::pair<std::string, std::string>>& repl_values) {
  // Clears the old entries first, so a second call replaces the list instead of appending to it.
  // It also hides the panel, which is why panel_visible is set at the end.
  close();
  for (const SettingSpec& spec : kSettings) {
    SettingEntry e;
    e.value_kind = SettingKind{spec.tag, spec.min, spec.max, spec.options};
    e.key = std::string(spec.key);
    e.default_value = std::string(default_text(spec.key));
    e.is_format = spec.is_format;
    e.is_repl = spec.is_repl;
    e.group = spec.group;
    e.value = e.default_value;
    e.value_source = "default";
    auto pair = std::find_if(repl_values.begin(), repl_values.end(), [&](const auto& p) { return p.first == spec.key; });
    if (pair != repl_values.end()) {
      e.value = pair->second;
      e.value_source = "session";
    } else {
      auto triple = std::find_if(report.begin(), report.end(), [&](const auto& t) { return t.key == spec.key; });
      if (triple != report.end()) {
        e.value = triple->value;
        e.value_source = triple->source;
      }
    }
    settings.push_back(std::move(e));
  }
  panel_visible = true;
}

void SettingsEditor::close() {
  settings.clear();
  panel_visible = false;
  edit_buffer.reset();
  edit_cursor = 0;
  message.reset();
  message_is_error = false;
  selected_index = 0;
  scroll_offset = 0;
  help_visible = false;
}

// A header goes before the first setting and wherever the group changes, so row numbers run ahead
// of setting indices. The first group takes rows 0 to 4, its header and four settings, and setting
// 4 (no_color) lands on row 6, after its own header.
std::vector<DisplayRow> SettingsEditor::display_rows() const {
  std::vector<DisplayRow> rows;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (i == 0 || settings[i].group != settings[i - 1].group) rows.push_back({true, settings[i].group});
    rows.push_back({false, i});
  }
  return rows;
}

void SettingsEditor::select(std::size_t index) {
  if (settings.empty()) return;
  // Clamping lets callers overshoot: page_down from setting 15 asks for 20 and gets 17, the last
  // one.
  selected_index = std::min(index, settings.size() - 1);
  // A status note goes away when the selection moves, but an error stays until a later success or
  // cancel_edit replaces or clears it.
  if (!message_is_error) message.reset();
}

void SettingsEditor::select_previous() {
  if (selected_index > 0) select(selected_index - 1);
}

void SettingsEditor::select_next() {
  if (selected_index + 1 < settings.size()) select(selected_index + 1);
}

void SettingsEditor::select_first() { select(0); }
void SettingsEditor::select_last() { select(settings.empty() ? 0 : settings.size() - 1); }
void SettingsEditor::page_up() { select(selected_index >= 5 ? selected_index - 5 : 0); }
void SettingsEditor::page_down() { select(selected_index + 5); }

void SettingsEditor::next_group() {
  if (settings.empty()) return;
  const auto group = settings[selected_index].group;
  std::size_t i = selected_index + 1;
  while (i < settings.size() && settings[i].group == group) ++i;
  // Past the last group the selection wraps to the first setting.
  select(i < settings.size() ? i : 0);
}

// Goes to the first setting of the group before, even from the middle of a group. From setting 8
// (cache_ttl_seconds), start walks back to 6, before begins at 5 and walks back to 4 (no_color).
void SettingsEditor::prev_group() {
  if (settings.empty()) return;
  std::size_t start = selected_index;
  while (start > 0 && settings[start - 1].group == settings[selected_index].group) --start;
  // The selection is in the first group, so wrap to the start of the last one, setting 14.
  if (start == 0) {
    std::size_t last = settings.size() - 1;
    while (last > 0 && settings[last - 1].group == settings.back().group) --last;
    select(last);
    return;
  }
  std::size_t before = start - 1;
  while (before > 0 && settings[before - 1].group == settings[start - 1].group) --before;
  select(before);
}

void SettingsEditor::set_value(SettingEntry& entry, std::string value) {
  entry.value = std::move(value);
  // The source changes together with the value, before the caller has stored anything.
  entry.value_source = entry.is_repl ? "session" : "file";
}

void SettingsEditor::set_error(std::string text) {
  message = std::move(text);
  message_is_error = true;
}

namespace {

SettingChange change_for(const SettingEntry& e, std::string value) {
  // A REPL switch never carries the format flag. For the rest the flag travels beside the bare
  // key, and whoever stores the change adds the prefix.
  if (e.is_repl) return {SettingChange::Target::Repl, e.key, std::move(value), false};
  return {SettingChange::Target::Config, e.key, std::move(value), e.is_format};
}

}  // namespace

// The same key both opens and finishes an edit, so a pending edit is checked first. Opening an
// edit returns no change, as nothing has been accepted yet.
std::optional<SettingChange> SettingsEditor::activate() {
  if (edit_buffer) return commit_edit();
  if (settings.empty()) return std::nullopt;
  SettingEntry& e = settings[selected_index];
  switch (e.value_kind.tag) {
    case Tag::Integer: {
      std::string_view v = trim_unicode_whitespace(e.value);
      edit_buffer = std::string(v);
      edit_cursor = char_count(*edit_buffer);
      return std::nullopt;
    }
    case Tag::Choice: {
      const auto& options = e.value_kind.options;
      if (options.empty()) return std::nullopt;
      const std::string_view current = trim_quotes(e.value);
      // A value that matches no option counts as option 0, so the step lands on option 1. With
      // "ast" current, at is 1 and (1 + 1) % 2 wraps to "vm".
      std::size_t at = 0;
      for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] == current) at = i;
      }
      const std::string next(options[(at + 1) % options.size()]);
      // The entry keeps the quoted form for display, while the change carries the bare word;
      // parse_config_scalar would otherwise store the quotes as part of the text.
      set_value(e, "'" + next + "'");
      return change_for(e, next);
    }
    case Tag::Bool: {
      std::string next = is_true_text(e.value) ? "false" : "true";
      set_value(e, next);
      return change_for(e, next);
    }
  }
  return std::nullopt;
}

// A refused number leaves edit_buffer and the entry as they were, so the user can correct the text
// and try again. Both limits are inclusive.
std::optional<SettingChange> SettingsEditor::commit_edit() {
  if (!edit_buffer || settings.empty()) return std::nullopt;
  SettingEntry& e = settings[selected_index];
  const auto number = parse_decimal_i64(*edit_buffer);
  if (!number) {
    set_error("Invalid number");
    return std::nullopt;
  }
  if (*number < e.value_kind.min || *number > e.value_kind.max) {
    set_error("Value must be between " + std::to_string(e.value_kind.min) + " and " +
              std::to_string(e.value_kind.max));
    return std::nullopt;
  }
  edit_buffer.reset();
  edit_cursor = 0;
  // Writes the number back in plain form, so a typed "+007" is shown and stored as "7".
  std::string text = std::to_string(*number);
  set_value(e, text);
  message.reset();
  message_is_error = false;
  return change_for(e, std::move(text));
}

std::optional<SettingChange> SettingsEditor::reset_to_default() {
  if (settings.empty()) return std::nullopt;
  SettingEntry& e = settings[selected_index];
  // The comparison is textual; when the value already equals the default, no change is returned
  // and nothing is stored.
  if (e.value == e.default_value) return std::nullopt;
  set_value(e, e.default_value);
  // A boolean goes out as the word the value parser reads as a boolean:
  // the default text "True" would be stored as a string.
  if (e.value_kind.tag == Tag::Bool) return change_for(e, is_true_text(e.default_value) ? "true" : "false");
  return change_for(e, std::string(trim_quotes(e.default_value)));
}

// Takes any character, since the text is checked only on commit. One code point goes in, so the
// cursor moves by one however many bytes it needs.
void SettingsEditor::edit_insert(char32_t c) {
  if (!edit_buffer) return;
  std::string bytes;
  append_utf8(bytes, static_cast<std::uint32_t>(c));
  edit_buffer->insert(char_offset(*edit_buffer, edit_cursor), bytes);
  ++edit_cursor;
}

void SettingsEditor::edit_backspace() {
  if (!edit_buffer || edit_cursor == 0) return;
  // Erases the bytes between two character offsets, never part of a character: in "1é2" with the
  // cursor at 2, the offsets are 1 and 3, and both bytes of "é" go.
  const std::size_t from = char_offset(*edit_buffer, edit_cursor - 1);
  edit_buffer->erase(from, char_offset(*edit_buffer, edit_cursor) - from);
  --edit_cursor;
}

void SettingsEditor::edit_left() {
  if (edit_buffer && edit_cursor > 0) --edit_cursor;
}

void SettingsEditor::edit_right() {
  if (edit_buffer && edit_cursor < char_count(*edit_buffer)) ++edit_cursor;
}

// The entry needs no restoring, because its value is not touched before a commit.
void SettingsEditor::cancel_edit() {
  edit_buffer.reset();
  edit_cursor = 0;
  message.reset();
  message_is_error = false;
}

// Moves the window only as far as needed to show the selected row, and leaves it alone if that row
// is already visible.
void SettingsEditor::scroll_to_selected(std::size_t height) {
  const auto rows = display_rows();
  std::size_t r = 0;
  while (r < rows.size() && (rows[r].is_header || rows[r].index != selected_index)) ++r;
  if (r == rows.size()) return;
  // When the selection is the first of its group, scrolling up stops at the header, so the group
  // name comes into view with it.
  const std::size_t e = r > 0 && rows[r - 1].is_header ? r - 1 : r;
  if (e < scroll_offset) {
    scroll_offset = e;
    return;
  }
  const std::size_t h = std::max<std::size_t>(height, 3);
  // The list is taken to be two rows shorter than the height: with height 12 and offset 0, row 10
  // gives offset 1 and becomes the tenth and last visible row. The test ensures r + 2 >= h, so the
  // unsigned subtraction cannot wrap.
  if (r + 2 >= scroll_offset + h) scroll_offset = r + 3 - h;
}

std::string render_value(const SettingEntry& entry) {
  switch (entry.value_kind.tag) {
    case Tag::Bool: return is_true_text(entry.value) ? "\x1b[32mon\x1b[0m" : "\x1b[90moff\x1b[0m";
    case Tag::Integer: return wrap("\x1b[1m", entry.value);
    case Tag::Choice: {
      const std::string_view current = trim_quotes(entry.value);
      std::string out;
      for (std::size_t i = 0; i < entry.value_kind.options.size(); ++i) {
        if (i) out += "\x1b[90m | \x1b[0m";
        const std::string_view option = entry.value_kind.options[i];
        out += wrap(option == current ? "\x1b[1m" : "\x1b[90m", option);
      }
      return out;
    }
  }
  return entry.value;
}

std::string source_label(std::string_view source) {
  if (source == "env") return wrap("\x1b[36m", source);
  if (source == "cli") return wrap("\x1b[96;1m", source);
  if (source == "file") return wrap("\x1b[0m", source);
  if (source == "session") return wrap("\x1b[35m", source);
  if (source == "default") return "\x1b[90mdefault\x1b[0m";
  return wrap("\x1b[90m", source);
}

}  // namespace brisel::repl
