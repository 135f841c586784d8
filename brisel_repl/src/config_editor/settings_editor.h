// The settings editor model shared by the REPL's settings panel and the
// full-screen settings program: eighteen settings in six groups, the
// selection, a line for editing numbers and a status message. Accepted
// changes come back as a SettingChange for the front end to store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::repl {

struct SettingKind {
  enum class Tag : std::uint8_t { Bool, Integer, Choice };
  Tag tag = Tag::Bool;
  std::int64_t min = 0;  // Integer
  std::int64_t max = 0;
  std::span<const std::string_view> options;  // Choice
};

struct SettingEntry {
  SettingKind value_kind;
  std::string key;    // without "format."
  std::string value;  // the current value text
  std::string default_value;
  std::string value_source;  // "default", "file", "env", "cli", "session", ...
  bool is_format = false;    // stored under "format."
  bool is_repl = false;      // a switch of the REPL, not of the file
  std::uint8_t group = 0;
};

// A change to store: in the configuration file (key without "format.",
// with the format flag) or in the REPL's own switches.
struct SettingChange {
  enum class Target : std::uint8_t { Config, Repl };
  Target target = Target::Config;
  std::string key;
  std::string value;
  bool is_format = false;
};

// One line of the configuration report: key, value and source.
struct ReportTriple {
  std::string key;
  std::string value;
  std::string source;
};

struct DisplayRow {
  bool is_header = false;
  std::size_t index = 0;  // the group of a header, else the setting
};

// The group names, shown as headers.
std::string_view group_name(std::size_t group);

// The default text of a setting ("'vm'", "True", "3", "false", ...), "?"
// for an unknown key.
std::string_view default_text(std::string_view key);

// A line "key: value  [source (detail)]" of the report; nothing for a
// "---" header or a line without ": ".
std::optional<ReportTriple> parse_report_line(std::string_view line);

class SettingsEditor {
 public:
  std::vector<SettingEntry> settings;
  std::string title_path;
  std::optional<std::string> edit_buffer;
  std::size_t edit_cursor = 0;  // in characters
  std::optional<std::string> message;
  bool message_is_error = false;
  std::size_t selected_index = 0;
  std::size_t scroll_offset = 0;
  bool panel_visible = false;
  bool help_visible = false;

  // Fills the rows in table order: a REPL pair gives the value with the
  // source "session", else a report triple, else the default. Resets the
  // selection, scroll, edit line, message and help, and shows the panel.
  void build_entries(const std::vector<ReportTriple>& report,
                     const std::vector<std::pair<std::string, std::string>>& repl_values);
  void close();

  std::vector<DisplayRow> display_rows() const;

  void select_previous();
  void select_next();
  void select_first();
  void select_last();
  void page_up();
  void page_down();
  void next_group();
  void prev_group();

  // Enter or Space: starts editing a number, or steps a choice or a
  // boolean; while editing, commits.
  std::optional<SettingChange> activate();
  std::optional<SettingChange> commit_edit();
  std::optional<SettingChange> reset_to_default();

  void edit_insert(char32_t c);
  void edit_backspace();
  void edit_left();
  void edit_right();
  void cancel_edit();

  void scroll_to_selected(std::size_t height);

 private:
  void select(std::size_t index);
  void set_value(SettingEntry& entry, std::string value);
  void set_error(std::string text);
};

// The value with terminal colours: on/off for booleans, bold numbers, the
// options of a choice with the current one bold.
std::string render_value(const SettingEntry& entry);

// The source word coloured the way the REPL panel shows it.
std::string source_label(std::string_view source);

}  // namespace brisel::repl
