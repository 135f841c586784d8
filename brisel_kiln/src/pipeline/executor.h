// The run-time half of a pipeline: its VM with the host, made on first need
// and dropped whole by reset.
//
// Operations, in the order a run calls them: set_source (text and file name
// for error reports), set_meta_file (when the pipeline has a source path),
// run_on_vm, normalize_result, then the caller converts the value with the
// VM's tables current and gives it back with release_result. Errors are
// returned as text; nothing here raises.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brisel_core/src/common/result.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/vm_host.h"
#include "brisel_kiln/src/vm/value/value_context.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::pipeline {

using value::Value;

// The pipeline's host: the standalone host with the shared globals (the
// builtins first), the context object and the ND settings.
using PipelineHost = vm::VMHost;

struct PipelineExecutor {
  vm::VM vm;
  std::optional<std::pair<std::string, std::string>> source_record;  // (text, file name)
  std::unique_ptr<PipelineHost> host;

  PipelineExecutor();
  PipelineExecutor(const PipelineExecutor&) = delete;
  PipelineExecutor& operator=(const PipelineExecutor&) = delete;
  // Clears every thread table pointer that still names this VM's tables,
  // and drains the host's globals when nothing that outlives the executor
  // can read them: when it holds their last share, or when every other
  // share is the cycle of its own definitions (the scopes of its functions,
  // kept by the VMFunctions of struct methods the globals hold; the walk
  // that decides it is in executor.cpp). Globals something else reaches (a
  // proxy, an escaped function, type or instance) stay as they are.
  ~PipelineExecutor();

  // The tables to make current while converting this VM's values.
  vm::CurrentTables tables();
};

// A new executor whose VM has its struct and enum registries; JIT on when
// asked, with the hot-detection threshold.
std::unique_ptr<PipelineExecutor> make_executor(bool jit_enabled, std::uint32_t jit_threshold);

// Switches the VM's JIT on with `threshold` (its hot counts start again)
// or off.
void set_jit(PipelineExecutor& ex, bool enabled, std::uint32_t threshold);

void set_source(PipelineExecutor& ex, std::string_view source, std::string_view file_name);

// Makes the host when there is none: records the VM's struct registry under
// its id and builds the host with its builtins. "Failed to initialize host:
// {}" on failure (the host stays absent). Interpreter lock held.
brisel::Result<void, std::string> init_host(PipelineExecutor& ex);

// init_host, then sets `META.file` to `path` when the globals hold META.
brisel::Result<void, std::string> set_meta_file(PipelineExecutor& ex, std::string_view path);

// Runs `code` with no arguments on the VM and the host; a run nested in
// another VM's run on this thread hands its enums and functions over to
// that VM (pipeline/handover.h). The value is a reference the caller owns; a failure is the VM error's text followed, when
// the VM recorded a position and a source is known, by a line feed and the
// source snippet of that position.
brisel::Result<Value, std::string> run_on_vm(PipelineExecutor& ex, vm::SharedCode code);

// A PyObj result passed through Python and back, so that numbers,
// functions and struct objects come back as native values.
Value normalize_result(Value v);

// Drops the reference `v` holds, struct handles through the VM's registry.
void release_result(PipelineExecutor& ex, Value v);

// The message of a failed run with its source snippet (see run_on_vm).
std::string render_run_error(const PipelineExecutor& ex, std::string message);

}  // namespace brisel::kiln::pipeline
