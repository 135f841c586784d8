// The heap blocks behind standalone value words, as seen from a word's
// payload address (16 bytes past the block start, after the strong and weak
// counts). Native plugins read the str, bytes, list, tuple and plugin-object
// layouts directly, so this header is the one definition of them.
//
//   str      capacity, pointer to UTF-8 bytes, length
//   bytes    pointer, length
//   list     borrow state (0 free, >0 shared, -1 exclusive), capacity, element pointer, length
//   dict     borrow state, then the insertion-ordered map ValueKey -> value
//   tuple    element pointer, count
//   BigInt   the GMP integer (the VM's BigIntBox)
//   extended kind word, then the kind's fields; plugin object =
//            0x8000000000000003, handle, the four callbacks, library record
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_vm/src/collections/value_key.h"
#include "brisel_vm/src/value/plugin_records.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

struct ClosureScope;

struct StrBlock {
  std::uint64_t capacity;
  char* data;  // NUL-terminated copy; `length` excludes the NUL
  std::uint64_t length;
  std::string_view view() const { return {data, static_cast<std::size_t>(length)}; }
};

struct BytesBlock {
  unsigned char* data;
  std::uint64_t length;
};

struct TupleBlock {
  PureValue* items;
  std::uint64_t count;
};

struct StructBlock {
  PureValue* fields;
  std::uint64_t count;
  std::uint32_t type_id;
  std::uint8_t hashed;  // set once the struct has been used as a key
};

struct ClosureBlock {
  bool has_value;
  PureValue value;
  // The compiled code unit (atomic count; the standalone compiler's type).
  std::shared_ptr<const void> unit;
  ClosureScope* scope;  // optional, one count
};

using DictMap = hash::OrderedMap<ValueKey, PureValue, ValueKeyHasher, ValueKeyEq>;
using SetMap = hash::OrderedSet<ValueKey, ValueKeyHasher, ValueKeyEq>;

class PureList;
class PureDict;
class PureSet;

// Extended kinds: 2^63 + k; a word below 2^63 is a native module.
inline constexpr std::uint64_t kExtendedModule = 0;
inline constexpr std::uint64_t kExtendedType = 0x8000000000000000ull;
inline constexpr std::uint64_t kExtendedUnion = 0x8000000000000001ull;
inline constexpr std::uint64_t kExtendedMeta = 0x8000000000000002ull;
inline constexpr std::uint64_t kExtendedPluginObject = 0x8000000000000003ull;
inline constexpr std::uint64_t kExtendedComplex = 0x8000000000000004ull;

struct ExtendedHeader {
  std::uint64_t kind;
};

struct PluginObjectBlock {
  std::uint64_t kind;  // kExtendedPluginObject
  std::uint64_t handle;
  ObjectCallbacks callbacks;
  PluginLibrary* library;  // one strong reference
};
static_assert(sizeof(PluginObjectBlock) == 56);

struct ComplexBlock {
  std::uint64_t kind;  // kExtendedComplex
  double re;
  double im;
};

struct TypeBlock {
  std::uint64_t kind;  // kExtendedType
  std::uint64_t type_ref;
};

struct UnionVariantRecord {
  std::string name;
  std::vector<std::string> fields;
  std::vector<std::string> field_types;
};

struct UnionBlock {
  std::uint64_t kind;  // kExtendedUnion
  std::string name;
  std::vector<std::string> variant_names;
  std::vector<UnionVariantRecord> variants;
};

struct MetaBlock {
  std::uint64_t kind;  // kExtendedMeta
  hash::OrderedMap<std::string, PureValue> names;  // owns one reference per value
};

// A native module of the plugin host.
struct ModuleBlock {
  std::uint64_t kind;  // kExtendedModule
  std::string name;
  hash::OrderedMap<std::string, PureValue> attrs;  // owns one reference per value
  NativeNamespace* ns;                             // one count
};

// Typed views of a word's block (preconditions: the matching tag/kind).
inline StrBlock* str_block(PureValue v) { return static_cast<StrBlock*>(v.payload()); }
inline BytesBlock* bytes_block(PureValue v) { return static_cast<BytesBlock*>(v.payload()); }
inline TupleBlock* tuple_block(PureValue v) { return static_cast<TupleBlock*>(v.payload()); }
inline StructBlock* struct_block(PureValue v) { return static_cast<StructBlock*>(v.payload()); }
inline ClosureBlock* closure_block(PureValue v) { return static_cast<ClosureBlock*>(v.payload()); }
inline PureList* list_block(PureValue v) { return static_cast<PureList*>(v.payload()); }
inline PureDict* dict_block(PureValue v) { return static_cast<PureDict*>(v.payload()); }
inline PureSet* set_block(PureValue v) { return static_cast<PureSet*>(v.payload()); }
inline std::uint64_t extended_kind(PureValue v) { return static_cast<ExtendedHeader*>(v.payload())->kind; }
inline bool is_extended_kind(PureValue v, std::uint64_t kind) {
  return v.has_tag(PureTag::Extended) && extended_kind(v) == kind;
}
inline bool is_module(PureValue v) { return v.has_tag(PureTag::Extended) && extended_kind(v) < (1ull << 63); }

// --- builders: each returns a new word with strong count 1 ------------------

PureValue make_str(std::string_view text);
PureValue make_bytes(const void* data, std::size_t length);
// The items' references move into the new block.
PureValue make_tuple(std::vector<PureValue> items);
PureValue make_list(std::vector<PureValue> items);
PureValue make_dict();
PureValue make_set();
PureValue make_struct(std::uint32_t type_id, std::vector<PureValue> fields);
PureValue make_closure(std::optional<PureValue> value, std::shared_ptr<const void> unit, ClosureScope* scope);
PureValue make_complex(double re, double im);
PureValue make_extended_type(std::uint64_t type_ref);
PureValue make_union(std::string name, std::vector<std::string> variant_names,
                     std::vector<UnionVariantRecord> variants);
PureValue make_meta(hash::OrderedMap<std::string, PureValue> names);
// Takes over one reference of `library` (may be null).
PureValue make_plugin_object(std::uint64_t handle, const ObjectCallbacks& callbacks, PluginLibrary* library);
// Takes over the attrs' references and one count of `ns` (may be null).
PureValue make_native_module(std::string name, hash::OrderedMap<std::string, PureValue> attrs, NativeNamespace* ns);

}  // namespace brisel::standalone
