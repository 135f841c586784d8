#include "brisel_core/src/value/boxes.h"

#include <climits>
#include <cmath>
#include <new>

#include "brisel_core/src/value/fatal.h"

namespace brisel::value {
namespace boxes_detail {

std::atomic<std::int64_t> live_bigints{0};
std::atomic<std::int64_t> live_complexes{0};

BigIntBox* new_bigint_box() {
  void* payload = block_allocate(sizeof(__mpz_struct));
  live_bigints.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<BigIntBox*>(static_cast<char*>(payload) - 16);
}

Value bigint_word(BigIntBox* box) { return Value::from_bits(box_pointer(Tag::BigInt, &box->z)); }

// Boxes of integers of a few limbs come and go at every operation of a
// loop whose numbers pass 47 bits: the last few dropped on this thread are
// kept with their limbs and their counts' block, and handed out again before
// anything is allocated. A box goes on the list only when no weak reference
// is left on it (its block is then ours alone), and only with at most
// kSpareLimbs limbs, so that a box taken for a 64-bit value carries little
// room it does not use.
constexpr unsigned kSpareBoxes = 16;
constexpr int kSpareLimbs = 4;
// Plain data, so that reaching the thread's list costs no guard of a
// constructor or destructor (the static TLS room is too small for an
// initial-exec variable in each of the modules that link this). The boxes
// are freed when the thread ends by a cleanup armed at the first box kept.
struct SpareBoxes {
  BigIntBox* boxes[kSpareBoxes];
  unsigned count;
  bool armed;
  bool closed;  // the thread is ending: nothing more is kept
};
thread_local SpareBoxes spare_boxes;

struct SpareCleanup {
  ~SpareCleanup() {
    SpareBoxes& spare = spare_boxes;
    spare.closed = true;
    while (spare.count > 0) {
      BigIntBox* box = spare.boxes[--spare.count];
      mpz_clear(&box->z);
      ::operator delete(&box->counts);
    }
  }
};

void arm_spare_cleanup() {
  thread_local SpareCleanup cleanup;
  (void)cleanup;
  spare_boxes.armed = true;
}

// The box's own tests come first: the thread's list is then reached once
// (each reach of it past the atomic load was a call of its own).
bool keep_spare(BigIntBox* box) {
  if (box->z._mp_alloc < 1 || box->z._mp_alloc > kSpareLimbs) return false;
  if (box->counts.weak.load(std::memory_order_acquire) != 1) return false;
  SpareBoxes& spare = spare_boxes;
  if (spare.count == kSpareBoxes || spare.closed) return false;
  if (__builtin_expect(!spare.armed, 0)) {
    arm_spare_cleanup();
    return keep_spare(box);
  }
  spare.boxes[spare.count++] = box;
  return true;
}

BigIntBox* take_spare() {
  SpareBoxes& spare = spare_boxes;
  if (spare.count == 0) return nullptr;
  BigIntBox* box = spare.boxes[--spare.count];
  box->counts.strong.store(1, std::memory_order_relaxed);
  live_bigints.fetch_add(1, std::memory_order_relaxed);
  return box;
}

}  // namespace boxes_detail

void* block_allocate(std::size_t payload_size) {
  auto* counts = static_cast<BlockCounts*>(allocate_or_die(sizeof(BlockCounts) + payload_size));
  new (&counts->strong) std::atomic<std::uint64_t>(1);
  new (&counts->weak) std::atomic<std::uint64_t>(1);
  return reinterpret_cast<char*>(counts) + 16;
}

void block_finish(const void* payload) {
  BlockCounts* counts = block_counts(payload);
  if (counts->weak.fetch_sub(1, std::memory_order_release) != 1) return;
  std::atomic_thread_fence(std::memory_order_acquire);
  ::operator delete(counts);
}

Value int_value_from_i64(std::int64_t n) {
  if (fits_int47(n)) return Value::int47(n);
  return bigint_value_from_i64(n);
}

Value bigint_value_from_i64(std::int64_t n) {
  BigIntBox* box = take_bigint_box();
  std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  box->z._mp_size = 0;
  if (mag != 0) {
    box->z._mp_d[0] = static_cast<mp_limb_t>(mag);
    box->z._mp_size = n < 0 ? -1 : 1;
  }
  return boxes_detail::bigint_word(box);
}

Value bigint_value_adopt(mpz_ptr z) {
  BigIntBox* box = boxes_detail::new_bigint_box();
  box->z = *z;  // the limbs move with the record
  return boxes_detail::bigint_word(box);
}

Value int_value_from_mpz(mpz_ptr z) {
  std::int64_t n;
  if (mpz_to_i64(z, &n) && fits_int47(n)) {
    mpz_clear(z);
    return Value::int47(n);
  }
  return bigint_value_adopt(z);
}

void drop_bigint(BigIntBox* box) {
  boxes_detail::live_bigints.fetch_sub(1, std::memory_order_relaxed);
  if (boxes_detail::keep_spare(box)) return;
  mpz_clear(&box->z);
  block_finish(&box->z);
}

BigIntBox* take_bigint_box() {
  if (BigIntBox* box = boxes_detail::take_spare()) return box;
  BigIntBox* box = boxes_detail::new_bigint_box();
  mpz_init2(&box->z, 64);
  return box;
}

Value int_value_from_box(BigIntBox* box) {
  std::int64_t n;
  if (mpz_to_i64(&box->z, &n) && fits_int47(n)) {
    drop_bigint(box);
    return Value::int47(n);
  }
  return boxes_detail::bigint_word(box);
}

double mpz_to_double(mpz_srcptr z) {
  std::size_t bits = mpz_sizeinbase(z, 2);
  if (mpz_sgn(z) == 0 || bits <= 53) return mpz_get_d(z);  // exact
  if (bits > 1100) return mpz_sgn(z) < 0 ? -HUGE_VAL : HUGE_VAL;
  // Keep 54 bits (53 plus the rounding bit) and a sticky bit for the rest.
  std::size_t shift = bits - 54;
  mpz_t top;
  mpz_init(top);
  mpz_abs(top, z);
  bool sticky = mpz_scan1(top, 0) < shift;
  mpz_tdiv_q_2exp(top, top, shift);
  std::uint64_t q = mpz_get_ui(top);
  mpz_clear(top);
  bool round_bit = q & 1;
  q >>= 1;
  if (round_bit && (sticky || (q & 1))) ++q;
  double mag = std::ldexp(static_cast<double>(q), static_cast<int>(shift + 1));
  return mpz_sgn(z) < 0 ? -mag : mag;
}

Value complex_value(double re, double im) {
  void* payload = block_allocate(2 * sizeof(double));
  auto* box = reinterpret_cast<ComplexBox*>(static_cast<char*>(payload) - 16);
  box->re = re;
  box->im = im;
  boxes_detail::live_complexes.fetch_add(1, std::memory_order_relaxed);
  return Value::from_bits(box_pointer(Tag::Complex, &box->re));
}

void box_clone(Value v) {
  if (v.is_bigint() || v.is_complex()) block_retain(unbox_pointer(v.bits));
}

void box_release(Value v) {
  if (v.is_bigint()) {
    if (block_release_strong(unbox_pointer(v.bits))) drop_bigint(bigint_box(v));
  } else if (v.is_complex()) {
    void* payload = unbox_pointer(v.bits);
    if (block_release_strong(payload)) {
      boxes_detail::live_complexes.fetch_sub(1, std::memory_order_relaxed);
      block_finish(payload);
    }
  }
}

std::int64_t live_bigint_count() { return boxes_detail::live_bigints.load(std::memory_order_relaxed); }
std::int64_t live_complex_count() { return boxes_detail::live_complexes.load(std::memory_order_relaxed); }

}  // namespace brisel::value
