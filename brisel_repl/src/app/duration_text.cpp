/*
 * Formats a nanosecond count with integer arithmetic only, so no digit is lost to rounding.
 */
#include "brisel_repl/src/app/duration_text.h"

#include <array>

namespace brisel::repl {

std::string duration_text(std::uint64_t ns) {
  struct Unit {
    std::uint64_t size;
    int digits;  // of the fraction
    const char* suffix;
  };
  static constexpr std::array<Unit, 3> kUnits = {{
      {1'000'000'000, 9, "s"},
      {1'000'000, 6, "ms"},
      {1'000, 3, "\xc2\xb5s"},
  }};
  for (const Unit& u : kUnits) {
    if (ns < u.size) continue;
    std::string out = std::to_string(ns / u.size);
    std::string fraction = std::to_string(ns % u.size);
    // Restores the remainder's leading zeros: 1050000 ns leaves 50000, padded to 050000, giving
    // "1.05ms". A remainder is below the unit's size, so the subtraction cannot wrap.
    fraction.insert(0, static_cast<std::size_t>(u.digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out + u.suffix;
  }
  return std::to_string(ns) + "ns";
}

}  // namespace brisel::repl
