#include "brisel_tools/src/linter/diagnostic.h"

#include <algorithm>
#include <utility>

#include "brisel_tools/src/linter/codes.h"

namespace brisel::tools {
namespace diagnostic_detail {

const LintCode kCodes[] = {
#define BRISEL_LINT_CODE_ROW(code, severity, setting, reports) {#code, Severity::severity, setting, reports},
    BRISEL_LINT_CODES(BRISEL_LINT_CODE_ROW)
#undef BRISEL_LINT_CODE_ROW
};

bool before(const Diagnostic& a, const Diagnostic& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

}  // namespace diagnostic_detail

std::span<const LintCode> lint_codes() { return diagnostic_detail::kCodes; }

std::optional<LintCode> find_lint_code(std::string_view code) {
  for (const LintCode& c : diagnostic_detail::kCodes) {
    if (c.code == code) return c;
  }
  return std::nullopt;
}

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::Error: return "ERROR";
    case Severity::Warning: return "WARNING";
    case Severity::Info: return "INFO";
    case Severity::Hint: return "HINT";
  }
  return "ERROR";
}

std::string_view severity_word(Severity s) {
  switch (s) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
    case Severity::Hint: return "hint";
  }
  return "error";
}

Diagnostic make_diagnostic(std::string_view code, std::string message, std::size_t line, std::size_t column) {
  Diagnostic d;
  d.code = std::string(code);
  d.message = std::move(message);
  // Every rule raises a code of the table; an unknown one would be a
  // finding of the worst kind rather than a silent one.
  if (auto row = find_lint_code(code)) d.severity = row->severity;
  d.line = line;
  d.column = column;
  return d;
}

std::string diagnostic_text(const Diagnostic& d) {
  std::string out = std::to_string(d.line) + ":" + std::to_string(d.column);
  if (d.end_line && d.end_column) out += "-" + std::to_string(*d.end_line) + ":" + std::to_string(*d.end_column);
  out += ": ";
  out += severity_word(d.severity);
  out += " [" + d.code + "]: " + d.message;
  return out;
}

void sort_by_position(Findings& diagnostics) {
  // The stages mostly append in order: a sorted list is left as it is.
  if (std::is_sorted(diagnostics.begin(), diagnostics.end(), diagnostic_detail::before)) return;
  // Few findings are the rule: an insertion sort does them without
  // allocating.
  if (diagnostics.size() <= 20) {
    for (std::size_t i = 1; i < diagnostics.size(); ++i) {
      for (std::size_t j = i; j > 0 && diagnostic_detail::before(diagnostics[j], diagnostics[j - 1]); --j) {
        std::swap(diagnostics[j], diagnostics[j - 1]);
      }
    }
    return;
  }
  // More are ordered through their positions alone (a finding is large:
  // moving each one through the merge passes and a buffer of half the
  // list costs more than the sort), then moved once along each cycle of
  // the order.
  struct Key {
    std::size_t line;
    std::size_t column;
    std::size_t index;
  };
  std::vector<Key> keys(diagnostics.size());
  for (std::size_t i = 0; i < diagnostics.size(); ++i) keys[i] = {diagnostics[i].line, diagnostics[i].column, i};
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.index < b.index;
  });
  // keys[i].index is the finding that goes to place i; a done place holds
  // its own index.
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].index == start) continue;
    Diagnostic held = std::move(diagnostics[start]);
    std::size_t place = start;
    while (keys[place].index != start) {
      const std::size_t from = keys[place].index;
      diagnostics[place] = std::move(diagnostics[from]);
      keys[place].index = place;
      place = from;
    }
    diagnostics[place] = std::move(held);
    keys[place].index = place;
  }
}

}  // namespace brisel::tools
