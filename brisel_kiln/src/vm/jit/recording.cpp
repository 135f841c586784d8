#include "brisel_kiln/src/vm/jit/recording.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "brisel_core/src/hash/code_id.h"
#include "brisel_core/src/jit/jit_state.h"
#include "brisel_core/src/jit/pure_builtins.h"
#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/jit/jit_diagnostics.h"
#include "brisel_kiln/src/vm/jit/loop_traces.h"
#include "brisel_kiln/src/vm/jit/trace_objects.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/small_ints.h"

namespace brisel::kiln::vm {

namespace {

using brisel::jit::TraceOp;
using brisel::jit::TraceOpKind;
using brisel::vm::VMOpCode;

constexpr std::uint8_t byte(VMOpCode op) { return static_cast<std::uint8_t>(op); }

bool is_number(Value v) { return v.is_int() || v.is_float(); }

// The operand stack's value `n` places below the top, or nil.
Value stack_at(const Frame& frame, std::size_t n) {
  const std::size_t height = frame.stack.size();
  return n < height ? frame.stack.data()[height - 1 - n] : Value::nil();
}

// The item at `key` of the exact list behind `object` when the index is an
// Int in range, counted from the front (compiled code leaves on the
// others); else null.
PyObject* list_item(Value object, Value key) {
  PyObject* list = exact_list(object);
  if (!list || !key.is_int()) return nullptr;
  const std::int64_t i = key.as_int();
  if (i < 0 || i >= PyList_GET_SIZE(list)) return nullptr;
  return PyList_GET_ITEM(list, i);
}

// An int that compiled code reads as an Int item: of one digit at most.
bool compact_int(PyObject* item) {
  return item && PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item));
}

// GetItem and SetItem of a float item of an exact list, or of an Int item
// (a read of a compact int; a store of a small int over an item that is
// never freed); a fallback for others.
void record_item(TraceRecorder& rec, const Frame& frame, bool store, std::uint64_t index) {
  PyObject* item = store ? list_item(stack_at(frame, 2), stack_at(frame, 1)) : list_item(stack_at(frame, 1), stack_at(frame, 0));
  if (!store && item && PyFloat_CheckExact(item)) return rec.record_list_item(false, false, index);
  if (!store && compact_int(item)) return rec.record_list_item(false, true, index);
  const Value v = stack_at(frame, 0);
  if (store && item && v.is_float() && PyFloat_CheckExact(item)) return rec.record_list_item(true, false, index);
  if (store && item && v.is_int() && _Py_IsImmortal(item) && small_int_object(v.as_int()) &&
      run_small_int_object(v.as_int()))
    return rec.record_list_item(true, true, index);
  rec.record_fallback(byte(store ? VMOpCode::SetItem : VMOpCode::GetItem), index);
}

// `m.sqrt(x)` with a float x, where m is a scope name the recording loaded
// that holds the math module: SqrtFloat. A fallback for other method calls.
void record_method_call(const CodeObject& code, TraceRecorder& rec, const Frame& frame, std::uint32_t arg,
                        std::uint64_t index) {
  const std::uint32_t argc = arg & 0xFFFF;
  const std::uint32_t name_index = arg >> 16;
  if (argc == 1 && name_index < code.names.size() && code.names[name_index] == "sqrt" &&
      stack_at(frame, 0).is_float()) {
    const Value receiver = stack_at(frame, 1);
    auto named = rec.object_names.find(receiver.bits);
    if (named != rec.object_names.end() && receiver.is_pyobj()) {
      ObjectTable* table = made_object_table();
      PyObject* obj = table ? table->peek(receiver.index()) : nullptr;
      if (obj && gives_math_sqrt(obj)) {
        rec.record_sqrt(named->second, index);
        return;
      }
    }
  }
  rec.record_fallback(byte(VMOpCode::CallMethod), index);
}

// The trace form of a call of a Python callable, by its __qualname__ and
// the argument count.
void record_python_call(VM& vm, TraceRecorder& rec, const Frame& frame, Value callee, std::uint32_t argc,
                        std::uint64_t index) {
  PyObject* obj = value_to_py(callee);
  if (!obj) {
    PyErr_Clear();
    rec.record_fallback(byte(VMOpCode::Call), index);
    return;
  }
  // A declared struct type constructs an instance.
  const bool is_struct_type = vm.struct_type_index.find(obj) != vm.struct_type_index.end();
  PyObject* qualname = is_struct_type ? nullptr : PyObject_GetAttrString(obj, "__qualname__");
  Py_DECREF(obj);
  const char* text = qualname && PyUnicode_Check(qualname) ? PyUnicode_AsUTF8(qualname) : nullptr;
  if (!text) {
    // A callee without a readable name still leaves its result on the
    // stack: the trace cannot follow it.
    PyErr_Clear();
    Py_XDECREF(qualname);
    rec.record_fallback(byte(VMOpCode::Call), index);
    return;
  }
  const std::string_view name(text);
  std::optional<TraceOp> op;
  if (name == "abs" && argc == 1) op = TraceOp::plain(TraceOpKind::AbsInt);
  else if (name == "min" && argc == 2) op = TraceOp::plain(TraceOpKind::MinInt);
  else if (name == "max" && argc == 2) op = TraceOp::plain(TraceOpKind::MaxInt);
  else if (name == "round" && argc == 1) op = TraceOp::plain(TraceOpKind::RoundInt);
  else if (name == "int" && argc == 1) op = TraceOp::plain(TraceOpKind::IntCastInt);
  else if (name == "bool" && argc == 1) op = TraceOp::plain(TraceOpKind::BoolInt);
  else if (name == "float" && argc == 1 && stack_at(frame, 0).is_int()) op = TraceOp::plain(TraceOpKind::IntToFloat);
  else if (name == "float" && argc == 1 && stack_at(frame, 0).is_float()) {
    // The same number: nothing to do.
    Py_DECREF(qualname);
    rec.current->int_only = false;
    return;
  } else if (name == "float" && argc == 0) op = TraceOp::const_float(0.0);
  Py_DECREF(qualname);
  if (op && op->kind != TraceOpKind::AbsInt && op->kind != TraceOpKind::MinInt && op->kind != TraceOpKind::MaxInt &&
      op->kind != TraceOpKind::RoundInt && op->kind != TraceOpKind::IntCastInt && op->kind != TraceOpKind::BoolInt)
    rec.current->int_only = false;
  if (op) rec.push(std::move(*op), index);
  else rec.record_fallback(byte(VMOpCode::Call), index);
}

// Whether the function `id` has compiled code that a loop trace may call:
// a function trace holds no operation with an effect outside its slots, so
// the call is recorded as a pure one even when the function is not
// declared pure.
bool compiled_callable(VM& vm, std::string_view id) {
  std::lock_guard<std::mutex> held(vm.jit_mutex());
  if (!vm.jit_state) return false;
  auto it = vm.jit_state->functions.find(id);
  return it != vm.jit_state->functions.end() && it->second.call.callable_from_traces;
}

void record_call(VM& vm, TraceRecorder& rec, const Frame& frame, std::uint32_t argc, std::uint64_t index) {
  if (frame.stack.size() <= argc) return;  // the call fails
  const Value callee = stack_at(frame, argc);
  if (callee.is_vmfunc()) {
    const FunctionTable* table = vm.function_table.get();
    if (!table || callee.index() >= table->entries.size() || !table->entries[callee.index()].code) return;
    const CodeObject& code = *table->entries[callee.index()].code;
    std::string id = function_hash_id(code);
    const bool callable = code.is_pure || compiled_callable(vm, id);
    rec.record_call(id, argc, callable, index);
    return;
  }
  if (callee.is_pyobj()) {
    // A VMFunction object of this VM calls its code as a function value
    // does (a recursive one calls itself).
    if (PyObject* obj = value_to_py(callee)) {
      VmFunctionTarget target;
      if (is_vmfunction_instance(obj) && !vmfunction_is_foreign(obj)) target = vmfunction_target(obj);
      Py_DECREF(obj);
      if (target.code) {
        std::string id = function_hash_id(*target.code);
        const bool callable = target.code->is_pure || compiled_callable(vm, id);
        rec.record_call(id, argc, callable, index);
        return;
      }
    }
    PyErr_Clear();
    record_python_call(vm, rec, frame, callee, argc, index);
    return;
  }
  rec.record_fallback(byte(VMOpCode::Call), index);
}

// The value the LoadScope at vm.recording_scope_index pushed, on top of
// the frame's stack now.
void record_scope_load(VM& vm, TraceRecorder& rec, const Frame& frame) {
  if (frame.stack.size() == 0) return;
  const Value v = stack_at(frame, 0);
  const std::string& name = *vm.recording_scope_name;
  const std::uint64_t index = vm.recording_scope_index;
  if (v.is_vmfunc()) {
    if (!vm.traced_function) rec.record_name_guard(name, v.bits);
  } else if (v.is_int()) {
    rec.record_load_var(name, v.as_int(), index);
  } else if (v.is_pyobj()) {
    // Nothing on the trace's stack: a later method call may name it.
    rec.object_names.try_emplace(v.bits, name);
  } else {
    rec.record_fallback(byte(VMOpCode::LoadScope), index);
  }
}

void record_scope_store(VM& vm, TraceRecorder& rec, Frame& frame, const CodeObject& code, std::uint32_t arg,
                        std::uint64_t index) {
  if (arg >= code.names.size()) return;  // the store fails
  const Value v = stack_at(frame, 0);
  if (!is_number(v)) {
    rec.record_fallback(byte(VMOpCode::StoreScope), index);
    return;
  }
  const std::string& name = code.names[arg];
  bool has_slot = false;
  std::uint64_t slot = 0;
  if (!code.slotmap.empty()) {
    if (auto it = code.slotmap.find(name); it != code.slotmap.end()) {
      has_slot = true;
      slot = it->second;
    }
  }
  const auto [handled, trace_slot] = rec.record_store_var(name, index, has_slot, slot);
  if (!handled) return;
  // The frame's local of the trace slot holds the value as well: compiled
  // code reads the slot there. (A number holds no reference.)
  // (More slots than the code's: the frame takes the general return, which
  // walks them all; FrameStack::pop_entered.)
  if (trace_slot >= frame.locals.size()) {
    frame.locals.resize(trace_slot + 1, Value::nil());
    frame.hot_caller = false;
  }
  release_owned_value(frame.locals[trace_slot], vm.struct_registry.get());
  frame.locals[trace_slot] = v;
}

// Truth of the values a trace can hold; nothing for others.
std::optional<bool> plain_truth(Value v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_nil()) return false;
  if (v.is_float()) return v.as_double() != 0.0;
  return std::nullopt;
}

bool stop(VM& vm) {
  // A loop whose recording stops gives nothing to run.
  if (vm.trace_recording && !vm.traced_function) settle_loop(vm, vm.recording_loop_start);
  // A recorded function's frame may run hot again (from its next loop turn).
  if (vm.trace_recording && vm.traced_function && std::exchange(vm.recording_unproved_frame, false) &&
      vm.recording_base_frames != 0 && vm.frames.size() >= vm.recording_base_frames) {
    vm.frames[vm.recording_base_frames - 1].heights_unproven = false;
  }
  vm.trace_recording = false;
  vm.traced_function.reset();
  vm.recording_scope_frame = nullptr;
  return false;
}

}  // namespace

void begin_recording(VM& vm) {
  vm.trace_recording = true;
  vm.recording_call_depth = 0;
  vm.recording_base_frames = 0;
  vm.recording_unproved_frame = false;
  vm.recording_scope_frame = nullptr;
}

void abandon_recording(VM& vm) {
  if (vm.trace_recorder) vm.trace_recorder->abandon();
  stop(vm);
}

bool record_instruction(VM& vm, Frame& frame, Instruction ins, std::uint64_t index) {
  TraceRecorder* rec = vm.trace_recorder.get();
  if (!vm.trace_recording || !rec || !rec->current || !frame.code) return stop(vm);
  if (rec->refused) {
    // What is recorded so far holds a fallback: the trace would be refused
    // at its end, so the rest of the turn or call runs unrecorded (a loop is
    // settled, as a refused trace settles it). The recorder keeps what it
    // has until its next recording starts.
    if (vm.trace_enabled) jit_line("Recording stopped at a fallback: not compilable");
    return stop(vm);
  }
  const std::size_t height = vm.frames.size();
  if (vm.recording_base_frames == 0) {
    vm.recording_base_frames = height;
    // The frames a recorded function calls may run in the hot loop
    // (runs_beside_recording), whose return would take the recorded frame
    // up again there, past the recording: its heights count as unproven,
    // which keeps it to the general loop for the rest of its run.
    if (vm.traced_function && !frame.heights_unproven) {
      frame.heights_unproven = true;
      vm.recording_unproved_frame = true;
    }
  }
  if (height < vm.recording_base_frames) {
    // The recorded frame has gone without the recording being finished.
    abandon_recording(vm);
    return false;
  }
  vm.recording_call_depth = height - vm.recording_base_frames;
  if (vm.recording_scope_frame) {
    if (vm.recording_scope_frame == &frame && vm.recording_call_depth == 0 && index == vm.recording_scope_index + 1) {
      record_scope_load(vm, *rec, frame);
    }
    vm.recording_scope_frame = nullptr;
  }
  if (vm.recording_call_depth != 0) return true;
  if (!vm.traced_function && !rec->inner_loops.empty()) {
    switch (rec->inner_loop_step(index)) {
      case brisel::jit::InnerStep::Skip: return true;  // a later turn of an inner loop
      case brisel::jit::InnerStep::Leave: abandon_recording(vm); return false;
      case brisel::jit::InnerStep::Record: break;
    }
  }
  if (!vm.traced_function && rec->loop_header && rec->loop_exit &&
      (index < *rec->loop_header || index >= *rec->loop_exit)) {
    // The loop ended before its turn did: nothing to compile.
    drop_loop_recording(vm);
    return false;
  }

  const CodeObject& code = *frame.code;
  const VMOpCode op = ins.opcode;
  if (rec->pending_nil) {
    // A nil the trace knows goes only to a local.
    if (op != VMOpCode::StoreLocal) {
      abandon_recording(vm);
      return false;
    }
    rec->record_store_nil(ins.arg, index);
    return true;
  }
  switch (op) {
    case VMOpCode::PopBlock:
      if (!vm.traced_function && !frame.blocks.empty()) {
        const LoopBlock& block = frame.blocks.back();
        rec->record_pop_block(block.slot_start, frame.block_saves.size() > block.saved_at);
      }
      return true;
    case VMOpCode::LoadScope:
      if (ins.arg < code.names.size()) {
        vm.recording_scope_frame = &frame;
        vm.recording_scope_index = index;
        vm.recording_scope_name = &code.names[ins.arg];
      }
      return true;
    case VMOpCode::StoreScope:
      record_scope_store(vm, *rec, frame, code, ins.arg, index);
      return true;
    case VMOpCode::ForRangeInt:
      // Its handler records it.
      return true;
    case VMOpCode::GetItem:
    case VMOpCode::SetItem:
      if (op == VMOpCode::GetItem && ins.arg != 0) break;
      if (rec->current->ops.size() >= rec->max_ops) break;  // record_opcode ends the recording
      record_item(*rec, frame, op == VMOpCode::SetItem, index);
      return true;
    case VMOpCode::CallMethod:
      if (rec->current->ops.size() >= rec->max_ops) break;
      record_method_call(code, *rec, frame, ins.arg, index);
      return true;
    case VMOpCode::ToBool: {
      // A Bool (a comparison's 0 or 1 in the trace) stays as it is; an Int
      // becomes 0 or 1, a float its test against zero (true for NaN, as
      // its truth).
      if (frame.stack.size() == 0 || rec->current->ops.size() >= rec->max_ops) break;
      const Value v = stack_at(frame, 0);
      if (v.is_bool()) return true;
      if (v.is_int()) {
        rec->push(TraceOp::plain(TraceOpKind::BoolInt), index);
        return true;
      }
      if (!v.is_float()) break;
      rec->record_const_float(0.0, index);
      rec->push(TraceOp::plain(TraceOpKind::NeFloat), index);
      return true;
    }
    case VMOpCode::JumpIfFalseOrPop:
    case VMOpCode::JumpIfTrueOrPop: {
      // The left side of a short-circuit `and` or `or`: a guard of the way
      // it went. When it decides, the value stays for the test after the
      // right side (which the jump passes by); else it is dropped and the
      // right side decides. A failed guard leaves the trace, and the
      // interpreter takes the other way.
      if (frame.stack.size() == 0 || rec->current->ops.size() >= rec->max_ops) break;
      // The guards test an integer word: a Bool or an Int (ToBool made it).
      const Value v = stack_at(frame, 0);
      if (!v.is_bool() && !v.is_int()) break;
      const std::optional<bool> truth = plain_truth(v);
      if (!truth) break;
      const bool if_false = op == VMOpCode::JumpIfFalseOrPop;
      const bool taken = *truth != if_false;
      if (taken) {
        rec->push(TraceOp::plain(*truth ? TraceOpKind::GuardTrue : TraceOpKind::GuardFalse),
                  ins.arg == 0 ? 0 : ins.arg - 1);
      } else {
        rec->record_branch_guard(*truth, false, index);
      }
      return true;
    }
    case VMOpCode::Div:
    case VMOpCode::FloorDiv: {
      if (frame.stack.size() < 2) break;
      const Value a = stack_at(frame, 1), b = stack_at(frame, 0);
      if (!is_number(a) && !a.is_bool()) break;
      if (!is_number(b) && !b.is_bool()) break;
      if (!rec->record_division(op == VMOpCode::FloorDiv, !a.is_float(), !b.is_float(), index)) return stop(vm);
      return true;
    }
    case VMOpCode::Add: case VMOpCode::Sub: case VMOpCode::Mul:
    case VMOpCode::Eq: case VMOpCode::Ne: case VMOpCode::Lt: case VMOpCode::Le:
    case VMOpCode::Gt: case VMOpCode::Ge: {
      // An Int with a float: the Int is converted, as the interpreter does.
      if (frame.stack.size() < 2) break;
      const Value a = stack_at(frame, 1), b = stack_at(frame, 0);
      const bool a_int = a.is_int() || a.is_bool(), b_int = b.is_int() || b.is_bool();
      if (!((a_int && b.is_float()) || (a.is_float() && b_int))) break;
      if (!rec->record_mixed_float(byte(op), a_int, index)) return stop(vm);
      return true;
    }
    case VMOpCode::LoadLocal:
      if (!vm.traced_function && ins.arg < frame.locals.size() && exact_list(frame.locals[ins.arg])) {
        rec->record_load_list(ins.arg, index);
        return true;
      }
      if (!vm.traced_function && ins.arg < frame.locals.size() && frame.locals[ins.arg].is_vmfunc()) {
        auto& slots = rec->current->function_slots;
        bool listed = false;
        for (const auto& f : slots) listed = listed || f.slot == ins.arg;
        if (!listed) slots.push_back({ins.arg, frame.locals[ins.arg].bits});
        return true;
      }
      break;
    default:
      break;
  }

  // The operand that decides the form: the right operand of an operator,
  // the loaded local.
  bool is_int = true;
  switch (op) {
    case VMOpCode::Add: case VMOpCode::Sub: case VMOpCode::Mul: case VMOpCode::Mod:
    case VMOpCode::Eq: case VMOpCode::Ne: case VMOpCode::Lt: case VMOpCode::Le:
    case VMOpCode::Gt: case VMOpCode::Ge: case VMOpCode::Div: case VMOpCode::Neg: {
      if (frame.stack.size() == 0) break;
      const Value v = stack_at(frame, 0);
      if (v.is_float()) is_int = false;
      else if (!v.is_int() && !v.is_bool()) { abandon_recording(vm); return false; }
      break;
    }
    case VMOpCode::LoadLocal: {
      if (ins.arg >= frame.locals.size()) break;
      const Value v = frame.locals[ins.arg];
      if (v.is_float()) {
        is_int = false;
      } else if (v.is_bool()) {
        // Compiled code would give it back as an Int.
        rec->record_fallback(byte(op), index);
        return true;
      } else if (v.is_nil() && !vm.traced_function && rec->record_nil_load(ins.arg)) {
        return true;
      } else if (!v.is_int()) {
        abandon_recording(vm);
        return false;
      }
      break;
    }
    case VMOpCode::StoreLocal:
      if (!is_number(stack_at(frame, 0))) {
        rec->record_fallback(byte(op), index);
        return true;
      }
      break;
    case VMOpCode::Return:
      if (vm.traced_function && !is_number(stack_at(frame, 0))) rec->record_fallback(byte(op), index);
      if (vm.traced_function) vm.traced_returns_float = stack_at(frame, 0).is_float();
      break;
    default:
      break;
  }

  if (!rec->record_opcode(byte(op), ins.arg, is_int, index)) return stop(vm);

  switch (op) {
    case VMOpCode::LoadConst: {
      const Value c = ins.arg < code.constants.size() ? code.constants[ins.arg] : Value::nil();
      if (c.is_int()) rec->record_const_int(c.as_int(), index);
      else if (c.is_bool()) rec->record_const_int(c.as_bool() ? 1 : 0, index);
      else if (c.is_float()) rec->record_const_float(c.as_double(), index);
      else rec->record_const_int(0, index);
      break;
    }
    case VMOpCode::Jump: {
      // A break out of a while loop inside the recorded one, in that
      // loop's first turn: the jump goes to the instruction after the
      // loop's back edge, a Jump to the loop's head between the recorded
      // loop's head and here.
      const std::uint64_t target = ins.arg;
      if (vm.traced_function || !rec->loop_header || target <= index || target > code.bytecode.size()) break;
      const Instruction back = code.bytecode[target - 1];
      if (back.opcode != VMOpCode::Jump || back.arg > index || back.arg <= *rec->loop_header) break;
      if (rec->break_joins_later(index)) break;
      if (retry_loop_recording(vm)) return false;
      break;
    }
    case VMOpCode::LoadGlobal:
      if (ins.arg < code.names.size() && !brisel::jit::is_jit_pure_builtin(code.names[ins.arg])) {
        rec->record_fallback(byte(op), index);
      }
      break;
    case VMOpCode::JumpIfFalse:
    case VMOpCode::JumpIfTrue: {
      const std::optional<bool> truth = plain_truth(stack_at(frame, 0));
      if (!truth) {
        rec->record_fallback(byte(op), index);
        break;
      }
      const bool if_false = op == VMOpCode::JumpIfFalse;
      const bool taken = *truth != if_false;
      // A while loop inside the recorded one that this turn does not enter
      // (its test jumps past its back edge, a Jump to its head): the trace
      // would leave at every turn that enters it. Another turn is recorded
      // instead, as after a break in an inner loop's first turn.
      if (taken && !vm.traced_function && rec->loop_header && ins.arg > index + 1 && ins.arg <= code.bytecode.size()) {
        const Instruction back = code.bytecode[ins.arg - 1];
        if (back.opcode == VMOpCode::Jump && back.arg <= index && back.arg > *rec->loop_header &&
            retry_loop_recording(vm))
          return false;
      }
      // The way not taken, when it begins with a jump.
      std::optional<std::uint64_t> untaken_jump;
      const std::uint64_t untaken = taken ? index + 1 : ins.arg;
      if (untaken < code.bytecode.size() && code.bytecode[untaken].opcode == VMOpCode::Jump)
        untaken_jump = code.bytecode[untaken].arg;
      rec->record_branch(taken, if_false, index, ins.arg, untaken_jump);
      break;
    }
    case VMOpCode::Call:
      record_call(vm, *rec, frame, ins.arg, index);
      break;
    default:
      break;
  }
  return true;
}

std::shared_ptr<const brisel::jit::CalleeSummary> code_summary(const CodeObject& code) {
  using brisel::jit::CalleeConstant;
  auto s = std::make_shared<brisel::jit::CalleeSummary>();
  s->bytecode = code.bytecode;
  for (const Value c : code.constants) {
    CalleeConstant k;
    if (c.is_int()) k = {CalleeConstant::Kind::Int, c.as_int()};
    else if (c.is_float()) k = {CalleeConstant::Kind::Float, static_cast<std::int64_t>(c.bits)};
    s->constants.push_back(k);
  }
  s->names = code.names;
  s->param_count = code.nargs;
  s->local_count = code.nlocals;
  s->inlinable = code.is_pure;
  return s;
}

std::string function_hash_id(const CodeObject& code) {
  brisel::hash::FunctionHashBuilder b;
  for (const Instruction& ins : code.bytecode) b.add_instruction(static_cast<std::uint8_t>(ins.opcode), ins.arg);
  return b.finish(code.name, code.nargs);
}

}  // namespace brisel::kiln::vm
