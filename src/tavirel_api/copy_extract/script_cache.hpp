#pragma once
// The copy-script cache: finished script extractions on disk, one file per key, found again by
// stable identifiers of the pasted text, the share link, the video number or the resolved link.
// Every look-up reads the disk; nothing is held in memory and nothing expires.
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/models/copy_extract.hpp"

namespace tavirel_api {

// A video number in a link path.
inline constexpr std::string_view VIDEO_ID_PATTERN = R"(/video/(\d+))";
// A cache file larger than this is no entry of ours: a miss, left alone.
inline constexpr std::uintmax_t MAX_CACHE_FILE_BYTES = 16u << 20;

using OptionalTexts = std::vector<std::optional<std::string>>;

// "aweme:<digits>" and "url:<lower-cased authority><path without trailing slashes>" identifiers of
// one value, in order, without repeats. A link the URL splitter rejects gives no "url:" one.
std::vector<std::string> stable_identifiers(const std::optional<std::string>& value);
std::optional<std::string> stable_identifier(const std::optional<std::string>& value);
std::optional<std::string> first_stable_identifier(const OptionalTexts& values);

class CopyScriptExtractionCache {
 public:
  explicit CopyScriptExtractionCache(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // "<platform>:<identifier>" for every identifier of every value, in order, without repeats;
  // the platform trimmed and lower-cased.
  std::vector<std::string> make_keys(std::string_view source_platform, const OptionalTexts& values) const;
  std::optional<std::string> make_key(std::string_view source_platform, const OptionalTexts& values) const;

  // The stored response, or none: a missing, unreadable or invalid file is a miss (and stays).
  std::optional<CopyScriptExtractResponse> get(const std::optional<std::string>& key) const;
  // The first hit in order; later keys are not read.
  std::optional<CopyScriptExtractResponse> get_any(const std::vector<std::string>& keys) const;
  // Stores a completed response with a non-blank script (its four asset members cleared) under
  // the key; anything else is skipped silently. Write errors reach the caller; the previous
  // entry then stays whole.
  void put(const std::optional<std::string>& key, const CopyScriptExtractResponse& response);
  // put for each key in order; stops at the first that fails.
  void put_many(const std::vector<std::string>& keys, const CopyScriptExtractResponse& response);

  // cache_dir / (sha256(key) + ".json"): the only mapping from keys to files.
  std::filesystem::path path_for_key(std::string_view key) const;

 private:
  std::filesystem::path cache_dir_;
  std::mutex lock_;  // serialises writes; reads take none (entries are replaced by one rename)
};

// "asr:<engine>:<language>:beam<COPY_EXTRACT_ASR_BEAM_SIZE>", engine and language trimmed and
// lower-cased, "unknown" when blank: the scope both script extractions put before their keys.
std::string script_cache_scope(std::string_view asr_engine, std::string_view language);
// The cache's keys for the values with "<scope>:" before each; empty without a cache.
std::vector<std::string> scoped_cache_keys(const CopyScriptExtractionCache* cache, const std::string& scope,
                                           std::string_view source_platform, const OptionalTexts& values);

}  // namespace tavirel_api
