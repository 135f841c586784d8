// FrozenValue: a self-contained snapshot of a value, a tree of plain data
// that refers to no Python object, VM value or table of the process. It is
// what `freeze` writes as bytes and `thaw` reads back, and what worker
// processes exchange.
//
// The byte form is the compact encoding (brisel_core/src/encoding): the
// variant index, then the payload; no header, magic or version. The variant
// indices below are part of that format and never change:
//
//   0 Int     zigzag varint          6 Tuple  count, items
//   1 Float   8 bytes, bit for bit   7 Dict   count, key then value per pair
//   2 String  text                   8 Set    count, items (not deduplicated)
//   3 Bool    one byte 0 or 1        9 Bytes  length, bytes
//   4 None    nothing               10 Struct type name, count, (name, value)
//   5 List    count, items
//
// Decoding reads one value from the front and ignores what follows it. The
// encoding itself sets no nesting limit; bytes come from outside, so the
// decoder refuses containers nested deeper than kMaxFrozenDepth, and freeze
// holds its trees to the same limit (which is also what stops it on a
// container that holds itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brisel_core/src/common/result.h"

namespace brisel::kiln::freeze {

struct FrozenValue;

struct FrozenNone {};
struct FrozenList {
  std::vector<FrozenValue> items;
};
struct FrozenTuple {
  std::vector<FrozenValue> items;
};
struct FrozenSet {
  std::vector<FrozenValue> items;  // in the order met
};
struct FrozenDict {
  std::vector<std::pair<FrozenValue, FrozenValue>> pairs;  // insertion order; keys may repeat
};
struct FrozenBytes {
  std::vector<std::uint8_t> data;
};
struct FrozenStruct {
  std::string type_name;
  std::vector<std::pair<std::string, FrozenValue>> fields;  // in the type's field order
};

enum class FrozenKind : std::uint8_t { Int, Float, String, Bool, None, List, Tuple, Dict, Set, Bytes, Struct };
inline constexpr std::uint32_t kFrozenKindCount = 11;

// Containers nested deeper than this are refused by the decoder and by freeze.
inline constexpr std::size_t kMaxFrozenDepth = 1000;

struct FrozenValue {
  // The alternatives stand at their variant indices.
  std::variant<std::int64_t, double, std::string, bool, FrozenNone, FrozenList, FrozenTuple, FrozenDict, FrozenSet,
               FrozenBytes, FrozenStruct>
      v{std::in_place_index<4>};

  FrozenKind kind() const { return static_cast<FrozenKind>(v.index()); }

  static FrozenValue integer(std::int64_t i) { return make<0>(i); }
  static FrozenValue real(double d) { return make<1>(d); }
  static FrozenValue string(std::string s) { return make<2>(std::move(s)); }
  static FrozenValue boolean(bool b) { return make<3>(b); }
  static FrozenValue none() { return {}; }

 private:
  template <std::size_t I, class T>
  static FrozenValue make(T&& x) {
    FrozenValue f;
    f.v.emplace<I>(std::forward<T>(x));
    return f;
  }
};

// The one error of freezing and thawing; it displays as
// "serialization error: {message}".
struct FrozenFormatError {
  std::string message;
  std::string display() const { return "serialization error: " + message; }
};

// Appends the bytes of `value` to `out`.
void encode_frozen(const FrozenValue& value, std::vector<std::uint8_t>& out);

// One value from the front of `input`; `consumed` (when given) receives the
// number of bytes it took. Failures carry the messages of the format
// ("Hit the end of buffer, expected more data", ...).
Result<FrozenValue, FrozenFormatError> decode_frozen(std::span<const std::uint8_t> input,
                                                     std::size_t* consumed = nullptr);

// The debug text of a value: `Int(5)`, `String("a")`, `List([Int(1)])`,
// `Struct { type_name: "P", fields: [("x", Int(1))] }`, `None`.
std::string debug_text(const FrozenValue& value);

}  // namespace brisel::kiln::freeze
