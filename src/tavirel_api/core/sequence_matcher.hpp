#pragma once
// Ratcliff/Obershelp matching of two code-point sequences, block for block the same as Python's
// difflib.SequenceMatcher(None, a, b, autojunk=False): no junk, no popular elements.
#include <cstddef>
#include <string_view>
#include <vector>

namespace tavirel_api {

struct MatchingBlock {
  std::size_t a = 0;     // offset in the first sequence
  std::size_t b = 0;     // offset in the second sequence
  std::size_t size = 0;  // a[a, a + size) equals b[b, b + size)
  bool operator==(const MatchingBlock&) const = default;
};

class SequenceMatcher {
 public:
  // Both views must outlive the matcher.
  SequenceMatcher(std::u32string_view a, std::u32string_view b);

  // The longest block equal in a[alo, ahi) and b[blo, bhi); of several, the one that starts
  // earliest in a, then earliest in b. Size 0 (at alo, blo) when nothing matches.
  MatchingBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const;

  // The non-overlapping matching blocks in increasing order, blocks that touch in both
  // sequences joined, ending with the sentinel (len a, len b, 0).
  std::vector<MatchingBlock> get_matching_blocks() const;

 private:
  struct Scratch;
  MatchingBlock longest_match(Scratch& scratch, std::size_t alo, std::size_t ahi, std::size_t blo,
                              std::size_t bhi) const;

  std::u32string_view a_, b_;
  // Each element of a as the id of the same element in b's alphabet, or -1 when b lacks it.
  std::vector<int> a_ids_;
  // Positions of each alphabet id in b, ascending: b_positions_[b_offsets_[id] .. b_offsets_[id + 1]).
  std::vector<std::size_t> b_offsets_;
  std::vector<std::size_t> b_positions_;
};

}  // namespace tavirel_api
