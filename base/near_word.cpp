#include "base/near_word.h"

#include <algorithm>

namespace {

// The optimal string alignment distance: insertions, deletions, changes and
// swaps of two neighbours, each one step.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Closest(const std::string& word, const std::vector<std::string>& candidates) {
  // Dashes in front say nothing about which word was meant.
  auto bare = [](const std::string& text) { return text.substr(std::min(text.find_first_not_of('-'), text.size())); };
  const std::string typed = bare(word);
  std::string best;
  size_t bestDistance = 3;
  for (const std::string& candidate : candidates) {
    // Work and memory grow with the product of the lengths: a long text is
    // no typing slip of a word.
    if (typed.size() > kLongestWord || candidate.size() > kLongestWord) continue;
    const size_t distance = Distance(typed, bare(candidate));
    if (distance < bestDistance && distance * 2 < std::max<size_t>(bare(candidate).size(), 2)) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}
