// The six asset routes over a real socket, an App built over a temporary data folder and the real
// FFmpeg/FFprobe: listing, downloads, deletion, streamed uploads and the uploads that must leave
// nothing behind.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

// Uses the system FFmpeg and FFprobe and a 5-second reference duration, so the 12-second upload
// below is longer than that and gets trimmed.
std::shared_ptr<const Settings> settings_in(const fs::path& root) {
  return tavirel_test::settings_in(root, {{"TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg"},
                                          {"TAVIREL_FFPROBE_EXE", "/usr/bin/ffprobe"},
                                          {"TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "5"}});
}

// A 440 Hz tone with a second of silence every four seconds.
std::string tone_wav(const fs::path& dir, double seconds) {
  // The length is part of the name (std::to_string gives 12.000000), so tones of different lengths
  // do not overwrite each other.
  const fs::path path = dir / ("tone-" + std::to_string(seconds) + ".wav");
  // While t mod 4 < 3 the sample is a 0.5-amplitude 440 Hz sine, otherwise zero, at 16 kHz. A
  // 12-second tone is silent during 3–4, 7–8 and 11–12 s; the function returns the file's bytes.
  tavirel_test::make_media({"-f", "lavfi", "-i",
          "aevalsrc=exprs='if(lt(mod(t,4),3),0.5*sin(2*PI*440*t),0)':s=16000:d=" + std::to_string(seconds),
          path.string()});
  return tavirel_test::read_text(path);
}

// A one-second test pattern, 48 wide and 64 high.
std::string pattern_mp4(const fs::path& dir) {
  const fs::path path = dir / "pattern.mp4";
  // One second at 10 frames per second in yuv420p. Height 64 exceeds width 48, so it probes as
  // portrait.
  tavirel_test::make_media({"-f", "lavfi", "-i", "testsrc=size=48x64:rate=10", "-t", "1", "-pix_fmt", "yuv420p", path.string()});
  return tavirel_test::read_text(path);
}

// The transcript has leading and trailing spaces and the language is echoed back, so tests can see
// that the service trims the text and passes the language through.
class FakeTranscriber : public VoiceReferenceTranscriber {
 public:
  Json transcribe(const fs::path&, const std::string& language) override {
    return Json{{"transcript_text", " 参考音频 "}, {"engine", "funasr"}, {"language", language}};
  }
};

class AssetRoutesTest : public ::testing::Test {
 protected:
  AssetRoutesTest() : settings(settings_in(dir.path())) {
    AppParts parts;
    parts.assets.voice_reference_transcriber = std::make_shared<FakeTranscriber>();
    app = create_app(*settings, parts);
    store = app->state.store.get();
    assets = app->state.assets.get();
    // Port 0 lets the system choose a free port; the client reads it back from server->port().
    server = std::make_unique<http::Server>(app->router, app->cors, http::ServerOptions{"127.0.0.1", 0, 8});
    EXPECT_TRUE(server->bind());
    thread = std::thread([this] { server->run(); });
    // A stop before the server listens would be lost, and the join would hang.
    for (int i = 0; i < 2000 && !server->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Allows up to 60 seconds per read, since uploads run FFmpeg before answering.
    client->set_read_timeout(60, 0);
  }
  // stop must come before join; run() only returns after stop. The members are then destroyed in
  // reverse order, so the server goes before the app whose router it uses.
  ~AssetRoutesTest() override {
    server->stop();
    thread.join();
  }

  // Dereferences the result, so callers check first that the request got an answer.
  Json json_of(const httplib::Result& r) { return parse_json(r->body); }

  httplib::Result upload(const std::string& path, httplib::MultipartFormDataItems items) {
    return client->Post(path.c_str(), items);
  }

  // Every regular file under the assets and temporary-assets folders, staging included.
  std::size_t stored_files() const {
    std::size_t n = 0;
    for (const fs::path& root : {settings->assets_dir, settings->jobs_dir / "temp-assets"}) {
      // The folders may not exist yet when nothing was uploaded; a missing folder counts as zero
      // files.
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++n;
    }
    return n;
  }

  // Polls up to 2000 × 5 ms, about 10 seconds, until asr_status leaves "transcribing". If that
  // never happens it returns the last metadata, and the caller's status check fails.
  Json wait_for_transcription(const std::string& asset_id) {
    Json m;
    for (int i = 0; i < 2000; ++i) {
      m = store->get_asset(asset_id)->metadata;
      if (m["asr_status"] != "transcribing") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m;
  }

  // Declared before settings, which the initializer list builds from dir.path().
  TempDir dir;
  TempDir media;
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<App> app;
  std::shared_ptr<Store> store;
  std::shared_ptr<AssetService> assets;
  // Built from app->router and app->cors, so it is declared after app and destroyed before it.
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

// Returns nullopt for an absent header, so comparing with a string fails when the header is
// missing instead of comparing against an empty value.
std::optional<std::string> header(const httplib::Result& r, const char* name) {
  if (!r->has_header(name)) return std::nullopt;
  return r->get_header_value(name);
}

}  // namespace

// The 12-second WAV is stored as audio with its duration, and a trimmed reference clip named
// <asset_id>.reference.wav is made. The response already reports "transcribing" with language zh;
// the trimmed transcript arrives later.
TEST_F(AssetRoutesTest, VoiceReferenceUploadIsClippedAndTranscribed) {
  const std::string wav = tone_wav(media.path(), 12);
  auto r = upload("/api/assets", {{"file", wav, "My Voice.wav", "audio/wav"}, {"usage", "voice_reference", "", ""}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const Json a = json_of(r);
  EXPECT_EQ(a["asset_type"], "audio");
  EXPECT_EQ(a["original_name"], "My Voice.wav");
  EXPECT_EQ(a["mime_type"], "audio/wav");
  EXPECT_EQ(a["size_bytes"], wav.size());
  const Json& m = a["metadata"];
  EXPECT_EQ(m["duration_seconds"], 12.0);
  EXPECT_EQ(m["voice_reference"]["status"], "trimmed");
  EXPECT_EQ(m["asr_status"], "transcribing");
  EXPECT_EQ(m["asr_language"], "zh");
  const fs::path clip = m["voice_reference"]["reference_audio_path"].get<std::string>();
  EXPECT_EQ(clip.filename(), a["asset_id"].get<std::string>() + ".reference.wav");
  EXPECT_TRUE(fs::is_regular_file(clip));

  const Json done = wait_for_transcription(a["asset_id"]);
  EXPECT_EQ(done["asr_status"], "succeeded");
  EXPECT_EQ(done["transcript_text"], "参考音频");

  // Deleting it removes the upload and the clip.
  auto del = client->Delete(("/api/assets/" + a["asset_id"].get<std::string>()).c_str());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(json_of(del), (Json{{"deleted_asset", a["asset_id"]}, {"deleted_library_items", 0}}));
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_FALSE(fs::exists(a["path"].get<std::string>()));
}

// The MP4 gets width, height, a WxH resolution string and orientation as its only metadata. The
// upper-case .MP4 name is accepted.
TEST_F(AssetRoutesTest, VideoUploadGetsItsDimensionsAndListingFilters) {
  auto v = upload("/api/assets", {{"file", pattern_mp4(media.path()), "clip.MP4", "video/mp4"}});
  ASSERT_EQ(v->status, 201) << v->body;
  EXPECT_EQ(json_of(v)["metadata"], (Json{{"width", 48}, {"height", 64}, {"resolution", "48x64"}, {"orientation", "portrait"}}));
  auto d = upload("/api/assets", {{"file", "notes", "notes.txt", "text/plain"}});
  ASSERT_EQ(d->status, 201);

  // asset_type=video returns only the video of the two assets. An unknown type is a 422 whose loc
  // names the query parameter.
  auto videos = client->Get("/api/assets?asset_type=video");
  ASSERT_EQ(videos->status, 200);
  ASSERT_EQ(json_of(videos).size(), 1u);
  EXPECT_EQ(json_of(videos)[0]["asset_id"], json_of(v)["asset_id"]);
  EXPECT_EQ(json_of(client->Get("/api/assets")).size(), 2u);
  auto bad = client->Get("/api/assets?asset_type=movie");
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(json_of(bad)["detail"][0]["loc"], Json::array({"query", "asset_type"}));
}

// Empty asset_type and language fields act as if absent. A nameless file becomes asset.bin, typed
// other, with a null mime type and a stored name of the id plus .bin.
TEST_F(AssetRoutesTest, UploadFormDefaults) {
  // No file name: stored as asset.bin; no type or usage: inferred, no transcription keys.
  auto r = upload("/api/assets", {{"file", "raw", "", ""}, {"asset_type", "", "", ""}, {"language", "", "", ""}});
  ASSERT_EQ(r->status, 201) << r->body;
  const Json a = json_of(r);
  EXPECT_EQ(a["original_name"], "asset.bin");
  EXPECT_EQ(a["asset_type"], "other");
  EXPECT_TRUE(a["mime_type"].is_null());
  EXPECT_EQ(a["metadata"], Json::object());
  EXPECT_EQ(a["stored_name"], a["asset_id"].get<std::string>() + ".bin");

  // A given type wins over the name.
  auto typed = upload("/api/assets", {{"file", "img", "x.wav", "audio/wav"}, {"asset_type", "image", "", ""}});
  ASSERT_EQ(typed->status, 201);
  EXPECT_EQ(json_of(typed)["asset_type"], "image");
  EXPECT_EQ(json_of(typed)["metadata"], Json::object());
}

// Downloads, a file missing from disk, and deleting twice.
TEST_F(AssetRoutesTest, DownloadsAndDeletion) {
  const std::string body = "plain bytes";
  auto r = upload("/api/assets", {{"file", body, "Relevé 1.txt", ""}});
  ASSERT_EQ(r->status, 201);
  const std::string id = json_of(r)["asset_id"];

  auto got = client->Get(("/api/assets/" + id + "/content").c_str());
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);
  // Without a recorded mime type, the download is sent as application/octet-stream.
  EXPECT_EQ(header(got, "Content-Type"), "application/octet-stream");  // no mime type recorded
  // The client decodes header values, so the header is read from the handler's answer.
  http::Request direct("GET", "/api/assets/" + id + "/content");
  // Dispatching to the router skips the socket, so the raw header is compared. é is UTF-8 C3 A9
  // and the space is %20 in the filename* form, while the plain ASCII name below uses a quoted
  // filename.
  const http::Response answer = app->router.dispatch(direct);
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].second, "attachment; filename*=utf-8''Relev%C3%A9%201.txt");

  auto png = upload("/api/assets", {{"file", "PNG", "cover.png", "image/png"}});
  auto png_got = client->Get(("/api/assets/" + json_of(png)["asset_id"].get<std::string>() + "/content").c_str());
  EXPECT_EQ(header(png_got, "Content-Type"), "image/png");
  EXPECT_EQ(header(png_got, "Content-Disposition"), "attachment; filename=\"cover.png\"");

  // The file removed behind the service's back.
  fs::remove(json_of(r)["path"].get<std::string>());
  auto missing = client->Get(("/api/assets/" + id + "/content").c_str());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json_of(missing)["detail"], "Asset file not found");
  EXPECT_EQ(client->Delete(("/api/assets/" + id).c_str())->status, 200);
  auto again = client->Delete(("/api/assets/" + id).c_str());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(json_of(again)["detail"], "Asset not found");
  auto unknown = client->Get("/api/assets/nope/content");
  EXPECT_EQ(json_of(unknown)["detail"], "Asset not found");
}

// A record whose path climbs out of assets_dir through .. is refused with the same 404 as an
// unknown id, although the file exists.
TEST_F(AssetRoutesTest, ContentOutsideTheAssetsFolderIsNotServed) {
  write_text(dir / "secret.txt", "secret");
  AssetRecord row;
  row.asset_id = "outside";
  row.asset_type = AssetType::document;
  row.original_name = row.stored_name = "secret.txt";
  row.path = (settings->assets_dir / ".." / ".." / "secret.txt").string();
  row.created_at = DateTime::now_utc();
  store->insert_asset(row);
  auto r = client->Get("/api/assets/outside/content");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(json_of(r)["detail"], "Asset not found");
}

// Temporary assets: the type comes from .PNG regardless of case, there is no metadata key, and
// they do not show in /api/assets. The download name is the temp id plus the extension, not the
// original name.
TEST_F(AssetRoutesTest, TemporaryUploadsAndDownloads) {
  auto r = upload("/api/temp-assets", {{"file", "PNGDATA", "Cover Art.PNG", ""}});
  ASSERT_EQ(r->status, 201) << r->body;
  const Json t = json_of(r);
  EXPECT_EQ(t["asset_type"], "image");
  EXPECT_FALSE(t.contains("metadata"));
  EXPECT_EQ(json_of(client->Get("/api/assets")).size(), 0u);

  const std::string id = t["temp_asset_id"];
  auto got = client->Get(("/api/temp-assets/" + id + "/content").c_str());
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "PNGDATA");
  EXPECT_EQ(header(got, "Content-Type"), "image/png");
  EXPECT_EQ(header(got, "Content-Disposition"), "attachment; filename=\"" + id + ".png\"");

  auto text = upload("/api/temp-assets", {{"file", "hi", "a.txt", ""}, {"asset_type", "document", "", ""}});
  auto text_got = client->Get(("/api/temp-assets/" + json_of(text)["temp_asset_id"].get<std::string>() + "/content").c_str());
  // A document is served as UTF-8 plain text.
  EXPECT_EQ(header(text_got, "Content-Type"), "text/plain; charset=utf-8");

  // The first id replaces the real id's first four characters with TEMP, so a change of case in
  // the prefix is not accepted. temp-missing and other are unknown ids; all three give the same
  // 404.
  for (const std::string& bad : {"TEMP" + id.substr(4), std::string("temp-missing"), std::string("other")}) {
    auto miss = client->Get(("/api/temp-assets/" + bad + "/content").c_str());
    EXPECT_EQ(miss->status, 404) << bad;
    EXPECT_EQ(json_of(miss)["detail"], "Temporary asset not found");
  }
}

TEST_F(AssetRoutesTest, RefusedUploadsLeaveNothing) {
  struct Case {
    std::string path;
    httplib::MultipartFormDataItems items;
    Json loc;
    std::string type;
  };
  // Each case expects exactly one 422 detail. The enum case appears with asset_type before and
  // after file, so the result does not depend on field order. An empty file is a value_error.
  const std::vector<Case> cases = {
      {"/api/assets", {{"usage", "voice_reference", "", ""}}, Json::array({"body", "file"}), "missing"},
      {"/api/assets", {{"file", "data", "a.wav", ""}, {"asset_type", "music", "", ""}},
       Json::array({"body", "asset_type"}), "enum"},
      {"/api/assets", {{"asset_type", "music", "", ""}, {"file", "data", "a.wav", ""}},
       Json::array({"body", "asset_type"}), "enum"},
      {"/api/assets", {{"file", "", "empty.wav", "audio/wav"}}, Json::array({"body", "file"}), "value_error"},
      {"/api/temp-assets", {{"file", "", "empty.png", ""}}, Json::array({"body", "file"}), "value_error"},
      {"/api/temp-assets", {{"file", "x", "a.png", ""}, {"asset_type", "AUDIO", "", ""}},
       Json::array({"body", "asset_type"}), "enum"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.path, c.items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << r->body;
    const Json detail = json_of(r)["detail"];
    ASSERT_EQ(detail.size(), 1u) << r->body;
    EXPECT_EQ(detail[0]["loc"], c.loc);
    EXPECT_EQ(detail[0]["type"], c.type);
  }
  // Not a form at all: the file is missing.
  auto json_body = client->Post("/api/assets", R"({"file":"x"})", "application/json");
  EXPECT_EQ(json_body->status, 422);
  EXPECT_EQ(json_of(json_body)["detail"][0]["loc"], Json::array({"body", "file"}));

  // After every refusal, no file is left in the asset folders or their staging, and no record is
  // stored.
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_TRUE(store->list_assets().empty());
}

// A raw socket sends the headers and 256 KiB of the file part. Content-Length claims 1 MiB more,
// so the server keeps waiting for data until the connection closes.
TEST_F(AssetRoutesTest, CutOffUploadLeavesNothing) {
  const std::string boundary = "----cutoff";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n";
  const std::string partial = head + std::string(256 * 1024, 'a');
  const std::string request = "POST /api/assets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                              boundary + "\r\nContent-Length: " + std::to_string(partial.size() + 1024 * 1024) +
                              "\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string all = request + partial;
  // MSG_NOSIGNAL keeps a send on a closed connection from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  // Wait until the server has staged the part, then break the connection off.
  const fs::path staging = settings->assets_dir / ".uploads";
  // Polls up to 2000 × 5 ms for the staged part, then closes. The second loop waits for the server
  // to remove it.
  for (int i = 0; i < 2000 && (!fs::exists(staging) || fs::is_empty(staging)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(fs::is_empty(staging));
  ::close(fd);
  for (int i = 0; i < 2000 && !fs::is_empty(staging); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_TRUE(store->list_assets().empty());
}

// Dispatches straight to the router with a body reader that hands over one file part, sends three
// bytes, then returns false. The answer is a 400 and nothing is stored.
TEST_F(AssetRoutesTest, BrokenBodyWithoutSocketsLeavesNothing) {
  // The same through the handler directly: the reader gives the part, some bytes, then fails.
  http::Request rq("POST", "/api/temp-assets");
  rq.set_headers({{"Content-Type", "multipart/form-data; boundary=x"}});
  rq.set_body_reader([](const auto&) { return false; },
                     [](const http::PartStart& on_part) {
                       auto sink = on_part(http::MultipartPart{"file", "clip.mp4", "video/mp4"});
                       sink("abc", 3);
                       return false;
                     });
  const http::Response out = app->router.dispatch(rq);
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(stored_files(), 0u);

  // Whole bodies the form rules refuse: an oversized field, too many parts.
  using Feed = std::function<bool(const http::PartStart&)>;
  // Traced limits: a 1024 × 1024 + 1 byte field exceeds the 1024KB part limit. The file part plus
  // 1000 more makes 1001 fields, one over the maximum of 1000.
  const std::vector<std::pair<Feed, std::string>> refused = {
      {[](const http::PartStart& on_part) {
         on_part(http::MultipartPart{"file", "a.bin", ""})("abc", 3);
         const std::string big(1024 * 1024 + 1, 'x');
         return on_part(http::MultipartPart{"usage", "", ""})(big.data(), big.size());
       },
       "Part exceeded maximum size of 1024KB."},
      {[](const http::PartStart& on_part) {
         on_part(http::MultipartPart{"file", "a.bin", ""})("abc", 3);
         for (int i = 0; i < 1000; ++i) on_part(http::MultipartPart{"f" + std::to_string(i), "", ""});
         return true;
       },
       "Too many fields. Maximum number of fields is 1000."},
  };
  // Each refused form returns 400 with the exact message, and no staged file is left behind.
  for (const auto& [feed, detail] : refused) {
    http::Request form("POST", "/api/assets");
    form.set_headers({{"Content-Type", "multipart/form-data; boundary=x"}});
    form.set_body_reader([](const auto&) { return false; }, feed);
    const http::Response answer = app->router.dispatch(form);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(parse_json(answer.body)["detail"], detail);
    EXPECT_EQ(stored_files(), 0u);
  }
}
