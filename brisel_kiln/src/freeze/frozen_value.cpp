/*
 * Turns FrozenValue trees into compact bytes, reads them back, and prints them as debug text.
 * Encoding and printing visit the variant and recurse into children; decoding reads an index and
 * then the payload that index calls for, so `encode` and `decode` must agree on order and layout.
 * Errors of the shared decoder pass through `read` and `format_error`, and the first one ends the
 * whole decode. The decoder carries a nesting depth down its recursion to bound it.
 */
#include "brisel_kiln/src/freeze/frozen_value.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "brisel_core/src/encoding/compact.h"

namespace brisel::kiln::freeze {
namespace frozen_value_detail {

using encoding::DecodeError;
using encoding::DecodeErrorKind;
using encoding::Decoder;
using encoding::Encoder;

template <class T>
using Decoded = Result<T, FrozenFormatError>;

constexpr const char* kEndOfBuffer = "Hit the end of buffer, expected more data";

// The shared decoder's errors in the words of the frozen format. A length
// that the remaining input cannot hold is the end of the buffer: reading on
// would run out there.
FrozenFormatError format_error(const DecodeError& e) {
  // InvalidVariant breaks out to the message after the switch. `decode` builds that error itself
  // for an index it does not know; nothing but the kind is looked at here.
  switch (e.kind) {
    case DecodeErrorKind::Truncated:
    case DecodeErrorKind::InvalidLength: return {kEndOfBuffer};
    case DecodeErrorKind::OverlongVarint:
      return {"Found a varint that didn't terminate. Is the usize too big for this platform?"};
    case DecodeErrorKind::InvalidBool: return {"Found a bool that wasn't 0 or 1"};
    case DecodeErrorKind::InvalidUtf8: return {"Tried to parse invalid utf-8"};
    case DecodeErrorKind::InvalidVariant: break;
  }
  return {"Failed to decode: the variant index names no frozen value"};
}

// Adapts a decoder result so that BRISEL_TRY can pass its error out of a function returning
// Decoded. The value is moved out, which spares text and bytes a copy.
template <class T>
Decoded<T> read(encoding::DecodeResult<T> r) {
  if (!r) return unexpected(format_error(r.error()));
  return std::move(*r);
}

// Writes the variant index, then the payload with children in stored order. Int(5) becomes 00 0A:
// index 0, then 5 in zigzag form, which is 10. Depth is not counted here, so a tree built by hand
// has to keep within kMaxFrozenDepth if `decode` is to accept it.
void encode(const FrozenValue& value, Encoder& e) {
  e.variant_index(static_cast<std::uint32_t>(value.v.index()));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          e.signed_int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          e.f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          e.text(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          e.boolean(x);
        } else if constexpr (std::is_same_v<T, FrozenNone>) {
        } else if constexpr (std::is_same_v<T, FrozenDict>) {
          e.length(x.pairs.size());
          for (const auto& [k, val] : x.pairs) {
            encode(k, e);
            encode(val, e);
          }
        } else if constexpr (std::is_same_v<T, FrozenBytes>) {
          e.bytes(x.data);
        } else if constexpr (std::is_same_v<T, FrozenStruct>) {
          e.text(x.type_name);
          e.length(x.fields.size());
          for (const auto& [name, val] : x.fields) {
            e.text(name);
            encode(val, e);
          }
        } else {
          // List, Tuple and Set share this layout and differ in the index already written.
          e.length(x.items.size());
          for (const FrozenValue& item : x.items) encode(item, e);
        }
      },
      value.v);
}

// Room for at most 1 MiB of elements, and none when the count cannot be
// true: a forged count allocates nothing before the data runs out.
template <class T>
void reserve_for(std::vector<T>& v, std::size_t count, std::size_t remaining) {
  // An element takes at least one byte, since even None has its index, so a count above the bytes
  // left cannot be met. That is no error yet: the caller's loop fails once an element cannot be
  // read.
  if (count > remaining) return;
  // With elements of 64 bytes the cap would be 1048576 / 64 = 16384; a longer true count lets the
  // vector grow as items arrive.
  v.reserve(std::min(count, (std::size_t{1} << 20) / sizeof(T)));
}

Decoded<FrozenValue> decode(Decoder& d, std::size_t depth);

// `depth` is that of the items, already raised by the caller.
Decoded<std::vector<FrozenValue>> decode_items(Decoder& d, std::size_t depth) {
  BRISEL_TRY(count, read(d.length(0)));
  std::vector<FrozenValue> items;
  reserve_for(items, count, d.remaining());
  for (std::size_t i = 0; i < count; ++i) {
    BRISEL_TRY(item, decode(d, depth));
    items.push_back(std::move(item));
  }
  return items;
}

// Reads one value and leaves the decoder just past it. Scalars return from the first switch, so
// the limit concerns containers and not the leaves in the deepest one: containers may stand at
// depths 0 to 999, and a list at depth 1000 is refused.
Decoded<FrozenValue> decode(Decoder& d, std::size_t depth) {
  BRISEL_TRY(index, read(d.varint32()));
  FrozenValue out;
  switch (index) {
    case 0: {
      BRISEL_TRY(i, read(d.signed_int()));
      out.v.emplace<0>(i);
      return out;
    }
    case 1: {
      BRISEL_TRY(f, read(d.f64()));
      out.v.emplace<1>(f);
      return out;
    }
    case 2: {
      BRISEL_TRY(s, read(d.text()));
      out.v.emplace<2>(std::move(s));
      return out;
    }
    case 3: {
      BRISEL_TRY(b, read(d.boolean()));
      out.v.emplace<3>(b);
      return out;
    }
    // `out` already holds None, the alternative its initialiser selects.
    case 4: return out;
    case 9: {
      BRISEL_TRY(bytes, read(d.bytes()));
      out.v.emplace<9>(FrozenBytes{std::move(bytes)});
      return out;
    }
    default: break;
  }
  // Tested before the depth, so an unknown index gets its own message at any level. What passes is
  // 5 to 8 or 10; a new index needs its own case, or it would be read as a Struct below.
  if (index >= kFrozenKindCount) return unexpected(format_error(DecodeError{DecodeErrorKind::InvalidVariant, 0}));
  // A container from here on.
  if (depth >= kMaxFrozenDepth) {
    return unexpected(FrozenFormatError{fmt::format("Nesting deeper than {} levels", kMaxFrozenDepth)});
  }
  switch (index) {
    case 5: {
      BRISEL_TRY(items, decode_items(d, depth + 1));
      out.v.emplace<5>(FrozenList{std::move(items)});
      return out;
    }
    case 6: {
      BRISEL_TRY(items, decode_items(d, depth + 1));
      out.v.emplace<6>(FrozenTuple{std::move(items)});
      return out;
    }
    case 8: {
      BRISEL_TRY(items, decode_items(d, depth + 1));
      out.v.emplace<8>(FrozenSet{std::move(items)});
      return out;
    }
    case 7: {
      BRISEL_TRY(count, read(d.length(0)));
      FrozenDict dict;
      reserve_for(dict.pairs, count, d.remaining());
      for (std::size_t i = 0; i < count; ++i) {
        // Key and value are read in separate statements because the bytes hold the key first, and
        // C++ does not fix the order in which call arguments are evaluated.
        BRISEL_TRY(k, decode(d, depth + 1));
        BRISEL_TRY(val, decode(d, depth + 1));
        dict.pairs.emplace_back(std::move(k), std::move(val));
      }
      out.v.emplace<7>(std::move(dict));
      return out;
    }
    default: break;
  }
  // 10: Struct.
  FrozenStruct s;
  BRISEL_TRY(type_name, read(d.text()));
  s.type_name = std::move(type_name);
  BRISEL_TRY(count, read(d.length(0)));
  reserve_for(s.fields, count, d.remaining());
  for (std::size_t i = 0; i < count; ++i) {
    BRISEL_TRY(name, read(d.text()));
    BRISEL_TRY(val, decode(d, depth + 1));
    s.fields.emplace_back(std::move(name), std::move(val));
  }
  out.v.emplace<10>(std::move(s));
  return out;
}

void quote(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Keeps a float recognisable as one: a bare 2 becomes 2.0, while 2.5 and 1e+20 already carry a
// point or an exponent. NaN and the infinities leave early, as their names contain neither and
// would gain the suffix.
std::string real_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void debug(const FrozenValue& value, std::string& out);

void debug_items(const char* name, const std::vector<FrozenValue>& items, std::string& out) {
  out += name;
  out += "([";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    debug(items[i], out);
  }
  out += "])";
}

// Appends to `out`, so nested values build up one string. A dict from 1 to true prints as
// Dict([(Int(1), Bool(true))]).
void debug(const FrozenValue& value, std::string& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("Int({})", x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += "Float(" + real_text(x) + ")";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "String(";
          quote(out, x);
          out += ")";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, FrozenNone>) {
          out += "None";
        } else if constexpr (std::is_same_v<T, FrozenList>) {
          debug_items("List", x.items, out);
        } else if constexpr (std::is_same_v<T, FrozenTuple>) {
          debug_items("Tuple", x.items, out);
        } else if constexpr (std::is_same_v<T, FrozenSet>) {
          debug_items("Set", x.items, out);
        } else if constexpr (std::is_same_v<T, FrozenDict>) {
          out += "Dict([";
          for (std::size_t i = 0; i < x.pairs.size(); ++i) {
            if (i) out += ", ";
            out += "(";
            debug(x.pairs[i].first, out);
            out += ", ";
            debug(x.pairs[i].second, out);
            out += ")";
          }
          out += "])";
        } else if constexpr (std::is_same_v<T, FrozenBytes>) {
          out += "Bytes([";
          // std::to_string takes the byte as an int, so 0x01 0xFF prints as 1, 255.
          for (std::size_t i = 0; i < x.data.size(); ++i) out += (i ? ", " : "") + std::to_string(x.data[i]);
          out += "])";
        } else {
          out += "Struct { type_name: ";
          quote(out, x.type_name);
          out += ", fields: [";
          for (std::size_t i = 0; i < x.fields.size(); ++i) {
            if (i) out += ", ";
            out += "(";
            quote(out, x.fields[i].first);
            out += ", ";
            debug(x.fields[i].second, out);
            out += ")";
          }
          out += "] }";
        }
      },
      value.v);
}

}  // namespace frozen_value_detail

void encode_frozen(const FrozenValue& value, std::vector<std::uint8_t>& out) {
  encoding::Encoder e(out);
  frozen_value_detail::encode(value, e);
}

// `consumed` is written on success alone; a caller holding several values back to back can advance
// by it and decode the next.
Result<FrozenValue, FrozenFormatError> decode_frozen(std::span<const std::uint8_t> input, std::size_t* consumed) {
  encoding::Decoder d(input);
  BRISEL_TRY(value, frozen_value_detail::decode(d, 0));
  if (consumed) *consumed = d.position();
  return value;
}

std::string debug_text(const FrozenValue& value) {
  std::string out;
  frozen_value_detail::debug(value, out);
  return out;
}

}  // namespace brisel::kiln::freeze
