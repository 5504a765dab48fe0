#include "tavirel_api/core/word_segmentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/word_segmentation_data.hpp"

namespace tavirel_api {
namespace {

namespace data = word_segmentation_data;

bool is_hmm_han(char32_t c) { return c >= data::HAN_FIRST && c <= data::HAN_LAST; }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alnum(char32_t c) {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
// The characters that make up the blocks cut into words.
bool is_block_char(char32_t c) {
  return is_hmm_han(c) || is_ascii_alnum(c) || c == U'+' || c == U'#' || c == U'&' || c == U'.' ||
         c == U'_' || c == U'%' || c == U'-';
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The trie node of the one-character prefix c, 0 when no word starts with c.
std::uint32_t first_node(char32_t c) {
  if (c < data::ASCII_SLOTS) return data::FIRST_NODE[c];
  if (is_hmm_han(c)) return data::FIRST_NODE[data::ASCII_SLOTS + (c - data::HAN_FIRST)];
  return 0;
}

// The child of `node` for character c, 0 when there is none (the root is nobody's child).
std::uint32_t child_node(std::uint32_t node, char32_t c) {
  if (c > 0xFFFF) return 0;
  const std::uint16_t* first = data::NODE_LABEL + data::NODE_CHILD_BEGIN[node];
  const std::uint16_t* last = data::NODE_LABEL + data::NODE_CHILD_BEGIN[node + 1];
  const std::uint16_t* it = std::lower_bound(first, last, static_cast<std::uint16_t>(c));
  return it != last && *it == c ? static_cast<std::uint32_t>(it - data::NODE_LABEL) : 0;
}

// The dictionary is compiled in (read-only pages, mapped on demand), so nothing is loaded; every
// word's log-probability is taken relative to the log of the frequency total.
double log_total() {
  static const double value = std::log(static_cast<double>(data::TOTAL_FREQUENCY));
  return value;
}

// HMM states, alphabetical, so that a tie goes to the larger index as it goes to the later letter.
enum State : std::uint8_t { B = 0, E = 1, M = 2, S = 3 };
// The states that may precede each state.
constexpr std::array<std::array<State, 2>, 4> PREV_STATES = {{{E, S}, {B, M}, {M, B}, {S, E}}};

double emit_log_prob(int state, char32_t c) {
  const std::uint16_t row = data::EMIT_ROW_OF[c - data::HAN_FIRST];
  return row == 0 ? data::MIN_LOG_PROB : data::EMIT_LOG_PROB[row - 1][state];
}

// One cut: the text as code points with the byte offset of each, and the tokens so far.
// Positions are code-point indexes into the whole text.
class Cutter {
 public:
  Cutter(std::string_view bytes, std::vector<std::string>& out) : log_total_(log_total()), bytes_(bytes), out_(out) {
    cps_ = text::decode_utf8(bytes);
    at_.reserve(cps_.size() + 1);
    std::size_t offset = 0;
    for (char32_t c : cps_) {
      at_.push_back(offset);
      offset += utf8_length(c);
    }
    at_.push_back(offset);
  }

  void run() {
    const std::size_t n = cps_.size();
    std::size_t i = 0;
    while (i < n) {
      if (is_block_char(cps_[i])) {
        std::size_t j = i + 1;
        while (j < n && is_block_char(cps_[j])) ++j;
        cut_block(i, j);
        i = j;
      } else if (cps_[i] == U'\r' && i + 1 < n && cps_[i + 1] == U'\n') {
        emit(i, i + 2);
        i += 2;
      } else {
        emit(i, i + 1);
        ++i;
      }
    }
  }

 private:
  void emit(std::size_t begin, std::size_t end) {
    out_.emplace_back(bytes_.substr(at_[begin], at_[end] - at_[begin]));
  }

  // Calls found(end, frequency) for every dictionary word text[start, end] with end < limit, in
  // increasing order of end.
  template <class Found>
  void for_each_word(std::size_t start, std::size_t limit, Found&& found) const {
    std::uint32_t node = first_node(cps_[start]);
    for (std::size_t i = start; node != 0;) {
      if (const std::uint32_t freq = data::NODE_FREQUENCY[node]; freq != 0) found(i, freq);
      if (++i >= limit) return;
      node = child_node(node, cps_[i]);
    }
  }

  // The dictionary frequency of text[begin, end), 0 when it is no word.
  std::uint32_t frequency_of(std::size_t begin, std::size_t end) const {
    std::uint32_t freq = 0;
    for_each_word(begin, end, [&](std::size_t last, std::uint32_t f) {
      if (last + 1 == end) freq = f;
    });
    return freq;
  }

  // A block of word characters: the most probable path through the dictionary words, right to
  // left (ties to the longer word), then runs of single characters through the HMM.
  void cut_block(std::size_t begin, std::size_t end) {
    const std::size_t n = end - begin;
    score_.assign(n + 1, 0.0);
    last_.assign(n + 1, 0);
    for (std::size_t idx = n; idx-- > 0;) {
      bool any = false;
      double best = 0;
      std::size_t best_last = idx;
      const auto consider = [&](std::size_t last, std::uint32_t freq) {
        const double s = std::log(static_cast<double>(freq)) - log_total_ + score_[last + 1];
        if (!any || s >= best) {
          best = s;
          best_last = last;
          any = true;
        }
      };
      for_each_word(begin + idx, end, [&](std::size_t last, std::uint32_t freq) { consider(last - begin, freq); });
      if (!any) consider(idx, 1);
      score_[idx] = best;
      last_[idx] = best_last;
    }

    std::size_t buf_begin = 0, buf_end = 0;  // a run of single characters, block-relative
    for (std::size_t x = 0; x < n;) {
      const std::size_t y = last_[x] + 1;
      if (y - x == 1) {
        if (buf_begin == buf_end) buf_begin = x;
        buf_end = y;
      } else {
        flush_singles(begin + buf_begin, begin + buf_end);
        buf_begin = buf_end = 0;
        emit(begin + x, begin + y);
      }
      x = y;
    }
    flush_singles(begin + buf_begin, begin + buf_end);
  }

  // A run of single characters: one stays as it is; a run that is a dictionary word is given
  // character by character; any other run goes to the HMM.
  void flush_singles(std::size_t begin, std::size_t end) {
    if (end - begin == 0) return;
    if (end - begin == 1) {
      emit(begin, end);
    } else if (frequency_of(begin, end) == 0) {
      cut_unknown(begin, end);
    } else {
      for (std::size_t i = begin; i < end; ++i) emit(i, i + 1);
    }
  }

  // Unknown text: runs of Chinese characters through the Viterbi path; in the rest, letter and
  // digit runs (with one decimal part and a percent sign) and what lies between them.
  void cut_unknown(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end;) {
      std::size_t j = i + 1;
      const bool han = is_hmm_han(cps_[i]);
      while (j < end && is_hmm_han(cps_[j]) == han) ++j;
      if (han) viterbi_cut(i, j); else cut_alnum_runs(i, j);
      i = j;
    }
  }

  void cut_alnum_runs(std::size_t begin, std::size_t end) {
    std::size_t pending = begin;
    for (std::size_t pos = begin; pos < end;) {
      if (!is_ascii_alnum(cps_[pos])) {
        ++pos;
        continue;
      }
      if (pending < pos) emit(pending, pos);
      std::size_t r = pos;
      while (r < end && is_ascii_alnum(cps_[r])) ++r;
      if (r + 1 < end && cps_[r] == U'.' && is_ascii_digit(cps_[r + 1])) {
        r += 2;
        while (r < end && is_ascii_digit(cps_[r])) ++r;
      }
      if (r < end && cps_[r] == U'%') ++r;
      emit(pos, r);
      pos = pending = r;
    }
    if (pending < end) emit(pending, end);
  }

  void viterbi_cut(std::size_t begin, std::size_t end) {
    const std::size_t n = end - begin;
    back_.assign(n, {});
    std::array<double, 4> v{};
    for (int y = 0; y < 4; ++y) v[y] = data::START_LOG_PROB[y] + emit_log_prob(y, cps_[begin]);
    for (std::size_t t = 1; t < n; ++t) {
      std::array<double, 4> next{};
      for (int y = 0; y < 4; ++y) {
        const double em = emit_log_prob(y, cps_[begin + t]);
        const State a = PREV_STATES[y][0], b = PREV_STATES[y][1];
        const double pa = v[a] + data::TRANS_LOG_PROB[a][y] + em;
        const double pb = v[b] + data::TRANS_LOG_PROB[b][y] + em;
        const State from = pa > pb ? a : pb > pa ? b : std::max(a, b);
        next[y] = from == a ? pa : pb;
        back_[t][y] = from;
      }
      v = next;
    }
    std::uint8_t state = v[S] >= v[E] ? S : E;
    path_.assign(n, 0);
    for (std::size_t t = n; t-- > 0;) {
      path_[t] = state;
      if (t > 0) state = back_[t][state];
    }

    std::size_t word_begin = 0, next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      switch (path_[i]) {
        case B:
          word_begin = i;
          break;
        case E:
          emit(begin + word_begin, begin + i + 1);
          next = i + 1;
          break;
        case S:
          emit(begin + i, begin + i + 1);
          next = i + 1;
          break;
        default:
          break;
      }
    }
    if (next < n) emit(begin + next, end);
  }

  const double log_total_;
  std::string_view bytes_;
  std::vector<std::string>& out_;
  std::u32string cps_;
  std::vector<std::size_t> at_;
  std::vector<double> score_;
  std::vector<std::size_t> last_;
  std::vector<std::array<std::uint8_t, 4>> back_;
  std::vector<std::uint8_t> path_;
};

}  // namespace

std::vector<std::string> jieba_cut(std::string_view text) {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  std::string repaired;
  if (!text::is_valid_utf8(text)) {
    repaired = text::sanitize_utf8(text);
    text = repaired;
  }
  Cutter(text, tokens).run();
  return tokens;
}

}  // namespace tavirel_api
