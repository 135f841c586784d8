// The input of the unified compiler: one item is either a native IR node or a
// Python IR object (an `Op`, `Ref`, `Call`, `Identifier` or `Lvalue`
// object, a broadcast object of the package, a list, tuple, dict or plain
// value), and the accessors read operands, names and texts from either form.
//
// Everything here runs on the compiling thread with the interpreter lock
// held. A failing accessor leaves its Python exception set and returns the
// `PythonRaised` failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/ir/opcode.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// A Python exception is set; the failure carries nothing else.
struct PythonRaised {};

using InputStatus = Result<void, PythonRaised>;

// One item: a Python object (a strong reference, held as long as the item)
// or an IR node (borrowed from the tree being compiled).
class CompileInput {
 public:
  CompileInput() = default;
  static CompileInput python(PyObject* borrowed);
  static CompileInput take(PyObject* owned);
  static CompileInput ir(const brisel::ir::IR& node) {
    CompileInput in;
    in.node_ = &node;
    return in;
  }
  CompileInput(const CompileInput& o);
  CompileInput(CompileInput&& o) noexcept;
  CompileInput& operator=(const CompileInput& o);
  CompileInput& operator=(CompileInput&& o) noexcept;
  ~CompileInput();

  // The Python object (null for an IR item) and the IR node (null for a
  // Python item).
  PyObject* py() const { return obj_; }
  const brisel::ir::IR* node() const { return node_; }

 private:
  PyObject* obj_ = nullptr;
  const brisel::ir::IR* node_ = nullptr;
};

using CompileInputs = std::vector<CompileInput>;

// Keyword operands in their order: from an IR keyword map or a Python dict.
struct KeywordOperand {
  std::string key;
  CompileInput value;
};
struct KeywordOperands {
  std::vector<KeywordOperand> entries;
  std::size_t size() const { return entries.size(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  const CompileInput* find(std::string_view key) const;
};
KeywordOperands keyword_operands(const brisel::ir::KwMap& map);
// The entries of a dict in its iteration order; a key that is not a str
// fails with the conversion's TypeError.
InputStatus keyword_operands(PyObject* dict, KeywordOperands& out);

// The type name of a Python object (its type's `__name__`), or none with the
// Python error set.
std::optional<std::string> python_type_name(PyObject* obj);

// The items of a Python sequence through its length and integer indexing.
InputStatus sequence_items(PyObject* seq, CompileInputs& out);

// Python: the sequence of the object (an `Op` object's args, else the object
// itself). IR: the elements of an Op, List, Program, Tuple or Set node; none
// for other nodes.
InputStatus elements(const CompileInput& item, CompileInputs& out);
// Element `index`: the Python object's own indexing error; for IR "node is
// not indexable" (TypeError) or "index {} out of range (len {})" (IndexError).
InputStatus element(const CompileInput& item, std::size_t index, CompileInput& out);
bool is_op(const CompileInput& item, brisel::ir::IROpCode code);
// The statements of an `OpBlock` operation, or none for anything else.
std::optional<CompileInputs> block_statements(const CompileInput& item);
// The name an item denotes: a str, an Identifier's "name", a Ref's "ident",
// an Lvalue's "value"; IR String, Identifier and Ref. Failures give none.
std::optional<std::string> name_of(const CompileInput& item);
// The item as text: a Python str (else the conversion's TypeError), or an
// IR String, Identifier or Ref (else TypeError "expected string").
InputStatus as_text(const CompileInput& item, std::string& out);
// The names of an assignment target in order, tuples and lists flattened.
std::vector<std::string> collect_names(const CompileInput& item);
// The name of a Python target object: a str is its own; an Lvalue's
// "value" and a Ref's "ident" must be str (the failing read or the
// conversion's TypeError otherwise); an Identifier's "name"; any other
// object, and an Identifier without a str name, raise TypeError "Cannot
// extract variable name from type: {}".
InputStatus lvalue_name(PyObject* obj, std::string& out);

}  // namespace brisel::kiln::vm
