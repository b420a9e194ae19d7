/*
 * Gathers a stored task, its PRD section, check runs and evidence commits, and renders the same
 * facts twice, as a JSON object and as Markdown. compose loads everything first and returns at the
 * first failure, so neither form is built from half the data. It then works out size, risk and
 * rollback once, and both forms quote those strings. From the load until the return it holds
 * pointers and references into the loaded task, sections and runs, so those results must stay
 * alive and unchanged. The other public functions format or test plain values and touch no
 * storage.
 */
#include "shipping/review_pack/review_pack.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/collections/load.hpp"
#include "project/collections/views.hpp"
#include "planning/process_status/process.hpp"
#include "project/project_store/project.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::review_pack {

namespace fs = std::filesystem;

namespace {

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

json::Value opt_count(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

// A number right-aligned in five characters, "-" for none.
std::string count_field(const std::optional<std::uint64_t>& n) {
  // "7" comes back as four blanks and the digit, and "-" is padded the same way. A number of five
  // or more digits is returned whole, so a large count widens its column and is not cut.
  std::string t = n ? std::to_string(*n) : std::string("-");
  return t.size() >= 5 ? t : std::string(5 - t.size(), ' ') + t;
}

std::string joined_pack(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  // The separator goes before each item except the first, so one item has none and an empty list
  // gives an empty string.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : std::string()) + items[i];
  return out;
}

template <class T>
json::Value records_array(const std::vector<T>& items) {
  json::Array out;
  for (const auto& i : items) out.push_back(json::to_value(i));
  return json::Value(std::move(out));
}

// Lets the Markdown read a field back from a JSON view without a failure when the key is absent or
// holds something other than a string.
std::string text_or_empty(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

}  // namespace

bool is_risky_path(std::string_view path) {
  // The endings are compared with the whole path, so a folder in front does not matter:
  // "web/Package.json" matches after lower-casing, while "Cargo.toml.bak" does not.
  const std::string p = text::ascii_lower(path);
  if (p.find("migration") != std::string::npos) return true;
  for (std::string_view end : {"cargo.toml", "package.json", "cargo.lock", "pnpm-lock.yaml", "package-lock.json"})
    if (p.ends_with(end)) return true;
  return false;
}

json::Value required_check(std::string_view id, const std::optional<checks::CheckRun>& last) {
  // The finish time is required as well as the code: a run that holds exit code 0 but no finish
  // time is not green. run_label tests the same fields, so its "green" and this flag agree.
  const bool green = last && last->finished_at && last->exit_code && *last->exit_code == 0;
  return json::Object{{"id", std::string(id)},
                      {"last", last ? json::to_value(*last) : json::Value(nullptr)},
                      {"green", green}};
}

std::string run_label(const checks::CheckRun& run) {
  // The order matters: an unfinished run is "running" whatever its exit code, and only a finished
  // one without a code is "killed".
  if (!run.finished_at) return "running";
  if (!run.exit_code) return "killed";
  if (*run.exit_code == 0) return "green";
  return "exit " + std::to_string(*run.exit_code);
}

std::string verdict_text(std::string_view seat, const std::optional<v2_tasks::Verdict>& v) {
  if (!v) return std::string(seat) + " \u2014";
  std::string out = std::string(seat) + " " + v->verdict + " (" + v->by;
  if (v->reviewer) out += ", reviewer: " + *v->reviewer;
  out += ")";
  if (v->evidence) out += " \u2014 " + *v->evidence;
  return out;
}

Result<ReviewPack> compose(const fs::path& root, std::string_view pid, std::string_view tid) {
  auto found = collections::find_task(root, pid, tid);
  if (!found) return fail(found.error());
  // There are three outcomes: a failed load, a load that found nothing, and a task.
  // get_review_pack answers 404 for messages that begin "no task", so rewording this one changes
  // the HTTP status.
  if (!*found)
    return fail("no task '" + std::string(tid) + "' \u2014 GET /api/projects/" + std::string(pid) + "/c/tasks lists them");
  const v2_tasks::Task& task = (*found)->task;

  auto prd = collections::load_prd(root, pid);
  if (!prd) return fail(prd.error());
  const auto& sections = prd->doc.sections;
  const auto numbers = collections::outline_numbers(sections);
  const item_file::PrdSection* section = nullptr;
  std::string section_number;
  // An id that matches no section leaves the pointer null, just as a task without an id does;
  // neither is an error.
  if (task.prd)
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (sections[i].id == *task.prd) {
        section = &sections[i];
        // numbers runs parallel to sections, so the index of the match finds its outline number;
        // an index past its end gives an empty number.
        section_number = i < numbers.size() ? numbers[i] : std::string();
        break;
      }

  auto runs = checks::load_runs(root, pid);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Later runs overwrite earlier ones under the same check id, so "latest" means last in stored
  // order, not by a comparison of times. The values point into runs->runs, which must not grow or
  // move from here on.
  std::map<std::string, const checks::CheckRun*> latest;
  for (const auto& r : runs->runs) latest[r.check_id] = &r;

  std::vector<const checks::CheckRun*> referenced;
  for (const auto& e : task.evidence) {
    if (e.kind != "check") continue;
    auto run = std::find_if(runs->runs.begin(), runs->runs.end(), [&](const checks::CheckRun& r) { return r.id == e.ref; });
    // A reference to a run that is not stored adds nothing to the checks, but the evidence list in
    // the Markdown still shows it.
    if (run == runs->runs.end()) continue;
    // A run named by two evidence entries is kept once, at the place of its first mention.
    if (std::none_of(referenced.begin(), referenced.end(), [&](const checks::CheckRun* r) { return r->id == run->id; }))
      referenced.push_back(&*run);
  }

  auto project = project::get(root, pid);
  if (!project) return std::unexpected(std::move(project.error()));
  // The checks the project works under: its own process, else the one it
  // inherits.
  auto process = process_status::effective(root, pid);
  if (!process) return std::unexpected(std::move(process.error()));
  std::vector<std::pair<std::string, const checks::CheckRun*>> required;
  // A required check without a run is kept with a null pointer, which later becomes a null "last"
  // in the JSON and "never run" in the Markdown.
  for (const auto& [id, spec] : process->spec.checks)
    if (spec.required) required.emplace_back(id, latest.contains(id) ? latest[id] : nullptr);

  std::vector<std::string> refs;
  for (const auto& e : task.evidence)
    if (e.kind == "commit") refs.push_back(e.ref);
  std::vector<fs_git::CommitDetail> commits;
  // The repository is looked up only when evidence names a commit, so a task without commits gets
  // its pack even if the project has no repository.
  if (!refs.empty()) {
    auto repo = resolve::project_repo_path(project->meta.repo, project->meta.working_dir, pid);
    if (!repo)
      return fail("the evidence names commits but the project has no repository to read them from \u2014 " +
                  repo.error().message);
    // One commit that cannot be read fails the whole pack, since totals over the rest would
    // understate the change. The list keeps the order of the evidence, which the rollback line
    // depends on.
    for (const auto& ref : refs) {
      auto c = fs_git::read_commit(*repo, ref);
      if (!c)
        return fail("evidence names commit " + ref + ", which " + *repo + " does not have (" + c.error().message +
                    ") \u2014 fix the evidence before reviewing");
      commits.push_back(std::move(*c));
    }
  }

  // The size of the change and its risk.
  json::Array commit_views, file_views;
  // Lines are summed per commit, but paths are counted once. If a.ts has +2 in one commit and
  // +2/-1 in the next, the totals are +4/-1 over one touched file, while the file list has two
  // rows.
  std::uint64_t adds = 0, dels = 0;
  std::set<std::string> touched;
  for (const auto& c : commits) {
    commit_views.push_back(json::Object{{"hash", c.hash},
                                        {"short", c.short_hash},
                                        {"subject", c.subject},
                                        {"author", c.author},
                                        {"when", c.when},
                                        {"files", static_cast<std::uint64_t>(c.files.size())}});
    for (const auto& f : c.files) {
      file_views.push_back(json::Object{{"path", f.path},
                                        {"adds", opt_count(f.adds)},
                                        {"dels", opt_count(f.dels)},
                                        {"binary", f.binary},
                                        {"commit", c.short_hash}});
      // A file without line counts adds zero to the totals, though its own row shows null in the
      // JSON and "-" in the Markdown.
      adds += f.adds.value_or(0);
      dels += f.dels.value_or(0);
      touched.insert(f.path);
    }
  }
  // The paths come out of a set, so the risk line lists them sorted and without repeats.
  std::vector<std::string> risky;
  for (const auto& p : touched)
    if (is_risky_path(p)) risky.push_back(p);
  const bool high = !risky.empty();
  std::string risk_line = "no commits in evidence \u2014 nothing to size";
  std::string rollback =
      "No commits recorded as evidence \u2014 nothing to revert automatically; ask the implementer what to undo.";
  // When refs is not empty each of them has been read by now, or the function would have returned
  // above.
  if (!refs.empty()) {
    risk_line = std::to_string(touched.size()) + " file(s) touched, +" + std::to_string(adds) + "/\u2212" +
                std::to_string(dels);
    if (high) risk_line += "; HIGH \u2014 touches " + joined_pack(risky, ", ");
    // A later commit may build on an earlier one, so it has to be undone first. The evidence order
    // is taken as oldest first: refs A, B give "git revert B A".
    std::vector<std::string> newest_first(refs.rbegin(), refs.rend());
    rollback = "`git revert " + joined_pack(newest_first, " ") +
               "` (newest first) restores the tree; migrations, if any, need their own down step.";
  }

  // The JSON form.
  json::Object task_view{{"id", task.id},
                         {"title", task.title},
                         {"status", task.status},
                         {"body", opt_text(task.body)},
                         {"checklist", records_array(task.checklist)},
                         {"review", task.review ? json::to_value(*task.review) : json::Value(nullptr)},
                         {"evidence", records_array(task.evidence)}};
  json::Value section_view = nullptr;
  if (section)
    section_view = json::Object{{"id", section->id},
                                {"index", section_number},
                                {"title", section->title},
                                {"status", section->status},
                                {"body", opt_text(section->body)},
                                {"priority", opt_text(section->priority)},
                                {"acceptance", records_array(section->acceptance)}};
  json::Array referenced_view, required_view;
  for (const auto* r : referenced) referenced_view.push_back(json::to_value(*r));
  for (const auto& [id, run] : required)
    required_view.push_back(required_check(id, run ? std::optional<checks::CheckRun>(*run) : std::nullopt));
  json::Array risky_view;
  for (const auto& p : risky) risky_view.push_back(p);
  // The commit and file views are copied in, not moved, because the Diff part of the Markdown
  // still reads commit_views below.
  json::Object out{{"task", std::move(task_view)},
                   {"section", std::move(section_view)},
                   {"checks", json::Object{{"referenced", std::move(referenced_view)}, {"required", std::move(required_view)}}},
                   {"diff", json::Object{{"commits", commit_views},
                                         {"files", file_views},
                                         {"adds", adds},
                                         {"dels", dels}}},
                   {"risk", json::Object{{"level", high ? "high" : "normal"}, {"line", risk_line}, {"paths", std::move(risky_view)}}},
                   {"rollback", rollback}};

  // The Markdown.
  std::string md = "# Review pack \u2014 " + task.title + " (" + task.id + ")\n\n## Intent\n\n";
  if (section) {
    md += "**" + section_number + " " + section->title + "** \u2014 " + section->status + "\n\n";
    // A body of nothing but blanks is treated as absent, so it leaves no stray empty paragraph.
    if (section->body && !text::trim(*section->body).empty()) md += std::string(text::trim(*section->body)) + "\n\n";
    if (!section->acceptance.empty()) {
      md += "Acceptance:\n";
      for (const auto& a : section->acceptance) {
        // "x" marks a pass and "!" a fail; no verdict, or one with another word, leaves the box
        // blank.
        const char* mark = a.verdict && *a.verdict == "pass" ? "x" : (a.verdict && *a.verdict == "fail" ? "!" : " ");
        md += "- [" + std::string(mark) + "] " + a.text + " (" + a.kind + ") `" + a.id + "`\n";
      }
      md += "\n";
    } else {
      md += "_No acceptance criteria on this section._\n\n";
    }
  } else {
    md += "_This task names no PRD section \u2014 review it against its own body._\n\n";
  }
  md += "## Task\n\nStatus: " + task.status;
  if (task.priority) md += " \u00b7 priority " + *task.priority;
  if (task.assignee) md += " \u00b7 assignee " + *task.assignee;
  md += "\n\n";
  if (task.body && !text::trim(*task.body).empty()) md += std::string(text::trim(*task.body)) + "\n\n";
  if (!task.checklist.empty()) {
    for (const auto& item : task.checklist) md += std::string(item.done ? "- [x] " : "- [ ] ") + item.text + "\n";
    md += "\n";
  }
  if (task.review)
    md += "Verdicts so far: " + verdict_text("agent", task.review->agent) + ", " +
          verdict_text("human", task.review->human) + "\n\n";
  md += "## Evidence\n\n";
  if (task.evidence.empty()) {
    md += "_None recorded._\n\n";
  } else {
    for (const auto& e : task.evidence)
      md += "- " + e.kind + ": `" + e.ref + "`" + (e.note ? " \u2014 " + *e.note : std::string()) + "\n";
    md += "\n";
  }
  md += "## Checks\n\n";
  if (!referenced.empty() || !required.empty()) {
    for (const auto* r : referenced)
      md += "- " + r->check_id + " `" + r->id + "` \u2014 " + run_label(*r) + " (" + r->display + ")\n";
    // A required check whose latest run is already listed as evidence is not repeated. If the
    // evidence names an older run of it, both appear: the older by reference, the latest as
    // required.
    for (const auto& [id, run] : required) {
      if (run && std::any_of(referenced.begin(), referenced.end(), [&](const checks::CheckRun* r) { return r->id == run->id; }))
        continue;
      md += run ? "- " + id + " (required) `" + run->id + "` \u2014 " + run_label(*run) + "\n"
                : "- " + id + " (required) \u2014 never run\n";
    }
    md += "\n";
  } else {
    md += "_No check runs referenced and no required checks declared._\n\n";
  }
  md += "## Diff\n\n";
  if (!commits.empty()) {
    for (const auto& c : commit_views) {
      const auto& o = c.as_object();
      md += "- " + text_or_empty(o.find("short")) + " " + text_or_empty(o.find("subject")) + " (" +
            std::to_string(o.find("files")->as_uint()) + " files)\n";
    }
    md += "\n";
    // The four leading blanks make this an indented code block in Markdown, which keeps the padded
    // counts in columns.
    for (const auto& c : commits)
      for (const auto& f : c.files) md += "    " + count_field(f.adds) + " " + count_field(f.dels) + "  " + f.path + "\n";
    md += "\n";
  } else {
    md += "_No commits in evidence._\n\n";
  }
  md += "## Risk\n\n" + risk_line + "\n\n## Rollback\n\n" + rollback + "\n";
  return ReviewPack{std::move(md), json::Value(std::move(out))};
}

}  // namespace rez::review_pack
