#include "seats/review_run/run.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app_scan/redact/redact.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::review_run {

namespace {

constexpr std::uint64_t kMaxRunBytes = 16u << 20;

std::mutex& review_lock() {
  static std::mutex m;
  return m;
}

bool id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

bool dimension_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

bool profile_ok(std::string_view p) {
  if (p.size() > 80) return false;
  // Control characters C0, DEL and C1 (U+0080..U+009F is C2 80..C2 9F in UTF-8).
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f || c == '/') return false;
    if (c == 0xc2 && i + 1 < p.size()) {
      const auto n = static_cast<unsigned char>(p[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

std::string slot_key() { return machine_token::random_hex(16); }

std::string state_text(SlotState s) {
  switch (s) {
    case SlotState::Starting: return "starting";
    case SlotState::Running: return "running";
    case SlotState::Reported: return "reported";
    case SlotState::Died: return "its seat died";
    case SlotState::TimedOut: return "timed out";
    case SlotState::Failed: return "could not start";
  }
  return "";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// Load, change, save under the review lock.
template <class F>
Said<Run> locked_change(const fs::path& root, std::string_view project, std::string_view id, F change) {
  std::lock_guard lk(review_lock());
  auto run = load(root, project, id);
  if (!run) return run;
  if (auto changed = change(*run); !changed) return std::unexpected(std::move(changed.error()));
  if (auto saved = save(root, *run); !saved) return std::unexpected(std::move(saved.error()));
  return run;
}

}  // namespace

const std::vector<std::string>& reviewing_roles() {
  static const std::vector<std::string> roles{"reviewer",           "silent-failure-hunter", "comment-analyzer",
                                              "type-design-analyzer", "pr-test-analyzer",      "evaluator"};
  return roles;
}

Said<fs::path> runs_dir(const fs::path& root, std::string_view project) {
  if (auto ok = project::validate_id(project); !ok) return std::unexpected(ok.error().message);
  return root / std::string(project) / ".rez" / "review-runs";
}

Said<Run> load(const fs::path& root, std::string_view project, std::string_view id) {
  if (id.size() < 2 || id.size() > 40 || !id.starts_with("rv") || !std::all_of(id.begin(), id.end(), id_char))
    return std::unexpected("'" + std::string(id) + "' is not a review run id");
  auto dir = runs_dir(root, project);
  if (!dir) return std::unexpected(dir.error());
  auto read = filesys::read_regular(*dir / (std::string(id) + ".json"), kMaxRunBytes, true);
  if (!read.bytes) return std::unexpected("project " + std::string(project) + " has no review run " + std::string(id));
  auto run = json::read<Run>(*read.bytes);
  if (!run) return std::unexpected("review run " + std::string(id) + " cannot be read: " + run.error().message);
  return std::move(*run);
}

std::string file_text(const Run& run) { return json::write_pretty(json::to_value(run)); }

Said<void> save(const fs::path& root, const Run& run) {
  auto dir = runs_dir(root, run.project);
  if (!dir) return std::unexpected(dir.error());
  if (auto ok = project::write_file_mkdirs(*dir / (run.id + ".json"), file_text(run)); !ok)
    return std::unexpected(ok.error().message);
  return {};
}

std::string fresh_run_id() { return "rv" + machine_token::random_hex(4); }

void rename_run(Run& run, const std::string& id) {
  run.id = id;
  std::size_t r = 0, v = 0;
  for (auto& s : run.slots)
    s.seat = id + (s.kind == "reviewer" ? "-r" + std::to_string(++r) : "-v" + std::to_string(++v));
}

Said<Run> create(const fs::path& root, Run run, const std::function<std::string()>& fresh_id) {
  auto dir = runs_dir(root, run.project);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("create " + dir->string() + ": " + ec.message());
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (attempt > 0) rename_run(run, fresh_id());
    const fs::path target = *dir / (run.id + ".json");
    const fs::path tmp = project::tmp_sibling_path(target);
    if (auto ok = project::write_file_mkdirs(tmp, file_text(run)); !ok) return std::unexpected(ok.error().message);
    // The new file takes the name only when no run holds it yet.
    if (::syscall(SYS_renameat2, AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return run;
    const int err = errno;
    fs::remove(tmp, ec);
    if (err != EEXIST) return std::unexpected("rename into " + target.string() + ": " + std::strerror(err));
  }
  return std::unexpected("no free review run id after 16 tries");
}

std::vector<Run> list(const fs::path& root, std::string_view project) {
  std::vector<Run> out;
  auto dir = runs_dir(root, project);
  if (!dir) return out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto read = filesys::read_regular(it->path(), kMaxRunBytes, true);
    if (!read.bytes || !text::valid_utf8(*read.bytes)) continue;
    if (auto run = json::read<Run>(*read.bytes)) out.push_back(std::move(*run));
  }
  // Newest first; equal times by id, so the order does not hang on the folder's.
  std::sort(out.begin(), out.end(), [](const Run& a, const Run& b) { return a.id < b.id; });
  std::stable_sort(out.begin(), out.end(), [](const Run& a, const Run& b) { return a.created_at > b.created_at; });
  return out;
}

std::optional<std::string> run_of_seat(const fs::path& root, std::string_view project, std::string_view seat) {
  const auto dash = seat.rfind('-');
  if (dash == std::string_view::npos || !seat.starts_with("rv")) return std::nullopt;
  const auto id = seat.substr(0, dash);
  auto run = load(root, project, id);
  if (!run) return std::nullopt;
  const Slot* slot = find_slot(*run, seat.substr(dash + 1));
  if (!slot || slot->seat != seat) return std::nullopt;
  return std::string(id);
}

std::vector<Slot> reviewer_slots(const std::vector<Dimension>& dimensions, std::string_view run_id, std::int64_t now) {
  std::vector<Slot> out;
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    const auto n = std::to_string(i + 1);
    Slot s;
    s.id = "r" + n;
    s.kind = "reviewer";
    s.dimension = dimensions[i].id;
    s.focus = dimensions[i].focus;
    s.seat = std::string(run_id) + "-r" + n;
    s.role = dimensions[i].role;
    s.state = SlotState::Starting;
    s.started_at = now;
    s.key = slot_key();
    out.push_back(std::move(s));
  }
  return out;
}

Said<Run> new_run(std::string_view project, std::string_view by, const StartBody& body, Diff diff, std::int64_t now) {
  std::vector<Dimension> dims;
  if (!body.dimensions) {
    dims = {{"correctness", "reviewer",
             "Does the change do what it should, without breaking callers, data or security? Logic, edge cases, "
             "error paths, races, injection."},
            {"errors", "silent-failure-hunter",
             "Errors that are swallowed, logged and ignored, defaulted away, or reported as success."}};
  } else {
    dims = *body.dimensions;
    if (dims.empty() || dims.size() > kMaxDimensions)
      return std::unexpected("a run has 1 to " + std::to_string(kMaxDimensions) + " dimensions");
  }
  std::set<std::string> seen;
  const auto& roles = reviewing_roles();
  for (const auto& d : dims) {
    if (!dimension_id_ok(d.id)) return std::unexpected("dimension id '" + d.id + "' is 1 to 40 letters, digits, - or _");
    if (!seen.insert(d.id).second) return std::unexpected("dimension '" + d.id + "' is named twice");
    if (std::find(roles.begin(), roles.end(), d.role) == roles.end())
      return std::unexpected("dimension '" + d.id + "': role '" + d.role +
                             "' is not a read-only reviewing role; use one of " + join(roles, ", "));
    if (d.focus && d.focus->size() > 1000)
      return std::unexpected("dimension '" + d.id + "': focus is at most 1000 characters");
  }
  std::optional<std::string> profile;
  if (body.profile) {
    if (!profile_ok(*body.profile))
      return std::unexpected("profile is the id of a terminal profile (an agent CLI), at most 80 characters");
    const auto trimmed = text::trim(*body.profile);
    if (!trimmed.empty()) profile = std::string(trimmed);
  }
  if (body.goal && body.goal->size() > 2000) return std::unexpected("goal is at most 2000 characters");
  const std::int64_t minutes = body.timeout_min.value_or(30);
  if (minutes < 5 || minutes > 120) return std::unexpected("timeoutMin is 5 to 120");

  Run run;
  run.id = fresh_run_id();
  run.project = std::string(project);
  run.by = std::string(by);
  run.created_at = now;
  run.deadline = now + minutes * 60'000;
  run.state = "reviewing";
  run.verdict = "pending";
  run.why = std::to_string(dims.size()) + " reviewer(s) review " + std::to_string(diff.files.size()) + " file(s)";
  run.goal = body.goal;
  run.profile = profile;
  run.diff = std::move(diff);
  run.slots = reviewer_slots(dims, run.id, now);
  run.dimensions = std::move(dims);
  return run;
}

std::string slot_failure_text(const Slot& slot) {
  std::string what = slot.dimension ? *slot.dimension : slot.finding ? *slot.finding : "";
  return slot.kind + " " + what + " (" + state_text(slot.state) + ": " + slot.reason.value_or("") + ")";
}

std::vector<std::string> run_lines(const std::vector<Slot>& slots, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& s : slots)
    if (s.kind == kind && s.state != SlotState::Reported) out.push_back(slot_failure_text(s));
  return out;
}

std::optional<Outcome> outcome(const Run& run) {
  const bool reviewing = run.state == "reviewing";
  if (!reviewing && run.state != "verifying") return std::nullopt;
  const std::string kind = reviewing ? "reviewer" : "verifier";
  if (std::any_of(run.slots.begin(), run.slots.end(), [&](const Slot& s) { return s.kind == kind && s.open(); }))
    return std::nullopt;
  const std::vector<std::string> failed = run_lines(run.slots, kind);
  if (!failed.empty())
    return Outcome{"incomplete", (reviewing ? "not every reviewer reported, so the review is incomplete, not passed: "
                                            : "not every blocker was verified, so the review is incomplete: ") +
                                     join(failed, "; ")};
  if (reviewing) return std::nullopt;
  const auto blockers = blocker_count(run), real = verified_blocker_count(run);
  if (real > 0)
    return Outcome{"changes", std::to_string(real) + " of " + std::to_string(blockers) +
                                  " blocker(s) verified real: the change needs work"};
  return Outcome{"pass", "every reviewer reported; " + std::to_string(blockers) +
                             " blocker(s) were each refuted by an independent verifier"};
}

Said<bool> step(Run& run, std::int64_t now) {
  auto finish = [&](std::string verdict, std::string why) {
    run.state = "done";
    run.verdict = std::move(verdict);
    run.why = std::move(why);
    run.finished_at = now;
  };
  auto open_of = [&](std::string_view kind) {
    return std::any_of(run.slots.begin(), run.slots.end(), [&](const Slot& s) { return s.kind == kind && s.open(); });
  };
  if (run.state == "reviewing" && !open_of("reviewer")) {
    if (auto o = outcome(run)) {
      finish(std::move(o->verdict), std::move(o->why));
      return true;
    }
    std::vector<Reported> reports;
    for (const auto& s : run.slots)
      if (s.kind == "reviewer") reports.push_back({s.dimension.value_or(""), s.findings});
    run.findings = merge_findings(reports);
    const auto n = run.findings.size();
    const auto b = blocker_count(run);
    if (b == 0) {
      finish("pass", "every reviewer reported; " + std::to_string(n) + " finding(s), none CRITICAL or HIGH");
    } else if (b > kMaxVerified) {
      finish("changes", std::to_string(b) + " blockers, more than the " + std::to_string(kMaxVerified) +
                            " a run verifies: each stays real");
    } else {
      std::size_t k = 0;
      for (const auto& f : run.findings) {
        if (!f.blocker) continue;
        const auto num = std::to_string(++k);
        Slot v;
        v.id = "v" + num;
        v.kind = "verifier";
        v.finding = f.id;
        v.seat = run.id + "-v" + num;
        v.role = "verifier";
        v.state = SlotState::Starting;
        v.started_at = now;
        v.key = slot_key();
        if (std::any_of(run.slots.begin(), run.slots.end(), [&](const Slot& s) { return s.seat == v.seat; }))
          return std::unexpected("verifier seat " + v.seat + " would be a seat that already took part");
        run.slots.push_back(std::move(v));
      }
      run.state = "verifying";
      run.why = std::to_string(b) + " blocker(s) of " + std::to_string(n) + " finding(s) go to " + std::to_string(b) +
                " independent verifier(s)";
    }
    return run.state == "done";
  }
  if (run.state == "verifying" && !open_of("verifier")) {
    if (auto o = outcome(run)) {
      finish(std::move(o->verdict), std::move(o->why));
      return true;
    }
  }
  return false;
}

Said<std::pair<bool, Run>> advance(const fs::path& root, std::string_view project, std::string_view id,
                                   std::int64_t now) {
  bool ended = false;
  auto run = locked_change(root, project, id, [&](Run& r) -> Said<void> {
    auto stepped = step(r, now);
    if (!stepped) return std::unexpected(stepped.error());
    ended = *stepped;
    return {};
  });
  if (!run) return std::unexpected(run.error());
  return std::pair<bool, Run>{ended, std::move(*run)};
}

Said<Run> mark_started(const fs::path& root, std::string_view project, std::string_view id, std::string_view slot,
                       const Said<void>& started, std::int64_t now) {
  return locked_change(root, project, id, [&](Run& r) -> Said<void> {
    Slot* s = find_slot(r, slot);
    if (!s || s->state != SlotState::Starting) return {};
    if (started) {
      s->state = SlotState::Running;
    } else {
      s->state = SlotState::Failed;
      s->reason = redact::secrets_in_text(started.error().message);
      s->ended_at = now;
    }
    return {};
  });
}

Said<Run> end_slots(const fs::path& root, std::string_view project, std::string_view id,
                    const std::vector<SlotEnd>& ends, std::int64_t now) {
  return locked_change(root, project, id, [&](Run& r) -> Said<void> {
    for (const auto& e : ends) {
      Slot* s = find_slot(r, e.slot);
      // A report that came in meanwhile wins.
      if (!s || s->state != SlotState::Running) continue;
      s->state = e.state;
      s->reason = e.reason;
      s->ended_at = now;
    }
    return {};
  });
}

Said<Run> apply_report(const fs::path& root, std::string_view project, std::string_view id, std::string_view caller,
                       std::string_view slot, std::string_view key, const ReadReport& report, std::int64_t now) {
  return locked_change(root, project, id,
                       [&](Run& r) { return accept_report(r, caller, slot, key, report, now); });
}

std::size_t blocker_count(const Run& run) {
  return static_cast<std::size_t>(
      std::count_if(run.findings.begin(), run.findings.end(), [](const Finding& f) { return f.blocker; }));
}

std::size_t verified_blocker_count(const Run& run) {
  return static_cast<std::size_t>(std::count_if(run.findings.begin(), run.findings.end(), [](const Finding& f) {
    return f.blocker && f.verified && f.verified->is_real;
  }));
}

json::Value detail_json(const Run& run) {
  json::Value v = json::to_value(run);
  auto& o = v.as_object();
  o.erase("grant");
  o.erase("client");
  if (auto* slots = o.find("slots"); slots && slots->is_array())
    for (auto& s : slots->as_array())
      if (s.is_object()) s.as_object().erase("key");
  o.push_back("blockers", static_cast<std::uint64_t>(blocker_count(run)));
  o.push_back("verifiedBlockers", static_cast<std::uint64_t>(verified_blocker_count(run)));
  return v;
}

json::Value summary_json(const Run& run) {
  json::Object o;
  o.push_back("id", run.id);
  o.push_back("state", run.state);
  o.push_back("verdict", run.verdict);
  o.push_back("createdAt", run.created_at);
  o.push_back("blockers", static_cast<std::uint64_t>(blocker_count(run)));
  o.push_back("verifiedBlockers", static_cast<std::uint64_t>(verified_blocker_count(run)));
  o.push_back("by", run.by);
  o.push_back("why", run.why);
  return json::Value(std::move(o));
}

}  // namespace rez::review_run
