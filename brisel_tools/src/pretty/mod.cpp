#include "brisel_tools/src/pretty/mod.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/common/text.h"
#include "brisel_tools/src/pretty/align.h"
#include "brisel_tools/src/pretty/convert.h"
#include "brisel_tools/src/pretty/doc.h"
#include "brisel_tools/src/pretty/layout.h"

namespace brisel::tools::pretty {

namespace {

constexpr std::uint32_t kMinAbi = 13;
constexpr std::uint32_t kMaxAbi = 15;

// From this size of text on the layout's output is reserved up front.
constexpr std::size_t kReservedLayoutBytes = 64 * 1024;

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// The rest of the text from the offset; nothing at or past the end.
const char* read_source(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  const std::string_view& text = *static_cast<const std::string_view*>(payload);
  if (byte_index >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(text.size() - byte_index);
  return text.data() + byte_index;
}

// Prints each top-level statement as soon as it is converted, then empties
// the document for the next one.
class PrintEachPart final : public PartSink {
 public:
  PrintEachPart(Doc& doc, PieceLayout& out) : doc_(doc), out_(out) {}
  void part(DocId doc) override {
    out_.print(doc);
    doc_.clear();
  }

 private:
  Doc& doc_;
  PieceLayout& out_;
};

}  // namespace

std::string format_tree(std::string_view text, TSNode root, const FormatConfig& config) {
  // Each stage's input goes as soon as the next stage has its result, so
  // that no more than two of the text's forms are alive at once; the
  // document (about 16 bytes a byte of text) holds one top-level statement
  // at a time.
  std::optional<LayoutResult> laid;
  {
    Doc doc;
    ConvertContext cx(doc, text, static_cast<std::uint32_t>(config.indent_size));
    PieceLayout out(doc, config.line_length);
    // About the text's own size: a large text's layout then grows its
    // output once or not at all.
    if (text.size() >= kReservedLayoutBytes) {
      const std::size_t lines = count_line_feeds(text);
      out.reserve(text.size() + text.size() / 8, lines + lines / 8 + 1);
    }
    if (is_kind(root, "source_file")) {
      PrintEachPart print(doc, out);
      convert_source_file_in_parts(cx, root, print);
    } else {
      out.print(convert_node(cx, root));
    }
    laid.emplace(out.finish());
  }
  std::string out = config.align ? align_text(laid->text, laid->row_map, text) : std::move(laid->text);
  laid.reset();
  return clean_up_text(out);
}

Result<std::string, std::string> format_code(std::string_view source, const FormatConfig& config) {
  std::string_view shebang;
  std::string_view text = source;
  if (source.size() >= 2 && source.substr(0, 2) == "#!") {
    const std::size_t nl = source.find('\n');
    const std::size_t len = nl == std::string_view::npos ? source.size() : nl + 1;
    shebang = source.substr(0, len);
    text = source.substr(len);
  }

  const TSLanguage* language = tree_sitter_brisel();
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  const std::uint32_t abi = ts_language_abi_version(language);
  if (abi < kMinAbi || abi > kMaxAbi || !ts_parser_set_language(parser.get(), tree_sitter_brisel_fast())) {
    return unexpected("Failed to set language: Incompatible language version " + std::to_string(abi) +
                      ". Expected minimum " + std::to_string(kMinAbi) + ", maximum " + std::to_string(kMaxAbi));
  }
  TSInput input{};
  input.payload = &text;
  input.read = read_source;
  input.encoding = TSInputEncodingUTF8;
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse(parser.get(), nullptr, input));
  // The fast tables' tree is the reference tables' node for node, but
  // their error recovery differs: a text with an error keeps the regions
  // the reference tables give it.
  if (!tree || ts_node_has_error(ts_tree_root_node(tree.get()))) {
    tree.reset();
    if (ts_parser_set_language(parser.get(), language)) tree.reset(ts_parser_parse(parser.get(), nullptr, input));
  }
  if (!tree) return unexpected(std::string("Parse failed"));

  std::string out = format_tree(text, ts_tree_root_node(tree.get()), config);
  if (shebang.empty()) return out;
  std::string result;
  result.reserve(shebang.size() + out.size());
  result.append(shebang);
  result.append(out);
  return result;
}

}  // namespace brisel::tools::pretty
