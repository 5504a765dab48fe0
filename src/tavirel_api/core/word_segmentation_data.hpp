#pragma once
// Tables of the word segmenter, generated at build time from Debian's python3-jieba
// (scripts/generate_word_segmentation_data.py). Read only by core/word_segmentation.cpp.
#include <cstddef>
#include <cstdint>

namespace tavirel_api::word_segmentation_data {

// The log-probability the HMM gives to anything its tables lack.
inline constexpr double MIN_LOG_PROB = -3.14e100;

// HAN_FIRST..HAN_LAST: the characters the HMM has emission tables for.
inline constexpr char32_t HAN_FIRST = 0x4E00;
inline constexpr char32_t HAN_LAST = 0x9FD5;

// Sum of the frequencies of every dictionary line.
extern const std::uint64_t TOTAL_FREQUENCY;

// The dictionary words with a non-zero frequency that consist of word-block characters only,
// sorted by their UTF-8 bytes: word i is WORD_BYTES[WORD_OFFSETS[i], WORD_OFFSETS[i + 1]).
extern const std::size_t WORD_COUNT;
extern const char WORD_BYTES[];
extern const std::uint32_t WORD_OFFSETS[];  // WORD_COUNT + 1 entries
extern const std::uint32_t WORD_FREQUENCIES[];

// HMM over the states B, E, M, S (in that order): start, transition [from][to] and emission
// log-probabilities. The emission row of character c is EMIT_ROW_OF[c - HAN_FIRST]: 0 when no
// state emits it, else one more than its index in EMIT_LOG_PROB.
extern const double START_LOG_PROB[4];
extern const double TRANS_LOG_PROB[4][4];
extern const std::size_t EMIT_ROW_COUNT;
extern const std::uint16_t EMIT_ROW_OF[HAN_LAST - HAN_FIRST + 1];
extern const double EMIT_LOG_PROB[][4];

}  // namespace tavirel_api::word_segmentation_data
