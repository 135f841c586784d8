// The out-of-line work of the object opcodes (core/cases/objects.inc): attribute
// access on the values the VM owns, slices, declarations of structs, traits,
// enums and unions, struct construction at call sites and method calls.
//
// Ownership: a function that "takes" a value releases it or passes it on,
// on success and failure alike; borrowed values stay with the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/ops/calls.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct StructType;

// "'{type}' has no attribute '{name}'" with a did-you-mean hint drawn from
// the type's fields, methods and static methods.
std::string struct_attribute_error(const StructType& type, std::string_view name);

// `message` with a did-you-mean hint drawn from dir(obj), written once with
// the "AttributeError: " prefix; unchanged when nothing is close enough.
std::string attribute_error_with_suggestion(PyObject* obj, std::string_view name, std::string_view message);

// GetAttr: takes `object`; the attribute's value (owned).
HostResult<Value> get_attr(VM& vm, const Host& host, Value object, std::string_view name);
// SetAttr: takes `object` and `value`.
HostResult<void> set_attr(VM& vm, const Host& host, Value object, std::string_view name, Value value);
// GetItem in slice form: object[slice(start, stop, step)]; takes all four.
HostResult<Value> get_slice(const Host& host, Value object, Value start, Value stop, Value step);

// Takes the top n values of the running frame's operand stack, deepest
// first (the declarations' default field values).
using TakeValues = std::function<std::vector<Value>(std::size_t n)>;

// The function object of one method, closing over `frame` as MakeFunction
// does; a new reference, or null with a Python error set. Installed by the
// module that owns function values.
using MethodFunctionMaker = PyObject* (*)(VM& vm, Frame& frame, const Host& host, PyObject* code);
void install_method_function_maker(MethodFunctionMaker maker);

// The declaration opcodes; `constant` is the declaration constant (borrowed).
HostResult<void> make_struct(VM& vm, Frame& frame, const Host& host, Value constant, const TakeValues& take);
HostResult<void> make_trait(VM& vm, Frame& frame, const Host& host, Value constant, const TakeValues& take);
HostResult<void> make_enum(VM& vm, const Host& host, Value constant);
HostResult<void> make_union(VM& vm, Frame& frame, const Host& host, Value constant);

// What a call of a struct type leaves: the instance to push, or the
// initialiser's frame pushed on vm.frames to run next (the instance then
// already sits on the caller's stack, through `push`).
struct StructCall {
  Value instance = Value::nil();
  bool init_entered = false;
};

// A struct type's id when `callee` is a struct type object of this VM.
std::optional<std::uint32_t> struct_type_of_callee(const VM& vm, Value callee);
// struct_type_of_callee for a call that gives the callee up whatever it
// makes of it: a struct type's handle is taken with the look-up, under one
// lock of the table, and *taken is then the type object (a reference the
// caller drops); null *taken: the callee word is still the caller's.
std::optional<std::uint32_t> take_struct_type_of_callee(const VM& vm, Value callee, PyObject** taken);
// The callee's reference after such a call: `taken`, or else the word.
void drop_struct_callee(PyObject* taken, Value callee);

// The error text of a struct instance that memory cannot hold.
inline constexpr const char* kNoMemoryForInstance = "cannot allocate memory for a struct instance";

// The positional words of a struct call, copied from the argc words at
// `args` (not taken); nothing when memory cannot hold them.
std::optional<std::vector<Value>> struct_call_fields(StructRegistry* registry, const Value* args,
                                                     std::size_t argc) noexcept;
// When it gives nothing: releases those argc words and the callee (as
// drop_struct_callee) and gives the MemoryError. Out of line, so that the
// interpreter loops carry none of it.
[[gnu::cold]] VMError struct_call_without_memory(StructRegistry* registry, const Value* args, std::size_t argc,
                                                 PyObject* taken, Value callee);

// Calls the struct type `type_id`: takes `args` (positional) and
// `kw_values`; `kw_names` (borrowed, may be null) is the tuple of keyword
// names. `call_start` is the source position of the call for the call stack.
HostResult<StructCall> call_struct_type(VM& vm, std::uint32_t type_id, std::vector<Value> args,
                                        std::vector<Value> kw_values, PyObject* kw_names,
                                        const std::function<void(Value)>& push);

// The instance of a call of the struct type `type_id` that gives every
// field positionally, the values at `args` already of their declared
// primitive types, when the type has no initialiser: made at once from the
// words (taken), nothing calling out. Nothing (the words untouched) when
// the general call must decide.
std::optional<Value> construct_exact_struct(VM& vm, std::uint32_t type_id, const Value* args, std::size_t argc);

// The frame's super proxy for `instance` (borrowed): the methods after
// `owner` (or after the instance's own type) in its resolution order.
HostResult<void> install_super_proxy(VM& vm, Value instance, std::optional<std::string_view> owner, Frame& frame);

// The type that supplies the method function `fn` to `instance` (borrowed):
// the last type of its resolution order whose method table holds that very
// function (an inherited method is its base's own function). None when no
// type holds it or the instance is no struct of this VM's types.
std::optional<std::string> method_supplier(VM& vm, Value instance, PyObject* fn);

// The super proxy of the method frame just entered on top of vm.frames, when
// its code names `super`: made for its receiver (slot 0) and `owner`, or the
// type that supplies `fn` when no owner is given. On failure the frame and
// its call-stack record are taken off again.
HostResult<void> equip_method_frame(VM& vm, PyObject* fn, std::optional<std::string> owner);

// CallMethod: takes `receiver` and `args`. A method of a struct that is a
// function object enters its frame on vm.frames when `may_enter` (the
// result then comes with its return; the arguments are bound as the general
// binder binds them); everything else answers with the call's result
// (owned).
CallResult call_method(VM& vm, Value receiver, std::string_view name, std::span<const Value> args, bool may_enter);
inline CallResult call_method(VM& vm, Value receiver, std::string_view name, std::initializer_list<Value> args,
                              bool may_enter) {
  return call_method(vm, receiver, name, std::span<const Value>(args.begin(), args.size()), may_enter);
}

// CallMethod's commonest builtin calls, dict.get on an exact dict and
// list.append on an exact list, answered as call_method answers them but
// with the receiver and the key borrowed from the table rather than taken
// out of it. `operands` is the receiver, then the `argc` arguments. An
// answer takes them all; nullopt (another receiver, name or key) leaves
// them with the caller.
std::optional<HostResult<Value>> call_method_fast(std::string_view name, const Value* operands, std::size_t argc);
// The same with the operands borrowed: the caller keeps them, answer or not.
std::optional<HostResult<Value>> call_method_borrowing(std::string_view name, const Value* operands, std::size_t argc);
// A method of an exact builtin str, list, dict, tuple or set by the name a
// call site gives: the call call_method makes, with the type's method
// descriptor kept per type and name instead of looked up by the name's
// object at every call. The receiver and `args` taken; nullopt (another
// receiver, a name the descriptors do not answer, or append and get, which
// call_method answers itself) leaves them with the caller.
std::optional<HostResult<Value>> call_builtin_method_cached(Value receiver, std::string_view name,
                                                           std::span<const Value> args);
// `receiver.sqrt(arg)` where the receiver (borrowed) is a namespace whose
// sqrt is the math module's and `arg` a number that is not negative: true
// with the root in `*out`. False, with nothing done, where the call must
// decide (it reports a negative number's error).
bool math_sqrt_borrowed(Value receiver, Value arg, Value* out);

struct FunctionEntry;
class CodeObject;
// The function-table entry that CallMethod of name `name_index` of `code`
// on the struct word `receiver` enters, the receiver bound first, when the
// member is a method (not a field, nor a static method) whose function runs
// without a variadic parameter; null when the general path must decide.
// The receiver is only read. The code's method hint for the name (when the
// code has hints) is checked and taken first, and a lookup that finds an
// entry leaves it there.
const FunctionEntry* struct_method_entry(const VM& vm, Value receiver, const CodeObject& code,
                                         std::uint32_t name_index);

}  // namespace brisel::kiln::vm
