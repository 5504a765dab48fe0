// Media types by extension: stored asset types and file answers read the same table.
#include <gtest/gtest.h>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/mime.hpp"

using namespace tavirel_api;

TEST(Mime, OneTableForAssetsAndFileAnswers) {
  EXPECT_EQ(media_type_of_extension(".mp4"), "video/mp4");
  EXPECT_EQ(media_type_of_extension(".MP4"), std::nullopt);  // callers lower-case
  EXPECT_EQ(media_type_of_extension(""), std::nullopt);

  EXPECT_EQ(guess_mime_type("Clip.MP4"), "video/mp4");
  EXPECT_EQ(guess_mime_type("voice.wav"), "audio/x-wav");
  EXPECT_EQ(guess_mime_type("notes.txt"), "text/plain");  // stored without a charset
  EXPECT_EQ(guess_mime_type("archive.tar.xz"), std::nullopt);

  EXPECT_EQ(file_content_type("/jobs/a/subtitles.SRT"), "application/x-subrip");
  EXPECT_EQ(file_content_type("/jobs/a/run.log"), "text/plain; charset=utf-8");
  EXPECT_EQ(file_content_type("/fonts/a.ttf"), "font/ttf");
  EXPECT_EQ(file_content_type("/jobs/a/blob"), "application/octet-stream");
  EXPECT_EQ(file_content_type("/jobs/a/.hidden"), "application/octet-stream");
}
