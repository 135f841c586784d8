/*
 * Checks the hashed and ordered containers of the VM: dict, set and list, along with the ValueKey
 * form in which values become dict and set keys. The tests build values, turn them into keys
 * through one helper that uses up the value's reference, and then compare contents, order, debug
 * text and reference counts. Values handed to insert or push belong to the container afterwards,
 * so a test that still needs one clones its reference first. The shared fixture compares the
 * number of live big integers before and after each test, so values must be released by the end.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/collections/set.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace {

PureValue I(std::int64_t n) { return PureValue::from_i64(n); }
PureValue F(double d) { return PureValue::from_double(d); }

// Takes over the caller's reference to v and releases it even when no key could be made, so
// temporaries can be passed directly. On failure the test is marked failed but continues with an
// empty key.
ValueKey key(PureValue v) {
  PureResult<ValueKey> k = ValueKey::from_value(v);
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().fmt());
  decref(v);
  return k ? std::move(*k) : ValueKey();
}

// Takes decimal text because some cases exceed int64: 9223372036854775808 is one more than its
// maximum.
PureValue big(const char* decimal) {
  mpz_t z;
  mpz_init_set_str(z, decimal, 10);
  return PureValue::from_bits(value::int_value_from_mpz(z).bits);
}

// A test that leaves a big integer alive fails in TearDown, even if its own checks passed.
class CollectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { bigs_ = value::live_bigint_count(); }
  void TearDown() override { EXPECT_EQ(value::live_bigint_count(), bigs_); }
  std::int64_t bigs_ = 0;
};

TEST_F(CollectionsTest, NumericKeysMeetAcrossKinds) {
  PureValue d = make_dict();
  PureDict* dict = dict_block(d);
  dict->insert(key(I(1)), make_str("first"));
  dict->insert(key(F(1.0)), make_str("second"));
  ASSERT_EQ(dict->len(), 1u);
  std::vector<PureValue> keys = dict->keys();
  EXPECT_EQ(keys[0], I(1));  // the key inserted first stays
  // The boolean true finds the entry stored under 1. The value comes back with a reference of its
  // own, released below.
  auto v = dict->get(key(PureValue::boolean(true)));
  ASSERT_TRUE(v);
  EXPECT_EQ(str_block(*v)->view(), "second");
  decref(*v);
  decref(d);

  // Pairs that must or must not be the same key. A float meets an equal integer at 2**50 but not
  // at 2**63, which lies outside int64. A complex number with a zero imaginary part, -0.0
  // included, equals the real number, and tuples compare element by element under the same rules.
  struct Case {
    PureValue a, b;
    bool same;
  } cases[] = {
      {big("1125899906842624"), F(std::ldexp(1.0, 50)), true},      // 2**50
      {big("9223372036854775808"), F(std::ldexp(1.0, 63)), false},  // 2**63
      {big("9223372036854775808"), big("9223372036854775808"), true},
      {make_complex(3, 0), I(3), true},
      {make_complex(3, -0.0), F(3.0), true},
      {make_complex(3, 1), I(3), false},
      {make_complex(3, 1), make_complex(3, 1), true},
      {make_tuple({I(1), make_str("a")}), make_tuple({F(1.0), make_str("a")}), true},
      {make_tuple({I(1)}), make_tuple({I(1), I(1)}), false},
      {F(0.0), F(-0.0), true},
      {F(0.5), F(0.5), true},
      {make_str("a"), make_str("a"), true},
      {make_str("a"), PureValue::symbol(0), false},
      {PureValue::nil(), I(0), false},
      {PureValue::boolean(false), I(0), true},
  };
  for (Case& c : cases) {
    ValueKey ka = key(c.a), kb = key(c.b);
    EXPECT_EQ(ValueKey::eq(ka, kb), c.same) << ka.debug() << " vs " << kb.debug();
    EXPECT_EQ(ValueKey::eq(kb, ka), c.same) << ka.debug() << " vs " << kb.debug();
    // Equal keys must hash alike under whatever seed is drawn. Unequal pairs are not checked,
    // since collisions are allowed.
    ValueKeyHasher h = ValueKeyHasher::random();
    if (c.same) {
      EXPECT_EQ(h(ka), h(kb)) << ka.debug();
    }
  }
  EXPECT_EQ(key(make_complex(3, 1)).kind(), ValueKey::Kind::Complex);
}

// NaN is unequal to itself, so three inserts make three entries and a lookup matches none of them.
TEST_F(CollectionsTest, NanKeysAreNeverFound) {
  PureValue d = make_dict();
  for (int i = 0; i < 3; ++i) dict_block(d)->insert(key(F(NAN)), I(i));
  EXPECT_EQ(dict_block(d)->len(), 3u);
  EXPECT_FALSE(dict_block(d)->contains(key(F(NAN))));
  decref(d);
}

TEST_F(CollectionsTest, ReplacingAValueKeepsItsPositionAndReleasesTheOld) {
  PureValue d = make_dict();
  PureValue old = make_str("old");
  // The dict gets its own reference, making two with the test's. Replacing the value under "a"
  // drops one, which is why the count below must be 1.
  dict_block(d)->insert(key(make_str("a")), clone_refcount(old));
  dict_block(d)->insert(key(make_str("b")), I(2));
  dict_block(d)->insert(key(make_str("a")), I(3));
  EXPECT_EQ(value::block_counts(old.payload())->strong.load(), 1u);
  std::vector<ValueKey> keys = dict_block(d)->key_list();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].debug(), "Str(\"a\")");
  std::vector<PureValue> values = dict_block(d)->values();
  EXPECT_EQ(values[0], I(3));
  EXPECT_EQ(values[1], I(2));
  decref(old);
  decref(d);
}

TEST_F(CollectionsTest, UnhashableValuesAndMissingKeys) {
  struct Case {
    PureValue v;
    const char* message;
  } cases[] = {
      {make_list({}), "TypeError: unhashable type: 'list'"},
      {make_dict(), "TypeError: unhashable type: 'dict'"},
      {make_set(), "TypeError: unhashable type: 'set'"},
      {make_bytes("x", 1), "TypeError: unhashable type: 'bytes'"},
      {make_struct(1, {}), "TypeError: unhashable type: 'struct'"},
      {make_tuple({I(1), make_list({})}), "TypeError: unhashable type: 'list'"},
  };
  // from_value leaves the caller's reference alone, so the loop releases it. For the tuple, the
  // message names the list inside it, not the tuple.
  for (Case& c : cases) {
    PureResult<ValueKey> k = ValueKey::from_value(c.v);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().fmt(), c.message);
    decref(c.v);
  }
  PureValue d = make_dict();
  auto missing = dict_block(d)->get(key(make_str("nope \"q\"")));
  ASSERT_FALSE(missing);
  // The message carries the key's debug form, so quotes inside the text appear escaped.
  EXPECT_EQ(missing.error().fmt(), "KeyError: Str(\"nope \\\"q\\\"\")");
  EXPECT_EQ(key(make_tuple({I(5), F(2.5), PureValue::nil()})).debug(), "Tuple([Int(5), Float(2.5), Nil])");
  decref(d);
}

struct FakeStructTypes final : StructKeyContext {
  // type 1: plain; type 2: op_eq without op_hash; type 3: op_hash gives 42
  bool defines_eq_without_hash(std::uint32_t t) const override { return t == 2; }
  bool defines_hash(std::uint32_t t) const override { return t == 3; }
  std::string type_name(std::uint32_t t) const override { return "Point" + std::to_string(t); }
  // Gives 42 whatever struct is passed, so Some(42) in the debug text below proves that the type's
  // own hash was used.
  PureResult<std::int64_t> call_hash(PureValue) const override { return std::int64_t{42}; }
};

TEST_F(CollectionsTest, StructKeysFollowTheirType) {
  FakeStructTypes types;
  PureValue p2 = make_struct(2, {I(1)});
  auto refused = ValueKey::from_value(p2, &types);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "TypeError: unhashable type: 'Point2' (defines op_eq without op_hash)");

  PureValue a = make_struct(1, {I(1), make_str("x")});
  // Differs from a in holding 1.0 instead of 1. Fields compare as keys do, so the two structs are
  // the same key.
  PureValue b = make_struct(1, {F(1.0), make_str("x")});
  PureValue c = make_struct(3, {I(9)});
  auto ka = ValueKey::from_value(a, &types), kb = ValueKey::from_value(b, &types);
  auto kc = ValueKey::from_value(c, &types);
  ASSERT_TRUE(ka && kb && kc);
  EXPECT_TRUE(ValueKey::eq(*ka, *kb));
  // Making a key from a struct marks its block as hashed.
  EXPECT_EQ(struct_block(a)->hashed, 1);
  EXPECT_EQ(kc->debug(), "Struct { type_id: 3, fields: [Int(9)], hash_override: Some(42) }");
  for (PureValue v : {p2, a, b, c}) decref(v);
}

TEST_F(CollectionsTest, SetsKeepOrderAndCloneShares) {
  PureValue s = make_set();
  PureSet* set = set_block(s);
  EXPECT_TRUE(set->insert(key(make_str("b"))));
  EXPECT_TRUE(set->insert(key(I(1LL << 50))));
  EXPECT_TRUE(set->insert(key(make_tuple({I(1), I(2)}))));
  // Refused as a duplicate: 2**50 is already present as an integer.
  EXPECT_FALSE(set->insert(key(F(std::ldexp(1.0, 50)))));
  PureValue copy = set->clone();
  // The clone keeps the hash seed, so both sets hash a key alike.
  EXPECT_EQ(set_block(copy)->set.hash_function().k0, set->set.hash_function().k0);
  EXPECT_TRUE(PureSet::all_in(*set, *set_block(copy)));
  // Adding 7 to the copy must not reach the original, so containment then holds in one direction
  // only.
  set_block(copy)->insert(key(I(7)));
  EXPECT_TRUE(PureSet::all_in(*set, *set_block(copy)));
  EXPECT_FALSE(PureSet::all_in(*set_block(copy), *set));

  std::vector<PureValue> values = set->to_values();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(str_block(values[0])->view(), "b");
  EXPECT_TRUE(values[1].has_tag(PureTag::BigInt));
  EXPECT_TRUE(values[2].has_tag(PureTag::Tuple));
  for (PureValue v : values) decref(v);
  decref(copy);
  decref(s);
}

TEST_F(CollectionsTest, ListsGrowAndSnapshot) {
  PureValue l = make_list({});
  // Odd positions hold integers and even ones strings, so item 19 is the integer 19 and item 0 a
  // counted string.
  for (std::int64_t i = 0; i < 20; ++i) list_block(l)->push(i % 2 ? I(i) : make_str("s"));
  std::vector<PureValue> items = list_block(l)->to_vec();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[19], I(19));
  // One reference belongs to the list and one to the snapshot, which must be released separately.
  EXPECT_EQ(value::block_counts(items[0].payload())->strong.load(), 2u);
  for (PureValue v : items) decref(v);
  decref(l);
}

}  // namespace
}  // namespace brisel::standalone
