#pragma once
// Chinese word segmentation: a port of jieba's precise mode with its HMM for unknown words, over
// the dictionary and HMM tables of Debian's python3-jieba 0.42.1 (compiled into the library).
// Gives exactly the tokens that package's `jieba.lcut(text)` gives.
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api {

// The tokens of `text`, in order; concatenated they give the text back. Runs of Chinese
// characters, ASCII letters, digits and + # & . _ % - are cut into words; every other character
// is a token of its own, except that "\r\n" stays one token (white space is kept, not dropped).
// Invalid UTF-8 is first decoded with replacement (U+FFFD per maximal ill-formed subpart), as
// Python's errors="replace" does. The empty text has no token.
// Thread-safe. The dictionary and HMM tables are compiled into the library as read-only data, so
// there is nothing to load: the system maps their pages in as the cuts touch them.
std::vector<std::string> jieba_cut(std::string_view text);

}  // namespace tavirel_api
