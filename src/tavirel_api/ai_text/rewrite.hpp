#pragma once
// The one entry point for language-model text: picks the provider and hands the call to its client.
#include <memory>
#include <optional>
#include <string>

#include "tavirel_api/ai_text/bailian.hpp"
#include "tavirel_api/ai_text/deepseek.hpp"
#include "tavirel_api/ai_text/tavirel_cloud.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"

namespace tavirel_api {

// Ready clients a caller may hand over instead of having them built from the settings.
struct RewriteClients {
  std::optional<BailianRewriteClient> bailian_client;
  std::optional<DeepSeekRewriteClient> deepseek_client;
  std::optional<TavirelCloudRewriteClient> tavirel_client;
};

// Holds no state beyond what it was built with: a settings change builds a new service. A client
// not handed over is built for one call, so an unconfigured provider fails only the calls that
// choose it. Provider errors pass through as the clients raise them.
class RewriteService final : public TextGenerator {
 public:
  explicit RewriteService(std::shared_ptr<const Settings> settings, RewriteClients clients = {});

  // `provider` none: the settings' rewrite_provider decides ("tavirel", "deepseek", anything
  // else Bailian).
  RewriteResponse rewrite_script(const std::string& script_text,
                                 std::optional<RewriteProvider> provider = std::nullopt) const override;
  // Only the cloud service receives `purpose`.
  std::string generate_text(const std::string& prompt, std::optional<RewriteProvider> provider = std::nullopt,
                            const std::string& purpose = "generate_text") const override;

  const Settings& settings() const { return *settings_; }

 private:
  RewriteProvider select(std::optional<RewriteProvider> provider) const;
  // Calls `fn` with the handed-over client, else with one built for this call alone.
  template <class Client, class Fn>
  auto with_client(const std::optional<Client>& given, Fn&& fn) const;

  std::shared_ptr<const Settings> settings_;
  RewriteClients clients_;
};

}  // namespace tavirel_api
