/*
 * Builds, counts, compares and destroys value words whose heap tags point at counted blocks. The
 * builders move the caller's references into a new block without raising any count. The last
 * `decref` of a block leads to `destroy`, which releases what the block owns according to its tag.
 * Releases nested inside that go through a thread-local queue, and equality keeps a work list of
 * element pairs, so deeply nested values do not use up the stack in either path.
 */
#include "brisel_vm/src/value/pure_value.h"

#include <cmath>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_vm/src/collections/borrow.h"
#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/collections/set.h"
#include "brisel_vm/src/value/blocks.h"
#include "brisel_vm/src/value/closure_scope.h"

namespace brisel::standalone {
namespace pure_detail {

// Constructs T with braces in raw block storage, so for an aggregate the arguments must follow the
// order of its fields. The numeric tag is what goes into the word; the cast only satisfies the
// type of `box_pointer`.
template <class T, class... Args>
PureValue new_block(PureTag tag, Args&&... args) {
  void* payload = value::block_allocate(sizeof(T));
  new (payload) T{std::forward<Args>(args)...};
  return PureValue::from_bits(value::box_pointer(static_cast<value::Tag>(tag), payload));
}

// Copies the words bytewise and leaves the counts alone: the references pass from the vector to
// the array, and the caller must not decref them afterwards. An empty vector gives null, which
// `release_items` accepts with count 0.
PureValue* copy_items(std::vector<PureValue>& items) {
  if (items.empty()) return nullptr;
  auto* out = static_cast<PureValue*>(value::allocate_or_die(items.size() * sizeof(PureValue)));
  std::memcpy(out, items.data(), items.size() * sizeof(PureValue));
  return out;
}

void release_items(PureValue* items, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) decref(items[i]);
  ::operator delete(items);
}

// The map is emptied before any decref, so code reached by a release finds no names in it.
void release_name_map(hash::OrderedMap<std::string, PureValue>& names) {
  hash::OrderedMap<std::string, PureValue> taken = std::move(names);
  names.clear();
  for (const auto& entry : taken) decref(entry.second);
}

// Releases what an extended block owns; `destroy` finishes the block afterwards. A kind with the
// top bit clear is a module, and the other kinds are matched one by one.
void destroy_extended(void* payload) {
  std::uint64_t kind = static_cast<ExtendedHeader*>(payload)->kind;
  if (kind < (1ull << 63)) {
    auto* m = static_cast<ModuleBlock*>(payload);
    release_name_map(m->attrs);
    if (m->ns) {
      // Empties the namespace even if others still hold counts on it, and they then find no
      // entries. Only after that is this module's own count given up.
      clear_module_namespace(*m->ns);
      native_namespace_release(m->ns);
    }
    m->~ModuleBlock();
    return;
  }
  switch (kind) {
    case kExtendedUnion: static_cast<UnionBlock*>(payload)->~UnionBlock(); break;
    case kExtendedMeta: {
      auto* meta = static_cast<MetaBlock*>(payload);
      release_name_map(meta->names);
      meta->~MetaBlock();
      break;
    }
    case kExtendedPluginObject: {
      auto* obj = static_cast<PluginObjectBlock*>(payload);
      // The callback must run before the library is released, because the last release may unmap
      // the code it points to.
      if (obj->callbacks.drop) obj->callbacks.drop(obj->handle);
      plugin_library_release(obj->library);
      break;
    }
    default: break;  // Type, Complex: nothing to release
  }
}

// Precondition: the strong count has already reached zero. Contents are released first and the
// block is finished last. Payloads were made with placement new, so members such as maps and
// shared pointers need the explicit destructor calls.
void destroy(PureValue v) {
  void* payload = v.payload();
  switch (v.tag()) {
    case PureTag::BigInt:
      value::drop_bigint(value::bigint_box(value::Value::from_bits(v.bits)));
      return;  // drop_bigint finishes the block
    case PureTag::Closure: {
      auto* c = static_cast<ClosureBlock*>(payload);
      if (c->has_value) decref(c->value);
      c->unit.reset();
      closure_scope_release(c->scope);
      c->~ClosureBlock();
      break;
    }
    case PureTag::Struct: {
      auto* s = static_cast<StructBlock*>(payload);
      release_items(s->fields, s->count);
      break;
    }
    case PureTag::Tuple: {
      auto* t = static_cast<TupleBlock*>(payload);
      release_items(t->items, t->count);
      break;
    }
    case PureTag::Str: ::operator delete(static_cast<StrBlock*>(payload)->data); break;
    case PureTag::Bytes: ::operator delete(static_cast<BytesBlock*>(payload)->data); break;
    case PureTag::List: {
      auto* l = static_cast<PureList*>(payload);
      // The length is saved and zeroed first, so the list no longer claims elements whose
      // references are being given up.
      std::uint64_t n = l->length;
      l->length = 0;
      release_items(l->items, n);
      l->~PureList();
      break;
    }
    case PureTag::Dict: {
      auto* d = static_cast<PureDict*>(payload);
      // The map holds plain words, so its destructor would not lower the counts of the values.
      for (const auto& entry : d->map) decref(entry.second);
      d->~PureDict();
      break;
    }
    case PureTag::Set: static_cast<PureSet*>(payload)->~PureSet(); break;
    case PureTag::Extended: destroy_extended(payload); break;
    default: return;  // not a heap tag
  }
  value::block_finish(payload);
}

bool bytes_equal(const void* a, std::uint64_t na, const void* b, std::uint64_t nb) {
  // The zero test comes first because an empty buffer may be null, which memcmp does not allow
  // even for length 0.
  return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
}

void release_all(std::vector<PureValue>& vs) {
  for (PureValue v : vs) decref(v);
}

}  // namespace pure_detail

PureValue PureValue::from_i64(std::int64_t n) {
  return PureValue::from_bits(value::int_value_from_i64(n).bits);
}

// Words that are not heap words, such as floats, Int and Nil, carry no count and come back
// unchanged.
PureValue clone_refcount(PureValue v) {
  if (v.is_heap()) value::block_retain(v.payload());
  return v;
}

namespace pure_detail {

// Blocks whose last reference went while a release loop runs on this
// thread; null when none runs. Destroying a block releases its elements,
// whose own blocks join the queue instead of recursing, so a value nested
// to any depth is dropped in a loop.
thread_local std::vector<PureValue>* release_queue = nullptr;

}  // namespace pure_detail

// The first last-reference drop on a thread runs the loop, and those it causes only join the
// queue. For a tuple holding the sole reference to another tuple, destroying the outer one calls
// `decref` on the inner one, which is queued and destroyed once the outer is finished.
void decref(PureValue v) {
  if (!v.is_heap()) return;
  if (!value::block_release_strong(v.payload())) return;
  if (pure_detail::release_queue) {
    // The count is already zero, but the block stays allocated until the loop reaches it.
    pure_detail::release_queue->push_back(v);
    return;
  }
  std::vector<PureValue> work;
  pure_detail::release_queue = &work;
  pure_detail::destroy(v);
  while (!work.empty()) {
    // Copied out and popped before the destroy, which may push to `work` and reallocate it.
    PureValue next = work.back();
    work.pop_back();
    pure_detail::destroy(next);
  }
  // Must be reset before `work` goes out of scope, or the next `decref` on this thread would push
  // into a dead vector.
  pure_detail::release_queue = nullptr;
}

namespace pure_detail {

// The pairs of elements still to compare, and the element references that
// keep them alive until the comparison ends (list elements are snapshots,
// so no list stays borrowed while its elements are compared).
struct EqWork {
  // These words own no reference; they stay valid through `held` or through a container that is
  // itself alive.
  std::vector<std::pair<PureValue, PureValue>> pairs;
  // Released by the destructor, so a comparison that ends early with false gives them back as
  // well.
  std::vector<PureValue> held;
  // Zeros of different signs differ (constants, where one standing for the
  // other changes what the program computes).
  bool signed_zeros = false;

  ~EqWork() { release_all(held); }
  void push(PureValue x, PureValue y) { pairs.emplace_back(x, y); }
  void push_held(PureValue x, PureValue y) {
    held.push_back(clone_refcount(x));
    held.push_back(clone_refcount(y));
    pairs.emplace_back(x, y);
  }
};

// NaN never equals NaN here. With `signed_zeros` set, 0.0 and -0.0 compare equal in the first test
// but fail on the sign.
bool same_number(double x, double y, const EqWork& work) {
  return x == y && (!work.signed_zeros || std::signbit(x) == std::signbit(y));
}

// Compares the two words themselves; the element pairs of containers go
// to `work`.
bool eq_shallow(PureValue a, PureValue b, EqWork& work) {
  // The same word is equal without a look at its contents. That covers a block compared with
  // itself, even a list that contains itself, and a NaN word, which `same_number` would reject.
  if (a.bits == b.bits) return true;
  // Floats must be settled before `tag()` is called, since a float word has no tag to read.
  if (a.is_float() || b.is_float()) {
    return a.is_float() && b.is_float() && same_number(a.as_double(), b.as_double(), work);
  }
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case PureTag::BigInt:
      return mpz_cmp(value::bigint_mpz(value::Value::from_bits(a.bits)),
                     value::bigint_mpz(value::Value::from_bits(b.bits))) == 0;
    case PureTag::Str: {
      auto *x = str_block(a), *y = str_block(b);
      return bytes_equal(x->data, x->length, y->data, y->length);
    }
    case PureTag::Bytes: {
      auto *x = bytes_block(a), *y = bytes_block(b);
      return bytes_equal(x->data, x->length, y->data, y->length);
    }
    case PureTag::List: {
      std::vector<PureValue> x = list_block(a)->to_vec();
      std::vector<PureValue> y = list_block(b)->to_vec();
      // The snapshots carry a reference for each element. `held` takes them before the sizes are
      // compared, so the early return releases them too.
      work.held.insert(work.held.end(), x.begin(), x.end());
      work.held.insert(work.held.end(), y.begin(), y.end());
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) work.push(x[i], y[i]);
      return true;
    }
    case PureTag::Tuple: {
      auto *x = tuple_block(a), *y = tuple_block(b);
      if (x->count != y->count) return false;
      // No references are taken: the tuple keeps its items alive, and the caller, an enclosing
      // container or `held` keeps the tuple alive.
      for (std::uint64_t i = 0; i < x->count; ++i) work.push(x->items[i], y->items[i]);
      return true;
    }
    case PureTag::Dict: {
      const PureDict* x = dict_block(a);
      const PureDict* y = dict_block(b);
      // The borrows cover only this walk and end on return, while the pairs are compared later.
      // The values therefore need references of their own, which `push_held` takes.
      SharedBorrow bx(x->borrow);
      SharedBorrow by(y->borrow);
      if (x->map.size() != y->map.size()) return false;
      for (const auto& entry : x->map) {
        // Looked up by key, so insertion order does not matter: {a: 1, b: 2} equals {b: 2, a: 1}.
        // With equal sizes, finding each key of x in y is enough.
        auto it = y->map.find(entry.first);
        if (it == y->map.end()) return false;
        work.push_held(entry.second, it->second);
      }
      return true;
    }
    case PureTag::Set: {
      // With equal sizes, one-way membership proves equality: {1, 2} and {1, 3} both have two
      // elements, but 2 is missing from the second.
      if (set_block(a)->len() != set_block(b)->len()) return false;
      PureRef copy(set_block(a)->clone());
      return PureSet::all_in(*set_block(copy.get()), *set_block(b));
    }
    case PureTag::Extended: {
      // Of the extended kinds only complex numbers compare by content. Two modules or unions are
      // equal only when they are the same block.
      if (!is_extended_kind(a, kExtendedComplex) || !is_extended_kind(b, kExtendedComplex)) return false;
      auto* x = static_cast<ComplexBlock*>(a.payload());
      auto* y = static_cast<ComplexBlock*>(b.payload());
      return same_number(x->re, y->re, work) && same_number(x->im, y->im, work);
    }
    default:
      // Closures and structs get here when they are different blocks, and so do immediates with
      // different payloads, such as Int 1 and Int 2.
      return false;
  }
}

// The newest pair is taken first and the first mismatch ends the comparison. For [1, [2]] and [1,
// [3]] the pairs are (1, 1) and ([2], [3]); the latter is popped, pushes (2, 3) and fails, so (1,
// 1) is never examined.
bool eq_deep(PureValue a, PureValue b, EqWork& work) {
  // Containers nested to any depth are compared through a work list.
  if (!pure_detail::eq_shallow(a, b, work)) return false;
  while (!work.pairs.empty()) {
    auto [x, y] = work.pairs.back();
    work.pairs.pop_back();
    if (!pure_detail::eq_shallow(x, y, work)) return false;
  }
  return true;
}

}  // namespace pure_detail

bool PureValue::eq(PureValue a, PureValue b) {
  pure_detail::EqWork work;
  return pure_detail::eq_deep(a, b, work);
}

bool PureValue::same_constant(PureValue a, PureValue b) {
  pure_detail::EqWork work;
  work.signed_zeros = true;
  return pure_detail::eq_deep(a, b, work);
}

const char* pure_type_name(PureValue v) {
  if (v.is_float()) return "float";
  switch (v.tag()) {
    case PureTag::Int:
    case PureTag::BigInt: return "int";
    case PureTag::Bool: return "bool";
    case PureTag::Nil: return "NoneType";
    case PureTag::Symbol: return "enum";
    case PureTag::Closure:
    case PureTag::FuncIndex: return "function";
    case PureTag::Struct: return "struct";
    case PureTag::Str: return "str";
    case PureTag::List: return "list";
    case PureTag::Dict: return "dict";
    case PureTag::Tuple: return "tuple";
    case PureTag::Set: return "set";
    case PureTag::Bytes: return "bytes";
    case PureTag::Type: return "type";
    case PureTag::Extended: break;
  }
  std::uint64_t kind = extended_kind(v);
  // Modules are recognised by range, as in `destroy_extended`, so this test comes before the
  // switch on exact kinds.
  if (kind < (1ull << 63)) return "module";
  switch (kind) {
    case kExtendedType: return "type";
    case kExtendedUnion: return "union";
    case kExtendedMeta: return "meta";
    case kExtendedPluginObject: return "extended";
    case kExtendedComplex: return "complex";
    default: return "extended";
  }
}

// --- builders ---------------------------------------------------------------

PureValue make_str(std::string_view text) {
  // One byte more than the text, for the closing NUL: "abc" takes a 4-byte buffer, and the block
  // records 4 as well as the length 3.
  auto* data = static_cast<char*>(value::allocate_or_die(text.size() + 1));
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  data[text.size()] = '\0';
  return pure_detail::new_block<StrBlock>(PureTag::Str, text.size() + 1, data, text.size());
}

PureValue make_bytes(const void* data, std::size_t length) {
  // Empty input still gets one byte, so the buffer is a real allocation. The copy is skipped then,
  // as `data` may be null.
  auto* copy = static_cast<unsigned char*>(value::allocate_or_die(length ? length : 1));
  if (length) std::memcpy(copy, data, length);
  return pure_detail::new_block<BytesBlock>(PureTag::Bytes, copy, length);
}

// Takes over one reference per item; the vector's end does not lower any count.
PureValue make_tuple(std::vector<PureValue> items) {
  PureValue* copy = pure_detail::copy_items(items);
  return pure_detail::new_block<TupleBlock>(PureTag::Tuple, copy, items.size());
}

PureValue make_list(std::vector<PureValue> items) {
  PureValue* copy = pure_detail::copy_items(items);
  PureValue v = pure_detail::new_block<PureList>(PureTag::List);
  PureList* l = list_block(v);
  l->items = copy;
  // The buffer was sized for exactly these items, so the list starts with no spare room.
  l->capacity = l->length = items.size();
  return v;
}

PureValue make_dict() { return pure_detail::new_block<PureDict>(PureTag::Dict); }
PureValue make_set() { return pure_detail::new_block<PureSet>(PureTag::Set); }

PureValue make_struct(std::uint32_t type_id, std::vector<PureValue> fields) {
  PureValue* copy = pure_detail::copy_items(fields);
  return pure_detail::new_block<StructBlock>(PureTag::Struct, copy, fields.size(), type_id, std::uint8_t{0});
}

// Takes over the reference in `value` and one count of `scope`, which may be null; `destroy` gives
// both back. The flag tells a closure holding nil from one holding no value, since nil fills the
// field in both cases.
PureValue make_closure(std::optional<PureValue> value, std::shared_ptr<const void> unit, ClosureScope* scope) {
  return pure_detail::new_block<ClosureBlock>(PureTag::Closure, value.has_value(), value.value_or(PureValue::nil()),
                                              std::move(unit), scope);
}

PureValue make_complex(double re, double im) {
  return pure_detail::new_block<ComplexBlock>(PureTag::Extended, kExtendedComplex, re, im);
}

PureValue make_extended_type(std::uint64_t type_ref) {
  return pure_detail::new_block<TypeBlock>(PureTag::Extended, kExtendedType, type_ref);
}

PureValue make_union(std::string name, std::vector<std::string> variant_names,
                     std::vector<UnionVariantRecord> variants) {
  return pure_detail::new_block<UnionBlock>(PureTag::Extended, kExtendedUnion, std::move(name),
                                            std::move(variant_names), std::move(variants));
}

// Takes over the references of the map's values, which `destroy_extended` releases.
PureValue make_meta(hash::OrderedMap<std::string, PureValue> names) {
  return pure_detail::new_block<MetaBlock>(PureTag::Extended, kExtendedMeta, std::move(names));
}

// Takes over one strong reference of `library` without retaining it. The block also answers for
// `handle`, which goes to the drop callback, if there is one, when the block is destroyed.
PureValue make_plugin_object(std::uint64_t handle, const ObjectCallbacks& callbacks, PluginLibrary* library) {
  return pure_detail::new_block<PluginObjectBlock>(PureTag::Extended, kExtendedPluginObject, handle, callbacks,
                                                   library);
}

// Takes over the references in `attrs` and one count of `ns`, which may be null. Destroying the
// module also clears that namespace.
PureValue make_native_module(std::string name, hash::OrderedMap<std::string, PureValue> attrs, NativeNamespace* ns) {
  return pure_detail::new_block<ModuleBlock>(PureTag::Extended, kExtendedModule, std::move(name), std::move(attrs),
                                             ns);
}

}  // namespace brisel::standalone
