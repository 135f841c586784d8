// `TreeSitterParser`: one parser of the parsing runtime with the language's
// grammar installed. `parse(source, level=3)` gives the syntax tree as a
// TreeNode snapshot (level 0) or the program's IR as Python objects (any
// other level), one object per top-level statement. One call at a time per
// parser: a concurrent call fails at once with RuntimeError "Already
// borrowed".
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::parser {

PyTypeObject* type_object_TreeSitterParser();

}  // namespace brisel::kiln::parser
