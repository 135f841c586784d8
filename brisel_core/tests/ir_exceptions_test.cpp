// Builtin exception kinds, their ancestor lists and the undefined-name
// recovery.
#include <gtest/gtest.h>

#include "brisel_core/src/constants/exceptions.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::constants {
namespace {

using Mro = std::vector<std::string>;

TEST(ExceptionKinds, NamesAndAncestors) {
  EXPECT_EQ(exception_kind_from_name("Exception"), ExceptionKind::Exception);
  EXPECT_EQ(exception_kind_from_name("LookupError"), ExceptionKind::LookupError);
  // These strings give one shared enum value, 12: matching respects case, does not trim the
  // trailing space, and does not know BaseException.
  for (const char* name : {"keyerror", "KeyError ", "BaseException", ""}) {
    EXPECT_EQ(static_cast<int>(exception_kind_from_name(name)), 12) << name;
  }
  // A list starts with the kind's own name and ends with Exception, with the nearer ancestor in
  // between: KeyError goes through LookupError, ZeroDivisionError through ArithmeticError.
  // Exception itself is listed once.
  const std::pair<ExceptionKind, Mro> cases[] = {
      {ExceptionKind::Exception, {"Exception"}},
      {ExceptionKind::TypeError, {"TypeError", "Exception"}},
      {ExceptionKind::IndexError, {"IndexError", "LookupError", "Exception"}},
      {ExceptionKind::KeyError, {"KeyError", "LookupError", "Exception"}},
      {ExceptionKind::ZeroDivisionError, {"ZeroDivisionError", "ArithmeticError", "Exception"}},
      {ExceptionKind::ArithmeticError, {"ArithmeticError", "Exception"}},
      {ExceptionKind::MemoryError, {"MemoryError", "Exception"}},
  };
  for (const auto& [kind, mro] : cases) EXPECT_EQ(exception_mro_names(kind), mro);
}

TEST(ExceptionKinds, Records) {
  ExceptionInfo e = make_builtin_exception(ExceptionKind::ValueError, "bad");
  EXPECT_EQ(e.type_name, "ValueError");
  EXPECT_EQ(e.message, "bad");
  EXPECT_EQ(e.mro, (Mro{"ValueError", "Exception"}));
  // A name outside the builtin kinds is kept and gets Exception as its only ancestor, whereas
  // "KeyError" below gets its full builtin list.
  EXPECT_EQ(make_exception_by_name("MyError", "m").mro, (Mro{"MyError", "Exception"}));
  ExceptionInfo k = make_exception_by_name("KeyError", "k");
  EXPECT_EQ(k.type_name, "KeyError");
  EXPECT_EQ(k.mro, (Mro{"KeyError", "LookupError", "Exception"}));
}

TEST(ExceptionKinds, UndefinedName) {
  EXPECT_EQ(extract_undefined_name("name 'foo' is not defined"), "foo");
  EXPECT_EQ(extract_undefined_name("name '' is not defined"), "");
  // The name ends at the first "' is not defined", so the result is "a b" and not the longer text
  // up to the second one.
  EXPECT_EQ(extract_undefined_name("name 'a b' is not defined' is not defined"), "a b");
  EXPECT_EQ(extract_undefined_name("name 'x' is not defined (did you mean y?)"), "x");
  // The message must begin with "name '", so a prefix gives no result, while extra text after the
  // phrase, as in the row above, does no harm.
  EXPECT_EQ(extract_undefined_name("NameError: name 'x' is not defined"), std::nullopt);
  EXPECT_EQ(extract_undefined_name("name 'x' is undefined"), std::nullopt);
  EXPECT_EQ(extract_undefined_name("name "), std::nullopt);
}

TEST(ExceptionKinds, CollectStringLiteralsLooksOnlyAtTopLevel) {
  // The two equal strings collapse into one set entry, "b" is missed because it sits inside a
  // List, and the Int is passed over, which leaves a set of size 1.
  ir::Nodes ns = ir::nodes(ir::String{"a"}, ir::String{"a"}, ir::List{ir::nodes(ir::String{"b"})},
                           ir::Int{1});
  auto set = collect_string_literals(ns);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.count("a"), 1u);
}

}  // namespace
}  // namespace brisel::constants
