/*
 * Holds a JSON tree in memory, with strings, arrays and objects behind one untyped heap pointer
 * that is cast according to kind_. Objects are ordered lazily: set inserts or appends, and
 * members, through which find and write_value read, merges what arrived out of order before it
 * hands out a view. That merge runs under const methods, so the first read after a set can move
 * members. Nested containers are torn down and printed with explicit work lists, so deep nesting
 * costs heap memory and not call stack.
 */
#include "brisel_core/src/json/value.h"

#include <algorithm>
#include <utility>

namespace brisel::json {

Value::Value(std::string v) : kind_(Kind::String) { u_.heap = new std::string(std::move(v)); }

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  v.u_.heap = new std::vector<Value>();
  return v;
}

// An object's members: `members[0, sorted)` are in ascending name order
// with each name once; members after them were set out of order and are
// merged in on the next read.
struct Value::ObjectData {
  std::vector<Member> members;
  std::size_t sorted = 0;

  void normalize();
};

namespace {

// Must order names exactly as the sort in normalize does, because lower_bound relies on it. Both
// compare bytes as unsigned, so a name starting with byte 0xC3 sorts after "z".
bool json_member_less(const Member& m, std::string_view name) {
  return std::string_view(m.name) < name;  // byte order
}

bool json_is_container(const Value& v) {
  return v.kind() == Value::Kind::Array || v.kind() == Value::Kind::Object;
}

}  // namespace

void Value::ObjectData::normalize() {
  if (sorted == members.size()) return;
  // A stable sort keeps the members of one name in the order they were
  // set; the last of them is the one that stays.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Of a run of equal names only the last gets past this test. Setting a=1, b=2, a=3 sorts to
    // a=1, a=3, b=2; a=1 is skipped, a=3 moves to slot 0, b=2 to slot 1, and the resize leaves 2
    // members.
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  sorted = out;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  v.u_.heap = new ObjectData();
  return v;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Take the other value first: it may live inside this one.
    const Kind k = other.kind_;
    const Storage s = other.u_;
    // If the other value is an element of this one, release() destroys it too; it must be null by
    // then, or its destructor would free the storage that `s` is about to hand over.
    other.reset();
    release();
    kind_ = k;
    u_ = s;
  }
  return *this;
}

std::vector<Value>& Value::items() { return *static_cast<std::vector<Value>*>(u_.heap); }
const std::vector<Value>& Value::items() const {
  return *static_cast<const std::vector<Value>*>(u_.heap);
}
Value::ObjectData& Value::object_data() const { return *static_cast<ObjectData*>(u_.heap); }

std::span<const Member> Value::members() const {
  ObjectData& data = object_data();
  data.normalize();
  return data.members;
}

const Value* Value::find(std::string_view name) const {
  const auto ms = members();
  auto it = std::lower_bound(ms.begin(), ms.end(), name, json_member_less);
  return it != ms.end() && it->name == name ? &it->value : nullptr;
}

void Value::set(std::string name, Value v) {
  ObjectData& data = object_data();
  auto& ms = data.members;
  const bool in_order = data.sorted == ms.size();
  // The comparison is strict, so a name equal to the last one falls through to the code that
  // replaces it.
  if (in_order && (ms.empty() || ms.back().name < name)) {
    ms.push_back(Member{std::move(name), std::move(v)});
    data.sorted = ms.size();
    return;
  }
  // Small objects stay in order as they are built; larger ones collect
  // out-of-order members for one merge on the next read.
  constexpr std::size_t kInsertLimit = 16;
  if (in_order && ms.size() < kInsertLimit) {
    auto it = std::lower_bound(ms.begin(), ms.end(), std::string_view(name), json_member_less);
    if (it != ms.end() && it->name == name) {
      it->value = std::move(v);
    } else {
      ms.insert(it, Member{std::move(name), std::move(v)});
      data.sorted = ms.size();
    }
    return;
  }
  // `sorted` stays behind on purpose: it marks the tail as unmerged, and until the next read each
  // further set lands here too, repeated names included.
  ms.push_back(Member{std::move(name), std::move(v)});
}

void Value::delete_heap() noexcept {
  switch (kind_) {
    case Kind::String: delete static_cast<std::string*>(u_.heap); break;
    case Kind::Array: delete static_cast<std::vector<Value>*>(u_.heap); break;
    case Kind::Object: delete static_cast<ObjectData*>(u_.heap); break;
    default: break;
  }
  u_.heap = nullptr;
}

void Value::release_heap() noexcept {
  // Containers whose elements hold containers are taken apart through a
  // work list rather than by recursive destructors.
  auto take_nested = [](Value& v, std::vector<Value>& out) {
    if (v.kind_ == Kind::Array) {
      for (auto& e : v.items()) {
        // Moving the element out leaves a null in its place, so deleting the container afterwards
        // meets no nested container.
        if (json_is_container(e)) out.push_back(std::move(e));
      }
    } else if (v.kind_ == Kind::Object) {
      for (auto& m : v.object_data().members) {
        if (json_is_container(m.value)) out.push_back(std::move(m.value));
      }
    }
  };
  bool nested = false;
  if (kind_ == Kind::Array) {
    for (const auto& e : items()) nested = nested || json_is_container(e);
  } else if (kind_ == Kind::Object) {
    for (const auto& m : object_data().members) nested = nested || json_is_container(m.value);
  }
  if (!nested) {
    delete_heap();
    return;
  }
  std::vector<Value> pending;
  take_nested(*this, pending);
  delete_heap();
  while (!pending.empty()) {
    // Taken out by value because take_nested pushes onto `pending` and may reallocate it. With its
    // nested containers gone, `v` is deleted directly at the end of the round. For [[[1]]] the
    // list holds [[1]], then [1], then nothing.
    Value v = std::move(pending.back());
    pending.pop_back();
    take_nested(v, pending);
  }
}

void write_value(Writer& w, const Value& root) {
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto emit = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: w.null(); break;
      case Value::Kind::Bool: w.boolean(v.as_bool()); break;
      case Value::Kind::Int: w.integer(v.as_int()); break;
      case Value::Kind::UInt: w.unsigned_integer(v.as_uint()); break;
      case Value::Kind::Float: w.number(v.as_float()); break;
      case Value::Kind::String: w.string(v.as_string()); break;
      case Value::Kind::Array:
        w.begin_array();
        stack.push_back(Frame{&v, 0});
        break;
      case Value::Kind::Object:
        w.begin_object();
        stack.push_back(Frame{&v, 0});
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& fr = stack.back();
    const Value& v = *fr.v;
    if (v.kind() == Value::Kind::Array) {
      const auto& items = v.items();
      if (fr.next == items.size()) {
        stack.pop_back();
        w.end_array();
        continue;
      }
      emit(items[fr.next++]);  // may invalidate fr
    } else {
      // The first call sorts the members before a child's address goes on the stack; later calls
      // find them in order and move nothing, so the addresses in the frames stay good.
      const auto ms = v.members();
      if (fr.next == ms.size()) {
        stack.pop_back();
        w.end_object();
        continue;
      }
      const Member& m = ms[fr.next++];
      w.key(m.name);
      emit(m.value);
    }
  }
}

std::string to_text(const Value& value, Layout layout) {
  std::string out;
  Writer w(out, layout);
  write_value(w, value);
  return out;
}

}  // namespace brisel::json
