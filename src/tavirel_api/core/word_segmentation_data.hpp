#pragma once
// Tables of the word segmenter, generated at build time from Debian's python3-jieba
// (scripts/generate_word_segmentation_data.py). Read only by core/word_segmentation.cpp.
#include <cstddef>
#include <cstdint>

namespace tavirel_api::word_segmentation_data {

// The log-probability the HMM gives to anything its tables lack.
inline constexpr double MIN_LOG_PROB = -3.14e100;

// HAN_FIRST..HAN_LAST: the Chinese characters of word blocks, and those the HMM has tables for.
inline constexpr char32_t HAN_FIRST = 0x4E00;
inline constexpr char32_t HAN_LAST = 0x9FD5;

// Every dictionary word starts with an ASCII character or one of HAN_FIRST..HAN_LAST; each such
// character has a slot: ASCII characters their own code, the others ASCII_SLOTS + (c - HAN_FIRST).
inline constexpr std::size_t ASCII_SLOTS = 0x80;
inline constexpr std::size_t SLOT_COUNT = ASCII_SLOTS + (HAN_LAST - HAN_FIRST + 1);

// Sum of the frequencies of every dictionary line.
extern const std::uint64_t TOTAL_FREQUENCY;

// The dictionary words with a non-zero frequency that consist of word-block characters only, as
// a trie over code points. Node 0 is the root; the children of node i are the nodes
// NODE_CHILD_BEGIN[i] .. NODE_CHILD_BEGIN[i + 1] - 1, sorted by NODE_LABEL (the code point that
// leads to them, all below U+10000). NODE_FREQUENCY is the word's frequency, 0 for a node that is
// only a prefix. FIRST_NODE[slot] is the root's child for the character of that slot (0: none).
extern const std::size_t WORD_COUNT;
extern const std::size_t NODE_COUNT;
extern const std::uint32_t FIRST_NODE[SLOT_COUNT];
extern const std::uint32_t NODE_CHILD_BEGIN[];  // NODE_COUNT + 1 entries
extern const std::uint16_t NODE_LABEL[];
extern const std::uint32_t NODE_FREQUENCY[];

// HMM over the states B, E, M, S (in that order): start, transition [from][to] and emission
// log-probabilities. The emission row of character c is EMIT_ROW_OF[c - HAN_FIRST]: 0 when no
// state emits it, else one more than its index in EMIT_LOG_PROB.
extern const double START_LOG_PROB[4];
extern const double TRANS_LOG_PROB[4][4];
extern const std::size_t EMIT_ROW_COUNT;
extern const std::uint16_t EMIT_ROW_OF[HAN_LAST - HAN_FIRST + 1];
extern const double EMIT_LOG_PROB[][4];

}  // namespace tavirel_api::word_segmentation_data
