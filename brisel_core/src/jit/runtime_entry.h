// The plain C functions that generated code calls, exported unmangled from
// every image that carries the JIT. Generated code reaches them through
// import slots filled by name from the image that loads the code
// (backend/code_memory.h), and each image is linked with
// -Bsymbolic-functions, so every image uses its own copies (and its own
// memo tables). All take and return 64-bit words; none touches Python.
#pragma once

#include <cstdint>

#define BRISEL_JIT_EXPORT extern "C" __attribute__((visibility("default")))

// The Int payload of a boxed word, sign-extended from bit 46; the all-ones
// failure marker stays -1; any other word gives 0.
BRISEL_JIT_EXPORT std::int64_t brisel_unbox_int(std::uint64_t word);
// The word as a double; a boxed word of another type gives 0.0.
BRISEL_JIT_EXPORT double brisel_unbox_float(std::uint64_t word);
// Builtin 0: an Int to a float (the float's bits, which are its boxed word).
// Only the low 8 bits of `id` and the first argument are read; any other
// builtin gives the all-ones word.
BRISEL_JIT_EXPORT std::uint64_t brisel_call_builtin(std::uint64_t id, std::uint64_t arg0, std::uint64_t arg1,
                                                    std::uint64_t count);
// The calling thread's memo table (memo_cache.h): -1 when absent.
BRISEL_JIT_EXPORT std::int64_t memo_lookup(std::uint64_t k1, std::uint64_t k2);
BRISEL_JIT_EXPORT void memo_store(std::uint64_t k1, std::uint64_t k2, std::int64_t value);

// A data symbol the VM's side sets (and generated code reads): the address
// of the Python runtime's shared object of the int -5 when the small ints
// -5 to 256 lie in one array, kSmallIntStride bytes apart in the order of
// their values, and are never freed (no count of theirs changes); 0 while
// that is not known.
//
// brisel_loop_heads: where a compiled loop trace leaves, at each of its
// exits, how many loop heads (its own and its inner loops') the run passed,
// for its runner to weigh what entering the code gains. Compiled code runs
// with the interpreter lock held, and its runner reads the word before it
// lets another thread run, so that one word serves every thread.
extern "C" {
__attribute__((visibility("default"))) extern std::uintptr_t brisel_small_int_run;
__attribute__((visibility("default"))) extern std::uint64_t brisel_loop_heads;
}

namespace brisel::jit {

// The names that generated code imports, one table for the code generator
// and the link step.
inline constexpr const char* kUnboxIntName = "brisel_unbox_int";
inline constexpr const char* kUnboxFloatName = "brisel_unbox_float";
inline constexpr const char* kCallBuiltinName = "brisel_call_builtin";
inline constexpr const char* kMemoLookupName = "memo_lookup";
inline constexpr const char* kMemoStoreName = "memo_store";
// A data symbol, not a function: the exact float type object of the Python
// runtime that runs the code, whose address the list item guards compare
// with (import_word).
inline constexpr const char* kFloatTypeName = "PyFloat_Type";
// The same for the exact int type, and the small ints' run above.
inline constexpr const char* kIntTypeName = "PyLong_Type";
inline constexpr const char* kSmallIntRunName = "brisel_small_int_run";
inline constexpr const char* kLoopHeadsName = "brisel_loop_heads";
inline constexpr std::int64_t kSmallIntMin = -5;
inline constexpr std::int64_t kSmallIntCount = 262;  // -5 to 256
inline constexpr std::int32_t kSmallIntStride = 32;

// The object layouts the list operations read, those of the Python runtime
// the code runs in (64-bit, the default build; the VM's side checks them
// against its headers): an object's reference count and type, a list's
// length and item array, a float's number.
inline constexpr std::int32_t kRefcountOffset = 0;
inline constexpr std::int32_t kTypeOffset = 8;
inline constexpr std::int32_t kListSizeOffset = 16;
inline constexpr std::int32_t kListItemsOffset = 24;
inline constexpr std::int32_t kFloatValueOffset = 16;
// An int's tag word (its digit count from bit 3 up, its sign in the low two
// bits: 0 positive, 1 zero, 2 negative) and its first 30-bit digit (32
// bits): an int of at most one digit is "compact".
inline constexpr std::int32_t kIntTagOffset = 16;
inline constexpr std::int32_t kIntDigitOffset = 24;
inline constexpr std::int64_t kIntCompactTagLimit = 2 << 3;

}  // namespace brisel::jit
