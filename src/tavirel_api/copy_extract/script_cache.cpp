/*
 * Turns pasted text into stable identifiers and keeps finished extractions as JSON files named by
 * the SHA-256 of a platform-qualified key. stable_identifiers draws identifiers from three
 * sources: a number from a /video/ path, a whole value of ten or more digits, and a lower-cased
 * host plus path for each link in the text (or for the text itself when it holds no link).
 * make_keys puts the platform in front of each identifier, and scoped_cache_keys puts the ASR
 * scope in front of that. get reads and checks one file per key, and get_any tries keys in order.
 * put writes a temporary file under the mutex and renames it over the target, so a reader sees the
 * old entry or the new one whole.
 */
#include "tavirel_api/copy_extract/script_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tavirel_api/copy_extract/asr_tuning.hpp"
#include "tavirel_api/copy_extract/input_parser.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/url.hpp"

namespace tavirel_api {

namespace {

// Digits beyond the decimal ones that count as digits in a whole-number test: superscripts,
// subscripts, circled and parenthesised digits and the like (Numeric_Type=Digit).
constexpr std::pair<char32_t, char32_t> OTHER_DIGITS[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0x1369, 0x1371},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},
    {0x24EA, 0x24EA},   {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},
    {0x278A, 0x2792},   {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
};

// True for a digit that text::is_digit accepts, or for any code point inside one of the inclusive
// OTHER_DIGITS ranges, found by a linear scan over the twenty pairs.
bool is_digit_character(char32_t cp) {
  if (text::is_digit(cp)) return true;
  return std::any_of(std::begin(OTHER_DIGITS), std::end(OTHER_DIGITS),
                     [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

// Counts code points, not bytes, so ten superscript or circled digits qualify while nine ASCII
// digits do not. An empty value fails the size test first, where all_of alone would have said
// true.
bool is_long_number(std::string_view value) {
  const std::u32string cps = text::decode_utf8(value);
  return cps.size() >= 10 && std::all_of(cps.begin(), cps.end(), is_digit_character);
}

// Compiled once on first use; initialising a function-local static is thread-safe since C++11.
const Regex& video_id_pattern() {
  static const Regex pattern(VIDEO_ID_PATTERN);
  return pattern;
}

// "url:" identifier of one candidate, none when it has no scheme and authority or does not split.
std::optional<std::string> url_identifier(const std::string& candidate) {
  // The scheme is left out of the identifier, so the http and https forms of one link share a key.
  // A candidate without a scheme or host, such as plain words, gives none.
  const auto split = url::try_split(candidate);
  if (!split || split->scheme.empty() || split->netloc.empty()) return std::nullopt;
  std::string path = split->path;
  // For web links a ";params" part of the last segment is no part of the path.
  if (split->scheme == "http" || split->scheme == "https") {
    // A web link that the splitter accepts but the parser rejects gives no identifier at all; it
    // does not fall back to the split path.
    const auto parsed = url::try_parse(candidate);
    if (!parsed) return std::nullopt;
    path = parsed->path;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return "url:" + text::lower(split->netloc) + path;
}

// Linear search that keeps first-seen order, so the earliest identifier found stays in front.
void append_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

// Video-number identifiers come before url ones, so stable_identifier prefers the number. A
// /video/ number and a bare number with the same digits collapse into one entry. A missing or
// blank value gives an empty list.
std::vector<std::string> stable_identifiers(const std::optional<std::string>& value) {
  const std::string v = text::trim(value.value_or(""));
  std::vector<std::string> ids;
  if (v.empty()) return ids;
  if (auto m = video_id_pattern().search(v)) append_unique(ids, "aweme:" + m->group(1));
  // Example: "7301234567890" gives "aweme:7301234567890". A nine-digit value gives nothing here
  // and then fails as a link too, for lack of a scheme.
  if (is_long_number(v)) append_unique(ids, "aweme:" + v);
  std::vector<std::string> candidates = input_parser::extract_urls(v);
  if (candidates.empty()) candidates.push_back(v);
  for (const auto& candidate : candidates)
    if (auto id = url_identifier(candidate)) append_unique(ids, std::move(*id));
  return ids;
}

// Gives the first identifier of the first value that has any; later values are not examined.
std::optional<std::string> stable_identifier(const std::optional<std::string>& value) {
  auto ids = stable_identifiers(value);
  if (ids.empty()) return std::nullopt;
  return std::move(ids.front());
}

std::optional<std::string> first_stable_identifier(const OptionalTexts& values) {
  for (const auto& value : values)
    if (auto id = stable_identifier(value)) return id;
  return std::nullopt;
}

std::vector<std::string> CopyScriptExtractionCache::make_keys(std::string_view source_platform,
                                                              const OptionalTexts& values) const {
  const std::string platform = text::lower(text::trim(source_platform));
  std::vector<std::string> keys;
  for (const auto& value : values)
    for (const auto& id : stable_identifiers(value)) append_unique(keys, platform + ":" + id);
  return keys;
}

// Gives exactly the first element that make_keys would return for the same inputs, and none
// exactly when that list would be empty.
std::optional<std::string> CopyScriptExtractionCache::make_key(std::string_view source_platform,
                                                               const OptionalTexts& values) const {
  auto id = first_stable_identifier(values);
  if (!id) return std::nullopt;
  return text::lower(text::trim(source_platform)) + ":" + *id;
}

// Hashing keeps the key's colons and slashes out of the file name and gives every key a name of
// fixed length.
std::filesystem::path CopyScriptExtractionCache::path_for_key(std::string_view key) const {
  return cache_dir_ / (sha256_hex(key) + ".json");
}

std::optional<CopyScriptExtractResponse> CopyScriptExtractionCache::get(const std::optional<std::string>& key) const {
  if (!key || key->empty()) return std::nullopt;
  const auto path = path_for_key(*key);
  std::error_code ec;
  // The error_code overloads turn a missing directory or file into a miss instead of an exception.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  // A size error or an oversized file is refused before reading, so no such file is ever loaded
  // into memory.
  if (ec || size > MAX_CACHE_FILE_BYTES) return std::nullopt;
  try {
    // Parsing is held to MAX_STORED_JSON_DEPTH. A document that is not an object, or has no
    // "response", is a miss. Record validation failures are collected and then dropped, and
    // try_parse then gives none.
    const auto document = try_parse_json(read_file(path), MAX_STORED_JSON_DEPTH);
    if (!document || !document->is_object()) return std::nullopt;
    const auto response = document->find("response");
    if (response == document->end()) return std::nullopt;
    rec::Failures failures;
    return rec::try_parse<CopyScriptExtractResponse>(*response, failures);
  } catch (const std::exception&) {
    // Unreadable: a miss, and the file stays for the next write to replace.
    return std::nullopt;
  }
}

std::optional<CopyScriptExtractResponse> CopyScriptExtractionCache::get_any(const std::vector<std::string>& keys) const {
  for (const auto& key : keys)
    if (auto hit = get(key)) return hit;
  return std::nullopt;
}

namespace {

// Loops because write may store fewer bytes than asked, and retries after EINTR. A zero-byte write
// counts as an error, so the loop cannot spin. O_TRUNC empties a temporary file left by an earlier
// failed put.
void write_all(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which could overwrite it.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close is reported as well, because a deferred write error can first appear there.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

}  // namespace

void CopyScriptExtractionCache::put(const std::optional<std::string>& key, const CopyScriptExtractResponse& response) {
  if (!key || key->empty()) return;
  // Partial and failed runs are never stored, so the next request for them runs the whole pipeline
  // again.
  if (response.status != CopyScriptExtractStatus::completed || text::is_blank(response.script_text)) return;
  // The asset members are cleared on a copy, so the caller's response keeps its assets.
  CopyScriptExtractResponse stored = response;
  stored.media_asset.reset();
  stored.audio_asset.reset();
  stored.media_temp_asset.reset();
  stored.audio_temp_asset.reset();
  Json document = Json::object();
  document["key"] = *key;
  // key and cached_at go along with the response, but get reads only "response".
  document["cached_at"] = DateTime::now_utc().to_iso();
  document["response"] = rec::to_json(stored);
  const std::string data = dump_indented(document);
  const auto target = path_for_key(*key);
  auto temporary = target;
  // The temporary file sits beside the target as "<hash>.tmp", so the rename stays in one
  // directory and replaces the target in one step.
  temporary.replace_extension(".tmp");
  // The lock is taken after the JSON is built, so serialising runs outside it. Two puts of the
  // same key share one temporary name, and the lock keeps them from writing it at once.
  std::lock_guard guard(lock_);
  // Runs on every put, so a removed cache directory is created again; a failure throws, as a
  // failed write does.
  std::filesystem::create_directories(cache_dir_);
  write_all(temporary, data);
  std::filesystem::rename(temporary, target);
}

void CopyScriptExtractionCache::put_many(const std::vector<std::string>& keys, const CopyScriptExtractResponse& response) {
  for (const auto& key : keys) put(key, response);
}

// Example: engine " FunASR " with a blank language gives "asr:funasr:unknown:beam<size>". A change
// of engine, language or beam size moves every look-up to new keys, and the old entries are no
// longer found.
std::string script_cache_scope(std::string_view asr_engine, std::string_view language) {
  const auto part = [](std::string_view value) {
    std::string v = text::lower(text::trim(value));
    return v.empty() ? std::string("unknown") : v;
  };
  return "asr:" + part(asr_engine) + ":" + part(language) + ":beam" + std::to_string(COPY_EXTRACT_ASR_BEAM_SIZE);
}

std::vector<std::string> scoped_cache_keys(const CopyScriptExtractionCache* cache, const std::string& scope,
                                           std::string_view source_platform, const OptionalTexts& values) {
  std::vector<std::string> keys;
  if (cache == nullptr) return keys;
  // Each key becomes "<scope>:<platform>:<identifier>", for example
  // "asr:funasr:zh:beam<size>:web:aweme:123".
  for (auto& key : cache->make_keys(source_platform, values)) keys.push_back(scope + ":" + key);
  return keys;
}

}  // namespace tavirel_api
