/*
 * Walks a document with a stack of entries, each a node with the indent and mode to print it in,
 * and appends to one text and its row map. Groups and Fills first measure content with fits
 * against the rest of the line, then push their children in the mode that follows. Column, source
 * row and output outlive a print call, which lets PieceLayout print in parts; taking the result
 * moves it out, so that comes last.
 */
#include "brisel_tools/src/pretty/layout.h"

namespace brisel::tools::pretty {

namespace layout_detail {

// Flat turns a Line into a blank, a SoftLine into nothing and picks an IfBreak's first branch;
// Break gives new lines and the second branch. A HardLine ignores the mode.
enum class Mode : std::uint8_t { Flat, Break };

struct Entry {
  std::uint64_t indent;
  DocId node;
  Mode mode;
};

// A column already past the width gives 0 instead of wrapping to a huge number; content of width 0
// still fits there.
std::uint64_t remaining_width(std::uint64_t width, std::uint64_t column) {
  return column < width ? width - column : 0;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

class Printer {
 public:
  // The first line has no feed before it, so its row map entry is made here, with row 0.
  Printer(const Doc& doc, std::uint64_t width) : doc_(doc), width_(width) { out_.row_map.push_back(0); }

  // Prints `root` from where the last one ended.
  void print(DocId root) {
    // Break mode at the root makes a Line outside any Group a new line. The stack is empty again
    // on return, so no entry refers to nodes of a document emptied between parts.
    stack_.push_back({0, root, Mode::Break});
    while (!stack_.empty()) {
      const Entry e = stack_.back();
      stack_.pop_back();
      step(e);
    }
  }

  LayoutResult take() { return std::move(out_); }

  void reserve(std::size_t bytes, std::size_t lines) {
    out_.text.reserve(bytes);
    out_.row_map.reserve(lines);
  }

 private:
  void new_line(std::uint64_t indent) {
    out_.text.push_back('\n');
    out_.text.append(indent, ' ');
    out_.row_map.push_back(row_);
    column_ = indent;
  }

  // Inlined into the print loop, its one caller: a call per document node
  // made the layout about two fifths dearer.
  [[gnu::always_inline]] void step(const Entry& e) {
    const DocNode& n = doc_.node(e.node);
    switch (n.kind) {
      case DocKind::Nil:
        break;
      case DocKind::Text: {
        // The text must hold no line feed: one here would reach neither the row map nor the column
        // count. MultilineText is the kind for that.
        const std::string_view t = doc_.text_of(n);
        out_.text.append(t);
        column_ += t.size();
        break;
      }
      case DocKind::Line:
        if (e.mode == Mode::Flat) {
          out_.text.push_back(' ');
          column_ += 1;
        } else {
          new_line(e.indent);
        }
        break;
      case DocKind::SoftLine:
        if (e.mode == Mode::Break) new_line(e.indent);
        break;
      case DocKind::HardLine:
        new_line(e.indent);
        break;
      case DocKind::Nest: {
        // The sum in 32-bit signed arithmetic, as the indent step is.
        const std::int64_t sum = static_cast<std::int64_t>(static_cast<std::int32_t>(
            static_cast<std::uint32_t>(e.indent) + static_cast<std::uint32_t>(Doc::nest_delta(n))));
        // A negative indent is held at 0: indent 4 with a delta of -8 gives 0.
        stack_.push_back({sum < 0 ? 0 : static_cast<std::uint64_t>(sum), n.a, e.mode});
        break;
      }
      case DocKind::Group: {
        // Measures the content alone; text that follows the group on the same line does not count.
        // The mode around the group is not consulted either.
        const bool flat = fits(doc_, n.a, remaining_width(width_, column_), scratch_).fits;
        stack_.push_back({e.indent, n.a, flat ? Mode::Flat : Mode::Break});
        break;
      }
      case DocKind::Concat:
        // Last in, first out: b goes under a so that a prints first.
        stack_.push_back({e.indent, n.b, e.mode});
        stack_.push_back({e.indent, n.a, e.mode});
        break;
      case DocKind::IfBreak:
        stack_.push_back({e.indent, e.mode == Mode::Flat ? n.a : n.b, e.mode});
        break;
      case DocKind::MultilineText:
        multiline(doc_.text_of(n));
        break;
      case DocKind::SourceLine:
        // Affects the lines begun from now on; the current line keeps the row it recorded when it
        // began.
        row_ = n.wide;
        stack_.push_back({e.indent, n.a, e.mode});
        break;
      case DocKind::Fill:
        fill_step(e, n);
        break;
    }
  }

  // Continuation lines get no indent, since added blanks would change the text itself. Each still
  // needs its row map entry, or later lines would be matched to wrong rows.
  void multiline(std::string_view t) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = t.find('\n', start);
      const std::string_view piece = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out_.text.append(piece);
      column_ += piece.size();
      if (nl == std::string_view::npos) break;
      out_.text.push_back('\n');
      out_.row_map.push_back(row_);
      column_ = 0;
      start = nl + 1;
    }
  }

  // Settles one separator per step. The third part is the whole rest as one node, possibly another
  // Fill, decided when reached and its column is known.
  void fill_step(const Entry& e, const DocNode& n) {
    const DocId* parts = doc_.fill_parts(n);
    if (n.a == 0) return;
    if (n.a == 1) {
      stack_.push_back({e.indent, parts[0], Mode::Break});
      return;
    }
    if (n.a == 2) {
      // Only a list of even length leaves a two-part Fill: content and a
      // separator with nothing after it.
      stack_.push_back({e.indent, parts[1], Mode::Break});
      stack_.push_back({e.indent, parts[0], Mode::Break});
      return;
    }
    const DocId c = parts[0], s = parts[1], r = parts[2];
    // The separator stays flat if content, separator and next content all fit in turn: with 20
    // bytes left, a content of 8 and a Line of 1 leave 11 for the next content.
    const std::uint64_t r0 = remaining_width(width_, column_);
    bool flat = false;
    const FitResult f1 = fits(doc_, c, r0, scratch_);
    if (f1.fits) {
      const std::uint64_t r1 = saturating_sub(r0, f1.width);
      const FitResult f2 = fits(doc_, s, r1, scratch_);
      if (f2.fits) {
        DocId next = r;
        // Goes down to the first content of a nested Fill; measuring the whole rest would break
        // this separator whenever the later items do not fit.
        for (;;) {
          const DocNode& m = doc_.node(next);
          if (m.kind != DocKind::Fill || m.a == 0) break;
          next = doc_.fill_parts(m)[0];
        }
        flat = fits(doc_, next, saturating_sub(r1, f2.width), scratch_).fits;
      }
    }
    // Pushed in reverse printing order. Contents go in Break mode even when they measured flat; a
    // Group inside decides for itself.
    stack_.push_back({e.indent, r, Mode::Break});
    stack_.push_back({e.indent, s, flat ? Mode::Flat : Mode::Break});
    stack_.push_back({e.indent, c, Mode::Break});
  }

  const Doc& doc_;
  std::uint64_t width_;
  std::uint64_t column_ = 0;
  std::uint64_t row_ = 0;
  std::vector<Entry> stack_;
  // Lent to each fits call, so that its memory is reused.
  std::vector<DocId> scratch_;
  LayoutResult out_;
};

}  // namespace layout_detail

FitResult fits(const Doc& doc, DocId node, std::uint64_t remaining, std::vector<DocId>& stack) {
  stack.clear();
  stack.push_back(node);
  std::uint64_t width = 0;
  for (;;) {
    // Tested before the empty stack, so the last node counts too: with 5 remaining, width 5 fits
    // and 6 does not.
    if (width > remaining) return {false, width};
    if (stack.empty()) return {true, width};
    const DocNode& n = doc.node(stack.back());
    stack.pop_back();
    switch (n.kind) {
      case DocKind::Nil:
      case DocKind::SoftLine:
        break;
      case DocKind::Text:
        width += n.a;
        break;
      case DocKind::Line:
        width += 1;
        break;
      case DocKind::HardLine:
        return {false, width};
      case DocKind::Nest:
      case DocKind::Group:
      case DocKind::SourceLine:
        stack.push_back(n.a);
        break;
      case DocKind::IfBreak:
        // The flat branch, as printing in Flat mode would choose.
        stack.push_back(n.a);
        break;
      case DocKind::Concat:
        stack.push_back(n.b);
        stack.push_back(n.a);
        break;
      case DocKind::Fill: {
        const DocId* parts = doc.fill_parts(n);
        for (std::uint32_t i = n.a; i > 0; --i) stack.push_back(parts[i - 1]);
        break;
      }
      case DocKind::MultilineText: {
        const std::string_view t = doc.text_of(n);
        // Restarts the width at the bytes after the last feed: "ab\ncde" gives 6 - 3 = 3. Without
        // a feed, npos + 1 wraps to 0 and the whole text counts.
        width = t.size() - (t.rfind('\n') + 1);
        break;
      }
    }
  }
}

LayoutResult layout(const Doc& doc, DocId root, std::uint64_t width) {
  layout_detail::Printer printer(doc, width);
  printer.print(root);
  return printer.take();
}

PieceLayout::PieceLayout(const Doc& doc, std::uint64_t width)
    : printer_(std::make_unique<layout_detail::Printer>(doc, width)) {}
// Defined here because the unique_ptr needs the complete Printer to delete it.
PieceLayout::~PieceLayout() = default;
void PieceLayout::print(DocId part) { printer_->print(part); }
void PieceLayout::reserve(std::size_t bytes, std::size_t lines) { printer_->reserve(bytes, lines); }
LayoutResult PieceLayout::finish() { return printer_->take(); }

}  // namespace brisel::tools::pretty
