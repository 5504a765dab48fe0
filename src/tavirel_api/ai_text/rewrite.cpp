/*
 * Routes language-model text requests to one provider per call. The provider named in the call
 * wins, and otherwise the settings choose. with_client runs the call on a handed-over client or on
 * one built from the settings for that call alone, so provider configuration errors appear at call
 * time. Bailian handles every case not routed elsewhere.
 */
#include "tavirel_api/ai_text/rewrite.hpp"

#include <stdexcept>

namespace tavirel_api {

RewriteService::RewriteService(std::shared_ptr<const Settings> settings, RewriteClients clients)
    : settings_(std::move(settings)), clients_(std::move(clients)) {
  // Null settings are rejected here, so select and with_client can dereference settings_ without
  // checks.
  if (!settings_) throw std::invalid_argument("RewriteService needs settings");
}

RewriteProvider RewriteService::select(std::optional<RewriteProvider> provider) const {
  return provider ? *provider : settings_->rewrite_provider;
}

template <class Client, class Fn>
auto RewriteService::with_client(const std::optional<Client>& given, Fn&& fn) const {
  if (given) return fn(*given);
  return fn(Client::from_settings(*settings_));
}

RewriteResponse RewriteService::rewrite_script(const std::string& script_text,
                                               std::optional<RewriteProvider> provider) const {
  const auto rewrite = [&](const auto& client) { return client.rewrite_script(script_text); };
  switch (select(provider)) {
    case RewriteProvider::tavirel: return with_client(clients_.tavirel_client, rewrite);
    case RewriteProvider::deepseek: return with_client(clients_.deepseek_client, rewrite);
    // Bailian is handled after the switch, so an enum value outside the named cases also goes to
    // Bailian.
    case RewriteProvider::bailian: break;
  }
  return with_client(clients_.bailian_client, rewrite);
}

std::string RewriteService::generate_text(const std::string& prompt, std::optional<RewriteProvider> provider,
                                          const std::string& purpose) const {
  const auto generate = [&](const auto& client) { return client.generate_text(prompt); };
  switch (select(provider)) {
    case RewriteProvider::tavirel:
      // Only the cloud client takes a purpose, so this case needs its own lambda.
      return with_client(clients_.tavirel_client, [&](const auto& c) { return c.generate_text(prompt, purpose); });
    case RewriteProvider::deepseek: return with_client(clients_.deepseek_client, generate);
    case RewriteProvider::bailian: break;
  }
  return with_client(clients_.bailian_client, generate);
}

}  // namespace tavirel_api
