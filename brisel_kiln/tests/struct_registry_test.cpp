// The struct registry: handles and counts, release, deep copy, fork and
// adoption, proxies and the linearisation of new types.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"
#include "brisel_kiln/tests/struct_object_fake.h"

namespace brisel::kiln::vm {
namespace {

using testing::eval_python;

// Builds the plain type most tests start from: fields in the given order, no defaults, no methods
// and no bases. A test that needs more changes the returned value before it hands it to
// register_type. Both arguments are taken by value, so their strings are moved into the type.
StructType type_with_fields(std::string name, std::vector<std::string> fields) {
  StructType t;
  t.name = std::move(name);
  for (auto& f : fields) {
    FieldDef def;
    def.name = std::move(f);
    t.fields.push_back(std::move(def));
  }
  // The linearisation of a type without bases is the type itself. It is read from t.name because
  // the parameter name has already been moved from.
  t.mro = {t.name};
  return t;
}

Value S(std::uint32_t handle) { return Value::struct_handle(handle); }

// A PyObj value of a Python expression (the value owns its handle).
Value py_value(const char* expr) {
  // The extra reference keeps obj valid up to the Py_DECREF below, whatever insert does with the
  // reference it is given. What remains for the caller is the table slot, so the returned value
  // must end up in an instance or a type that releases it, or the slot check in TearDown fails.
  PyObject* obj = eval_python(expr);
  Py_INCREF(obj);
  std::uint32_t handle = *object_table().insert(obj);
  Py_DECREF(obj);
  return Value::pyobj(handle);
}

// Gives str() of the object behind a PyObj value and leaves the value's own handle alone. The text
// is copied into s before r is dropped, because the buffer from PyUnicode_AsUTF8 belongs to r.
std::string py_text(Value v) {
  PyObject* obj = *object_table().get(v.index());
  PyObject* r = PyObject_Str(obj);
  std::string s = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  Py_DECREF(obj);
  return s;
}

// Turns each test into a leak check as well: the number of live struct instances and of object
// table slots must be the same after the test as before it, and no fatal error may be left
// untaken.
class StructRegistryTest : public ::testing::Test {
 protected:
  // The hooks go in first, then the counts are taken. Comparing with these starting counts instead
  // of zero keeps a test independent of objects that exist before it runs.
  void SetUp() override {
    testing::install_fake_struct_objects();
    install_struct_registry();
    live_ = live_struct_instance_count();
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override {
    // The test body has returned by now and its local registries are destroyed, so whatever they
    // still held must have been given back too. A test that provokes a fatal error has to take it
    // itself, or the last check here fails.
    EXPECT_EQ(live_struct_instance_count(), live_);
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  // The handle must be live: the result of instance() is dereferenced unchecked.
  std::uint32_t refcount(const StructRegistry& r, std::uint32_t h) { return r.instance(h)->refcount; }
  std::uint64_t live_ = 0;
  std::size_t slots_ = 0;
};

// Free slots are reused as a stack. With a, b, c in slots 0, 1, 2, releasing b makes the next
// instance land in slot 1; releasing a and then c hands out 2 before 0.
TEST_F(StructRegistryTest, FreedHandlesComeBackLastFreedFirst) {
  auto r = StructRegistry::create();
  EXPECT_EQ(r->id, r->lineage);
  std::uint32_t t = r->register_type(type_with_fields("P", {"x"}));
  std::uint32_t a = r->create_instance(t, {Value::int47(1)});
  std::uint32_t b = r->create_instance(t, {Value::int47(2)});
  std::uint32_t c = r->create_instance(t, {Value::int47(3)});
  EXPECT_EQ(live_struct_instance_count(), live_ + 3);
  release_struct_handle(*r, b);
  EXPECT_FALSE(r->is_live(b));
  // A freed slot reports Dead, while a live instance created without fields reports Empty further
  // down. Callers can tell the two apart without asking is_live first.
  EXPECT_EQ(r->first_field(b).kind, FirstField::Kind::Dead);
  EXPECT_EQ(r->create_instance(t, {Value::int47(4)}), b);
  release_struct_handle(*r, a);
  release_struct_handle(*r, c);
  EXPECT_EQ(r->create_instance(t, {}), c);
  EXPECT_EQ(r->create_instance(t, {}), a);
  EXPECT_EQ(r->first_field(a).kind, FirstField::Kind::Empty);
  EXPECT_EQ(r->first_field(b).value, Value::int47(4));

  r->incref(b);
  EXPECT_FALSE(r->decref(b).has_value());  // count 2 -> 1: still live
  EXPECT_TRUE(r->is_live(b));
  release_struct_handle(*r, 99);  // out of range: ignored
  EXPECT_FALSE(value::take_fatal_error().has_value());
  // Counting is strict where release is lenient: incref and decref on a handle that is not live
  // record a fatal error. Each take also clears the record, so the two messages are checked one at
  // a time.
  r->incref(99);
  EXPECT_EQ(value::take_fatal_error(), "StructRegistry: dead handle on incref");
  EXPECT_FALSE(r->decref(99).has_value());
  EXPECT_EQ(value::take_fatal_error(), "StructRegistry: dead handle on decref");
}

// Redefining a name adds a type and keeps the old one. The three registrations get ids 0, 1 and 2;
// the name "P" then leads to 2, while an instance made from type 0 still answers 0.
TEST_F(StructRegistryTest, NewestTypeOfANameWins) {
  auto r = StructRegistry::create();
  std::uint32_t first = r->register_type(type_with_fields("P", {"x", "y", "x"}));
  std::uint32_t old_instance = r->create_instance(first, {Value::nil(), Value::nil(), Value::nil()});
  r->register_type(type_with_fields("Q", {}));
  std::uint32_t second = r->register_type(type_with_fields("P", {"z"}));
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(r->types[second].id, second);
  EXPECT_EQ(r->find_type_by_name("P"), second);
  EXPECT_FALSE(r->find_type_by_name("p"));
  EXPECT_EQ(r->type_id_of(old_instance), first);
  // The field list is x, y, x: for a repeated name the first position, 0, is the answer, not 2.
  EXPECT_EQ(r->types[first].field_index("x"), 0u);
  EXPECT_FALSE(r->types[first].field_index("w"));
  release_struct_handle(*r, old_instance);
  EXPECT_FALSE(r->type_id_of(old_instance));
}

TEST_F(StructRegistryTest, ReleaseGoesThroughNestedInstances) {
  auto r = StructRegistry::create();
  std::uint32_t t = r->register_type(type_with_fields("Node", {"value", "next"}));
  // A chain long enough to show that release does not recurse natively.
  std::uint32_t next = r->create_instance(t, {py_value("'tail'"), Value::nil()});
  // Each new node takes over the count on the previous one through its "next" field, so the test
  // ends up holding a single count, on the head of 200001 instances.
  for (int i = 0; i < 200000; ++i) next = r->create_instance(t, {Value::int47(i), S(next)});
  std::uint32_t shared = r->create_instance(t, {Value::nil(), Value::nil()});
  // One count goes into the field of pair and one stays with the test, which is why shared
  // survives the release of pair with a count of 1.
  r->incref(shared);
  std::uint32_t pair = r->create_instance(t, {S(shared), S(next)});
  release_struct_handle(*r, pair);
  EXPECT_TRUE(r->is_live(shared));  // one count left
  EXPECT_EQ(refcount(*r, shared), 1u);
  release_struct_handle(*r, shared);
  // Checked while r still exists, so it is the two releases that freed the chain, the pair and
  // shared, not the destruction of the registry.
  EXPECT_EQ(live_struct_instance_count(), live_);
}

TEST_F(StructRegistryTest, RegisteredTypeAnswersByTheNamesText) {
  auto r = StructRegistry::create();
  // More names than a type remembers, one too long to be remembered, and a
  // repeated name (the first field of a name counts).
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(i));
  names.push_back("a_field_name_far_longer_than_any_remembered_one");
  names.push_back("f3");
  const StructType& type = r->types[r->register_type(type_with_fields("Wide", names))];
  // The lookups are repeated so that an answer given from memory has to agree with the first one.
  // The loop stops before the last name, the second "f3" at index 41, because its answer is 3 and
  // not its own position.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i) EXPECT_EQ(type.field_index(names[i]), i) << names[i];
    EXPECT_FALSE(type.field_index("g1"));
  }
  // The storage of a name reused for another name of the same length.
  std::string buffer = "f7";
  EXPECT_EQ(type.field_index(buffer), 7u);
  buffer[1] = '9';
  EXPECT_EQ(type.field_index(buffer), 9u);
  // Same length again, but no such field: the answer for "f9" must not be given for a name that
  // merely sits in the same storage.
  buffer = "zz";
  EXPECT_FALSE(type.field_index(buffer));
}

TEST_F(StructRegistryTest, TypeAnswersFollowChangesOfItsMethodsAndOfATypeBeingBuilt) {
  auto r = StructRegistry::create();
  StructType& type = r->types[r->register_type(type_with_fields("P", {"x"}))];
  // Asks for the members before they exist. If a miss is remembered, the inserts below must undo
  // it, or the lookups after them would still find nothing.
  EXPECT_EQ(type.member("m").method, nullptr);
  EXPECT_EQ(type.member("s").static_method, nullptr);
  EXPECT_EQ(type.init_method(), nullptr);
  PyObject* m = eval_python("len");
  PyObject* s = eval_python("abs");
  PyObject* init = eval_python("repr");
  // The references from eval_python are handed over with the inserts; afterwards the test compares
  // pointers and drops none of them itself.
  type.methods.insert("m", m);
  type.static_methods.insert("s", s);
  type.methods.insert("init", init);
  EXPECT_EQ(type.member("m").method, m);
  EXPECT_EQ(type.member("s").static_method, s);
  EXPECT_EQ(type.init_method(), init);
  EXPECT_EQ(type.member("x").field, 0);
  EXPECT_EQ(type.member("x").method, nullptr);

  // The same for a type that is not registered yet: "b" is missed once, then added as the second
  // field, and must be found at index 1.
  StructType building = type_with_fields("Q", {"a"});
  EXPECT_FALSE(building.field_index("b"));
  FieldDef b;
  b.name = "b";
  building.fields.push_back(std::move(b));
  EXPECT_EQ(building.field_index("b"), 1u);
}

TEST_F(StructRegistryTest, DeepCopyKeepsCyclesAndSharing) {
  auto r = StructRegistry::create();
  std::uint32_t t = r->register_type(type_with_fields("P", {"a", "b", "c"}));

  // Self-reference: the copy refers to itself and counts that reference.
  std::uint32_t self = r->create_instance(t, {Value::nil(), Value::int47(7), Value::nil()});
  // Writing a handle into a field does not count it, so the count for the self-reference is added
  // by hand first. The instance then has two: the test's and its own field's.
  r->incref(self);
  r->instance(self)->fields[0] = S(self);
  r->instance(self)->hashed = 1;
  std::unordered_map<std::uint32_t, std::uint32_t> memo;
  // The memo links handles already met to their copies. This is what ends the walk at a
  // self-reference and makes two fields with one sub-instance share one copy.
  std::uint32_t copy = deep_copy_instance(*r, self, memo);
  EXPECT_NE(copy, self);
  EXPECT_EQ(r->instance(copy)->fields[0], S(copy));
  EXPECT_EQ(r->instance(copy)->fields[1], Value::int47(7));
  EXPECT_EQ(refcount(*r, copy), 2u);
  EXPECT_EQ(r->instance(copy)->hashed, 1);

  // Two fields holding one sub-instance: one copy of it, counted twice; the
  // Python value in it is shared with one more handle count.
  std::uint32_t sub = r->create_instance(t, {py_value("[1]"), Value::nil(), Value::nil()});
  // A new instance has one count, but two fields of outer will hold sub. After this the test keeps
  // no count on sub itself.
  r->incref(sub);
  std::uint32_t outer = r->create_instance(t, {S(sub), S(sub), Value::from_double(1.5)});
  // The next copy is a separate operation and starts with an empty memo, so it reuses nothing from
  // the copy of self.
  memo.clear();
  std::uint32_t outer_copy = deep_copy_instance(*r, outer, memo);
  const StructInstance* oc = r->instance(outer_copy);
  ASSERT_TRUE(oc->fields[0].is_struct());
  std::uint32_t sub_copy = oc->fields[0].index();
  EXPECT_NE(sub_copy, sub);
  EXPECT_EQ(oc->fields[1], S(sub_copy));
  EXPECT_EQ(refcount(*r, sub_copy), 2u);
  // The hashed flag follows the source: 1 for the copy of self above, 0 here because outer never
  // had it set.
  EXPECT_EQ(oc->hashed, 0);
  // Identity, not equality: both instances hold the same Python list, so a change through one is
  // seen through the other.
  EXPECT_TRUE(values_identical(r->instance(sub_copy)->fields[0], r->instance(sub)->fields[0]));

  // Cycles are released by breaking them first.
  for (std::uint32_t h : {self, copy}) r->instance(h)->fields[0] = Value::nil();
  // sub and sub_copy are not listed, because their two counts each are held by the fields of outer
  // and outer_copy and go with them.
  for (std::uint32_t h : {self, copy, outer, outer_copy}) release_struct_handle(*r, h);
}

TEST_F(StructRegistryTest, DeepCopyOfAnInheritedInstanceIsNotInherited) {
  auto parent = StructRegistry::create();
  std::uint32_t t = parent->register_type(type_with_fields("P", {"a"}));
  std::uint32_t h = parent->create_instance(t, {py_value("'v'")});
  {
    auto child = StructRegistry::fork(*parent);
    // A fork keeps the handle numbers, so h names the child's own copy of the slot, marked as
    // inherited.
    EXPECT_EQ(child->instance(h)->inherited, 1);
    std::unordered_map<std::uint32_t, std::uint32_t> memo;
    std::uint32_t copy = deep_copy_instance(*child, h, memo);
    // The flag must not be copied along with the fields: adoption passes over inherited instances,
    // so a marked copy would never reach the parent.
    EXPECT_EQ(child->instance(copy)->inherited, 0);
    release_struct_handle(*child, copy);  // a child's own instances are adopted or released, never dropped
  }
  release_struct_handle(*parent, h);
}

TEST_F(StructRegistryTest, ForkCopiesTypesSlotsAndLineage) {
  auto parent = StructRegistry::create();
  StructType p = type_with_fields("P", {"a"});
  // The default value holds an object table slot of its own. The test does not release it, so the
  // slot check in TearDown also covers the default values of the parent and its forks.
  p.fields[0].default_value = py_value("'default'");
  p.fields[0].has_default = true;
  p.methods.insert("m", eval_python("len"));
  p.abstract_methods.insert({"area", false});
  std::uint32_t t = parent->register_type(std::move(p));
  // Field specs are kept beside the types, keyed by type id, so a fork has to carry them over
  // separately.
  parent->field_specs[t] = {TypeParamRef{0}};
  std::uint32_t a = parent->create_instance(t, {py_value("'x'")});
  // Leaves slot 1 dead, so the fork has a free slot to reproduce. The child must have the same
  // slots and the same free list, or the two registries would hand out different handles from here
  // on.
  std::uint32_t dead = parent->create_instance(t, {});
  release_struct_handle(*parent, dead);
  auto child = StructRegistry::fork(*parent);
  EXPECT_TRUE(child->forked);
  EXPECT_NE(child->id, parent->id);
  EXPECT_EQ(child->lineage, parent->lineage);
  EXPECT_EQ(child->types[t].methods.find("m"), parent->types[t].methods.find("m"));
  EXPECT_EQ(child->types[t].abstract_methods.size(), 1u);
  EXPECT_EQ(child->field_specs.at(t).size(), 1u);
  EXPECT_EQ(child->slot_count(), 2u);
  EXPECT_FALSE(child->is_live(dead));
  EXPECT_EQ(child->free_slots(), parent->free_slots());
  // One instance in the parent and its copy in the child; the dead slot counts in neither.
  EXPECT_EQ(live_struct_instance_count(), live_ + 2);
  auto grandchild = StructRegistry::fork(*child);
  // Lineage is the id of the first registry in the line, not of the direct parent, so it passes
  // unchanged through any number of forks.
  EXPECT_EQ(grandchild->lineage, parent->id);
  grandchild.reset();
  child.reset();  // releases only what it inherited; the parent keeps its values
  EXPECT_EQ(py_text(parent->instance(a)->fields[0]), "x");
  release_struct_handle(*parent, a);
}

TEST_F(StructRegistryTest, AdoptionGrowsTheParent) {
  auto parent = StructRegistry::create();
  std::uint32_t t = parent->register_type(type_with_fields("P", {"a"}));
  // Fills slots 0 to 4, so that the instances made in the child get 5, 6 and 7, beyond the end of
  // the parent.
  for (int i = 0; i < 5; ++i) parent->create_instance(t, {Value::int47(i)});
  auto child = StructRegistry::fork(*parent);
  std::uint32_t five = child->create_instance(t, {});
  std::uint32_t six = child->create_instance(t, {});
  std::uint32_t seven = child->create_instance(t, {py_value("'seven'")});
  ASSERT_EQ(seven, 7u);
  release_struct_handle(*child, five);
  release_struct_handle(*child, six);
  std::vector<AdoptedHandle> adopted = adopt_instances(*child, *parent);
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].child, 7u);
  EXPECT_EQ(adopted[0].parent, 7u);
  // To keep handle 7, the parent grows from 5 slots to 8. Slots 5 and 6 have nothing to receive,
  // so they arrive dead and must join the free list, or they would be lost for reuse.
  EXPECT_EQ(parent->slot_count(), 8u);
  EXPECT_FALSE(parent->is_live(5));
  EXPECT_FALSE(parent->is_live(6));
  EXPECT_TRUE(parent->is_live(7));
  EXPECT_EQ(parent->instance(7)->inherited, 0);
  EXPECT_EQ(parent->free_slots(), (std::vector<std::uint32_t>{5, 6}));
  child.reset();
  EXPECT_EQ(live_struct_instance_count(), live_ + 6);  // the adopted instance counts in the parent
  EXPECT_EQ(py_text(parent->instance(7)->fields[0]), "seven");  // the value moved, not released
  // Covers the dead slots 5 and 6 as well: releasing them must pass without a fatal error, which
  // TearDown checks.
  for (std::uint32_t h = 0; h < 8; ++h) release_struct_handle(*parent, h);
}

TEST_F(StructRegistryTest, AdoptionOfAReusedSlotGetsAFreshParentSlot) {
  auto parent = StructRegistry::create();
  std::uint32_t t = parent->register_type(type_with_fields("P", {"a", "b"}));
  // The parent's slots are p0 = 0, p1 = 1, gap = 2 and p3 = 3.
  std::uint32_t p0 = parent->create_instance(t, {py_value("'parent zero'"), Value::nil()});
  std::uint32_t p1 = parent->create_instance(t, {py_value("'parent one'"), Value::nil()});
  std::uint32_t gap = parent->create_instance(t, {});
  std::uint32_t p3 = parent->create_instance(t, {});
  release_struct_handle(*parent, gap);  // slot 2 dead in both registries

  auto child = StructRegistry::fork(*parent);
  // The call frees its copy of p1 and makes a new instance in that slot;
  // a second one refers to it and to the inherited p0.
  release_struct_handle(*child, p1);
  // The child's free list is now 2, 1 with the last freed on top, so this instance takes slot 1,
  // which is still live in the parent, and the holder below takes slot 2.
  std::uint32_t reused = child->create_instance(t, {py_value("'child'"), Value::nil()});
  ASSERT_EQ(reused, p1);
  // The fields of holder need counts of their own on both instances. With the proxy made below,
  // reused reaches a count of three.
  child->incref(reused);
  child->incref(p0);
  std::uint32_t holder = child->create_instance(t, {S(reused), S(p0)});
  ASSERT_EQ(holder, gap);
  PyObject* proxy = struct_handle_to_py(*child, reused);
  ASSERT_NE(proxy, nullptr);

  // The two new instances meet different cases. Slot 2 is dead in the parent, so holder keeps its
  // handle; slot 1 is occupied there, so reused must move, and the field of holder that names it
  // has to be rewritten.
  std::vector<AdoptedHandle> adopted = adopt_instances(*child, *parent);
  // The child goes before the checks, so what they read must belong to the parent alone.
  child.reset();
  ASSERT_EQ(adopted.size(), 2u);
  std::optional<std::uint32_t> moved = adopted_handle(adopted, reused);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, p1);
  EXPECT_NE(*moved, p3);
  EXPECT_EQ(adopted_handle(adopted, holder), gap);
  // Nothing crossed: the parent's instance keeps its value, the child's
  // instance keeps its own in its new slot, and the holder names it there.
  EXPECT_EQ(py_text(parent->instance(p1)->fields[0]), "parent one");
  EXPECT_EQ(py_text(parent->instance(*moved)->fields[0]), "child");
  EXPECT_EQ(parent->instance(gap)->fields[0], S(*moved));
  EXPECT_EQ(refcount(*parent, *moved), 3u);  // the child's count, the holder's, the proxy's
  // The holder's reference to the inherited p0 now counts in the parent.
  EXPECT_EQ(refcount(*parent, p0), 2u);
  // The proxy follows the instance into the parent.
  PyObject* handle = PyObject_GetAttrString(proxy, "handle");
  PyObject* rid = PyObject_GetAttrString(proxy, "registry_id");
  EXPECT_EQ(PyLong_AsUnsignedLong(handle), *moved);
  EXPECT_EQ(PyLong_AsUnsignedLongLong(rid), parent->id);
  Py_DECREF(handle);
  Py_DECREF(rid);
  Py_DECREF(proxy);

  release_struct_handle(*parent, *moved);  // the proxy's count
  release_struct_handle(*parent, *moved);  // the child's own count
  // Frees the holder with its fields, which gives back the third count on the moved instance and
  // the second on p0. That leaves one count on p0 for the loop below.
  release_struct_handle(*parent, gap);
  for (std::uint32_t h : {p0, p1, p3}) release_struct_handle(*parent, h);
  EXPECT_FALSE(parent->is_live(*moved));
}

TEST_F(StructRegistryTest, HandlesBecomeFaces) {
  auto r = StructRegistry::create();
  StructType p = type_with_fields("Point", {"x", "y"});
  p.methods.insert("norm", eval_python("abs"));
  std::uint32_t t = r->register_type(std::move(p));
  std::uint32_t h = r->create_instance(t, {Value::int47(3), py_value("'four'")});
  r->instance(h)->hashed = 1;
  PyObject* obj = struct_handle_to_py(*r, h);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(refcount(*r, h), 2u);
  // The face is made once: a second crossing gives it again, with no count.
  PyObject* again = struct_handle_to_py(*r, h);
  EXPECT_EQ(again, obj);
  EXPECT_EQ(refcount(*r, h), 2u);
  // The second crossing returned a new Python reference to the same object. It added no count to
  // the struct instance, so just the reference is dropped.
  Py_DECREF(again);
  PyObject* expected = eval_python("('Point', ['norm'])");
  PyObject* read = eval_python("lambda o: (o.name, list(o.methods))");
  PyObject* got = PyObject_CallFunctionObjArgs(read, obj, nullptr);
  EXPECT_EQ(PyObject_RichCompareBool(expected, got, Py_EQ), 1);
  for (PyObject* o : {expected, got, read}) Py_DECREF(o);
  // Detached, it takes the field values and gives its count back.
  detach_struct_objects(*r, true);
  EXPECT_EQ(refcount(*r, h), 1u);
  PyObject* detached = eval_python("lambda o: (o.fields, o.handle, o.hashed)");
  // A detached face no longer points into the registry: its handle reads None, and the fields are
  // plain Python values.
  expected = eval_python("([3, 'four'], None, True)");
  got = PyObject_CallFunctionObjArgs(detached, obj, nullptr);
  EXPECT_EQ(PyObject_RichCompareBool(expected, got, Py_EQ), 1);
  for (PyObject* o : {expected, got, detached, obj}) Py_DECREF(o);
  release_struct_handle(*r, h);

  // The release above freed the last count, so the handle is dead: the conversion returns null
  // with a Python error set. The instance was the first in its registry, hence "#0" in the
  // message.
  EXPECT_EQ(struct_handle_to_py(*r, h), nullptr);
  PyObject *type, *value, *tb;
  // The fetch also clears the pending error, which would otherwise leak into later Python calls.
  // It hands over the references, and the traceback may be null, hence Py_XDECREF.
  PyErr_Fetch(&type, &value, &tb);
  EXPECT_EQ(type, PyExc_RuntimeError);
  PyObject* text = PyObject_Str(value);
  EXPECT_STREQ(PyUnicode_AsUTF8(text), "struct instance #0 not found");
  for (PyObject* o : {type, value, text}) Py_XDECREF(o);
  Py_XDECREF(tb);
}

TEST_F(StructRegistryTest, ProxyListsAreTakenOnce) {
  PyObject* obj = eval_python("object()");
  // Proxies are listed under the registry's number, so no registry has to exist for this. The new
  // reference goes into the list and comes back with the take; the test then drops that one and
  // its own.
  register_struct_proxy(12345, 3, Py_NewRef(obj));
  auto list = take_struct_proxies(12345);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, 3u);
  EXPECT_EQ(list[0].second, obj);
  EXPECT_TRUE(take_struct_proxies(12345).empty());
  Py_DECREF(list[0].second);
  Py_DECREF(obj);
}

TEST_F(StructRegistryTest, ConversionReachesTheRegistryThroughTheHooks) {
  auto r = StructRegistry::create();
  std::uint32_t t = r->register_type(type_with_fields("P", {"x"}));
  std::uint32_t h = r->create_instance(t, {Value::int47(5)});
  CurrentTables tables;
  tables.structs = r.get();
  // value_clone receives nothing but the value, so it finds the registry to count in through the
  // published tables.
  PublishTables publish(tables);
  value_clone(S(h));
  EXPECT_EQ(refcount(*r, h), 2u);
  const StructRegistryOps* ops = struct_registry_ops();
  ops->release(*r, h);
  EXPECT_EQ(refcount(*r, h), 1u);
  std::uint32_t fresh = ops->instance_from_proxy(*r, t, {Value::int47(1)}, true);
  EXPECT_EQ(r->instance(fresh)->hashed, 1);
  EXPECT_EQ(ops->find_type(*r, "P"), t);
  // share gives a weak reference: a holder does not keep the registry alive, and locking it leads
  // back to the same object.
  EXPECT_EQ(ops->share(*r).lock(), r);
  ops->release(*r, fresh);
  ops->release(*r, h);
}

TEST_F(StructRegistryTest, LinearisationReadsTheNewestType) {
  auto r = StructRegistry::create();
  StructType a = type_with_fields("A", {});
  r->register_type(std::move(a));
  StructType b = type_with_fields("B", {});
  // Bases are given by name and looked up among the types registered so far, so A has to be
  // registered before this call.
  b.mro = compute_struct_mro("B", {"A"}, r->types).value();
  EXPECT_EQ(b.mro, (std::vector<std::string>{"B", "A"}));
  r->register_type(std::move(b));
  StructType b2 = type_with_fields("B", {});  // redefined without bases
  r->register_type(std::move(b2));
  // The newest B has no bases, so A is missing from the result although the first B still lists
  // it.
  EXPECT_EQ(compute_struct_mro("C", {"B"}, r->types).value(), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(compute_struct_mro("C", {"Q"}, r->types).error(), "Unknown base struct 'Q'");
}

}  // namespace
}  // namespace brisel::kiln::vm
