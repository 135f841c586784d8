#include "bind/borrow.h"

namespace brisel::bind {

const char* borrow_error_text(BorrowError e) {
  return e == BorrowError::MutablyBorrowed ? "Already mutably borrowed" : "Already borrowed";
}

}  // namespace brisel::bind
