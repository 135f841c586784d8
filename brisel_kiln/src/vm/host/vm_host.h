// `VMHost`: the standalone implementation of the host table (vm/host/host.h),
// used by pipelines and by VMFunction calls. It keeps the program's globals
// itself, in a Globals map whose first entries are the builtins
// (vm/host/install_builtins.h), and does broadcasts and ND work without a
// Python context object.
//
// The import builtin's proxies only watch the map (the map holds the import
// builtin), so the host's share and the proxies Python was given keep it
// alive; owners drain it (drain_globals) when they drop the host for good
// and no one else shares it.
//
// A host and its map are bound to the thread that made them; work that runs
// on other threads gets a snapshot of the map, never a share. Dropping the
// host releases its share of the map and its Python references (deferred
// when the dropping thread does not hold the interpreter lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/host/host_ops.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::nd {
struct WorkerPool;
}

namespace brisel::kiln::vm {

inline constexpr std::uint8_t kNdModeSequential = 0;
inline constexpr std::uint8_t kNdModeThread = 1;
inline constexpr std::uint8_t kNdModeProcess = 2;

// Closes every worker of the pool (bounded, reaped), then deletes it.
struct WorkerPoolCloser {
  void operator()(nd::WorkerPool* pool) const;
};

struct VMHost {
  VMHost(std::shared_ptr<Globals> g, HostOperators ops) : globals(std::move(g)), operators(std::move(ops)) {}
  VMHost(const VMHost&) = delete;
  VMHost& operator=(const VMHost&) = delete;
  ~VMHost();

  std::shared_ptr<Globals> globals;
  HostOperators operators;
  PyObject* context = nullptr;        // owned, may be null
  PyObject* policy = nullptr;         // owned, may be null
  PyObject* import_loader = nullptr;  // owned, may be null
  bool nd_memoize = true;
  std::uint8_t nd_mode = kNdModeSequential;
  // The worker processes a process-mode broadcast wants; 0: one per core
  // the process may use. A pool of another size is replaced at the next
  // process-mode broadcast.
  std::uint32_t nd_workers = 0;
  // The worker processes of process-mode ND work, made on first use and
  // shut down with the host.
  std::unique_ptr<nd::WorkerPool, WorkerPoolCloser> worker_pool;

  // Replaces the context (takes a new reference of `ctx`, may be null).
  void set_context(PyObject* ctx);
};

// The table of the 22 operations over a VMHost; `release` deletes it.
extern const HostInterface kVMHostTable;

// The pair the VM runs with. The host stays owned by the caller unless it
// hands ownership over by calling release() on the pair.
inline Host as_host(VMHost* host) { return Host{host, &kVMHostTable}; }

// A host over an existing map (a VMFunction call): the operator table is
// loaded; no context, policy or import loader. Null with the Python error
// set when the operators cannot be loaded (the share is dropped).
std::unique_ptr<VMHost> host_with_globals(std::shared_ptr<Globals> globals);

// Empties the map and releases its values, struct handles in `registry`
// when given; a borrowed map is left as it is.
void drain_globals(Globals& globals, StructRegistry* registry);

// The standalone broadcast of `op` over `target` (Python objects; `operand`
// may be null): callables map or filter, boolean masks filter, operator
// texts go through the vector fast path and then Python's operator module.
// The host's globals are the thread's current Globals meanwhile. `spare`
// as the host operation's: the fast path may write its results into it.
HostResult<PyObject*> standalone_broadcast(VMHost& host, PyObject* target, PyObject* op, PyObject* operand,
                                           bool is_filter, PyObject* spare = nullptr);

// Tells the broadcasts which callables take struct elements as they are
// (VMFunction) and how other callables get their deep copies.
void install_broadcast_classes();

// ND work of the standalone host.
HostResult<PyObject*> standalone_nd_recursion(VMHost& host, PyObject* seed, PyObject* func);
HostResult<PyObject*> standalone_nd_map(VMHost& host, PyObject* data, PyObject* func);
// `~>` (is_map) or `~~` applied to every element of `target`: a tuple for a
// tuple target, else a list. In sequential mode the elements run one after
// another on the calling thread; in thread and process mode on the thread
// pool (vm/host/nd_thread_pool.h).
HostResult<PyObject*> broadcast_nd(VMHost& host, PyObject* target, PyObject* func, bool is_map);

// A program's pragma (the host operation): "nd_mode" sets the mode and
// "nd_workers" the worker count for the broadcasts after it; "nd_batch_size"
// is checked and changes nothing (no scheduler of the VM reads a batch
// size). A value PragmaContext.add refuses fails with the error it raises;
// other directives are not the run's.
HostResult<void> apply_nd_pragma(VMHost& host, Value directive, Value value);

// Succeeds when `func` takes `expected` parameters as far as can be told
// (its `params`, else its `vm_code.nargs`; unreadable: accepted), else
// TypeError "{op} expects a function with {n} parameters{suffix}, got {m}".
HostResult<void> check_nd_callable_arity(PyObject* func, std::size_t expected, std::string_view op);

}  // namespace brisel::kiln::vm
