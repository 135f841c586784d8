// The closing of ND recursion calls run inline: what a return, an unwinding
// and the end of the VM do with the records and their handle.
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/ops/nd_calls.h"
#include "brisel_kiln/src/vm/ops/nd_handles.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

class NdCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    PyObject* func = brisel::testing::eval("lambda n, recur: n");
    ASSERT_NE(func, nullptr);
    handle_ = new_nd_vm_recur(func, true);
    Py_DECREF(func);
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { Py_XDECREF(handle_); }

  // What call_nd_recur leaves for a call whose frame runs at `depth`.
  void open_call(VM& vm, std::uint64_t depth, long key) {
    nd_recur_enter(handle_);
    auto r = std::make_shared<NDCallRecord>();
    r->memoize = true;
    r->memo_key = PyLong_FromLong(key);
    r->recur = Py_NewRef(handle_);
    r->frame_depth = depth;
    vm.nd_calls.push_back(std::move(r));
  }
  std::uint64_t depth() { return nd_recur_view(handle_)->depth; }
  // The memo entry under `key` as a C long, -100 when there is none.
  long memo(long key) {
    PyObject* k = PyLong_FromLong(key);
    PyObject* hit = nd_recur_memo_get(handle_, k);
    Py_DECREF(k);
    const long out = hit ? PyLong_AsLong(hit) : -100;
    Py_XDECREF(hit);
    return out;
  }

  PyObject* handle_ = nullptr;
};

TEST_F(NdCallsTest, AReturnClosesItsOwnRecordAndTheOnesLeftAboveIt) {
  VM vm;
  open_call(vm, 0, -1);  // the frame that returns now (vm.frames as deep)
  open_call(vm, 1, -2);  // a deeper frame that returned unseen
  ASSERT_EQ(depth(), 2u);
  finish_nd_recur_frame(vm, Value::int47(7));
  EXPECT_TRUE(vm.nd_calls.empty());
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(memo(-1), 7);
  EXPECT_EQ(memo(-2), -100);
}

TEST_F(NdCallsTest, AReturnAtAnotherDepthLeavesTheRecord) {
  VM vm;
  vm.frames.push(SharedCode{});
  open_call(vm, 0, -1);  // a caller's record, one frame below the one returning
  finish_nd_recur_frame(vm, Value::int47(7));
  ASSERT_EQ(vm.nd_calls.size(), 1u);
  EXPECT_EQ(depth(), 1u);
  EXPECT_EQ(memo(-1), -100);
}

TEST_F(NdCallsTest, UnwoundAndAbandonedCallsGiveTheirDepthBackWithoutStoring) {
  {
    VM vm;
    open_call(vm, 1, -1);
    open_call(vm, 2, -2);
    open_call(vm, 3, -3);
    drop_nd_calls_from(vm, 2);
    ASSERT_EQ(vm.nd_calls.size(), 1u);
    EXPECT_EQ(depth(), 1u);
  }  // the VM ends with a record pending
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(memo(-1), -100);
}

}  // namespace
}  // namespace brisel::kiln::vm
