// Trait linearisation and the merge of trait members into a struct.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/traits/trait_registry.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using Names = std::vector<std::string>;

// A fresh Python object standing in for a method's callable.
PyObject* callable() { return PyList_New(0); }

// Collects a trait definition through chained calls. The finished def is moved out by
// TraitsTest::add, so a builder serves for one trait.
struct TraitBuilder {
  TraitDef def;
  explicit TraitBuilder(std::string name, Names extends = {}) {
    def.name = std::move(name);
    def.extends = std::move(extends);
  }
  // Each method gets a fresh list object, so pointer identity tells which trait's version won.
  // With out, the caller gets that pointer for comparison and no reference of its own.
  TraitBuilder& method(const char* name, PyObject** out = nullptr) {
    PyObject* f = callable();
    if (out) *out = f;
    def.methods.insert(name, f);
    return *this;
  }
  TraitBuilder& static_method(const char* name) {
    def.static_methods.insert(name, callable());
    return *this;
  }
  // The static flag is part of the entry, so an instance and a static declaration of one name are
  // two different things.
  TraitBuilder& abstract(const char* name, bool is_static = false) {
    def.abstract_methods.insert({name, is_static});
    return *this;
  }
  // Without a default the value is nil and has_default is false. The flag decides, since nil alone
  // could not be told from a default of nil.
  TraitBuilder& field(const char* name, std::optional<std::int64_t> default_value) {
    def.fields.push_back({name, default_value ? Value::int47(*default_value) : Value::nil(), default_value.has_value()});
    return *this;
  }
};

class TraitsTest : public ::testing::Test {
 protected:
  // Python must be running before a test body calls callable(), which creates Python lists.
  void SetUp() override { brisel::testing::ensure_python(); }
  // Both overloads are needed: a chained call such as TraitBuilder("A").method("x") returns an
  // lvalue reference, while a bare TraitBuilder("A") is a temporary.
  void add(TraitBuilder& b) { traits.insert(std::move(b.def)); }
  void add(TraitBuilder&& b) { traits.insert(std::move(b.def)); }
  // own holds the names of the struct's own methods, which settle conflicts between traits.
  Result<TraitResolution, std::string> resolve(const Names& implements, const NameSet& own = {}) {
    return traits.resolve(implements, own);
  }
  TraitRegistry traits;
};

TEST_F(TraitsTest, OrderPutsParentsFirstAndEachTraitOnce) {
  add(TraitBuilder("A"));
  add(TraitBuilder("B", {"A"}));
  add(TraitBuilder("C", {"B", "A"}));
  EXPECT_EQ(resolve({"B"}).value().order, (Names{"A", "B"}));
  // Parents come before the traits that extend them even when the struct names them the other way
  // round; A is reached twice here and listed once.
  EXPECT_EQ(resolve({"B", "A"}).value().order, (Names{"A", "B"}));
  EXPECT_EQ(resolve({"C"}).value().order, (Names{"A", "B", "C"}));
  EXPECT_TRUE(trait_extends(traits, "A", "C"));
  EXPECT_FALSE(trait_extends(traits, "C", "A"));
  // The first argument is the possible ancestor, the second the trait that extends it. A trait
  // does not count as extending itself.
  EXPECT_FALSE(trait_extends(traits, "A", "A"));
}

TEST_F(TraitsTest, CyclesAndMissingTraitsFail) {
  add(TraitBuilder("A", {"B"}));
  add(TraitBuilder("B", {"A"}));
  add(TraitBuilder("D", {"Gone"}));
  EXPECT_EQ(resolve({"A"}).error(), "Cycle detected in trait hierarchy involving 'A'");
  EXPECT_EQ(resolve({"X"}).error(), "Trait 'X' not found");
  EXPECT_EQ(resolve({"D"}).error(), "Trait 'Gone' not found");
  // Resolving D fails because its parent is missing, but this query walks past the gap and answers
  // false.
  EXPECT_FALSE(trait_extends(traits, "Q", "D"));  // unknown traits add nothing
}

// A trait may override a method of a trait it extends, as B does with greet. Two unrelated traits
// with the same method conflict, unless the struct defines it itself.
TEST_F(TraitsTest, MethodConflictsAndOverrides) {
  PyObject *a_greet, *b_greet;
  add(TraitBuilder("A").method("greet", &a_greet).method("wave"));
  add(TraitBuilder("B", {"A"}).method("greet", &b_greet));
  add(TraitBuilder("C").method("greet"));
  TraitResolution b = resolve({"B"}).value();
  EXPECT_EQ(b.methods.find("greet"), b_greet);
  EXPECT_EQ(b.methods.entries().begin()->first, "greet");  // keeps its first position
  EXPECT_EQ(b.methods.size(), 2u);
  EXPECT_EQ(resolve({"A", "C"}).error(), "Method 'greet' has conflicting definitions from traits 'A' and 'C'");
  // The message names the traits in the order they are resolved, so swapping the list swaps the
  // names.
  EXPECT_EQ(resolve({"C", "A"}).error(), "Method 'greet' has conflicting definitions from traits 'C' and 'A'");
  EXPECT_TRUE(resolve({"A", "C"}, {"greet"}));  // the struct's own greet settles it
  (void)a_greet;
}

TEST_F(TraitsTest, StaticMethodsHaveTheirOwnRecord) {
  add(TraitBuilder("A").static_method("make").method("size"));
  add(TraitBuilder("C").static_method("make").static_method("size"));
  add(TraitBuilder("D").method("make"));
  // The struct's own size does not help with make, which both traits define as static, so that
  // conflict is still reported.
  EXPECT_EQ(resolve({"A", "C"}, {"size"}).error(),
            "Static method 'make' has conflicting definitions from traits 'A' and 'C'");
  // size causes no conflict here: it is an instance method in A and a static one in C, and the two
  // kinds are recorded apart.
  EXPECT_TRUE(resolve({"A", "C"}, {"make"}));  // an own instance method settles it
  TraitResolution ad = resolve({"A", "D"}).value();  // a method and a static method of one name
  EXPECT_TRUE(ad.methods.find("make") && ad.static_methods.find("make"));
}

TEST_F(TraitsTest, AbstractMethodsAreSettledInEitherOrder) {
  add(TraitBuilder("A").abstract("area").abstract("build", true));
  add(TraitBuilder("C").method("area"));
  add(TraitBuilder("E").static_method("area"));
  // The implementation may come before or after the declaration. In both orders area is settled by
  // C, and the static build stays open because nothing implements it.
  for (const Names& order : {Names{"A", "C"}, Names{"C", "A"}}) {
    TraitResolution r = resolve(order).value();
    EXPECT_EQ(r.abstract_methods, (std::set<AbstractMethod>{{"build", true}})) << order[0];
  }
  // A static method does not settle an instance method's declaration.
  EXPECT_TRUE(resolve({"E", "A"}).value().abstract_methods.contains({"area", false}));
}

// B declares x again without a default. The new declaration takes over position 0, so x loses its
// default of 1 but keeps its place, and z follows as the third field.
TEST_F(TraitsTest, FieldsMergeInPlace) {
  add(TraitBuilder("A").field("x", 1).field("y", 2));
  add(TraitBuilder("B", {"A"}).field("z", 3).field("x", std::nullopt));
  TraitResolution r = resolve({"B"}).value();
  ASSERT_EQ(r.fields.size(), 3u);
  EXPECT_EQ(r.fields[0].name, "x");
  EXPECT_FALSE(r.fields[0].has_default);
  EXPECT_EQ(r.fields[2].name, "z");
}

TEST_F(TraitsTest, RedefinitionReplacesInPlace) {
  add(TraitBuilder("A").method("old"));
  add(TraitBuilder("B"));
  add(TraitBuilder("A").method("new"));
  // The second A takes the place of the first, ahead of B, and replaces the whole definition: the
  // old method is gone, not merged with the new one.
  EXPECT_EQ(traits.traits.begin()->first, "A");
  EXPECT_EQ(traits.traits.size(), 2u);
  TraitResolution r = resolve({"A"}).value();
  EXPECT_TRUE(r.methods.find("new"));
  EXPECT_FALSE(r.methods.find("old"));
}

}  // namespace
}  // namespace brisel::kiln::vm
