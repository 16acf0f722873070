// A small, fast, deterministic generator (xorshift32) for generated test
// data: one state gives one sequence on every platform and compiler, so
// generated games and cases are the same bytes wherever they are made.
#pragma once

#include <cstdint>

namespace gamegen {

class Random {
 public:
  // Starts from state as given; 0, which xorshift never leaves, becomes 1.
  explicit Random(uint32_t state) : m_state(state == 0 ? 1 : state) {}

  uint32_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }

 private:
  uint32_t m_state;  // never 0
};

}  // namespace gamegen
