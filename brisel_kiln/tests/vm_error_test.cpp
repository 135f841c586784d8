// VM errors: display and debug texts, construction from exception names and
// the last-error record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/value/vm_error.h"

namespace brisel::kiln::vm {
namespace {

// Checks VMError as text and as data: the factory functions build errors, and the tests compare
// display(), debug(), kind(), text() and exception() with fixed expectations. Later tests start
// from an exception name through vm_error_from_name, or turn an error into a report record through
// last_error_for. Larger sets of cases sit in tables walked by a loop, so a new case is a new row.
// The tests share no state.
TEST(VMErrorTest, DisplayTexts) {
  const struct {
    VMError error;
    // name_error takes a bare name or a finished sentence: "x" is wrapped into the full text,
    // while the sentence about 'y' just gets the NameError prefix. runtime_error adds no prefix.
    const char* display;
  } cases[] = {
      {VMError::stack_underflow(), "WeirdError: VM stack underflow"},
      {VMError::frame_overflow(), "WeirdError: VM frame stack overflow"},
      {VMError::name_error("x"), "NameError: name 'x' is not defined"},
      {VMError::name_error("name 'y' is not defined. Did you mean 'x'?"),
       "NameError: name 'y' is not defined. Did you mean 'x'?"},
      // Shorter than the prefix: a bare name.
      {VMError::name_error("name"), "NameError: name 'name' is not defined"},
      {VMError::name_error(""), "NameError: name '' is not defined"},
      {VMError::attribute_error("no a"), "AttributeError: no a"},
      {VMError::type_error("bad"), "TypeError: bad"},
      {VMError::runtime_error("plain"), "plain"},
      {VMError::value_error("v"), "ValueError: v"},
      {VMError::index_error("i"), "IndexError: i"},
      {VMError::key_error("k"), "KeyError: k"},
      {VMError::zero_division("division by zero"), "ZeroDivisionError: division by zero"},
      {VMError::memory_limit("m"), "MemoryLimitExceeded: m"},
      {VMError::user_exception({"MyError", "boom", {"MyError", "Exception"}}), "MyError: boom"},
      {VMError::interrupted(), "KeyboardInterrupt"},
      {VMError::exit(2), "exit(2)"},
      {VMError::exit(-1), "exit(-1)"},
      {VMError::return_signal(Value::int47(1)), "return signal"},
      {VMError::break_signal(), "break signal"},
      {VMError::continue_signal(), "continue signal"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
}

TEST(VMErrorTest, DebugForms) {
  EXPECT_EQ(VMError::stack_underflow().debug(), "StackUnderflow");
  // The payload is a, a double quote, b and a newline; debug() escapes the quote and the newline,
  // so the result stays on one line.
  EXPECT_EQ(VMError::name_error("a\"b\n").debug(), "NameError(\"a\\\"b\\n\")");
  EXPECT_EQ(VMError::exit(3).debug(), "Exit(3)");
  EXPECT_EQ(VMError::return_signal(Value::int47(-4)).debug(), "Return(Int(-4))");
  EXPECT_EQ(VMError::return_signal(Value::from_double(2.5)).debug(), "Return(Float(2.5))");
  EXPECT_EQ(VMError::return_signal(Value::nil()).debug(), "Return(Nil)");
  EXPECT_EQ(VMError::user_exception({"E", "m", {"E", "Exception"}}).debug(),
            "UserException(ExceptionInfo { type_name: \"E\", message: \"m\", mro: [\"E\", \"Exception\"] })");
  EXPECT_EQ(VMError::continue_signal().debug(), "Continue");
}

TEST(VMErrorTest, CopiesOwnTheirExceptionRecord) {
  VMError a = VMError::user_exception({"E", "m", {"E"}});
  VMError b = a;
  // Gives a a kind that has no record; b would lose its own here if the copy depended on a's
  // storage.
  a = VMError::break_signal();
  ASSERT_NE(b.exception(), nullptr);
  EXPECT_EQ(b.display(), "E: m");
  EXPECT_EQ(a.exception(), nullptr);
}

// The name is matched exactly: "MemoryError" gives MemoryLimitExceeded, but "memoryerror",
// "Exception" and the empty name fall back to RuntimeError.
TEST(VMErrorTest, FromName) {
  const struct {
    const char* name;
    VMErrorKind kind;
  } cases[] = {
      {"KeyError", VMErrorKind::KeyError},
      {"TypeError", VMErrorKind::TypeError},
      {"NameError", VMErrorKind::NameError},
      {"ValueError", VMErrorKind::ValueError},
      {"IndexError", VMErrorKind::IndexError},
      {"MemoryError", VMErrorKind::MemoryLimitExceeded},
      {"AttributeError", VMErrorKind::AttributeError},
      {"ZeroDivisionError", VMErrorKind::ZeroDivisionError},
      {"memoryerror", VMErrorKind::RuntimeError},
      {"RuntimeError", VMErrorKind::RuntimeError},
      {"Exception", VMErrorKind::RuntimeError},
      {"", VMErrorKind::RuntimeError},
  };
  for (const auto& c : cases) {
    VMError e = vm_error_from_name(c.name, "msg");
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.text(), "msg");
  }
}

TEST(VMErrorTest, LastErrorRecords) {
  const std::vector<CallInfo> stack = {{"<module>", 0}, {"f", 12}};
  // Position 7 and the two-entry stack are the same for each call, so start_byte and call_stack
  // can be checked against known values.
  auto rec = [&](const VMError& e) { return last_error_for(e, 7, stack); };

  auto name = rec(VMError::name_error("x"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->error_type, "NameError");
  EXPECT_EQ(name->message, "x");  // the payload, not the sentence
  EXPECT_EQ(name->start_byte, 7u);
  EXPECT_EQ(name->call_stack, stack);

  auto mem = rec(vm_error_from_name("MemoryError", "too big"));
  ASSERT_TRUE(mem);
  // The kind is MemoryLimitExceeded, and display() would say so, but the record carries Python's
  // name for it.
  EXPECT_EQ(mem->error_type, "MemoryError");
  EXPECT_EQ(mem->message, "too big");

  auto intr = rec(VMError::interrupted());
  ASSERT_TRUE(intr);
  EXPECT_EQ(intr->error_type, "KeyboardInterrupt");
  // The record has a message of its own here; display() for the same error is just
  // KeyboardInterrupt.
  EXPECT_EQ(intr->message, "execution interrupted");

  auto under = rec(VMError::stack_underflow());
  ASSERT_TRUE(under);
  // A stack underflow has no Python type of its own, so it is recorded as a RuntimeError with the
  // whole display text as the message.
  EXPECT_EQ(under->error_type, "RuntimeError");
  EXPECT_EQ(under->message, "WeirdError: VM stack underflow");

  auto user = rec(VMError::user_exception({"Custom", "why", {"Custom", "Exception"}}));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->error_type, "Custom");
  EXPECT_EQ(user->message, "why");

  EXPECT_FALSE(rec(VMError::runtime_error("r"))->error_type.empty());
  // An exit and the return, break and continue signals are control flow, not errors to report, so
  // they yield an empty result.
  for (const VMError& e : {VMError::exit(0), VMError::return_signal(Value::nil()), VMError::break_signal(),
                           VMError::continue_signal()})
    EXPECT_FALSE(rec(e)) << e.debug();
}

}  // namespace
}  // namespace brisel::kiln::vm
