// brisel_ir [--pretty] FILE|-: converts a Brisel source file (or standard
// input) to IR and prints two lines: the IR's display form and its IR JSON
// (minified, or indented with --pretty).
// Exit status: 0 on success, 1 when the text has syntax errors or the
// conversion fails (the error text goes to standard error), 2 when the
// input cannot be read.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/ir/json.h"
#include "brisel_core/src/parser/source_ir.h"

namespace brisel::ir_tool {

bool read_input(const char* path, std::string& text) {
  if (std::strcmp(path, "-") == 0) {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int run(int argc, char** argv) {
  bool pretty = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pretty") == 0) pretty = true;
    else if (path == nullptr) path = argv[i];
    else path = "";
  }
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "usage: brisel_ir [--pretty] FILE|-\n");
    return 2;
  }
  std::string text;
  if (!read_input(path, text)) {
    std::fprintf(stderr, "brisel_ir: cannot read %s\n", path);
    return 2;
  }
  auto ir = parser::source_to_ir(text);
  if (!ir) {
    std::fprintf(stderr, "brisel_ir: %s\n", ir.error().c_str());
    return 1;
  }
  std::string out = ir::ir_debug_string(*ir);
  out.push_back('\n');
  if (pretty) ir::serialize_ir_json_pretty(*ir, out);
  else ir::serialize_ir_json(*ir, out);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace brisel::ir_tool

int main(int argc, char** argv) { return brisel::ir_tool::run(argc, argv); }
