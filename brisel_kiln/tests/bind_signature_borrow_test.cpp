// The Python-free parts of the binding layer: parameter lists and borrow cells.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/bind/args.h"
#include "brisel_kiln/src/bind/borrow.h"

namespace brisel::kiln::bind {
namespace {

// Read at compile time: the module's signatures cost nothing when it loads.
constexpr Signature kCompiled("C.g", "(a, b=[1, (2, 3)], *rest)");
// The commas inside the brackets belong to b's default, so there are two named parameters. Only a
// is required, and *rest is reported by has_star, not by count.
static_assert(kCompiled.valid() && kCompiled.count() == 2 && kCompiled.required() == 1);
static_assert(kCompiled.name(0) == "a" && kCompiled.name(1) == "b" && kCompiled.has_star());
static_assert(!Signature("C.h", "(a=1, b)").valid());

TEST(BindSignature, ReadsParameterLists) {
  struct Case {
    const char* params;
    std::vector<std::string> names;
    // How many parameters have no default; they must all come first.
    int required;
    bool star, kwstar;
  };
  // The defaults hide commas and closing brackets inside quotes and nested brackets, where a plain
  // split on commas would find too many parameters.
  const Case cases[] = {
      {"()", {}, 0, false, false},
      {"(source, filename=\"<in, put>\")", {"source", "filename"}, 1, false, false},
      {"(default_action, allow=..., deny=...)", {"default_action", "allow", "deny"}, 1, false, false},
      {"(a, b=[1, (2, 3)], c='x)')", {"a", "b", "c"}, 1, false, false},
      {"(*items)", {}, 0, true, false},
      {"(*_args, **_kwargs)", {}, 0, true, true},
  };
  for (const Case& c : cases) {
    Signature sig("C.f", c.params);
    ASSERT_TRUE(sig.valid()) << c.params;
    EXPECT_EQ(sig.text(), c.params);
    // An assertion rather than an expectation, because the loop below indexes names by
    // sig.count().
    ASSERT_EQ(sig.count(), static_cast<int>(c.names.size())) << c.params;
    for (int i = 0; i < sig.count(); ++i) EXPECT_EQ(sig.name(i), c.names[static_cast<std::size_t>(i)]);
    EXPECT_EQ(sig.required(), c.required) << c.params;
    EXPECT_EQ(sig.has_star(), c.star) << c.params;
    EXPECT_EQ(sig.has_kwstar(), c.kwstar) << c.params;
  }
  // Lists the binder cannot serve are refused up front, not misread.
  for (const char* bad : {"a, b", "(a=1, b)", "(a,)", "(*a, b)", "(**k, a)", "(a b)"})
    EXPECT_FALSE(Signature("C.f", bad).valid()) << bad;
}

// Conflicting borrows are refused at once, and each borrow ends with its handle. The error text
// follows the kind of borrow requested.
TEST(BindBorrowCell, ManyReadersOrOneWriter) {
  BorrowCell<int> cell(std::in_place, 5);
  {
    auto r1 = cell.try_borrow();
    auto r2 = cell.try_borrow();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1 + *r2, 10);
    auto w = cell.try_borrow_mut();
    EXPECT_FALSE(w);
    EXPECT_EQ(w.error(), BorrowError::Borrowed);
    EXPECT_STREQ(borrow_error_text(w.error()), "Already borrowed");
  }
  {
    auto w = cell.try_borrow_mut();
    ASSERT_TRUE(w);
    *w = 6;
    auto r = cell.try_borrow();
    EXPECT_FALSE(r);
    EXPECT_STREQ(borrow_error_text(r.error()), "Already mutably borrowed");
    EXPECT_FALSE(cell.try_borrow_mut());
    // Ends the write borrow before the scope does, so the next borrow must succeed.
    w.reset();
    EXPECT_TRUE(cell.try_borrow());
  }
  // Reading 6 shows that the write through the handle reached the cell.
  EXPECT_EQ(*cell.try_borrow(), 6);
}

}  // namespace
}  // namespace brisel::kiln::bind
