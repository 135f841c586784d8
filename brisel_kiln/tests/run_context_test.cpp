// The per-thread run context: VM entry save/restore, the value context,
// the current Globals share and the ND depth limit.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/symbols.h"

namespace brisel::kiln::vm {
namespace {

// Distinct addresses standing in for one VM's tables; only compared.
struct FakeVm {
  // The alignas covers all four arrays, so each cast below yields an address aligned to 8. The
  // bytes hold no real table, so the pointers must not be dereferenced.
  alignas(8) unsigned char functions[8], structs[8], symbols[8], enums[8];
  FunctionTable* f() { return reinterpret_cast<FunctionTable*>(functions); }
  StructRegistry* s() { return reinterpret_cast<StructRegistry*>(structs); }
  SymbolTable* y() { return reinterpret_cast<SymbolTable*>(symbols); }
  EnumRegistry* e() { return reinterpret_cast<EnumRegistry*>(enums); }
};

// A share of a Globals map for the slot, counted through `owner`.
std::shared_ptr<Globals> share_of(const std::shared_ptr<int>& owner) {
  // The aliasing constructor shares owner's control block, so owner.use_count() shows how many
  // shares exist. The pointer really addresses an int, and the last release destroys that int, not
  // a Globals.
  return std::shared_ptr<Globals>(owner, reinterpret_cast<Globals*>(owner.get()));
}

class RunContextTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = current_tables(); }
  void TearDown() override {
    current_tables() = saved_;
    // Empties the slot so that a later test on this thread starts without a share, as
    // CurrentGlobalsIsAShareTakenOnce expects.
    set_current_globals(nullptr);
  }
  CurrentTables saved_;
};

TEST_F(RunContextTest, RunRestoresSymbolsAndEnumsAndKeepsTheRunningVmsOtherTables) {
  FakeVm outer, inner;
  // A reference to the thread's live tables, so the checks below see what each scope changes and
  // restores.
  CurrentTables& t = current_tables();
  t.functions = outer.f();
  t.structs = outer.s();
  t.symbols = outer.y();
  t.enums = outer.e();
  const std::uint32_t depth = vm_nesting_depth();
  {
    // The scope takes structs before functions, the reverse of the order in which FakeVm declares
    // them.
    VmRunScope run(inner.s(), inner.f(), inner.y(), inner.e(), nullptr);
    EXPECT_EQ(vm_nesting_depth(), depth + 1);
    EXPECT_EQ(t.symbols, inner.y());
    EXPECT_EQ(t.enums, inner.e());
    {
      // When this scope ends, symbols and enums go back to inner's, but functions and structs stay
      // at outer's.
      VmRunScope nested(outer.s(), outer.f(), outer.y(), outer.e(), nullptr);
      EXPECT_EQ(vm_nesting_depth(), depth + 2);
    }
    EXPECT_EQ(t.symbols, inner.y());
    EXPECT_EQ(vm_nesting_depth(), depth + 1);
  }
  EXPECT_EQ(vm_nesting_depth(), depth);
  EXPECT_EQ(t.symbols, outer.y());
  EXPECT_EQ(t.enums, outer.e());
  EXPECT_EQ(t.functions, outer.f());  // named by the nested run, which ran last
  EXPECT_EQ(t.structs, outer.s());

  // The check above would also pass if the scopes had restored functions. A single run tells the
  // two apart: it must leave inner's functions and structs behind.
  t.functions = outer.f();
  { VmRunScope run(inner.s(), inner.f(), inner.y(), inner.e(), nullptr); }
  EXPECT_EQ(t.functions, inner.f());
  EXPECT_EQ(t.structs, inner.s());
}

TEST_F(RunContextTest, NestingDepthNeverDropsBelowZero) {
  // Two leaves at zero must neither wrap the unsigned count nor be remembered, so the single enter
  // that follows gives exactly 1.
  current_tables().depth = 0;
  leave_vm_nesting();
  leave_vm_nesting();
  EXPECT_EQ(vm_nesting_depth(), 0u);
  enter_vm_nesting();
  EXPECT_EQ(vm_nesting_depth(), 1u);
  { VmRunScope run(nullptr, nullptr, nullptr, nullptr, nullptr); }
  // A run given only null tables still has to balance its own entry and exit.
  EXPECT_EQ(vm_nesting_depth(), 1u);
  leave_vm_nesting();
  leave_vm_nesting();
  EXPECT_EQ(vm_nesting_depth(), 0u);
}

TEST_F(RunContextTest, EnterValueContextStoresNonNullPointersAndReturnsThePrevious) {
  FakeVm a, b;
  CurrentTables& t = current_tables();
  t.functions = a.f();
  t.structs = a.s();
  t.symbols = a.y();
  t.enums = a.e();
  // Holding this share keeps the first table alive while others replace it, so the address
  // comparison at the end stays meaningful.
  std::shared_ptr<TypeMethodTable> before = current_type_methods();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(t.type_methods, before.get());

  // All pointers null: only the type method table changes.
  auto fresh = std::make_shared<TypeMethodTable>();
  ValueContext prev = enter_value_context({fresh, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(prev.type_methods, before);
  EXPECT_EQ(prev.functions, a.f());
  EXPECT_EQ(prev.structs, a.s());
  EXPECT_EQ(prev.symbols, a.y());
  EXPECT_EQ(prev.enums, a.e());
  EXPECT_EQ(t.functions, a.f());
  EXPECT_EQ(t.symbols, a.y());
  EXPECT_EQ(t.type_methods, fresh.get());

  // A null pointer means keep the current one: functions and symbols move to b while structs and
  // enums stay with a. The type method share is different, because null there drops fresh from the
  // thread.
  ValueContext mid = enter_value_context({nullptr, b.f(), nullptr, b.y(), nullptr});
  EXPECT_EQ(mid.type_methods, fresh);
  EXPECT_EQ(t.functions, b.f());
  EXPECT_EQ(t.structs, a.s());
  EXPECT_EQ(t.symbols, b.y());
  EXPECT_EQ(t.enums, a.e());
  // A null share leaves the thread with a new empty table on next use.
  EXPECT_NE(current_type_methods(), nullptr);

  // prev holds a's four pointers and the first method table, so entering it undoes both earlier
  // changes in one step.
  enter_value_context(std::move(prev));
  EXPECT_EQ(t.functions, a.f());
  EXPECT_EQ(t.symbols, a.y());
  EXPECT_EQ(t.type_methods, before.get());
}

TEST_F(RunContextTest, CurrentGlobalsIsAShareTakenOnce) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  EXPECT_FALSE(has_current_globals());
  set_current_globals(share_of(first));
  // One count is the local variable and the other is the thread's slot.
  EXPECT_EQ(first.use_count(), 2);
  set_current_globals(share_of(second));  // releases the first share
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_TRUE(has_current_globals());
  // Taking moves the share out and empties the slot, so a second take returns null and resetting
  // taken leaves second as the sole owner.
  std::shared_ptr<Globals> taken = take_current_globals();
  EXPECT_EQ(static_cast<void*>(taken.get()), static_cast<void*>(second.get()));
  EXPECT_FALSE(has_current_globals());
  EXPECT_EQ(take_current_globals(), nullptr);
  taken.reset();
  EXPECT_EQ(second.use_count(), 1);
}

TEST_F(RunContextTest, ThreadEndReleasesItsShares) {
  auto owner = std::make_shared<int>(0);
  // A weak pointer does not prolong the table's life, so finding it expired after the join shows
  // that the thread held the last share.
  std::weak_ptr<TypeMethodTable> methods;
  std::thread worker([&] {
    set_current_globals(share_of(owner));
    methods = current_type_methods();
  });
  worker.join();
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_TRUE(methods.expired());
  EXPECT_FALSE(has_current_globals());  // the slot is per thread
}

TEST_F(RunContextTest, NdRecursionAdmitsThreeHundredLevels) {
  ASSERT_EQ(nd_recursion_depth(), 0u);
  int admitted = 0;
  // The lambda receives itself as self because it cannot name itself while its type is being
  // deduced.
  auto recurse = [&](auto& self, int level) -> void {
    // The guard lives for the whole call, so nested calls add up. Levels 1 to 300 are admitted;
    // level 301 is refused, sets the flag and returns.
    NdRecursionGuard guard;
    if (!guard.admitted()) {
      set_nd_depth_exceeded(true);
      return;
    }
    ++admitted;
    // The bound of 400 lies above the limit, so the guard is what stops the recursion, yet the
    // test still ends if it never refuses.
    if (level < 400) self(self, level + 1);
  };
  recurse(recurse, 1);
  EXPECT_EQ(admitted, 300);
  EXPECT_EQ(nd_recursion_depth(), 0u);
  // The flag outlives the unwinding that brought the depth back to 0, so it must be cleared
  // explicitly.
  EXPECT_TRUE(nd_depth_exceeded());
  set_nd_depth_exceeded(false);
  EXPECT_FALSE(nd_depth_exceeded());
}

TEST_F(RunContextTest, ReleaseWithoutRegistryGoesThroughValueRelease) {
  current_tables().structs = nullptr;
  const std::int64_t bigs = value::live_bigint_count();
  // 2^60 is large enough to need a boxed integer, which makes its release visible in the live
  // count.
  Value big = value::bigint_value_from_i64(std::int64_t{1} << 60);
  ASSERT_TRUE(big.is_bigint());
  EXPECT_EQ(value::live_bigint_count(), bigs + 1);
  release_value_in_context(big);
  EXPECT_EQ(value::live_bigint_count(), bigs);
  release_value_in_context(Value::struct_handle(3));  // no registry: nothing held
  EXPECT_FALSE(value::take_fatal_error().has_value());
}

}  // namespace
}  // namespace brisel::kiln::vm
