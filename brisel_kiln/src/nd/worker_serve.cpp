/*
 * Turns length-framed requests into framed replies, running each task on an executor built for it
 * alone. The loop reads a head, checks the length, reads and decodes the payload, and hands a task
 * to a runner that defines structs, builds the function, binds names, applies it and freezes the
 * result. Failures inside a task travel up as text and become an Err reply, while failures of the
 * descriptors end the loop with 1. Values cross between VM words and Python objects several times,
 * so the helpers are strict about who releases which reference.
 */
#include "brisel_kiln/src/nd/worker_serve.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/ir/binary.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/freeze/vm_values.h"
#include "brisel_kiln/src/pipeline/compile.h"
#include "brisel_kiln/src/pipeline/executor.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/host/vm_host.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value_context.h"

namespace brisel::kiln::nd {
namespace worker_serve_detail {

using pipeline::PipelineExecutor;
using value::Value;

// The text of the pending Python error (cleared), for an Err reply.
std::string python_error_text() { return vm::take_python_error_text("RuntimeError: unknown error"); }

// The lambda an encoded definition ([body, parameter list]) came from.
Result<ir::IR, std::string> lambda_of(const std::vector<std::uint8_t>& encoded) {
  encoding::Decoder d(encoded);
  auto parts = ir::deserialize_ir_binary_seq(d);
  if (!parts) return unexpected("undecodable function body: " + parts.error().message());
  if (parts->size() != 2) return unexpected(std::string("undecodable function body: not [body, parameters]"));
  ir::Nodes args;
  // The encoded pair is [body, parameters] but the lambda node is built as [parameters, body], so
  // the two parts are swapped here.
  args.push_back(std::move((*parts)[1]));
  args.push_back(std::move((*parts)[0]));
  return ir::IR(ir::Op(ir::IROpCode::OpLambda, std::move(args)));
}

// The function of an encoded definition as a Python object (a VMFunction
// of this task's VM; new reference).
Result<PyObject*, std::string> make_function(PipelineExecutor& ex, const std::vector<std::uint8_t>& encoded) {
  BRISEL_TRY(lambda, lambda_of(encoded));
  ir::Nodes items;
  items.push_back(std::move(lambda));
  const ir::IR program(ir::Program{std::move(items)});
  auto code = pipeline::compile_pipeline_ir(program);
  if (!code) return unexpected("compilation error: " + code.error());
  // The program's only item is the lambda, so running it yields the function as a value without
  // calling it.
  auto made = pipeline::run_on_vm(ex, std::move(*code));
  if (!made) return unexpected(std::move(made.error()));
  PyObject* fn = nullptr;
  {
    vm::PublishTables publish(ex.tables());
    fn = vm::value_to_py(*made);
  }
  // The run's result is released whether or not the conversion worked, which is why the null check
  // on `fn` comes after it.
  pipeline::release_result(ex, *made);
  if (!fn) return unexpected(python_error_text());
  return fn;
}

// Binds `name` in the task's globals to a new value (the one it replaces is
// released).
Result<void, std::string> bind_global(PipelineExecutor& ex, const std::string& name, Value v) {
  vm::StructRegistry* registry = ex.vm.struct_registry.get();
  auto replaced = ex.host->globals->insert(name, v);
  // This function owns `v` from the call on: a failed insert releases it here, so callers must not
  // release it again.
  if (!replaced) {
    vm::release_global_value(v, registry);
    return unexpected("cannot bind '" + name + "': globals are in use");
  }
  // The inner value is empty when the name was not bound before, and then there is nothing to
  // release.
  if (*replaced) vm::release_global_value(**replaced, registry);
  return {};
}

// A struct type of the task: registered with its fields and methods, and
// bound under its name as the program's definition would be.
Result<void, std::string> define_struct(PipelineExecutor& ex, const StructDef& def) {
  vm::StructRegistry& registry = *ex.vm.struct_registry;
  vm::StructType type;
  type.name = def.name;
  type.mro = {def.name};
  for (const auto& f : def.fields) {
    std::optional<brisel::vm::TypeSpec> spec;
    // A field of type any is registered without a spec; the type object built below turns the
    // missing spec back into any.
    if (!f.type.is_any()) spec = f.type;
    type.fields.push_back(vm::FieldDef{f.name, std::move(spec), freeze::thaw_to_vm_value(f.default_value), f.has_default});
  }
  for (const auto& m : def.methods) {
    auto fn = make_function(ex, m.body);
    if (!fn) {
      // The type is not registered yet at this point, so the thawed defaults have to be released
      // by hand.
      for (auto& f : type.fields) vm::release_owned_value(f.default_value, &registry);
      return unexpected(std::move(fn.error()));
    }
    (m.is_static ? type.static_methods : type.methods).insert(m.name, *fn);
  }
  const std::uint32_t id = registry.register_type(std::move(type));
  // `type` has been moved from, so everything below reads the registry's own entry.
  const vm::StructType& t = *registry.type(id);
  vm::StructTypeState state;
  state.name = t.name;
  for (const auto& f : t.fields) {
    state.field_names.push_back(f.name);
    // A field without a default still adds a reference to None, which keeps `defaults` the same
    // length as `field_names` and `field_types`.
    PyObject* dflt = f.has_default ? vm::value_to_py(f.default_value) : Py_NewRef(Py_None);
    if (!dflt) return unexpected(python_error_text());
    state.defaults.push_back(dflt);
    state.field_types.push_back(f.type ? *f.type : brisel::vm::TypeSpec::any());
  }
  vm::copy_method_map(t.methods, state.methods);
  vm::copy_method_map(t.static_methods, state.static_methods);
  state.mro = t.mro;
  PyObject* obj = vm::make_struct_type(std::move(state));
  if (!obj) return unexpected(python_error_text());
  ex.vm.struct_type_index[obj] = id;
  auto handle = vm::object_table().insert(obj);
  if (!handle) {
    Py_DECREF(obj);
    return unexpected(handle.error().message);
  }
  return bind_global(ex, def.name, Value::pyobj(*handle));
}

// The element's result, the function applied as the parent's thread mode
// applies it.
Result<PyObject*, std::string> apply(PipelineExecutor& ex, const WorkerTask& task, PyObject* fn) {
  PyObject* seed = vm::value_to_py_taking(freeze::thaw_to_vm_value(task.seed));
  if (!seed) return unexpected(python_error_text());
  std::shared_ptr<vm::Globals> own = vm::take_current_globals();
  vm::set_current_globals(ex.host->globals);
  // One parameter selects the map and any other count the recursion: ["n"] maps, ["n", "rec"]
  // recurses.
  auto r = task.params.size() == 1 ? vm::standalone_nd_map(*ex.host, seed, fn)
                                   : vm::standalone_nd_recursion(*ex.host, seed, fn);
  // The caller's globals go back before the outcome is looked at, so a failed call restores them
  // too.
  vm::set_current_globals(std::move(own));
  Py_DECREF(seed);
  if (!r) return unexpected(r.error().display());
  return *r;
}

// Struct types come first because thawed values may need them. The function is built before the
// names are bound but applied only afterwards, and from its creation on each exit has to drop
// `fn`.
Result<FrozenValue, std::string> run_on(PipelineExecutor& ex, const WorkerTask& task) {
  for (const auto& def : task.structs) BRISEL_TRY_VOID(define_struct(ex, def));
  BRISEL_TRY(fn, make_function(ex, task.body));
  // The globals first, the captures over them: a capture is what the
  // function's own scope saw under that name.
  for (const auto* named : {&task.globals, &task.captures}) {
    // If a global x is 1 and a capture x is 2, the second pass replaces and releases the 1, and
    // the function sees 2.
    for (const auto& [name, frozen] : *named) {
      auto bound = bind_global(ex, name, freeze::thaw_to_vm_value(frozen));
      if (!bound) {
        Py_DECREF(fn);
        return unexpected(std::move(bound.error()));
      }
    }
  }
  auto result = apply(ex, task, fn);
  Py_DECREF(fn);
  if (!result) return unexpected(std::move(result.error()));
  auto word = vm::value_from_py(*result);
  Py_DECREF(*result);
  if (!word) {
    // The failure is reported as text, so the pending Python error must not leak into the next
    // task.
    PyErr_Clear();
    return unexpected(std::string("the result has no frozen form"));
  }
  auto frozen = freeze::freeze_vm_value(*word);
  // Freezing does not consume the word, so it is released on success and failure alike before the
  // outcome is checked.
  vm::release_owned_value(*word, ex.vm.struct_registry.get());
  if (!frozen) return unexpected(std::string("the result has no frozen form"));
  return std::move(*frozen);
}

// Loops because one read may return fewer bytes than asked for, and retries when a signal
// interrupts it. `clean_end` is set only if the input ended before the first byte: an end after 2
// of 4 bytes leaves it false.
bool read_exact(int fd, std::uint8_t* to, std::size_t n, bool& clean_end) {
  std::size_t got = 0;
  clean_end = false;
  while (got < n) {
    const ssize_t r = ::read(fd, to + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      clean_end = r == 0 && got == 0;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A payload of `n` bytes read in bounded steps: the buffer grows with what
// arrives, never ahead of it by more than one step.
bool read_payload(int fd, std::size_t n, std::vector<std::uint8_t>& payload) {
  constexpr std::size_t kStep = 1u << 20;
  payload.clear();
  // Not passed on to the caller: an end exactly between two steps would look clean here, yet it
  // still cuts the request short.
  bool clean_end = false;
  while (payload.size() < n) {
    const std::size_t got = payload.size();
    // With n at 2.5 MiB the steps are 1 MiB, 1 MiB and 0.5 MiB.
    const std::size_t step = std::min(kStep, n - got);
    payload.resize(got + step);
    if (!read_exact(fd, payload.data() + got, step, clean_end)) return false;
  }
  return true;
}

// Reads and drops `n` bytes through a fixed 64 KiB buffer; 64 MiB plus one byte takes 1025 steps,
// the last of a single byte.
bool skip_exact(int fd, std::size_t n) {
  std::uint8_t sink[1u << 16];
  bool clean_end = false;
  while (n > 0) {
    const std::size_t step = std::min(n, sizeof sink);
    if (!read_exact(fd, sink, step, clean_end)) return false;
    n -= step;
  }
  return true;
}

std::string oversized_request_text(std::uint32_t n) {
  return "undecodable request: the request is too large (" + std::to_string(n) + " bytes; at most " +
         std::to_string(kMaxWorkerMessage) + ")";
}

// Continues after short writes and interrupted calls. A write of zero bytes counts as failure, so
// the loop cannot spin without progress.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<std::size_t>(w);
  }
  return true;
}

bool send_reply(int fd, const WorkerReply& reply) {
  std::vector<std::uint8_t> payload;
  encode_reply(reply, payload);
  // The limit applies to the payload alone, without the 4 length bytes. An oversized result is
  // swapped for a short error, so the request still gets its one reply.
  if (payload.size() > kMaxWorkerMessage) {
    payload.clear();
    encode_reply(ReplyErr{"the result is too large to send"}, payload);
  }
  return write_all(fd, frame_of(payload));
}

}  // namespace worker_serve_detail

Result<FrozenValue, std::string> run_worker_task(const WorkerTask& task) {
  using namespace worker_serve_detail;
  std::unique_ptr<PipelineExecutor> ex = pipeline::make_executor(false, 100);
  vm::current_tables().structs = ex->vm.struct_registry.get();
  BRISEL_TRY_VOID(pipeline::init_host(*ex));
  Result<FrozenValue, std::string> out = unexpected(std::string());
  {
    vm::PublishTables publish(ex->tables());
    out = run_on(*ex, task);
  }
  // The executor goes only after its tables are no longer published, and the deferred work is
  // drained once it is gone. `out` is declared outside the scope to outlive both.
  ex.reset();
  bind::drain_deferred();
  return out;
}

int serve_worker() {
  using namespace worker_serve_detail;
  // Replies go to the descriptor standard output was; standard output
  // itself now writes to standard error.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // The duplicate has to exist before descriptor 1 is redirected, or the reply stream would be
  // lost. It is close-on-exec, so programs started by a task do not inherit it.
  if (out < 0 || ::dup2(2, 1) < 0) return 1;
  return serve_requests(0, out);
}

int serve_requests(int in, int out) {
  using namespace worker_serve_detail;
  std::uint8_t head[4];
  std::vector<std::uint8_t> payload;
  for (;;) {
    bool clean_end = false;
    if (!read_exact(in, head, 4, clean_end)) return clean_end ? 0 : 1;
    // The lowest byte comes first: 05 01 00 00 gives 5 + 256 = 261. Each byte is widened to
    // unsigned before shifting, so a high last byte cannot overflow a signed int.
    const std::uint32_t n = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                            static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    // A length of exactly kMaxWorkerMessage is still accepted. A length of zero reads nothing and
    // leaves the verdict to the decoder.
    if (n > kMaxWorkerMessage) {
      // Answered at once, then passed over without being kept, so that a
      // parent that meant it stays in step and junk costs no memory.
      if (!send_reply(out, ReplyErr{oversized_request_text(n)})) return 1;
      if (!skip_exact(in, n)) return 1;
      continue;
    }
    if (!read_payload(in, n, payload)) {
      (void)send_reply(out, ReplyErr{"undecodable request: the input ended inside the request"});
      return 1;
    }
    auto request = decode_request(payload);
    if (!request) {
      // Still one reply per request, so that the parent stays in step.
      if (!send_reply(out, ReplyErr{"undecodable request: " + request.error().message})) return 1;
      continue;
    }
    // Shutdown is the one decoded request that gets no reply.
    if (std::holds_alternative<RequestShutdown>(*request)) return 0;
    // With Shutdown gone, only a task or a ping remains, so Pong stands unless a task overwrites
    // it.
    WorkerReply reply = ReplyPong{};
    if (const auto* task = std::get_if<WorkerTask>(&*request)) {
      auto r = run_worker_task(*task);
      if (r) reply = ReplyOk{std::move(*r)};
      else reply = ReplyErr{std::move(r.error())};
    }
    if (!send_reply(out, reply)) return 1;
  }
}

}  // namespace brisel::kiln::nd
