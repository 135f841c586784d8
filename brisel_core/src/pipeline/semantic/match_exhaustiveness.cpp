/*
 * Builds the flat list of unguarded patterns of a match, asks infer_type for the subject's type
 * and lets one message builder per type compare the patterns with the declared variants. Each
 * builder gets its covered names or flags from a covered_ function and returns an empty string
 * when nothing is left uncovered, which check_match_exhaustive takes as "report nothing". The
 * pattern pointers point into the match's own arguments, so the tree must stay unchanged while the
 * check runs. The analyzer's enum, union and variable tables are read here, so they must be filled
 * before.
 */
#include "brisel_core/src/pipeline/semantic/match_exhaustiveness.h"

#include <algorithm>
#include <string>

#include "brisel_core/src/pipeline/semantic/pass_utils.h"
#include "brisel_core/src/pipeline/semantic/static_types.h"

namespace brisel::semantic {

namespace exhaustive_impl {

// Sorting keeps the message text independent of the order in which the variant tables are
// iterated: Red, Blue gives "Blue, Red".
std::string sorted_missing(std::vector<std::string> missing) {
  std::sort(missing.begin(), missing.end());
  std::string out;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) out += ", ";
    out += missing[i];
  }
  return out;
}

// An empty result means that the match is exhaustive; the same holds for the two builders below.
std::string enum_message(const SemanticAnalyzer& a, const std::vector<const ir::IR*>& patterns,
                         const std::string& name) {
  const NameSet covered = covered_enum_variants(patterns, name);
  const auto variants = a.enums.find(name);
  // Without a declaration there are no variants to list, so the message names only the enum.
  if (variants == a.enums.end()) return "Non-exhaustive match on enum '" + name + "'";
  // Equal size plus containment means equal sets. Both tests are needed because
  // covered_enum_variants collects the names as written, without looking them up in the
  // declaration.
  const bool exact = covered.size() == variants->second.size() &&
                     std::all_of(covered.begin(), covered.end(),
                                 [&](const std::string& v) { return variants->second.contains(v); });
  if (exact) return {};
  std::vector<std::string> missing;
  for (const std::string& v : variants->second) {
    if (!covered.contains(v)) missing.push_back(v);
  }
  return "Non-exhaustive match on enum '" + name + "'; missing: " + sorted_missing(std::move(missing));
}

std::string union_message(const SemanticAnalyzer& a, const std::vector<const ir::IR*>& patterns,
                          const std::string& name) {
  const auto variants = a.unions.find(name);
  if (variants == a.unions.end()) return "Non-exhaustive match on union '" + name + "'";
  // These names are already limited to declared variants, so an empty missing list is enough to
  // prove coverage and no size comparison is needed.
  const NameSet covered = covered_union_variants(a, patterns, name);
  std::vector<std::string> missing;
  for (const auto& entry : variants->second) {
    if (!covered.contains(entry.first)) missing.push_back(entry.first);
  }
  if (missing.empty()) return {};
  return "Non-exhaustive match on union '" + name + "'; missing: " + sorted_missing(std::move(missing));
}

std::string bool_message(const std::vector<const ir::IR*>& patterns) {
  const auto [has_true, has_false] = covered_booleans(patterns);
  if (has_true && has_false) return {};
  // Reached with at most one flag set: a match with only a True case has has_true set and reports
  // "False"; with neither it reports both.
  const char* missing = has_true ? "False" : (has_false ? "True" : "True, False");
  return std::string("Non-exhaustive match on boolean; missing: ") + missing;
}

}  // namespace exhaustive_impl

void flatten_or_patterns(const ir::IR& pattern, std::vector<const ir::IR*>& out) {
  if (const auto* alternatives = pattern.as<ir::PatternOr>()) {
    // Nested alternatives are unfolded left to right, so A | (B | C) yields A, B, C and no
    // PatternOr reaches the list.
    for (const ir::IR& alt : alternatives->items) flatten_or_patterns(alt, out);
    return;
  }
  out.push_back(&pattern);
}

NameSet covered_enum_variants(const std::vector<const ir::IR*>& patterns, std::string_view enum_name) {
  NameSet out;
  for (const ir::IR* p : patterns) {
    const auto* e = p->as<ir::PatternEnum>();
    // A variant of another enum is skipped, even when its name is the same.
    if (e && e->enum_name == enum_name) out.insert(e->variant_name);
  }
  return out;
}

NameSet covered_union_variants(const SemanticAnalyzer& analyzer, const std::vector<const ir::IR*>& patterns,
                               std::string_view union_name) {
  NameSet out;
  const auto variants = analyzer.unions.find(union_name);
  if (variants == analyzer.unions.end()) return out;
  for (const ir::IR* p : patterns) {
    if (const auto* s = p->as<ir::PatternStruct>()) {
      // The variant is optional in a struct pattern; one without it, or with a name the union does
      // not declare, adds nothing.
      if (s->name == union_name && s->variant && variants->second.contains(*s->variant)) out.insert(*s->variant);
    } else if (const auto* e = p->as<ir::PatternEnum>()) {
      if (e->enum_name != union_name) continue;
      const auto v = variants->second.find(e->variant_name);
      // The mapped value tests true for a variant with payload, hence the negation.
      if (v != variants->second.end() && !v->second) out.insert(e->variant_name);
    }
  }
  return out;
}

std::pair<bool, bool> covered_booleans(const std::vector<const ir::IR*>& patterns) {
  bool has_true = false;
  bool has_false = false;
  for (const ir::IR* p : patterns) {
    const auto* literal = p->as<ir::PatternLiteral>();
    if (!literal) continue;
    // The conditional selects which flag to set; literals other than Bool leave both alone.
    if (const auto* b = literal->value.as<ir::Bool>()) (b->value ? has_true : has_false) = true;
  }
  return {has_true, has_false};
}

void check_match_exhaustive(SemanticAnalyzer& analyzer, std::span<const ir::IR> args, std::uint64_t start_byte,
                            std::uint64_t end_byte) {
  using namespace exhaustive_impl;
  // Arguments of another shape than subject and Tuple of cases end the check without a diagnostic.
  if (args.size() < 2) return;
  const auto* cases = args[1].as<ir::Tuple>();
  if (!cases) return;
  std::vector<const ir::IR*> patterns;
  for (const ir::IR& c : cases->items) {
    const auto* parts = c.as<ir::Tuple>();
    // The second entry of a case is its guard, None when there is none. With a guarded True case
    // and a plain False case only False is collected, and True is reported missing.
    if (!parts || parts->items.size() < 2 || !parts->items[1].is<ir::None>()) continue;
    // One unguarded catch-all settles the whole match, so the subject's type is not even inferred.
    if (pattern_is_catch_all(parts->items[0])) return;
    flatten_or_patterns(parts->items[0], patterns);
  }
  const std::optional<InferredType> subject = infer_type(analyzer, args[0]);
  std::string message;
  if (subject && subject->is<types::Enum>()) {
    message = enum_message(analyzer, patterns, subject->get_if<types::Enum>()->name);
  } else if (subject && subject->is<types::Union>()) {
    message = union_message(analyzer, patterns, subject->get_if<types::Union>()->name);
  } else if (subject && subject->is<types::Bool>()) {
    message = bool_message(patterns);
  } else {
    // Taken when inference gives nothing as well as for types other than the three above, Unknown
    // included.
    message = "Match has no wildcard branch; exhaustiveness depends on runtime values";
  }
  if (message.empty()) return;
  analyzer.diagnostics.push_back(
      SemanticDiagnostic{"I103", std::move(message), start_byte, end_byte, SemanticSeverity::Info});
}

}  // namespace brisel::semantic
