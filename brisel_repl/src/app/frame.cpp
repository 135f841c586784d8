/*
 * Draws the input area from the app's state, top to bottom: the first row through the viewport,
 * then continuation rows, completion menu and settings panel by direct cursor moves. Each part
 * starts where the one above ended, so the order of drawing matters. The row counts kept in the
 * app link one frame to the next: they tell which rows the last frame filled and this one must
 * clear. Output is flushed at the end, after the cursor has been placed.
 */
#include "brisel_repl/src/app/frame.h"

#include <algorithm>

#include <fmt/format.h>

#include "brisel_repl/src/app/completion_menu.h"
#include "brisel_repl/src/term/width.h"

namespace brisel::repl {
namespace frame_detail {

constexpr std::string_view kSelection = "\x1b[48;2;60;60;80m";
constexpr std::size_t kPanelMaxRows = 30;

// Without a highlighter the line becomes one span in the default style.
void append_line(ReplApp& app, std::vector<term::StyledSpan>& spans, const std::string& line) {
  if (app.highlighter) {
    for (auto& span : app.highlighter->highlight(line)) spans.push_back(std::move(span));
  } else {
    spans.push_back({line, {}});
  }
}

// Search mode replaces the normal prompt and shows no hint. Otherwise the hint is added here only
// if the cursor is on row 0; draw_frame adds it for the other rows.
std::vector<term::StyledSpan> first_row(ReplApp& app) {
  std::vector<term::StyledSpan> spans;
  const term::Style grey{term::Color::palette(8)};
  if (app.search_mode) {
    term::Style prompt = grey;
    prompt.italic = true;
    spans.push_back({fmt::format("(reverse-i-search)`{}': ", app.search_query), prompt});
    append_line(app, spans, app.input.lines[0]);
    return spans;
  }
  spans.push_back({std::string(kPrompt), {term::Color::true_color(kPromptColor)}});
  append_line(app, spans, app.input.lines[0]);
  if (app.input.cursor_row == 0 && app.hint) spans.push_back({*app.hint, grey});
  return spans;
}

// Rows to reserve, the two extra ones being the title and the status line: 12 display rows ask for
// 14, and 50 are capped at 30 and ask for 32.
std::size_t panel_rows_needed(const SettingsEditor& p) {
  if (!p.panel_visible || p.settings.empty()) return 0;
  return std::min(p.display_rows().size(), kPanelMaxRows) + 2;
}

// The "*" marks a value that differs from its default. On the selected row an open edit buffer
// takes the place of the stored value, and an integer setting also shows its allowed range.
std::string setting_row(const SettingsEditor& p, std::size_t index) {
  const SettingEntry& e = p.settings[index];
  const char* marker = e.value != e.default_value ? "*" : " ";
  if (index != p.selected_index) {
    return fmt::format("{}  {:<18} {}  {}", marker, e.key, render_value(e), source_label(e.value_source));
  }
  const std::string value = p.edit_buffer ? fmt::format("\x1b[1m{}\x1b[0m\x1b[90m\xe2\x94\x82\x1b[0m", *p.edit_buffer)
                                          : render_value(e);
  const std::string range = e.value_kind.tag == SettingKind::Tag::Integer
                                ? fmt::format("  \x1b[90m{}..{}\x1b[0m", e.value_kind.min, e.value_kind.max)
                                : std::string();
  return fmt::format("{}{}{} {:<18} {}{}  {}{}", kSelection, marker, ">", e.key, value, range,
                     source_label(e.value_source), "\x1b[0m");
}

}  // namespace frame_detail

std::vector<std::string> settings_panel_rows(SettingsEditor& p, std::size_t room) {
  using namespace frame_detail;
  std::vector<std::string> rows;
  const std::vector<DisplayRow> display = p.display_rows();
  const std::size_t d = display.size();
  // The window leaves two rows for title and status but keeps at least three, unless there are
  // fewer entries: with 20 entries, room 10 gives 8 and room 1 gives 3. The test on room keeps the
  // unsigned subtraction from wrapping.
  const std::size_t v = std::min(d, std::max<std::size_t>(3, room > 2 ? room - 2 : 0));
  // Must come before the window is cut, since both the loop's start and its end are taken from
  // scroll_offset.
  p.scroll_to_selected(v + 2);
  if (!p.title_path.empty()) rows.push_back(fmt::format("  \x1b[90m{}\x1b[0m", p.title_path));
  const std::size_t end = std::min(d, p.scroll_offset + v);
  for (std::size_t r = p.scroll_offset; r < end; ++r) {
    const DisplayRow& row = display[r];
    if (!row.is_header) {
      rows.push_back(setting_row(p, row.index));
      continue;
    }
    std::string indicator;
    // Arrows appear only on group headers: up on the first visible row when rows are hidden above,
    // down on the last when more follow. With offset 5 and 8 of 20 rows shown, those are rows 5
    // and 12.
    if (r == p.scroll_offset && p.scroll_offset > 0) indicator = " \x1b[90m\xe2\x96\xb2\x1b[0m";
    else if (r + 1 == end && end < d) indicator = " \x1b[90m\xe2\x96\xbc\x1b[0m";
    rows.push_back(fmt::format("  \x1b[1m{}\x1b[0m{}", group_name(row.index), indicator));
  }
  // One status line is shown: a message comes before the edit keys, and those before the
  // navigation keys.
  if (p.message) {
    rows.push_back(fmt::format("  \x1b[{}m{}{}", p.message_is_error ? "33" : "32", *p.message, "\x1b[0m"));
  } else if (p.edit_buffer) {
    rows.push_back("  \x1b[90mEnter save  Esc cancel\x1b[0m");
  } else {
    rows.push_back("  \x1b[90mEnter toggle  \xe2\x86\x91\xe2\x86\x93 nav  Tab group  r reset  ? help  Esc close\x1b[0m");
  }
  if (p.help_visible) {
    for (std::string_view line : {"\xe2\x86\x91\xe2\x86\x93/jk  navigate       Enter/Space  toggle/edit",
                                  "Tab   next group     Shift+Tab    prev group",
                                  "g     first          G            last",
                                  "r     reset default  ?            toggle help", "Esc/q close"}) {
      rows.push_back(fmt::format("  \x1b[90m{}\x1b[0m", line));
    }
  }
  return rows;
}

Result<void, std::string> draw_frame(ReplApp& app) {
  using namespace frame_detail;
  term::Terminal& t = app.screen.term;
  term::Viewport& view = app.screen.view;
  // The cursor is hidden while rows are written, so it is not seen jumping about; it is shown
  // again once it is in place.
  t.write("\x1b[?25l\x1b[0m");
  BRISEL_TRY(size, t.size());
  if (size.cols != view.size().cols || size.rows != view.size().rows) BRISEL_TRY_VOID(view.resize(t, size));
  const term::Size screen = view.size();
  view.draw(t, first_row(app));

  const auto& lines = app.input.lines;
  // Counts the rows below the first one: three input lines, ten candidates and no panel need 2 + 9
  // + 0 = 11.
  const std::size_t need = (lines.size() - 1) + menu_rows_needed(app.completion) + panel_rows_needed(app.panel);
  view.make_room(t, static_cast<std::uint16_t>(std::min<std::size_t>(need, 0xffff)));
  // Read only after make_room, because every row below is placed relative to it.
  const std::uint16_t top = view.top();
  const std::size_t cols = screen.cols;

  std::uint16_t extra = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t row = top + i;
    // Lines past the bottom are not drawn and not counted, so extra holds only rows that are
    // really on the screen.
    if (row >= screen.rows) break;
    std::string text;
    term::append_fg(text, kPromptColor);
    text += kContinuationPrompt;
    text += term::kReset;
    if (app.highlighter) {
      for (const auto& span : app.highlighter->highlight(lines[i])) term::append_span(text, span);
    } else {
      text += lines[i];
    }
    if (i == app.input.cursor_row && app.hint) text += fmt::format("\x1b[90m{}\x1b[0m", *app.hint);
    t.move_to(0, static_cast<std::uint16_t>(row));
    t.clear_line();
    // Clipping keeps a long line from wrapping onto the next row, which would upset the row
    // counts.
    t.write(term::clip_to_width(text, cols));
    ++extra;
  }

  const auto menu_top = static_cast<std::uint16_t>(top + lines.size());
  const std::uint16_t menu = draw_completion_menu(t, app.completion, menu_top, screen);

  std::uint16_t panel = 0;
  if (app.panel.panel_visible && !app.panel.settings.empty()) {
    const std::size_t first = menu_top + menu;
    // Guards the unsigned subtraction: with 24 screen rows, a panel starting at row 20 has 4 left,
    // and one starting at row 30 has none.
    const std::size_t room = screen.rows > first ? screen.rows - first : 0;
    for (const std::string& text : settings_panel_rows(app.panel, room)) {
      if (first + panel >= screen.rows) break;
      t.move_to(0, static_cast<std::uint16_t>(first + panel));
      t.clear_line();
      t.write(term::clip_to_width(text, cols));
      ++panel;
    }
  }

  const std::uint32_t now = std::uint32_t(extra) + menu + panel;
  // Summed before the three counts are overwritten with this frame's.
  const std::uint32_t before = std::uint32_t(app.extra_input_rows) + app.menu_rows + app.panel_rows;
  clear_stale_rows(t, top, now, before, screen);
  app.extra_input_rows = extra;
  app.menu_rows = menu;
  app.panel_rows = panel;

  std::size_t col, row;
  if (app.search_mode) {
    row = top;
    // This prompt must stay the same as the one in first_row, or the cursor lands in the wrong
    // column.
    col = term::display_width(fmt::format("(reverse-i-search)`{}': ", app.search_query)) +
          term::display_width(lines[0]);
  } else {
    row = top + app.input.cursor_row;
    const std::string& line = app.input.current_line();
    // cursor_col counts bytes, so the text before it is measured in screen columns: a two-byte "é"
    // moves the cursor by one.
    col = term::display_width(app.input.cursor_row == 0 ? kPrompt : kContinuationPrompt) +
          term::display_width(std::string_view(line).substr(0, app.input.cursor_col));
  }
  // Keeps the cursor on the screen's last cell at most; the zero tests stop the subtraction from
  // wrapping on an empty screen.
  t.move_to(static_cast<std::uint16_t>(std::min<std::size_t>(col, cols ? cols - 1 : 0)),
            static_cast<std::uint16_t>(std::min<std::size_t>(row, screen.rows ? screen.rows - 1 : 0)));
  t.write("\x1b[?25h");
  return t.flush();
}

}  // namespace brisel::repl
