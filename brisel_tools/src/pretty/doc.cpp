/*
 * Implements the arena's appenders and checked reads, the composite builders on top of them, and
 * the slicing of source text by syntax node. Text bytes and Fill parts live in pools of their own,
 * and a node records where its share starts, so the offset is taken before the append. Builders
 * make children before parents, which keeps a parent's id above theirs. A bad offset, id or range
 * is recorded as a fatal error and answered with 0, Nil or an empty view, so the caller runs on.
 */
#include "brisel_tools/src/pretty/doc.h"

#include <cstdint>
#include <string>

#include "brisel_core/src/value/fatal.h"

namespace brisel::tools::pretty {

namespace {

const DocNode kNilNode{};

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::uint32_t Doc::offset(std::uint64_t n) {
  if (n <= UINT32_MAX) [[likely]]
    return static_cast<std::uint32_t>(n);
  value::note_fatal_error("formatter: document offset " + std::to_string(n) + " does not fit 32 bits");
  return 0;
}

DocId Doc::push_text(DocKind kind, std::string_view s) {
  DocNode n{kind, static_cast<std::uint32_t>(s.size()), 0, offset(pool_.size())};
  pool_.append(s);
  return push(n);
}

DocId Doc::fill_node(const DocId* parts, std::uint32_t count) {
  DocNode n{DocKind::Fill, count, 0, offset(parts_.size())};
  // parts must not point into parts_ itself, since the insertion may move that storage.
  parts_.insert(parts_.end(), parts, parts + count);
  return push(n);
}

// The reference points into nodes_, so appending a node may invalidate it; copy what is needed
// before building more.
const DocNode& Doc::node(DocId id) const {
  if (id < nodes_.size()) [[likely]]
    return nodes_[id];
  value::note_fatal_error("formatter: document id " + std::to_string(id) + " is not in the arena of " +
                          std::to_string(nodes_.size()) + " nodes");
  return kNilNode;
}

DocId concat_all(Doc& d, const std::vector<DocId>& items) {
  if (items.empty()) return d.nil();
  DocId acc = items[0];
  for (std::size_t i = 1; i < items.size(); ++i) acc = d.concat(acc, items[i]);
  return acc;
}

DocId concat_all(Doc& d, std::initializer_list<DocId> items) {
  if (items.size() == 0) return d.nil();
  auto it = items.begin();
  DocId acc = *it++;
  for (; it != items.end(); ++it) acc = d.concat(acc, *it);
  return acc;
}

DocId fill(Doc& d, const std::vector<DocId>& parts) {
  if (parts.size() < 4) return d.fill_node(parts.data(), static_cast<std::uint32_t>(parts.size()));
  // Fill(p0, p1, fill(p2...)) without recursion: the innermost Fill (the
  // last two or three parts, by the parity of the length) first, then one
  // Fill per pair in front of it.
  std::size_t start = parts.size() - ((parts.size() % 2 != 0) ? 3 : 2);
  DocId rest = d.fill_node(parts.data() + start, static_cast<std::uint32_t>(parts.size() - start));
  // start is even here, so the loop ends exactly at 0. Seven parts give Fill(p4, p5, p6), then
  // Fill(p2, p3, rest), then Fill(p0, p1, rest).
  while (start >= 2) {
    start -= 2;
    const DocId three[3] = {parts[start], parts[start + 1], rest};
    rest = d.fill_node(three, 3);
  }
  return rest;
}

DocId space(Doc& d) { return d.text(" "); }

DocId block(Doc& d, DocId body, std::int32_t indent) {
  DocId open = d.text("{");
  DocId inner = d.nest(indent, d.concat(d.line(), body));
  DocId head = d.concat(open, inner);
  DocId with_line = d.concat(head, d.line());
  return d.group(d.concat(with_line, d.text("}")));
}

DocId comma_fill(Doc& d, const std::vector<DocId>& items, DocId flat_sep, DocId break_tail) {
  std::vector<DocId> parts;
  parts.reserve(items.size() * 2);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The broken form writes its own comma, while flat_sep must bring its comma along. Three items
    // give five parts, the odd count that fill expects.
    if (i > 0) parts.push_back(d.if_break(flat_sep, d.concat(d.text(","), break_tail)));
    parts.push_back(items[i]);
  }
  return fill(d, parts);
}

DocId wrap(Doc& d, std::string_view open, DocId inner, char close) {
  DocId head = d.concat(d.text(open), inner);
  return d.concat(head, d.text(std::string_view(&close, 1)));
}

DocId join_statements(Doc& d, const std::vector<StatementItem>& items) {
  if (items.empty()) return d.nil();
  DocId acc = d.source_line(items[0].doc, items[0].start_row);
  for (std::size_t i = 1; i < items.size(); ++i) {
    const StatementItem& p = items[i - 1];
    const StatementItem& it = items[i];
    DocId sep;
    if (it.start_row <= p.end_row && it.after_semicolon) {
      sep = d.text("; ");
    } else if ((it.start_row > p.end_row ? it.start_row - p.end_row : 0) > 1) {
      sep = d.concat(d.hard_line(), d.hard_line());
    } else {
      sep = d.hard_line();
    }
    // The separator sits inside the mapped node, together with the statement it introduces.
    acc = d.concat(acc, d.source_line(d.concat(sep, it.doc), it.start_row));
  }
  return acc;
}

std::string_view node_text(TSNode node, std::string_view source) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  // Both ends must also fall on UTF-8 character starts: a byte such as 0xA9 masks to 0x80 and
  // marks the middle of a character. An end equal to the source size is allowed.
  if (start > end || end > source.size() || (start < source.size() && is_continuation_byte(source[start])) ||
      (end < source.size() && is_continuation_byte(source[end]))) {
    value::note_fatal_error("formatter: node range " + std::to_string(start) + ".." + std::to_string(end) +
                            " is not a slice of the source");
    return {};
  }
  return source.substr(start, end - start);
}

}  // namespace brisel::tools::pretty
