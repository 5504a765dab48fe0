#include "tavirel_api/core/sequence_matcher.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace tavirel_api {

// Run lengths of the dynamic programme, one slot per position of b. A slot is valid only for
// the row whose number it carries, so no row ever clears the arrays.
struct SequenceMatcher::Scratch {
  std::vector<std::size_t> run;
  std::vector<std::int64_t> row;
  std::int64_t next_row = 1;
  explicit Scratch(std::size_t lb) : run(lb, 0), row(lb, -1) {}
};

SequenceMatcher::SequenceMatcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b) {
  std::vector<char32_t> alphabet(b.begin(), b.end());
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
  const auto id_of = [&alphabet](char32_t c) {
    const auto it = std::lower_bound(alphabet.begin(), alphabet.end(), c);
    return it != alphabet.end() && *it == c ? static_cast<int>(it - alphabet.begin()) : -1;
  };

  std::vector<int> b_ids(b.size());
  b_offsets_.assign(alphabet.size() + 1, 0);
  for (std::size_t j = 0; j < b.size(); ++j) {
    b_ids[j] = id_of(b[j]);
    ++b_offsets_[static_cast<std::size_t>(b_ids[j]) + 1];
  }
  for (std::size_t k = 1; k < b_offsets_.size(); ++k) b_offsets_[k] += b_offsets_[k - 1];
  b_positions_.resize(b.size());
  std::vector<std::size_t> fill(b_offsets_.begin(), b_offsets_.end() - 1);
  for (std::size_t j = 0; j < b.size(); ++j) b_positions_[fill[static_cast<std::size_t>(b_ids[j])]++] = j;

  a_ids_.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) a_ids_[i] = id_of(a[i]);
}

MatchingBlock SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                  std::size_t bhi) const {
  ahi = std::min(ahi, a_.size());
  bhi = std::min(bhi, b_.size());
  Scratch scratch(b_.size());
  return longest_match(scratch, alo, ahi, blo, bhi);
}

MatchingBlock SequenceMatcher::longest_match(Scratch& s, std::size_t alo, std::size_t ahi, std::size_t blo,
                                             std::size_t bhi) const {
  std::size_t best_i = alo, best_j = blo, best_size = 0;
  // Leave a gap so that the first row never reads a slot written by an earlier call.
  const std::int64_t first_row = s.next_row + 1;
  s.next_row = first_row + static_cast<std::int64_t>(ahi > alo ? ahi - alo : 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    const int id = a_ids_[i];
    if (id < 0) continue;
    const std::int64_t row = first_row + static_cast<std::int64_t>(i - alo);
    const auto begin = b_positions_.begin() + static_cast<std::ptrdiff_t>(b_offsets_[static_cast<std::size_t>(id)]);
    const auto end = b_positions_.begin() + static_cast<std::ptrdiff_t>(b_offsets_[static_cast<std::size_t>(id) + 1]);
    const auto lo = std::lower_bound(begin, end, blo);
    const auto hi = std::lower_bound(lo, end, bhi);
    // Walking b's positions backwards lets one array serve as both the previous row (read at
    // j - 1) and the current one (written at j). Ties go to the smallest j, as a forward walk
    // that keeps the first strictly longer run would have it.
    std::size_t row_size = 0, row_j = 0;
    for (auto p = hi; p != lo;) {
      const std::size_t j = *--p;
      const std::size_t k = (j > 0 && s.row[j - 1] == row - 1) ? s.run[j - 1] + 1 : 1;
      s.run[j] = k;
      s.row[j] = row;
      if (k >= row_size) {
        row_size = k;
        row_j = j;
      }
    }
    if (row_size > best_size) {
      best_size = row_size;
      best_i = i + 1 - row_size;
      best_j = row_j + 1 - row_size;
    }
  }
  // Without junk these extensions find nothing more; kept so the result is the same by
  // construction, not by argument.
  while (best_i > alo && best_j > blo && a_[best_i - 1] == b_[best_j - 1]) {
    --best_i;
    --best_j;
    ++best_size;
  }
  while (best_i + best_size < ahi && best_j + best_size < bhi && a_[best_i + best_size] == b_[best_j + best_size])
    ++best_size;
  return {best_i, best_j, best_size};
}

std::vector<MatchingBlock> SequenceMatcher::get_matching_blocks() const {
  Scratch scratch(b_.size());
  std::vector<MatchingBlock> blocks;
  struct Range {
    std::size_t alo, ahi, blo, bhi;
  };
  std::vector<Range> pending{{0, a_.size(), 0, b_.size()}};
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    const MatchingBlock m = longest_match(scratch, r.alo, r.ahi, r.blo, r.bhi);
    if (m.size == 0) continue;
    blocks.push_back(m);
    if (r.alo < m.a && r.blo < m.b) pending.push_back({r.alo, m.a, r.blo, m.b});
    if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) pending.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
  }
  std::sort(blocks.begin(), blocks.end(), [](const MatchingBlock& x, const MatchingBlock& y) {
    return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
  });

  std::vector<MatchingBlock> joined;
  MatchingBlock current{0, 0, 0};
  for (const MatchingBlock& m : blocks) {
    if (current.a + current.size == m.a && current.b + current.size == m.b) {
      current.size += m.size;
      continue;
    }
    if (current.size) joined.push_back(current);
    current = m;
  }
  if (current.size) joined.push_back(current);
  joined.push_back({a_.size(), b_.size(), 0});
  return joined;
}

}  // namespace tavirel_api
