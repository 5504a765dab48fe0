// Runtime commands (running, decoding, quoting), the status check's HTTP fetch, and the readers
// of what wsl.exe prints.
#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/core/text.hpp"

using namespace tavirel_api;
using tavirel_test::FakeHttpServer;
using tavirel_test::TempDir;

namespace {

// Encodes each UTF-16 unit low byte first, optionally after the FF FE byte-order mark. For
// example, u"ok" becomes the four bytes o, NUL, k, NUL.
std::string utf16le(std::u16string_view text, bool bom = false) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace

// ---- execute_command

TEST(ExecuteCommandTest, MissingProgramExitAndTimeOutAreResults) {
  TempDir cwd;
  // A program that cannot be started is returned as exit 127 with the system's reason in stderr.
  // It is not thrown.
  const CommandResult missing = execute_command({"tavirel-no-such-program"}, 5, cwd.path());
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_NE(missing.stderr_text.find("No such file or directory"), std::string::npos) << missing.stderr_text;

  const CommandResult failed = execute_command({"sh", "-c", "printf abc; exit 3"}, 5, cwd.path());
  // A non-zero exit is a normal result. Stdout is kept and stderr is empty.
  EXPECT_EQ(failed, (CommandResult{3, "abc", ""}));

  const CommandResult slow = execute_command({"sh", "-c", "echo line; sleep 30"}, 1, cwd.path());
  // On time-out the exit code is 124, output printed before the kill is kept, and stderr names the
  // limit in seconds.
  EXPECT_EQ(slow, (CommandResult{124, "line\n", "Command timed out after 1s"}));

  // The working folder is the one given.
  EXPECT_EQ(execute_command({"pwd"}, 5, cwd.path()).stdout_text, cwd.path().string() + "\n");
}

TEST(ExecuteCommandTest, TimeOutEndsWhatTheCommandStartedToo) {
  // A background child keeps the output pipe open: killing only the shell would leave it running.
  TempDir cwd;
  // The shell prints the background sleep's PID and then waits, so the PID is the only stdout and
  // it belongs to a grandchild of the command.
  const CommandResult result = execute_command({"sh", "-c", "sleep 30 & echo $!; wait"}, 1, cwd.path());
  EXPECT_EQ(result.exit_code, 124);
  const int grandchild = std::stoi(result.stdout_text);
  EXPECT_TRUE(tavirel_test::process_ends_soon(grandchild));
}

TEST(ExecuteCommandTest, OutputBytesAreDecodedByTheirBestReading) {
  TempDir cwd;
  // UTF-16LE as wsl.exe writes it, and GBK as Windows console tools write it.
  const CommandResult wide = execute_command({"printf", "o\\000k\\000"}, 5, cwd.path());
  EXPECT_EQ(wide.stdout_text, "ok");
  const CommandResult gbk = execute_command({"printf", "\\326\\320\\316\\304abc"}, 5, cwd.path());
  EXPECT_EQ(gbk.stdout_text, "中文abc");
}

// ---- decode_command_output

TEST(DecodeCommandOutputTest, ScoresTheCandidateReadings) {
  // "ok\r\n" is used both as input and as expected output: line endings are kept, not normalised.
  const std::string ascii_crlf = "ok\r\n";
  const std::string chinese_utf8 = "中文\n";
  // Each case pairs raw bytes with the reading that decode_command_output is expected to choose.
  const struct {
    std::string name, bytes, expected;
  } cases[] = {
      {"empty", "", ""},
      // Both UTF-16 readings score 2 too; the earlier reading stays.
      {"ascii", ascii_crlf, ascii_crlf},
      {"utf-8 with mark", "\xEF\xBB\xBF中文", "中文"},
      {"utf-16le without mark", utf16le(u"Tavirel-Duix 2\r\n"), "Tavirel-Duix 2\r\n"},
      // The utf-16-le reading keeps the mark and so has one character more.
      {"utf-16le with mark", utf16le(u"ok", true), "\uFEFFok"},
      {"gbk", "\xD6\xD0\xCE\xC4" "abc", "中文abc"},
      // These bytes are also three GB 18030 characters: more characters than the UTF-8 reading.
      {"utf-8 chinese read as gb18030", chinese_utf8, "\xE6\xB6\x93\xEE\x85\x9F\xE6\x9E\x83\n"},
      {"nothing decodable", "\xFF", ""},
  };
  // The case name is streamed into each failure so it shows which reading was chosen wrongly.
  for (const auto& c : cases) EXPECT_EQ(decode_command_output(c.bytes), c.expected) << c.name;
}

TEST(DecodeCommandOutputTest, TailTrimsAndKeepsTheEnd) {
  // Surrounding whitespace, including the newline, is trimmed.
  EXPECT_EQ(tail("  abc \n"), "abc");
  // 600 characters go in and the last 500 come out, so the default keeps at most 500 from the end.
  EXPECT_EQ(tail(std::string(100, 'x') + std::string(500, 'y')), std::string(500, 'y'));
  EXPECT_EQ(tail(" \t\n"), "");
  // Code points, not bytes.
  EXPECT_EQ(tail("甲乙丙", 2), "乙丙");
}

TEST(DecodeCommandOutputTest, ShellQuoting) {
  EXPECT_EQ(shell_quote("tavirel-duix-avatar"), "tavirel-duix-avatar");
  // An empty argument becomes two single quotes, so it still counts as one shell word.
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // Single quotes wrap the whole text. Each embedded single quote closes the quoting, appears
  // inside double quotes, and opens it again, so the text stays one literal word.
  EXPECT_EQ(shell_quote("x'; rm -rf /; '"), "'x'\"'\"'; rm -rf /; '\"'\"''");
}

// ---- the status check's HTTP fetch

TEST(DuixRuntimeHttpClientTest, BodiesErrorsAndTheirKinds) {
  FakeHttpServer server;
  DuixRuntimeHttpClient client;
  // A leading UTF-8 byte-order mark is stripped from the returned body.
  server.answer(200, "\xEF\xBB\xBF{\"code\":10000}");
  EXPECT_EQ(client.get_text(server.url() + "/easy/query?code=x", 5), "{\"code\":10000}");
  // The recorded path has no query string, so the server parsed the query apart from the path.
  EXPECT_EQ(server.last().path, "/easy/query");

  // A non-2xx status throws even when the body would parse. The message gives the code and the
  // reason phrase.
  server.answer(404, "{\"code\":10000}");
  try {
    client.get_text(server.url(), 5);
    FAIL() << "no error";
  } catch (const DuixRuntimeNetworkError& e) {
    EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
  }
  EXPECT_THROW(client.get_text(tavirel_test::refused_url(), 5), DuixRuntimeNetworkError);
  // Not the network's fault: these reach the caller as other errors.
  server.answer(200, "\xFF\xFE");
  EXPECT_THROW(
      {
        try {
          client.get_text(server.url(), 5);
        } catch (const DuixRuntimeNetworkError&) {
          FAIL() << "network kind";
        }
      },
      std::runtime_error);
  // A scheme other than HTTP is rejected as an invalid argument before any connection.
  EXPECT_THROW(client.get_text("ftp://127.0.0.1/x", 5), std::invalid_argument);
}

// ---- wsl.exe output

TEST(WslOutputTest, NormalisingAndTheDefaultVersion) {
  // NUL bytes are removed, so UTF-16 text read byte by byte becomes plain text.
  EXPECT_EQ(normalize_wsl_output(std::string("W\0S\0L\0", 6)), "WSL");
  // Outer blanks are trimmed and the full-width colon becomes an ASCII colon.
  EXPECT_EQ(normalize_wsl_output(" 默认版本：2 "), "默认版本:2");
  EXPECT_EQ(normalize_wsl_output(" \n "), "");

  // The English label is matched in any case, with any blanks around the colon.
  EXPECT_TRUE(wsl_default_version_is_2("DEFAULT  Version :\t2\r\n"));
  EXPECT_TRUE(wsl_default_version_is_2("Default Version： 2"));
  EXPECT_TRUE(wsl_default_version_is_2("默认版本：2"));
  EXPECT_FALSE(wsl_default_version_is_2("Default Version: 1"));
  // In the English form a 2 followed by another digit is not version 2.
  EXPECT_FALSE(wsl_default_version_is_2("Default Version: 20"));
  EXPECT_TRUE(wsl_default_version_is_2("默认版本: 20"));  // no closing boundary
  EXPECT_FALSE(wsl_default_version_is_2(""));
}

TEST(WslOutputTest, DistributionListing) {
  const std::string listing = "  NAME            STATE           VERSION\r\n* Tavirel-Duix    Running         2\r\n";
  EXPECT_TRUE(wsl_distro_is_version2(listing, "Tavirel-Duix"));
  // Names match in any case, and a listing line without the leading asterisk for the default
  // distribution still counts.
  EXPECT_TRUE(wsl_distro_is_version2("  tavirel-duix  Stopped  2", "Tavirel-Duix"));
  EXPECT_FALSE(wsl_distro_is_version2("* Tavirel-Duix    Running         1\r\n", "Tavirel-Duix"));
  // Another distribution on version 2 does not count for the name asked about.
  EXPECT_FALSE(wsl_distro_is_version2("* Ubuntu Running 2\n", "Tavirel-Duix"));
  // A longer name that begins with the name decides when it comes first.
  EXPECT_FALSE(wsl_distro_is_version2("Tavirel-Duix-Old Stopped 1\nTavirel-Duix Running 2\n", "Tavirel-Duix"));
  // As wsl.exe writes it: UTF-16 read byte by byte still has its NULs.
  const std::string wide = decode_command_output(utf16le(u"* Tavirel-Duix Running 2\r\n"));
  EXPECT_TRUE(wsl_distro_is_version2(wide, "Tavirel-Duix"));
}

TEST(WslOutputTest, HelpNoDistributionAndUpdateMarkers) {
  // Both accepted inputs carry a bracketed argument after wsl.exe. The usage word and the program
  // name alone are not enough.
  EXPECT_TRUE(looks_like_wsl_help_text("Usage: wsl.exe [Argument] [Options...]"));
  EXPECT_FALSE(looks_like_wsl_help_text("Usage: wsl.exe"));
  EXPECT_TRUE(looks_like_wsl_help_text("用法：  wsl.exe [参数]\n参数:"));
  EXPECT_FALSE(looks_like_wsl_help_text("用法:wsl.exe 参数:"));

  EXPECT_TRUE(looks_like_wsl_no_distribution_output("Windows Subsystem for Linux has no installed distributions."));
  EXPECT_TRUE(looks_like_wsl_no_distribution_output("适用于 Linux 的 Windows 子系统没有已安装的分发版。"));
  EXPECT_TRUE(looks_like_wsl_no_distribution_output("適用於 Linux 的 Windows 子系統沒有已安裝的發行版。"));

  // The update hint is matched in any case.
  EXPECT_TRUE(looks_like_wsl_update_required("Please run WSL --UPDATE to continue"));
  EXPECT_TRUE(looks_like_wsl_update_required("see https://aka.ms/wsl2kernel"));
  // Empty or blank output is never read as an update request.
  EXPECT_FALSE(looks_like_wsl_update_required(""));
  EXPECT_FALSE(looks_like_wsl_update_required("  \n"));
}

TEST(WslOutputTest, CheckListHelpers) {
  // Duplicates are dropped and the first occurrence keeps its place.
  EXPECT_EQ(dedupe({"a", "b", "a"}), (std::vector<std::string>{"a", "b"}));
  // The list starts with the distribution check and ends with the API check.
  auto labels = remaining_check_labels();
  ASSERT_EQ(labels.front().first, "wsl_distro");
  // Clearing the copy leaves the next call's list whole, so each call returns a fresh list.
  labels.clear();
  EXPECT_EQ(remaining_check_labels().back(), (std::pair<std::string, std::string>{"duix_api", "Duix API"}));
  const DuixRuntimeCheck check = runtime_check("k", "L", RuntimeCheckStatus::warning, "m");
  // The JSON keeps the key order key, label, status, message, details, and details defaults to an
  // empty object.
  EXPECT_EQ(rec::to_json(check).dump(), R"({"key":"k","label":"L","status":"warning","message":"m","details":{}})");
}
