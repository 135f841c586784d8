#include "brisel_core/src/pipeline/semantic/pragma_validation.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "brisel_core/src/common/text.h"

namespace brisel::semantic {

namespace pragma_impl {

// Cased is decided by general category: upper-case, lower-case or title-case letter.
bool is_cased(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return false;
  }
}

// Marks, format characters, modifier letters and symbols, and a few punctuation characters do not
// break a word, so an apostrophe between two letters leaves the sigma rule looking further.
bool is_case_ignorable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return cp == U'\'' || cp == U'.' || cp == U':' || cp == U'^' || cp == U'`' || cp == 0x00B7 ||
             cp == 0x2019;
  }
}

// A capital sigma ends a word when a cased letter comes before it and none
// after it (case-ignorable characters skipped on both sides).
bool sigma_is_final(const std::u32string& cps, std::size_t at) {
  bool before = false;
  // Walks back to the nearest character that counts. With the sigma at index 0 the loop does not
  // run and the sigma is not final.
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(cps[i])) continue;
    before = is_cased(cps[i]);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + 1; i < cps.size(); ++i) {
    if (is_case_ignorable(cps[i])) continue;
    return !is_cased(cps[i]);
  }
  // Only ignorable characters, or nothing, follow. For alpha, sigma the alpha is cased and the
  // text ends, so the sigma is final.
  return true;
}

std::string known_list() {
  std::string out;
  for (std::size_t i = 0; i < kPragmaDirectives.size(); ++i) {
    if (i) out += ", ";
    out += kPragmaDirectives[i];
  }
  return out;
}

// The message for a malformed value, or nothing.
std::optional<std::string> check_value(const std::string& directive, const ir::IR& value) {
  // Int and Bool are separate node kinds, so True is no integer for optimize and 1 is no boolean
  // for cache.
  const auto* as_int = value.as<ir::Int>();
  const auto* as_string = value.as<ir::String>();
  const bool is_bool = value.is<ir::Bool>();
  if (directive == "optimize") {
    if (!as_int) return fmt::format("Pragma '{}' requires an integer 0-{}", "optimize", kMaxOptimizationLevel);
    if (as_int->value < 0 || as_int->value > kMaxOptimizationLevel) {
      // The bounds are inclusive: 3 passes, 4 gives "Optimization level must be 0-3, got 4".
      return fmt::format("Optimization level must be 0-{}, got {}", kMaxOptimizationLevel, as_int->value);
    }
    return std::nullopt;
  }
  if (directive == "warning" || directive == "cache" || directive == "debug" || directive == "tco" ||
      directive == "nd_memoize") {
    if (!is_bool) return fmt::format("Pragma '{}' requires True or False", directive);
    return std::nullopt;
  }
  // This branch has to exist although it checks nothing; without it both directives would end in
  // the unknown message below.
  if (directive == "inline" || directive == "pure") return std::nullopt;
  if (directive == "jit") {
    // The string is compared as written, so "ALL" is refused here, while nd_mode below ignores
    // case.
    if (is_bool || (as_string && as_string->value == "all")) return std::nullopt;
    return fmt::format("Pragma '{}' requires True, False, or \"all\"", "jit");
  }
  if (directive == "nd_mode") {
    if (!as_string) return fmt::format("Pragma '{}' requires ND.sequential, ND.thread, or ND.process", "nd_mode");
    const std::string mode = unicode_lower(as_string->value);
    if (mode == "sequential" || mode == "thread" || mode == "process") return std::nullopt;
    // The message quotes the value as written, not the lower-cased copy used for the comparison.
    return fmt::format("Unknown ND mode: '{}'. Use ND.sequential, ND.thread, or ND.process", as_string->value);
  }
  if (directive == "nd_workers" || directive == "nd_batch_size") {
    if (!as_int) return fmt::format("Pragma '{}' requires a non-negative integer", directive);
    if (as_int->value < 0) return fmt::format("Pragma '{}' must be non-negative, got {}", directive, as_int->value);
    return std::nullopt;
  }
  // The branches above, not kPragmaDirectives, decide what is known. A directive added to that
  // table also needs a branch here, or it is refused while appearing in the "Known" list.
  return fmt::format("Unknown pragma directive: '{}'. Known: {}", directive, known_list());
}

}  // namespace pragma_impl

std::string unicode_lower(std::string_view text) {
  std::u32string cps;
  // next_code_point moves i forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < text.size();) cps.push_back(next_code_point(text, i));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      // ASCII is handled without a table lookup: 'Q' is 81, plus 32 gives 113, 'q'.
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    } else if (cp == 0x0130) {
      // Capital I with dot above lowers to i and a combining dot above.
      out += "i\xCC\x87";
    } else if (cp == 0x03A3) {
      append_utf8(out, pragma_impl::sigma_is_final(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      // utf8proc_tolower maps one code point to one code point and sees no context, which is why
      // the two cases above must come first.
      append_utf8(out, static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::optional<std::string> validate_pragma(std::span<const ir::IR> args, std::uint64_t start_byte) {
  if (args.size() < 2) return std::nullopt;
  const auto* directive_text = args[0].as<ir::String>();
  if (!directive_text) return std::nullopt;
  const std::string directive = unicode_lower(directive_text->value);
  auto message = pragma_impl::check_value(directive, args[1]);
  if (!message) return std::nullopt;
  return fmt::format("@pragma:{} {}", start_byte, *message);
}

}  // namespace brisel::semantic
