/*
 * Answers two scan requests, one for the project's own working folder and one for a web page. Both
 * handlers build a proposals array, pass it to record_proposals only when the body asks for
 * recording, and answer with the proposals and the number recorded. Reading or scanning comes
 * before recording, so a failed scan writes nothing. Each body type describes its own JSON form
 * through json_record, and router ties the handlers to their paths.
 */
#include "providers/scan/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "providers/scan/page_scan.hpp"
#include "providers/scan/record.hpp"
#include "providers/scan/scan_folder.hpp"
#include "repo/resolve/targets.hpp"
#include "repo/worktrees/registry.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::scan {
namespace {

using Reply = Result<json::Value, api::Failure>;

// A missing thing answers 404, anything else 400.
api::Failure by_text(std::string text) {
  // The status hangs on the wording of the message, so rewording an error elsewhere can turn a 404
  // into a 400. The search is case-sensitive, hence two spellings; the second is the system's own
  // text for a file that does not exist. It must run before text is moved from below.
  const bool missing = text.find("no such") != std::string::npos || text.find("No such file") != std::string::npos;
  return api::error_body(missing ? 404 : 400, std::move(text));
}

// Scans the folder the project resolves to, taking the selected worktree into account, and
// reshapes the findings into proposals.
Reply scan_repo_route(api::Context& cx, const ScanRepoBody& b, const api::Project& p) {
  const std::filesystem::path root = cx.state().root;
  auto project = project_reads::get(root, p.id);
  if (!project) return std::unexpected(by_text(std::move(project.error().message)));
  auto choice = resolve::WorktreeChoice::none();
  // Both the registry and a selection in it are optional; without either, the choice stays none().
  if (cx.state().worktrees)
    if (auto selected = cx.state().worktrees->selected(p.id)) choice = resolve::WorktreeChoice::selected(*selected);
  auto folder = resolve::target_working_dir(project->meta, choice);
  if (!folder) return std::unexpected(api::error_body(400, "no usable folder to scan: " + folder.error().message));
  const json::Value found = scan_folder(folder->folder).to_json();
  json::Array proposals;
  // Each finding's evidence becomes the proposal's why, the name record_proposals looks for first.
  // A key the finding lacks becomes an empty string, so every proposal has the same three keys.
  if (const json::Value* t = found.find("technologies"); t && t->get_array())
    for (const auto& f : *t->get_array()) {
      json::Object o;
      for (const char* key : {"layer", "choice"})
        o.push_back(key, f.find(key) ? *f.find(key) : json::Value(""));
      o.push_back("why", f.find("evidence") ? *f.find("evidence") : json::Value(""));
      proposals.push_back(json::Value(std::move(o)));
    }
  std::uint64_t recorded = 0;
  if (b.record) {
    // The array is passed without a move because the answer below still needs it.
    auto written = record_proposals(root, p.id, json::Value(proposals));
    if (!written) return std::unexpected(by_text(std::move(written.error().message)));
    recorded = *written;
  }
  // The fallbacks keep all four keys in the answer, in this order, even when the scan has no
  // commands or summary.
  json::Object o;
  o.push_back("proposals", std::move(proposals));
  o.push_back("commands", found.find("commands") ? *found.find("commands") : json::Value(json::Object{}));
  o.push_back("summary", found.find("summary") ? *found.find("summary") : json::Value(nullptr));
  o.push_back("recorded", recorded);
  return json::Value(std::move(o));
}

// The page is fetched first; the project is looked at only to record.
Reply scan_url_route(api::Context& cx, const ScanUrlBody& b, const api::Param<"id">& id) {
  auto found = scan_page(b.url);
  // The page scan chooses its own status, so by_text is not used here.
  if (!found) return std::unexpected(api::error_body(found.error().status, std::move(found.error().message)));
  json::Value proposals = proposals_json(*found);
  std::uint64_t recorded = 0;
  if (b.record) {
    // The id is first used here, so without record an unknown project goes unnoticed.
    auto written = record_proposals(cx.state().root, id.value, proposals);
    if (!written) return std::unexpected(by_text(std::move(written.error().message)));
    recorded = *written;
  }
  json::Object o;
  o.push_back("proposals", std::move(proposals));
  o.push_back("recorded", recorded);
  return json::Value(std::move(o));
}

}  // namespace

// url has no default and must be given, while record may be left out. The static is built on the
// first call and shared by later ones, so the returned reference stays valid.
const json::Record<ScanUrlBody>& ScanUrlBody::json_record() {
  static const auto r = json::record<ScanUrlBody>("ScanUrlBody", json::field("url", &ScanUrlBody::url),
                                                  json::field("record", &ScanUrlBody::record).defaulted());
  return r;
}

// The only field has a default, so "{}" is a full body and means scan without recording.
const json::Record<ScanRepoBody>& ScanRepoBody::json_record() {
  static const auto r =
      json::record<ScanRepoBody>("ScanRepoBody", json::field("record", &ScanRepoBody::record).defaulted());
  return r;
}

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/scan/repo", &scan_repo_route);
  routes.post("/api/projects/:id/scan/url", &scan_url_route);
}

}  // namespace rez::scan

REZ_JSON_RECORD(rez::scan::ScanRepoBody);
REZ_JSON_RECORD(rez::scan::ScanUrlBody);
