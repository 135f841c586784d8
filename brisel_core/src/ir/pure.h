// The compact IR JSON form: a short, lossy rendering of a tree for people
// and tools that inspect the IR (nothing reads it back).
//
//   Int 1 -> 1        String "x" -> "x"      None -> null    Float NaN -> null
//   Bytes [0,10,255] -> {"bytes":"000aff"}   Ref x -> {"ref":"x"}
//   Tuple -> [..]     List -> {"list":[..]}  PatternWildcard -> "_"
//   Op Add [1, 2] -> {"args":[1,2],"kwargs":{},"op":"Add"}, plus
//   "pos":[start,end] unless both are 0 and "tail":true when the flag is set
//
// Objects list their members in ascending byte order of the names (keyword
// arguments included). The value is built in memory first, then printed by
// the JSON writer; conversion and printing are iterative.
#pragma once

#include <string>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/json/value.h"

namespace brisel::ir {

json::Value ir_to_compact_value(const IR& node);
// The compact value printed with two-space indentation.
std::string compact_json_pretty(const IR& node);
// The compact value printed without whitespace.
std::string compact_json(const IR& node);

}  // namespace brisel::ir
