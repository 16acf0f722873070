// The "did you mean" of a mistyped word.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Words longer than this are never taken for a typing slip.
constexpr size_t kLongestWord = 256;

// The closest of the candidates to word, when one is near enough to be a
// typing slip (a letter missing, added, changed or two letters swapped, by
// at most two such slips and less than half the word; dashes in front not
// counted); else empty.
std::string Closest(const std::string& word, const std::vector<std::string>& candidates);
