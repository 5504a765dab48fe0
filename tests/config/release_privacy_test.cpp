// Release privacy: the ordered replacement table with Unicode-aware patterns.
#include <gtest/gtest.h>

#include "tavirel_api/config/release_privacy.hpp"

using namespace tavirel_api;

// Each pair is an input and the text sanitize_release_text must return. A command-failed message
// replaces everything from the match to the end, including later lines. Identifiers joined by
// underscores, such as index_tts2, survive while bare names are replaced. A Latin name written
// directly against CJK text is not matched as a whole word, unlike the same name followed by a
// space. A literal "$1" in the input passes through unchanged.
TEST(ReleasePrivacy, TextTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"xDuix Runtime command failed: boom", "xTavirel 数字人引擎命令执行失败，请点击“修复”后重试。"},
      {"before\nDuix Runtime command failed: a\nb\nc", "before\nTavirel 数字人引擎命令执行失败，请点击“修复”后重试。"},
      {"Duix 容器", "Tavirel 数字人运行时 本地渲染服务"},
      {"tavirel-duix-avatar", "Tavirel Runtime-avatar"},
      {"Tavirel-Duix 发行版", "Tavirel Runtime 本地运行环境"},
      {"Duix容器", "Duix本地渲染服务"},
      {"WSL2组件", "WSL2组件"},
      {"WSL2 组件", "本地运行环境 组件"},
      {"index_tts2", "index_tts2"},
      {"duix_container", "duix_container"},
      {"docker_engine", "docker_engine"},
      {"wsl_distro", "wsl_distro"},
      {"IndexTTS2Engine", "IndexTTS2Engine"},
      {"cosyvoice3", "Tavirel 声音引擎"},
      {"IndexTTS1.5", "Tavirel 声音引擎"},
      {"wsl.exe --import", "本地运行环境.exe --import"},
      {R"(Loading image archive D:\pkg\duix-avatar-image.tar.zst; done)", "Loading 数字人资源包 数字人资源包; done"},
      {R"(runtime\models\index_tts2\config.yaml missing)", "Tavirel 运行时组件 missing"},
      {"WSL2 Linux 内核组件缺失", "本地运行环境组件缺失"},
      {"Docker Engine is down", "本地渲染服务 is down"},
      {"costs $1 Whisper ASR", "costs $1 Tavirel 识别引擎"},
  };
  // The input is printed with each failure to show which row broke.
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_release_text(std::string(in)), out) << in;
  // An absent text gives an empty string.
  EXPECT_EQ(sanitize_release_text(std::nullopt), "");
}

// Only string values are rewritten. Object keys, numbers, booleans and null stay, nested arrays
// and objects are walked, and the input Json is left as it was.
TEST(ReleasePrivacy, ValuesKeepKeysAndNonTexts) {
  Json in = Json::parse(R"({"Docker":"Docker","n":3,"b":true,"z":null,"list":["FunASR",{"k":"WSL"}]})");
  Json out = sanitize_release_value(in);
  EXPECT_EQ(out.dump(),
            R"({"Docker":"本地渲染服务","n":3,"b":true,"z":null,"list":["Tavirel 识别引擎",{"k":"本地运行环境"}]})");
  EXPECT_EQ(in["Docker"], "Docker");  // the input is untouched
}

// The runtime status report gets field-specific rewriting beyond the text table. The URL, distro
// and container names become one fixed label, log_path becomes a fixed relative path, and some
// check keys are renamed. status and numeric details stay as they are.
TEST(ReleasePrivacy, RuntimeStatusReport) {
  Json status = Json::parse(R"({
    "status":"ready","runtime_mode":"external","service_url":"http://127.0.0.1:8383","distro_name":"Tavirel-Duix",
    "container_name":"tavirel-duix-avatar","log_path":"D:/x/duix.log",
    "checks":[
      {"key":"duix_container","status":"ok","details":{"a":"D:\\data\\my_duix_data","b":"tools/duix/face2face","c":3}},
      {"key":"duix_api","status":"ok","details":{}},
      {"key":"wsl2","status":"ok","details":{}},
      {"key":"wsl_distro","status":"ok","details":{}}
    ]})");
  Json out = sanitize_duix_runtime_status_json(status);
  EXPECT_EQ(out["service_url"], "Tavirel Runtime");
  EXPECT_EQ(out["distro_name"], "Tavirel Runtime");
  EXPECT_EQ(out["container_name"], "Tavirel Runtime");
  EXPECT_EQ(out["log_path"], "data/logs/runtime/runtime.log");
  EXPECT_EQ(out["checks"][0]["key"], "runtime_container");
  EXPECT_EQ(out["checks"][0]["details"]["a"], "Tavirel Runtime");
  EXPECT_EQ(out["checks"][0]["details"]["b"], "tools/Tavirel 数字人运行时/face2face");
  EXPECT_EQ(out["checks"][0]["details"]["c"], 3);
  EXPECT_EQ(out["checks"][1]["key"], "runtime_api");
  EXPECT_EQ(out["checks"][2]["key"], "本地运行环境");
  // This key stays unchanged, while the "wsl2" key above is replaced.
  EXPECT_EQ(out["checks"][3]["key"], "wsl_distro");
  EXPECT_EQ(out["status"], "ready");
}
