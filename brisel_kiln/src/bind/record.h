// Record classes: Python classes that are plain records of fields, described
// by one constant per class. From the description the layer supplies the
// constructor, the accessors, repr and str, equality and hashing by value,
// `__getnewargs__`, `__getstate__` / `__setstate__` and the class itself;
// hand code stays for real behaviour only and is listed in `items` (a slot
// given there replaces the generated one).
//
//   // pair.cpp
//   struct PairState {
//     std::string name;                  // a text field
//     bind::ObjectRef value;             // an object field (None at first)
//     std::int64_t start_byte = -1;      // the member initialisers are the
//   };                                   // values of omitted parameters
//
//   extern const bind::RecordSpec pair_record;
//   using PairClass = bind::Record<PairState, pair_record>;
//
//   const bind::Signature pair_new_sig("Pair.__new__", "(name=..., value=None, start_byte=...)");
//   const bind::RecordField pair_fields[] = {
//       bind::field<&PairState::name>("name", "The name.", bind::kCompared | bind::kHashed),
//       bind::field<&PairState::value>("value", "The value.", bind::kWritable | bind::kCompared),
//       bind::field<&PairState::start_byte>("start_byte", "Source start position."),
//   };
//   const bind::RecordSpec pair_record = {
//       .name = "Pair",
//       .constructor = &pair_new_sig,
//       .doc = "A named value.",
//       .fields = pair_fields,
//       .repr = "<Pair {name} {value}>",
//       .state = bind::StateForm::InOrder,
//       .equality = bind::Equality::Fields,
//       .hash = bind::HashForm::Fields,
//   };
//
//   PyTypeObject* type_object_Pair() { return PairClass::type_object(); }
//
// What follows from a description:
// - Fields: a member of type ObjectRef (any object), std::string (a text:
//   str in, a new str out), std::optional<std::string> (a text or None),
//   std::int32_t, std::int64_t or bool. Each is a property of its name;
//   `kWritable` adds a setter that converts first (the note "while
//   processing '{name}'" on failure), then stores under the exclusive
//   borrow and drops the old object after the borrow is given back. A
//   field's `convert` replaces the kind's converter (an instance test, say).
// - Constructor: `make` when given (it builds the state and returns
//   PairClass::make(type, std::move(state))); otherwise, with a
//   `constructor` signature, each given parameter is converted into the
//   field of the same name and the others keep the state's initial values.
//   Without either the class cannot be called.
// - repr / str: `{field}` inserts a field (a text as it is, a number in
//   decimal, an object's repr); characters between `{` and the name are a
//   prefix written only when an optional text is present: "{name}{.variant}".
// - Equality::Fields: `==` is False for an object that is not an instance of
//   the class, and for one whose state is being rewritten; otherwise the
//   `kCompared` fields decide, texts and numbers first, then objects by the
//   interpreter's `==` (errors propagate), each group in field order. `!=`
//   negates the interpreter's `==`; ordering gives NotImplemented.
// - HashForm::Fields: a single hashed object field gives its own hash;
//   otherwise SipHash-1-3 with the all-zero key over each `kHashed` field in
//   order (a text's bytes and 0xFF; an optional text's presence as a
//   little-endian u64, then the text and 0xFF when present; a number as a
//   u64). -1 becomes -2. HashForm::Constant gives `hash_constant`.
// - `kNewArg` fields make `__getnewargs__` return them in field order.
// - StateForm: `__getstate__` returns a new dict of every field in order
//   (None for a record without fields); `__setstate__(state)` requires a
//   dict and reads its keys with the dict's own storage lookup, holding the
//   exclusive borrow. AllOrNothing converts every key before any field
//   changes; InOrder stores each key right after reading it, so the keys
//   before a failing one stay applied. A missing key is a KeyError, except
//   for an optional text, which is then absent; other keys are ignored. An
//   instance of a Python subclass keeps its instance dict in the state under
//   "__dict__". A record without fields takes `(_state)` and ignores it.
// - Object fields are released without recursion (ObjectRef), so a chain of
//   records of any length is freed in a loop. Records take no part in cycle
//   collection.
// - A method listed in `items` must not repeat a generated name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/args.h"
#include "brisel_kiln/src/bind/class.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/bind/object.h"

namespace brisel::kiln::bind {

// One owned, never-null reference to a Python object (None at first).
// Released through release_nested, so chains of records do not recurse and
// a record dropped without the interpreter lock is safe.
class ObjectRef {
 public:
  ObjectRef() : obj_(Py_NewRef(Py_None)) {}
  static ObjectRef of(PyObject* borrowed) { return ObjectRef(Py_NewRef(borrowed)); }
  static ObjectRef take(PyObject* owned) { return ObjectRef(owned); }
  ObjectRef(ObjectRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&&) = delete;
  ObjectRef(const ObjectRef&) = delete;
  ~ObjectRef() { release_nested(obj_); }

  PyObject* get() const { return obj_; }
  PyObject* new_ref() const { return Py_NewRef(obj_); }
  // Stores `owned` and hands the previous object back (owned by the caller).
  PyObject* replace(PyObject* owned) { return std::exchange(obj_, owned); }

 private:
  explicit ObjectRef(PyObject* owned) : obj_(owned) {}
  PyObject* obj_;
};

enum class FieldKind : std::uint8_t { Object, Text, OptionalText, Int32, Int64, Bool };

inline constexpr std::uint8_t kWritable = 1;  // the property has a setter
inline constexpr std::uint8_t kNewArg = 2;    // part of __getnewargs__
inline constexpr std::uint8_t kCompared = 4;  // part of value equality
inline constexpr std::uint8_t kHashed = 8;    // part of the hash

// A converted value on its way into a record.
struct FieldValue {
  PyObject* object = nullptr;  // Object: a new reference
  std::string text;
  bool present = true;  // OptionalText
  std::int64_t number = 0;
  FieldValue() = default;
  FieldValue(const FieldValue&) = delete;
  FieldValue(FieldValue&& o) noexcept
      : object(std::exchange(o.object, nullptr)), text(std::move(o.text)), present(o.present), number(o.number) {}
  ~FieldValue() { Py_XDECREF(object); }
};

// A field's stored value, borrowed.
struct FieldPeek {
  PyObject* object = nullptr;
  const std::string* text = nullptr;  // null for an absent optional text
  std::int64_t number = 0;
};

// Converts `value` for the field or parameter `name`; false with the error.
using FieldConverter = bool (*)(PyObject* value, const char* name, FieldValue& out);

struct RecordField {
  const char* name = nullptr;
  FieldKind kind = FieldKind::Object;
  std::uint8_t flags = 0;
  const char* doc = nullptr;
  FieldConverter convert = nullptr;  // null: the kind's own
  // Generated by field<>():
  ClosureGetterFn get = nullptr;
  ClosureSetterFn set = nullptr;
  PyObject* (*load)(const void* state) = nullptr;  // a new reference
  FieldPeek (*peek)(const void* state) = nullptr;
  // Stores the value; returns the object it replaced (owned) or null.
  PyObject* (*store)(void* state, FieldValue& value) = nullptr;
};

enum class StateForm : std::uint8_t { None, AllOrNothing, InOrder };
enum class Equality : std::uint8_t { None, Fields };
enum class HashForm : std::uint8_t { None, Fields, Constant };

struct RecordSpec {
  const char* name = nullptr;
  const char* module = "brisel._kiln";
  const Signature* constructor = nullptr;
  newfunc make = nullptr;
  const char* doc = "";
  std::span<const RecordField> fields = {};
  const char* repr = nullptr;
  const char* str = nullptr;
  StateForm state = StateForm::None;
  Equality equality = Equality::None;
  HashForm hash = HashForm::None;
  Py_hash_t hash_constant = 0;
  bool subclassable = false;
  PyTypeObject* (*base)() = nullptr;
  const char* base_name = nullptr;
  std::span<const ClassItem> items = {};
};

// ---- the generic operations (record.cpp) -------------------------------------

bool convert_field(const RecordField& field, PyObject* value, const char* name, FieldValue& out);
const RecordField* find_field(const RecordSpec& r, std::string_view name);
PyObject* format_record(const RecordSpec& r, const char* form, const void* state);
// 1 equal, 0 not, -1 error.
int record_fields_equal(const RecordSpec& r, const void* a, const void* b);
Py_hash_t record_hash(const RecordSpec& r, const void* state);
PyObject* record_newargs(const RecordSpec& r, const void* state);
// The state dict (or None), without the instance dict.
PyObject* record_state(const RecordSpec& r, const void* state);
// Applies `dict` with the exclusive borrow held; the replaced objects are
// appended to `replaced` for release after the borrow. False with the error.
bool apply_record_state(const RecordSpec& r, void* state, PyObject* dict, std::vector<PyObject*>& replaced);
// The instance-dict part of the state, for instances that have one.
bool save_instance_dict(PyObject* self, PyObject* state);
bool restore_instance_dict(PyObject* self, PyObject* state);
PyObject* record_not_equal(PyObject* self, PyObject* other);
bool record_type_check(PyObject* state);

// The functions a record class installs, made by Record<S, R>.
struct RecordFns {
  newfunc construct = nullptr;
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  richcmpfunc richcompare = nullptr;
  hashfunc hash = nullptr;
  NoArgsFn getnewargs = nullptr;
  NoArgsFn getstate = nullptr;
  FastFn setstate = nullptr;
};

// The class description built from a record's description, once.
struct RecordBuild {
  RecordBuild(const RecordSpec& r, const RecordFns& fns, Layout layout);
  std::string setstate_name;
  Signature setstate_sig;
  std::vector<ClassItem> items;
  ClassSpec spec;
};

// ---- field descriptions -----------------------------------------------------

namespace record_detail {

template <class>
struct Member;
template <class S, class T>
struct Member<T S::*> {
  using State = S;
};

// The member reached from the state through a path of member pointers
// (one, or several for a field of a nested record).
template <auto First, auto... Rest>
struct Path {
  using State = typename Member<decltype(First)>::State;
  template <class X>
  static auto& at(X& x) {
    if constexpr (sizeof...(Rest) == 0) return x.*First;
    else return Path<Rest...>::at(x.*First);
  }
  using Type = std::remove_cvref_t<decltype(at(std::declval<State&>()))>;
};

template <class T>
constexpr FieldKind kind_of() {
  if constexpr (std::is_same_v<T, ObjectRef>) return FieldKind::Object;
  else if constexpr (std::is_same_v<T, std::string>) return FieldKind::Text;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return FieldKind::OptionalText;
  else if constexpr (std::is_same_v<T, bool>) return FieldKind::Bool;
  else if constexpr (std::is_same_v<T, std::int32_t>) return FieldKind::Int32;
  else {
    static_assert(std::is_same_v<T, std::int64_t>, "a record field is an ObjectRef, text, integer or bool");
    return FieldKind::Int64;
  }
}

PyObject* text_object(const std::string& text);

template <auto... M>
PyObject* load(const void* state) {
  using P = Path<M...>;
  const auto& v = P::at(*static_cast<const typename P::State*>(state));
  using T = typename P::Type;
  if constexpr (std::is_same_v<T, ObjectRef>) return v.new_ref();
  else if constexpr (std::is_same_v<T, std::string>) return text_object(v);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return v ? text_object(*v) : Py_NewRef(Py_None);
  else if constexpr (std::is_same_v<T, bool>) return Py_NewRef(v ? Py_True : Py_False);
  else return PyLong_FromLongLong(v);
}

template <auto... M>
FieldPeek peek(const void* state) {
  using P = Path<M...>;
  const auto& v = P::at(*static_cast<const typename P::State*>(state));
  using T = typename P::Type;
  FieldPeek p;
  if constexpr (std::is_same_v<T, ObjectRef>) p.object = v.get();
  else if constexpr (std::is_same_v<T, std::string>) p.text = &v;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) p.text = v ? &*v : nullptr;
  else p.number = static_cast<std::int64_t>(v);
  return p;
}

template <auto... M>
PyObject* store(void* state, FieldValue& value) {
  using P = Path<M...>;
  auto& v = P::at(*static_cast<typename P::State*>(state));
  using T = typename P::Type;
  if constexpr (std::is_same_v<T, ObjectRef>) {
    return v.replace(std::exchange(value.object, nullptr));
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = std::move(value.text);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value.present) v = std::move(value.text);
    else v.reset();
  } else {
    v = static_cast<T>(value.number);
  }
  return nullptr;
}

template <class S>
PyObject* get(PyObject* self, const void* closure) {
  auto s = borrow<S>(self);
  if (!s) return nullptr;
  return static_cast<const RecordField*>(closure)->load(&*s);
}

template <class S>
int set(PyObject* self, PyObject* value, const void* closure) {
  const auto* field = static_cast<const RecordField*>(closure);
  FieldValue v;
  if (!convert_field(*field, value, field->name, v)) return -1;
  auto s = borrow_mut<S>(self);
  if (!s) return -1;
  PyObject* old = field->store(&*s, v);
  s.reset();
  Py_XDECREF(old);
  return 0;
}

}  // namespace record_detail

// The description of the field `M`: a pointer to a member of the state, or
// a path of them to a member of a nested record
// (`field<&CallState::member, &MemberState::ident>`).
template <auto... M>
constexpr RecordField field(const char* name, const char* doc, std::uint8_t flags = 0,
                            FieldConverter convert = nullptr) {
  using P = record_detail::Path<M...>;
  using S = typename P::State;
  RecordField f;
  f.name = name;
  f.kind = record_detail::kind_of<typename P::Type>();
  f.flags = flags;
  f.doc = doc;
  f.convert = convert;
  f.get = &record_detail::get<S>;
  f.set = (flags & kWritable) ? &record_detail::set<S> : nullptr;
  f.load = &record_detail::load<M...>;
  f.peek = &record_detail::peek<M...>;
  f.store = &record_detail::store<M...>;
  return f;
}

// ---- the class --------------------------------------------------------------

// The record class with native state `S` described by `R`.
template <class S, const RecordSpec& R>
class Record {
 public:
  static PyTypeObject* type_object() { return get_type_object(cell_, build().spec); }
  static const ClassSpec& class_spec() { return build().spec; }

  // A new instance of `type` (the class or a subclass) holding `state`.
  static PyObject* make(PyTypeObject* type, S&& state) {
    return new_instance(type, build().spec, std::move(state));
  }

 private:
  static const RecordBuild& build() {
    static const RecordBuild b(R, fns(), layout_of<S>());
    return b;
  }

  static RecordFns fns() {
    RecordFns f;
    f.construct = R.make ? R.make : (R.constructor ? &construct : nullptr);
    if (R.repr) f.repr = &repr;
    if (R.str) f.str = &str;
    if (R.equality == Equality::Fields) f.richcompare = &richcompare;
    if (R.hash != HashForm::None) f.hash = &hash;
    f.getnewargs = &getnewargs;
    if (R.state != StateForm::None) {
      f.getstate = &getstate;
      f.setstate = &setstate;
    }
    return f;
  }

  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    BoundArgs a;
    if (!bind_tuple(*R.constructor, args, kwargs, a)) return nullptr;
    S state{};
    for (int i = 0; i < R.constructor->count(); ++i) {
      if (!a[i]) continue;
      const RecordField* field = find_field(R, R.constructor->name(i));
      if (!field) return nullptr;
      FieldValue v;
      if (!convert_field(*field, a[i], field->name, v)) return nullptr;
      Py_XDECREF(field->store(&state, v));
    }
    return make(type, std::move(state));
  }

  static PyObject* repr(PyObject* self) {
    auto s = borrow<S>(self);
    return s ? format_record(R, R.repr, &*s) : nullptr;
  }
  static PyObject* str(PyObject* self) {
    auto s = borrow<S>(self);
    return s ? format_record(R, R.str, &*s) : nullptr;
  }

  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) return record_not_equal(self, other);
    if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
    auto a = borrow<S>(self);
    if (!a) return nullptr;
    PyTypeObject* tp = type_object_or_panic(&type_object, R.name);
    if (!tp) return nullptr;
    if (!PyObject_TypeCheck(other, tp)) Py_RETURN_FALSE;
    auto b = borrow<S>(other);
    if (!b) {
      // A record whose state is being rewritten compares unequal.
      PyErr_Clear();
      Py_RETURN_FALSE;
    }
    int r = record_fields_equal(R, &*a, &*b);
    if (r < 0) return nullptr;
    return Py_NewRef(r ? Py_True : Py_False);
  }

  static Py_hash_t hash(PyObject* self) {
    auto s = borrow<S>(self);
    return s ? record_hash(R, &*s) : -1;
  }

  static PyObject* getnewargs(PyObject* self, PyObject*) {
    auto s = borrow<S>(self);
    return s ? record_newargs(R, &*s) : nullptr;
  }

  static PyObject* getstate(PyObject* self, PyObject*) {
    auto s = borrow<S>(self);
    if (!s) return nullptr;
    PyObject* state = record_state(R, &*s);
    s.reset();
    if (state && !save_instance_dict(self, state)) Py_CLEAR(state);
    return state;
  }

  static PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs a;
    if (!bind_fast(build().setstate_sig, args, nargs, kwnames, a)) return nullptr;
    if (R.fields.empty()) Py_RETURN_NONE;
    auto s = borrow_mut<S>(self);
    if (!s) return nullptr;
    if (!record_type_check(a[0])) return nullptr;
    std::vector<PyObject*> replaced;
    bool ok = apply_record_state(R, &*s, a[0], replaced);
    s.reset();
    for (PyObject* old : replaced) Py_XDECREF(old);
    if (!ok || !restore_instance_dict(self, a[0])) return nullptr;
    Py_RETURN_NONE;
  }

  static inline TypeCell cell_;
};

}  // namespace brisel::kiln::bind
