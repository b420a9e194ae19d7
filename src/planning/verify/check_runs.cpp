#include "planning/verify/check_runs.hpp"

#include <fstream>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "project/project_records/ids.hpp"

namespace rez::checks {

const json::Record<CheckRun>& CheckRun::json_record() {
  static const auto r = json::record<CheckRun>(
      "CheckRun", json::field("id", &CheckRun::id), json::field("checkId", &CheckRun::check_id),
      json::field("kind", &CheckRun::kind), json::field("scriptId", &CheckRun::script_id),
      json::field("worktree", &CheckRun::worktree).skip_if_empty(), json::field("startedAt", &CheckRun::started_at),
      json::field("finishedAt", &CheckRun::finished_at).skip_if_empty(),
      json::field("exitCode", &CheckRun::exit_code).skip_if_empty(),
      json::field("durationMs", &CheckRun::duration_ms).skip_if_empty(),
      json::field("head", &CheckRun::head).skip_if_empty(), json::field("tail", &CheckRun::tail).defaulted(),
      json::field("display", &CheckRun::display),
      json::field("stillRunning", &CheckRun::still_running).defaulted().skip_if_empty());
  return r;
}

const json::Record<ChecksDoc>& ChecksDoc::json_record() {
  static const auto r = json::record<ChecksDoc>("ChecksDoc", json::field("next", &ChecksDoc::next).defaulted(),
                                                json::field("runs", &ChecksDoc::runs).defaulted());
  return r;
}

std::filesystem::path runs_path(const std::filesystem::path& root, std::string_view project) {
  return root / std::string(project) / "checks.json";
}

Result<ChecksDoc> load_runs(const std::filesystem::path& root, std::string_view project) {
  if (auto ok = project::validate_id(project); !ok) return std::unexpected(ok.error());
  const auto path = runs_path(root, project);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return ChecksDoc{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read " + path.string() + ": the file cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = json::read<ChecksDoc>(text.str());
  if (!doc)
    return fail(path.string() + " does not parse (" + doc.error().text() +
                ") — fix or move the file; it is not overwritten");
  const std::int64_t now = clock::now_unix_secs();
  const std::string cutoff = time::rfc3339_from_unix_secs(now < 660 ? 0 : static_cast<std::uint64_t>(now - 660));
  for (auto& r : doc->runs) {
    if (r.finished_at) continue;
    if (r.started_at >= cutoff) {
      r.still_running = true;
    } else {
      r.finished_at = r.started_at;
      r.tail.push_back("!! lost — the app restarted before this run finished");
    }
  }
  return std::move(*doc);
}

Result<json::Value> status_view(const std::filesystem::path& root, std::string_view project,
                                const json::Value& process) {
  auto runs = load_runs(root, project);
  if (!runs) return std::unexpected(runs.error());
  json::Object checks;
  const json::Value* declared = process.is_object() ? process.find("checks") : nullptr;
  if (declared && declared->is_array())
    for (const auto& spec : declared->as_array()) {
      const json::Value* id = spec.find("id");
      if (!id || !id->is_string() || checks.find(id->as_string())) continue;
      const CheckRun* last = nullptr;
      for (const auto& r : runs->runs)
        if (r.check_id == id->as_string()) last = &r;
      json::Object entry;
      entry.push_back("spec", spec);
      entry.push_back("last", last ? json::to_value(*last) : json::Value());
      entry.push_back("green", last && last->finished_at && last->exit_code == 0);
      checks.push_back(id->as_string(), json::Value(std::move(entry)));
    }
  return json::Value(json::Object{{"checks", json::Value(std::move(checks))}});
}

}  // namespace rez::checks
