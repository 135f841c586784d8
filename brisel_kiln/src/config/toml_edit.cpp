#include "brisel_kiln/src/config/toml_edit.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/config/toml_read.h"

namespace brisel::kiln::config {

namespace toml_edit_detail {

using Kind = TomlEditError::Kind;

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}
bool same(const toml::source_position& a, const toml::source_position& b) {
  return a.line == b.line && a.column == b.column;
}

// Byte offsets of the reader's positions. Lines are numbered from 1 and
// end at "\n"; columns count code points from 1, after the byte-order mark
// the reader skips.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  std::size_t count() const { return starts_.size(); }
  // The start of line `line`; the text's end past the last line.
  std::size_t line_start(std::size_t line) const {
    return line - 1 < starts_.size() ? starts_[line - 1] : text_.size();
  }
  std::size_t offset(const toml::source_position& at) const {
    std::size_t i = line_start(at.line);
    for (std::size_t col = 1; col < at.column && i < text_.size() && text_[i] != '\n'; ++col) next_code_point(text_, i);
    return i;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// How the document holds a top-level table.
enum class TableForm : unsigned char {
  Absent,    // no entry, or a table only implied by [name.sub] headers
  Header,    // its own [name] header
  Dotted,    // made of dotted keys (name.key = ...)
  Other,     // a value, an inline table or an array of tables
};

TableForm form_of(const toml::key& key, const toml::node& node) {
  const toml::table* table = node.as_table();
  if (!table || table->is_inline()) return TableForm::Other;
  if (same(node.source().begin, key.source().begin)) return TableForm::Dotted;
  // A table implied by a header of its sub-table takes that header's place.
  for (const auto& [k, child] : *table) {
    if (child.is_table() && !child.as_table()->is_inline() && same(child.source().begin, node.source().begin)) {
      return TableForm::Absent;
    }
  }
  return TableForm::Header;
}

// The entry is a plain key-value pair (value, inline table or inline
// array); false for a table with its own header, a dotted sub-table or an
// array of tables.
bool is_key_value(const toml::key& key, const toml::node& node) {
  if (const toml::table* t = node.as_table()) return t->is_inline();
  if (node.is_array()) return !before(node.source().begin, key.source().begin);
  return true;
}

// The last line holding an entry of `table` in its own region: its direct
// key-value pairs and those of its dotted sub-tables.
std::size_t last_entry_line(const toml::table& table, std::size_t last) {
  for (const auto& [key, node] : table) {
    if (is_key_value(key, node)) {
      last = std::max(last, static_cast<std::size_t>(node.source().end.line));
    } else if (node.is_table() && same(node.source().begin, key.source().begin)) {
      last = last_entry_line(*node.as_table(), last);
    }
  }
  return last;
}

std::string_view line_end_of(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

bool same_scalar(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (auto* x = a.as_boolean()) return x->get() == b.as_boolean()->get();
  if (auto* x = a.as_integer()) return x->get() == b.as_integer()->get();
  if (auto* x = a.as_string()) return x->get() == b.as_string()->get();
  return false;
}

// The edit must parse and read back: the entry holds the value, or is gone.
Result<void, TomlEditError> check_edit(std::string_view edited, std::string_view section, std::string_view name,
                                       const std::optional<std::string>& value) {
  auto internal = [&](std::string why) {
    return unexpected(TomlEditError{Kind::Internal, fmt::format("WeirdError: settings edit of {}.{} {}", section, name, why)});
  };
  auto doc = parse_toml(edited);
  if (!doc) return internal("made invalid TOML: " + doc.error());
  const toml::node* got = nullptr;
  if (const toml::table* t = doc->get_as<toml::table>(section)) got = t->get(name);
  if (!value) {
    if (got) return internal("left the entry in place");
    return {};
  }
  auto expected = parse_toml("v = " + *value);
  if (!expected || !got || !same_scalar(*got, *expected->get("v"))) return internal("did not read back");
  return {};
}

}  // namespace toml_edit_detail

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string, TomlEditError> set_toml_entry(std::string_view text, std::string_view section,
                                                  std::string_view name, const std::optional<std::string>& value) {
  using namespace toml_edit_detail;
  auto doc = parse_toml(text);
  if (!doc) return unexpected(TomlEditError{Kind::InvalidToml, "Invalid TOML: " + doc.error()});
  const Lines lines(text);
  const std::string_view eol = line_end_of(text);
  std::string out(text);

  auto it = doc->find(section);
  const TableForm form = it == doc->end() ? TableForm::Absent : form_of(it->first, it->second);
  if (form == TableForm::Other) {
    return unexpected(TomlEditError{
        Kind::NotATable, fmt::format("Cannot set {}.{}: '{}' in the config file is not a table", section, name, section)});
  }

  if (form == TableForm::Absent) {
    // A table implied by its sub-tables' headers may hold the name as one.
    if (it != doc->end() && it->second.as_table()->contains(name)) {
      return unexpected(TomlEditError{
          Kind::NotATable, fmt::format("Cannot set {}.{}: the config file holds a table there", section, name)});
    }
    if (!out.empty() && out.back() != '\n') out += eol;
    // A blank line before the new header, unless the text ends with one.
    if (!out.empty() && !(out.ends_with("\n\n") || out.ends_with("\n\r\n") || out == "\n" || out == "\r\n")) out += eol;
    out += fmt::format("[{}]{}", section, eol);
    if (value) out += fmt::format("{} = {}{}", name, *value, eol);
  } else {
    const toml::table& table = *it->second.as_table();
    auto entry = table.find(name);
    if (entry != table.end()) {
      if (!is_key_value(entry->first, entry->second)) {
        return unexpected(TomlEditError{
            Kind::NotATable, fmt::format("Cannot set {}.{}: the config file holds a table there", section, name)});
      }
      const toml::source_region& at = entry->second.source();
      if (value) {
        const std::size_t from = lines.offset(at.begin);
        out.replace(from, lines.offset(at.end) - from, *value);
      } else {
        const std::size_t from = lines.line_start(entry->first.source().begin.line);
        out.erase(from, lines.line_start(at.end.line + 1) - from);
      }
    } else if (value) {
      const std::size_t first = form == TableForm::Header ? it->second.source().begin.line : 0;
      const std::size_t last = last_entry_line(table, first);
      std::string line = form == TableForm::Dotted ? fmt::format("{}.{} = {}{}", section, name, *value, eol)
                                                   : fmt::format("{} = {}{}", name, *value, eol);
      std::size_t at = lines.line_start(last + 1);
      if (at == out.size() && !out.empty() && out.back() != '\n') {
        out += eol;
        at = out.size();
      }
      out.insert(at, line);
    }
  }
  BRISEL_TRY_VOID(check_edit(out, section, name, value));
  return out;
}

}  // namespace brisel::kiln::config
