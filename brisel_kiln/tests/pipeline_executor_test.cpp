// The pipeline executor's error rendering (a VM error gains the snippet of
// the recorded source position, except where no position or source is known
// and for parse messages at offset 0), its host on first need and its JIT
// switch.
#include <string>

#include <gtest/gtest.h>

#include "brisel_kiln/src/pipeline/executor.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::pipeline {
namespace {

TEST(PipelineExecutor, ErrorSnippetFollowsTheRecordedPosition) {
  auto ex = make_executor(false, 100);
  EXPECT_EQ(render_run_error(*ex, "NameError: boom"), "NameError: boom");  // nothing recorded

  ex->vm.last_error = vm::LastErrorContext{"NameError", "m", {}, 6};
  EXPECT_EQ(render_run_error(*ex, "NameError: boom"), "NameError: boom");  // no source known

  set_source(*ex, "x = 1\ny + x\n", "prog.brs");
  EXPECT_EQ(ex->vm.source_name, "prog.brs");
  const std::string second = render_run_error(*ex, "NameError: boom");
  ASSERT_EQ(second.rfind("NameError: boom\n", 0), 0u) << second;
  EXPECT_NE(second.find("y + x"), std::string::npos) << second;
  EXPECT_EQ(second.find("x = 1"), std::string::npos) << second;  // no context lines

  ex->vm.last_error->start_byte = 0;
  EXPECT_EQ(render_run_error(*ex, "failed to parse here"), "failed to parse here");
  const std::string first = render_run_error(*ex, "TypeError: t");
  EXPECT_NE(first.find("x = 1"), std::string::npos) << first;
}

TEST(PipelineExecutor, HostAndGlobalsComeOnFirstNeed) {
  brisel::testing::ensure_python();
  ASSERT_TRUE(brisel::testing::own_kiln_module());
  auto ex = make_executor(true, 5);
  EXPECT_TRUE(ex->vm.jit_enabled);
  EXPECT_FALSE(ex->host);
  ASSERT_TRUE(init_host(*ex));
  ASSERT_TRUE(ex->host && ex->host->globals);
  auto* globals = ex->host->globals.get();
  ASSERT_TRUE(init_host(*ex));
  EXPECT_EQ(ex->host->globals.get(), globals);  // made once
  EXPECT_TRUE(ex->host->nd_memoize);
  EXPECT_EQ(ex->host->nd_mode, 0);
  auto has_print = ex->host->globals->contains("print");  // the builtins come with it
  EXPECT_TRUE(has_print && *has_print);
  EXPECT_TRUE(set_meta_file(*ex, "prog.brs"));
}

TEST(PipelineExecutor, TheJitThresholdReachesTheVm) {
  auto off = make_executor(false, 5);
  EXPECT_FALSE(off->vm.jit_enabled);
  auto on = make_executor(true, 5);
  ASSERT_TRUE(on->vm.jit_enabled && on->vm.hot_loop_detector);
  EXPECT_EQ(on->vm.hot_loop_detector->threshold, 5u);

  on->vm.hot_loop_detector->counters["loop"] = 3;
  set_jit(*on, true, 7);  // a new threshold restarts the counts
  EXPECT_EQ(on->vm.hot_loop_detector->threshold, 7u);
  EXPECT_TRUE(on->vm.hot_loop_detector->counters.empty());
  set_jit(*on, false, 7);
  EXPECT_FALSE(on->vm.jit_enabled);
  set_jit(*on, true, 9);
  EXPECT_TRUE(on->vm.jit_enabled);
  EXPECT_EQ(on->vm.hot_loop_detector->threshold, 9u);
}

}  // namespace
}  // namespace brisel::kiln::pipeline
