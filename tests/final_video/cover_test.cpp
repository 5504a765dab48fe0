// The cover composer: title escaping, the filter chain, and covers rendered by the real FFmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/final_video/cover.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = tavirel_api::final_video;
using tavirel_api::CoverImageComposer;
using tavirel_api::CreateCoverJobRequest;
using tavirel_api::FinalVideoCompositionError;
using tavirel_api::FinalVideoConfigurationError;
using tavirel_api::JobRecord;
using tavirel_api::Json;
using tavirel_api::ProcessFailure;
using tavirel_test::TempDir;

// Builds a cover request; the subtitle is optional and is left out when not given.
CreateCoverJobRequest request(std::string main_title, std::optional<std::string> sub_title = std::nullopt) {
  CreateCoverJobRequest r;
  r.main_title = std::move(main_title);
  r.sub_title = std::move(sub_title);
  return r;
}

// A fixture holding a temporary directory, a job whose artifact directory is
// outputs/cover/cover-1, and a one-frame source image drawn by FFmpeg's lavfi test source.
struct CoverJob {
  TempDir dir;
  JobRecord job;
  fs::path artifacts, source;
  CoverJob() {
    // The artifact directory is only named here, not created; ErrorsInTheirOrder checks that a
    // failed build leaves it missing.
    artifacts = dir / "outputs/cover/cover-1";
    job.job_id = "cover-1";
    job.artifact_dir = artifacts.string();
    source = dir / "frame.jpg";
    // 270x480 is 9:16, the same ratio as the 1080x1920 cover, so scale-and-crop keeps the whole
    // frame.
    tavirel_test::make_media({"-f", "lavfi", "-i", "testsrc=s=270x480:d=1", "-frames:v", "1", source.string()});
  }
  // These settings point TAVIREL_FFMPEG_EXE at the test FFmpeg; settings_in without that key
  // leaves FFmpeg unconfigured.
  std::shared_ptr<const tavirel_api::Settings> settings() const {
    return tavirel_test::settings_in(dir.path(), {{"TAVIREL_FFMPEG_EXE", tavirel_test::ffmpeg_program().string()}});
  }
};

TEST(CoverTitles, DrawtextEscapingOfOptionValues) {
  EXPECT_EQ(fv::escape_drawtext(R"(a\b)"), R"(a\\b)");
  EXPECT_EQ(fv::escape_drawtext("a:b"), R"(a\:b)");
  // The quote ends the quoted value, an escaped quote follows, and the quoting starts again, so '
  // becomes '\\\''.
  EXPECT_EQ(fv::escape_drawtext("it's"), R"(it'\\\''s)");
  EXPECT_EQ(fv::escape_drawtext("5%"), R"(5\%)");
  // Every "\n" and every "\r" becomes one space, so "\r\n" gives two spaces.
  EXPECT_EQ(fv::escape_drawtext("one\ntwo\r\nthree"), "one two  three");
  // Backslashes added for ":", "'" and "%" are not doubled again.
  EXPECT_EQ(fv::escape_drawtext(R"(\:)"), R"(\\\:)");
  // The same escaping is used for font paths: the drive colon is escaped and the slashes are kept.
  EXPECT_EQ(fv::escape_drawtext("C:/Windows/Fonts/msyh.ttc"), R"(C\:/Windows/Fonts/msyh.ttc)");

  // Titles also pass drawtext's own text expansion, where "\" and "%" are special.
  EXPECT_EQ(fv::escape_drawtext_text("Stray %"), R"(Stray \\\%)");
  // The backslash is doubled twice, once per level, which makes four; the colon is escaped only
  // once, at the option level.
  EXPECT_EQ(fv::escape_drawtext_text(R"(C:\path)"), R"(C\:\\\\path)");
  // Non-ASCII text passes through unchanged.
  EXPECT_EQ(fv::escape_drawtext_text("it's 中文"), R"(it'\\\''s 中文)");
}

TEST(CoverTitles, FilterChainHasFourFiltersOrFiveWithASubtitle) {
  TempDir dir;
  const CoverImageComposer composer(tavirel_test::settings_in(dir.path()));
  // This temporary working setup holds no font files, so no fontfile option appears.
  EXPECT_EQ(composer.cover_filter("Main", ""),
            "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,"
            "drawbox=x=0:y=0:w=iw:h=ih:color=black@0.18:t=fill,"
            "drawtext=text='Main':fontcolor=white:fontsize=82:borderw=5:bordercolor=black:x=(w-text_w)/2:"
            "y=(h-text_h)/2-72");
  // An empty main title is still drawn, as text='', but a subtitle is drawn only when it is not
  // empty.
  EXPECT_EQ(composer.cover_filter("", "Sub"),
            "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,"
            "drawbox=x=0:y=0:w=iw:h=ih:color=black@0.18:t=fill,"
            "drawtext=text='':fontcolor=white:fontsize=82:borderw=5:bordercolor=black:x=(w-text_w)/2:"
            "y=(h-text_h)/2-72,"
            "drawtext=text='Sub':fontcolor=yellow:fontsize=46:borderw=3:bordercolor=black:x=(w-text_w)/2:"
            "y=(h-text_h)/2+42");
}

TEST(CoverTitles, FirstExistingFontCandidateIsNamedInBothTitles) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  // The candidates are Windows paths; relative to a working folder that holds them, they exist.
  tavirel_test::write_text(dir / "C:/Windows/Fonts/simhei.ttf", "font");
  tavirel_test::write_text(dir / "C:/Windows/Fonts/msyh.ttf", "font");
  // The working directory is restored before any assertion, so an ASSERT that returns early cannot
  // leave it changed for later tests.
  fs::current_path(dir.path());
  const CoverImageComposer composer(tavirel_test::settings_in(dir.path()));
  const std::string fontfile = composer.resolve_fontfile();
  const std::string chain = composer.cover_filter("A", "B");
  fs::current_path(previous);
  EXPECT_EQ(fontfile, "C:/Windows/Fonts/msyh.ttf");
  // The fontfile path goes through escape_drawtext, so its colon is escaped like that of any
  // option value.
  const std::string option = R"(:fontfile='C\:/Windows/Fonts/msyh.ttf')";
  const std::size_t first = chain.find(option);
  ASSERT_NE(first, std::string::npos) << chain;
  // The option appears exactly twice, once in each drawtext, and the second one ends the chain.
  EXPECT_EQ(chain.find(option, first + 1), chain.size() - option.size()) << chain;
}

TEST(CoverComposer, RendersTheCoverAndItsManifest) {
  CoverJob cover;
  CoverImageComposer composer(cover.settings());
  // The ideographic space U+3000 and the ASCII spaces around both titles are trimmed, as the
  // manifest values below show.
  const auto result =
      composer.build(cover.job, cover.source, request("\u3000 今日话题 ", std::optional<std::string>("  副标题 ")));
  EXPECT_EQ(result.cover_path, cover.artifacts / "cover.png");
  EXPECT_EQ(result.manifest_path, cover.artifacts / "cover_manifest.json");
  EXPECT_EQ(result.size_bytes, static_cast<std::int64_t>(fs::file_size(result.cover_path)));
  const Json probe = tavirel_test::probe_media(result.cover_path);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "png");
  EXPECT_EQ(probe["streams"][0]["width"], 1080);
  EXPECT_EQ(probe["streams"][0]["height"], 1920);

  const Json manifest = tavirel_api::read_json_file(result.manifest_path);
  // The test relies on items() keeping the order in which the manifest's keys were written.
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "stage", "mode", "source_image_path", "main_title", "sub_title",
                                            "artifacts", "updated_at"}));
  EXPECT_EQ(manifest["job_id"], "cover-1");
  EXPECT_EQ(manifest["stage"], "cover");
  EXPECT_EQ(manifest["mode"], "cover_compose");
  EXPECT_EQ(manifest["source_image_path"], cover.source.string());
  EXPECT_EQ(manifest["main_title"], "今日话题");
  EXPECT_EQ(manifest["sub_title"], "副标题");
  // Comparing dumps checks the key order as well as the values.
  EXPECT_EQ(manifest["artifacts"][0].dump(), Json({{"name", "cover.png"},
                                                   {"path", result.cover_path.string()},
                                                   {"type", "image"},
                                                   {"size_bytes", result.size_bytes}})
                                                 .dump());
  // The manifest lists itself as the second artifact, with its keys in a different order from the
  // cover's entry.
  const Json& self = manifest["artifacts"][1];
  std::vector<std::string> self_keys;
  for (const auto& item : self.items()) self_keys.push_back(item.key());
  EXPECT_EQ(self_keys, (std::vector<std::string>{"name", "type", "path", "size_bytes"}));
  EXPECT_EQ(self["path"], result.manifest_path.string());
  // It records its first version's size, a few digits shorter than the file it ends up as.
  const auto final_size = static_cast<std::int64_t>(fs::file_size(result.manifest_path));
  // This holds only if the first version had a one-digit size that later grew to the real number's
  // digits. For example, a recorded 487 with a final size of 489 (three digits) gives 487 + 3 − 1
  // = 489.
  EXPECT_EQ(self["size_bytes"].get<std::int64_t>() + static_cast<std::int64_t>(std::to_string(final_size).size()) - 1,
            final_size);
  // The timestamp ends with a "+00:00" UTC offset.
  EXPECT_TRUE(manifest["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_NE(tavirel_test::read_text(result.manifest_path).find("\"今日话题\""), std::string::npos);

  // Only the two files: the cover was rendered under a temporary name and renamed into place.
  int files = 0;
  // Any dot-prefixed leftover, such as an unrenamed temporary cover, fails the loop; the count
  // then rules out any other extra file.
  for (const auto& entry : fs::directory_iterator(cover.artifacts)) {
    ++files;
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  EXPECT_EQ(files, 2);
}

// Each hostile title is drawn exactly as the same text read from a file without any expansion.
TEST(CoverComposer, HostileTitlesAreDrawnAsTypedAndNeverAsFilterSyntax) {
  CoverJob cover;
  CoverImageComposer composer(cover.settings());
  // Reference renders run with a one-minute limit and with FC_LANG=zh-cn added to the process
  // environment.
  const auto reference_run = tavirel_api::checked_run_command(std::chrono::minutes(1), [] {
    auto env = tavirel_api::process_environment();
    env.emplace("FC_LANG", "zh-cn");
    return env;
  }());
  // Eight titles make four covers, covering percent expansion, backslashes, both kinds of quotes,
  // text that closes the drawtext and adds filters, filter separators with a movie source, line
  // breaks, and CJK with full-width punctuation.
  const std::vector<std::string> titles{
      "Stray %",
      "100%{pts} %{eif\\:1+1\\:d}",
      R"(C:\path\ and a trailing \)",
      "it's 'quoted' and \"double\"",
      "',drawbox=c=red:t=fill,drawtext=text='x",
      "a:b;c,d[in]=movie=/etc/passwd",
      "line one\nline two\r\nthree",
      "中文标题：测试！",
  };
  // This does the same newline-to-space replacement as escape_drawtext, so the reference text
  // matches what the cover shows.
  const auto one_line = [](std::string text) {
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    return text;
  };
  // Two titles per cover: the main title and the subtitle.
  for (std::size_t i = 0; i + 1 < titles.size(); i += 2) {
    const std::string& main_title = titles[i];
    const std::string& sub_title = titles[i + 1];
    SCOPED_TRACE(main_title + " / " + sub_title);
    const auto result = composer.build(cover.job, cover.source, request(main_title, sub_title));
    const Json manifest = tavirel_api::read_json_file(result.manifest_path);
    // The manifest keeps each title exactly as given, because none of these has surrounding
    // whitespace to trim.
    EXPECT_EQ(manifest["main_title"], main_title);
    EXPECT_EQ(manifest["sub_title"], sub_title);

    tavirel_test::write_text(cover.dir / "main.txt", one_line(main_title));
    tavirel_test::write_text(cover.dir / "sub.txt", one_line(sub_title));
    // An empty main title and the subtitle "x" yield both drawtext filters with the same font,
    // sizes and positions. text='' (7 characters) and text='x' (8 characters) are then replaced
    // with literal textfile reads.
    std::string chain = composer.cover_filter("", "x");
    chain.replace(chain.find("text=''"), 7, "textfile=main.txt:expansion=none");
    chain.replace(chain.find("text='x'"), 8, "textfile=sub.txt:expansion=none");
    // The relative textfile names and reference.png resolve against cover.dir, because that is the
    // working directory of the run.
    reference_run({tavirel_test::ffmpeg_program().string(), "-y", "-v", "error", "-i", cover.source.string(), "-vf",
                   chain, "-frames:v", "1", "reference.png"},
                  cover.dir.path());
    // The PNG writer is deterministic: equal pictures give equal files.
    EXPECT_TRUE(tavirel_api::read_file(result.cover_path) == tavirel_api::read_file(cover.dir / "reference.png"));
  }
}

TEST(CoverComposer, ErrorsInTheirOrder) {
  CoverJob cover;
  try {
    // A missing FFmpeg setting is reported before the missing source is checked.
    CoverImageComposer(tavirel_test::settings_in(cover.dir.path())).build(cover.job, cover.dir / "none.jpg", request("T"));
    FAIL() << "no error";
  } catch (const FinalVideoConfigurationError& e) {
    EXPECT_STREQ(e.what(), "FFmpeg executable is not configured");
  }
  try {
    CoverImageComposer(cover.settings()).build(cover.job, cover.dir / "none.jpg", request("T"));
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_EQ(e.what(), "Cover source image does not exist: " + (cover.dir / "none.jpg").string());
  }
  // The source is checked before anything is written, so the artifact directory is never created.
  EXPECT_FALSE(fs::exists(cover.artifacts));

  tavirel_test::write_text(cover.dir / "text.jpg", "not a picture");
  try {
    // FFmpeg rejects a text file posing as a JPEG, and the composition error nests the
    // ProcessFailure.
    CoverImageComposer(cover.settings()).build(cover.job, cover.dir / "text.jpg", request("T"));
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("FFmpeg cover composition failed: ")) << e.what();
    EXPECT_THROW(std::rethrow_if_nested(e), ProcessFailure);
  }
  // No manifest is written when rendering fails.
  EXPECT_FALSE(fs::exists(cover.artifacts / "cover_manifest.json"));

  std::vector<std::string> seen;
  // This runner records the command without running anything, so FFmpeg "succeeds" but no cover
  // appears.
  CoverImageComposer silent(cover.settings(), [&](const auto& command, const auto&) { seen = command; });
  try {
    silent.build(cover.job, cover.source, request("T"));
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_EQ(e.what(), "FFmpeg completed but cover image was not created: " + (cover.artifacts / "cover.png").string());
  }
  // The eleven arguments are program, -y, -v, error, -i, source, -vf, chain, -frames:v, 1 and
  // output. The output only has to end in .png, because rendering goes to a temporary name.
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.begin() + 5),
            (std::vector<std::string>{"-y", "-v", "error", "-i"}));
  EXPECT_EQ(seen[5], cover.source.string());
  EXPECT_EQ(seen[6], "-vf");
  EXPECT_EQ(seen[8], "-frames:v");
  EXPECT_TRUE(seen[10].ends_with(".png")) << seen[10];
}

}  // namespace
