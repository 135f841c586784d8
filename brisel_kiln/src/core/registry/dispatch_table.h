// The executor's one handler table and the map from opcode numbers to it.
//
// `handler_rows()` lists, in dispatch order, every opcode the dispatcher
// knows with its handler and the operand count below which it answers "not
// handled" (the fallback road through `internals` then runs). A handler
// still null is not built: its opcode takes the fallback road. To give an
// opcode its handler, declare it in handlers.h and put it in its row.
//
// The numbers come from the package's enumeration at run time, so a
// Registry builds a DispatchMap from its RegistryOpCodes: one slot per
// number, the earliest row winning when two names share a number.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "brisel_kiln/src/core/registry/opcode_table.h"

namespace brisel::kiln::core::registry {

struct Registry;

// A built-in handler: the registry and the Op's raw argument tuple.
using Handler = PyObject* (*)(const Registry& r, PyObject* args);
// The direct path of a two-operand node without keywords: both operands
// evaluated.
using DirectFn = PyObject* (*)(const Registry& r, PyObject* a, PyObject* b);
// CALL, taken before the dispatcher: the raw tuple and the Op itself.
using CallFn = PyObject* (*)(const Registry& r, PyObject* args, PyObject* op);

struct HandlerRow {
  OpName op;
  std::uint8_t min_args;  // fewer operands: not handled
  Handler handler;        // null: not built yet
};

struct DirectRow {
  OpName op;
  DirectFn fn;  // null: not built yet
};

// The dispatcher's rows in comparison order.
std::span<const HandlerRow> handler_rows();
// The direct path's rows in test order.
std::span<const DirectRow> direct_rows();
// The CALL handler, or null while it is not built.
CallFn call_handler();

// The first row's handler for `op` (null when none or not built).
Handler handler_of(OpName op);

struct Slot {
  Handler handler = nullptr;
  DirectFn direct = nullptr;
  std::uint8_t min_args = 0;
  bool call = false;
};

class DispatchMap {
 public:
  void build(const RegistryOpCodes& opcodes);
  // The slot of `ident`, or null when no row names it.
  const Slot* find(std::int32_t ident) const {
    if (dense_) {
      std::int64_t i = static_cast<std::int64_t>(ident) - base_;
      if (i < 0 || i >= static_cast<std::int64_t>(slots_.size())) return nullptr;
      const Slot& s = slots_[static_cast<std::size_t>(i)];
      return s.handler || s.direct || s.call ? &s : nullptr;
    }
    auto it = sparse_.find(ident);
    return it == sparse_.end() ? nullptr : &it->second;
  }

 private:
  Slot& at(std::int32_t ident);
  bool dense_ = false;
  std::int32_t base_ = 0;
  std::vector<Slot> slots_;
  std::unordered_map<std::int32_t, Slot> sparse_;
};

}  // namespace brisel::kiln::core::registry
