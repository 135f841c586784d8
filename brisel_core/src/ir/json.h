// The IR JSON form: an externally tagged text serialisation that keeps
// every variant and field, so that the reader rebuilds the same tree
// (except non-finite floats, written as null, and trees nested past the
// reader's depth budget).
//
//   None, PatternWildcard   the bare strings "None", "PatternWildcard"
//   other variants          {"<Variant>": payload}, e.g. {"Int":5},
//                           {"Ref":["x",-1,-1]}, {"Bytes":[104,105]},
//                           {"Op":{"opcode":"Add","args":[...],"kwargs":{...},
//                                  "tail":false,"start_byte":0,"end_byte":5}}
//
// Writers: serialize_ir_json (no whitespace) and serialize_ir_json_pretty
// (two-space indentation); both stream into the caller's buffer, walk the
// tree iteratively and cannot fail.
//
// Reader: deserialize_ir_json reads one document strictly, building nodes
// straight from the tokens, and reports the first error with its message
// and position (json::Error; `text()` gives "<message> at line L column C").
// It is more lenient than the writers: any whitespace, named-field payloads
// in any member order or as arrays in declaration order, unknown members
// skipped, null or a missing member for an optional child, {"None":null},
// and integers where a double is expected. At most 127 arrays and objects
// may be open at once ("recursion limit exceeded").
#pragma once

#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/json/reader.h"
#include "brisel_core/src/json/writer.h"

namespace brisel::ir {

void serialize_ir_json(const IR& node, std::string& out);
void serialize_ir_json_pretty(const IR& node, std::string& out);
// Writes the node as one value into a larger document.
void write_ir_json(json::Writer& writer, const IR& node);

Result<IR, json::Error> deserialize_ir_json(std::string_view text);
// Reads the node that starts at the reader's position and leaves the
// position just after it.
Result<IR, json::Error> deserialize_ir_variant(json::Reader& reader);

}  // namespace brisel::ir
