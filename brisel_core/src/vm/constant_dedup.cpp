#include "brisel_core/src/vm/constant_dedup.h"

#include <gmp.h>

#include <cmath>

#include "brisel_core/src/value/boxes.h"

namespace brisel::vm {

bool same_vm_constant(value::Value existing, value::Value added) {
  // Floats are one constant only with the same bits: 0.0 standing for a
  // -0.0 literal would change what the program computes (1 / x, copysign,
  // its printed form).
  if (existing.is_float() && added.is_float()) return existing.bits == added.bits && !std::isnan(existing.as_double());
  if (existing.is_bigint() && added.is_bigint())
    return mpz_cmp(value::bigint_mpz(existing), value::bigint_mpz(added)) == 0;
  if (existing.is_complex() && added.is_complex()) {
    const auto* a = value::complex_box(existing);
    const auto* b = value::complex_box(added);
    const auto same = [](double x, double y) { return x == y && std::signbit(x) == std::signbit(y); };
    return same(a->re, b->re) && same(a->im, b->im);
  }
  return existing.bits == added.bits;
}

std::uint64_t vm_constant_key(value::Value v) {
  // Big integers and complex numbers are equal by value: one key each kind
  // (they are few among a unit's constants).
  if (v.is_bigint()) return 1;
  if (v.is_complex()) return 2;
  return v.bits;
}

}  // namespace brisel::vm
