/*
 * Makes a side call over HTTP in the form of the Anthropic Messages API, without the command-line
 * program. gateway_mechanism gets the key, route and client from anthropic_client and packs them
 * into a Transport; exchange then builds the request with messages_request, sends it and reads the
 * reply with parse_messages_answer. Those last two helpers do no input or output. The key travels
 * in the Transport because it is needed twice: to send the request and to blank it out of error
 * texts.
 */
#include "ai/sidecall/gateway.hpp"

#include <algorithm>
#include <chrono>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::sidecall {

namespace {

// 4 x 1,048,576 = 4,194,304 bytes, handed to the HTTP client when it is built.
constexpr std::size_t kAnswerMost = 4u << 20;
constexpr std::string_view kRedacted = "[vault:redacted]";

// A count that is missing or is no unsigned number reads as 0, so it cannot spoil an answer that
// has text.
std::uint64_t count_of(const json::Value& usage, std::string_view key) {
  const json::Value* v = usage.find(key);
  std::uint64_t n = 0;
  return v && v->get_u64(n) ? n : 0;
}

// Known vault values hidden, and the key itself wherever it still shows.
std::string redacted(std::string_view text, std::string_view key) {
  // An empty key must return here: find would match it at every position and the loop would go on
  // inserting markers. After each replacement the search resumes behind the marker, so a key that
  // happens to occur in the marker's own text cannot loop either.
  std::string out = known_values::redact_known_values(text);
  if (key.empty()) return out;
  for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + kRedacted.size()))
    out.replace(at, key.size(), kRedacted);
  return out;
}

// True for every address that is neither https nor http to this machine. The scheme is compared
// with its case, so one in capitals is refused too.
bool plain_http_elsewhere(std::string_view url) {
  return !url.starts_with("https://") && !(url.starts_with("http://") && daemon::is_loopback_url(url));
}

}  // namespace

// Every check comes before the client is built: an entry must be chosen, its value readable and
// not a placeholder, and the route acceptable for sending a key. The first that fails returns its
// own sentence, and nothing is sent from here.
Result<AnthropicClient> anthropic_client(const std::optional<std::string>& project,
                                                      std::uint64_t timeout_secs) {
  const acp_gateway::ProviderPreset* p = acp_gateway::provider_preset("anthropic");
  if (!p) return std::unexpected(std::string("no anthropic provider"));
  const std::string vault_name = "acp/" + std::string(p->id);
  const acp_gateway::KeyChoice choice = acp_gateway::key_state(*p);
  if (!choice.entry)
    return std::unexpected("no " + std::string(p->label) + " API key: add one in Settings > API keys (vault " +
                           vault_name + ")");
  auto key = vault::reveal_value(*choice.entry);
  if (!key) return std::unexpected(known_values::redact_known_values(key.error().message));
  // White space pasted around a key would otherwise end up in the header, and it must not count
  // towards the length tested next.
  const std::string trimmed(text::trim(*key));
  // A key of 11 characters is refused as a placeholder and one of 12 passes, whatever state is
  // recorded for it.
  if (choice.state == "placeholder" || text::char_count(trimmed) < 12)
    return std::unexpected("the " + std::string(p->label) + " API key (" + vault_name + ") is still a placeholder");
  auto route = acp_gateway::call_config(*p, acp_gateway::Caller{"sidecall", project});
  if (!route) return std::unexpected(std::move(route.error()));
  if (plain_http_elsewhere(route->base_url))
    return std::unexpected("the side call's route " + route->description +
                           " is plain http to another machine, so the key is not sent there");
  // Only an https route gets TLS settings; after the check above, anything else is plain http to
  // this machine.
  auto client = daemon::HttpClient::make(
      std::chrono::seconds(5), std::chrono::seconds(timeout_secs), kAnswerMost,
      route->base_url.starts_with("https://") ? std::optional<daemon::TlsSettings>(daemon::TlsSettings{}) : std::nullopt);
  if (!client) return std::unexpected(std::string("the HTTP client could not be built"));
  // The header carries what credential returns for this route, which need not be the vault's key
  // itself. This is also the value that exchange later hides in its errors.
  std::string sent = acp_gateway::credential(*route, trimmed);
  return AnthropicClient{std::move(*client), std::move(*route), std::move(sent), p};
}

MessagesRequest messages_request(const acp_gateway::ProviderPreset& p, const ProviderSettings& s, std::string_view key,
                                 std::string_view model, std::string_view system, std::string_view prompt,
                                 std::uint32_t max_tokens) {
  MessagesRequest r;
  // The address in the settings wins over the preset's. Trailing slashes are cut so that a base
  // ending in "/" does not give "//v1/messages".
  std::string base = s.base.value_or(acp_gateway::api_base(p));
  while (base.ends_with("/")) base.pop_back();
  r.url = base + "/v1/messages";
  r.headers = s.headers;
  // Sorting by name gives the same header order for the same settings, and the stable sort keeps
  // headers of one name in their given order. The fixed headers follow after them.
  std::stable_sort(r.headers.begin(), r.headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  r.headers.emplace_back("x-api-key", std::string(key));
  r.headers.emplace_back("anthropic-version", "2023-06-01");
  r.headers.emplace_back("content-type", "application/json");
  json::Object message;
  message.push_back("role", "user");
  message.push_back("content", std::string(prompt));
  json::Object body;
  body.push_back("model", std::string(model));
  body.push_back("max_tokens", static_cast<std::uint64_t>(max_tokens));
  // The system prompt is a field of the body, not a message; the list of messages holds just the
  // one user turn.
  body.push_back("system", std::string(system));
  body.push_back("messages", json::Value(json::Array{json::Value(std::move(message))}));
  r.body = json::Value(std::move(body));
  return r;
}

// Joins the text parts in their order with nothing between them, so parts "It is " and "X." give
// "It is X.". Parts of another type are skipped, and an answer without any text is an error.
Result<MessagesAnswer> parse_messages_answer(const json::Value& doc) {
  MessagesAnswer a;
  if (doc.is_object())
    if (const json::Value* content = doc.find("content"); content && content->is_array())
      for (const json::Value& part : content->as_array()) {
        if (!part.is_object()) continue;
        const json::Value* type = part.find("type");
        const json::Value* text = part.find("text");
        if (type && type->is_string() && type->as_string() == "text" && text && text->is_string()) a.text += text->as_string();
      }
  // A document that is no object also ends here, as its text stays empty; the lookup of `usage`
  // below therefore only ever sees an object.
  if (a.text.empty()) {
    const json::Value* stop = doc.is_object() ? doc.find("stop_reason") : nullptr;
    return std::unexpected("the model answered no text (stop reason " +
                           (stop && stop->is_string() ? stop->as_string() : std::string("unknown")) + ")");
  }
  // An empty object stands in for missing usage, so every count below reads 0 and needs no test of
  // its own.
  static const json::Value kNone{json::Object{}};
  const json::Value* usage = doc.find("usage");
  const json::Value& u = usage && usage->is_object() ? *usage : kNone;
  // The cached parts are reported apart from the plain input, so the total is the sum of the
  // three, as in the command-line mechanism.
  a.input_tokens = count_of(u, "input_tokens") + count_of(u, "cache_read_input_tokens") +
                   count_of(u, "cache_creation_input_tokens");
  a.output_tokens = count_of(u, "output_tokens");
  return a;
}

Result<MechanismAnswer, MechanismError> exchange(const Transport& t, const Request& r) {
  const MessagesRequest m = messages_request(*t.preset, t.settings, t.key, t.model, r.system, r.prompt, r.max_tokens);
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = m.url;
  x.headers = m.headers;
  x.body = json::write(m.body);
  auto sent = t.client.send(x);
  if (!sent) {
    // A timeout has a kind of its own and carries no text, just as in cli_call, so callers can
    // treat both mechanisms alike.
    if (sent.error().kind == daemon::HttpFailure::Kind::Timeout) return std::unexpected(MechanismError{MechanismError::Kind::Timeout, {}});
    return std::unexpected(MechanismError{MechanismError::Kind::Other,
                                          redacted("could not reach " + t.route_name + ": " + sent.error().text, t.key)});
  }
  // A body that is not JSON becomes null instead of an error at once, since the status is to be
  // judged first. With status 502 the reason is then "HTTP 502"; with status 200 the call fails as
  // an answer without text.
  auto parsed = json::parse(sent->body);
  const json::Value doc = parsed ? std::move(*parsed) : json::Value(nullptr);
  if (sent->status < 200 || sent->status > 299) {
    std::string reason = "HTTP " + std::to_string(sent->status);
    if (doc.is_object())
      if (const json::Value* e = doc.find("error"); e && e->is_object())
        if (const json::Value* msg = e->find("message"); msg && msg->is_string()) reason = msg->as_string();
    const bool auth = sent->status == 401 || sent->status == 403;
    // The server's own message may repeat what it was sent, so the finished sentence is redacted
    // as a whole. Only 401 and 403 count as sign-in failures.
    return std::unexpected(MechanismError{auth ? MechanismError::Kind::Auth : MechanismError::Kind::Other,
                                          redacted(t.route_name + " answered " + std::to_string(sent->status) + ": " + reason, t.key)});
  }
  auto answer = parse_messages_answer(doc);
  if (!answer) return std::unexpected(MechanismError{MechanismError::Kind::Other, std::move(answer.error().message)});
  // No cost is filled in here, as the reply is read only for its text and token counts.
  MechanismAnswer out;
  out.text = std::move(answer->text);
  out.route = t.route;
  out.input_tokens = answer->input_tokens;
  out.output_tokens = answer->output_tokens;
  return out;
}

Result<Transport> gateway_mechanism(const std::optional<std::string>& project, std::uint64_t timeout_secs,
                                                 const std::string& model) {
  auto c = anthropic_client(project, timeout_secs);
  if (!c) return std::unexpected(std::move(c.error()));
  // The settings start empty and are filled below from the route, so its base address replaces the
  // preset's in messages_request. The address is copied and the headers are moved out, so `c` must
  // not be used for them afterwards.
  Transport t{std::move(c->client), c->route.description, c->route.route, model, c->preset, {}, std::move(c->key)};
  t.settings.base = c->route.base_url;
  t.settings.headers = std::move(c->route.headers);
  return t;
}

}  // namespace rez::sidecall
