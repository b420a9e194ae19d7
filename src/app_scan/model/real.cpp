// The scan model that speaks Anthropic's messages API with the vault's key.
#include <algorithm>
#include <chrono>
#include <thread>

#include "ai/acp_gateway/call_config.hpp"
#include "ai/acp_gateway/keys.hpp"
#include "app_scan/model/model.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::model {

namespace {

RetryWait& retry_wait() {
  static RetryWait w;
  return w;
}

void wait_before_retry(std::chrono::seconds s, const std::function<bool()>& go_on) {
  if (const auto& w = retry_wait()) return w(s, go_on);
  const auto until = std::chrono::steady_clock::now() + s;
  while (std::chrono::steady_clock::now() < until) {
    if (go_on && !go_on()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250),
                                                                             until - std::chrono::steady_clock::now()));
  }
}

class AnthropicModel final : public ScanModel {
 public:
  AnthropicModel(std::string id, std::string key, acp_gateway::CallConfig config, daemon::HttpClient client)
      : id_(std::move(id)), key_(std::move(key)), config_(std::move(config)), client_(std::move(client)) {
    base_ = config_.base_url;
    while (base_.ends_with("/")) base_.pop_back();
  }

  Result<ScanModelAnswer> complete(const ScanModelRequest& r) const override {
    daemon::HttpExchange x;
    x.method = "POST";
    x.url = base_ + "/v1/messages";
    x.headers = config_.headers;
    x.headers.insert(x.headers.end(),
                     {{"x-api-key", key_}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}});
    x.body = json::write(json::Value(json::Object{
        {"model", id_},
        {"max_tokens", r.max_tokens},
        {"system", r.system},
        {"messages", json::Array{json::Object{{"role", "user"}, {"content", r.prompt}}}}}));
    const std::string& route = config_.description;
    auto answer = client_.send(x);
    if (answer && (answer->status == 429 || answer->status == 503 || answer->status == 529) &&
        (!r.may_call || r.may_call())) {
      wait_before_retry(std::chrono::seconds(8), r.may_call);
      // A scan stopped during the wait makes no new call: the busy answer stands.
      if (!r.may_call || r.may_call()) answer = client_.send(x);
    }
    if (!answer) return fail("could not reach " + route + ": " + answer.error().text);
    auto body = json::parse(answer->body);
    if (answer->status < 200 || answer->status >= 300) {
      std::string why = "HTTP " + std::to_string(answer->status);
      if (body)
        if (const auto* e = body->find("error"))
          if (const auto* m = e->find("message"); m && m->is_string()) why = m->as_string();
      return fail("the model call through " + route + " failed: " + why);
    }
    ScanModelAnswer out;
    if (body) {
      if (const auto* content = body->find("content"); content && content->is_array())
        for (const auto& c : content->as_array())
          if (const auto* t = c.find("text"); t && t->is_string()) out.text += t->as_string();
      if (const auto* u = body->find("usage")) {
        auto num = [&](const char* k) {
          std::uint64_t n = 0;
          if (const auto* v = u->find(k)) v->get_u64(n);
          return n;
        };
        out.input_tokens = num("input_tokens") + num("cache_read_input_tokens") + num("cache_creation_input_tokens");
        out.output_tokens = num("output_tokens");
      }
    }
    if (out.text.empty()) {
      std::string stop = "unknown";
      if (body)
        if (const auto* s = body->find("stop_reason"); s && s->is_string()) stop = s->as_string();
      return fail("the model answered no text (stop reason " + stop + ")");
    }
    return out;
  }
  std::string model_id() const override { return id_; }
  std::string provider() const override { return "anthropic"; }
  std::string gateway() const override { return config_.route; }

 private:
  std::string id_, key_;
  acp_gateway::CallConfig config_;
  std::string base_;
  daemon::HttpClient client_;
};

}  // namespace

void set_retry_wait(RetryWait wait) { retry_wait() = std::move(wait); }

Result<ScanModelPtr> anthropic_client(const std::string& model_id) { return anthropic_client_for(model_id, {}); }

Result<ScanModelPtr> anthropic_client_for(const std::string& model_id, const std::string& project) {
  const auto* p = acp_gateway::provider_preset("anthropic");
  if (!p) return fail("no Anthropic provider preset");
  const auto choice = acp_gateway::key_state(*p);
  if (!choice.entry)
    return fail("no " + std::string(p->label) + " API key: add one in Settings > API keys (vault acp/" +
                std::string(p->id) + ")");
  auto key = vault::reveal_value(*choice.entry);
  if (!key) return fail(key.error().message);
  const std::string trimmed(text::trim(*key));
  if (choice.state == "placeholder" || trimmed.size() < 12)
    return fail("the " + std::string(p->label) + " API key in the vault (acp/" + std::string(p->id) +
                ") is still a placeholder: a model scan waits for the real key (Settings > API keys); a deterministic "
                "scan (structure and imports, no model) is free and runs now");
  // Through the active gateway when one is set in (it puts the key in
  // itself), else straight to the provider with the key.
  auto routed = acp_gateway::call_config(
      *p, acp_gateway::Caller{"application-scan", project.empty() ? std::nullopt : std::optional<std::string>(project)});
  if (!routed) return fail(routed.error().message);
  auto config = std::move(*routed);
  const std::string sent = acp_gateway::credential(config, trimmed);
  auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(180), 16u << 20,
                                         config.base_url.starts_with("https://")
                                             ? std::optional<daemon::TlsSettings>(daemon::TlsSettings{})
                                             : std::nullopt);
  if (!client) return fail("the HTTP client could not be built");
  return ScanModelPtr(std::make_shared<AnthropicModel>(family_of(model_id), sent, std::move(config), std::move(*client)));
}

}  // namespace rez::model
