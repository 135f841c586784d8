// The compiled pattern record that `MatchPatternVM` and `MatchAssignPatternVM`
// name by index: one per match case or complex assignment target, written
// once over the literal word (the VM's word, or the standalone word of the
// standalone compiler's code records). The VM matches a subject against it;
// the compilers only fill it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brisel::vm {

// A `Star` item that matches the rest but binds nothing.
inline constexpr std::uint64_t kUnboundStar = ~std::uint64_t{0};

template <class Value>
struct CompiledPattern {
  struct Wildcard {};
  struct Literal {
    Value value;  // owned: released with the pattern
  };
  struct Var {
    std::uint64_t slot = 0;
  };
  struct Or {
    std::vector<CompiledPattern> alternatives;  // source order
  };
  // One element of a tuple pattern: a nested pattern, or a star that takes
  // the rest (bound to `slot`, or to nothing when it is kUnboundStar).
  struct TupleItem {
    std::unique_ptr<CompiledPattern> pattern;  // null for a star
    std::uint64_t slot = kUnboundStar;
    bool is_star() const { return pattern == nullptr; }
  };
  struct Tuple {
    std::vector<TupleItem> items;
  };
  struct Field {
    std::string name;
    std::uint64_t slot = 0;
  };
  struct Struct {
    std::string name;
    std::vector<Field> fields;
    std::optional<std::string> variant;
  };
  struct Enum {
    std::string enum_name;
    std::string variant_name;
  };

  // Kinds in this order: 0 Wildcard .. 6 Enum.
  std::variant<Wildcard, Literal, Var, Or, Tuple, Struct, Enum> node;

  // Calls `f(Value&)` on every literal, through alternatives and tuple items.
  template <class F>
  void for_each_literal(F&& f) {
    if (auto* lit = std::get_if<Literal>(&node)) {
      f(lit->value);
    } else if (auto* any = std::get_if<Or>(&node)) {
      for (auto& p : any->alternatives) p.for_each_literal(f);
    } else if (auto* tuple = std::get_if<Tuple>(&node)) {
      for (auto& item : tuple->items)
        if (item.pattern) item.pattern->for_each_literal(f);
    }
  }
};

template <class Value>
typename CompiledPattern<Value>::TupleItem star_item(std::uint64_t slot) {
  return {nullptr, slot};
}
template <class Value>
typename CompiledPattern<Value>::TupleItem pattern_item(CompiledPattern<Value> p) {
  return {std::make_unique<CompiledPattern<Value>>(std::move(p)), kUnboundStar};
}

}  // namespace brisel::vm
