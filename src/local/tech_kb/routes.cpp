/*
 * Serves the knowledge base's list, save and remove, and three project routes that propose
 * technologies: from a folder, from a repository address and from the wizard's answers. Each
 * handler checks its input first, does the work in the tech_kb and scan code, and turns a failure
 * into an API error body. The project routes share one last step, recorded_of(), which writes the
 * proposals to the project when the caller asked for that. No state is kept here; what lasts is in
 * the user's file and in the project.
 */
#include "local/tech_kb/routes.hpp"

#include <algorithm>
#include <variant>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "local/tech_kb/tech_kb.hpp"
#include "local/tech_kb/wizard.hpp"
#include "project/changelog/changelog.hpp"
#include "app_scan/redact/redact.hpp"
#include "net/net_guard/net_guard.hpp"
#include "control/state/state.hpp"
#include "providers/scan/record.hpp"
#include "providers/scan/scan_folder.hpp"
#include "repo/git/runner.hpp"
#include "service/daemon/daemon.hpp"

namespace rez::tech_kb {

// POST …/scan/folder and …/scan/repo-url.
struct ScanFolderBody {
  std::string path;
  // Left out of the body, this stays false and the scan is answered without writing to the
  // project.
  bool record = false;
  static const json::Record<ScanFolderBody>& json_record();
};
struct ScanRepoUrlBody {
  std::string url;
  bool record = false;
  static const json::Record<ScanRepoUrlBody>& json_record();
};

// The wizard's answer: the proposals and how many landed.
struct WizardAnswer {
  std::vector<Proposal> proposals;
  // Stays 0 when the caller did not ask to record, so the answer has the same shape either way.
  std::uint64_t recorded = 0;
  static const json::Record<WizardAnswer>& json_record();
};

// The list route's filters.
struct ListQuery {
  // An absent filter lets every entry through; those given must all match.
  std::optional<std::string> q, tag, layer;
  static constexpr bool kQuery = true;
  static const json::Record<ListQuery>& json_record();
};

namespace {

using Reply = Result<json::Value, api::Failure>;

Reply list_route(api::Context&, const ListQuery& q) {
  Loaded all = load();
  json::Array entries;
  // Moves the entries out of `all` but leaves its warnings, which are read further down.
  for (const auto& e : filter(std::move(all.entries), q.q, q.tag, q.layer)) entries.push_back(json::to_value(e));
  json::Object o;
  o.push_back("entries", std::move(entries));
  o.push_back("userPath", user_path().string());
  // The warnings are joined into one string, so two of them read "first; second"; with none the
  // field is null and not an empty string.
  o.push_back("warning", all.warnings.empty() ? json::Value(nullptr) : json::Value(text::join(all.warnings, "; ")));
  return json::Value(std::move(o));
}

// Answers the entry as it was stored, which can differ from what was sent: an old id comes back as
// the current one, and `builtin` is false.
Reply upsert_route(api::Context&, const TechKbEntry& e) {
  auto saved = upsert_user_entry(e);
  if (!saved) return std::unexpected(api::error_body(400, saved.error().message));
  return json::to_value(*saved);
}

Reply remove_route(api::Context&, const api::Param<"techId">& id) {
  // An unknown id and a bundled entry without an override are both a 400; the sentence tells them
  // apart.
  if (auto ok = remove_user_entry(id.value); !ok) return std::unexpected(api::error_body(400, ok.error().message));
  json::Object o;
  o.push_back("removed", true);
  return json::Value(std::move(o));
}

// The proposals landed as the project's technology choices when asked; the
// number written.
Result<std::uint64_t, api::Failure> recorded_of(bool record, const api::Context& cx, std::string_view project_id,
                                                const json::Value& proposals) {
  // Not being asked is a success with 0 written, so callers can pass the flag straight through.
  if (!record) return 0;
  auto written = scan::record_proposals(cx.state().root, project_id, proposals);
  if (!written) return std::unexpected(api::error_body(400, written.error().message));
  return *written;
}

// The summary of a folder's README head: credentials are masked before it
// is answered.
json::Value scan_summary(const json::Value& summary) {
  // A summary that is missing or is not text answers null.
  const std::string* text = summary.get_string();
  if (!text) return nullptr;
  return redact::mask_secrets(*text).text;
}

// The folders of this program's own data and configuration: never scanned.
std::optional<std::filesystem::path> own_folder_holding(const std::filesystem::path& canonical) {
  std::vector<std::filesystem::path> own = {paths::rez_data_dir(), paths::rez_config_dir()};
  if (auto d = daemon::written_data_dir()) own.push_back(*d);
  for (const auto& f : own) {
    std::error_code ec;
    // The weak form is used because one of these folders may not exist yet. Links are resolved on
    // this side as they already are in `canonical`, otherwise the same folder could look like two.
    const auto c = std::filesystem::weakly_canonical(f, ec);
    // An empty path has no parts, so it would count as the start of every folder and refuse them
    // all.
    if (ec || c.empty()) continue;
    // Compares whole path parts and not characters: a folder /a/rez holds /a/rez and /a/rez/logs,
    // but not /a/rez-old. Reaching the end of `c` means that all of its parts matched.
    auto [a, b] = std::mismatch(c.begin(), c.end(), canonical.begin(), canonical.end());
    if (a == c.end()) return c;
  }
  return std::nullopt;
}

Reply scan_folder_route(api::Context& cx, const ScanFolderBody& b, const api::Project& p) {
  // Must come first: the check that follows compares path parts and needs the canonical form, not
  // what was typed.
  auto folder = resolve_folder_path(b.path);
  if (!folder) return std::unexpected(api::error_body(400, folder.error().message));
  if (own_folder_holding(*folder))
    return std::unexpected(api::error_body(400, "'" + std::string(text::trim(b.path)) +
                                                    "' is inside this program's own data or configuration folder: it "
                                                    "is not scanned"));
  const json::Value found = scan::scan_folder(*folder).to_json();
  // A scan without technologies gives an empty list, so recorded_of() and the answer both get an
  // array.
  const json::Value proposals = found.find("technologies") ? *found.find("technologies") : json::Value(json::Array{});
  // Recorded before the answer is built: if the write fails, the caller gets that failure and not
  // the proposals.
  auto recorded = recorded_of(b.record, cx, p.id, proposals);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  json::Object o;
  // This is the resolved folder, so a typed ~/ or a link shows here as the real path.
  o.push_back("path", folder->string());
  o.push_back("proposals", proposals);
  o.push_back("commands", found.find("commands") ? *found.find("commands") : json::Value(json::Object{}));
  o.push_back("summary", found.find("summary") ? scan_summary(*found.find("summary")) : json::Value(nullptr));
  o.push_back("recorded", *recorded);
  return json::Value(std::move(o));
}

Reply scan_repo_url_route(api::Context& cx, const ScanRepoUrlBody& b, const api::Project& p) {
  const std::string url(text::trim(b.url));
  // Plain http is refused here by name, although scan_repo_url() has a branch for it.
  if (!git::safe_clone_url(url) || url.starts_with("http://"))
    return std::unexpected(api::error_body(400, std::string(git::kUnsafeCloneUrl)));
  auto hp = url_host_port(url);
  if (!hp) return std::unexpected(api::error_body(400, hp.error().message));
  // The host is looked up here and has to be a public address. The result is handed on to the
  // clone, so that an https clone connects to the address that was checked and does not depend on
  // a second lookup.
  auto checked = net_guard::resolve_public(hp->host, hp->port);
  if (!checked)
    return std::unexpected(
        api::error_body(400, "the scanner reads a stranger's repo, not this machine: " + checked.error().message));
  // url_host_port() gives an IPv6 host without its brackets. They are put back because the pinned
  // text separates host, port and address with colons, and the colons of an IPv6 address would run
  // into those.
  const std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  const std::string address =
      checked->address.v6 ? "[" + checked->text() + "]" : checked->text();
  // The clone gets 60 seconds. The last argument reads host:port:address, for example a host name,
  // then 443, then the address found above.
  auto scanned = scan_repo_url(url, 60, host + ":" + std::to_string(hp->port) + ":" + address);
  if (!scanned) return std::unexpected(api::error_body(scanned.error()));
  const json::Value proposals =
      scanned->find("technologies") ? *scanned->find("technologies") : json::Value(json::Array{});
  auto recorded = recorded_of(b.record, cx, p.id, proposals);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  json::Object o;
  o.push_back("proposals", proposals);
  o.push_back("recorded", *recorded);
  return json::Value(std::move(o));
}

// The sentence a failure carries, whatever its form.
std::string failure_sentence(const api::Failure& f) {
  struct Visit {
    std::string operator()(const api::ApiError& e) const { return e.message; }
    std::string operator()(const api::CodedApiError& e) const { return e.message; }
    // A refusal has no message field, so the sentence is taken from `error` in its body, with a
    // general one when that is missing or not text.
    std::string operator()(const api::Refusal& r) const {
      const json::Value body(r.body);
      const json::Value* e = body.find("error");
      return e && e->is_string() ? e->as_string() : std::string("the project cannot be read");
    }
  };
  return std::visit(Visit{}, f.form());
}

// The answers are checked before the project is read; a project that does
// not exist or cannot be read is a refusal of the request like a bad answer.
Result<WizardAnswer, api::Failure> wizard_route(api::Context& cx, const WizardBody& b, const api::Param<"id">& id) {
  if (auto ok = validate_wizard(b); !ok) return std::unexpected(api::error_body(400, ok.error().message));
  // The project is resolved by hand here, where the scan routes receive it ready as a parameter.
  // That is what lets the answers be checked first and a missing project become a 400.
  auto project = api::Project::resolve(cx, id.value);
  if (!project) return std::unexpected(api::error_body(400, failure_sentence(project.error())));
  const api::Project& p = *project;
  WizardAnswer out;
  // Works on the merged entries, so a user's override counts here as it does in the list; warnings
  // from the load are not part of this answer.
  out.proposals = resolve_wizard(b, load().entries);
  if (b.record) {
    auto recorded = recorded_of(true, cx, p.id, json::to_value(out.proposals));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    out.recorded = *recorded;
  }
  // Every run is noted, landed or not; a note that cannot be written does
  // not undo the answer.
  (void)changelog::append(cx.state().root, p.id, "tech_wizard_resolve", json::Object{{"recorded", out.recorded}});
  return out;
}

}  // namespace

const json::Record<WizardAnswer>& WizardAnswer::json_record() {
  static const auto r = json::record<WizardAnswer>("TechWizardAnswer", json::field("proposals", &WizardAnswer::proposals),
                                                   json::field("recorded", &WizardAnswer::recorded));
  return r;
}

const json::Record<ScanFolderBody>& ScanFolderBody::json_record() {
  // `path` has to be in the body; `record` is marked as defaulted and may be left out.
  static const auto r = json::record<ScanFolderBody>("ScanFolderBody", json::field("path", &ScanFolderBody::path),
                                                     json::field("record", &ScanFolderBody::record).defaulted());
  return r;
}

const json::Record<ScanRepoUrlBody>& ScanRepoUrlBody::json_record() {
  static const auto r = json::record<ScanRepoUrlBody>("ScanRepoUrlBody", json::field("url", &ScanRepoUrlBody::url),
                                                      json::field("record", &ScanRepoUrlBody::record).defaulted());
  return r;
}

const json::Record<ListQuery>& ListQuery::json_record() {
  static const auto r = json::record<ListQuery>("TechKbQuery", json::field("q", &ListQuery::q),
                                                json::field("tag", &ListQuery::tag),
                                                json::field("layer", &ListQuery::layer));
  return r;
}

void router(api::Routes& routes) {
  routes.get("/api/tech-kb", &list_route);
  routes.post("/api/tech-kb", &upsert_route);
  routes.del("/api/tech-kb/:techId", &remove_route);
  routes.post("/api/projects/:id/scan/folder", &scan_folder_route);
  routes.post("/api/projects/:id/scan/repo-url", &scan_repo_url_route);
  // Takes the raw `:id`, unlike the two scan routes above it.
  routes.post("/api/projects/:id/tech-wizard", &wizard_route);
}

}  // namespace rez::tech_kb

// The list's filters come from the query string, so this type is registered with a different macro
// from the JSON records below.
REZ_QUERY_RECORD(rez::tech_kb::ListQuery);
REZ_JSON_RECORD(rez::tech_kb::ScanFolderBody);
REZ_JSON_RECORD(rez::tech_kb::WizardAnswer);
REZ_JSON_RECORD(rez::tech_kb::ScanRepoUrlBody);
