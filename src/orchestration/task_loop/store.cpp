// The loop record, its store file and the small rules every operation
// shares.
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "orchestration/task_loop/task_loop.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"
#include "v2/collections/collections.hpp"
#include "v2/tasks/task.hpp"

namespace rez::task_loop {

namespace lt = loop_templates;

namespace {
// Serves as the skip rule for `base` and `round`: a zero counter is left out of the JSON, and as
// both fields are also defaulted, a file without them reads back as 0.
bool store_zero(const std::uint32_t& n) { return n == 0; }
}  // namespace

const json::Record<PastRun>& PastRun::json_record() {
  static const auto r = json::record<PastRun>(
      "PastRun", json::field("status", &PastRun::status), json::field("startedAt", &PastRun::started_at).defaulted().skip_if_empty(),
      json::field("doneAt", &PastRun::done_at).defaulted().skip_if_empty(), json::field("note", &PastRun::note).defaulted().skip_if_empty(),
      json::field("evidence", &PastRun::evidence).defaulted().skip_if_empty(),
      json::field("agent", &PastRun::agent).defaulted().skip_if_empty());
  return r;
}

const json::Record<DeployJob>& DeployJob::json_record() {
  static const auto r = json::record<DeployJob>("DeployJob", json::field("target", &DeployJob::target),
                                                json::field("app", &DeployJob::app), json::field("job", &DeployJob::job));
  return r;
}

// The quoted names are the stored format. Renaming one, or adding a field that is not defaulted,
// changes how files already on disk are read. `id` and `status` have neither a default nor a skip
// rule.
const json::Record<StageRun>& StageRun::json_record() {
  static const auto r = json::record<StageRun>(
      "StageRun", json::field("id", &StageRun::id), json::field("status", &StageRun::status),
      json::field("agent", &StageRun::agent).skip_if_empty(),
      json::field("startedAt", &StageRun::started_at).skip_if_empty(),
      json::field("doneAt", &StageRun::done_at).skip_if_empty(), json::field("note", &StageRun::note).skip_if_empty(),
      json::field("evidence", &StageRun::evidence).defaulted().skip_if_empty(),
      json::field("question", &StageRun::question).skip_if_empty(),
      json::field("checkRun", &StageRun::check_run).skip_if_empty(),
      json::field("blocked", &StageRun::blocked).skip_if_empty(),
      json::field("remindedAt", &StageRun::reminded_at).skip_if_empty(),
      json::field("answer", &StageRun::answer).skip_if_empty(),
      json::field("deploys", &StageRun::deploys).defaulted().skip_if_empty(),
      json::field("base", &StageRun::base).defaulted().skip_if(&store_zero),
      json::field("history", &StageRun::history).defaulted().skip_if_empty());
  return r;
}

// `evidence` is defaulted but not skipped, so a finding without lines is written with an empty
// list, while an absent `source` is left out.
const json::Record<Finding>& Finding::json_record() {
  static const auto r = json::record<Finding>("Finding", json::field("fingerprint", &Finding::fingerprint),
                                              json::field("title", &Finding::title),
                                              json::field("evidence", &Finding::evidence).defaulted(),
                                              json::field("source", &Finding::source).defaulted().skip_if_empty());
  return r;
}

// `resolved` and `template_problem` are not listed here, which keeps them out of the file;
// load_loops works them out again on each load.
const json::Record<Loop>& Loop::json_record() {
  static const auto r = json::record<Loop>(
      "Loop", json::field("taskId", &Loop::task_id).defaulted(), json::field("status", &Loop::status),
      json::field("current", &Loop::current).defaulted().skip_if_empty(), json::field("autorun", &Loop::autorun).defaulted(),
      json::field("startedAt", &Loop::started_at), json::field("updatedAt", &Loop::updated_at),
      json::field("stages", &Loop::stages), json::field("knowledge", &Loop::knowledge).defaulted().skip_if_empty(),
      json::field("templateId", &Loop::template_id).defaulted().skip_if_empty(),
      json::field("round", &Loop::round).defaulted().skip_if(&store_zero),
      json::field("finding", &Loop::finding).defaulted().skip_if_empty(), json::field("origin", &Loop::origin).defaulted().skip_if_empty(),
      json::field("grant", &Loop::grant).defaulted().skip_if_empty(), json::field("context", &Loop::context).defaulted().skip_if_empty(),
      json::field("seenAgain", &Loop::seen_again).defaulted().skip_if_empty(),
      json::field("templateSnapshot", &Loop::template_snapshot).defaulted().skip_if_empty());
  return r;
}

namespace {

// Wraps the map so that the file's top level is an object with a `loops` member, keyed by loop
// key, and not the bare map.
struct LoopsDoc {
  Loops loops;
  static const json::Record<LoopsDoc>& json_record() {
    static const auto r = json::record<LoopsDoc>("LoopsDoc", json::field("loops", &LoopsDoc::loops).defaulted());
    return r;
  }
};

}  // namespace

// The status comes from the member's initializer, "pending", so a fresh run is open and has not
// run.
StageRun StageRun::fresh(std::string id) {
  StageRun r;
  r.id = std::move(id);
  return r;
}

// "failed" counts here and in has_run: such a stage still has to be done, yet it leaves a run
// worth keeping. A status outside both lists, or "done" here, closes the stage.
bool StageRun::is_open() const { return status == "pending" || status == "active" || status == "failed"; }
bool StageRun::has_run() const { return status == "done" || status == "active" || status == "failed"; }

// A run that has not run adds nothing to the history. Everything outside PastRun, such as the
// question, the answer, the blocked reason and the deploys, is dropped with the old round; only
// `id`, `history` and `base` carry over.
void StageRun::reset_for_round() {
  if (has_run()) {
    if (history.size() >= 10) {
      // With 10 entries and `base` 4, the oldest entry goes, `base` becomes 3 and the push below
      // brings the history back to 10.
      history.erase(history.begin());
      // Erasing the front moves the other entries down by one, so `base` moves with them. The test
      // keeps the unsigned value from wrapping below 0.
      if (base > 0) --base;
    }
    history.push_back(PastRun{status, started_at, done_at, note, evidence, agent});
  }
  StageRun next = fresh(id);
  next.history = std::move(history);
  next.base = base;
  *this = std::move(next);
}

// The mutex is not recursive and load_loops and save_loops do not take it, so the caller holds it
// once around the whole load, change and save.
std::mutex& loop_lock() {
  static std::mutex m;
  return m;
}

Result<fs::path> loops_path(const fs::path& root, std::string_view project) {
  auto dir = project::project_dir(root, project);
  if (!dir) return fail(dir.error().message);
  return *dir / ".rez" / "task-loops.json";
}

// Returns the template itself when there is one. The order matters: what the load resolved, then
// the problem it found, then the built-in for `template_id`. The last step serves a loop that
// names no template, for which the load sets neither of the first two.
Result<TemplatePtr> template_error(const Loop& loop) {
  if (loop.resolved) return loop.resolved;
  if (loop.template_problem) return fail("this loop's template cannot be used: " + *loop.template_problem);
  return lt::builtin(loop.template_id);
}

// The pointer goes into `loop.stages`, so it dangles once that vector grows, as stage_run_mut can
// make it do.
StageRun* find_stage_state(Loop& loop, std::string_view stage) {
  for (auto& r : loop.stages)
    if (r.id == stage) return &r;
  return nullptr;
}
const StageRun* find_stage_state(const Loop& loop, std::string_view stage) {
  for (const auto& r : loop.stages)
    if (r.id == stage) return &r;
  return nullptr;
}

// A missing run is appended at the end, whatever the template's order; the next load puts it in
// place. The append may move the vector, so don't hold earlier pointers or references to runs
// across this call.
StageRun& stage_run_mut(Loop& loop, std::string_view stage) {
  if (StageRun* r = find_stage_state(loop, stage)) return *r;
  loop.stages.push_back(StageRun::fresh(std::string(stage)));
  return loop.stages.back();
}

// Goes by the template's order, not the stored one, and counts a stage without a run as open. The
// result points into `t`, which must outlive it.
const Stage* first_open_stage(const Loop& loop, const Template& t) {
  for (const auto& s : t.stages) {
    const StageRun* r = find_stage_state(loop, s.id);
    if (!r || r->is_open()) return &s;
  }
  return nullptr;
}

// An unreadable file or a bad document fails the whole call, but a bad template marks just its own
// loop, so the others stay usable. The repairs below are made in memory and reach the disk when a
// caller saves the map.
Result<Loops> load_loops(const fs::path& root, std::string_view project) {
  auto path = loops_path(root, project);
  if (!path) return std::unexpected(path.error());
  // Opened without blocking and checked a plain file before it is read: a
  // FIFO or a device in its place fails the call instead of holding it.
  auto file = filesys::RegularFile::open(*path, /*no_links=*/false);
  if (!file) {
    // A project that has not stored a loop yet has no file; that is an empty map and not a
    // failure.
    if (file.error() == ENOENT) return Loops{};
    if (file.error() == EINVAL) return fail("read " + path->string() + ": is not a plain file");
    return fail("read " + path->string() + ": " + std::string(std::strerror(file.error())));
  }
  auto text = file->read_rest(0);
  if (!text) return fail("read " + path->string() + ": " + std::string(std::strerror(text.error())));
  auto doc = json::read<LoopsDoc>(*text);
  if (!doc) return fail(path->string() + " is not a loop document: " + doc.error().text());
  Loops loops = std::move(doc->loops);
  for (auto& [key, loop] : loops) {
    // The snapshot wins over `template_id`, so a loop that holds its own copy is not affected by a
    // change to the template it came from. It is validated on each load.
    if (loop.template_snapshot) {
      auto problems = lt::validate(*loop.template_snapshot);
      if (!problems.empty()) {
        std::string joined;
        for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
        loop.template_problem = "the template this loop holds is not valid: " + joined;
      } else {
        loop.resolved = lt::intern_template(*loop.template_snapshot);
      }
    } else if (loop.template_id) {
      auto b = lt::builtin(loop.template_id);
      if (b) loop.resolved = *b;
      else
        loop.template_problem = b.error().message;
    }
    auto t = template_error(loop);
    // Without a usable template there is nothing to align to, so the loop keeps its stages and
    // `current` as stored.
    if (!t) continue;
    // Rebuilds the runs in template order. Stored runs x, a, c against a template a, b, c become
    // a, a fresh b, c; x is dropped.
    std::vector<StageRun> aligned;
    aligned.reserve((*t)->stages.size());
    for (const auto& s : (*t)->stages) {
      const StageRun* r = find_stage_state(loop, s.id);
      aligned.push_back(r ? *r : StageRun::fresh(s.id));
    }
    loop.stages = std::move(aligned);
    // `current` may name a stage the template does not have. The loop then waits at its first open
    // stage, or is done when none is open.
    if (loop.current && !lt::stage_by_name(**t, *loop.current)) {
      if (const Stage* open = first_open_stage(loop, **t)) {
        loop.current = open->id;
      } else {
        loop.current.reset();
        loop.status = "done";
      }
    }
  }
  return loops;
}

std::string loops_text(const Loops& loops) {
  LoopsDoc doc;
  doc.loops = loops;
  return json::write_pretty(json::to_value(doc));
}

json::Value loop_json(const Loop& loop) { return json::to_value(loop); }

// Writes the whole file, so pass the complete map as loaded: a loop left out is deleted, and the
// project's running mark is worked out from this map too.
Status save_loops(const fs::path& root, std::string_view project, const Loops& loops) {
  auto path = loops_path(root, project);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("create " + path->parent_path().string() + ": " + ec.message());
  // The temporary name is the same for each save and sits beside the target, so two saves at once
  // would share it; the loop lock keeps them apart.
  fs::path tmp = *path;
  tmp += ".tmp";
  // A temporary file a killed writer left behind is this file's own.
  fs::remove(tmp, ec);
  auto done = paths::replace_via(tmp, *path, loops_text(loops), 0644);
  if (!done) {
    const std::string why = std::strerror(done.error().error);
    if (done.error().step == paths::ReplaceError::Step::Replace) return fail("rename " + path->string() + ": " + why);
    return fail("write " + tmp.string() + ": " + why);
  }
  // Reached after a successful write only, so a failed save leaves the driver's list as it was.
  bool running = std::any_of(loops.begin(), loops.end(), [](const auto& kv) { return kv.second.status == "running"; });
  mark_project_running(project, running);
  return {};
}

// An exact key wins; otherwise the first loop in key order whose task id matches. A loop without a
// ticket has an empty task id, which is passed over so that empty text does not match it.
std::optional<std::string> resolve_key(const Loops& loops, std::string_view text) {
  if (loops.contains(std::string(text))) return std::string(text);
  for (const auto& [key, loop] : loops)
    if (!loop.task_id.empty() && loop.task_id == text) return key;
  return std::nullopt;
}

namespace {
struct RunningSet {
  std::mutex m;
  std::set<std::string> ids;
};
RunningSet& running_set() {
  // Allocated once and not deleted, so a thread that still asks during program exit finds the set
  // alive.
  static auto* s = new RunningSet();
  return *s;
}
}  // namespace

void mark_project_running(std::string_view project, bool running) {
  auto& s = running_set();
  std::lock_guard lk(s.m);
  if (running) s.ids.insert(std::string(project));
  else s.ids.erase(std::string(project));
}

// Gives a copy in sorted order, so the caller can work without the lock; a project may have
// stopped running by the time it is visited.
std::vector<std::string> running_projects() {
  auto& s = running_set();
  std::lock_guard lk(s.m);
  return {s.ids.begin(), s.ids.end()};
}

// ---------------------------------------------------------------- names and rules

std::string agent_base_name(std::string_view key, std::string_view part) {
  // Lowercases the key and turns each byte outside a-z, 0-9 and _ into a dash: "finding:fp-1" with
  // part "fix" gives "loop-finding-fp-1-fix". Up to 32 characters the name is used as it is.
  std::string k;
  for (char c : key) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    k.push_back(((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_') ? l : '-');
  }
  std::string name = "loop-" + k + "-" + std::string(part);
  if (name.size() <= 32) return name;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest is taken over the key as given, not the cleaned one, so keys that clean to the same
  // text still differ here.
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string hex;
  for (int i = 0; i < 12; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  // Of 32 characters, "loop-" and the dash take 6, which leaves 26 for digest and part. Part
  // "implement" (9) gets 17 hex digits; a part of 26 gets none and still fits, and a longer one
  // falls through.
  const std::size_t keep = part.size() >= 26 ? 0 : 26 - part.size();
  name = "loop-" + hex.substr(0, std::min(keep, hex.size())) + "-" + std::string(part);
  if (name.size() <= 32) return name;
  // A part too long for any digest: the part's own characters, cut, with a
  // short digest of the whole part so runs stay apart.
  unsigned char pd[SHA256_DIGEST_LENGTH];
  // The separator keeps different splits apart: key "ab" with part "c" does not hash like key "a"
  // with part "bc".
  const std::string whole = std::string(key) + "\x1f" + std::string(part);
  SHA256(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), pd);
  std::string tail;
  for (int i = 0; i < 4; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", pd[i]);
    tail += buf;
  }
  std::string cut;
  for (char c : part) cut.push_back(((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') ? c : '-');
  // 32 - 5 - 1 - 8 leaves 18 characters of the part, so the name is exactly 32 long.
  return "loop-" + cut.substr(0, 32 - 5 - 1 - tail.size()) + "-" + tail;
}

// Runs 0 and 1 share the plain name; run 2 of implement on t1 is "loop-t1-implement-2". The number
// is part of what agent_base_name hashes when it has to cut, so long names stay apart as well.
std::string seat_agent_name(std::string_view key, std::string_view stage, std::size_t run) {
  const std::string part = run < 2 ? std::string(stage) : std::string(stage) + "-" + std::to_string(run);
  return agent_base_name(key, part);
}

bool status_moves_forward(std::string_view from, std::string_view to) {
  auto rank = [](std::string_view s) -> int {
    if (s == "todo") return 0;
    if (s == "doing") return 1;
    if (s == "review") return 2;
    return -1;
  };
  const int a = rank(from), b = rank(to);
  return a >= 0 && b >= 0 && b > a;
}

// A null task or a body of white space counts as none, but a `prd` is enough without any body.
bool task_has_body(const v2_tasks::TaskRecord* task) {
  if (!task) return false;
  return (task->task.body && !text::trim(*task->task.body).empty()) || task->task.prd.has_value();
}

std::string note_with_round(std::string_view note, std::size_t n) {
  if (n < 2) return std::string(note);
  return "(round " + std::to_string(n) + ") " + std::string(note);
}

std::string fence_block(std::string_view text, std::string_view info) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    if (c == '`') longest = std::max(longest, ++run);
    else run = 0;
  }
  // One backtick longer than the longest run in the text, and at least 3: text holding a run of 3
  // gets a fence of 4.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fence + std::string(info) + "\n" + std::string(text::trim_end(text)) + "\n" + fence;
}

std::string clip(std::string_view in, std::size_t limit) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < in.size();) {
    auto d = text::decode_step(in.substr(i));
    const bool ws = d.valid && text::is_whitespace(d.cp);
    if (ws) {
      // A space is only noted here and written before the next visible character, which drops
      // leading and trailing white space: " a \n b " becomes "a b".
      space = !out.empty();
    } else {
      if (space) out.push_back(' ');
      space = false;
      // Bytes that do not decode are copied as they are, and a step of length 0 counts as 1 so
      // that the loop moves on.
      out.append(in.substr(i, d.len ? d.len : 1));
    }
    i += d.len ? d.len : 1;
  }
  if (text::char_count(out) <= limit) return out;
  // Handled apart because `limit - 1` would wrap around. The limit counts characters, the ellipsis
  // included: "abcdef" cut to 4 is "abc…".
  if (limit == 0) return "\u2026";
  return std::string(text::truncate_chars(out, limit - 1)) + "\u2026";
}

std::string now_micros() { return collections::now_rfc3339_micros(); }

std::string seat_instructions(std::string_view stage) {
  // The kivd test TheStageSeatStartsWithItsBrief looks for the start of this sentence in the
  // agent's file, so change both together.
  return "You are one stage (" + std::string(stage) +
         ") of the Rez task loop. Finish with `rez_task_loop_done`; never start the next stage yourself.";
}

std::vector<std::string> stage_toolsets(std::string_view role) {
  std::vector<std::string> out{"core", "knowledge", "features", "loop", "review", "verify"};
  if (role == "tester") out.push_back("run");
  return out;
}

}  // namespace rez::task_loop
