/*
 * Opens a shell terminal for a request and answers with its ids, folder and any grant. The request
 * passes through checks of the place, the caller's grant and the project folder before anything is
 * created. A caller with a grant then gets a narrower one, minted before the spawn because the
 * shell's environment carries it, and attached to the pane after the spawn. From the minting on,
 * each failure has to take back what was already made.
 */
#include "seats/seats/panes.hpp"

#include "governance/agent_grants/store.hpp"
#include "governance/seat_grants/seat_grants.hpp"
#include "seats/seats/start.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "governance/grants/grants.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/router/router.hpp"
#include "control/state/state.hpp"
#include "service/paths/spawn.hpp"
#include "terminals/pty/pty.hpp"
#include "project/project_store/handler_steps.hpp"

namespace rez::seats {
namespace {

http::Response fail_panes(std::uint16_t status, std::string sentence) {
  return api::error_response(api::ApiError{status, std::move(sentence)});
}

// Folds an absent and a blank value into one case, so callers test once: " p1 " gives "p1", and "
// " gives nothing.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

const json::Record<PaneBody>& PaneBody::json_record() {
  using B = PaneBody;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r = json::record<B>("PaneBody", json::field("place", &B::place),
                                        json::field("projectId", &B::project_id),
                                        json::field("targetPaneId", &B::target_pane_id),
                                        json::field("label", &B::label));
  return r;
}

http::Response open_pane(api::Context& cx, const PaneBody& body) {
  if (body.place) {
    const std::string place(text::trim(*body.place));
    // A blank place passes like an absent one. A valid value has no effect further down.
    if (!place.empty() && place != "tab" && place != "right" && place != "down")
      return fail_panes(400, "place '" + place +
                           "' is not one of: tab, right, down (accepted and ignored: a seat is shown where the window "
                           "puts it)");
  }
  const auto project = trimmed(body.project_id);

  // The grant the request was admitted on, if any: the pane's child grant is
  // narrowed from it.
  std::optional<std::string> grant_id;
  // Stays empty when the request has no seat or its seat is not an agent. No child grant is minted
  // then, and the terminal gets the shell profile.
  if (const auto& seat = cx.call().seat)
    if (const auto* agent = std::get_if<gate::Agent>(&*seat)) grant_id = agent->grant_id;
  std::optional<agent_grants::AgentGrant> parent;
  if (grant_id) {
    auto basis = grants::resolve_grant(std::nullopt, grant_id, project);
    if (!basis) return fail_panes(403, basis.error().message);
    if (*basis) parent = (*basis)->grant;
  }

  // Without a project the shell opens in the service's root folder.
  std::string cwd = cx.state().root.string();
  if (project) {
    auto dir = api::project_workdir(cx.state().root, *project, false);
    if (!dir) return api::error_response(dir.error());
    cwd = dir->string();
  }
  auto env = agent_environment(project, std::nullopt, std::nullopt);

  std::optional<seat_grants::SeatGrant> child;
  if (parent) {
    auto minted = seat_grants::mint_for_pane(*parent, std::nullopt, project);
    if (!minted) return fail_panes(403, minted.error().message);
    seat_grants::grant_env(env, *minted);
    child = std::move(*minted);
  }

  // One id names both the pane and its terminal, which is why the answer repeats it and the exit
  // watch can revoke by it.
  const std::string pane_id = "pane-" + machine_token::random_hex(4);
  pty::SpawnSpec spec;
  spec.cwd = cwd;
  spec.project_id = project;
  if (!parent) spec.profile = "shell";
  spec.slot = "dock";
  spec.cols = 120;
  spec.rows = 36;
  spec.env = std::move(env);
  auto started = pty::spawn_terminal(pane_id, std::move(spec), false);
  if (!started) {
    // The grant was minted for a shell that never came up, so it is revoked before the error is
    // returned.
    if (child) seat_grants::revoke_unstarted(*child);
    return fail_panes(502, started.error());
  }

  json::Object pane;
  pane.push_back("pane_id", pane_id);
  pane.push_back("terminal_id", pane_id);
  pane.push_back("label", body.label ? json::Value(*body.label) : json::Value(nullptr));
  pane.push_back("cwd", cwd);
  json::Object o;
  o.push_back("pane", json::Value(std::move(pane)));
  o.push_back("cwd", cwd);
  if (child) {
    // Runs once the terminal exists. If recording fails, the terminal is closed as well as the
    // grant revoked, since its shell already holds that grant in its environment.
    if (auto recorded = agent_grants::attach_pane(child->grant.id, pane_id); !recorded) {
      pty::close_terminal(pane_id);
      seat_grants::revoke_unstarted(*child);
      return fail_panes(502, "could not record the shell's grant: " + recorded.error().message);
    }
    o.push_back("grant", seat_grants::grant_json(*child));
    // However the pane's terminal ends, its grant goes with it; the exit
    // thread only hands the revocation over.
    (void)pty::watch_exit(pane_id, [pane_id](std::int32_t) {
      // The id is captured by value in both lambdas because they run after this request has
      // returned.
      paths::post_blocking([pane_id] { seat_grants::revoke_closed_pane(pane_id); });
    });
  }
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

}  // namespace rez::seats

REZ_JSON_RECORD(rez::seats::PaneBody);
