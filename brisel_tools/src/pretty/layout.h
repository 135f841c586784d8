// Printing a document to a line width, Wadler-style on an explicit work
// stack: each Group decides, when it is reached, whether its content goes
// flat on the rest of the line; each Fill decides separator by separator.
// Widths and columns count bytes. Besides the text it gives the row map:
// for every output line, the source row current when the line began (set
// by SourceLine nodes), which the alignment passes read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brisel_tools/src/pretty/doc.h"

namespace brisel::tools::pretty {

struct LayoutResult {
  std::string text;
  std::vector<std::uint64_t> row_map;  // one entry per line: line feeds + 1
};

LayoutResult layout(const Doc& doc, DocId root, std::uint64_t width);

// The layout of a concatenation printed one part at a time: each part goes
// on where the one before it ended (its column, its source row), so the
// result is layout(concat(p1, concat(p2, ...))), while the document need
// hold only the part being printed and may be emptied between parts.
//
//   PieceLayout out(doc, width);
//   out.print(part);  doc.clear();  ...
//   LayoutResult r = out.finish();
namespace layout_detail {
class Printer;
}

class PieceLayout {
 public:
  PieceLayout(const Doc& doc, std::uint64_t width);
  ~PieceLayout();
  PieceLayout(const PieceLayout&) = delete;
  PieceLayout& operator=(const PieceLayout&) = delete;

  void print(DocId part);
  // Room for a text of `bytes` and `lines` lines, made at once: the text
  // grown step by step would leave each smaller copy behind.
  void reserve(std::size_t bytes, std::size_t lines);
  LayoutResult finish();

 private:
  std::unique_ptr<layout_detail::Printer> printer_;
};

struct FitResult {
  bool fits = false;
  std::uint64_t width = 0;
};

// Whether `node` laid out flat fits in `remaining` bytes, and the width
// measured (it stops as soon as the width passes `remaining` or it meets a
// HardLine). `stack` is scratch space, emptied first.
FitResult fits(const Doc& doc, DocId node, std::uint64_t remaining, std::vector<DocId>& stack);

}  // namespace brisel::tools::pretty
