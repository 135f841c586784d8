// The object table on the embedded interpreter: slots, counts, deferred
// release, traversal and the trace ledger.
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

class ObjectTableTest : public ::testing::Test {
 protected:
  void SetUp() override { brisel::testing::ensure_python(); }
};

// A new object that is not immortal, so reference counts are observable.
PyObject* fresh() { return PyList_New(0); }

std::uint32_t insert_ok(ObjectTable& t, PyObject* obj) {
  auto h = t.insert(obj);
  EXPECT_TRUE(h.has_value());
  return h ? *h : 0;
}

TEST_F(ObjectTableTest, FreedSlotsAreReusedLastFreedFirst) {
  ObjectTable t;
  std::uint32_t a = insert_ok(t, fresh()), b = insert_ok(t, fresh());
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  ASSERT_TRUE(t.release(a));
  std::uint32_t c = insert_ok(t, fresh());
  EXPECT_EQ(c, a);
  ASSERT_TRUE(t.release(b));
  ASSERT_TRUE(t.release(c));
  EXPECT_EQ(insert_ok(t, fresh()), c);  // freed last, reused first
  EXPECT_EQ(insert_ok(t, fresh()), b);
  EXPECT_EQ(t.capacity(), 2u);

  // One object entered twice: two slots with a count each.
  PyObject* d = fresh();
  Py_INCREF(d);
  std::uint32_t d1 = insert_ok(t, d), d2 = insert_ok(t, d);
  EXPECT_NE(d1, d2);
  ObjectTable::Counts counts = t.counts_for(d);
  EXPECT_EQ(counts.slots, 2u);
  EXPECT_EQ(counts.handles, 2u);
  auto same = t.same_object(d1, d2);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  for (std::uint32_t h : {0u, 1u, d1, d2}) ASSERT_TRUE(t.release(h));
  EXPECT_EQ(t.live_counts().slots, 0u);
}

TEST_F(ObjectTableTest, CloneThenTwoReleasesDropTheReferenceOnce) {
  ObjectTable t;
  PyObject* obj = fresh();
  Py_ssize_t before = Py_REFCNT(obj);
  Py_INCREF(obj);  // the table's reference
  std::uint32_t h = insert_ok(t, obj);
  ASSERT_TRUE(t.clone_handle(h));
  EXPECT_EQ(t.live_counts().handles, 2u);
  ASSERT_TRUE(t.release(h));
  EXPECT_EQ(Py_REFCNT(obj), before + 1);
  ASSERT_TRUE(t.release(h));
  EXPECT_EQ(Py_REFCNT(obj), before);
  auto got = t.get(h);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "ObjectTable: dead handle");
  Py_DECREF(obj);
}

TEST_F(ObjectTableTest, PairedOperationsServeBothHandlesOrNeither) {
  ObjectTable t;
  (void)table_trace_armed();  // the ledger's settings read: the fast paths serve
  PyObject* a = fresh();
  PyObject* b = fresh();
  PyObject* c = fresh();
  const std::uint32_t ha = insert_ok(t, a), hb = insert_ok(t, b), hc = insert_ok(t, c);
  PyObject* oa = nullptr;
  PyObject* ob = nullptr;
  ASSERT_TRUE(t.try_peek_two(ha, hb, &oa, &ob));
  EXPECT_EQ(oa, a);
  EXPECT_EQ(ob, b);
  EXPECT_FALSE(t.try_peek_two(ha, 99, &oa, &ob));  // refused, and the table stays sound
  const auto any = [](PyObject*) { return true; };
  bool last_a = false, last_b = false;
  // One handle taken when its object is accepted; refused: nothing done;
  // a handle the table would refuse: the single operations decide.
  bool last = true;
  EXPECT_EQ(t.try_take_if(ha, [](PyObject*) { return false; }, &oa, &last), 0);
  EXPECT_EQ(t.try_take_if(99, any, &oa, &last), -1);
  ASSERT_TRUE(t.clone_handle(hc));
  EXPECT_EQ(t.try_take_if(hc, any, &oa, &last), 1);
  EXPECT_EQ(oa, c);
  EXPECT_FALSE(last);
  // Many at once: all or nothing; one slot twice needs two counts.
  {
    PyObject* objs[3];
    bool lasts[3];
    const std::uint32_t twice[] = {ha, hb, ha};
    EXPECT_EQ(t.try_take_all_if(twice, 3, any, objs, lasts), -1);
    EXPECT_EQ(t.try_take_all_if(twice, 2, [&](PyObject* o) { return o != b; }, objs, lasts), 0);
    EXPECT_EQ(t.live_counts().handles, 3u);
    for (std::uint32_t h : {ha, ha, hb}) ASSERT_TRUE(t.clone_handle(h));
    ASSERT_EQ(t.try_take_all_if(twice, 3, any, objs, lasts), 1);
    EXPECT_EQ(objs[0], a);
    EXPECT_EQ(objs[1], b);
    EXPECT_EQ(objs[2], a);
    EXPECT_FALSE(lasts[0] || lasts[1] || lasts[2]);  // one count each left
  }
  // A refused container, or one slot named twice with one count: nothing taken.
  EXPECT_FALSE(t.try_take_two_if(ha, hb, [](PyObject*) { return false; }, &oa, &ob, &last_a, &last_b));
  EXPECT_FALSE(t.try_take_two_if(ha, ha, any, &oa, &ob, &last_a, &last_b));
  EXPECT_EQ(t.live_counts().handles, 3u);
  // Two words of one slot: the second take is its last handle.
  ASSERT_TRUE(t.clone_handle(ha));
  ASSERT_TRUE(t.try_take_two_if(ha, ha, any, &oa, &ob, &last_a, &last_b));
  EXPECT_EQ(oa, a);
  EXPECT_EQ(ob, a);
  EXPECT_FALSE(last_a);
  EXPECT_TRUE(last_b);
  Py_DECREF(a);  // the slot's reference, handed over once
  // Two slots, each its last handle: both references handed over.
  ASSERT_TRUE(t.try_take_two_if(hb, hc, any, &oa, &ob, &last_a, &last_b));
  EXPECT_TRUE(last_a && last_b);
  EXPECT_EQ(oa, b);
  EXPECT_EQ(ob, c);
  Py_DECREF(b);
  Py_DECREF(c);
  EXPECT_EQ(t.live_counts().slots, 0u);
}

TEST_F(ObjectTableTest, ReleaseInsertHandsALastSlotOverOrTakesAFreeOne) {
  ObjectTable t;
  (void)table_trace_armed();
  PyObject* old_obj = fresh();
  const std::uint32_t h = insert_ok(t, old_obj);
  // The last handle: the new object takes the slot over, the old one is the caller's.
  PyObject* next = fresh();
  std::uint32_t index = 99;
  PyObject* freed = nullptr;
  ASSERT_TRUE(t.try_release_insert(h, next, &index, &freed));
  EXPECT_EQ(index, h);
  EXPECT_EQ(freed, old_obj);
  Py_DECREF(freed);
  // Another handle left: the slot keeps its object and the new one needs a
  // free slot (none here, so nothing is done), then gets it.
  ASSERT_TRUE(t.clone_handle(h));
  PyObject* third = fresh();
  EXPECT_FALSE(t.try_release_insert(h, third, &index, &freed));
  EXPECT_EQ(t.live_counts().handles, 2u);
  const std::uint32_t spare = insert_ok(t, fresh());
  ASSERT_TRUE(t.release(spare));
  ASSERT_TRUE(t.try_release_insert(h, third, &index, &freed));
  EXPECT_EQ(index, spare);
  EXPECT_EQ(freed, nullptr);
  EXPECT_EQ(t.live_counts().slots, 2u);
  for (std::uint32_t left : {h, index}) ASSERT_TRUE(t.release(left));
  EXPECT_EQ(t.live_counts().slots, 0u);
}

// A loop's step: the picked object takes over the slot that all its
// holders share, or a free slot while others hold it too; a refusal, or no
// slot to take, changes nothing and never asks `pick`.
TEST_F(ObjectTableTest, PeekReleaseInsertSharesTheSlotOnlyWithItsOwnHolders) {
  ObjectTable t;
  (void)table_trace_armed();
  PyObject* source = fresh();
  PyObject* old_obj = fresh();
  const std::uint32_t hs = insert_ok(t, source), h = insert_ok(t, old_obj);
  ASSERT_TRUE(t.clone_handle(h));  // two words hold `h`
  PyObject* seen = nullptr;
  PyObject* next = fresh();
  const auto give = [&](PyObject* obj) {
    seen = obj;
    return next;
  };
  std::uint32_t index = 99;
  PyObject* freed = nullptr;
  EXPECT_EQ(t.try_peek_release_insert(hs, h, 2, [](PyObject*) -> PyObject* { return nullptr; }, &index, &freed), 0);
  // One holder named, two counted, no free slot: nothing done, `pick` not asked.
  EXPECT_EQ(t.try_peek_release_insert(hs, h, 1, give, &index, &freed), -1);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(t.live_counts().handles, 3u);
  // Both holders named: the slot names the new object for both.
  ASSERT_EQ(t.try_peek_release_insert(hs, h, 2, give, &index, &freed), 1);
  EXPECT_EQ(seen, source);
  EXPECT_EQ(index, h);
  EXPECT_EQ(freed, old_obj);
  Py_DECREF(freed);
  EXPECT_EQ(t.live_counts().handles, 3u);
  // One holder of two with a free slot: the new object goes there.
  const std::uint32_t spare = insert_ok(t, fresh());
  ASSERT_TRUE(t.release(spare));
  next = fresh();
  ASSERT_EQ(t.try_peek_release_insert(hs, h, 1, give, &index, &freed), 1);
  EXPECT_EQ(index, spare);
  EXPECT_EQ(freed, nullptr);
  EXPECT_EQ(t.live_counts().slots, 3u);
  // A clone and a release under one lock: the released slot's last handle
  // hands its object over.
  ASSERT_TRUE(t.try_clone_release(hs, index, &freed));
  EXPECT_EQ(freed, next);
  Py_DECREF(freed);
  for (std::uint32_t left : {hs, hs, h}) ASSERT_TRUE(t.release(left));
  EXPECT_EQ(t.live_counts().slots, 0u);
}

// A frame's slots at its return: the handles of a run go under one lock and
// their slots become nil, immediates too; a struct word or a dead handle
// ends the run untouched, and the objects whose last handle went are the
// caller's to drop.
TEST_F(ObjectTableTest, SlotRunsAreReleasedUpToTheFirstOtherCountedWord) {
  ObjectTable t;
  (void)table_trace_armed();
  PyObject* a = fresh();
  PyObject* b = fresh();
  const std::uint32_t ha = insert_ok(t, a), hb = insert_ok(t, b);
  ASSERT_TRUE(t.clone_handle(hb));
  Value slots[] = {Value::pyobj(ha), Value::int47(3), Value::pyobj(hb), Value::nil(),
                   Value::struct_handle(7), Value::pyobj(hb), Value::pyobj(999)};
  Value* const end = slots + 7;
  PyObject* freed[ObjectTable::kBatch];
  std::size_t nfreed = 9;
  Value* at = t.try_release_slots(slots, end, freed, &nfreed);
  ASSERT_EQ(at, slots + 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(slots[i].is_nil()) << i;
  ASSERT_EQ(nfreed, 1u);
  EXPECT_EQ(freed[0], a);
  Py_DECREF(freed[0]);
  EXPECT_EQ(t.live_counts().handles, 1u);
  // Past the struct word: b's last handle, then the dead one stops the run.
  at = t.try_release_slots(slots + 5, end, freed, &nfreed);
  ASSERT_EQ(at, slots + 6);
  EXPECT_TRUE(slots[5].is_nil());
  EXPECT_EQ(slots[6].bits, Value::pyobj(999).bits);
  ASSERT_EQ(nfreed, 1u);
  EXPECT_EQ(freed[0], b);
  Py_DECREF(freed[0]);
  EXPECT_EQ(t.live_counts().slots, 0u);
}

// The same pass with the freed objects handed to `drop` under the lock:
// the ones it takes leave the pass going; the first it refuses ends the pass
// right after its slot, for the caller to drop before the later slots go.
TEST_F(ObjectTableTest, SlotRunsHandTheirFreedObjectsToTheDropInSlotOrder) {
  ObjectTable t;
  (void)table_trace_armed();
  PyObject* a = fresh();
  PyObject* b = fresh();
  PyObject* c = fresh();
  const std::uint32_t ha = insert_ok(t, a), hb = insert_ok(t, b), hc = insert_ok(t, c);
  Value slots[] = {Value::pyobj(ha), Value::int47(3), Value::pyobj(hb), Value::pyobj(hc), Value::struct_handle(7)};
  Value* const end = slots + 5;
  std::vector<PyObject*> dropped;
  const auto drop = [&](PyObject* obj) {
    dropped.push_back(obj);
    return obj != b;
  };
  PyObject* dying = nullptr;
  Value* at = t.try_release_slots_dropping(slots, end, drop, &dying);
  ASSERT_EQ(at, slots + 3);
  EXPECT_EQ(dying, b);
  EXPECT_EQ(dropped, (std::vector<PyObject*>{a, b}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(slots[i].is_nil()) << i;
  EXPECT_EQ(slots[3].bits, Value::pyobj(hc).bits);
  // On to the struct word, which the pass leaves as it is.
  at = t.try_release_slots_dropping(at, end, drop, &dying);
  ASSERT_EQ(at, slots + 4);
  EXPECT_EQ(dying, nullptr);
  EXPECT_EQ(dropped.back(), c);
  EXPECT_TRUE(slots[3].is_nil());
  EXPECT_TRUE(slots[4].is_struct());
  EXPECT_EQ(t.live_counts().slots, 0u);
  for (PyObject* obj : {a, b, c}) Py_DECREF(obj);
}

// Two inserts under one lock take two freed slots, or nothing while fewer
// than two are there.
TEST_F(ObjectTableTest, APairOfInsertsTakesTwoFreedSlotsOrNone) {
  ObjectTable t;
  (void)table_trace_armed();
  PyObject* a = fresh();
  PyObject* b = fresh();
  const std::uint32_t ha = insert_ok(t, a);
  Py_INCREF(a);
  ASSERT_TRUE(t.release(ha));
  std::uint32_t ia = 0, ib = 0;
  EXPECT_FALSE(t.try_insert_two(a, b, &ia, &ib));
  const std::uint32_t hb = insert_ok(t, b);
  Py_INCREF(b);
  const std::uint32_t hx = insert_ok(t, a);
  Py_INCREF(a);
  ASSERT_TRUE(t.release(hb));
  ASSERT_TRUE(t.release(hx));
  ASSERT_TRUE(t.try_insert_two(a, b, &ia, &ib));
  EXPECT_NE(ia, ib);
  EXPECT_EQ(t.live_counts().slots, 2u);
  PyObject* got = nullptr;
  ASSERT_TRUE(t.try_peek_two(ia, ib, &got, &got));
  EXPECT_EQ(got, b);
  ASSERT_TRUE(t.release(ia));
  ASSERT_TRUE(t.release(ib));
  EXPECT_EQ(t.live_counts().slots, 0u);
}

TEST_F(ObjectTableTest, BatchedInsertsTakeFreedSlotsOrNothing) {
  ObjectTable t;
  (void)table_trace_armed();
  PyObject* a = fresh();
  PyObject* b = fresh();
  const std::uint32_t ha = insert_ok(t, a), hb = insert_ok(t, b);
  PyObject* oa = nullptr;
  PyObject* ob = nullptr;
  bool last_a = false, last_b = false;
  std::uint32_t index = 99;
  // A pair of handles still held elsewhere and no freed slot: nothing done.
  for (std::uint32_t h : {ha, hb}) ASSERT_TRUE(t.clone_handle(h));
  PyObject* pair = fresh();
  EXPECT_FALSE(t.try_take_two_insert(ha, hb, pair, &oa, &ob, &last_a, &last_b, &index));
  EXPECT_EQ(t.live_counts().handles, 4u);
  // The last handles: the pair takes a slot the takes freed.
  for (std::uint32_t h : {ha, hb}) ASSERT_TRUE(t.release(h));
  ASSERT_TRUE(t.try_take_two_insert(ha, hb, pair, &oa, &ob, &last_a, &last_b, &index));
  EXPECT_TRUE(last_a && last_b);
  EXPECT_EQ(oa, a);
  EXPECT_EQ(ob, b);
  EXPECT_TRUE(index == ha || index == hb);
  EXPECT_EQ(t.live_counts().slots, 1u);
  // peek and insert: what `pick` names takes the freed slots, all or none
  // (two freed now: the one the pair left and a new one); a refusal does
  // nothing. The table takes back the references the takes handed over.
  const std::uint32_t x = insert_ok(t, fresh()), y = insert_ok(t, fresh());
  for (std::uint32_t h : {x, y}) ASSERT_TRUE(t.release(h));
  const auto both = [&](PyObject*, PyObject** objs) {
    objs[0] = a;
    objs[1] = b;
    return 2;
  };
  PyObject* seen = nullptr;
  PyObject* objs[ObjectTable::kBatch];
  std::uint32_t indices[ObjectTable::kBatch] = {};
  std::size_t n = 0;
  EXPECT_EQ(t.try_peek_insert(index, [](PyObject*, PyObject**) { return -1; }, &seen, objs, indices, &n), 0);
  ASSERT_EQ(t.try_peek_insert(index, both, &seen, objs, indices, &n), 1);
  EXPECT_EQ(seen, pair);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(t.live_counts().slots, 3u);
  EXPECT_EQ(t.try_peek_insert(index, both, &seen, objs, indices, &n), -1);  // no freed slots left
  EXPECT_EQ(t.live_counts().slots, 3u);
  for (std::uint32_t h : {index, indices[0], indices[1]}) ASSERT_TRUE(t.release(h));
  EXPECT_EQ(t.live_counts().slots, 0u);
}

TEST_F(ObjectTableTest, BadHandlesFailAndBreakTheTable) {
  ObjectTable t;
  std::uint32_t h = insert_ok(t, fresh());
  ASSERT_TRUE(t.release(h));
  auto dead = t.clone_handle(h);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message, "ObjectTable: dead handle");
  EXPECT_TRUE(t.broken());
  // Every later operation fails; the caller keeps the reference it offered.
  PyObject* obj = fresh();
  auto refused = t.insert(obj);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("broken"), std::string::npos);
  Py_DECREF(obj);

  ObjectTable other;
  auto far = other.release(7);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "ObjectTable: handle 7 out of range (len 0)");
}

TEST_F(ObjectTableTest, ReleaseWithoutTheInterpreterLockIsDeferred) {
  ObjectTable t;
  PyObject* obj = fresh();
  Py_INCREF(obj);  // ours, to watch the count
  std::uint32_t h = insert_ok(t, obj);
  std::thread worker([&] { EXPECT_TRUE(t.release(h)); });  // never attaches to the interpreter
  worker.join();
  EXPECT_EQ(t.live_counts().slots, 0u);
  EXPECT_EQ(Py_REFCNT(obj), 2);  // still queued
  EXPECT_GE(bind::deferred_pending(), 1u);
  bind::drain_deferred();
  EXPECT_EQ(Py_REFCNT(obj), 1);
  Py_DECREF(obj);
}

TEST_F(ObjectTableTest, ReleaseWhileThisThreadHasGivenUpTheLockIsDeferred) {
  ObjectTable t;
  PyObject* obj = fresh();
  Py_INCREF(obj);  // ours, to watch the count
  std::uint32_t h = insert_ok(t, obj);
  ASSERT_TRUE(t.clone_handle(h));
  PyThreadState* saved = PyEval_SaveThread();
  const bool first = t.release(h).has_value();  // not the last handle: nothing to drop
  const bool last = t.release(h).has_value();   // the last: its reference is queued
  PyEval_RestoreThread(saved);
  EXPECT_TRUE(first);
  EXPECT_TRUE(last);
  EXPECT_EQ(t.live_counts().slots, 0u);
  EXPECT_EQ(Py_REFCNT(obj), 2);
  EXPECT_GE(bind::deferred_pending(), 1u);
  bind::drain_deferred();
  EXPECT_EQ(Py_REFCNT(obj), 1);
  Py_DECREF(obj);
}

struct VisitLog {
  std::vector<PyObject*> seen;
  const std::vector<std::pair<std::string, Value>>* entries = nullptr;
  int nested_visits = -1;
};

int record_visit(PyObject* obj, void* arg) {
  auto* log = static_cast<VisitLog*>(arg);
  log->seen.push_back(obj);
  if (log->nested_visits < 0) {
    // A second traversal while this one holds the table lock visits nothing.
    VisitLog nested;
    nested.nested_visits = 0;
    std::thread other([&] { traverse_value_handles(*log->entries, &record_visit, &nested); });
    other.join();
    log->nested_visits = static_cast<int>(nested.seen.size());
  }
  return 0;
}

int stop_at_first(PyObject*, void*) { return 7; }

TEST_F(ObjectTableTest, TraversalVisitsEachObjectOnce) {
  ObjectTable& table = object_table();
  PyObject* shared = fresh();
  PyObject* alone = fresh();
  Py_INCREF(shared);
  std::uint32_t h1 = insert_ok(table, shared), h2 = insert_ok(table, shared), h3 = insert_ok(table, alone);
  std::vector<std::pair<std::string, Value>> entries = {
      {"a", Value::pyobj(h1)}, {"b", Value::int47(3)}, {"c", Value::pyobj(h2)},
      {"d", Value::pyobj(h1)}, {"e", Value::pyobj(h3)}};
  VisitLog log;
  log.entries = &entries;
  EXPECT_EQ(traverse_value_handles(entries, &record_visit, &log), 0);
  // h1 and h2 are two handles of one object: distinct handles are visited.
  ASSERT_EQ(log.seen.size(), 3u);
  EXPECT_EQ(log.seen[0], shared);
  EXPECT_EQ(log.seen[2], alone);
  EXPECT_EQ(log.nested_visits, 0);
  EXPECT_EQ(traverse_value_handles(entries, &stop_at_first, nullptr), 7);
  for (std::uint32_t h : {h1, h2, h3}) ASSERT_TRUE(table.release(h));
}

TEST(ObjectTableLedger, TraceSettings) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"1f", 0x1f},          {"0x1f", 0x1f},  {"0x0x1F", 0x1f},        {"+1f", 0x1f},
      {"0", 0},              {"ffffffffffffffff", ~0ull},             {"0X1f", std::nullopt},
      {"", std::nullopt},    {"0x", std::nullopt},                    {"+", std::nullopt},
      {"0x+", std::nullopt}, {"10000000000000000", std::nullopt},     {"1g", std::nullopt},
      {" 1", std::nullopt},  {"-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_trace_pointer(c.text), c.value) << c.text;
}

std::string hex_address(const void* p) {
  std::ostringstream s;
  s << std::hex << reinterpret_cast<std::uintptr_t>(p);
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(ObjectTableTest, LedgerPrintsTheTracedObjectsEventsOnly) {
  PyObject* traced = fresh();
  PyObject* other = fresh();
  setenv("BRISEL_TABLE_TRACE_PTR", ("0x" + hex_address(traced)).c_str(), 1);
  unsetenv("BRISEL_TABLE_TRACE_WIDE");
  TraceLedger ledger;  // reads the variable at its first check
  ObjectTable t(&ledger);
  ledger.set_label("LoadConst ip=3 depth=1");
  ::testing::internal::CaptureStderr();
  std::uint32_t o = insert_ok(t, other);
  std::uint32_t h = insert_ok(t, traced);
  ASSERT_TRUE(t.clone_handle(h));
  ASSERT_TRUE(t.clone_handle(o));
  auto taken = t.take(h);  // an event like a release
  ASSERT_TRUE(taken);
  Py_DECREF(*taken);
  ASSERT_TRUE(t.release(h));
  ASSERT_TRUE(t.release(o));
  ASSERT_TRUE(t.release(o));
  std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("BRISEL_TABLE_TRACE_PTR");

  ASSERT_EQ(out.rfind("TBLT insert idx=1 at [LoadConst ip=3 depth=1]\n", 0), 0u) << out;
  ASSERT_EQ(out.back(), '\n');
  std::vector<std::string> headers;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("TBLT ", 0) == 0) {
      headers.push_back(line);
    } else if (!line.empty()) {
      EXPECT_NE(line.find("brisel"), std::string::npos) << line;
    }
  }
  std::vector<std::string> expected = {
      "TBLT insert idx=1 at [LoadConst ip=3 depth=1]", "TBLT clone idx=1 at [LoadConst ip=3 depth=1]",
      "TBLT release idx=1 at [LoadConst ip=3 depth=1]", "TBLT release idx=1 at [LoadConst ip=3 depth=1]"};
  EXPECT_EQ(headers, expected);

  // The wide form keeps up to 60 lines, "brisel" or not.
  setenv("BRISEL_TABLE_TRACE_WIDE", "", 1);
  std::size_t wide = lines_of(ledger_stack_text()).size();
  unsetenv("BRISEL_TABLE_TRACE_WIDE");
  std::size_t narrow = lines_of(ledger_stack_text()).size();
  EXPECT_LE(wide, 60u);
  EXPECT_LE(narrow, 8u);
  EXPECT_GT(wide, narrow);
}

// A table made and used before the trace is armed: arming shuts its
// inline paths (every event is printed), disarming opens them again.
TEST_F(ObjectTableTest, ArmingTheLedgerLaterShutsTheInlinePaths) {
  unsetenv("BRISEL_TABLE_TRACE_PTR");
  PyObject* traced = fresh();
  TraceLedger ledger;
  ObjectTable t(&ledger);
  std::uint32_t h = insert_ok(t, traced);
  ASSERT_TRUE(t.try_clone(h));  // open: the inline path serves it
  ledger.arm(reinterpret_cast<std::uintptr_t>(traced));
  EXPECT_FALSE(t.try_clone(h));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(t.clone_handle(h));
  ASSERT_TRUE(t.release(h));
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("TBLT clone idx=0", 0), 0u) << out;
  EXPECT_NE(out.find("TBLT release idx=0"), std::string::npos) << out;
  ledger.arm(0);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(t.try_clone(h));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.release(h));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.live_counts().slots, 0u);
}

TEST_F(ObjectTableTest, AnEventTheLedgerCannotWriteEndsTheProcess) {
  PyObject* traced = fresh();
  TraceLedger ledger;
  ledger.arm(reinterpret_cast<std::uintptr_t>(traced));
  ObjectTable t(&ledger);
  EXPECT_DEATH(
      {
        int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDERR_FILENO);
        (void)t.insert(traced);
      },
      "");
  EXPECT_FALSE(t.broken());
  Py_DECREF(traced);
}

TEST_F(ObjectTableTest, MalformedTraceSettingsPrintNothing) {
  PyObject* obj = fresh();
  std::string addr = hex_address(obj);
  for (std::string setting : {"0X" + addr, std::string(""), std::string("0x"), addr + "z", std::string("0")}) {
    setenv("BRISEL_TABLE_TRACE_PTR", setting.c_str(), 1);
    TraceLedger ledger;
    ObjectTable t(&ledger);
    Py_INCREF(obj);
    ::testing::internal::CaptureStderr();
    std::uint32_t h = insert_ok(t, obj);
    ASSERT_TRUE(t.release(h));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << setting;
    EXPECT_FALSE(ledger.check_armed()) << setting;
  }
  unsetenv("BRISEL_TABLE_TRACE_PTR");
  // Arming by address works without the variable.
  TraceLedger ledger;
  ledger.arm(reinterpret_cast<std::uintptr_t>(obj));
  EXPECT_TRUE(ledger.is_traced(obj));
  ledger.arm(0);
  EXPECT_FALSE(ledger.check_armed());
  Py_DECREF(obj);
}

}  // namespace
}  // namespace brisel::kiln::vm
