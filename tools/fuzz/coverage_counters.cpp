// Block coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc:
// every instrumented block calls __sanitizer_cov_trace_pc, and the caller's
// address, folded into a table of 8-bit counters that libFuzzer reads
// between runs, stands for the block. Folding may let two blocks share a
// counter; that costs the fuzzer a little guidance, never a wrong result.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounterBits = 18;
alignas(64) std::uint8_t counters[std::size_t{1} << kCounterBits];

__attribute__((constructor)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

}  // namespace

// Exported: the thread pool's library, which the target links as a shared
// object, is instrumented too and calls it from there.
extern "C" __attribute__((visibility("default"), no_sanitize_coverage, no_sanitize_address)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> kCounterBits)) & ((std::size_t{1} << kCounterBits) - 1)]++;
}

// GCC also traces floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
