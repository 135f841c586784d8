// The display form of IR trees: one line built from the variant name and
// the payload, e.g.
//   Op { opcode: Add, args: [Int(1), Int(2)], kwargs: {}, tail: false, start_byte: 0, end_byte: 5 }
//   Call { func: Ref("f", 0, 1), args: [], kwargs: {}, start_byte: 0, end_byte: 3, tail: false }
// This is what an error shows when it names a node. Texts are quoted with
// \" \\ \t \r \n \0 escaped and other non-printable characters as \u{hex};
// doubles use the display float rule (positional for 1e-4 <= |x| < 1e16,
// otherwise "1e16" / "1.5e-7"; NaN, inf, -inf).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/ir/ir.h"

namespace brisel::ir {

// Appends the display form of `node` (iterative; any depth).
void ir_debug_fmt(const IR& node, std::string& out);
std::string ir_debug_string(const IR& node);

// Pieces of the display form that other displays of the system share.
void append_debug_text(std::string& out, std::string_view text);  // "quoted"
void append_debug_text_list(std::string& out, const std::vector<std::string>& texts);
void append_debug_float(std::string& out, double value);

}  // namespace brisel::ir
