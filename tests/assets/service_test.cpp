// The asset service over a temporary data folder: creating assets (names, types, metadata by
// type), listing, deletion with the voice-reference clip, staged uploads and temporary assets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <functional>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

using tavirel_test::settings_in;

// Returns a fixed document, or throws what it is told to; counts its calls.
class FakeClipProcessor : public VoiceReferenceClipProcessor {
 public:
  // By default the clip processor reports a 2 second clip with status "original" and the upload's
  // own path as the reference. A later delete test relies on this to check that a reference
  // pointing at the asset's own file is handled.
  std::function<Json(const fs::path&, const std::string&)> behaviour = [](const fs::path& path, const std::string&) {
    return Json{{"duration_seconds", 2.0},
                {"voice_reference", {{"status", "original"}, {"reference_audio_path", path.string()}}}};
  };
  // A count of zero proves the service skipped clip processing for a type.
  int calls = 0;
  Json prepare(const fs::path& audio_path, const std::string& asset_id) override {
    ++calls;
    return behaviour(audio_path, asset_id);
  }
};

// Always answers with a portrait 1080x1920 document and counts its calls, so tests can check when
// the probe ran.
class FakeProbe : public VideoMetadataProbe {
 public:
  int calls = 0;
  Json probe(const fs::path&) override {
    ++calls;
    return Json{{"width", 1080}, {"height", 1920}, {"resolution", "1080x1920"}, {"orientation", "portrait"}};
  }
};

// Members are initialised in declaration order. dir must precede settings, and processor, probe
// and runner must be built before the constructor body hands them to the service, which is
// declared last.
class AssetServiceTest : public ::testing::Test {
 protected:
  AssetServiceTest() : settings(settings_in(dir.path())), store(std::make_shared<Store>(settings->database_path)) {
    // The schema has to exist before the service reads or writes rows.
    store->init();
    // There is no transcriber. The queued runner only stores submitted tasks, and in this file
    // they are counted but never run.
    service = std::make_shared<AssetService>(settings, store,
                                             AssetServiceParts{processor, probe, nullptr, runner});
  }

  // Wraps create_asset with the defaults these tests share. The content "bytes" is 5 bytes long,
  // which is why size_bytes is 5 throughout, and the language is "zh".
  AssetRecord create(const std::string& name, std::optional<std::string> mime = std::nullopt,
                     std::optional<AssetType> type = std::nullopt, std::optional<std::string> usage = std::nullopt,
                     std::string language = "zh", std::string content = "bytes") {
    return service->create_asset({name, std::move(mime), type, std::move(usage), std::move(language)}, content);
  }

  // Counts only regular files, recursively. It returns 0 when root does not exist yet. The tests
  // use it to prove that a failed create leaves no file behind.
  std::size_t files_under(const fs::path& root) const {
    std::size_t n = 0;
    if (!fs::exists(root)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) ++n;
    return n;
  }

  TempDir dir;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<FakeClipProcessor> processor = std::make_shared<FakeClipProcessor>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<tavirel_test::QueuedTasks> runner = std::make_shared<tavirel_test::QueuedTasks>();
  std::shared_ptr<AssetService> service;
};

// Eight digits, 'T', six digits, 'Z', a dash and twelve lowercase hex digits, anchored at both
// ends.
const Regex ASSET_ID(R"(\A[0-9]{8}T[0-9]{6}Z-[0-9a-f]{12}\z)");
// Same shape as ASSET_ID, behind a "temp-" prefix.
const Regex TEMP_ID(R"(\Atemp-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{12}\z)");

}  // namespace

// Only the last component is kept, split on both '/' and '\'. Trailing separators and "."
// components are dropped, so "a/b/" becomes "b" and "a/./" becomes "a". Outer spaces are trimmed
// while inner ones stay. Anything that leaves nothing, or only ".", falls back to "asset.bin".
TEST(AssetRules, SanitizeOriginalName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(C:\Users\me\Voice.WAV)", "Voice.WAV"}, {"a/b/", "b"},       {"  clip.mp4  ", "clip.mp4"},
      {"", "asset.bin"},                        {"   ", "asset.bin"}, {".", "asset.bin"},
      {"/", "asset.bin"},                       {"a/./", "a"},       {"dir/ name .txt", "name .txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_original_name(in), out) << in;
}

// Read case by case, a non-empty MIME type naming a family wins over the extension, matched
// case-insensitively: "Audio/whatever" on a .png gives audio, and image/png on a .mp4 gives image.
// Generic types such as application/octet-stream or text/plain leave the decision to the
// extension. A leading space stops " audio/mpeg" from matching at all.
TEST(AssetRules, InferTypeAndExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    AssetType type;
  };
  const std::vector<Case> cases = {
      {"Voice.WAV", "application/octet-stream", AssetType::audio},
      {"picture.png", "Audio/whatever", AssetType::audio},
      {"doc.pdf", "application/pdf", AssetType::document},
      {"x.bin", " audio/mpeg", AssetType::other},  // not trimmed
      {"sub.srt", "text/plain", AssetType::subtitle},
      {"clip.final.MOV", std::nullopt, AssetType::video},
      {"a.JPEG", "", AssetType::image},
      {".mp3", std::nullopt, AssetType::other},
      {"noext", std::nullopt, AssetType::other},
      {"x.mp4", "image/png", AssetType::image},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_asset_type(c.name, c.mime), c.type) << c.name;

  // The extension is lowercased, including non-ASCII letters: "Ä" becomes "ä". A name that is only
  // a leading-dot part has none, a trailing dot gives none, and a dot inside a directory part is
  // ignored, so "a/b.c/d" has none.
  const std::vector<std::pair<std::string, std::string>> extensions = {
      {"clip.final.MOV", ".mov"}, {".env", ""}, {"name.", ""}, {"noext", ""}, {"a/b.c/d", ""}, {"x.Ä", ".ä"}};
  for (const auto& [name, ext] : extensions) EXPECT_EQ(asset_extension(name), ext) << name;
}

// Each run of characters other than ASCII letters, digits, '.' and '-' becomes one '_'. For
// example, " (" in "Voice Ref (1).mp3" becomes a single "_". Leading and trailing '_' and '.' are
// stripped. If nothing is left, as with "..." or an all-Chinese name, the result is "asset".
TEST(AssetRules, SafeLabel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Voice Ref (1).mp3", "Voice_Ref_1_.mp3"}, {"...", "asset"}, {"你好世界", "asset"},
      {"_a.b_", "a.b"},                         {"a--b", "a--b"}, {"a  /\\ b", "a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_label(in), out) << in;
}

// The prefix "temp-" must match in lowercase and be followed by at least one character. The rest
// may only hold ASCII letters, digits, '.', '_' and '-', so separators, spaces, '*' and "é" are
// all rejected.
TEST(AssetRules, SafeTemporaryIds) {
  EXPECT_TRUE(is_safe_temp_asset_id("temp-20240501T093015Z-abcdef012345"));
  EXPECT_TRUE(is_safe_temp_asset_id("temp-a.b_c-d"));
  for (const char* bad : {"", "temp-", "TEMP-abc", "temp-a/b", "temp-a\\b", "temp-a b", "temp-*", "xtemp-a", "temp-é"})
    EXPECT_FALSE(is_safe_temp_asset_id(bad)) << bad;
}

// For each case the test checks the identifier format, the inferred or given type and the
// sanitised name. The stored name is the identifier plus the lowercased extension. The "   " case
// becomes "asset.bin" and therefore gets ".bin". A given type beats both the MIME type and the
// extension: sound.wav with a given type of image is stored as an image.
TEST_F(AssetServiceTest, CreateAssetNamesTypesAndPlacesTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    std::optional<AssetType> given;
    AssetType type;
    std::string original;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {R"(C:\Users\me\Voice.WAV)", "application/octet-stream", std::nullopt, AssetType::audio, "Voice.WAV", ".wav"},
      {"   ", std::nullopt, std::nullopt, AssetType::other, "asset.bin", ".bin"},
      {"noext", std::nullopt, std::nullopt, AssetType::other, "noext", ""},
      {".env", std::nullopt, std::nullopt, AssetType::other, ".env", ""},
      {"name.", std::nullopt, std::nullopt, AssetType::other, "name.", ""},
      {"x.png", "AUDIO/mpeg", std::nullopt, AssetType::audio, "x.png", ".png"},
      {"sound.wav", "audio/wav", AssetType::image, AssetType::image, "sound.wav", ".wav"},
      {"clip.final.MOV", std::nullopt, std::nullopt, AssetType::video, "clip.final.MOV", ".mov"},
  };
  for (const auto& c : cases) {
    const AssetRecord a = create(c.name, c.mime, c.given);
    EXPECT_TRUE(ASSET_ID.full_match(a.asset_id)) << a.asset_id;
    EXPECT_EQ(a.asset_type, c.type) << c.name;
    EXPECT_EQ(a.original_name, c.original);
    EXPECT_EQ(a.stored_name, a.asset_id + c.suffix);
    // The folder is named by the type's text form, so the final type also decides where the file
    // lands.
    const fs::path expected = settings->assets_dir / std::string(rec::to_text(c.type)) / a.stored_name;
    EXPECT_EQ(a.path, expected.string());
    EXPECT_EQ(tavirel_test::read_text(expected), "bytes");
    EXPECT_EQ(a.size_bytes, 5);
    // The MIME type is stored exactly as given, so "AUDIO/mpeg" keeps its case and a missing one
    // stays empty.
    EXPECT_EQ(a.mime_type, c.mime);
    ASSERT_TRUE(service->get_asset(a.asset_id));
    // Comparing the JSON forms checks that every field survives a round trip through the store.
    EXPECT_EQ(rec::to_json(*service->get_asset(a.asset_id)), rec::to_json(a));
  }
}

// With types other than audio and video given explicitly, the metadata stays empty and neither
// fake is called. This holds even for a .wav named as a voice reference.
TEST_F(AssetServiceTest, MetadataDependsOnTypeAndUsage) {
  for (auto type : {AssetType::image, AssetType::subtitle, AssetType::document, AssetType::other})
    EXPECT_EQ(create("f.wav", std::nullopt, type, "voice_reference").metadata, Json::object());
  EXPECT_EQ(processor->calls, 0);
  EXPECT_EQ(probe->calls, 0);

  // A video gets only the probe's document, whatever its usage says.
  const AssetRecord video = create("v.mp4", std::nullopt, std::nullopt, "voice_reference");
  EXPECT_EQ(video.metadata["orientation"], "portrait");
  EXPECT_FALSE(video.metadata.contains("asr_status"));

  // The usage "voice" is not "voice_reference". The clip processor still runs because the file is
  // audio, but no transcription task is queued.
  const AssetRecord plain = create("a.wav", std::nullopt, std::nullopt, "voice");
  EXPECT_EQ(plain.metadata["duration_seconds"], 2.0);
  EXPECT_FALSE(plain.metadata.contains("asr_status"));
  EXPECT_TRUE(runner->tasks.empty());

  struct Case {
    std::string usage, language, expected_language;
  };
  // Usage is trimmed and matched without case. The language is trimmed and lowercased, and an
  // empty one falls back to "zh". asr_started_at is UTC with a "+00:00" offset and an optional
  // six-digit fraction.
  for (const Case& c : {Case{" VOICE_Reference ", " EN ", "en"}, Case{"voice_reference", "", "zh"},
                        Case{"voice_reference", "zh-CN", "zh-cn"}}) {
    const AssetRecord voice = create("v.wav", std::nullopt, std::nullopt, c.usage, c.language);
    EXPECT_EQ(voice.metadata["asr_status"], "transcribing");
    EXPECT_EQ(voice.metadata["asr_language"], c.expected_language);
    EXPECT_TRUE(Regex(R"(\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00\z)")
                    .full_match(voice.metadata["asr_started_at"].get<std::string>()));
  }
  // One task is queued per voice-reference upload across the three cases.
  EXPECT_EQ(runner->tasks.size(), 3u);
}

// An AudioReferenceProcessingError does not fail the upload. It is recorded as a notice, and the
// key order is checked: the processing keys come before the asr keys.
TEST_F(AssetServiceTest, ProcessingFailureBecomesANoticeAndOtherErrorsLeaveNothing) {
  processor->behaviour = [](const fs::path&, const std::string&) -> Json {
    throw AudioReferenceProcessingError("ffprobe failed: boom");
  };
  const AssetRecord voice = create("v.wav", std::nullopt, std::nullopt, "voice_reference");
  std::vector<std::string> keys;
  for (const auto& [k, v] : voice.metadata.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_processing_status", "audio_processing_error", "asr_status",
                                            "asr_language", "asr_started_at"}));
  EXPECT_EQ(voice.metadata["audio_processing_error"], "ffprobe failed: boom");
  EXPECT_EQ(runner->tasks.size(), 1u);  // still transcribed in the background

  // Any other failure: no row, and neither the upload nor a clip stays behind.
  processor->behaviour = [](const fs::path& path, const std::string& id) -> Json {
    write_text(path.parent_path() / (id + ".reference.wav"), "clip");
    throw std::runtime_error("disk full");
  };
  const std::size_t before = files_under(settings->assets_dir);
  // The default usage is empty, but the file is audio, so the throwing processor still runs and
  // its error propagates.
  EXPECT_THROW(create("w.wav"), std::runtime_error);
  EXPECT_EQ(files_under(settings->assets_dir), before);
  // Only the first voice upload remains; the failed create left no row.
  EXPECT_EQ(service->list_assets().size(), 1u);
}

// The 2 ms pauses give each asset a distinct creation time, which the newest-first order depends
// on.
TEST_F(AssetServiceTest, ListAssetsNewestFirstAndByType) {
  const AssetRecord a = create("a.wav");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const AssetRecord v = create("v.mp4");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const AssetRecord b = create("b.wav");
  std::vector<std::string> all, audio;
  for (const auto& r : service->list_assets()) all.push_back(r.asset_id);
  for (const auto& r : service->list_assets(AssetType::audio)) audio.push_back(r.asset_id);
  EXPECT_EQ(all, (std::vector<std::string>{b.asset_id, v.asset_id, a.asset_id}));
  EXPECT_EQ(audio, (std::vector<std::string>{b.asset_id, a.asset_id}));
  EXPECT_TRUE(service->list_assets(AssetType::image).empty());
}

TEST_F(AssetServiceTest, DeleteRemovesFileClipAndLibraryItems) {
  // An unknown identifier gives nullopt. A known one gives the number of library items removed
  // with it.
  EXPECT_EQ(service->delete_asset("no-such-asset"), std::nullopt);

  // A clip beside the upload, named in the metadata.
  processor->behaviour = [](const fs::path& path, const std::string& id) {
    const fs::path clip = path.parent_path() / (id + ".reference.wav");
    write_text(clip, "clip");
    // The clip path is padded with spaces, so deleting it only works if the service trims the path
    // from the metadata.
    return Json{{"voice_reference", {{"status", "trimmed"}, {"reference_audio_path", " " + clip.string() + " "}}}};
  };
  const AssetRecord trimmed = create("long.wav");
  const fs::path clip = fs::path(trimmed.path).parent_path() / (trimmed.asset_id + ".reference.wav");
  ASSERT_TRUE(fs::exists(clip));
  // Two library items reference the asset, so deleting it reports 2.
  for (const char* id : {"i1", "i2"}) {
    LibraryItemRow item;
    item.item_id = id;
    item.asset_id = trimmed.asset_id;
    item.name = id;
    item.category = "c";
    item.created_at = item.updated_at = DateTime::now_utc();
    store->insert_library_item(item);
  }
  EXPECT_EQ(service->delete_asset(trimmed.asset_id), 2);
  EXPECT_FALSE(fs::exists(trimmed.path));
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_TRUE(store->list_library_items(LibraryType::voice).empty());
  // The row is gone, so a second delete reports nullopt.
  EXPECT_EQ(service->delete_asset(trimmed.asset_id), std::nullopt);

  // The metadata names the asset's own file: removed once, no error.
  processor->behaviour = FakeClipProcessor().behaviour;
  const AssetRecord original = create("short.wav");
  EXPECT_EQ(service->delete_asset(original.asset_id), 0);
  EXPECT_FALSE(fs::exists(original.path));

  // A file already gone still lets the rows go.
  const AssetRecord gone = create("gone.png");
  // With the file already gone, the rows are still deleted and the count is still returned.
  fs::remove(gone.path);
  EXPECT_EQ(service->delete_asset(gone.asset_id), 0);
  EXPECT_FALSE(service->get_asset(gone.asset_id));
}

// Each pass removes the uploaded file and re-inserts its row under a new identifier, so the
// identifier does not clash with the row create stored. The row then points at a file outside the
// assets folder, and deletion must remove the row but keep that file.
TEST_F(AssetServiceTest, DeleteNeverTouchesFilesOutsideTheAssetsFolder) {
  const fs::path outside = dir / "outside.wav";
  write_text(outside, "keep");
  // A recorded path outside, and one that climbs out with "..".
  for (const fs::path& path : {outside, settings->assets_dir / ".." / "outside.wav"}) {
    AssetRecord row = create("x.wav");
    fs::remove(row.path);
    row.asset_id += "-outside";
    row.path = path.string();
    store->insert_asset(row);
    EXPECT_EQ(service->delete_asset(row.asset_id), 0);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(service->get_asset(row.asset_id));
  }
  // A link inside the folder that points outside is followed, so the target stays too.
  AssetRecord linked = create("y.wav");
  fs::remove(linked.path);
  // The recorded path lies inside the folder but links outside. The service resolves links before
  // its inside check, so the target survives.
  fs::create_symlink(outside, linked.path);
  EXPECT_EQ(service->delete_asset(linked.asset_id), 0);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(AssetServiceTest, StagedUploadsMoveIntoPlaceOrVanish) {
  fs::path staged_path;
  {
    // The staged file exists while the upload object lives. Dropping the object unused removes the
    // file.
    StagedUpload upload = service->stage_upload();
    staged_path = upload.path();
    ASSERT_TRUE(upload.write("abc", 3));
    EXPECT_TRUE(fs::exists(staged_path));
  }
  EXPECT_FALSE(fs::exists(staged_path));  // dropped without being used

  StagedUpload upload = service->stage_upload();
  staged_path = upload.path();
  ASSERT_TRUE(upload.write("0123456789", 10));
  // Moving the upload hands its file to create_asset. The file is moved into place, and its
  // staging folder is left empty.
  const AssetRecord a = service->create_asset({.original_filename = "clip.MP4", .mime_type = "video/mp4"}, std::move(upload));
  EXPECT_EQ(a.size_bytes, 10);
  EXPECT_EQ(tavirel_test::read_text(a.path), "0123456789");
  EXPECT_FALSE(fs::exists(staged_path));
  EXPECT_TRUE(fs::is_empty(staged_path.parent_path()));
}

TEST_F(AssetServiceTest, TemporaryAssetsLiveOnDiskOnly) {
  // A temporary asset is stored under jobs_dir/temp-assets/<type>. It gets no row, and the probe
  // is not called even for a video.
  const TemporaryAssetRecord t = service->create_temporary_asset({"clip.MP4", std::nullopt, std::nullopt}, "vid");
  EXPECT_TRUE(TEMP_ID.full_match(t.temp_asset_id)) << t.temp_asset_id;
  EXPECT_EQ(t.asset_type, AssetType::video);
  EXPECT_EQ(t.stored_name, t.temp_asset_id + ".mp4");
  const fs::path configured = settings->jobs_dir / "temp-assets" / "video" / t.stored_name;
  EXPECT_EQ(t.path, configured.string());
  EXPECT_EQ(t.size_bytes, 3);
  EXPECT_TRUE(service->list_assets().empty());
  EXPECT_EQ(probe->calls, 0);

  // The lookup returns the weakly canonical, absolute form of the stored path.
  const auto found = service->get_temporary_asset_path(t.temp_asset_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::weakly_canonical(configured));
  EXPECT_TRUE(found->is_absolute());

  // Staged variant, typed by the caller.
  StagedUpload upload = service->stage_temporary_upload();
  upload.write("png", 3);
  // The given type beats the text/plain MIME type. The name "x" has no extension, so the stored
  // name is the bare identifier.
  const TemporaryAssetRecord image = service->create_temporary_asset({"x", "text/plain", AssetType::image}, std::move(upload));
  EXPECT_EQ(image.asset_type, AssetType::image);
  EXPECT_EQ(image.stored_name, image.temp_asset_id);
  EXPECT_EQ(service->get_temporary_asset_path(image.temp_asset_id), fs::weakly_canonical(image.path));
}

// Each miss covers a different rule. Identifiers failing the safety check are rejected, including
// the uppercase prefix, a slash, a backslash with ".." and an empty one. A file placed straight in
// the root is ignored, because only type subfolders are searched. A matching entry that is a
// directory does not count. A link leading outside the root is refused.
TEST_F(AssetServiceTest, TemporaryLookupMisses) {
  // No root yet.
  EXPECT_FALSE(service->get_temporary_asset_path("temp-nothing"));

  const fs::path root = settings->jobs_dir / "temp-assets";
  const TemporaryAssetRecord t = service->create_temporary_asset({"a.png", std::nullopt, std::nullopt}, "x");
  for (const std::string& bad : {std::string("TEMP") + t.temp_asset_id.substr(4), t.temp_asset_id + "/x",
                                 std::string("temp-..\\x"), std::string()})
    EXPECT_FALSE(service->get_temporary_asset_path(bad)) << bad;

  EXPECT_FALSE(service->get_temporary_asset_path("temp-missing"));
  write_text(root / "temp-direct.png", "x");  // directly in the root
  EXPECT_FALSE(service->get_temporary_asset_path("temp-direct"));
  fs::create_directories(root / "image" / "temp-folder.d");  // a folder, not a file
  EXPECT_FALSE(service->get_temporary_asset_path("temp-folder"));
  write_text(dir / "elsewhere.png", "x");
  fs::create_symlink(dir / "elsewhere.png", root / "image" / "temp-link.png");  // leads outside
  EXPECT_FALSE(service->get_temporary_asset_path("temp-link"));
}
