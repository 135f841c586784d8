/*
 * Implements the life cycle of IR nodes: releasing payloads, the keyword map's lookup index, deep
 * copy, a depth test and structural equality. Release, copy, depth test and comparison share one
 * pattern: nodes that can have children go onto an explicit work list and leaves are settled on
 * the spot, which keeps deep trees off the C stack. They reach children through for_each_child or
 * the kind's own fields, so a new kind has to be added to the switches here. KwMap keeps its
 * entries in a sequence and adds a hash index that only stores positions into it.
 */
#include "brisel_core/src/ir/ir.h"

#include <array>
#include <new>
#include <random>

#include "brisel_core/src/hash/siphash.h"

namespace brisel::ir {

namespace {

// Indexed by the numeric value of Kind, so the order must match the enum. Too many names fail to
// compile, but too few would silently leave empty names at the end.
constexpr std::array<std::string_view, kKindCount> kIRKindNames = {
    "Int",        "Float",          "String",     "Bytes",           "Bool",
    "None",       "Decimal",        "Imaginary",  "Op",              "Identifier",
    "Ref",        "List",           "Program",    "Tuple",           "Dict",
    "Set",        "Call",           "PatternLiteral", "PatternVar",  "PatternWildcard",
    "PatternOr",  "PatternTuple",   "PatternStruct",  "PatternEnum", "Slice",
    "Broadcast"};

// Tells whether a child is of a kind that can have children, even if that child is empty: a List
// holding an empty List counts, a List holding Ints does not.
bool ir_has_nested_child(IR& node) {
  bool found = false;
  for_each_child(node, [&](IR& child) { found = found || kind_has_children(child.kind()); });
  return found;
}

// Moves the children that hold children of their own into `out`, leaving
// `None` behind; the leaves stay and are dropped with their parent.
// Runs inside destructors, which may run while a failed allocation unwinds:
// when the work list cannot grow, the child is dropped where it stands (its
// own release recurses one level deeper) instead of ending the process. A
// growth that fails constructs nothing, so the child is still in place.
void ir_take_nested_children(IR& node, std::vector<IR>& out) noexcept {
  for_each_child(node, [&](IR& child) {
    if (!kind_has_children(child.kind())) return;
    try {
      out.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
      IR dropped = std::move(child);
    }
  });
}

}  // namespace

std::span<const std::string_view> kind_names() { return kIRKindNames; }

std::string_view kind_name(Kind kind) {
  const auto i = static_cast<unsigned>(kind);
  // The range check turns a value outside the enum into an empty name instead of a read past the
  // table.
  return i < kKindCount ? kIRKindNames[i] : std::string_view();
}

namespace {

// Ends a heap payload's life and gives its block back to the pool.
template <class T>
void drop_payload(T* payload) noexcept {
  payload->~T();
  pool_give(PoolUser::IR, payload, sizeof(T));
}

}  // namespace

// The payload pointer carries no type, so kind_ picks the destructor and the block size handed
// back to the pool. A kind sent to the wrong case would run the wrong destructor. The kinds listed
// last have no heap block to give back.
void IR::delete_payload() noexcept {
  void* p = s_.heap;
  switch (kind_) {
    case Kind::String: drop_payload(static_cast<String*>(p)); break;
    case Kind::Bytes: drop_payload(static_cast<Bytes*>(p)); break;
    case Kind::Decimal: drop_payload(static_cast<Decimal*>(p)); break;
    case Kind::Imaginary: drop_payload(static_cast<Imaginary*>(p)); break;
    case Kind::Op: drop_payload(static_cast<Op*>(p)); break;
    case Kind::Identifier: drop_payload(static_cast<Identifier*>(p)); break;
    case Kind::Ref: drop_payload(static_cast<Ref*>(p)); break;
    case Kind::List: drop_payload(static_cast<List*>(p)); break;
    case Kind::Program: drop_payload(static_cast<Program*>(p)); break;
    case Kind::Tuple: drop_payload(static_cast<Tuple*>(p)); break;
    case Kind::Dict: drop_payload(static_cast<Dict*>(p)); break;
    case Kind::Set: drop_payload(static_cast<Set*>(p)); break;
    case Kind::Call: drop_payload(static_cast<Call*>(p)); break;
    case Kind::PatternLiteral: drop_payload(static_cast<PatternLiteral*>(p)); break;
    case Kind::PatternVar: drop_payload(static_cast<PatternVar*>(p)); break;
    case Kind::PatternOr: drop_payload(static_cast<PatternOr*>(p)); break;
    case Kind::PatternTuple: drop_payload(static_cast<PatternTuple*>(p)); break;
    case Kind::PatternStruct: drop_payload(static_cast<PatternStruct*>(p)); break;
    case Kind::PatternEnum: drop_payload(static_cast<PatternEnum*>(p)); break;
    case Kind::Slice: drop_payload(static_cast<Slice*>(p)); break;
    case Kind::Broadcast: drop_payload(static_cast<Broadcast*>(p)); break;
    case Kind::Int: case Kind::Float: case Kind::Bool: case Kind::None:
    case Kind::PatternWildcard:
      break;
  }
  // Cleared so that the node no longer refers to the block just returned; kind_ is left unchanged.
  s_.heap = nullptr;
}

void IR::release_heap() noexcept {
  // A node whose children are all leaves is deleted directly: deleting it
  // runs the leaves' destructors, which do not recurse. Deeper subtrees are
  // taken apart level by level through a work list, so the depth of a tree
  // never turns into depth of the C stack.
  if (!kind_has_children(kind_) || !ir_has_nested_child(*this)) {
    delete_payload();
    return;
  }
  std::vector<IR> pending;
  // The children must be moved out before the payload is deleted, or its destructor would release
  // them recursively. For an Op with the arguments List and Int, the List moves to `pending` and
  // the Int goes down with the Op.
  ir_take_nested_children(*this, pending);
  delete_payload();
  while (!pending.empty()) {
    // The node is moved out and popped before its children are taken, because pushing them may
    // reallocate `pending` and would invalidate a reference to its last element.
    IR node = std::move(pending.back());
    pending.pop_back();
    ir_take_nested_children(node, pending);
    // `node` now holds only leaves and is deleted directly here.
  }
}

// ---- keyword map ----------------------------------------------------------------

namespace {

// The keys of a process: keyword texts come from documents and callers, so
// their slots must not be predictable.
struct KwHashKeys {
  std::uint64_t k0, k1;
  KwHashKeys() {
    std::random_device rd;
    k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
};

std::size_t kw_hash(std::string_view key) {
  // Drawn once, on first use, and then fixed for the life of the process; a key has to hash the
  // same way at insertion and at lookup. Slots can differ between runs, so nothing may depend on
  // them.
  static const KwHashKeys keys;
  return static_cast<std::size_t>(hash::siphash13(key.data(), key.size(), keys.k0, keys.k1));
}

}  // namespace

// Refills the whole index from entries_ with linear probing. `slots` must be a power of two, since
// slots - 1 serves as the bit mask, and must exceed the number of entries, or the search for a
// free slot would not end.
void KwMap::index_rebuild(std::size_t slots) {
  index_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t s = kw_hash(entries_[i].key) & mask;
    while (index_[s] != 0) s = (s + 1) & mask;
    // Slots hold the position plus one because 0 marks a free slot: entry 0 is stored as 1.
    index_[s] = static_cast<std::uint32_t>(i + 1);
  }
}

// Enters the last element of entries_ into the index, so the entry must already be appended when
// this runs.
void KwMap::index_append() {
  const std::size_t n = entries_.size();
  // Keeps at least two slots per entry, so probe runs stay short and a free slot exists to end
  // them. A rebuild covers the new entry too, hence the early return. An empty index also takes
  // this path.
  if (index_.size() < 2 * n) {
    // Grows to at least four slots per entry, so rebuilds stay rare. With 17 entries, 32 slots
    // fall short of the 34 required, and doubling until 68 is reached gives 128.
    std::size_t slots = 32;
    while (slots < 4 * n) slots *= 2;
    index_rebuild(slots);
    return;
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t s = kw_hash(entries_.back().key) & mask;
  while (index_[s] != 0) s = (s + 1) & mask;
  index_[s] = static_cast<std::uint32_t>(n);
}

// Scans the entries while there is no index, and otherwise probes from the key's hash slot. Both
// ways give the position in entries_, not a slot number.
std::optional<std::size_t> KwMap::position(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key) return i;
    }
    return std::nullopt;
  }
  const std::size_t mask = index_.size() - 1;
  // A free slot proves the key absent, since insertion would have used it. Different keys can
  // share a probe run, so the text is compared at each occupied slot.
  for (std::size_t s = kw_hash(key) & mask; index_[s] != 0; s = (s + 1) & mask) {
    const std::size_t i = index_[s] - 1;
    if (entries_[i].key == key) return i;
  }
  return std::nullopt;
}

// Returns a pointer to the value stored in the map, not a copy, or null when the key is absent.
IR* KwMap::find(std::string_view key) {
  auto pos = position(key);
  return pos ? &entries_[*pos].value : nullptr;
}

const IR* KwMap::find(std::string_view key) const {
  auto pos = position(key);
  return pos ? &entries_[*pos].value : nullptr;
}

// Inserts or replaces, and reports the entry's position with the value it displaced. With a and b
// present, inserting a again gives position 0 and the old node, and a keeps its place in the
// order; inserting c gives position 2 and no previous value.
KwInsertResult kwargs_insert_full(KwMap& map, std::string key, IR node) {
  if (auto pos = map.position(key)) {
    IR previous = std::move(map[*pos].value);
    map[*pos].value = std::move(node);
    return KwInsertResult{*pos, std::move(previous)};
  }
  // append_unique is reached only after the lookup has found no such key, which keeps keys
  // distinct.
  map.append_unique(std::move(key), std::move(node));
  return KwInsertResult{map.size() - 1, std::nullopt};
}

KwMap kwargs_with_capacity(std::size_t n) {
  KwMap map;
  map.reserve(n);
  return map;
}

// ---- deep copy -------------------------------------------------------------------

namespace {

using CloneWork = std::vector<std::pair<const IR*, IR*>>;

Nodes ir_clone_placeholders(std::size_t n) { return Nodes(n); }

// Copies the keys in order with None as each value, so the copy's value slots line up with those
// of the source.
KwMap ir_clone_kw_keys(const KwMap& src) {
  KwMap out = kwargs_with_capacity(src.size());
  for (const auto& e : src) out.append_unique(e.key, IR());
  return out;
}

// A copy of `src` whose child slots hold placeholders; the caller fills them.
IR ir_clone_shell(const IR& src) {
  switch (src.kind()) {
    case Kind::Int: return src.get<Int>();
    case Kind::Float: return src.get<Float>();
    case Kind::Bool: return src.get<Bool>();
    case Kind::None: return IR();
    case Kind::PatternWildcard: return PatternWildcard{};
    case Kind::String: return String{src.get<String>().value};
    case Kind::Bytes: return Bytes{src.get<Bytes>().value};
    case Kind::Decimal: return Decimal{src.get<Decimal>().value};
    case Kind::Imaginary: return Imaginary{src.get<Imaginary>().value};
    case Kind::Identifier: return Identifier{src.get<Identifier>().name};
    case Kind::PatternVar: return PatternVar{src.get<PatternVar>().name};
    case Kind::Ref: {
      const auto& r = src.get<Ref>();
      return Ref{r.name, r.start, r.end};
    }
    case Kind::PatternStruct: {
      const auto& p = src.get<PatternStruct>();
      return PatternStruct{p.name, p.variant, p.fields};
    }
    case Kind::PatternEnum: {
      const auto& p = src.get<PatternEnum>();
      return PatternEnum{p.enum_name, p.variant_name};
    }
    case Kind::Op: {
      const auto& op = src.get<Op>();
      // The placeholder counts equal the source's child counts; ir_clone_fill pairs slots with
      // children by position and relies on this.
      return Op{op.opcode, ir_clone_placeholders(op.args.size()), ir_clone_kw_keys(op.kwargs),
                op.tail, op.start_byte, op.end_byte};
    }
    case Kind::Call: {
      const auto& c = src.get<Call>();
      return Call{IR(), ir_clone_placeholders(c.args.size()), ir_clone_kw_keys(c.kwargs),
                  c.start_byte, c.end_byte, c.tail};
    }
    case Kind::List: return List{ir_clone_placeholders(src.get<List>().items.size())};
    case Kind::Program: return Program{ir_clone_placeholders(src.get<Program>().items.size())};
    case Kind::Tuple: return Tuple{ir_clone_placeholders(src.get<Tuple>().items.size())};
    case Kind::Set: return Set{ir_clone_placeholders(src.get<Set>().items.size())};
    case Kind::PatternOr:
      return PatternOr{ir_clone_placeholders(src.get<PatternOr>().items.size())};
    case Kind::PatternTuple:
      return PatternTuple{ir_clone_placeholders(src.get<PatternTuple>().items.size())};
    // Default entries stand in for both the keys and the values, which are filled in later like
    // other children.
    case Kind::Dict: return Dict{std::vector<DictEntry>(src.get<Dict>().entries.size())};
    case Kind::PatternLiteral: return PatternLiteral{};
    case Kind::Slice: return Slice{};
    case Kind::Broadcast: {
      const auto& b = src.get<Broadcast>();
      Broadcast out;
      // An optional child needs a slot only if the source has one. Leaving it out, or adding one
      // too many, would shift the pairing of the children after it.
      if (b.target) out.target.emplace();
      if (b.operand) out.operand.emplace();
      out.broadcast_type = b.broadcast_type;
      return out;
    }
  }
  return IR();
}

// Fills the child slots of `dst`, a shell of `src`: leaves are copied at once,
// children with children of their own are queued.
void ir_clone_fill(const IR& src, IR& dst, CloneWork& work, std::vector<IR*>& slots) {
  slots.clear();
  // The slot addresses are gathered first because the two trees are walked separately; child i of
  // `src` then belongs to slots[i]. The vector is only scratch space, reused between calls to save
  // allocations.
  for_each_child(dst, [&](IR& slot) { slots.push_back(&slot); });
  std::size_t i = 0;
  for_each_child(src, [&](const IR& child) {
    IR* slot = slots[i++];
    if (kind_has_children(child.kind())) work.emplace_back(&child, slot);
    else *slot = ir_clone_shell(child);
  });
}

}  // namespace

// Copies a tree from the top down: a shell is made for a node, its leaves are filled in, and
// larger children wait on the work list with the address of their slot. Those addresses stay good
// because the containers of a finished shell are not resized.
IR ir_clone(const IR& node) {
  IR root = ir_clone_shell(node);
  if (!kind_has_children(node.kind())) return root;
  CloneWork work;
  std::vector<IR*> slots;
  ir_clone_fill(node, root, work, slots);
  // The last queued pair is handled first. The order does not affect the result, as each pair
  // names its own destination.
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    *dst = ir_clone_shell(*src);
    ir_clone_fill(*src, *dst, work, slots);
  }
  return root;
}

// The root is at depth 0, so a lone leaf is not deeper than 0 levels, while List(Int) is deeper
// than 0 but not deeper than 1.
bool ir_deeper_than(const IR& node, std::size_t levels) {
  std::vector<std::pair<const IR*, std::size_t>> work{{&node, 0}};
  while (!work.empty()) {
    const auto [n, depth] = work.back();
    work.pop_back();
    // Stops at the first node past the limit, so the rest of an overly deep tree is not visited.
    if (depth > levels) return true;
    for_each_child(*n, [&work, d = depth + 1](const IR& child) { work.emplace_back(&child, d); });
  }
  return false;
}

// Each node is cloned in full, so the result shares no nodes with the input; an empty span gives
// an empty vector.
Nodes ir_slice_to_vec(std::span<const IR> nodes) {
  Nodes out;
  out.reserve(nodes.size());
  for (const IR& n : nodes) out.push_back(ir_clone(n));
  return out;
}

Nodes ir_vec_clone(const Nodes& nodes) { return ir_slice_to_vec(nodes); }

// ---- structural equality ------------------------------------------------------

namespace {

using EqWork = std::vector<std::pair<const IR*, const IR*>>;

// Compares two nodes of which at least one is a leaf, or queues the pair.
bool ir_eq_child(const IR& a, const IR& b, EqWork& work);

// Elements are compared in order. A true result is provisional, since pairs put on `work` have
// still to be compared.
bool ir_eq_seq(const Nodes& a, const Nodes& b, EqWork& work) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!ir_eq_child(a[i], b[i], work)) return false;
  }
  return true;
}

// Order does not matter here: a=1, b=2 equals b=2, a=1. With equal sizes and distinct keys,
// finding each key of `a` in `b` is enough to rule out extra keys in `b`.
bool ir_eq_kwargs(const KwMap& a, const KwMap& b, EqWork& work) {
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    const IR* other = b.find(e.key);
    if (other == nullptr || !ir_eq_child(e.value, *other, work)) return false;
  }
  return true;
}

// Presence must agree before either side is dereferenced; two absent children are equal.
bool ir_eq_optional(const OptionalIR& a, const OptionalIR& b, EqWork& work) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || ir_eq_child(*a, *b, work);
}

// Compares the payloads of a and b; child pairs that are not decided at once
// are queued on `work`.
bool ir_eq_shallow(const IR& a, const IR& b, EqWork& work) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Int: return a.get<Int>().value == b.get<Int>().value;
    // This is floating-point equality: 0.0 equals -0.0, and a tree holding a NaN is not equal even
    // to itself.
    case Kind::Float: return a.get<Float>().value == b.get<Float>().value;
    case Kind::Bool: return a.get<Bool>().value == b.get<Bool>().value;
    case Kind::None:
    case Kind::PatternWildcard: return true;
    case Kind::String: return a.get<String>().value == b.get<String>().value;
    case Kind::Bytes: return a.get<Bytes>().value == b.get<Bytes>().value;
    // Decimals are compared by their text, so 1.0 and 1.00 differ.
    case Kind::Decimal: return a.get<Decimal>().value == b.get<Decimal>().value;
    case Kind::Imaginary: return a.get<Imaginary>().value == b.get<Imaginary>().value;
    case Kind::Identifier: return a.get<Identifier>().name == b.get<Identifier>().name;
    case Kind::PatternVar: return a.get<PatternVar>().name == b.get<PatternVar>().name;
    case Kind::Ref: {
      const auto& x = a.get<Ref>();
      const auto& y = b.get<Ref>();
      // Offsets count as part of the node, here as in Op and Call, so the same name taken from two
      // places in a source does not compare equal.
      return x.name == y.name && x.start == y.start && x.end == y.end;
    }
    case Kind::List: return ir_eq_seq(a.get<List>().items, b.get<List>().items, work);
    case Kind::Program: return ir_eq_seq(a.get<Program>().items, b.get<Program>().items, work);
    case Kind::Tuple: return ir_eq_seq(a.get<Tuple>().items, b.get<Tuple>().items, work);
    case Kind::Set: return ir_eq_seq(a.get<Set>().items, b.get<Set>().items, work);
    case Kind::PatternOr:
      return ir_eq_seq(a.get<PatternOr>().items, b.get<PatternOr>().items, work);
    case Kind::PatternTuple:
      return ir_eq_seq(a.get<PatternTuple>().items, b.get<PatternTuple>().items, work);
    // Entries are matched by position, unlike keyword maps: two Dicts with the same pairs in a
    // different order are not equal. Set items are matched by position as well.
    case Kind::Dict: {
      const auto& x = a.get<Dict>().entries;
      const auto& y = b.get<Dict>().entries;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!ir_eq_child(x[i].key, y[i].key, work) || !ir_eq_child(x[i].value, y[i].value, work)) {
          return false;
        }
      }
      return true;
    }
    case Kind::Op: {
      const auto& x = a.get<Op>();
      const auto& y = b.get<Op>();
      return x.opcode == y.opcode && x.tail == y.tail && ir_eq_seq(x.args, y.args, work) &&
             ir_eq_kwargs(x.kwargs, y.kwargs, work) && x.start_byte == y.start_byte &&
             x.end_byte == y.end_byte;
    }
    case Kind::Call: {
      const auto& x = a.get<Call>();
      const auto& y = b.get<Call>();
      return x.tail == y.tail && ir_eq_child(x.func, y.func, work) &&
             ir_eq_seq(x.args, y.args, work) && ir_eq_kwargs(x.kwargs, y.kwargs, work) &&
             x.start_byte == y.start_byte && x.end_byte == y.end_byte;
    }
    case Kind::PatternLiteral:
      return ir_eq_child(a.get<PatternLiteral>().value, b.get<PatternLiteral>().value, work);
    case Kind::PatternStruct: {
      const auto& x = a.get<PatternStruct>();
      const auto& y = b.get<PatternStruct>();
      return x.name == y.name && x.variant == y.variant && x.fields == y.fields;
    }
    case Kind::PatternEnum: {
      const auto& x = a.get<PatternEnum>();
      const auto& y = b.get<PatternEnum>();
      return x.enum_name == y.enum_name && x.variant_name == y.variant_name;
    }
    case Kind::Slice: {
      const auto& x = a.get<Slice>();
      const auto& y = b.get<Slice>();
      return ir_eq_child(x.start, y.start, work) && ir_eq_child(x.stop, y.stop, work) &&
             ir_eq_child(x.step, y.step, work);
    }
    case Kind::Broadcast: {
      const auto& x = a.get<Broadcast>();
      const auto& y = b.get<Broadcast>();
      return ir_eq_optional(x.target, y.target, work) &&
             ir_eq_child(x.operator_, y.operator_, work) &&
             ir_eq_optional(x.operand, y.operand, work) && x.broadcast_type == y.broadcast_type;
    }
  }
  return false;
}

bool ir_eq_child(const IR& a, const IR& b, EqWork& work) {
  if (a.kind() != b.kind()) return false;
  // The kinds are equal at this point, so testing one side is enough. Leaves go to ir_eq_shallow,
  // which has no children to look at for them, so the mutual calls stop there.
  if (kind_has_children(a.kind())) {
    work.emplace_back(&a, &b);
    return true;
  }
  return ir_eq_shallow(a, b, work);
}

}  // namespace

// The trees are equal only once the work list runs empty without a mismatch. The first difference
// ends the comparison and drops the pairs still waiting.
bool ir_eq(const IR& a, const IR& b) {
  EqWork work;
  if (!ir_eq_shallow(a, b, work)) return false;
  while (!work.empty()) {
    // The pair is copied out before the pop, because comparing it may push onto the same vector.
    auto [x, y] = work.back();
    work.pop_back();
    if (!ir_eq_shallow(*x, *y, work)) return false;
  }
  return true;
}

}  // namespace brisel::ir
