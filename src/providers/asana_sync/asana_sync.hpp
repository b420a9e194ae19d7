#pragma once
// A project's tasks exchanged with its linked Asana project: the client of
// Asana's REST API, the five operations the project's Asana routes run
// (link, pull, push, preview, import) and the records they answer. Every
// operation runs on the blocking pool and answers a result or a sentence.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::asana_sync {

namespace fs = std::filesystem;

// Where Asana's API is: REZ_ASANA_BASE when set, else Asana's own address.
std::string api_base();

// Asana's REST API with one personal access token, sent as a bearer
// credential; answers are the `data` member of Asana's JSON envelope.
class Client {
 public:
  // The token never goes over plain http to a host that is not this machine.
  static Result<Client> make(std::string token, std::string base = api_base());
  Result<json::Value> get(std::string_view path) const;
  Result<json::Value> post(std::string_view path, const json::Value& data) const;
  Result<json::Value> put(std::string_view path, const json::Value& data) const;
  Result<json::Value> remove(std::string_view path) const;
  // The items of every page's `data` list, following next_page's offset.
  Result<json::Array> get_all(std::string_view path) const;
  // One call with the body as given (none: no body), its whole answer
  // (null when not JSON); a 429 is waited out and asked again, five times
  // at most. A refusal reads "asana <METHOD> <path>: <Asana's message or
  // HTTP status>".
  Result<json::Value> request(std::string_view method, std::string_view path, const json::Value* body) const;

 private:
  Client(std::string token, std::string base) : token_(std::move(token)), base_(std::move(base)) {}
  Result<json::Value> send(std::string_view method, std::string_view path, const json::Value* data) const;
  std::string token_;
  std::string base_;
};

struct PullFailure {
  std::string asana_gid;
  std::string reason;
  static const json::Record<PullFailure>& json_record();
};
struct PullReport {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::vector<PullFailure> failed;
  static const json::Record<PullReport>& json_record();
};
struct PushFailure {
  std::string task_id;
  std::string title;
  std::string reason;
  static const json::Record<PushFailure>& json_record();
};
struct PushReport {
  std::uint64_t pushed = 0;
  std::vector<PushFailure> failed;
  static const json::Record<PushReport>& json_record();
};
struct ImportPreviewRow {
  std::string gid;
  std::string name;
  bool completed = false;
  bool already_imported = false;
  static const json::Record<ImportPreviewRow>& json_record();
};
struct ImportSkip {
  std::string title;
  std::string reason;
  static const json::Record<ImportSkip>& json_record();
};
struct ImportReport {
  std::uint64_t imported = 0;
  std::vector<ImportSkip> skipped;
  static const json::Record<ImportReport>& json_record();
};
// POST …/asana/import.
struct ImportBody {
  std::vector<std::string> task_gids;
  static const json::Record<ImportBody>& json_record();
};
// POST …/asana/connect.
struct ConnectAnswer {
  bool ok = true;
  std::string project_gid;
  bool created = false;
  static const json::Record<ConnectAnswer>& json_record();
};

// The project's `asana.projectGid`, or "project '<id>' has no linked Asana
// project — run connect first".
Result<std::string> linked_project_gid(const project::Meta& meta);

// The client for the project's setting: the workspace first, then the
// ASANA_TOKEN credential (environment, else the machine's secrets).
struct ProjectClient {
  Client client;
  project::AsanaConfig config;
};
Result<ProjectClient> client_for_project(const project::Meta& meta);

// The linked project's gid and whether it was made now: a setting that names
// one calls nothing; else a project of that title is made in the workspace.
struct Ensured {
  std::string gid;
  bool created = false;
};
Result<Ensured> ensure_project(const Client& c, const project::AsanaConfig& config,
                                            std::string_view title);

Result<std::vector<ImportPreviewRow>> import_preview(const Client& c, const fs::path& root,
                                                                  std::string_view project_id,
                                                                  std::string_view project_gid);
Result<ImportReport> import_tasks(const Client& c, const fs::path& root, std::string_view project_id,
                                               std::string_view project_gid, const std::vector<std::string>& gids);
Result<PullReport> pull(const Client& c, const fs::path& root, std::string_view project_id,
                                     std::string_view project_gid);
Result<PushReport> push(const Client& c, const fs::path& root, std::string_view project_id,
                                     std::string_view project_gid);

// An Asana project's task writes sent on to Asana after the local write,
// best effort: a project kept here, one not ready for Asana (no workspace,
// link or token) or a failed call changes nothing and fails nothing. A task
// Asana makes keeps the gid it was given: true when the task was written
// again for it.
bool mirror_written(const fs::path& root, std::string_view project_id, std::string_view task_id);
// Before a delete: the call that removes the task's Asana twin, to run once
// the local delete has landed (nothing for a task with no twin).
std::function<void()> mirror_deleting(const fs::path& root, std::string_view project_id, std::string_view task_id);

}  // namespace rez::asana_sync
