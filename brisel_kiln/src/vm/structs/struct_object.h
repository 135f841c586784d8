// BriselStruct: a struct value in Python, with one count on its type's
// shape (the name, field names and method tables, shared by the type's
// objects): attribute reads reach fields, then methods (bound), then static
// members; Python operators call the struct's operator methods; equality,
// hashing, containment and the text form follow the language's rules.
//
// Two kinds. The face of a VM instance (value conversion, through the
// StructObjectOps table of vm/value/value_hooks.h, installed by
// install_struct_objects) holds one count of the instance and no field
// values: it reads and writes the instance's fields through the handle, and
// shares the instance's hashed flag. An instance has at most one face, kept
// with its registry entry: Python code sees the same object for the same
// instance at every crossing. This departs on purpose from a fresh object
// per crossing (which also converted the whole graph the instance reached
// at every store into a list); no program relies on two crossings giving
// two objects, and one object per instance is how a user expects objects to
// behave. A face holds no object that could lead back to it, so CPython's
// collector does not track it; cycles through faces are the struct
// registry's to collect (struct_cycles.h). A face whose registry's VM goes
// is detached: it becomes the other kind.
//
// The other kind keeps its field values as Python objects: made by calling
// a BriselStructType, by deep copies and by detaching a face (never by
// calling the class); one converted into a VM keeps a count of the
// instance made for it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/value/symbols.h"

struct _typeobject;
typedef struct _typeobject PyTypeObject;
typedef int (*visitproc)(PyObject*, void*);

namespace brisel::kiln::vm {

struct StructRegistry;

PyTypeObject* type_object_BriselStruct();

// What every BriselStruct of one type reads and none changes: the type's
// name, field names and copies of its method maps as they stood when the
// shape was made. Converting an instance used to copy all of it (two method
// maps and the names: thousands of instructions each time); now the
// registry type keeps one shape for its present method map versions and
// every object takes a count on it. A type that gains a method later gets a
// new shape, so that objects made before keep the methods they saw, as the
// copies did. The shape is a collected Python object (BriselStructShape),
// so that the collector sees one reference from each object and one from
// the shape to each callable, however many objects share it.
struct StructShapeState {
  std::string name;
  std::vector<std::string> field_names;
  MethodMap methods;
  MethodMap static_methods;

  StructShapeState() = default;
  StructShapeState(StructShapeState&& o) noexcept = default;
  StructShapeState& operator=(StructShapeState&&) = delete;

  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// A new BriselStructShape, or null with a Python error set.
PyObject* make_struct_shape(StructShapeState&& state);

// An instance handle or none, read like std::optional<std::uint32_t> but in
// five bytes without alignment, so that a BriselStruct's flags share its
// word: every struct stored into a list has a face, and the face's size
// steps down an allocator class with it.
class ObjectHandle {
 public:
  ObjectHandle() = default;
  ObjectHandle(std::optional<std::uint32_t> h) { *this = h; }  // NOLINT: as the optional converts
  ObjectHandle& operator=(std::optional<std::uint32_t> h) {
    has_ = h.has_value();
    value_ = h.value_or(0);
    return *this;
  }
  ObjectHandle& operator=(std::uint32_t h) {
    has_ = true;
    value_ = h;
    return *this;
  }
  explicit operator bool() const { return has_; }
  bool has_value() const { return has_; }
  std::uint32_t operator*() const { return value_; }
  std::uint32_t value_or(std::uint32_t other) const { return has_ ? value_ : other; }
  void reset() {
    has_ = false;
    value_ = 0;
  }
  operator std::optional<std::uint32_t>() const {  // NOLINT: as the optional converts
    return has_ ? std::optional<std::uint32_t>(value_) : std::nullopt;
  }

 private:
  std::uint32_t value_ = 0;
  bool has_ = false;
} __attribute__((packed));
static_assert(sizeof(ObjectHandle) == 5 && alignof(ObjectHandle) == 1);

// The native state of a BriselStruct. `shape` and `struct_type` are owned
// references (the shape is null only after the collector cleared the
// object). The field values (one owned reference per field name of the
// shape) belong to the other kind only and a face's registry to a face only,
// so the two share their storage: every struct stored into a list has a
// face, and the face's size steps down an allocator class with it. `face`
// tells which of the two is there; only make_face and detach change it.
struct StructObjectState {
  PyObject* shape = nullptr;
  PyObject* struct_type = nullptr;
  std::uint64_t registry_id = 0;
  ObjectHandle handle;  // one count of the instance in registry `registry_id`
  bool hashed = false;
  bool face = false;

  StructObjectState() { new (&values_) std::vector<PyObject*>(); }
  StructObjectState(StructObjectState&& o) noexcept;
  StructObjectState& operator=(StructObjectState&&) = delete;
  ~StructObjectState();

  // The field values: none for a face.
  const std::vector<PyObject*>& values() const { return face ? no_values() : values_; }
  // The field values to write, of an object that is no face.
  std::vector<PyObject*>& own_values() { return values_; }
  // A face's registry (the object itself is the one its instance's slot
  // names: face_object); an expired one for the other kind.
  const std::weak_ptr<StructRegistry>& registry() const { return face ? registry_ : no_registry(); }
  // Re-points a face (a fork's instances taken back); nothing for the other kind.
  void set_registry(std::weak_ptr<StructRegistry> r) {
    if (face) registry_ = std::move(r);
  }
  // A new state (no values yet) becomes a face of `r`.
  void make_face(std::weak_ptr<StructRegistry> r);
  // A face becomes the other kind, keeping `values` (the old values, of an
  // object that was no face, are handed back to be dropped).
  std::vector<PyObject*> detach(std::vector<PyObject*>&& values);

  int traverse(visitproc visit, void* arg) const;
  void clear();

  // The shape's tables (empty ones without a shape).
  const StructShapeState& tables() const;
  const std::string& name() const { return tables().name; }
  const std::vector<std::string>& field_names() const { return tables().field_names; }
  const MethodMap& methods() const { return tables().methods; }
  const MethodMap& static_methods() const { return tables().static_methods; }

 private:
  static const std::vector<PyObject*>& no_values();
  static const std::weak_ptr<StructRegistry>& no_registry();
  union {
    std::vector<PyObject*> values_;          // while !face
    std::weak_ptr<StructRegistry> registry_;  // while face
  };
};
// The three references and the registry, the shared storage, and one 8-byte
// word for the handle and both flags.
static_assert(sizeof(StructObjectState) == 3 * sizeof(void*) + sizeof(std::vector<PyObject*>) + 8);

// A new BriselStruct taking over `state`, or null with a Python error set
// (the state's references are dropped then).
PyObject* make_struct_object(StructObjectState&& state);

// Exactly a BriselStruct or a subclass.
bool is_struct_object(PyObject* obj);
// The field values of a BriselStruct (new references, declaration order): a
// face's read from its instance. False with a Python error set.
bool struct_object_values(PyObject* obj, std::vector<PyObject*>& out);
// The word of a face of `registry`'s lineage whose instance is alive, its
// count taken: an item read back from a list, decided on the object's plain
// words without a borrow or the general conversion. False, nothing done,
// for every other object.
bool face_struct_word(PyObject* obj, StructRegistry& registry, brisel::value::Value* out);
// The type name (the shape's: valid while the object lives) and the field
// words (copies, no count taken) of a face whose instance is alive; false,
// nothing set, for every other object.
bool face_fields(PyObject* obj, std::string_view* name, std::vector<brisel::value::Value>* words);
// The struct name of a BriselStruct; none for other objects or while the
// object is being written.
std::optional<std::string> struct_object_type_name(PyObject* obj);

// One top-level deep copy: source object -> its copy (owned references).
class StructCopyMemo {
 public:
  StructCopyMemo() = default;
  StructCopyMemo(const StructCopyMemo&) = delete;
  StructCopyMemo& operator=(const StructCopyMemo&) = delete;
  ~StructCopyMemo();
  PyObject* find(PyObject* source) const;  // borrowed, or null
  void insert(PyObject* source, PyObject* copy);  // takes a new reference to copy

 private:
  std::unordered_map<PyObject*, PyObject*> copies_;
};

// A copy of a graph of struct objects: struct field values are copied with
// the same memo, other values are shared. No handle is kept. A new
// reference, or null with the error set.
PyObject* deep_copy_struct_object(PyObject* obj, StructCopyMemo& memo);

// Fills the StructObjectOps table of vm/value/value_hooks.h.
void install_struct_objects();

}  // namespace brisel::kiln::vm
