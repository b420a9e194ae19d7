/*
 * Supplies two callbacks to the embedding library: one finds a secret by name in the vault, the
 * other sends a POST and hands back status and body. Both are registered together, once.
 */
#include "kg/kg/graph_hooks.hpp"

#include <chrono>
#include <mutex>

#include "secrets/vault/local_file.hpp"
#include "service/daemon/http_client.hpp"
#include "zid/embed/embed.hpp"

namespace rez::kg {

namespace {

Result<std::string> hooks_read_secret(const std::string& name) {
  auto entries = vault::list_entries(std::nullopt);
  if (!entries) return std::unexpected(entries.error());
  // A global entry of the name before a project's.
  const vault::VaultEntry* found = nullptr;
  for (const auto& e : *entries) {
    if (e.name != name) continue;
    // The first match stands unless it belongs to a project and a global one follows; between two
    // projects' entries the earlier listed wins.
    if (!found || (found->project && !e.project)) found = &e;
  }
  if (!found) return fail("the vault holds no secret named '" + name + "'");
  return vault::reveal_value(*found);
}

Result<embed::HttpReply> hooks_post(const embed::HttpPost& p) {
  auto client = daemon::HttpClient::make(std::chrono::seconds(10), p.timeout, 256u << 20, daemon::TlsSettings{});
  if (!client) return fail("the HTTP client could not be set up");
  auto a = client->send(daemon::HttpExchange{"POST", p.url, p.headers, p.body});
  if (!a) return fail(a.error().text);
  // A partial body is turned into an error here, whereas an HTTP error status is passed on in the
  // reply.
  if (!a->body_whole) return fail("the answer was cut off or over 256 MiB");
  return embed::HttpReply{a->status, std::move(a->body)};
}

}  // namespace

void install_graph_hooks() {
  static std::once_flag once;
  std::call_once(once, [] { embed::set_host_hooks(embed::HostHooks{&hooks_read_secret, &hooks_post}); });
}

}  // namespace rez::kg
