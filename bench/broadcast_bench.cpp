// The broadcast fast path against the generic path on the case they are
// judged by: a list of N ints (argv[1], default 1000000) times 2, that is
// xs.[* 2]. The fast path is simd_broadcast_scalar(xs, "*", 2); the generic
// path is what the broadcast runs when the fast path declines,
// broadcast_binary(xs, operator.mul, 2, false): one Python call of a lambda
// per element. Rounds (argv[2], default 7) alternate the two; the best
// round of each is reported, with each result released outside the timed
// part. A third figure times making the N result ints alone (the same values
// turned into a new list), the work neither path can skip. Prints the
// figures and the ratio generic / fast; exits 1 when the two results differ.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <Python.h>

#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/core/broadcast/simd.h"
#include "bench/embedded_python.h"

namespace bc = brisel::kiln::core::broadcast;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds taken by make(), whose new reference is released afterwards
// (untimed); negative when make() failed.
template <class Make>
double timed(Make&& make) {
  auto t0 = Clock::now();
  PyObject* r = make();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) return -1.0;
  Py_DECREF(r);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  start_embedded_python();

  PyObject* xs = PyList_New(n);
  std::vector<std::int64_t> doubled(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    PyList_SET_ITEM(xs, i, PyLong_FromLong(i));
    doubled[static_cast<std::size_t>(i)] = 2 * static_cast<std::int64_t>(i);
  }
  PyObject* two = PyLong_FromLong(2);
  PyObject* op_module = PyImport_ImportModule("operator");
  PyObject* mul = op_module ? PyObject_GetAttrString(op_module, "mul") : nullptr;
  if (!mul) {
    PyErr_Print();
    return 1;
  }

  auto fast = [&] { return bc::simd_broadcast_scalar(xs, "*", two).list; };
  auto generic = [&] { return bc::broadcast_binary(xs, mul, two, false); };
  auto ints_alone = [&] { return bc::build_int_list(doubled); };

  PyObject* a = fast();
  PyObject* b = generic();
  int same = a && b ? PyObject_RichCompareBool(a, b, Py_EQ) : -1;
  Py_XDECREF(a);
  Py_XDECREF(b);
  if (same != 1) {
    if (PyErr_Occurred()) PyErr_Print();
    std::fprintf(stderr, "broadcast_bench: the fast path %s\n", a ? "differs from the generic path" : "declined");
    return 1;
  }

  double best_fast = 1e9, best_generic = 1e9, best_alone = 1e9;
  for (int r = 0; r < rounds; ++r) {
    best_fast = std::min(best_fast, timed(fast));
    best_generic = std::min(best_generic, timed(generic));
    best_alone = std::min(best_alone, timed(ints_alone));
  }
  if (best_fast < 0 || best_generic < 0 || best_alone < 0) {
    PyErr_Print();
    return 1;
  }
  std::printf("int list times 2, %ld elements, best of %d rounds\n", n, rounds);
  std::printf("  fast path          %10.6f s\n", best_fast);
  std::printf("  generic path       %10.6f s\n", best_generic);
  std::printf("  result ints alone  %10.6f s\n", best_alone);
  std::printf("  ratio generic / fast  %.2f\n", best_generic / best_fast);
  return 0;
}
