/*
 * Rewrites text shown to users so that it names no outside engine, tool or internal folder. An
 * ordered table of regex rows is compiled once, on first use, and applied to a string one row
 * after another, with each row working on the previous row's output. The JSON walker applies the
 * same rewrite to every string inside a value. The status sanitizer runs that walker first, then
 * overwrites a fixed set of fields and removes the "duix" spellings that are left in check keys
 * and details.
 */
#include "tavirel_api/config/release_privacy.hpp"

#include <utility>
#include <vector>

#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// One table row: a compiled pattern, and the plain text that each match of it becomes.
struct Replacement {
  Regex pattern;
  std::string text;
};

// PCRE2 flags inline: (?i) case-insensitive, (?s) dot-all. Patterns run with UTF and UCP, so \b, \s
// and \d are Unicode-aware and an ideograph counts as a word character.
const std::vector<Replacement>& text_replacements() {
  // Compiled on the first call and reused after that. Rows keep their listed order, which matters
  // because a longer phrase must be rewritten before a row that matches only its first word. For
  // example, the "Tavirel-Duix" row runs before the lone "Duix" row; otherwise \b would find
  // "Duix" after the hyphen and leave "Tavirel-" in front of the replacement.
  static const std::vector<Replacement> table = [] {
    const std::pair<const char*, const char*> rows[] = {
        {R"((?is)Duix\s+Runtime\s+command\s+failed:.*)", "Tavirel 数字人引擎命令执行失败，请点击“修复”后重试。"},
        {R"((?i)Duix\s+Runtime\s+host\s+preparation\s+requires\s+administrator\s+privileges\.?)",
         "数字人运行环境需要管理员权限，请按提示确认后继续。"},
        {R"((?i)WSL2?\s+Linux\s+内核组件缺失)", "本地运行环境组件缺失"},
        {R"((?i)WSL2?\s+Linux\s+内核组件已修复)", "本地运行环境组件已修复"},
        {R"((?i)\bIndexTTS\d*(?:\.\d+)?\b)", "Tavirel 声音引擎"},
        {R"((?i)\bCosyVoice\d*\b)", "Tavirel 声音引擎"},
        {R"((?i)\bFunASR\b)", "Tavirel 识别引擎"},
        {R"((?i)\bWhisper(?:\s+ASR)?\b)", "Tavirel 识别引擎"},
        {R"((?i)\bParaformer\b)", "Tavirel 识别引擎"},
        {R"((?i)[^\s;，。]*\.tar\.zst\b)", "数字人资源包"},
        {R"((?i)\bDocker\s+Engine\b)", "本地渲染服务"},
        {R"((?i)\bDocker\b)", "本地渲染服务"},
        {R"((?i)\bWSL2?\b)", "本地运行环境"},
        {R"((?i)\bdistro\b)", "本地运行环境"},
        {R"((?i)\bcontainer\b)", "本地渲染服务"},
        {R"((?i)\bimage\s+archive\b)", "数字人资源包"},
        {R"((?i)\bimage\b)", "数字人资源包"},
        {R"(发行版)", "本地运行环境"},
        {R"(容器)", "本地渲染服务"},
        {R"(镜像)", "数字人资源包"},
        {R"((?i)\bTavirel-Duix\b)", "Tavirel Runtime"},
        {R"((?i)\bDuix\s+render\b)", "Tavirel 数字人引擎"},
        {R"((?i)\bDuix(?:\s+Runtime|\s+API|\s+容器)?\b)", "Tavirel 数字人运行时"},
        {R"((?i)\btavirel-duix-avatar\b)", "Tavirel Runtime"},
        {R"((?i)duix-avatar[^\s;，。]*)", "Tavirel Runtime"},
        {R"((?i)runtime[\\/](?:models|envs|repos|tools)(?:[\\/][^\s;，。]*)?)", "Tavirel 运行时组件"},
    };
    std::vector<Replacement> out;
    out.reserve(std::size(rows));
    for (const auto& [pattern, replacement] : rows) out.push_back({Regex(pattern), replacement});
    return out;
  }();
  return table;
}

// Replacement texts are literal: "$" would be a group reference to PCRE2.
std::string literal(const std::string& s) { return text::replace_all(s, "$", "$$"); }

}  // namespace

std::string sanitize_release_text(const std::optional<std::string>& value) {
  if (!value || value->empty()) return {};
  std::string out = *value;
  // Rows run in table order on the running result, so a later row also sees any text that an
  // earlier row inserted.
  for (const auto& r : text_replacements()) out = r.pattern.replace_all(out, literal(r.text));
  return out;
}

Json sanitize_release_value(const Json& value) {
  Json out = value;
  // An explicit stack: a value nested however deep is walked without recursion.
  std::vector<Json*> pending{&out};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    // Strings are replaced in place and containers are never resized here, so the pointers still
    // on the stack stay valid.
    if (v->is_string()) *v = sanitize_release_text(v->get_ref<const std::string&>());
    else if (v->is_structured())
      for (auto& item : *v) pending.push_back(&item);
  }
  return out;
}

Json sanitize_duix_runtime_status_json(const Json& status) {
  Json out = sanitize_release_value(status);
  out["service_url"] = "Tavirel Runtime";
  out["distro_name"] = "Tavirel Runtime";
  out["container_name"] = "Tavirel Runtime";
  out["log_path"] = "data/logs/runtime/runtime.log";
  if (!out.contains("checks") || !out["checks"].is_array()) return out;
  for (auto& check : out["checks"]) {
    if (!check.is_object()) continue;
    std::string key = check.contains("key") && check["key"].is_string() ? check["key"].get<std::string>() : "";
    std::string lowered = text::lower(key);
    // The whole key is lowered before the swap, so "Duix_Health" becomes "runtime_health". A key
    // without "duix" keeps its case.
    if (lowered.find("duix") != std::string::npos) check["key"] = text::replace_all(lowered, "duix", "runtime");
    if (check.contains("details") && check["details"].is_object()) {
      for (auto& [name, detail] : check["details"].items()) {
        // Catches spellings the table left behind, such as "my_duix": the underscore is a word
        // character, so \b never matched there. The whole detail then becomes the fixed text.
        if (detail.is_string() && text::lower(detail.get<std::string>()).find("duix") != std::string::npos)
          detail = "Tavirel Runtime";
      }
    }
  }
  return out;
}

}  // namespace tavirel_api
