// The media downloader: typing and naming rules, error sorting, and downloads into the asset
// store through stand-in fetchers and through the direct fetch from a loopback site.
#include <gtest/gtest.h>

#include "support/asset_fakes.hpp"
#include "support/link_fakes.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/copy_extract/media_download.hpp"
#include "tavirel_api/copy_extract/media_fetchers.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::LinkSite;
using tavirel_test::TempDir;
namespace fs = std::filesystem;

namespace {

using Opt = std::optional<std::string>;

// Tests the media downloader, which gets bytes from a fetcher function, decides an asset type and
// file name from the content type, URL, file name and title, and stores the result as a library
// asset or a temporary asset. The first tests call the naming and parsing helpers alone. The
// fixture then builds an AssetService over a fresh store in a temporary folder. It drives
// MediaDownloader with fetchers that return fixed bytes or throw, and with its built-in direct
// fetch against a loopback site. Failed downloads must leave no asset and no staged file behind.
TEST(MediaNaming, ContentTypeThenNameDecideTheType) {
  struct Case {
    const char* content_type;
    const char* url;
    Opt filename;
    Opt title;
    std::optional<AssetType> type;
    const char* name;
  };
  // The type comes from an audio or video content type first, even a bare "audio". Otherwise it
  // comes from the name's extension, so image/jpeg with a.mp4 is video. When neither decides, as
  // with text/html, or the URL cannot be split, as with the unclosed IPv6 bracket, there is no
  // type.
  const Case cases[] = {
      {"audio/mpeg; charset=binary", "http://h/a/x", {}, {}, AssetType::audio, "x.mp3"},
      {"application/octet-stream", "http://h/v/clip.MP4", {}, "My Title", AssetType::video, "clip.MP4"},
      {"image/jpeg", "http://h/a.mp4", {}, {}, AssetType::video, "a.mp4"},
      {"video/mp2t", "http://h/seg.ts", {}, {}, AssetType::video, "seg.bin"},
      {"video/mp2t", "http://h/seg.ts", {}, "Demo 测试 clip!", AssetType::video, "Demo_clip.bin"},
      {"video/mp2t", "http://h/seg.ts", {}, "测试", AssetType::video, "asset.bin"},
      {"audio/ogg", "http://h/track.ogg", {}, {}, AssetType::audio, "track.bin"},
      {"video/mp4", "http://h/", {}, {}, AssetType::video, "media.mp4"},
      {"video/mp4", "", {}, {}, AssetType::video, "media.mp4"},
      {"", "http://h/%E8%A7%86%E9%A2%91.mp4?x=1#f", {}, {}, AssetType::video, "视频.mp4"},
      {"video/mp4", "http://h/.mp4", {}, {}, AssetType::video, "mp4.mp4"},
      {"video/mp4", "http://h/a.", {}, {}, AssetType::video, "a.mp4"},
      {"video/mp4", "http://h/x", "a.mp3", {}, AssetType::video, "a.mp3"},
      {"audio", "http://h/x", {}, {}, AssetType::audio, "x.bin"},
      {"text/html", "http://h/watch", {}, {}, std::nullopt, "watch.bin"},
      {"", "http://h/clip.mp4;v=2", {}, {}, AssetType::video, "clip.mp4"},
      {"", "http://[abc/x.mp4", {}, {}, std::nullopt, "media.bin"},
  };
  // A URL or given file name with a known media extension is kept as is, even against the content
  // type (a.mp3 under video/mp4). Otherwise a title's ASCII words joined by underscores, or the
  // URL stem, gets .mp4 or .mp3 from the content type, or .bin. A title with no ASCII words gives
  // "asset"; an empty path gives "media". Traced: "Demo 测试 clip!" gives Demo_clip.bin, and "/.mp4"
  // gives mp4.mp4. The URL is percent-decoded and cut at ?, # and ;.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " " + c.url);
    const auto content_type = normalize_content_type(std::string(c.content_type));
    EXPECT_EQ(infer_media_asset_type(c.url, c.filename, content_type), c.type);
    EXPECT_EQ(choose_original_filename(c.url, c.filename, content_type, c.title), c.name);
  }
}

// The content type is lowercased, cut at ; and trimmed, and nothing is returned when no type is
// left.
TEST(MediaNaming, ContentTypesAndDispositions) {
  EXPECT_EQ(normalize_content_type(std::string("Video/MP4")), "video/mp4");
  EXPECT_EQ(normalize_content_type(std::string(" audio/mpeg ; x")), "audio/mpeg");
  EXPECT_EQ(normalize_content_type(std::string(";")), std::nullopt);
  EXPECT_EQ(normalize_content_type(std::string()), std::nullopt);
  EXPECT_EQ(normalize_content_type(std::nullopt), std::nullopt);

  // Only a plain filename= parameter is read, case-insensitively and percent-decoded, with + left
  // as is. The header is split at ; before unquoting, so a quoted ; cuts the name. filename* and
  // spaces around = are ignored. An empty unquoted value is skipped for a later one, while an
  // empty quoted value returns an empty string.
  const std::pair<Opt, Opt> cases[] = {
      {"attachment; filename=\"my%20clip.mp4\"", "my clip.mp4"},
      {"inline; FILENAME=a.mp4", "a.mp4"},
      {"attachment; filename*=UTF-8''x.mp4", std::nullopt},
      {"attachment; filename = a.mp4", std::nullopt},
      {"attachment; filename=\"a;b.mp4\"", "a"},  // the split at ";" cuts the value
      {"attachment;filename=a+b.mp4", "a+b.mp4"},
      {"attachment; filename=\"\"", ""},
      {"attachment; filename=; filename=b.mp4", "b.mp4"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, name] : cases)
    EXPECT_EQ(filename_from_content_disposition(header), name) << header.value_or("<none>");
}

// Loose JSON objects are accepted. final_url is preferred to url, missing content is empty, a
// missing content_type stays unset, and an empty object gives an empty URL. A non-object is
// rejected with invalid_argument.
TEST(MediaNaming, LooselyTypedFetchResults) {
  FetchedMedia from_url = normalize_fetch_result(Json{{"url", "http://h/a.mp4"}, {"content", "xyz"}});
  EXPECT_EQ(from_url.final_url, "http://h/a.mp4");
  EXPECT_EQ(from_url.content.bytes(), "xyz");
  EXPECT_EQ(from_url.content_type, std::nullopt);
  FetchedMedia both = normalize_fetch_result(
      Json{{"final_url", "http://h/b"}, {"url", "http://h/a"}, {"content_type", "video/mp4"}, {"filename", "n.mp4"}});
  EXPECT_EQ(both.final_url, "http://h/b");
  EXPECT_EQ(both.content.size(), 0u);
  EXPECT_EQ(both.content_type, "video/mp4");
  EXPECT_EQ(both.filename, "n.mp4");
  EXPECT_EQ(normalize_fetch_result(Json::object()).final_url, "");
  EXPECT_THROW(normalize_fetch_result(Json::array()), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------

class MediaDownloaderTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, settings and initialized store. The asset service is
  // built from NoProcessing for its first two parts and null for the other two.
  MediaDownloaderTest() : settings(tavirel_test::settings_in(dir.path())), store(std::make_shared<Store>(settings->database_path)) {
    store->init();
    auto none = std::make_shared<tavirel_test::NoProcessing>();
    assets = std::make_shared<AssetService>(settings, store, AssetServiceParts{none, none, nullptr, nullptr});
  }
  MediaDownloadRequest request(const std::string& url, Opt title = std::nullopt) {
    MediaDownloadRequest r;
    r.media_url = url;
    r.source_title = std::move(title);
    return r;
  }
  // The fetcher ignores its arguments and rebuilds the media from the stored bytes on every call,
  // so one downloader can serve several downloads. The shared_ptr keeps the media alive inside
  // each copy of the lambda.
  MediaDownloader fixed(FetchedMedia media) {
    auto shared = std::make_shared<FetchedMedia>(std::move(media));
    return MediaDownloader(assets, [shared](const std::string&, const std::optional<DownloadHeaders>&,
                                            const MediaStaging&) {
      return FetchedMedia{shared->final_url, shared->content.bytes(), shared->content_type, shared->filename};
    });
  }
  // The fetcher runs the thrower, so every download through it fails; the return after it is
  // reached only if the thrower does not throw.
  MediaDownloader throwing(std::function<void()> thrower) {
    return MediaDownloader(assets, [thrower](const std::string&, const std::optional<DownloadHeaders>&,
                                             const MediaStaging&) -> FetchedMedia {
      thrower();
      return {};
    });
  }
  // Files left in the staging folders (none once a download ended, however it ended).
  std::size_t staged_files() const {
    std::size_t n = 0;
    for (const fs::path& folder : {settings->assets_dir / STAGED_UPLOADS_DIR_NAME}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        n += it->is_regular_file();
    }
    return n;
  }

  // Declared first, because members are built in declaration order and settings and store need
  // this folder's path.
  TempDir dir;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<AssetService> assets;
};

// Both entry points name the file the same way. The content type is lowercased and cut to
// video/mp4, and "标题 Clip" loses its non-ASCII word, giving Clip.mp4. media_url stays the
// requested link while final_url is the fetcher's. Only download adds to the library list.
TEST_F(MediaDownloaderTest, DownloadAndTemporaryDownloadAgree) {
  auto downloader = fixed({"http://h/v/clip", "VIDEO", "Video/MP4; codecs=x", std::nullopt});
  const MediaDownloadResponse stored = downloader.download(request("http://short/x", "标题 Clip"));
  EXPECT_EQ(stored.status, MediaDownloadStatus::downloaded);
  EXPECT_EQ(stored.media_url, "http://short/x");
  EXPECT_EQ(stored.final_url, "http://h/v/clip");
  EXPECT_EQ(stored.content_type, "video/mp4");
  EXPECT_EQ(stored.asset.asset_type, AssetType::video);
  EXPECT_EQ(stored.asset.original_name, "Clip.mp4");
  EXPECT_EQ(stored.asset.mime_type, "video/mp4");
  EXPECT_EQ(read_file(stored.asset.path), "VIDEO");
  EXPECT_EQ(assets->list_assets().size(), 1u);

  const TemporaryMediaDownloadResponse temporary = downloader.download_temporary(request("http://short/x", "标题 Clip"));
  EXPECT_EQ(temporary.temporary_asset.asset_type, AssetType::video);
  EXPECT_EQ(temporary.temporary_asset.original_name, "Clip.mp4");
  EXPECT_EQ(temporary.content_type, "video/mp4");
  EXPECT_EQ(read_file(temporary.temporary_asset.path), "VIDEO");
  EXPECT_EQ(assets->list_assets().size(), 1u);  // nothing more in the library

  // An empty body is an empty asset.
  const auto empty = fixed({"http://h/e.mp4", "", "video/mp4", std::nullopt}).download(request("http://h/e.mp4"));
  EXPECT_EQ(empty.asset.size_bytes, 0);
}

// HTML is refused as unsupported before anything is stored. Delivery, reply, HTTP-status and
// filesystem errors from the fetcher become MediaDownloadError. Each message starts with "Could
// not download media: " and then includes the original message, such as "HTTP Error 404: Not
// Found".
TEST_F(MediaDownloaderTest, ErrorsAreSortedByKind) {
  EXPECT_THROW(fixed({"http://h/watch", "<html>", "text/html", std::nullopt}).download(request("http://h/watch")),
               UnsupportedMediaError);
  EXPECT_TRUE(assets->list_assets().empty());

  const std::vector<std::pair<std::function<void()>, std::string>> wrapped = {
      {[] { throw HttpDeliveryError("Could not resolve host: nowhere"); }, "Could not resolve host: nowhere"},
      {[] { throw HttpReplyError("timed out"); }, "timed out"},
      {[] { throw HttpStatusError(404, "http://h/x", "Not Found"); }, "HTTP Error 404: Not Found"},
      {[] { throw fs::filesystem_error("disk", std::make_error_code(std::errc::no_space_on_device)); }, "disk"},
  };
  // UnsupportedMediaError is caught first, so a wrapped error that came out as unsupported fails
  // the test rather than passing the next handler.
  for (const auto& [thrower, message] : wrapped) {
    try {
      throwing(thrower).download(request("http://h/x"));
      ADD_FAILURE() << "no error";
    } catch (const UnsupportedMediaError&) {
      ADD_FAILURE() << "unsupported";
    } catch (const MediaDownloadError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Could not download media: ", 0), 0u);
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
  // The fetcher's own download errors and unrelated errors pass unchanged.
  try {
    throwing([] { throw MediaDownloadError("FFmpeg stream download failed: no output"); }).download(request("http://h/x"));
  } catch (const MediaDownloadError& error) {
    EXPECT_STREQ(error.what(), "FFmpeg stream download failed: no output");
  }
  EXPECT_THROW(throwing([] { throw std::logic_error("bug"); }).download(request("http://h/x")), std::logic_error);
}

// The direct fetch follows the 302, reports the CDN URL with its query, and keeps octet-stream as
// the content type. It then types the asset as video from the .mp4 name. The 300000-byte body must
// arrive whole. With no request headers, only the downloader's own User-Agent is sent.
TEST_F(MediaDownloaderTest, DirectFetchStreamsIntoTheStoreThroughRedirects) {
  LinkSite site;
  const std::string body(300000, 'v');
  site.redirect("/share", 302, "/cdn/clip.mp4?sig=1");
  site.serve("/cdn/clip.mp4", body, "application/octet-stream");
  site.serve("/named", "MP3", "audio/mpeg", {{"Content-Disposition", "attachment; filename=\"voice%20note.mp3\""}});
  MediaDownloader downloader(assets);

  const auto stored = downloader.download(request(site.url("/share")));
  EXPECT_EQ(stored.final_url, site.url("/cdn/clip.mp4?sig=1"));
  EXPECT_EQ(stored.content_type, "application/octet-stream");
  EXPECT_EQ(stored.asset.asset_type, AssetType::video);
  EXPECT_EQ(stored.asset.original_name, "clip.mp4");
  EXPECT_EQ(stored.asset.size_bytes, 300000);
  EXPECT_EQ(read_file(stored.asset.path), body);
  // front() is the first request made, the one to /share.
  const auto sent = site.requests().front();
  EXPECT_EQ(sent.header("User-Agent"), "Tavirel/0.1 local-media-downloader");
  EXPECT_FALSE(sent.has_header("Referer"));
  EXPECT_FALSE(sent.has_header("Cookie"));

  // The given header names are lowercase but are sent as User-Agent and Referer. The
  // percent-decoded Content-Disposition name becomes the original name and decides the audio type.
  MediaDownloadRequest with_headers = request(site.url("/named"));
  with_headers.download_headers = DownloadHeaders{{{"user-agent", "Browser/9"}, {"referer", "https://page/"}}};
  const auto named = downloader.download_temporary(with_headers);
  EXPECT_EQ(named.temporary_asset.asset_type, AssetType::audio);
  EXPECT_EQ(named.temporary_asset.original_name, "voice note.mp3");
  EXPECT_EQ(site.requests().back().header("User-Agent"), "Browser/9");
  EXPECT_EQ(site.requests().back().header("Referer"), "https://page/");
  // Both successful downloads must have moved their staged files out.
  EXPECT_EQ(staged_files(), 0u);
}

// A 404, an unsplittable host and a refused connection all become MediaDownloadError with the
// common prefix. HTML is refused as unsupported.
TEST_F(MediaDownloaderTest, FailedDirectFetchesStoreNothing) {
  LinkSite site;
  site.serve("/page", "<html>hello</html>", "text/html; charset=utf-8");
  site.status("/gone", 404, "no");
  site.trickle("/endless", 65536, std::chrono::milliseconds(0));
  MediaDownloader downloader(assets);
  EXPECT_THROW(downloader.download(request(site.url("/page"))), UnsupportedMediaError);

  // Returns the error text, marked when the error is unsupported, or "no error", so each case is
  // one string comparison.
  auto message_of = [&](MediaDownloader& d, const std::string& url) {
    try {
      d.download(request(url));
    } catch (const UnsupportedMediaError& error) {
      return "unsupported: " + std::string(error.what());
    } catch (const MediaDownloadError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of(downloader, site.url("/gone")), "Could not download media: HTTP Error 404: Not Found");
  EXPECT_EQ(message_of(downloader, "http://[abc/x.mp4"), "Could not download media: Invalid IPv6 URL");
  EXPECT_EQ(message_of(downloader, tavirel_test::refused_url() + "/x.mp4").rfind("Could not download media: ", 0), 0u);

  // A body beyond the bound ends the download; the partial file goes.
  DirectFetchOptions small;
  // 1 << 20 is 1048576 bytes; /endless never ends, so only this cap can stop the download.
  small.max_body_bytes = 1 << 20;
  // The options are captured by value, so the fetcher keeps them after this scope.
  MediaDownloader capped(assets, [small](const std::string& url, const std::optional<DownloadHeaders>& headers,
                                         const MediaStaging& staging) {
    return fetch_direct_media(url, headers, staging, small);
  });
  EXPECT_NE(message_of(capped, site.url("/endless")).find("exceeds"), std::string::npos);

  // None of the failures above may leave a library asset or a staged file.
  EXPECT_TRUE(assets->list_assets().empty());
  EXPECT_EQ(staged_files(), 0u);
}

}  // namespace
