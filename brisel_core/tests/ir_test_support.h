// Small builders for IR test trees.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "brisel_core/src/ir/ir.h"

namespace brisel::ir::testing {

inline IR int_node(std::int64_t v) { return Int{v}; }
inline IR float_node(double v) { return Float{v}; }
inline IR str_node(std::string s) { return String{std::move(s)}; }

inline IR op_node(IROpCode code, Nodes args, std::uint64_t start = 0, std::uint64_t end = 0) {
  return Op{code, std::move(args), KwMap{}, false, start, end};
}

// A chain of `depth` container nodes cycling through every kind of child
// slot (Op args, Op kwargs, Call func, Call args, Dict value, Broadcast
// operand, Slice step, PatternLiteral, List item, Tuple item), ending in Int 7.
inline IR deep_mixed_chain(std::size_t depth) {
  // The chain grows from the inside out: step 0 wraps the Int and the last step makes the root, so
  // depth 12 ends with i = 11 and an Add holding the rest under k. Depth 0 gives the bare Int. The
  // loop keeps the builder itself off the call stack at large depths.
  IR cur = Int{7};
  for (std::size_t i = 0; i < depth; ++i) {
    switch (i % 10) {
      case 0: cur = op_node(IROpCode::Neg, nodes(std::move(cur))); break;
      case 1: {
        Op op{IROpCode::Add};
        // The subtree has to move into the new node before cur is assigned, or the chain built so
        // far would be lost.
        kwargs_insert_full(op.kwargs, "k", std::move(cur));
        cur = std::move(op);
        break;
      }
      case 2: cur = Call{std::move(cur), {}, {}, 0, 1, false}; break;
      case 3: cur = Call{Ref{"f", 0, 1}, nodes(std::move(cur)), {}, 0, 1, false}; break;
      case 4: {
        Dict d;
        d.entries.push_back(DictEntry{Int{1}, std::move(cur)});
        cur = std::move(d);
        break;
      }
      case 5: {
        Broadcast b;
        b.operator_ = String{"+"};
        b.operand = std::move(cur);
        cur = std::move(b);
        break;
      }
      case 6: cur = Slice{IR(), IR(), std::move(cur)}; break;
      case 7: cur = PatternLiteral{std::move(cur)}; break;
      case 8: cur = List{nodes(std::move(cur))}; break;
      default: cur = Tuple{nodes(IR(), std::move(cur))}; break;
    }
  }
  return cur;
}

// A random tree of every kind; floats are finite when `finite_floats`.
class RandomTrees {
 public:
  // One seed repeats the same trees within one build. The standard leaves the algorithm of the
  // distributions open, so another standard library may draw other trees from the same seed.
  explicit RandomTrees(std::uint64_t seed) : rng_(seed) {}

  // The flag is kept in finite_ for real() to read deep in the recursion, and each call sets it
  // anew. The generator runs on between calls, so a second call gives a new tree.
  IR tree(int max_depth, bool finite_floats = true) {
    finite_ = finite_floats;
    return node(max_depth);
  }

 private:
  // Draws from 0 to n - 1, both included. n must be at least 1: with 0 the bound would wrap to the
  // largest 64-bit number.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::string text() {
    // Quotes, backslashes, control characters and multi-byte UTF-8 are here to exercise escaping.
    // Joining zero to two pieces makes the empty string a frequent result.
    static const char* kPieces[] = {"x", "", "a b", "\"q\"", "\\", "\n\t", "é", "😀", "\x01", "/", "kw"};
    std::string s;
    for (auto n = pick(3); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }
  std::int64_t integer() {
    switch (pick(4)) {
      case 0: return static_cast<std::int64_t>(pick(300));
      case 1: return -static_cast<std::int64_t>(pick(300));
      case 2: return static_cast<std::int64_t>(rng_());
      default: return pick(2) ? INT64_MIN : INT64_MAX;
    }
  }
  double real() {
    switch (pick(5)) {
      // Large integers round on the way: INT64_MAX becomes 2^63.
      case 0: return static_cast<double>(integer());
      case 1: return std::uniform_real_distribution<double>(-1e-6, 1e-6)(rng_);
      case 2: return pick(2) ? -0.0 : 0.0;
      case 3: {
        // Raw bits also reach subnormals, infinities and NaNs, which the ranges in the other cases
        // do not produce, so this is the one case that has to look at finite_.
        const std::uint64_t bits = rng_();
        double d;
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        if (finite_ && !std::isfinite(d)) return 1.5e300;
        return d;
      }
      default: return std::uniform_real_distribution<double>(-1e20, 1e20)(rng_);
    }
  }
  Nodes seq(int depth) {
    Nodes out;
    for (auto n = pick(4); n > 0; --n) out.push_back(node(depth - 1));
    return out;
  }
  KwMap kwargs(int depth) {
    KwMap m;
    // Keys may collide, for instance when both are empty. The order in which text() and the child
    // are drawn is up to the compiler, which can also change the tree a seed gives.
    for (auto n = pick(3); n > 0; --n) kwargs_insert_full(m, text(), node(depth - 1));
    return m;
  }
  IR node(int depth) {
    // Kinds 0 to 10 have no child nodes, so drawing only those once depth reaches 0 ends the
    // recursion. Kind 25 falls to the default case. A new kind has to raise the bounds here, and
    // one without children must sit below the first bound to appear at depth 0.
    const std::uint64_t kind = depth <= 0 ? pick(11) : pick(26);
    switch (kind) {
      case 0: return Int{integer()};
      case 1: return Float{real()};
      case 2: return String{text()};
      case 3: {
        Bytes b;
        for (auto n = pick(4); n > 0; --n) b.value.push_back(static_cast<std::uint8_t>(pick(256)));
        return b;
      }
      case 4: return Bool{pick(2) == 1};
      case 5: return IR();
      case 6: return Decimal{"1.50"};
      case 7: return Imaginary{"2"};
      case 8: return Identifier{text()};
      case 9: return Ref{text(), integer(), integer()};
      case 10: return PatternWildcard{};
      case 11: return PatternVar{text()};
      case 12: {
        PatternStruct p{text(), std::nullopt, {}};
        if (pick(2)) p.variant = text();
        for (auto n = pick(3); n > 0; --n) p.fields.push_back(text());
        return p;
      }
      case 13: return PatternEnum{text(), text()};
      // Operation codes are drawn from 1 to kIROpCodeCount, leaving out 0. The start is any 64-bit
      // number and the end below 100, so spans are mostly reversed.
      case 14: return Op{static_cast<IROpCode>(1 + pick(kIROpCodeCount)), seq(depth), kwargs(depth),
                         pick(2) == 1, rng_(), pick(100)};
      case 15: return Call{node(depth - 1), seq(depth), kwargs(depth), pick(100), rng_(), pick(2) == 1};
      case 16: return List{seq(depth)};
      case 17: return Program{seq(depth)};
      case 18: return Tuple{seq(depth)};
      case 19: return Set{seq(depth)};
      case 20: return PatternOr{seq(depth)};
      case 21: return PatternTuple{seq(depth)};
      case 22: {
        Dict d;
        for (auto n = pick(3); n > 0; --n) d.entries.push_back(DictEntry{node(depth - 1), node(depth - 1)});
        return d;
      }
      case 23: return PatternLiteral{node(depth - 1)};
      case 24: return Slice{node(depth - 1), node(depth - 1), node(depth - 1)};
      default: {
        Broadcast b;
        // Target, operand and type are drawn independently, so a Lambda may carry an operand and a
        // Binary may lack one.
        if (pick(2)) b.target = node(depth - 1);
        b.operator_ = node(depth - 1);
        if (pick(2)) b.operand = node(depth - 1);
        b.broadcast_type = static_cast<BroadcastType>(pick(kBroadcastTypeCount));
        return b;
      }
    }
  }

  std::mt19937_64 rng_;
  bool finite_ = true;
};

}  // namespace brisel::ir::testing
