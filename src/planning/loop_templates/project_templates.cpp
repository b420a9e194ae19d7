// A project's own loop templates: the files `.rez/loops/<id>.json` of its
// repository, each with its own stages or extending a built-in.
#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "planning/loop_templates/loop_templates.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::project_templates {

namespace fs = std::filesystem;
namespace lt = loop_templates;

namespace {

// The limit is inclusive: a file of exactly 65,536 bytes is read, one of 65,537 is refused.
constexpr std::uintmax_t kMaxTemplateBytes = 65'536;

std::string rel_path(std::string_view id) { return ".rez/loops/" + std::string(id) + ".json"; }

// The separator goes in only once there is text before it, so {"a", "b"} gives "a, b" and an empty
// list gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

std::string stage_ids(const lt::Template& t) {
  std::vector<std::string> ids;
  for (const auto& s : t.stages) ids.push_back(s.id);
  return joined(ids, ", ");
}

}  // namespace

fs::path loops_dir(const fs::path& repo) { return repo / ".rez" / "loops"; }

// Builds the stages of a template from its own list or from a copy of a built-in's. What is wrong
// goes into `problems`, which the caller may already have added to: a problem from before the call
// also makes the result nullopt.
std::optional<std::vector<lt::Stage>> apply_extends(const json::Value& file, std::vector<std::string>& problems) {
  const json::Value* S = file.find("stages");
  const json::Value* E = file.find("extends");
  const json::Value* O = file.find("overrides");
  // A JSON null counts as a key that is not there, so "stages": null beside "extends" is a plain
  // extending template.
  if (S && S->is_null()) S = nullptr;
  if (E && E->is_null()) E = nullptr;
  if (O && O->is_null()) O = nullptr;
  if (!S && !E) {
    problems.push_back("stages: a template has a list of stages, or extends a built-in (extends)");
    return std::nullopt;
  }
  if (S && E) {
    problems.push_back("stages: a template has its own stages or extends a built-in, not both");
    return std::nullopt;
  }
  if (E) {
    const std::string e = E->is_string() ? E->as_string() : json::write(*E);
    // A value that is not a string never reaches the lookup; it takes an empty failure instead, so
    // that both cases end in the message below, which then shows the value as JSON.
    auto base = E->is_string() ? lt::builtin(e) : Result<lt::TemplatePtr>(fail(""));
    // The id found must be the very text given, so a lookup that answers with a template of
    // another id is refused too.
    if (!base || (*base)->id != e) {
      problems.push_back("extends: \"" + e + "\" is not a built-in loop template (accepted: " + lt::builtin_ids() + ")");
      return std::nullopt;
    }
    // A copy, since the overrides below write into the stages and the built-in itself must stay as
    // it is.
    std::vector<lt::Stage> stages = (*base)->stages;
    if (O && O->is_object()) {
      for (const auto& [key, value] : O->as_object()) {
        // Overrides are matched by stage id and change a stage in place: they cannot add, remove
        // or reorder stages.
        auto it = std::find_if(stages.begin(), stages.end(), [&](const lt::Stage& s) { return s.id == key; });
        if (it == stages.end()) {
          problems.push_back("overrides." + key + ": \"" + e + "\" has no stage \"" + key + "\" (it has: " +
                             stage_ids(**base) + ")");
          continue;
        }
        if (!value.is_object()) {
          problems.push_back("overrides." + key + ": the fields of the stage to change, as an object");
          continue;
        }
        // The merge is done on the JSON form of the stage: a field given replaces the base's whole
        // value, lists and objects included, and a field not given keeps the base's. The result
        // then goes through the same reader as a stage written out in full.
        json::Value changed = json::to_value(*it);
        bool keeps_id = true;
        for (const auto& [field, v] : value.as_object()) {
          // Repeating the stage's own id is accepted and has no effect; any other id, or one that
          // is not a string, refuses the override.
          if (field == "id") {
            if (!v.is_string() || v.as_string() != key) keeps_id = false;
            continue;
          }
          if (json::Value* have = changed.as_object().find(field)) *have = v;
          else changed.as_object().push_back(field, v);
        }
        if (!keeps_id) {
          problems.push_back("overrides." + key + ": a stage keeps its id");
          continue;
        }
        auto read = json::from_value<lt::Stage>(changed);
        // A stage that cannot be read is reported and the loop goes on, so one pass gathers the
        // problems of all the overrides.
        if (!read) {
          problems.push_back("overrides." + key + ": " + read.error().text());
          continue;
        }
        *it = std::move(*read);
      }
    } else if (O) {
      problems.push_back("overrides: the stages to change, as an object");
    }
    if (!problems.empty()) return std::nullopt;
    return stages;
  }
  // This does not return yet: the stages are still read, so that their problems are reported along
  // with this one.
  if (O) problems.push_back("overrides: only a template that extends a built-in has overrides");
  std::vector<lt::Stage> stages;
  if (!S->is_array()) {
    problems.push_back("stages: a list of stages");
    return std::nullopt;
  }
  const auto& items = S->as_array();
  // The index in a message counts from zero, so the second stage is "stages[1]".
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) {
      problems.push_back("stages[" + std::to_string(i) + "]: a stage is an object");
      continue;
    }
    auto read = json::from_value<lt::Stage>(items[i]);
    if (!read) problems.push_back("stages[" + std::to_string(i) + "]: " + read.error().text());
    else stages.push_back(std::move(*read));
  }
  if (!problems.empty()) return std::nullopt;
  return stages;
}

namespace {

// The file's text, read once from the file opened: a link, a FIFO or
// anything else in its place, or a file past 64 KB, is refused before a
// byte is read, and a file that grew past it since is refused too.
Result<std::string, std::vector<std::string>> template_text(const fs::path& path, const std::string& shown) {
  auto refused = [](std::string p) { return std::unexpected(std::vector<std::string>{std::move(p)}); };
  auto file = filesys::RegularFile::open(path, /*no_links=*/true);
  if (!file) {
    // These two codes are reported as the wrong sort of file; any other code is shown with the
    // system's own text for it.
    if (file.error() == EINVAL || file.error() == ELOOP) return refused(shown + ": is not a plain file");
    return refused(shown + ": cannot be read: " + std::generic_category().message(file.error()));
  }
  auto too_big = [&](std::uint64_t size) {
    return refused(shown + ": is " + std::to_string(size / 1024) + " KB, and a template is at most 64 KB");
  };
  if (file->size() > kMaxTemplateBytes) return too_big(file->size());
  // Asks for one byte more than the limit: a result of 65,537 bytes shows that the file is now too
  // long, where a read of just 65,536 would pass off a cut text as the whole.
  auto text = file->read_at(0, kMaxTemplateBytes + 1);
  if (!text) return refused(shown + ": cannot be read: " + std::generic_category().message(text.error()));
  if (text->size() > kMaxTemplateBytes) return too_big(text->size());
  return std::move(*text);
}

// The template of a file, and the file's own JSON when `raw` is given.
Result<lt::Template, std::vector<std::string>> read_template(const fs::path& repo, std::string_view id,
                                                              json::Value* raw) {
  const std::string shown = rel_path(id);
  auto refused = [](std::string p) { return std::unexpected(std::vector<std::string>{std::move(p)}); };
  // The id becomes part of a path below, so it is checked before any file is opened.
  if (!lt::valid_id(id))
    return refused(shown + ": the file's name is not a template id (lowercase letters, digits and dashes, starting "
                           "with a letter, at most 24 characters)");
  auto text = template_text(loops_dir(repo) / (std::string(id) + ".json"), shown);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return refused(shown + ": is not JSON: " + doc.error().message);
  if (!doc->is_object()) return refused(shown + ": is not JSON: a template is an object");
  // Filled before the fields are checked, so `raw` can hold the JSON of a template that is refused
  // further down.
  if (raw) *raw = *doc;
  // Up to here the first failure ends the reading; from here on problems are gathered, so that the
  // author of the file sees them together.
  std::vector<std::string> problems;
  static const std::set<std::string> kKeys{"id", "label", "description", "extends", "stages", "overrides", "contract"};
  for (const auto& [k, v] : doc->as_object())
    if (!kKeys.contains(k))
      problems.push_back(k + ": not a field of a loop template (id, label, description, extends, stages, overrides, contract)");
  // The id may be left out, since the file's name decides it; when given, it has to agree with
  // that name.
  if (const json::Value* given = doc->find("id"); given && !given->is_null()) {
    const std::string other = given->is_string() ? given->as_string() : json::write(*given);
    if (other != id)
      problems.push_back("id: the file is " + std::string(id) + ".json, so the template's id is \"" + std::string(id) +
                         "\", not \"" + other + "\"");
  }
  if (id == "task")
    problems.push_back("id: \"task\" is the loop Rez has always had, and is not replaced: give this template another id");
  lt::Template t;
  t.id = std::string(id);
  // Leaves `out` alone when the key is missing or null, which is how a label or description taken
  // from the base survives.
  auto text_of = [&](std::string_view key, std::string& out) {
    if (const json::Value* v = doc->find(key); v && !v->is_null()) {
      if (v->is_string()) out = v->as_string();
      else problems.push_back(std::string(key) + ": a text");
    }
  };
  // The base's texts and contract are defaults, so they have to be set before the file's own are
  // read over them. A base that does not exist is passed over here, because apply_extends reports
  // it.
  if (const json::Value* e = doc->find("extends"); e && e->is_string())
    if (auto base = lt::builtin(e->as_string()); base && (*base)->id == e->as_string()) {
      t.label = (*base)->label;
      t.description = (*base)->description;
      t.contract = (*base)->contract;
    }
  text_of("label", t.label);
  text_of("description", t.description);
  // A contract in the file replaces the base's as a whole; clauses are not merged.
  if (const json::Value* c = doc->find("contract"); c && !c->is_null()) {
    auto read = json::from_value<std::vector<lt::Clause>>(*c);
    if (!read) problems.push_back("contract: " + read.error().text());
    else t.contract = std::move(*read);
  }
  auto stages = apply_extends(*doc, problems);
  if (!problems.empty() || !stages) return std::unexpected(std::move(problems));
  t.stages = std::move(*stages);
  // Checks the assembled template, so stages that each read well, or an override that fits its
  // stage, can still be refused here. It runs only once every part has been read without a
  // problem.
  problems = lt::validate(t);
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return t;
}

}  // namespace

Result<lt::Template, std::vector<std::string>> read_file(const fs::path& repo, std::string_view id) {
  return read_template(repo, id, nullptr);
}

namespace {

// The template files of the folder, by id; none without the folder.
std::vector<std::string> file_ids(const fs::path& repo) {
  // The names are not checked against the id rules here, so that `list` can report a badly named
  // file as broken instead of leaving it out.
  std::vector<std::string> ids;
  std::error_code ec;
  const fs::path dir = loops_dir(repo);
  if (!fs::is_directory(dir, ec)) return ids;
  // The error_code forms keep a folder that cannot be read from throwing; the walk ends and the
  // ids found so far are returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".json") ids.push_back(p.stem().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// A project's file goes before a built-in of the same id. "task", an invalid id and a call without
// a repository go straight to the built-ins.
Result<TemplatePtr> resolve(const std::optional<fs::path>& repo, std::string_view id) {
  if (id == "task" || !lt::valid_id(id) || !repo) return lt::builtin(std::string(id));
  std::error_code ec;
  if (fs::is_directory(loops_dir(*repo), ec) && fs::exists(loops_dir(*repo) / (std::string(id) + ".json"), ec)) {
    auto t = read_file(*repo, id);
    // A file that is there but cannot be used is an error, not a reason to fall back to the
    // built-in of that id.
    if (!t)
      return fail("the project's loop template \"" + std::string(id) + "\" (" + rel_path(id) +
                  ") cannot be used: " + joined(t.error(), "; "));
    return lt::intern_template(std::move(*t));
  }
  auto b = lt::builtin(std::string(id));
  if (b) return b;
  // Neither a file nor a built-in has this id: the project's own ids, if it has some, are added to
  // the built-in lookup's message.
  const auto own = file_ids(*repo);
  if (own.empty()) return b;
  return fail(b.error().message + "; this project's own: " + joined(own, ", "));
}

json::Value summary(const Template& t, bool builtin) {
  json::Array stages;
  for (const auto& s : t.stages) {
    json::Object o;
    o.push_back("id", s.id);
    o.push_back("label", s.label);
    o.push_back("kind", std::string(lt::kind_name(s.kind)));
    stages.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.push_back("id", t.id);
  o.push_back("label", t.label);
  o.push_back("description", t.description);
  o.push_back("builtin", builtin);
  o.push_back("stages", json::Value(std::move(stages)));
  return json::Value(std::move(o));
}

// Built-ins come first in their own order, each replaced in place by the project's file of that
// id; the project's other templates follow, sorted by id. Files that cannot be used go to "broken"
// with their problems.
json::Value list(const std::optional<fs::path>& repo) {
  json::Array templates, broken;
  const std::vector<std::string> own = repo ? file_ids(*repo) : std::vector<std::string>{};
  // Ids already tried in the first loop, whether they worked or not, so that a broken replacement
  // is not reported twice.
  std::set<std::string> used;
  // Dereferences `repo`, which holds because `own` is empty without one and each id passed here is
  // found in `own`.
  auto project_one = [&](const std::string& id) -> std::optional<json::Value> {
    json::Value raw;
    auto t = read_template(*repo, id, &raw);
    if (!t) {
      json::Array problems;
      for (auto& p : t.error()) problems.push_back(json::Value(p));
      broken.push_back(json::Value(
          json::Object{{"id", id}, {"file", rel_path(id)}, {"problems", json::Value(std::move(problems))}}));
      return std::nullopt;
    }
    json::Value s = summary(*t, false);
    s.as_object().push_back("file", rel_path(id));
    // Tells an extending template from one with its own stages; without an "overrides" key the
    // entry gets an empty object.
    if (const json::Value* e = raw.find("extends"); e && e->is_string()) {
      s.as_object().push_back("extends", *e);
      const json::Value* o = raw.find("overrides");
      s.as_object().push_back("overrides", o ? *o : json::Value(json::Object{}));
    }
    return s;
  };
  for (const auto& b : lt::builtins()) {
    // "task" is kept out of the replacements, so a file task.json reaches the second loop, where
    // read_template refuses it and it lands in "broken". When another replacement is broken, the
    // built-in's own entry is still listed.
    if (std::find(own.begin(), own.end(), b->id) != own.end() && b->id != "task") {
      used.insert(b->id);
      if (auto s = project_one(b->id)) {
        templates.push_back(std::move(*s));
        continue;
      }
    }
    templates.push_back(summary(*b, true));
  }
  for (const auto& id : own) {
    if (used.contains(id)) continue;
    if (auto s = project_one(id)) templates.push_back(std::move(*s));
  }
  json::Object out;
  out.push_back("templates", json::Value(std::move(templates)));
  out.push_back("broken", json::Value(std::move(broken)));
  return json::Value(std::move(out));
}

}  // namespace rez::project_templates
