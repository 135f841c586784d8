// In-memory JSON value: null, boolean, signed or unsigned 64-bit integer,
// double, string, array, or object. An object holds each member name once
// and keeps its members in ascending byte order of their names, which is the
// order in which they print; setting a present name replaces its value.
// Members set out of order are put in order when the object is next read,
// so building an object of n members costs n log n however they arrive.
//
// Value is move-only (copying a document is never needed implicitly);
// destruction and printing are iterative, so documents of any depth are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/json/writer.h"

namespace brisel::json {

class Value;
struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() noexcept : kind_(Kind::Null) { u_.heap = nullptr; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool v) noexcept : kind_(Kind::Bool) { u_.b = v; }
  Value(std::int64_t v) noexcept : kind_(Kind::Int) { u_.i = v; }
  Value(int v) noexcept : Value(std::int64_t{v}) {}
  Value(std::uint64_t v) noexcept : kind_(Kind::UInt) { u_.u = v; }
  Value(double v) noexcept : kind_(Kind::Float) { u_.d = v; }
  Value(std::string v);
  Value(std::string_view v) : Value(std::string(v)) {}
  Value(const char* v) : Value(std::string(v)) {}

  static Value array();
  static Value object();

  Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.reset(); }
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { release(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  std::uint64_t as_uint() const { return u_.u; }
  double as_float() const { return u_.d; }
  const std::string& as_string() const { return *static_cast<std::string*>(u_.heap); }

  // Arrays.
  std::vector<Value>& items();
  const std::vector<Value>& items() const;
  void push_back(Value v) { items().push_back(std::move(v)); }

  // Objects: members in ascending name order.
  std::span<const Member> members() const;
  const Value* find(std::string_view name) const;
  // Inserts or replaces the member `name`.
  void set(std::string name, Value v);

 private:
  union Storage {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    void* heap;
  };
  bool has_heap() const {
    return kind_ == Kind::String || kind_ == Kind::Array || kind_ == Kind::Object;
  }
  void reset() noexcept {
    kind_ = Kind::Null;
    u_.heap = nullptr;
  }
  void release() noexcept {
    if (has_heap()) release_heap();
  }
  void release_heap() noexcept;
  void delete_heap() noexcept;
  struct ObjectData;
  ObjectData& object_data() const;

  Kind kind_;
  Storage u_;
};

struct Member {
  std::string name;
  Value value;
};

// Writes `value` through `writer` (members in name order).
void write_value(Writer& writer, const Value& value);
// The value's text in `layout`.
std::string to_text(const Value& value, Layout layout);

}  // namespace brisel::json
