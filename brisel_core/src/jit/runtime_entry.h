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

// The object layouts the list operations read, those of the Python runtime
// the code runs in (64-bit, the default build; the VM's side checks them
// against its headers): an object's reference count and type, a list's
// length and item array, a float's number.
inline constexpr std::int32_t kRefcountOffset = 0;
inline constexpr std::int32_t kTypeOffset = 8;
inline constexpr std::int32_t kListSizeOffset = 16;
inline constexpr std::int32_t kListItemsOffset = 24;
inline constexpr std::int32_t kFloatValueOffset = 16;

}  // namespace brisel::jit
