// The settings editor model: report lines, rows, navigation, editing and
// the changes it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel_repl/src/config_editor/config_value.h"
#include "brisel_repl/src/config_editor/settings_editor.h"

namespace brisel::repl {
namespace {

// Finds a row by key, so the tests need not know its index. A missing key is recorded as a failure
// and gives 0, and the calling test carries on with the first row.
std::size_t row_of(const SettingsEditor& ed, std::string_view key) {
  for (std::size_t i = 0; i < ed.settings.size(); ++i) {
    if (ed.settings[i].key == key) return i;
  }
  ADD_FAILURE() << "no row " << key;
  return 0;
}

// The common starting point: two values from the session, plus the report triples (key, value,
// source) a test wants. Settings named in neither keep their defaults.
SettingsEditor editor(std::vector<ReportTriple> report = {}) {
  SettingsEditor ed;
  ed.build_entries(report, {{"show_parse_time", "true"}, {"max_history", "1000"}});
  return ed;
}

// Only the lower-case words are booleans, so "Yes" and "True" stay text. Integers may carry a sign
// and must fit in 64 bits; one past the maximum, a lone sign, hex or inner blanks give the text
// unchanged. The minimum is written as a subtraction because 9223372036854775808 does not fit a
// signed 64-bit literal.
TEST(ConfigValue, ParseTable) {
  struct Case {
    const char* text;
    ConfigScalar value;
  } cases[] = {
      {"yes", true}, {"on", true}, {"true", true}, {"no", false}, {"off", false}, {"false", false},
      {"Yes", std::string("Yes")}, {"True", std::string("True")}, {"unlimited", std::monostate{}},
      {"-12", std::int64_t{-12}}, {"+7", std::int64_t{7}}, {"+", std::string("+")}, {"", std::string()},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::int64_t{-9223372036854775807 - 1}},
      {"9223372036854775808", std::string("9223372036854775808")},
      {"99999999999999999999", std::string("99999999999999999999")},
      {"1 2", std::string("1 2")}, {"0x10", std::string("0x10")}, {"dark light", std::string("dark light")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_config_scalar(c.text), c.value);
  }
}

TEST(SettingsEditor, ReportLines) {
  // The prefix up to the dot is dropped from the key, and the source is the first word in the
  // brackets, so "env (BRISEL_OPTIMIZE)" gives "env". A line without brackets counts as "default";
  // one without a colon separator is no setting at all.
  auto t = parse_report_line("format.indent_size: 2  [file]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key, "indent_size");
  EXPECT_EQ(t->value, "2");
  EXPECT_EQ(t->source, "file");
  t = parse_report_line("optimize: 1  [env (BRISEL_OPTIMIZE)]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value, "1");
  EXPECT_EQ(t->source, "env");
  t = parse_report_line("policy: strict");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value, "strict");
  EXPECT_EQ(t->source, "default");
  EXPECT_FALSE(parse_report_line("--- modules ---"));
  EXPECT_FALSE(parse_report_line("no separator"));
}

TEST(SettingsEditor, EntriesAndRows) {
  SettingsEditor ed = editor({{"optimize", "1", "env"}, {"indent_size", "2", "file"}, {"show_parse_time", "x", "file"},
                              {"policy", "strict", "default"}});
  // The rows come from a fixed table of 18 settings. The report only fills in values, so "policy",
  // which is not in the table, adds no row and its default text is "?".
  ASSERT_EQ(ed.settings.size(), 18u);
  EXPECT_TRUE(ed.panel_visible);
  const auto& opt = ed.settings[row_of(ed, "optimize")];
  EXPECT_EQ(opt.value, "1");
  EXPECT_EQ(opt.value_source, "env");
  EXPECT_EQ(opt.default_value, "3");
  EXPECT_TRUE(ed.settings[row_of(ed, "indent_size")].is_format);
  const auto& parse_time = ed.settings[row_of(ed, "show_parse_time")];  // the session's value wins
  EXPECT_EQ(parse_time.value, "true");
  EXPECT_EQ(parse_time.value_source, "session");
  // Text values are kept in quotes in the row, while the changes handed out carry them without
  // quotes.
  EXPECT_EQ(ed.settings[row_of(ed, "executor")].value, "'vm'");
  EXPECT_EQ(ed.settings[row_of(ed, "executor")].value_source, "default");
  EXPECT_EQ(default_text("tco"), "True");
  EXPECT_EQ(default_text("debug_mode"), "false");
  EXPECT_EQ(default_text("policy"), "?");

  auto rows = ed.display_rows();
  // 18 settings and 6 group headers.
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_TRUE(rows[0].is_header);
  // index has two meanings: on a header row it is the group, on any other row the position in
  // settings. Row 6 follows two headers (rows 0 and 5), so it is setting 4.
  EXPECT_EQ(group_name(rows[0].index), "execution");
  EXPECT_TRUE(rows[5].is_header);  // display
  EXPECT_EQ(rows[6].index, 4u);    // no_color
  // Closing empties the list, so the navigation and activation calls below must cope with having
  // no selected row.
  ed.close();
  EXPECT_TRUE(ed.settings.empty());
  EXPECT_FALSE(ed.panel_visible);
  ed.select_next();  // nothing to select: nothing happens
  ed.next_group();
  EXPECT_FALSE(ed.activate());
}

TEST(SettingsEditor, Navigation) {
  SettingsEditor ed = editor();
  ed.message = "kept?";
  ed.select_previous();  // at the first row: the message stays
  EXPECT_EQ(ed.message, "kept?");
  // A step that really moves the selection clears an ordinary message; the one above did not move
  // and left it.
  ed.select_next();
  EXPECT_EQ(ed.selected_index, 1u);
  EXPECT_FALSE(ed.message);
  ed.message = "failed";
  ed.message_is_error = true;
  // A page is five rows: 1 to 6 here, then back to 1, and the second page_up stops at 0.
  ed.page_down();
  EXPECT_EQ(ed.selected_index, 6u);
  EXPECT_EQ(ed.message, "failed");  // errors stay
  ed.page_up();
  ed.page_up();
  EXPECT_EQ(ed.selected_index, 0u);
  ed.select_last();
  // Group steps wrap at both ends and land on the first row of the target group, so going back
  // from executor gives show_parse_time and not max_history, the last row.
  ed.next_group();  // from the repl group: back to executor
  EXPECT_EQ(ed.settings[ed.selected_index].key, "executor");
  ed.prev_group();  // from the first group: the first row of the last
  EXPECT_EQ(ed.settings[ed.selected_index].key, "show_parse_time");
  ed.prev_group();
  EXPECT_EQ(ed.settings[ed.selected_index].key, "indent_size");
  // Starts on the last row of its group, to show that the step depends on the group and not on the
  // position in it.
  ed.selected_index = row_of(ed, "jit");
  ed.next_group();
  EXPECT_EQ(ed.settings[ed.selected_index].key, "no_color");
  ed.prev_group();
  EXPECT_EQ(ed.settings[ed.selected_index].key, "executor");
}

TEST(SettingsEditor, EditingNumbers) {
  SettingsEditor ed = editor();
  ed.selected_index = row_of(ed, "optimize");
  EXPECT_FALSE(ed.activate());
  // Starting an edit gives no change yet. The buffer holds the current value with the cursor
  // behind it, so the backspace below removes the 3.
  ASSERT_EQ(ed.edit_buffer, "3");
  EXPECT_EQ(ed.edit_cursor, 1u);
  ed.edit_backspace();
  ed.edit_insert(U'7');
  EXPECT_FALSE(ed.activate());  // Enter while editing commits
  EXPECT_EQ(ed.message, "Value must be between 0 and 3");
  EXPECT_TRUE(ed.message_is_error);
  // A refused commit keeps the edit open with its text, so the user can correct it.
  EXPECT_EQ(ed.edit_buffer, "7");
  ed.edit_left();
  // The buffer becomes "é7" with the cursor at 1. Two steps right stop at 2, although the text is
  // three bytes long.
  ed.edit_insert(U'\u00e9');  // characters, not bytes
  ed.edit_right();
  ed.edit_right();
  EXPECT_EQ(ed.edit_cursor, 2u);
  EXPECT_FALSE(ed.commit_edit());
  EXPECT_EQ(ed.message, "Invalid number");
  // Moves to just behind the é and deletes it; the second backspace is at the start and does
  // nothing.
  ed.edit_left();
  ed.edit_backspace();
  ed.edit_backspace();
  EXPECT_EQ(ed.edit_buffer, "7");
  // From "7" with the cursor at 0: insert "+", step over the 7, delete it and type 2. The buffer
  // is "+2", and the commit drops the sign and gives "2".
  ed.edit_left();
  ed.edit_insert(U'+');
  ed.edit_right();
  ed.edit_backspace();
  ed.edit_insert(U'2');
  auto change = ed.commit_edit();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->target, SettingChange::Target::Config);
  EXPECT_EQ(change->key, "optimize");
  EXPECT_EQ(change->value, "2");
  EXPECT_EQ(ed.settings[ed.selected_index].value, "2");
  // The row shows the new value and source at once, while the returned change tells the caller
  // what to apply.
  EXPECT_EQ(ed.settings[ed.selected_index].value_source, "file");
  EXPECT_FALSE(ed.edit_buffer);
  EXPECT_FALSE(ed.message);

  ed.selected_index = row_of(ed, "max_history");
  ed.activate();
  // Makes the buffer "10000"; cancelling must leave the stored 1000 alone.
  ed.edit_insert(U'0');
  ed.cancel_edit();
  EXPECT_FALSE(ed.edit_buffer);
  EXPECT_EQ(ed.settings[ed.selected_index].value, "1000");
}

TEST(SettingsEditor, ChoicesAndBooleans) {
  SettingsEditor ed = editor();
  // This reference stays valid because activating a row changes it in place; building the entries
  // again or closing the editor would end that.
  SettingEntry& theme = ed.settings[row_of(ed, "theme")];
  ed.selected_index = row_of(ed, "theme");
  theme.value = "'light'";
  auto change = ed.activate();
  // The choices run auto, dark, light, so light wraps to auto. The row keeps its quotes, the
  // change has none.
  ASSERT_TRUE(change);
  EXPECT_EQ(theme.value, "'auto'");
  EXPECT_EQ(change->value, "auto");
  theme.value = "'neon'";
  ed.activate();
  // A value outside the choices moves on to the second one, as if it had been the first.
  EXPECT_EQ(theme.value, "'dark'");

  ed.selected_index = row_of(ed, "show_parse_time");
  change = ed.activate();
  ASSERT_TRUE(change);
  // Session settings go to the Repl target with source "session", where the optimize edit gave
  // Config and "file".
  EXPECT_EQ(change->target, SettingChange::Target::Repl);
  EXPECT_EQ(change->value, "false");
  EXPECT_EQ(ed.settings[ed.selected_index].value_source, "session");
  change = ed.activate();
  EXPECT_EQ(change->value, "true");
}

TEST(SettingsEditor, ResetToDefault) {
  SettingsEditor ed = editor({{"tco", "False", "file"}, {"executor", "'ast'", "file"}, {"jit", "False", "file"}});
  ed.selected_index = row_of(ed, "tco");
  auto change = ed.reset_to_default();
  ASSERT_TRUE(change);
  EXPECT_EQ(ed.settings[ed.selected_index].value, "True");
  // A boolean is stored as a boolean, not as the text "True".
  EXPECT_EQ(parse_config_scalar(change->value), ConfigScalar(true));
  EXPECT_FALSE(ed.reset_to_default());  // already the default
  ed.selected_index = row_of(ed, "executor");
  change = ed.reset_to_default();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->value, "vm");
  // The report says "file", but its value False already equals the default. The reset compares
  // values, not sources, so there is nothing to change.
  ed.selected_index = row_of(ed, "jit");
  EXPECT_FALSE(ed.reset_to_default());
}

TEST(SettingsEditor, ScrollFollowsTheSelection) {
  SettingsEditor ed = editor();
  ed.selected_index = row_of(ed, "max_history");  // display row 23
  ed.scroll_to_selected(10);
  // Offset 16 leaves rows 16 to 23 in view: of a height of 10, eight rows count for the list.
  EXPECT_EQ(ed.scroll_offset, 16u);
  ed.selected_index = row_of(ed, "no_color");  // row 6, below the header at 5
  ed.scroll_to_selected(10);
  // Scrolling up to the first row of a group takes its header along, so the offset is 5 and not 6.
  EXPECT_EQ(ed.scroll_offset, 5u);
  ed.selected_index = row_of(ed, "executor");
  ed.scroll_to_selected(10);
  EXPECT_EQ(ed.scroll_offset, 0u);
  ed.selected_index = row_of(ed, "tco");  // row 3
  ed.scroll_to_selected(1);  // a height under 3 counts as 3
  // Height 3 leaves one list row by the same count, so row 3 itself has to be at the top.
  EXPECT_EQ(ed.scroll_offset, 3u);
}

TEST(SettingsEditor, RenderedTexts) {
  SettingsEditor ed = editor({{"theme", "'dark'", "env"}});
  // All the choices are shown in a row, the current one bold and the others grey, with the quotes
  // removed. Booleans become on or off, and a plain number is bold.
  EXPECT_EQ(render_value(ed.settings[row_of(ed, "theme")]),
            "\x1b[90mauto\x1b[0m\x1b[90m | \x1b[0m\x1b[1mdark\x1b[0m\x1b[90m | \x1b[0m\x1b[90mlight\x1b[0m");
  EXPECT_EQ(render_value(ed.settings[row_of(ed, "tco")]), "\x1b[32mon\x1b[0m");
  EXPECT_EQ(render_value(ed.settings[row_of(ed, "jit")]), "\x1b[90moff\x1b[0m");
  EXPECT_EQ(render_value(ed.settings[row_of(ed, "optimize")]), "\x1b[1m3\x1b[0m");
  EXPECT_EQ(source_label("cli"), "\x1b[96;1mcli\x1b[0m");
  EXPECT_EQ(source_label("default"), "\x1b[90mdefault\x1b[0m");
  // A source without a colour of its own is shown in grey, like "default".
  EXPECT_EQ(source_label("override"), "\x1b[90moverride\x1b[0m");
}

}  // namespace
}  // namespace brisel::repl
