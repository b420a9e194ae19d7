/*
 * Turns request headers, and an agent seat when there is one, into a RequestActor, and answers who
 * the caller is. The middleware builds the actor and keeps it installed while the handler runs;
 * caller_is_person_itself then asks the thread's slots, so it needs that scope. request_author
 * takes another path: a process-wide reader behind a lock, given the headers alone.
 */
#include "control/actor/actor.hpp"

#include <mutex>
#include <shared_mutex>

#include "control/auth/auth.hpp"
#include "control/doc_format/doc_format.hpp"

namespace rez::actor {

std::string_view client_kind(std::string_view h) {
  // The view returned on a match is the caller's own, so it lives only as long as the header text.
  if (h == "mcp" || h == "cli" || h == "ui") return h;
  return "unknown";
}

std::optional<std::string> valid_id(std::string_view h) {
  h = auth::trim(h);
  if (h.empty() || h.size() > 64) return std::nullopt;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(h);
}

RequestActor from_request(const http::Headers& h, const AgentSeat* agent, Credential credential) {
  RequestActor a;
  // A seat outranks both the credential argument and x-rez-client.
  a.credential = agent ? Credential::Agent : credential;
  if (agent) {
    a.client = "agent:" + agent->agent;
    a.grant_id = agent->grant_id;
  } else if (auto c = auth::visible_header(h, "x-rez-client")) {
    a.client = std::string(client_kind(*c));
    // A program the service started speaks as a tool, whatever it claims.
    if (a.client == "ui" && credential == Credential::Terminal) a.client = "cli";
  }
  // Decided on the rewritten client name, so a terminal caller saying "ui" keeps no run, work
  // order or format.
  if (a.client == "mcp" || a.client.starts_with("agent:")) {
    if (auto run = auth::visible_header(h, "x-rez-run")) {
      if (auto id = valid_id(*run)) {
        RunContext rc{*id, std::nullopt};
        // A malformed work order drops only itself; a malformed run id drops both.
        if (auto wo = auth::visible_header(h, "x-rez-work-order")) rc.work_order = valid_id(*wo);
        a.run = std::move(rc);
      }
    }
    if (auto f = auth::visible_header(h, "x-rez-doc-format")) a.doc_format = doc_format::parse_flag(*f);
  }
  return a;
}

http::Response middleware(const http::Request& request, const AgentSeat* agent,
                          const std::function<http::Response()>& next) {
  RequestActor a = from_request(request.headers, agent);
  RequestScope scope(&a);
  return next();
}

namespace {

std::shared_mutex g_author_lock;
AuthorReader g_author;

}  // namespace

void set_author_reader(AuthorReader reader) {
  std::unique_lock lock(g_author_lock);
  g_author = std::move(reader);
}

std::string request_author(const http::Headers& headers) {
  // Held while the reader runs, so a reader that called set_author_reader would deadlock.
  std::shared_lock lock(g_author_lock);
  if (!g_author) return "person:cli";
  return g_author(headers);
}

bool person_author(std::string_view author) { return author.starts_with("person:"); }

bool caller_is_person_itself(const http::Headers& headers) {
  if (!caller_is_person()) return false;
  if (current_name() == "ui") return true;
  return !auth::visible_header(headers, "x-rez-agent") && !auth::visible_header(headers, "x-rez-tab");
}

bool usable_agent_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 32 && name[0] >= 'a' && name[0] <= 'z';
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  return ok;
}

}  // namespace rez::actor
