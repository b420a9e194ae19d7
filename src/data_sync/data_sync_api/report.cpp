#include "data_sync/data_sync_api/report.hpp"

#include <algorithm>
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "data_sync/selection/selection.hpp"
#include "data_sync/settings/settings.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/conflicts/records.hpp"
#include "sync/device_key/device_key.hpp"
#include "sync/git/git.hpp"
#include "sync/keys/keys.hpp"
#include "sync/schedule/schedule.hpp"
#include "sync/targets/targets.hpp"

namespace rez::data_sync_api {

// One folder of numbered bundles this machine follows ("sync.follows").
struct Follow {
  std::string folder;
  std::uint64_t done = 0;
  std::string status;
  std::string checkedAt;
  static const json::Record<Follow>& json_record();
};

const json::Record<Follow>& Follow::json_record() {
  static const auto r = json::record<Follow>("Follow", json::field("folder", &Follow::folder),
                                             json::field("done", &Follow::done), json::field("status", &Follow::status),
                                             json::field("checkedAt", &Follow::checkedAt));
  return r;
}

}  // namespace rez::data_sync_api

REZ_JSON_RECORD(rez::data_sync_api::Follow);

namespace rez::data_sync_api {

namespace fs = std::filesystem;

namespace {

const json::Value kReportNull(nullptr);

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : kReportNull; }

Refused persons(std::string_view what) {
  return {403, std::string(what) + " is the person's to decide: do it from the window (Settings → Sync)"};
}

bool has_store_file(const fs::path& root) {
  std::error_code ec;
  return fs::is_regular_file(root / ".rez" / "rez.sqlite", ec);
}

// The projects of the root that are data repositories of sync: folders
// with rez.json, by name.
std::vector<std::string> v2_projects(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& name : data_sync::read_dir_sorted(root)) {
    std::error_code ec;
    if (store::is_valid_slug(name) && fs::is_regular_file(root / name / "rez.json", ec)) out.push_back(name);
  }
  return out;
}

json::Value git_probe() {
  json::Object o;
  auto v = sync::git::version();
  if (v) {
    o.push_back("ok", true);
    o.push_back("version", std::to_string(v->first) + "." + std::to_string(v->second));
  } else {
    o.push_back("ok", false);
    o.push_back("error", v.error().message);
    o.push_back("class", std::string(sync::git::kind_name(v.error().kind)));
  }
  return json::Value(std::move(o));
}

json::Value device_json(store::store_db::StoreDb& db) {
  auto id = store::machine::device_id(db);
  if (!id) return kReportNull;
  json::Value key = kReportNull;
  if (auto pub = store::store_db::get_setting(db, "device_public"); pub && *pub)
    if (auto parsed = keys::parse_public_text(**pub); parsed && keys::device_id(*parsed) == *id) key = **pub;
  return json::Value(json::Object{{"id", *id}, {"publicKey", std::move(key)}});
}

}  // namespace

std::optional<Refused> require_window_client(std::string_view actor, std::string_view what) {
  if (actor == "ui") return std::nullopt;
  return persons(what);
}

std::optional<Refused> person_only(bool person, std::string_view what) {
  if (person) return std::nullopt;
  return persons(what);
}

std::optional<Refused> require_v2_project(const fs::path& root, std::string_view id) {
  std::error_code ec;
  if (store::is_valid_slug(id) && fs::is_regular_file(root / std::string(id) / "rez.json", ec)) return std::nullopt;
  return Refused{404, "no layout v2 project " + std::string(id) + ": only those are data repos"};
}

std::string clean_reason(std::string_view reason) {
  std::string out;
  for (char c : reason) {
    if (out.size() == 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

json::Value checkpoint_answer(const std::string& project, const data_sync::CheckpointOutcome& outcome) {
  json::Object o;
  o.push_back("project", project);
  std::optional<std::string> skipped = outcome.skipped;
  if (outcome.busy && !skipped) skipped = "Locked";
  if (!outcome.commits.empty()) skipped.reset();
  o.push_back("skipped", opt(skipped));
  json::Array commits;
  for (const auto& c : outcome.commits) {
    json::Object e;
    e.push_back("sha", c.id);
    e.push_back("actor", c.actor);
    e.push_back("run", opt(c.run));
    e.push_back("workOrder", opt(c.work_order));
    e.push_back("files", c.files);
    e.push_back("subject", c.subject);
    commits.push_back(json::Value(std::move(e)));
  }
  o.push_back("commits", json::Value(std::move(commits)));
  json::Array left;
  for (const auto& p : outcome.nested) left.push_back(p);
  o.push_back("leftOut", json::Value(std::move(left)));
  return json::Value(std::move(o));
}

json::Value sync_now_answer(const std::string& project, const std::vector<data_sync::SyncStatus>& results) {
  std::string summary;
  std::uint64_t failed = 0;
  json::Array list;
  for (const auto& s : results) {
    if (!summary.empty()) summary += "; ";
    summary += s.message;
    if (s.state != "ok" && s.state != "unchanged") ++failed;
    json::Object e;
    e.push_back("target", s.target);
    e.push_back("project", s.project);
    e.push_back("at", s.at);
    e.push_back("state", s.state);
    e.push_back("summary", s.message);
    e.push_back("pushed", s.pushed);
    e.push_back("class", opt(s.code));
    list.push_back(json::Value(std::move(e)));
  }
  json::Object o;
  o.push_back("project", project);
  o.push_back("summary", summary);
  o.push_back("failed", failed);
  o.push_back("results", json::Value(std::move(list)));
  return json::Value(std::move(o));
}

Result<Device, std::string> ensure_device(store::store_db::StoreDb& db) {
  const fs::path file = device_key::default_path();
  auto key = device_key::load_or_make_file(file);
  if (!key) return std::unexpected(key.error().message);
  Device d;
  d.id = keys::device_id(key->public_key);
  d.kept_in = file.string();
  auto changed = store::machine::set_device_identity(db, d.id, keys::public_text(key->public_key));
  if (!changed) return std::unexpected(store::store_db::error_display(changed.error()));
  d.id_changed = *changed;
  return d;
}

json::Value enable_answer(const data_sync::InitReport& report, double seconds, const Device& device) {
  json::Object o;
  o.push_back("enabled", true);
  o.push_back("projects", static_cast<std::uint64_t>(report.projects));
  o.push_back("initialized", static_cast<std::uint64_t>(report.initialized));
  json::Array skipped;
  for (const auto& [project, why] : report.skipped) {
    json::Object s;
    s.push_back("project", project);
    s.push_back("why", "Some(" + why + ")");
    skipped.push_back(json::Value(std::move(s)));
  }
  o.push_back("skipped", json::Value(std::move(skipped)));
  json::Array failed;
  for (const auto& [project, error] : report.failed) {
    json::Object f;
    f.push_back("project", project);
    f.push_back("error", error);
    failed.push_back(json::Value(std::move(f)));
  }
  o.push_back("failed", json::Value(std::move(failed)));
  o.push_back("seconds", seconds);
  o.push_back("device", json::Value(json::Object{{"id", device.id},
                                                 {"keptIn", device.kept_in},
                                                 {"idChanged", device.id_changed},
                                                 {"restartNeeded", device.id_changed}}));
  return json::Value(std::move(o));
}

json::Value schedule_json(const fs::path& root) {
  if (!has_store_file(root)) return kReportNull;
  auto reg = store::open_cached(root);
  if (!reg) return kReportNull;
  auto text = store::store_db::get_setting(*(*reg)->machine_db, "sync.schedule");
  return json::to_value(schedule::config_from_setting(text ? *text : std::nullopt));
}

json::Value targets_json(const fs::path& root) {
  if (!has_store_file(root)) return json::Value(json::Array{});
  auto reg = store::open_cached(root);
  if (!reg) return json::Value(json::Array{});
  json::Value summary = data_sync::started() ? data_sync::overview() : kReportNull;
  const json::Value* lines = summary.is_object() ? summary.as_object().find("targets") : nullptr;
  json::Array out;
  for (const auto& t : sync::targets::load_sync_targets(*(*reg)->machine_db)) {
    json::Object e;
    e.push_back("id", t.id);
    e.push_back("kind", t.kind);
    e.push_back("name", t.name);
    e.push_back("location", t.location);
    e.push_back("enabled", t.enabled);
    e.push_back("autoPull", t.autoPull);
    e.push_back("layout", opt(t.layout));
    const auto ssh = t.ssh.value_or(sync::gitremote::SshOptions{});
    e.push_back("ssh", json::to_value(ssh));
    e.push_back("seen", static_cast<std::uint64_t>(t.seen.size()));
    const json::Object* mine = nullptr;
    if (lines && lines->is_array())
      for (const auto& l : lines->as_array())
        if (const json::Value* id = l.as_object().find("id"); id && id->is_string() && id->as_string() == t.id)
          mine = &l.as_object();
    auto from = [&](const char* key, json::Value fallback) {
      if (mine)
        if (const json::Value* v = mine->find(key)) return *v;
      return fallback;
    };
    e.push_back("state", from("state", json::Value(t.enabled ? "never" : "off")));
    e.push_back("lastOkAt", from("lastOkAt", kReportNull));
    e.push_back("error", from("error", kReportNull));
    e.push_back("class", from("class", kReportNull));
    e.push_back("waiting", from("waiting", json::Value(std::uint64_t{0})));
    out.push_back(json::Value(std::move(e)));
  }
  return json::Value(std::move(out));
}

json::Value follows_json(const fs::path& root) {
  json::Array out;
  if (!has_store_file(root)) return json::Value(std::move(out));
  auto reg = store::open_cached(root);
  if (!reg) return json::Value(std::move(out));
  auto text = store::store_db::get_setting(*(*reg)->machine_db, "sync.follows");
  if (!text || !*text) return json::Value(std::move(out));
  auto v = json::parse(**text);
  if (!v || !v->is_array()) return json::Value(std::move(out));
  for (const auto& f : v->as_array()) {
    auto follow = json::from_value<Follow>(f);
    if (!follow) return json::Value(json::Array{});
    out.push_back(json::to_value(*follow));
  }
  return json::Value(std::move(out));
}

json::Value trusted_json(const fs::path& root) {
  json::Array out;
  if (!has_store_file(root)) return json::Value(std::move(out));
  auto reg = store::open_cached(root);
  if (!reg) return json::Value(std::move(out));
  store::store_db::StoreDb& db = *(*reg)->machine_db;
  json::Object names;
  if (auto text = store::store_db::get_setting(db, "sync.trust.names"); text && *text)
    if (auto v = json::parse(**text); v && v->is_object()) names = v->as_object();
  auto rows = store::store_db::list_trust(db);
  if (!rows) return json::Value(std::move(out));
  for (const auto& r : *rows) {
    std::string name;
    if (const json::Value* n = names.find(r.peer); n && n->is_string()) name = n->as_string();
    std::string fingerprint;
    if (auto key = keys::parse_public_text(r.public_key)) fingerprint = bundle::key_fingerprint(*key);
    json::Object e;
    e.push_back("peer", r.peer);
    e.push_back("name", name);
    e.push_back("publicKey", r.public_key);
    e.push_back("fingerprint", fingerprint);
    e.push_back("role", opt(r.role));
    out.push_back(json::Value(std::move(e)));
  }
  return json::Value(std::move(out));
}

json::Value status_report(const fs::path& root) {
  const bool engine = data_sync::started();
  const bool store_file = has_store_file(root);
  store::RegistryPtr reg;
  if (store_file)
    if (auto r = store::open_cached(root)) reg = *r;
  data_sync::Selection selection;
  if (reg) selection = data_sync::read_selection(*reg->machine_db);

  json::Object o;
  o.push_back("enabled", engine && data_sync::enabled());
  o.push_back("root", root.string());
  o.push_back("git", git_probe());
  o.push_back("device", reg ? device_json(*reg->machine_db) : kReportNull);
  json::Value person = kReportNull;
  if (engine && store_file)
    if (auto a = data_sync::person_name()) person = a->person;
  o.push_back("person", std::move(person));
  o.push_back("driver", engine ? json::Value(json::Object{{"program", data_sync::merge_driver_path().string()},
                                                          {"found", data_sync::merge_driver_found()}})
                               : kReportNull);
  json::Array waiting;
  if (engine)
    for (const auto& p : data_sync::pending_projects()) waiting.push_back(p);
  o.push_back("waiting", json::Value(std::move(waiting)));
  json::Array projects;
  std::uint64_t open_total = 0;
  for (const auto& id : v2_projects(root)) {
    json::Value state = data_sync::to_json(engine ? data_sync::status(id) : data_sync::ProjectSyncStatus{});
    json::Object e = state.is_object() ? state.as_object() : json::Object{};
    const fs::path folder = root / id;
    std::error_code ec;
    sync::conflict::FolderFiles files(folder);
    const std::uint64_t open = sync::conflict::count_open(files);
    open_total += open;
    e.push_back("id", id);
    e.push_back("repo", fs::exists(folder / ".git", ec));
    e.push_back("conflictsOpen", open);
    e.push_back("included", data_sync::included(selection, id));
    e.push_back("excluded", data_sync::is_excluded(selection, id));
    e.push_back("private", data_sync::is_private(selection, id));
    e.push_back("remote", kReportNull);
    projects.push_back(json::Value(std::move(e)));
  }
  o.push_back("projects", json::Value(std::move(projects)));
  o.push_back("conflictsOpen", open_total);
  o.push_back("targets", targets_json(root));
  o.push_back("schedule", schedule_json(root));
  o.push_back("summary", engine ? data_sync::overview() : kReportNull);
  o.push_back("guard", engine ? data_sync::guard_json() : json::Value(json::Array{}));
  return json::Value(std::move(o));
}

}  // namespace rez::data_sync_api
