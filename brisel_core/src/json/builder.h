// Builds a json::Value from the same calls that json::Writer takes, so code
// that emits a document can either stream it or build it in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/json/value.h"

namespace brisel::json {

class ValueBuilder {
 public:
  void begin_object() { open(Value::object()); }
  void end_object() { close(); }
  void begin_array() { open(Value::array()); }
  void end_array() { close(); }
  void key(std::string_view name) { stack_.back().key.assign(name); }

  void null() { add(Value()); }
  void boolean(bool v) { add(Value(v)); }
  void integer(std::int64_t v) { add(Value(v)); }
  void unsigned_integer(std::uint64_t v) { add(Value(v)); }
  void number(double v) { add(Value(v)); }
  void string(std::string_view v) { add(Value(v)); }

  // The finished value (null when nothing was added).
  Value take() { return std::move(result_); }

 private:
  struct Open {
    Value container;
    std::string key;  // the pending member name of an object
  };
  void open(Value container) { stack_.push_back(Open{std::move(container), {}}); }
  void close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    add(std::move(done));
  }
  void add(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Open& top = stack_.back();
    if (top.container.kind() == Value::Kind::Array) top.container.push_back(std::move(v));
    else top.container.set(std::move(top.key), std::move(v));
  }

  std::vector<Open> stack_;
  Value result_;
};

}  // namespace brisel::json
