/*
 * Checks the VM's value words through their public functions: which of them own heap memory, when
 * two are equal, what their types are called and how errors print. The tests share one ownership
 * scheme: a make function returns a value with one strong count, clone_refcount adds one, decref
 * gives one back, and a container takes over the counts of the elements it is built from. Leaks
 * therefore show up as a strong count, a live BigInt count or a drop total that is off at the end.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/collections/set.h"
#include "brisel_vm/src/value/blocks.h"
#include "brisel_vm/src/value/pure_error.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {
namespace {

// Only valid for heap values: the payload of an immediate is not a block with counts in front of
// it.
std::uint64_t strong_count(PureValue v) { return value::block_counts(v.payload())->strong.load(); }

PureValue S(const char* s) { return make_str(s); }
// A small number stays in the word, but one such as 1LL << 50 gets a BigInt box, so the result
// needs a decref like any other owned value.
PureValue I(std::int64_t n) { return PureValue::from_i64(n); }
PureValue F(double d) { return PureValue::from_double(d); }

// Consumes the pairs: v's count passes to the dict, while k's is released here because the key
// stored in the dict holds its own.
PureValue dict_of(std::vector<std::pair<PureValue, PureValue>> pairs) {
  PureValue d = make_dict();
  for (auto [k, v] : pairs) {
    EXPECT_TRUE(dict_block(d)->insert_value(k, v));
    decref(k);
  }
  return d;
}

TEST(ValuePure, ImmediatesOwnNothing) {
  const PureValue immediates[] = {F(1.5), F(NAN), I(3), PureValue::boolean(true), PureValue::nil(),
                                  PureValue::symbol(4), PureValue::func_index(7), PureValue::type_ref(9),
                                  PureValue::from_bits(value::kCanaryWord)};
  for (PureValue v : immediates) {
    EXPECT_FALSE(v.is_heap()) << std::hex << v.bits;
    EXPECT_EQ(clone_refcount(v), v);
    decref(v);  // must not touch memory
  }
  PureValue s = S("x");
  EXPECT_TRUE(s.is_heap());
  // The returned word is the same box, so it can be ignored; the count goes from 1 to 2 and the
  // two decrefs below balance it.
  clone_refcount(s);
  EXPECT_EQ(strong_count(s), 2u);
  decref(s);
  decref(s);
}

TEST(ValuePure, StructuralEquality) {
  struct Case {
    PureValue a, b;
    bool equal;
  };
  PureValue nan = F(NAN);
  // Equality follows type and content: int 1 is not float 1.0, yet 0.0 equals -0.0 although their
  // bits differ. A NaN equals its own word but not a NaN with other bits. Dicts ignore insertion
  // order, and two structs with the same type and fields still differ.
  Case cases[] = {
      {I(1), F(1.0), false},
      {F(0.0), F(-0.0), true},
      {nan, nan, true},  // the same word
      {F(NAN), PureValue::from_bits(0x7FF0000000000002ull), false},
      {make_tuple({I(1), S("a")}), make_tuple({I(1), S("a")}), true},
      {make_tuple({I(1), S("a")}), make_tuple({I(1), S("b")}), false},
      {make_list({I(1), make_list({S("x")})}), make_list({I(1), make_list({S("x")})}), true},
      {make_list({I(1)}), make_list({I(1), I(2)}), false},
      {dict_of({{S("a"), I(1)}, {S("b"), I(2)}}), dict_of({{S("b"), I(2)}, {S("a"), I(1)}}), true},
      {dict_of({{S("a"), I(1)}}), dict_of({{S("a"), I(2)}}), false},
      {I(1LL << 50), I(1LL << 50), true},  // two BigInt boxes
      {S("ab"), make_bytes("ab", 2), false},
      {make_bytes("ab", 2), make_bytes("ab", 2), true},
      {make_complex(1, 2), make_complex(1, 2), true},
      {make_struct(1, {I(1)}), make_struct(1, {I(1)}), false},  // identity only
  };
  for (const Case& c : cases) {
    // Each pair is compared both ways round, so an eq that depends on the order of its operands
    // fails here.
    EXPECT_EQ(PureValue::eq(c.a, c.b), c.equal) << pure_type_name(c.a);
    EXPECT_EQ(PureValue::eq(c.b, c.a), c.equal) << pure_type_name(c.a);
  }
  for (const Case& c : cases) {
    decref(c.a);
    decref(c.b);
  }
}

TEST(ValuePure, SetsEqualInAnyOrder) {
  PureValue a = make_set(), b = make_set();
  for (std::int64_t n : {1, 2, 3}) ASSERT_TRUE(set_block(a)->insert(*ValueKey::from_value(I(n))));
  for (std::int64_t n : {3, 1, 2}) ASSERT_TRUE(set_block(b)->insert(*ValueKey::from_value(I(n))));
  EXPECT_TRUE(PureValue::eq(a, b));
  // Now the sizes are 4 and 3, and all of b's first three elements are still in a.
  set_block(b)->insert(*ValueKey::from_value(I(4)));
  EXPECT_FALSE(PureValue::eq(a, b));
  decref(a);
  decref(b);
}

int drops = 0;
// Adds the handle instead of 1, so the total also tells which object was dropped: handles 1 and 10
// give 11. The callback is a plain function pointer and cannot capture, hence the global, which a
// test must reset first.
void count_drop(std::uint64_t handle) { drops += static_cast<int>(handle); }
ObjectCallbacks counting_callbacks() { return ObjectCallbacks{nullptr, nullptr, &count_drop, nullptr}; }

TEST(ValuePure, TypeNames) {
  // The new library's single count goes to the plugin object in the table, so releasing that row
  // releases the library too.
  PluginLibrary* lib = plugin_library_new(nullptr);
  struct Case {
    PureValue v;
    const char* name;
  } cases[] = {
      {I(1LL << 50), "int"},        {I(1), "int"},
      {F(1), "float"},              {PureValue::nil(), "NoneType"},
      {PureValue::boolean(false), "bool"},
      {PureValue::symbol(0), "enum"},
      {PureValue::func_index(0), "function"},
      {make_closure(std::nullopt, nullptr, nullptr), "function"},
      {make_struct(0, {}), "struct"}, {S(""), "str"},
      {make_list({}), "list"},      {make_dict(), "dict"},
      {make_tuple({}), "tuple"},    {make_set(), "set"},
      {make_bytes(nullptr, 0), "bytes"},
      {PureValue::type_ref(1), "type"},
      {make_extended_type(1), "type"},
      {make_union("U", {"A"}, {}), "union"},
      {make_meta({}), "meta"},
      {make_complex(0, 1), "complex"},
      {make_plugin_object(0, counting_callbacks(), lib), "extended"},
      {make_native_module("m", {}, nullptr), "module"},
  };
  for (const Case& c : cases) EXPECT_STREQ(pure_type_name(c.v), c.name);
  for (const Case& c : cases) decref(c.v);
}

TEST(ValuePure, PluginObjectDropRunsOnceWhileTheLibraryStaysShared) {
  drops = 0;
  PluginLibrary* lib = plugin_library_new(nullptr);
  plugin_library_retain(lib);  // a second object shares the library
  PureValue a = make_plugin_object(1, counting_callbacks(), lib);
  PureValue b = make_plugin_object(10, counting_callbacks(), lib);
  // a now has two counts, so the first decref must not run the callback and the second must run it
  // once.
  clone_refcount(a);
  decref(a);
  EXPECT_EQ(drops, 0);
  decref(a);
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(value::block_counts(lib)->strong.load(), 1u);  // b still holds it
  decref(b);
  EXPECT_EQ(drops, 11);
  // A plugin without a drop callback is fine too.
  decref(make_plugin_object(5, ObjectCallbacks{}, plugin_library_new(nullptr)));
}

TEST(ValuePure, ModuleReleasesItsAttributesAndClearsItsNamespace) {
  PureValue attr = S("attr"), entry = S("entry");
  NativeNamespace* ns = native_namespace_new();
  ns->entries.emplace("e", clone_refcount(entry));
  native_namespace_retain(ns);  // the module's count
  hash::OrderedMap<std::string, PureValue> attrs;
  attrs.emplace("a", clone_refcount(attr));
  // The module dies at once and gives back its count on ns, which falls from 2 to 1. The entries
  // are cleared all the same, even though the test still holds the namespace; that count is what
  // keeps ns readable below.
  decref(make_native_module("m", std::move(attrs), ns));
  EXPECT_EQ(strong_count(attr), 1u);
  EXPECT_EQ(strong_count(entry), 1u);
  EXPECT_TRUE(ns->entries.empty());
  EXPECT_EQ(ns->count, 1u);
  native_namespace_release(ns);
  decref(attr);
  decref(entry);
}

TEST(ValuePure, ContainersReleaseTheirElements) {
  // The BigInt count is global, so the test compares against a starting value instead of zero.
  std::int64_t bigs = value::live_bigint_count();
  PureValue s = S("shared");
  PureValue nested = make_list({clone_refcount(s), I(1LL << 60), make_tuple({clone_refcount(s), I(-(1LL << 60))})});
  PureValue d = make_dict();
  // The dict takes over nested and the struct below takes over d, so a single decref of st has to
  // release the whole tree, including both BigInt boxes.
  dict_block(d)->insert(*ValueKey::from_value(s), nested);
  PureValue st = make_struct(3, {clone_refcount(s), d});
  EXPECT_EQ(strong_count(s), 5u);  // ours, list, tuple, dict key, struct
  decref(st);
  EXPECT_EQ(strong_count(s), 1u);
  EXPECT_EQ(value::live_bigint_count(), bigs);
  decref(s);
}

// Values nested 100,000 deep, through every kind of container, are
// compared and dropped without recursing; keys refuse such nesting.
TEST(ValuePure, DeepValuesCompareAndDropInLoops) {
  std::int64_t bigs = value::live_bigint_count();
  // Wraps a leaf in list, tuple and dict by turns. Chains differ only in the innermost number, so
  // eq must reach the bottom to tell 1 from 2, and the BigInt beside the leaf is freed only if the
  // drop gets that far.
  auto chain = [](std::int64_t leaf) {
    PureValue v = make_tuple({I(leaf), I(1LL << 60)});
    for (int i = 0; i < 100000; ++i) {
      switch (i % 3) {
        case 0: v = make_list({v}); break;
        case 1: v = make_tuple({I(i), v}); break;
        default: {
          PureValue d = make_dict();
          dict_block(d)->insert(ValueKey::int_key(i), v);
          v = d;
        }
      }
    }
    return v;
  };
  PureValue a = chain(1), b = chain(1), c = chain(2);
  EXPECT_TRUE(PureValue::eq(a, b));
  EXPECT_FALSE(PureValue::eq(a, c));
  EXPECT_EQ(strong_count(a), 1u);  // the comparison held nothing back
  decref(a);
  decref(b);
  decref(c);
  EXPECT_EQ(value::live_bigint_count(), bigs);

  auto tuples = [](int depth) {
    PureValue v = S("leaf");
    for (int i = 0; i < depth; ++i) v = make_tuple({v});
    return v;
  };
  // Exactly kMaxKeyDepth tuples around the string are still accepted as a key, which pins the
  // limit from below.
  PureValue shallow = tuples(static_cast<int>(kMaxKeyDepth));
  auto ok = ValueKey::from_value(shallow);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ValueKey::eq(*ok, *ValueKey::from_value(shallow)));
  PureValue deep = tuples(100000);
  auto refused = ValueKey::from_value(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "key nested too deeply");
  decref(shallow);
  decref(deep);
}

// The prefix depends on the kind: a type error gets "TypeError: ", an exception its own type name,
// while a name error and a runtime error print the bare message.
TEST(ValuePure, ErrorTexts) {
  using K = PureVmError::Kind;
  EXPECT_EQ(PureVmError::make(K::StackUnderflow).fmt(), "WeirdError: VM stack underflow");
  EXPECT_EQ(PureVmError::make(K::FrameOverflow).fmt(), "WeirdError: VM frame stack overflow");
  EXPECT_EQ(PureVmError::make(K::NameError, "x").fmt(), "name 'x' is not defined");
  EXPECT_EQ(PureVmError::type_error("bad").fmt(), "TypeError: bad");
  EXPECT_EQ(PureVmError::runtime("plain").fmt(), "plain");
  EXPECT_EQ(PureVmError::key_error("Int(1)").fmt(), "KeyError: Int(1)");
  EXPECT_EQ(PureVmError::exception("MyError", "boom").fmt(), "MyError: boom");
  EXPECT_EQ(PureVmError::exit(-3).fmt(), "exit(-3)");
  EXPECT_EQ(PureVmError::make(K::HofBuiltin).fmt(), "HOF builtin signal");
}

}  // namespace
}  // namespace brisel::standalone
