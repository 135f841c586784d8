// Interpreter-loop throughput: runs a while loop that sums the integers
// below N (argv[1], default 10000000) on the VM and prints the sum. Time it
// from outside (perf stat, callgrind); the equivalent Python is
//   i = 0; s = 0
//   while i < N: s = s + i; i = i + 1
// The loop is written with local slots, so it runs on the core loop alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <Python.h>

#include "brisel_kiln/src/vm/core/run.h"
#include "bench/embedded_python.h"

using namespace brisel::kiln::vm;
using Op = brisel::vm::VMOpCode;

int main(int argc, char** argv) {
  const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : 10000000;
  start_embedded_python();

  CodeObject c;
  c.name = "<module>";
  c.bytecode = {
      {Op::LoadConst, 0}, {Op::StoreLocal, 0},                                        // i = 0
      {Op::LoadConst, 0}, {Op::StoreLocal, 1},                                        // s = 0
      {Op::LoadLocal, 0}, {Op::LoadConst, 1}, {Op::Lt, 0}, {Op::JumpIfFalse, 17},     // while i < n
      {Op::LoadLocal, 1}, {Op::LoadLocal, 0}, {Op::Add, 0}, {Op::StoreLocal, 1},      //   s = s + i
      {Op::LoadLocal, 0}, {Op::LoadConst, 2}, {Op::Add, 0}, {Op::StoreLocal, 0},      //   i = i + 1
      {Op::Jump, 4},
      {Op::LoadLocal, 1}, {Op::Halt, 0},
  };
  c.constants = {Value::int47(0), Value::int47(n), Value::int47(1)};
  c.varnames = {"i", "s"};
  c.nlocals = 2;
  c.complexity = c.bytecode.size();
  c.refresh_bounds();
  HostInterface table{};
  VM vm;
  RunResult r = run_standalone(vm, share(std::move(c)), {}, Host{nullptr, &table});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  if (r->is_int()) std::printf("%lld\n", static_cast<long long>(r->as_int()));
  else std::printf("(big result)\n");
  return 0;
}
