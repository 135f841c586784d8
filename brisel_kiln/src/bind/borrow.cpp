/*
 * Turns the kind of a failed borrow into its message text.
 */
#include "brisel_kiln/src/bind/borrow.h"

namespace brisel::kiln::bind {

const char* borrow_error_text(BorrowError e) {
  return e == BorrowError::MutablyBorrowed ? "Already mutably borrowed" : "Already borrowed";
}

}  // namespace brisel::kiln::bind
