#include "tavirel_api/assets/builtin_music.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <system_error>
#include <vector>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// ---- SHA-1 (RFC 3174), only for name-based identifiers.

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

std::array<unsigned char, 20> sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::string msg(data);
  const std::uint64_t bit_length = static_cast<std::uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bit_length >> (i * 8)) & 0xFF));
  for (std::size_t chunk = 0; chunk < msg.size(); chunk += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + chunk + i * 4);
      w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<unsigned char, 20> out{};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<unsigned char>((h[i] >> (24 - j * 8)) & 0xFF);
  return out;
}

// The URL namespace of RFC 4122: 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
constexpr unsigned char NAMESPACE_URL[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// ---- Case folding: simple lower-casing plus the foldings that differ from it.

struct Folding {
  char32_t from;
  std::u32string_view to;
};

// Full foldings (several letters) and the simple foldings of characters that are already lower
// case, from the Unicode case-folding table; sorted by code point.
constexpr Folding FOLDINGS[] = {
    {0x00B5, U"\u03BC"},       {0x00DF, U"ss"},           {0x0130, U"i\u0307"},      {0x0149, U"\u02BCn"},
    {0x017F, U"s"},            {0x01F0, U"j\u030C"},      {0x0345, U"\u03B9"},       {0x0390, U"\u03B9\u0308\u0301"},
    {0x03B0, U"\u03C5\u0308\u0301"}, {0x03C2, U"\u03C3"}, {0x03D0, U"\u03B2"},       {0x03D1, U"\u03B8"},
    {0x03D5, U"\u03C6"},       {0x03D6, U"\u03C0"},       {0x03F0, U"\u03BA"},       {0x03F1, U"\u03C1"},
    {0x03F5, U"\u03B5"},       {0x0587, U"\u0565\u0582"}, {0x1E96, U"h\u0331"},      {0x1E97, U"t\u0308"},
    {0x1E98, U"w\u030A"},      {0x1E99, U"y\u030A"},      {0x1E9A, U"a\u02BE"},      {0x1E9B, U"\u1E61"},
    {0x1E9E, U"ss"},           {0x1FBE, U"\u03B9"},       {0xFB00, U"ff"},           {0xFB01, U"fi"},
    {0xFB02, U"fl"},           {0xFB03, U"ffi"},          {0xFB04, U"ffl"},          {0xFB05, U"st"},
    {0xFB06, U"st"},           {0xFB13, U"\u0574\u0576"}, {0xFB14, U"\u0574\u0565"}, {0xFB15, U"\u0574\u056B"},
    {0xFB16, U"\u057E\u0576"}, {0xFB17, U"\u0574\u056D"},
};

const Folding* find_folding(char32_t cp) {
  const auto it = std::lower_bound(std::begin(FOLDINGS), std::end(FOLDINGS), cp,
                                   [](const Folding& f, char32_t c) { return f.from < c; });
  return it != std::end(FOLDINGS) && it->from == cp ? &*it : nullptr;
}

}  // namespace

std::string uuid5_hex(std::string_view namespace_uuid, std::string_view name) {
  std::string data(namespace_uuid);
  data.append(name);
  auto digest = sha1(data);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0F]);
  }
  return out;
}

std::string builtin_background_music_asset_id(std::string_view resolved_path_text) {
  const std::string_view ns(reinterpret_cast<const char*>(NAMESPACE_URL), sizeof(NAMESPACE_URL));
  return "builtin-bgm-" + uuid5_hex(ns, resolved_path_text).substr(0, 16);
}

std::string casefold(std::string_view value) {
  std::u32string out;
  for (char32_t cp : text::decode_utf8(value)) {
    // Folded before lower-casing: the simple lower case of these loses what folding keeps.
    if (const Folding* f = find_folding(cp)) {
      out.append(f->to);
      continue;
    }
    const std::u32string lowered = text::decode_utf8(text::lower(text::encode_utf8(std::u32string(1, cp))));
    for (char32_t l : lowered) {
      if (const Folding* f = find_folding(l))
        out.append(f->to);
      else
        out.push_back(l);
    }
  }
  return text::encode_utf8(out);
}

std::string registered_path_key(const fs::path& path) {
  return casefold(fs::weakly_canonical(fs::absolute(path)).string());
}

fs::path AssetService::builtin_background_music_dir() const {
  return settings_.get()->assets_dir / "audio" / BUILTIN_BACKGROUND_MUSIC_DIR_NAME;
}

std::vector<AssetRecord> AssetService::sync_builtin_background_music_assets() {
  const fs::path music_dir = builtin_background_music_dir();
  std::error_code ec;
  if (!fs::exists(music_dir, ec)) return {};

  std::set<std::string> registered;
  for (const auto& asset : store_->list_assets(AssetType::audio)) {
    try {
      registered.insert(registered_path_key(asset.path));
    } catch (const std::exception& e) {
      log_warning("Built-in music: cannot resolve the path of asset " + asset.asset_id + ": " + e.what());
    }
  }

  struct Entry {
    fs::path path;
    std::string key;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(music_dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back({it->path(), casefold(it->path().filename().string())});
  if (ec) {
    log_warning("Built-in music: cannot list " + music_dir.string() + ": " + ec.message());
    return {};
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // One unreadable or conflicting track is skipped; it never stops the server from starting.
  std::vector<AssetRecord> created;
  for (const auto& entry : entries) {
    try {
      if (!fs::is_regular_file(entry.path)) continue;
      if (infer_asset_type(entry.path.filename().string(), std::nullopt) != AssetType::audio) continue;
      const std::string key = registered_path_key(entry.path);
      if (registered.count(key)) continue;
      created.push_back(register_builtin_background_music_asset(entry.path));
      registered.insert(key);
    } catch (const std::exception& e) {
      log_warning("Built-in music: skipped " + entry.path.string() + ": " + e.what());
    }
  }
  return created;
}

AssetRecord AssetService::register_builtin_background_music_asset(const fs::path& path) {
  const auto settings = settings_.get();
  const std::string name = path.filename().string();
  AssetRecord record;
  record.asset_id = builtin_background_music_asset_id(fs::weakly_canonical(fs::absolute(path)).string());
  record.stored_name = std::string(BUILTIN_BACKGROUND_MUSIC_DIR_NAME) + "/" + name;
  const DateTime now = DateTime::now_utc();
  record.asset_type = AssetType::audio;
  record.original_name = sanitize_original_name(name);
  record.path = (settings->assets_dir / "audio" / BUILTIN_BACKGROUND_MUSIC_DIR_NAME / name).string();
  record.size_bytes = static_cast<std::int64_t>(fs::file_size(path));
  record.mime_type = guess_mime_type(name).value_or("audio/mpeg");
  record.metadata = Json{{"usage", "background_music"}, {"builtin", true}, {"collection", "background-music"}};
  record.created_at = now;
  store_->insert_asset(record);
  return record;
}

}  // namespace tavirel_api
