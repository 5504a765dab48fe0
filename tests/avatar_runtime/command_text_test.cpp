// Quoting, step joining, host paths, output tails, embedded JSON and the WSL signatures.
#include "tavirel_api/avatar_runtime/command_text.hpp"

#include <gtest/gtest.h>

#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provisioning_records.hpp"

using namespace tavirel_api;
using namespace tavirel_api::provisioning;

// Tokens made only of ASCII letters, digits and - = , : @ % + / . _ stay bare; anything else,
// including the empty string, backslashes and non-ASCII text, is single-quoted, and an inner
// single quote becomes '"'"' (close, double-quoted quote, reopen).
TEST(CommandText, FormatCommandQuotesWhatAShellWouldSplit) {
  EXPECT_EQ(format_command({"wsl.exe", "-d", "Tavirel-Duix", "-u", "root", "--", "bash", "-lc", "docker info"}),
            "wsl.exe -d Tavirel-Duix -u root -- bash -lc 'docker info'");
  EXPECT_EQ(format_command({"", "a\\b", "数字", "it's", "a=b,c:d@e%f+g/h.i_j"}),
            "'' 'a\\b' '数字' 'it'\"'\"'s' a=b,c:d@e%f+g/h.i_j");
}

TEST(CommandText, JoinShellStepsDropsBlankSteps) {
  // Empty and all-space steps are dropped; the others keep their spaces as written, each goes in
  // parentheses, and they are joined with &&. All-blank input gives an empty string.
  EXPECT_EQ(join_shell_steps({"docker info", "", "   ", " docker ps "}), "(docker info) && ( docker ps )");
  EXPECT_EQ(join_shell_steps({" ", ""}), "");
}

TEST(CommandText, WindowsPathsMapIntoTheDriveMounts) {
  // A drive letter of either case becomes /mnt/<lowercase letter> and backslashes become slashes;
  // a bare drive root keeps its trailing slash.
  EXPECT_EQ(windows_path_to_wsl_path("D:\\Apps\\Data\\clip.tar"), "/mnt/d/Apps/Data/clip.tar");
  EXPECT_EQ(windows_path_to_wsl_path("D:\\"), "/mnt/d/");
  EXPECT_EQ(windows_path_to_wsl_path("c:/Users/Ann/x"), "/mnt/c/Users/Ann/x");
  // The stand-in hosts give POSIX paths: the distribution sees them as they are.
  EXPECT_EQ(windows_path_to_wsl_path("/srv/duix data/x.tar"), "/srv/duix data/x.tar");
  // A relative path is first resolved against the current folder.
  EXPECT_EQ(windows_path_to_wsl_path("rel/x"), (std::filesystem::current_path() / "rel/x").string());
}

TEST(CommandText, ASharePathIsRefusedByName) {
  // Both slash styles of a share path throw DuixRuntimeProvisioningError, and the message quotes
  // the path instead of a generic "other error" text.
  for (const char* share : {"\\\\server\\share\\image.tar", "//server/share/image.tar"}) {
    const std::string message =
        tavirel_test::error_of<DuixRuntimeProvisioningError>([&] { windows_path_to_wsl_path(share); });
    EXPECT_NE(message.find(share), std::string::npos) << message;
    EXPECT_EQ(message.find("other error"), std::string::npos) << message;
  }
}

TEST(CommandText, JsonObjectsInScriptOutput) {
  struct Case {
    std::string text;
    Json expected;
  };
  // The first complete object wins; braces inside strings do not count. In the "outer" case the
  // outer object never closes, so the search moves on to the next brace and returns {"inner": 1}.
  // Arrays, empty text and unclosed braces give an empty object.
  const Case cases[] = {
      {R"({"ready": true})", Json{{"ready", true}}},
      {"WARNING: something\n{\"ready\": false, \"message\": \"x\"}\n", Json{{"ready", false}, {"message", "x"}}},
      {R"([{"ready": true}])", Json::object()},
      {"", Json::object()},
      {R"(noise {"outer": {"inner": 1} tail)", Json{{"inner", 1}}},
      {R"({"a": 1} and {"b": 2})", Json{{"a", 1}}},
      {R"(x {"s": "brace } in text", "n": {"k": [1, {"z": 2}]}} y)",
       Json{{"s", "brace } in text"}, {"n", {{"k", Json::array({1, Json{{"z", 2}}})}}}}},
      {"{{{{{{", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(try_parse_json_object(c.text), c.expected) << c.text;
}

TEST(CommandText, NoisyOutputFullOfBracesStaysCheap) {
  // Each "{" closes nowhere; the search gives up after a bounded scan instead of a quadratic one.
  EXPECT_EQ(parse_embedded_json_object(std::string(4 << 20, '{')), Json::object());
}

TEST(CommandText, WslSignatures) {
  // The kernel link matches in upper case, and the Chinese phrase matches with or without the WSL
  // 2 prefix; empty text never matches the install-location signature.
  EXPECT_TRUE(looks_like_wsl_kernel_update_required("see https://AKA.MS/WSL2Kernel for details"));
  EXPECT_TRUE(looks_like_wsl_kernel_update_required("WSL 2 需要更新其内核组件。"));
  EXPECT_TRUE(looks_like_wsl_kernel_update_required("...需要更新其内核组件"));
  EXPECT_FALSE(looks_like_wsl_kernel_update_required("everything is fine"));
  EXPECT_TRUE(looks_like_wsl_install_location_exists("Error code: Wsl/Service/RegisterDistro/ERROR_FILE_EXISTS"));
  EXPECT_TRUE(looks_like_wsl_install_location_exists("安装位置已在使用中。"));
  EXPECT_FALSE(looks_like_wsl_install_location_exists(""));
}

TEST(CommandText, UserScopedInstallRootNamesTheUserSafely) {
  const std::filesystem::path state = "/state";
  {
    tavirel_test::ScopedEnv domain("USERDOMAIN", " OFFICE ");
    tavirel_test::ScopedEnv user("USERNAME", "render user");
    // The folder is DOMAIN_USER with both parts trimmed; the space in "render user" becomes an
    // underscore.
    EXPECT_EQ(user_scoped_wsl_install_root(state, "Tavirel-Duix"), state / "wsl/users/OFFICE_render_user/Tavirel-Duix");
  }
  {
    tavirel_test::ScopedEnv domain("USERDOMAIN", std::nullopt);
    tavirel_test::ScopedEnv user("USERNAME", "用户甲");
    EXPECT_EQ(user_scoped_wsl_install_root(state, "D"), state / "wsl/users/用户甲/D");
  }
  {
    // A domain made only of spaces counts as absent; a missing user becomes current-user.
    tavirel_test::ScopedEnv domain("USERDOMAIN", "  ");
    tavirel_test::ScopedEnv user("USERNAME", std::nullopt);
    EXPECT_EQ(user_scoped_wsl_install_root(state, "D"), state / "wsl/users/current-user/D");
  }
  {
    tavirel_test::ScopedEnv domain("USERDOMAIN", std::nullopt);
    tavirel_test::ScopedEnv user("USERNAME", "../a\\b:c");
    // Slashes, backslashes and colons become underscores while dots stay, so "../a\b:c" becomes
    // the single folder name ".._a_b_c" and cannot climb out of wsl/users.
    EXPECT_EQ(user_scoped_wsl_install_root(state, "D"), state / "wsl/users/.._a_b_c/D");
  }
}

// python_repr prints as Python's repr would: keys in insertion order, None/True/False, and floats
// with a decimal (1.0). A string holding a single quote but no double quote is double-quoted;
// otherwise it is single-quoted with ', backslash and newline escaped.
TEST(CommandText, PythonForms) {
  const Json snapshot = {{"system_memory_total_mb", 16384}, {"resource_policy", "low"}, {"active_uses", 0}};
  EXPECT_EQ(python_repr(snapshot), "{'system_memory_total_mb': 16384, 'resource_policy': 'low', 'active_uses': 0}");
  EXPECT_EQ(python_repr(Json{{"m", nullptr}, {"b", true}, {"f", 1.0}, {"l", {1, "x"}}}),
            "{'m': None, 'b': True, 'f': 1.0, 'l': [1, 'x']}");
  EXPECT_EQ(python_repr("it's"), "\"it's\"");
  EXPECT_EQ(python_repr("a'\"b\\\n"), "'a\\'\"b\\\\\\n'");
  // format_seconds always prints one decimal and rounds: 12.34 gives 12.3 and 0.05 gives 0.1.
  EXPECT_EQ(format_seconds(600), "600.0");
  EXPECT_EQ(format_seconds(12.34), "12.3");
  EXPECT_EQ(format_seconds(0.05), "0.1");
}

// ---------------------------------------------------------------------------------------------
// Engine command lines

TEST(EngineCommands, DockerStartScriptPollsThirtyTimes) {
  // The script tries systemctl and then the service command, each capped at 30 s, then polls
  // docker version with a 5 s cap up to 30 times, one second apart; the final docker version gives
  // the script its exit status.
  const std::string script = docker_start_script();
  EXPECT_TRUE(script.starts_with("if ! timeout 30s systemctl start docker; then if ! timeout 30s service docker start;"));
  EXPECT_NE(script.find("for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 "
                        "30; do timeout 5s docker version"),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("; sleep 1; done; timeout 5s docker version >/dev/null 2>&1"));
}

TEST(EngineCommands, ContainerScripts) {
  const std::string run = container_run_script("tavirel-duix-avatar", "guiji2025/duix.avatar-5090:0.1.0_sdk_slim",
                                               "/mnt/d/Duix Data");
  // Only the data folder is quoted, because of its space; the name and the image pass bare.
  EXPECT_EQ(run,
            "docker run --rm --name tavirel-duix-avatar --network host --gpus all --runtime nvidia --privileged "
            "--shm-size 8g -v '/mnt/d/Duix Data':/code/data guiji2025/duix.avatar-5090:0.1.0_sdk_slim bash -lc "
            "'cd /code && python -u /code/app_local.py'");
  EXPECT_EQ(container_removal_script("my engine"), "docker rm -f 'my engine' >/dev/null 2>&1 || true");
  // The old container is removed silently before the run, so a leftover with the same name cannot
  // make docker run exit 125.
  EXPECT_EQ(container_command_script("c", "i", "/d"),
            "(" + docker_start_script() + ") && (docker rm -f c >/dev/null 2>&1 || true) && (" +
                container_run_script("c", "i", "/d") + ")");
  EXPECT_EQ(image_load_script("/mnt/c/x y.tar"), "(" + docker_start_script() + ") && (docker load -i '/mnt/c/x y.tar')");
  EXPECT_EQ(image_presence_script("img:1"),
            "(" + docker_start_script() + ") && (docker image inspect img:1 --format '{{.RepoTags}}')");
  EXPECT_EQ(distro_command("Tavirel-Duix", docker_start_script()),
            (std::vector<std::string>{"wsl.exe", "-d", "Tavirel-Duix", "-u", "root", "--", "bash", "-lc",
                                      docker_start_script()}));
}

TEST(EngineCommands, ArchiveNames) {
  // .tar.zst and .zst lose .zst and end in .tar, .tar stays as it is, and anything else gains
  // .tar. Naming matches suffixes case-sensitively (x.TAR.ZST gains .tar), while
  // is_compressed_archive accepts .ZST.
  EXPECT_EQ(archive_tar_name("a/Tavirel-Duix-1.0.0.tar.zst"), "Tavirel-Duix-1.0.0.tar");
  EXPECT_EQ(archive_tar_name("x.tar"), "x.tar");
  EXPECT_EQ(archive_tar_name("x.zst"), "x.tar");
  EXPECT_EQ(archive_tar_name("x.img"), "x.img.tar");
  EXPECT_EQ(archive_tar_name("x.TAR.ZST"), "x.TAR.ZST.tar");
  EXPECT_TRUE(is_compressed_archive("clip.ZST"));
  EXPECT_TRUE(is_compressed_archive("d/x.tar.zst"));
  EXPECT_FALSE(is_compressed_archive("clip.tar"));
  // The -o folder is the tar target's parent, glued to the flag; -aoa overwrites existing files.
  EXPECT_EQ(extract_archive_command("/pkg/bin/7z", "/pkg/a.tar.zst", "/cache/wsl/a.tar"),
            (std::vector<std::string>{"/pkg/bin/7z", "x", "-aoa", "-o/cache/wsl", "/pkg/a.tar.zst"}));
}

// ---------------------------------------------------------------------------------------------
// State records

TEST(ProvisionState, FromDictFillsDefaults) {
  // Missing keys take their defaults, and provision_state_to_dict writes back all 14 fields.
  const auto state = provision_state_from_dict(Json{{"ready", true}});
  EXPECT_TRUE(state.ready);
  EXPECT_FALSE(state.installed || state.distro_installed || state.image_loaded || state.container_running);
  EXPECT_EQ(state.runtime_version, "1.0.0");
  EXPECT_EQ(state.distro_name, "Tavirel-Duix");
  EXPECT_EQ(state.container_name, "tavirel-duix-avatar");
  EXPECT_EQ(state.last_action, "unknown");
  EXPECT_EQ(state.updated_at, "");
  EXPECT_EQ(state.progress_stage, "idle");
  EXPECT_EQ(state.progress_percent, 0);
  EXPECT_EQ(state.progress_message, "");
  EXPECT_EQ(state.details, Json::object());
  EXPECT_EQ(provision_state_to_dict(state).size(), 14u);
}

TEST(ProvisionState, FromDictReadsValuesTheWayPythonDoes) {
  // Values convert the way Python's bool() and str() do: any non-empty text is true, 0 is false, 2
  // becomes "2" and null becomes "None". Key-value pairs in details become an object as dict()
  // would build one, null gives an empty object, and text throws invalid_argument.
  const auto state = provision_state_from_dict(
      Json{{"installed", "false"}, {"image_loaded", 0}, {"runtime_version", 2}, {"last_action", nullptr},
           {"details", Json::array({Json::array({"a", 1}), Json::array({"b", {{"c", true}}})})}});
  EXPECT_TRUE(state.installed);  // the text "false" is true
  EXPECT_FALSE(state.image_loaded);
  EXPECT_EQ(state.runtime_version, "2");
  EXPECT_EQ(state.last_action, "None");
  EXPECT_EQ(state.details, (Json{{"a", 1}, {"b", {{"c", true}}}}));
  EXPECT_EQ(provision_state_from_dict(Json{{"details", nullptr}}).details, Json::object());
  EXPECT_THROW(provision_state_from_dict(Json{{"details", "x"}}), std::invalid_argument);
}

TEST(ProvisionState, ProgressPercentIsClampedInt) {
  // Numbers are truncated toward zero and then clamped to 0..100 (99.9 gives 99, 1e300 gives 100).
  // Text parses like Python int(): trimmed, signed, single underscores between digits and Unicode
  // decimal digits allowed, with huge values clamped to 100. Decimals, superscripts, double
  // underscores, NaN, null and arrays give 0, and true counts as 1.
  const std::pair<Json, int> cases[] = {
      {42, 42},       {"42", 42},    {250, 100},       {-5, 0},          {99.9, 99},    {-0.5, 0},
      {"abc", 0},     {nullptr, 0},  {" +7 ", 7},      {"4_2", 42},      {"4__2", 0},   {"42.5", 0},
      {"\u0664\u0662", 42},          {"\u00b2", 0},    {true, 1},        {Json::array(), 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},   {1e300, 100},     {"99999999999999999999999", 100},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(clamp_progress_percent(value), expected) << value.dump();
}
