// Writing a stack's bundle into a repository, only where absent, and the
// answer of the stack-flow route.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/paths/paths.hpp"
#include "planning/loop_templates/loop_templates.hpp"
#include "automations/automation_spec.hpp"
#include "automations/documents.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "planning/stack_flow/stack_flow.hpp"
#include "files/run_scripts/run_file.hpp"
#include "files/run_scripts/run_script.hpp"
#include "service/logs/logs.hpp"

namespace rez::stack_flow {

namespace {

// In bytes. The test against it is strict, so a file of exactly 1048576 bytes is still handled and
// one of 1048577 is not.
constexpr std::size_t kAgentsLimit = 1048576;
constexpr std::string_view kInvalid = "this build's file is not valid, so it was not written: ";
constexpr std::string_view kOther = "a file with other content is there: left as it is";
constexpr std::string_view kSame = "already there with this content";

// Callers test whether `text` is set, not what it holds: an empty file is a good read with an
// empty string, and `failure` is filled only when `text` is not.
struct ReadOutcome {
  std::optional<std::string> text;
  std::string failure;
};

// A regular file read without following a link.
ReadOutcome read_plain(const fs::path& p) {
  // O_NOFOLLOW covers the last part of the path only; links among the parent folders are what
  // check_folder_chain looks for.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, std::strerror(errno)};
  struct stat st;
  // The check is made on the open descriptor, so it speaks of the very file that is read below,
  // even if the path is swapped meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {std::nullopt, "not a file"};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may set errno itself.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return {std::nullopt, why};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(text), {}};
}

// lstat looks at the link itself, so a link counts as Other even when it points at a regular file
// or at nothing.
enum class Entry { None, File, Other };
Entry entry_at(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Entry::None;
  return S_ISREG(st.st_mode) ? Entry::File : Entry::Other;
}

// yes (all there), no (a part missing), or the sentence of a part that is
// a link or a file.
struct Chain {
  bool all = false;
  std::optional<std::string> sentence;
};
// Walks down from the repo and stops at the first missing part. A missing part gives no sentence,
// so callers that test only `sentence` go on and may create it. With .rez/loops a link, the
// sentence names ".rez/loops"; a link is refused even when it leads to a folder.
Chain check_folder_chain(const fs::path& repo, const std::vector<std::string>& names) {
  fs::path at = repo;
  std::string shown;
  for (const auto& n : names) {
    at /= n;
    shown += (shown.empty() ? "" : "/") + n;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return {false, std::nullopt};
    if (!S_ISDIR(st.st_mode)) return {false, shown + " is a link or a file, not a folder: left alone"};
  }
  return {true, std::nullopt};
}

// Returns nothing on success, or the sentence to report. The chain is checked first, so no folder
// is made when a part already there is a link or a file.
std::optional<std::string> ensure_folder_chain(const fs::path& repo, const std::vector<std::string>& names) {
  if (auto c = check_folder_chain(repo, names); c.sentence) return c.sentence;
  fs::path at = repo;
  for (const auto& n : names) {
    at /= n;
    // EEXIST is accepted because the folder may be there already, but a file or a link gives the
    // same error, so the chain is checked again after each step.
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return "cannot create " + at.string() + ": " + std::strerror(errno);
    if (auto c = check_folder_chain(repo, names); c.sentence) return c.sentence;
  }
  return std::nullopt;
}

// Whitespace at the end is ignored, so "{}" and "{}\n" count as the same content. What is not a
// regular file, or cannot be read, is reported as other content.
std::string compare_existing(const fs::path& p, std::string_view text) {
  if (entry_at(p) != Entry::File) return std::string(kOther);
  auto read = read_plain(p);
  if (!read.text) return std::string(kOther);
  return text::trim_end(*read.text) == text::trim_end(text) ? std::string(kSame) : std::string(kOther);
}

// Works on its own copy and drops top-level keys only. With these gone from both sides, an
// automation the owner has since switched on still compares as the same one.
json::Value strip_volatile_keys(json::Value v) {
  if (json::Object* o = v.get_object())
    for (const char* k : {"createdAt", "updatedAt", "proposal", "enabled"}) o->erase(k);
  return v;
}

// Changed means the file no longer held the expected text and was not touched; Failed means the
// write itself went wrong, with the cause in `failure`.
enum class Replace { Written, Changed, Failed };
struct ReplaceOutcome {
  Replace result;
  std::string failure;
};
// Reads the file again, compares it with what the caller based its edit on, then writes the new
// text to a temporary file and renames that over the target. A reader therefore sees the whole old
// text or the whole new one. A target that has vanished or become unreadable counts as Changed.
ReplaceOutcome replace_if_unchanged(const fs::path& p, std::string_view read_before, std::string_view text) {
  auto now = read_plain(p);
  if (!now.text || *now.text != read_before) return {Replace::Changed, {}};
  const fs::path tmp = tmp_sibling_path(p);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return {Replace::Failed, "write " + tmp.string() + ": " + std::strerror(errno)};
  // A short write counts as a failure. The fsync comes before the rename so that the target's name
  // is not given to data that has not reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), p.c_str()) == 0;
  if (!ok) {
    // Kept before unlink, which can overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return {Replace::Failed, "write " + p.string() + ": " + why};
  }
  return {Replace::Written, {}};
}

// The loop template checked the way the task-loop engine reads a
// project's template, on a private copy.
std::vector<std::string> loop_problems(std::string_view id, std::string_view text) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char dir_template[] = "/tmp/rez-loop-check-XXXXXX";
  char* dir = ::mkdtemp(dir_template);
  if (!dir) return {"cannot be checked: " + std::string(std::strerror(errno))};
  const fs::path repo(dir);
  std::error_code ec = paths::create_service_dirs(repo / ".rez" / "loops");
  std::vector<std::string> problems;
  // The copy has the same .rez/loops/<id>.json layout as a real repo, because the template reader
  // is given a repo root and an id, not a file.
  auto written = create_if_absent(repo / ".rez" / "loops" / (std::string(id) + ".json"), text);
  if (!written.done) {
    problems.push_back("cannot be checked: " + written.failure);
  } else if (auto t = project_templates::read_file(repo, id); !t) {
    problems = t.error();
  }
  // The error code form keeps a failed clean-up from throwing; the problems already found are
  // returned either way. An empty list means the template is valid.
  fs::remove_all(repo, ec);
  return problems;
}

void warn_invalid(std::string_view stack, std::string_view path, std::string_view reason) {
  logs::write_entry(logs::Level::Warn, "stack-flow", "apply",
                    std::string(stack) + "/" + std::string(path) + ": " + std::string(reason));
}

std::string joined(const std::vector<std::string>& v) { return text::join(v, "; "); }

// One mutex for the whole process, shared by all repos. Other processes are not held by it, which
// is why the writes below still handle a file that appears or changes in between.
std::mutex& apply_lock() {
  static std::mutex m;
  return m;
}

// The state of one apply() call. It holds references and views to the caller's arguments, so it
// must not outlive them. Each step adds its results to `out` and goes on past a refused item, so
// one bad file does not stop the rest.
struct Apply {
  const fs::path& repo;
  std::string_view project;
  const StackFlowBundle& bundle;
  std::string_view now;
  StackFlowOutcome out;

  void wrote(std::string kind, std::string id, std::string path) {
    out.written.push_back({std::move(kind), std::move(id), std::move(path), std::nullopt});
  }
  void skip(std::string kind, std::string id, std::string path, std::string reason) {
    out.skipped.push_back({std::move(kind), std::move(id), std::move(path), std::move(reason)});
  }
  // Both logs and reports the refusal. `file` is the name inside the bundle, for the log; `path`
  // is the place in the repo, for the report.
  void invalid(const std::string& kind, const std::string& id, const std::string& path, const std::string& file,
               const std::vector<std::string>& problems) {
    const std::string reason = std::string(kInvalid) + joined(problems);
    warn_invalid(bundle.stack, file, reason);
    skip(kind, id, path, reason);
  }

  // Takes each template from the bundle to its own file, e.g. "loops/build.json" to id "build" and
  // .rez/loops/build.json. A file already there is only compared, never overwritten, and a
  // template with problems is not written.
  void loops() {
    for (const auto& [key, text] : bundle.files) {
      if (!key.starts_with("loops/") || !key.ends_with(".json")) continue;
      const std::string id = fs::path(key).stem().string();
      const std::string rel = ".rez/loops/" + id + ".json";
      const fs::path target = repo / rel;
      if (auto c = check_folder_chain(repo, {".rez", "loops"}); c.sentence) {
        skip("loop", id, rel, *c.sentence);
        continue;
      }
      if (entry_at(target) != Entry::None) {
        skip("loop", id, rel, compare_existing(target, text));
        continue;
      }
      // Remembered before the folders are made, so that a refused template can take away just the
      // ones this pass added.
      const bool had_rez = entry_at(repo / ".rez") != Entry::None;
      const bool had_loops = entry_at(repo / ".rez/loops") != Entry::None;
      if (auto why = ensure_folder_chain(repo, {".rez", "loops"})) {
        skip("loop", id, rel, *why);
        continue;
      }
      if (auto problems = loop_problems(id, text); !problems.empty()) {
        invalid("loop", id, rel, key, problems);
        // rmdir removes only an empty folder, so anything put there meanwhile stays. The inner
        // folder goes first, or .rez would not be empty.
        if (!had_loops) ::rmdir((repo / ".rez/loops").c_str());
        if (!had_rez) ::rmdir((repo / ".rez").c_str());
        continue;
      }
      auto w = write_text_if_absent(target, text);
      if (w.done == Created::Written) wrote("loop", id, rel);
      else if (w.done == Created::AlreadyThere) skip("loop", id, rel, compare_existing(target, text));
      else skip("loop", id, rel, "could not be written: " + w.failure);
    }
  }

  // Fills in the placeholders, checks the document, and only then looks at the repo. What is
  // written is the filled-in document printed anew, not the bundle's own text.
  void automations() {
    for (const auto& [key, text] : bundle.files) {
      if (!key.starts_with("automations/") || !key.ends_with(".json")) continue;
      // Taken from the bundle's file name and used as the id in the reports. The file in the repo
      // is named after the document's own "id" instead: "automations/nightly.json" holding id "a1"
      // is reported as nightly at .rez/automations/a1.json. Until that id is read, `rel` carries
      // the file name.
      const std::string flow_id = fs::path(key).stem().string();
      std::string rel = ".rez/automations/" + flow_id + ".json";
      auto doc = json::parse(text);
      std::vector<std::string> problems;
      if (!doc) {
        problems.push_back("not JSON: " + doc.error().text());
      } else if (!doc->is_object()) {
        problems.push_back("an automation is an object");
      } else {
        json::Object& o = doc->as_object();
        // The placeholder must be the whole value. The scope is then replaced as a whole, so it
        // ends up with the project as its only key.
        if (json::Value* s = o.find("scope"); s && s->is_object())
          if (const json::Value* p = s->find("project"); p && p->is_string() && p->as_string() == "{{project}}")
            *s = json::Value(json::Object{{"project", std::string(project)}});
        // The same text goes into both dates, and a date that is not exactly the placeholder stays
        // as it is.
        for (const char* k : {"createdAt", "updatedAt"})
          if (json::Value* t = o.find(k); t && t->is_string() && t->as_string() == "{{now}}") *t = std::string(now);
        problems = automations::validate_document(*doc);
        // What the checks pass is then read as the engine will read it.
        if (problems.empty())
          if (auto read = automation_spec::parse(*doc); !read)
            for (const auto& p : read.error()) problems.push_back(automation_spec::problem_text(p));
        // Only an explicit false passes: a missing "enabled" or one that is not a boolean is
        // refused just like true.
        const json::Value* e = o.find("enabled");
        if (!e || !e->is_bool() || e->as_bool())
          problems.push_back("enabled: a stack's automation is written switched off (the owner turns it on)");
      }
      if (!problems.empty()) {
        invalid("automation", flow_id, rel, key, problems);
        continue;
      }
      const json::Value* idv = doc->find("id");
      const std::string doc_id = idv && idv->is_string() ? idv->as_string() : std::string();
      rel = ".rez/automations/" + doc_id + ".json";
      // The id becomes a file name, so it is checked before any path built from it is looked at or
      // written.
      if (!automations::is_valid_id(doc_id)) {
        invalid("automation", flow_id, rel, key, {"its id '" + doc_id + "' is not an automation id"});
        continue;
      }
      const std::string serial = json::write_pretty(*doc) + "\n";
      if (auto c = check_folder_chain(repo, {".rez", "automations"}); c.sentence) {
        skip("automation", flow_id, rel, *c.sentence);
        continue;
      }
      const fs::path target = repo / rel;
      if (entry_at(target) != Entry::None) {
        // Compared as parsed JSON without the volatile keys, so layout does not matter. The flag
        // stays false when the file there cannot be read or parsed, and it is then reported as
        // other content.
        bool same = false;
        if (auto read = read_plain(target); read.text)
          if (auto there = json::parse(*read.text)) same = strip_volatile_keys(*there) == strip_volatile_keys(*doc);
        skip("automation", flow_id, rel, same ? std::string(kSame) : std::string(kOther));
        continue;
      }
      if (auto why = ensure_folder_chain(repo, {".rez", "automations"})) {
        skip("automation", flow_id, rel, *why);
        continue;
      }
      auto w = write_text_if_absent(target, serial);
      if (w.done == Created::Written) wrote("automation", flow_id, rel);
      else if (w.done == Created::AlreadyThere) skip("automation", flow_id, rel, std::string(kOther));
      else skip("automation", flow_id, rel, "could not be written: " + w.failure);
    }
  }

  // Merges the bundle's guarded and script entries into the one list in .rez/run.json. Entries are
  // judged one by one, but those accepted go out in a single write, so they are all written or all
  // skipped for the same reason.
  void run_entries() {
    struct Item {
      std::string kind, id, key;
      // Points into the bundle's map, which outlives this step.
      const std::string* text;
    };
    std::vector<Item> items;
    // The outer loop puts all guarded entries before the scripts, whatever order the bundle's map
    // has.
    for (const char* folder : {"guarded", "scripts"})
      for (const auto& [key, text] : bundle.files)
        if (key.starts_with(std::string(folder) + "/") && key.ends_with(".json"))
          items.push_back({std::string_view(folder) == "guarded" ? "guarded" : "script", fs::path(key).stem().string(),
                           key, &text});
    if (items.empty()) return;
    const std::string rel = ".rez/run.json";
    auto skip_all = [&](const std::string& reason) {
      for (const auto& i : items) skip(i.kind, i.id, rel, reason);
    };
    if (auto c = check_folder_chain(repo, {".rez"}); c.sentence) return skip_all(*c.sentence);
    // The run-scripts routes edit the same file: one writer at a time.
    auto hold = run_scripts::hold_run_file(repo);
    // The hold lives until the function returns, so reading, merging and writing all happen under
    // it.
    if (!hold) return skip_all(hold.error().message);
    const fs::path file = repo / rel;
    json::Value doc(json::Object{{"scripts", json::Array{}}});
    // Set only when a file was read. Later it decides between creating the file and replacing it,
    // and it is the text the replacement compares against.
    std::optional<std::string> read_before;
    const Entry there = entry_at(file);
    if (there == Entry::Other) return skip_all(".rez/run.json is a link or not a file: left alone");
    if (there == Entry::File) {
      auto read = read_plain(file);
      if (!read.text) return skip_all(".rez/run.json cannot be read: " + read.failure);
      auto parsed = json::parse(*read.text);
      const json::Value* scripts = parsed ? parsed->find("scripts") : nullptr;
      if (!parsed || !parsed->is_object() || !scripts || !scripts->is_array())
        return skip_all(".rez/run.json is not valid JSON with a \"scripts\" list: left as it is, fix it by hand first");
      doc = std::move(*parsed);
      read_before = std::move(read.text);
    }
    // A copy to work on; `doc` keeps its old list until the merged one is set below.
    json::Array scripts = doc.find("scripts")->as_array();
    std::vector<const Item*> pending;
    for (const auto& i : items) {
      auto entry = json::parse(*i.text);
      if (!entry) {
        skip(i.kind, i.id, rel, std::string(kInvalid) + "not JSON: " + entry.error().text());
        continue;
      }
      const json::Value* have = nullptr;
      for (const auto& s : scripts)
        if (const json::Value* sid = s.find("id"); sid && sid->is_string() && sid->as_string() == i.id) have = &s;
      if (have) {
        skip(i.kind, i.id, rel,
             *have == *entry ? std::string(kSame) : "an entry with this id and other content is there: left as it is");
        continue;
      }
      std::vector<std::string> problems;
      const run_scripts::RunEntryRead read = run_scripts::read_run_entry(*entry);
      if (read.problem) problems.push_back(*read.problem);
      const json::Value* g = entry->find("guarded");
      if (i.kind == "script") {
        // A script may leave "guarded" out or say false; true, or a value that is not a boolean
        // such as "false" in quotes, is a problem.
        if (g && !(g->is_bool() && !g->as_bool())) {
          problems.push_back("a script entry is not guarded: a production step is a `guarded` entry");
        } else if (!read.problem && read.production) {
          problems.push_back(
              "a script entry is not guarded, but this one is a production step (or has a production entry's id): make "
              "it a `guarded` entry");
        }
      } else if (!g || !g->is_bool() || !g->as_bool()) {
        problems.push_back("a guarded entry says \"guarded\": true");
      }
      // The search above and the reports go by the file name, so the entry's own id has to match
      // it, or a second apply would not find the entry again.
      const json::Value* eid = entry->find("id");
      if (!eid || !eid->is_string() || eid->as_string() != i.id) problems.push_back("the entry's id is not '" + i.id + "'");
      if (!problems.empty()) {
        const std::string reason = std::string(kInvalid) + joined(problems);
        warn_invalid(bundle.stack, std::string(i.kind == "guarded" ? "guarded" : "scripts") + "/" + i.id + ".json", reason);
        skip(i.kind, i.id, rel, reason);
        continue;
      }
      scripts.push_back(std::move(*entry));
      // The pointer stays good because `items` no longer grows at this point.
      pending.push_back(&i);
    }
    // With nothing new to add, the file is not rewritten, so its layout and its time stay as they
    // are.
    if (pending.empty()) return;
    // Only this key is replaced; the other keys read from the file are kept.
    doc.as_object().set("scripts", std::move(scripts));
    auto skip_pending = [&](const std::string& reason) {
      for (const Item* i : pending) skip(i->kind, i->id, rel, reason);
    };
    // Made this late so that a bundle whose entries are all refused leaves no empty .rez behind.
    if (auto why = ensure_folder_chain(repo, {".rez"})) return skip_pending("could not be written: " + *why);
    const std::string text = json::write_pretty(doc) + "\n";
    bool written = false;
    // If the file was absent it is created only if still absent; otherwise it is replaced only if
    // still as read. In both cases losing the race leaves `written` false and the other writer's
    // text in place.
    if (!read_before) {
      auto w = create_if_absent(file, text);
      if (!w.done) return skip_pending("could not be written: " + w.failure);
      written = w.done == Created::Written;
    } else {
      auto r = replace_if_unchanged(file, *read_before, text);
      if (r.result == Replace::Failed) return skip_pending("could not be written: " + r.failure);
      written = r.result == Replace::Written;
    }
    if (!written) return skip_pending("changed while it was being written: left as it is, apply again");
    for (const Item* i : pending) wrote(i->kind, i->id, rel);
  }

  // Adds the stack's rules to AGENTS.md as a region between two marker comments, leaving the
  // existing text ahead of it unchanged. A bundle without that file reports nothing here.
  void agents() {
    auto rules = bundle.files.find("AGENTS.md");
    if (rules == bundle.files.end()) return;
    const std::string& stack = bundle.stack;
    // The stack's name is part of the marker, so each stack has a region of its own in the same
    // file.
    const std::string begin = "<!-- rez:stack-flow " + stack + " begin -->";
    const std::string region =
        begin + "\n" + std::string(text::trim(rules->second)) + "\n<!-- rez:stack-flow " + stack + " end -->\n";
    const fs::path file = repo / "AGENTS.md";
    const Entry there = entry_at(file);
    auto skip_agents = [&](std::string reason) { skip("agents", stack, "AGENTS.md", std::move(reason)); };
    if (there == Entry::Other) return skip_agents("AGENTS.md is a link or not a file: left alone");
    if (there == Entry::None) {
      auto w = create_if_absent(file, "# Agent rules\n\n" + region);
      if (w.done == Created::Written) return wrote("agents", stack, "AGENTS.md");
      if (w.done == Created::AlreadyThere)
        return skip_agents("AGENTS.md changed while it was being written: left as it is, apply again");
      return skip_agents("could not be written: " + w.failure);
    }
    struct stat st;
    // Looked at before reading, so that a very large file is not loaded into memory.
    if (::lstat(file.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kAgentsLimit)
      return skip_agents("AGENTS.md is over 1 MB: left alone");
    auto read = read_plain(file);
    if (!read.text) return skip_agents("AGENTS.md cannot be read: " + read.failure);
    const std::string& old = *read.text;
    // Only the begin marker is looked for. A region that was edited by hand, or that differs from
    // the bundle's rules, is therefore left alone, and applying twice does not add it twice.
    if (old.find(begin) != std::string::npos) return skip_agents("the " + stack + " region is already there");
    std::string next;
    // A file with only whitespace is replaced by the bare region, without the heading that a new
    // file gets.
    if (text::trim(old).empty()) {
      next = region;
    } else {
      // Makes sure a blank line stands before the region: "x" gets two newlines, "x\n" gets one
      // and "x\n\n" gets none.
      const std::string sep = old.ends_with("\n\n") ? "" : old.ends_with("\n") ? "\n" : "\n\n";
      next = old + sep + region;
    }
    auto r = replace_if_unchanged(file, old, next);
    if (r.result == Replace::Written) return wrote("agents", stack, "AGENTS.md");
    if (r.result == Replace::Changed)
      return skip_agents("AGENTS.md changed while it was being written: left as it is, apply again");
    skip_agents("could not be written: " + r.failure);
  }
};

}  // namespace

// Runs the four steps in turn under the process-wide lock. Refusals come back in the outcome's
// skipped list, not as an error, and files written by an earlier step stay when a later one is
// refused.
StackFlowOutcome apply(const fs::path& repo, std::string_view project_id, const StackFlowBundle& bundle,
                       std::string_view now) {
  std::lock_guard<std::mutex> one_at_a_time(apply_lock());
  Apply a{repo, project_id, bundle, now, {}};
  // Without this note an empty bundle would give an empty report, as every step would find nothing
  // to do.
  if (bundle.files.empty()) {
    a.out.notes.push_back("this build of REZ does not carry the " + bundle.stack + " flows yet: nothing was written");
    return a.out;
  }
  a.loops();
  a.automations();
  a.run_entries();
  a.agents();
  return a.out;
}

// Builds the route's JSON from the outcome and the bundle and writes nothing. The checks come from
// the bundle's loops, whether or not those were written: loops that run "lint" and "test", with
// only "lint" in `declared`, give needed [lint, test] and missing [test].
json::Value answer(std::string_view stack, const StackFlowOutcome& outcome, const StackFlowBundle& bundle,
                   const std::set<std::string, std::less<>>& declared) {
  // A set, so a check used by several loops is listed once, and in sorted order.
  std::set<std::string> needed;
  for (const auto& [key, text] : bundle.files) {
    if (!key.starts_with("loops/")) continue;
    auto doc = json::parse(text);
    const json::Value* stages = doc ? doc->find("stages") : nullptr;
    if (!stages || !stages->is_array()) continue;
    for (const auto& s : stages->as_array()) {
      const json::Value* kind = s.find("kind");
      const json::Value* checks = s.find("checks");
      // Stages of other kinds, or without a list of checks, ask for nothing and are passed over.
      if (!kind || !kind->is_string() || kind->as_string() != "check" || !checks || !checks->is_array()) continue;
      for (const auto& c : checks->as_array())
        if (c.is_string()) needed.insert(c.as_string());
    }
  }
  json::Array needed_list, missing_list;
  std::vector<std::string> missing;
  for (const auto& n : needed) {
    needed_list.push_back(n);
    if (!declared.contains(n)) {
      missing_list.push_back(n);
      missing.push_back(n);
    }
  }
  std::vector<std::string> notes = outcome.notes;
  // For an empty bundle apply() has already noted that nothing is carried, so the flows are not
  // listed one by one as well.
  if (!bundle.files.empty()) {
    std::vector<std::string> not_carried;
    if (auto set = stack_set(stack))
      for (const auto& f : set->flows) {
        // A flow left out for this project is not one the build lacks; it gets its own note with
        // its reason further down.
        const bool left = std::any_of(bundle.left_out.begin(), bundle.left_out.end(),
                                      [&](const auto& l) { return l.first == f.id; });
        if (!left && !embedded_flow_file(stack, f.kind, f.id)) not_carried.push_back(f.id);
      }
    if (!not_carried.empty())
      notes.push_back("this build of REZ does not carry these " + std::string(stack) +
                      " flows yet, so they were not written: " + text::join(not_carried));
  }
  // Turned round from flow to reason, so that flows with the same reason share one note.
  std::map<std::string, std::vector<std::string>> by_reason;
  for (const auto& [id, why] : bundle.left_out) by_reason[why].push_back(id);
  for (const auto& [why, ids] : by_reason)
    notes.push_back("not written for this project, which does not need them (" + why + "): " + text::join(ids));
  if (!missing.empty())
    notes.push_back("the loops run these checks, which the project's process does not declare yet: " +
                    text::join(missing) +
                    " (declare each with PATCH /api/projects/:id/process {checks: {<id>: {script: <run-script id>}}}, or "
                    "in the Checks tab)");
  // Written lines carry no reason key; skipped ones always do, empty if none was given.
  auto lines = [](const std::vector<FlowReport>& list, bool with_reason) {
    json::Array out;
    for (const auto& r : list) {
      json::Object o{{"kind", r.kind}, {"id", r.id}, {"path", r.path}};
      if (with_reason) o.push_back("reason", r.reason.value_or(""));
      out.push_back(std::move(o));
    }
    return out;
  };
  json::Array note_list;
  for (auto& n : notes) note_list.push_back(std::move(n));
  return json::Value(json::Object{{"stack", std::string(stack)},
                                  {"written", lines(outcome.written, false)},
                                  {"skipped", lines(outcome.skipped, true)},
                                  {"notes", std::move(note_list)},
                                  {"checks", json::Object{{"needed", std::move(needed_list)},
                                                          {"missing", std::move(missing_list)}}}});
}

}  // namespace rez::stack_flow
