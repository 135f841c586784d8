// Function and Lambda: the callable objects of the tree-walking executor.
// Each holds its parameter descriptors, its body (an IR node), the Registry
// that runs the body and the closure scope its context captured when the
// object was made; calling one runs call_function_object (call_path.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
typedef int (*visitproc)(PyObject*, void*);

namespace brisel::kiln::core::function {

PyTypeObject* type_object_Function();
PyTypeObject* type_object_Lambda();

// All references owned; `closure_scope` is null only after cycle clearing.
struct FunctionState {
  std::string name;
  std::string jit_func_id;  // "func_{name}_{id of params}"
  PyObject* params = nullptr;
  PyObject* body = nullptr;
  PyObject* registry = nullptr;
  PyObject* closure_scope = nullptr;

  FunctionState() = default;
  FunctionState(FunctionState&& o) noexcept;
  FunctionState& operator=(FunctionState&&) = delete;
  ~FunctionState();
  int traverse(visitproc visit, void* arg) const;
  void clear();
};

struct LambdaState {
  std::string jit_func_id;  // "lambda_{id of body}"
  PyObject* body = nullptr;
  PyObject* registry = nullptr;
  PyObject* params = nullptr;
  PyObject* closure_scope = nullptr;
  // The captured bindings pickle can serialise, or null when none.
  PyObject* closure_values = nullptr;
  // The scope frame where a let-rec assignment bound the lambda; 0 before.
  std::uint64_t letrec_frame_token = 0;

  LambdaState() = default;
  LambdaState(LambdaState&& o) noexcept;
  LambdaState& operator=(LambdaState&&) = delete;
  ~LambdaState();
  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// Calls `f` with `args` and `kwargs` (null or a dict): a Function or Lambda
// of exactly those classes through its own call slot, anything else through
// PyObject_Call.
PyObject* call_executor_function(PyObject* f, PyObject* args, PyObject* kwargs);

// Exactly the class or a subclass.
bool is_function(PyObject* obj);
bool is_lambda(PyObject* obj);

// The let-rec fields of a Lambda (the caller checked is_lambda): its frame
// token, setting it under the exclusive borrow, and its closure scope (a
// new reference). Failures leave the Python error set.
std::optional<std::uint64_t> lambda_frame_token(PyObject* lambda);
bool set_lambda_frame_token(PyObject* lambda, std::uint64_t token);
PyObject* lambda_closure_scope(PyObject* lambda);

// Adds Function and Lambda to the module, then the pickling functions
// (pickling.h). -1 with the error set.
int register_function_module(PyObject* module);

}  // namespace brisel::kiln::core::function
