/*
 * Finds the candidates closest to a name and words them as a question. Similarity is 1 minus the
 * edit distance divided by the longer length; the ranking drops what lies below the threshold,
 * sorts the rest and cuts it to the limit. did_you_mean_other runs both steps after removing the
 * name itself.
 */
#include "brisel_tools/src/suggest.h"

#include <algorithm>

namespace brisel::tools {

// Counts single-byte inserts, deletions, replacements and swaps of neighbours, editing no stretch
// twice: "ab" to "ba" costs 1, but "ca" to "abc" costs 3.
std::size_t osa_distance(std::string_view a, std::string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Three rolling rows of the (len(a)+1) x (len(b)+1) table: the swap rule
  // looks two rows back.
  const std::size_t w = b.size() + 1;
  std::vector<std::size_t> rows(3 * w);
  std::size_t* prev2 = rows.data();
  std::size_t* prev = prev2 + w;
  std::size_t* cur = prev + w;
  // Row 0: an empty prefix becomes j bytes by j inserts. prev2 needs no filling, as it is first
  // read at i = 2, when it holds this row.
  for (std::size_t j = 0; j < w; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j < w; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({prev[j - 1] + cost, cur[j - 1] + 1, prev[j] + 1});
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, prev2[j - 2] + 1);
      cur[j] = d;
    }
    std::size_t* spare = prev2;
    prev2 = prev;
    prev = cur;
    cur = spare;
  }
  // The rotation has already moved the last row from cur to prev.
  return prev[b.size()];
}

namespace suggest_detail {

struct Scored {
  double similarity;
  // A view into the caller's candidates; rank copies the survivors into strings before it returns.
  std::string_view candidate;
};

template <class S>
std::vector<std::string> rank(std::string_view name, std::span<const S> candidates, std::size_t limit,
                              double threshold) {
  std::vector<Scored> kept;
  for (const S& c : candidates) {
    std::string_view cand(c);
    // Skipping empty candidates also keeps the divisor below above 0 when the name is empty.
    if (cand.empty() || cand.front() == '_') continue;
    const double longest = static_cast<double>(std::max(name.size(), cand.size()));
    // "prnt" against "print" has distance 1 and longest 5, so 0.8.
    const double sim = 1.0 - static_cast<double>(osa_distance(name, cand)) / longest;
    if (sim >= threshold) kept.push_back({sim, cand});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& x, const Scored& y) {
    if (x.similarity != y.similarity) return x.similarity > y.similarity;
    // Ties go by byte order, so the result does not depend on the order of the candidates.
    return x.candidate < y.candidate;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) out.emplace_back(kept[i].candidate);
  return out;
}

}  // namespace suggest_detail

std::vector<std::string> suggest_similar_names(std::string_view name, std::span<const std::string> candidates,
                                               std::size_t limit, double threshold) {
  return suggest_detail::rank(name, candidates, limit, threshold);
}

std::vector<std::string> suggest_similar_names(std::string_view name, std::span<const std::string_view> candidates,
                                               std::size_t limit, double threshold) {
  return suggest_detail::rank(name, candidates, limit, threshold);
}

std::optional<std::string> did_you_mean_message(std::span<const std::string> suggestions) {
  if (suggestions.empty()) return std::nullopt;
  if (suggestions.size() == 1) return "Did you mean '" + suggestions[0] + "'?";
  std::string list;
  for (std::size_t i = 0; i < suggestions.size(); ++i) {
    if (i > 0) list += ", ";
    list += "'" + suggestions[i] + "'";
  }
  return "Did you mean one of: " + list + "?";
}

std::optional<std::string> did_you_mean_other(std::string_view name, std::span<const std::string> candidates) {
  std::vector<std::string_view> others;
  others.reserve(candidates.size());
  for (const std::string& c : candidates) {
    // An equal name would score 1.0 and take the single place asked for below.
    if (c != name) others.emplace_back(c);
  }
  // At 0.6, one edit in three bytes (about 0.67) passes and one in two (0.5) does not.
  return did_you_mean_message(suggest_similar_names(name, std::span<const std::string_view>(others), 1, 0.6));
}

}  // namespace brisel::tools
