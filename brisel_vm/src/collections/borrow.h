// Borrow flags of mutable standalone containers: many readers or one writer
// on one thread. They are not locks; a conflict means a container was used
// against its own iteration, which a correct program cannot do, so it ends
// the process rather than touch the storage.
#pragma once

#include <cstdint>

#include "brisel_core/src/value/fatal.h"

namespace brisel::standalone {

class SharedBorrow {
 public:
  explicit SharedBorrow(std::int64_t& flag) : flag_(flag) {
    if (flag_ < 0) value::fatal_abort("Already mutably borrowed");
    ++flag_;
  }
  ~SharedBorrow() { --flag_; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  std::int64_t& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::int64_t& flag) : flag_(flag) {
    if (flag_ != 0) value::fatal_abort("Already borrowed");
    flag_ = -1;
  }
  ~ExclusiveBorrow() { flag_ = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  std::int64_t& flag_;
};

}  // namespace brisel::standalone
