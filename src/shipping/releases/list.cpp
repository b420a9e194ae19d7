/*
 * Builds the releases answer in one pass: the records are read and sorted, the server's links are
 * worked out once, the pipeline document is looked up, and then each record's stored file rows
 * give way to rows with links. Trouble with the pipeline document or the device lister leaves that
 * part null or empty, while a failed read of the records, other than a missing collection, fails
 * the whole call. The two function pointers are shared by the whole process and read on each call,
 * so a newly set one counts from the next list on.
 */
#include "shipping/releases/list.hpp"

#include <algorithm>
#include <atomic>

#include "base/json/record.hpp"
#include "pipeline/spec/patch.hpp"
#include "pipeline/spec/spec.hpp"
#include "project/collections/list.hpp"
#include "project/project_store/project.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::releases {

namespace fs = std::filesystem;

const json::Record<Hosted>& Hosted::json_record() {
  // Built once, on the first call; the static keeps the returned reference valid for the rest of
  // the program.
  static const auto r = json::record<Hosted>("Hosted", json::field("channel", &Hosted::channel),
                                             json::field("url", &Hosted::url), json::field("path", &Hosted::path).skip_if_empty(),
                                             json::field("at", &Hosted::at));
  return r;
}

const json::Record<ArtifactRow>& ArtifactRow::json_record() {
  static const auto r = json::record<ArtifactRow>(
      "ArtifactRow", json::field("name", &ArtifactRow::name), json::field("kind", &ArtifactRow::kind),
      json::field("arch", &ArtifactRow::arch).skip_if_empty(), json::field("size", &ArtifactRow::size),
      json::field("sha256", &ArtifactRow::sha256), json::field("hostedAt", &ArtifactRow::hostedAt));
  return r;
}

namespace {

// Null means not set. Atomic because a setter may run on one thread while a list is being built on
// another.
std::atomic<ServerLinksReader> g_links{nullptr};
std::atomic<DeviceLister> g_devices{nullptr};

// The release's own `createdAt` of its fields; else the record's creation
// time, which the collection stamps on every record (the cut and the start
// write no such field).
const std::string* created_at(const json::Value& record) {
  // The result points into `record`, so it must not outlive the record or a change to it. A
  // `createdAt` that is not a string counts as missing: the number 5 in the fields falls through
  // to the record's own time.
  if (const json::Value* v = release_field(record, "createdAt"); v && v->is_string()) return &v->as_string();
  const json::Value* v = record.is_object() ? record.find("createdAt") : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<ServerLinks> configured_links() {
  // A set reader decides alone: when it returns none, the configured server is not tried. The
  // pointer is loaded once, so the one tested is the one called.
  if (ServerLinksReader read = g_links.load()) return read();
  auto s = forgejo::server();
  if (!s || !*s) return std::nullopt;
  return ServerLinks{(*s)->base, std::nullopt};
}

json::Array attached_devices() {
  DeviceLister list = g_devices.load();
  if (!list) return {};
  auto got = list();
  return got ? std::move(*got) : json::Array{};
}

}  // namespace

const json::Value* release_field(const json::Value& record, std::string_view key) {
  const json::Value* f = record.is_object() ? record.find("fields") : nullptr;
  return f && f->is_object() ? f->find(key) : nullptr;
}

void set_server_links_reader(ServerLinksReader reader) { g_links.store(reader); }
void set_device_lister(DeviceLister lister) { g_devices.store(lister); }

std::vector<ArtifactRow> read_artifacts(const json::Value& record) {
  std::vector<ArtifactRow> rows;
  const json::Value* a = release_field(record, "artifacts");
  if (!a || !a->is_array()) return rows;
  for (const json::Value& v : a->as_array())
    if (auto row = json::from_value<ArtifactRow>(v)) rows.push_back(std::move(*row));
  return rows;
}

void sort_newest_first(json::Array& records) {
  // Undated records are never before another, and dated ones are before them; this keeps the
  // comparison a strict weak order, which std::stable_sort requires.
  std::stable_sort(records.begin(), records.end(), [](const json::Value& a, const json::Value& b) {
    const std::string* x = created_at(a);
    if (!x) return false;
    const std::string* y = created_at(b);
    return !y || *y < *x;
  });
}

json::Value enriched_row(const ArtifactRow& row, const std::optional<ServerLinks>& links) {
  json::Value out = json::to_value(row);
  std::optional<std::string> path;
  // The search ends at the first "local" copy even when it has no path; a later local copy is not
  // tried, and both links are then null.
  for (const Hosted& h : row.hostedAt)
    if (h.channel == "local") {
      path = h.path;
      break;
    }
  // Default values are JSON null, so both members are present in the result whatever is known.
  json::Value web, lan;
  if (path && links) {
    web = links->web + *path;
    if (links->lan) lan = *links->lan + *path;
  }
  out.as_object().push_back("webUrl", std::move(web));
  out.as_object().push_back("lanUrl", std::move(lan));
  return out;
}

Result<json::Value, api::Failure> list_releases(const fs::path& root, std::string_view pid) {
  json::Array records;
  // A missing collection counts as an empty list. It is told from other NotFound errors by the
  // start of its message, so rewording that message would turn an empty list into a failure.
  if (auto listed = collections::list(root, pid, "releases")) {
    records = std::move(*listed);
  } else if (!(listed.error().kind == api::RecordError::Kind::NotFound &&
               listed.error().text.starts_with("no collection"))) {
    return std::unexpected(api::error_body(std::move(listed.error().text)));
  }
  sort_newest_first(records);
  const std::optional<ServerLinks> links = configured_links();

  // Both stay null unless the project's meta, its checkout and the pipeline document are all
  // found; errors on the way are dropped.
  json::Value channels, app;
  if (auto meta = project::get_meta(root, pid))
    if (auto folder = resolve::project_repo_path(meta->repo, meta->working_dir, pid))
      if (auto loaded = pipeline_spec::load(fs::path(*folder)); loaded && *loaded) {
        json::Value form = pipeline_spec::to_json(**loaded);
        if (const json::Value* c = form.find("channels")) channels = *c;
        app = (*loaded)->app;
      }

  json::Array out;
  out.reserve(records.size());
  for (json::Value& r : records) {
    json::Array rows;
    for (const ArtifactRow& row : read_artifacts(r)) rows.push_back(enriched_row(row, links));
    if (!r.is_object()) continue;
    json::Value* fields = r.as_object().find("fields");
    if (!fields || !fields->is_object()) {
      r.as_object().push_back("fields", json::Object{});
      fields = r.as_object().find("fields");
    }
    // The rows replace the stored array, so a stored row that could not be read as an ArtifactRow
    // is absent from the answer too.
    if (json::Value* a = fields->as_object().find("artifacts")) *a = json::Value(std::move(rows));
    else fields->as_object().push_back("artifacts", json::Value(std::move(rows)));
    out.push_back(std::move(r));
  }
  return json::Value(json::Object{{"releases", json::Value(std::move(out))},
                                  {"channels", std::move(channels)},
                                  {"app", std::move(app)},
                                  {"devices", json::Value(attached_devices())}});
}

}  // namespace rez::releases
