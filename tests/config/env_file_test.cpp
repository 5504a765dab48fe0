/*
 * Tests load_local_env and write_local_env against a ".env.local" file inside a given root folder.
 * Reading: a missing file gives an empty map, any line ending and a leading byte order mark are
 * accepted, and comments, blank lines and lines without a key are skipped. Quotes are stripped,
 * and the last of several repeated keys wins. Writing: each line of a given key is replaced in
 * place, new keys are appended, and endings are normalised to LF. The file is created with
 * owner-only permissions, and values containing line breaks are refused with the file left
 * untouched. Concurrent writers must not lose one another's keys.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/config/env_file.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::read_text;
using tavirel_test::TempDir;
using tavirel_test::write_text;

namespace {

TEST(LoadLocalEnv, MissingFileGivesNothing) {
  TempDir tmp;
  EXPECT_TRUE(load_local_env(tmp.path()).empty());
  // Whether the root folder or only the file is missing, the result is an empty map, not an error.
  EXPECT_TRUE(load_local_env(tmp / "absent").empty());
}

TEST(LoadLocalEnv, ByteOrderMarkAndLineEndsReadAlike) {
  TempDir plain, odd, mixed;
  write_text(plain / ".env.local", "A=1\nB=2\n");
  // A UTF-8 byte order mark and CRLF endings.
  write_text(odd / ".env.local", "\xEF\xBB\xBF" "A=1\r\nB=2\r\n");
  // A lone CR also ends a line, and the last line needs no line end.
  write_text(mixed / ".env.local", "A=1\rB=2");
  const EnvMap expected{{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(load_local_env(plain.path()), expected);
  EXPECT_EQ(load_local_env(odd.path()), expected);
  EXPECT_EQ(load_local_env(mixed.path()), expected);
}

TEST(LoadLocalEnv, OnlyEntryLinesWithKeysCount) {
  TempDir tmp;
  write_text(tmp / ".env.local",
             "# comment=x\n\nno equals sign\n=orphan\n TAVIREL_ASR_ENGINE = whisper \nexport K=v\n");
  // Comment lines, blank lines, lines without "=" and an empty key are skipped; spaces around key
  // and value are trimmed; "export K" is kept whole as the key.
  EXPECT_EQ(load_local_env(tmp.path()), (EnvMap{{"TAVIREL_ASR_ENGINE", "whisper"}, {"export K", "v"}}));
}

TEST(LoadLocalEnv, QuotesAndEverythingAfterFirstEquals) {
  TempDir tmp;
  write_text(tmp / ".env.local",
             "D=\"double\"\n"
             "S='single'\n"
             "DS=\"'both'\"\n"
             "MANY=\"\"\"x\"\n"
             "SD='\"kept\"'\n"
             "EMPTY=\"\"\n"
             "URL=http://h/?a=b#frag\n"
             "REPEAT=index_tts2\n"
             "REPEAT=cosyvoice3\n");
  // The results fit double quotes being stripped from both ends first, then single quotes:
  // `"'both'"` gives both, `"""x"` gives x, and `'"kept"'` keeps its inner double quotes.
  const EnvMap env = load_local_env(tmp.path());
  EXPECT_EQ(env.at("D"), "double");
  EXPECT_EQ(env.at("S"), "single");
  EXPECT_EQ(env.at("DS"), "both");
  EXPECT_EQ(env.at("MANY"), "x");
  EXPECT_EQ(env.at("SD"), "\"kept\"");
  EXPECT_EQ(env.at("EMPTY"), "");
  // The value is everything after the first "=", including later "=" and "#".
  EXPECT_EQ(env.at("URL"), "http://h/?a=b#frag");
  // With a repeated key, the last line wins.
  EXPECT_EQ(env.at("REPEAT"), "cosyvoice3");
}

TEST(LoadLocalEnv, UnreadableFileIsAnError) {
  TempDir tmp, bad;
  // A folder in the file's place cannot be read as a file.
  fs::create_directory(tmp / ".env.local");
  EXPECT_THROW(load_local_env(tmp.path()), std::runtime_error);
  // Bytes that do not decode as text also make reading fail.
  write_text(bad / ".env.local", "A=\xff\xfe\n");
  EXPECT_THROW(load_local_env(bad.path()), std::runtime_error);
}

TEST(WriteLocalEnv, ReplacesFirstEntryAndAppendsTheRest) {
  TempDir tmp;
  write_text(tmp / ".env.local",
             "# my settings\n TAVIREL_VOICE_ENGINE = cosyvoice3 \nTAVIREL_FFMPEG_CONCURRENCY=3\n\n\n");
  // The existing line is rewritten as KEY=value without its surrounding spaces; the comment and
  // other lines stay.
  write_local_env(tmp.path(), {{"TAVIREL_VOICE_ENGINE", "index_tts1"}});
  // Each call returns the file's path; the new key goes at the end, after the trailing blank lines
  // have been dropped.
  const fs::path path = write_local_env(tmp.path(), {{"TAVIREL_ASR_ENGINE", "whisper"}});
  EXPECT_EQ(path, tmp / ".env.local");
  EXPECT_EQ(read_text(path),
            "# my settings\nTAVIREL_VOICE_ENGINE=index_tts1\nTAVIREL_FFMPEG_CONCURRENCY=3\nTAVIREL_ASR_ENGINE=whisper\n");
}

TEST(WriteLocalEnv, EveryLineOfARepeatedKeyIsReplacedSoTheNewValueIsRead) {
  TempDir tmp;
  write_text(tmp / ".env.local", "TAVIREL_VOICE_ENGINE=index_tts2\n# x\n TAVIREL_VOICE_ENGINE = cosyvoice3\n");
  write_local_env(tmp.path(), {{"TAVIREL_VOICE_ENGINE", "index_tts1"}});
  // Both lines of the key are rewritten, so the load's last-wins rule returns the new value.
  EXPECT_EQ(read_text(tmp / ".env.local"), "TAVIREL_VOICE_ENGINE=index_tts1\n# x\nTAVIREL_VOICE_ENGINE=index_tts1\n");
  EXPECT_EQ(load_local_env(tmp.path()).at("TAVIREL_VOICE_ENGINE"), "index_tts1");
}

TEST(WriteLocalEnv, NormalisesLineEndsAndDropsByteOrderMark) {
  TempDir tmp;
  write_text(tmp / ".env.local", "\xEF\xBB\xBF# c\r\nA=1\r\n\r\nC=5\r\n  \r\n\r\n");
  // A replaces its own line in place; B, being new, is appended.
  write_local_env(tmp.path(), {{"B", "2"}, {"A", "3"}});
  // Blank lines before appended entries stay; only the end of the text is trimmed.
  EXPECT_EQ(read_text(tmp / ".env.local"), "# c\nA=3\n\nC=5\n  \n\nB=2\n");
  // A value with a trailing space is written trimmed, so the file is unchanged.
  write_local_env(tmp.path(), {{"B", "2 "}});
  EXPECT_EQ(read_text(tmp / ".env.local"), "# c\nA=3\n\nC=5\n  \n\nB=2\n");
  EXPECT_EQ(load_local_env(tmp.path()), (EnvMap{{"A", "3"}, {"B", "2"}, {"C", "5"}}));

  TempDir trailing;
  write_text(trailing / ".env.local", "A=1\n\n  \n\n");
  write_local_env(trailing.path(), {{"A", "2"}});
  // Trailing blank and whitespace-only lines are removed before the output's single final newline.
  EXPECT_EQ(read_text(trailing / ".env.local"), "A=2\n");
}

TEST(WriteLocalEnv, CreatesFolderAndOwnerOnlyFile) {
  TempDir tmp;
  const fs::path root = tmp / "new" / "root";
  // Missing parent folders are created; an empty value is written as "B=".
  write_local_env(root, {{"A", "1"}, {"B", ""}});
  EXPECT_EQ(read_text(root / ".env.local"), "A=1\nB=\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / ".env.local").c_str(), &st), 0);
  // Only the owner may read and write the file (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir empty;
  write_local_env(empty.path(), {});
  // Writing no entries still produces a file holding one newline.
  EXPECT_EQ(read_text(empty / ".env.local"), "\n");
}

TEST(WriteLocalEnv, RefusesLineBreaksWithoutTouchingTheFile) {
  TempDir tmp;
  const std::string before = "\xEF\xBB\xBF" "A=1\r\nB=2";
  write_text(tmp / ".env.local", before);
  // Line feeds and carriage returns anywhere in a value are refused, and the message names the
  // key.
  for (const char* bad : {"secret\nC=3", "secret\r", "\r\nx"}) {
    try {
      write_local_env(tmp.path(), {{"A", "ok"}, {"TAVIREL_DEEPSEEK_API_KEY", bad}});
      FAIL() << "accepted a line break";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "TAVIREL_DEEPSEEK_API_KEY must not contain a line break");
    }
  }
  // A key with a line break or an "=" is refused too.
  EXPECT_THROW(write_local_env(tmp.path(), {{"BAD\nKEY", "v"}}), ConfigError);
  EXPECT_THROW(write_local_env(tmp.path(), {{"A=B", "v"}}), ConfigError);
  // The valid entry A was not written either: the original bytes, byte order mark and CRLF
  // included, are unchanged.
  EXPECT_EQ(read_text(tmp / ".env.local"), before);
  // Only the env file remains in the folder; no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(WriteLocalEnv, ConcurrentWritersKeepEveryKey) {
  TempDir tmp;
  // Six threads each write their own key ten times and read the file back after each write.
  constexpr int kThreads = 6, kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        write_local_env(tmp.path(), {{"KEY_" + std::to_string(t), std::to_string(i)}});
        // Every read sees a whole file.
        const EnvMap env = load_local_env(tmp.path());
        EXPECT_EQ(env.at("KEY_" + std::to_string(t)), std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  const EnvMap env = load_local_env(tmp.path());
  // No writer lost another's key: exactly six keys remain, each with its last round, 9.
  ASSERT_EQ(env.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(env.at("KEY_" + std::to_string(t)), std::to_string(kRounds - 1));
  // No temporary files are left after the concurrent writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
