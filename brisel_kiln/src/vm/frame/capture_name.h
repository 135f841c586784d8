// `CaptureName`: the name of a closure scope's captured entry, a pointer to
// its one process-wide copy (`capture_name`).
//
// A closure is made per turn of a loop that makes one, and each of its
// entries held a copy of its name (32 bytes, four fifths of the entry).
// The names are the identifiers of the code that makes closures, so they
// are few: each is kept once for the life of the process, and an entry
// keeps a pointer. Two names are the same text exactly when their pointers
// are equal. Making a name looks it up under a lock; the capture of a
// closure made again at one place takes the names its plan found once
// (ops/calls.cpp), without the lookup.
#pragma once

#include <string>
#include <string_view>

namespace brisel::kiln::vm {

class CaptureName;

// The kept copy of `text`'s name (made at its first use).
CaptureName capture_name(std::string_view text);

class CaptureName {
 public:
  CaptureName(const CaptureName&) = default;
  CaptureName& operator=(const CaptureName&) = default;

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT: reads as the text it names
  operator std::string_view() const { return *text_; }    // NOLINT: as above
  const char* c_str() const { return text_->c_str(); }
  std::size_t size() const { return text_->size(); }
  const char* data() const { return text_->data(); }

  bool operator==(const CaptureName& o) const { return text_ == o.text_; }
  bool operator==(std::string_view o) const { return std::string_view(*text_) == o; }

 private:
  friend CaptureName capture_name(std::string_view text);
  explicit CaptureName(const std::string* text) : text_(text) {}
  const std::string* text_;
};

}  // namespace brisel::kiln::vm
