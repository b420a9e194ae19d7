/*
 * Gathers a project's searchable text into one flat list of documents and turns it into a cached
 * index. A lookup reads the project's revision, tries the cache, and on a miss builds the corpus,
 * fills in file bodies, builds the index and stores it. The helpers append to one shared document
 * list, and those whose source can fail add a line to a shared skipped list and let the rest go
 * on. Text files are noted by their position in the document list and read later, so documents
 * must not be reordered or removed before the bodies are filled in.
 */
#include "panels/search/corpus.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "kg/sources/planning.hpp"
#include "kg/sources/project.hpp"
#include "memory/memory/store.hpp"
#include "panels/search/file_bodies.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/skills.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "storedb/db_client/db.hpp"
#include "v2/layout/parts.hpp"

namespace rez::project_search {

namespace fs = std::filesystem;

// Object keys are not added, only their values. For example, ["a", " ", {"k": "b "}] appends "a",
// a newline and "b"; the blank string leaves no empty line. Because the separator depends on the
// buffer, several calls on one buffer join up in the same way.
void value_text(const json::Value& v, std::string& out) {
  if (const std::string* s = v.get_string()) {
    const std::string_view t = text::trim(*s);
    if (t.empty()) return;
    if (!out.empty()) out += '\n';
    out += t;
  } else if (const json::Array* a = v.get_array()) {
    for (const auto& e : *a) value_text(e, out);
  } else if (const json::Object* o = v.get_object()) {
    for (const auto& [k, e] : *o) value_text(e, out);
  }
}

namespace {

json::Value ref_of(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(k, v);
  return json::Value(std::move(o));
}

// A plain project's part document (files.json, comments.json): empty when
// it is not there.
template <class Doc>
Result<Doc, std::string> plain_part(const fs::path& folder, const char* name) {
  // With an error code the check returns false instead of throwing, so a path whose status cannot
  // be read also counts as absent. A file that is there but does not parse is an error, which the
  // callers turn into a skipped line.
  std::error_code ec;
  const fs::path p = folder / name;
  if (!fs::is_regular_file(p, ec)) return Doc{};
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto doc = json::read<Doc>(ss.str());
  if (!doc) return std::unexpected(p.string() + " does not parse (" + doc.error().message + ")");
  return std::move(*doc);
}

// The presence of rez.json decides how files and comments are read: through the layout functions
// when it is there, otherwise from the plain files.json and comments.json.
bool folder_store(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "rez.json", ec);
}

// Gives one document per step and one more for each block that has text. The step is kept even
// with an empty body, so its title can still be found; its blocks borrow that title.
void steps_of(const project::Project& p, std::vector<SearchDoc>& out) {
  for (const auto& s : p.steps) {
    SearchDoc d{"steps", s.id, s.title, {"step"}, {}, ref_of({{"viewId", "steps"}, {"stepId", s.id}})};
    if (s.eyebrow) value_text(json::Value(*s.eyebrow), d.body);
    if (s.narration) {
      if (s.narration->short_text) value_text(json::Value(*s.narration->short_text), d.body);
      if (s.narration->long_text) value_text(json::Value(*s.narration->long_text), d.body);
    }
    out.push_back(std::move(d));
    for (const auto& b : s.blocks) {
      std::string body;
      // Takes every string in the block's remaining members, so the text of its tags lands in the
      // body as well as in the tag list below.
      value_text(json::Value(b.rest), body);
      if (body.empty()) continue;
      // A block counts as knowledge by its type or by having a concept member, and its ref then
      // points to the knowledge view. A block of type "note" with a concept gets the tags "note"
      // and "knowledge"; one already of type "knowledge" does not get the tag twice.
      const bool knowledge = b.type == "knowledge" || b.rest.find("concept") != nullptr;
      std::vector<std::string> tags{b.type};
      if (knowledge && b.type != "knowledge") tags.emplace_back("knowledge");
      if (const json::Value* t = b.rest.find("tags"); t && t->get_array())
        for (const auto& e : *t->get_array())
          if (const std::string* s2 = e.get_string()) tags.push_back(*s2);
      out.push_back({"steps", b.id, s.title, std::move(tags), std::move(body),
                     ref_of({{"viewId", knowledge ? "knowledge" : "steps"}, {"stepId", s.id}, {"blockId", b.id}})});
    }
  }
}

void files_of(const fs::path& folder, std::vector<SearchDoc>& out, std::vector<std::string>& skipped,
              std::vector<PendingRead>& pending) {
  std::vector<item_file::Folder> folders;
  std::vector<item_file::FileMeta> files;
  if (folder_store(folder)) {
    auto fo = layout::folder_entries(folder);
    // A failed folder read is carried over into the file result, so the single check below covers
    // both reads. The decltype only names the result type; it does not call the function.
    auto fi = fo ? layout::file_entries(folder) : decltype(layout::file_entries(folder))(std::unexpect, fo.error());
    if (!fi) {
      skipped.push_back("files: " + fi.error());
      return;
    }
    folders = std::move(*fo);
    files = std::move(*fi);
  } else {
    auto tree = plain_part<layout::FilesTree>(folder, "files.json");
    if (!tree) {
      skipped.push_back("files: " + tree.error());
      return;
    }
    folders = std::move(tree->folders);
    files = std::move(tree->files);
  }
  // Holds pointers into folders, which must not change while the map is in use. If two folders
  // share an id, the first one wins.
  std::map<std::string, const item_file::Folder*> by_id;
  for (const auto& f : folders) by_id.emplace(f.id, &f);
  for (const auto& f : files) {
    // The folder names from the tree's root down to the file's folder.
    std::vector<std::string> chain;
    std::optional<std::string> at = f.folder_id;
    // The guard ends the walk when parent ids form a loop; without it the loop would never finish.
    // It allows one step more than there are folders, so a proper chain is never cut short. An
    // unknown parent ends the walk too, and the path then starts at the last folder found.
    for (std::size_t guard = 0; at && guard <= folders.size(); ++guard) {
      auto it = by_id.find(*at);
      if (it == by_id.end()) break;
      chain.push_back(it->second->name);
      at = it->second->parent_id;
    }
    std::string path;
    // The chain was collected from the file upwards, so it is read backwards: "b" then "a" with
    // the file f.txt gives "a/b/f.txt".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += *it + "/";
    path += f.name;
    // A textual file small enough has its stored text read into the body
    // afterwards; any other keeps its name, path and note.
    if (textual_mime(f.mime) && f.bytes <= kBodyCap) pending.push_back({out.size(), f.id});
    // The pending entry above took the list's size before this push, which is exactly this
    // document's position. Nothing may be appended between the two.
    out.push_back({"files", f.id, f.name, {f.mime}, f.note.value_or(""),
                   ref_of({{"viewId", "files"}, {"fileId", f.id}, {"path", path}})});
  }
}

void tasks_of(const fs::path& root, std::string_view id, std::vector<SearchDoc>& out,
              std::vector<std::string>& skipped) {
  auto tasks = collections::load_tasks_cached(root, id);
  if (!tasks) {
    skipped.push_back("tasks: " + tasks.error());
    return;
  }
  for (const auto& rec : **tasks) {
    const auto& t = rec->task;
    std::vector<std::string> tags{t.status};
    tags.insert(tags.end(), t.labels.begin(), t.labels.end());
    if (t.priority) tags.push_back(*t.priority);
    std::string body = t.body.value_or("");
    // Checklist items follow the task's own text, one per line: body "Do" with items "a" and "b"
    // gives three lines. The newline is left out while the body is still empty.
    for (const auto& item : t.checklist) body += (body.empty() ? "" : "\n") + item.text;
    out.push_back({"tasks", t.id, t.title, std::move(tags), std::move(body),
                   ref_of({{"viewId", "tasks"}, {"taskId", t.id}})});
  }
}

void planning_of(const fs::path& root, std::string_view id, std::vector<SearchDoc>& out,
                 std::vector<std::string>& skipped) {
  // Scope and PRD are independent: a failed scope is noted and the PRD is still read. Each can
  // fail in two ways, as a load error or as a fault reported inside a loaded result, and both end
  // up as a skipped line.
  if (auto scope = collections::load_scope(root, id); !scope) {
    skipped.push_back("scope: " + scope.error());
  } else if (scope->fault) {
    skipped.push_back("scope: " + *scope->fault);
  } else {
    for (const auto& c : scope->doc.cards)
      out.push_back({"scope", c.id, c.title, {c.facet, c.status}, c.body.value_or(""),
                     ref_of({{"viewId", "scope"}, {"cardId", c.id}})});
  }
  auto prd = collections::load_prd(root, id);
  if (!prd) {
    skipped.push_back("prd: " + prd.error());
    return;
  }
  if (prd->fault) {
    skipped.push_back("prd: " + *prd->fault);
    return;
  }
  // Outline numbers are worked out from the levels of all sections in order and matched back by
  // position, so no section may be left out of this list.
  std::vector<std::uint8_t> levels;
  for (const auto& s : prd->doc.sections) levels.push_back(s.level);
  const auto numbers = sources::outline_numbers(levels);
  for (std::size_t i = 0; i < prd->doc.sections.size(); ++i) {
    const auto& s = prd->doc.sections[i];
    out.push_back({"prd", s.id, s.title, {numbers[i], s.status}, s.body.value_or(""),
                   ref_of({{"viewId", "prd"}, {"sectionId", s.id}})});
  }
}

void records_of(const fs::path& root, std::string_view id, const std::vector<project::CollectionSpec>& specs,
                std::vector<SearchDoc>& out, std::vector<std::string>& skipped) {
  for (const auto& spec : specs) {
    const std::string source = "records:" + spec.id;
    auto loaded = collections::load_records(root, id, spec.id);
    if (!loaded) {
      skipped.push_back(source + ": " + loaded.error());
      continue;
    }
    for (const auto& r : loaded->doc.records) {
      // A record without a string id is passed over silently, since neither the document nor its
      // ref could name it. A missing title only leaves the title empty.
      const std::string* rid = r.find("id") ? r.find("id")->get_string() : nullptr;
      if (!rid) continue;
      const std::string* title = r.find("title") ? r.find("title")->get_string() : nullptr;
      const json::Value* fields = r.find("fields");
      std::string body;
      std::vector<std::string> tags{spec.id};
      // Follows the order of the declared fields, not that of the record, and takes only text and
      // markdown ones. Trimming merely tests for blank values; the text itself is added as stored.
      for (const auto& f : spec.fields) {
        if (f.type != project::FieldType::Text && f.type != project::FieldType::Markdown) continue;
        const json::Value* v = fields ? fields->find(f.name) : nullptr;
        const std::string* s = v ? v->get_string() : nullptr;
        if (s && !text::trim(*s).empty()) body += (body.empty() ? "" : "\n") + *s;
      }
      if (spec.status && fields)
        if (const json::Value* v = fields->find(*spec.status); v && v->get_string()) tags.push_back(*v->get_string());
      out.push_back({source, *rid, title ? *title : "", std::move(tags), std::move(body),
                     ref_of({{"collection", spec.id}, {"recordId", *rid}})});
    }
  }
}

void comments_of(const fs::path& folder, std::vector<SearchDoc>& out, std::vector<std::string>& skipped) {
  // Both readers give the same result type, so the code below need not know which layout the
  // project has.
  auto doc = folder_store(folder) ? layout::comment_entries(folder)
                                  : plain_part<layout::CommentsDoc>(folder, "comments.json");
  if (!doc) {
    skipped.push_back("comments: " + doc.error());
    return;
  }
  for (const auto& c : doc->comments)
    out.push_back({"comments", c.id, "Comment on " + c.target, {c.author}, c.body, ref_of({{"target", c.target}})});
}

// Takes no project id: notes, skills and roles come from banks outside the project's folder and
// are added to the corpus of whichever project is being built. Notes replaced by a newer one are
// left out.
void banks_of(const fs::path& root, const fs::path& memory_dir, std::vector<SearchDoc>& out,
              std::vector<std::string>& skipped) {
  for (const auto& n : memory::list_notes(memory::MemoryStore{memory_dir})) {
    if (n.superseded_by) continue;
    out.push_back({"memory", n.id, n.title, n.tags, n.body,
                   ref_of({{"viewId", "memory"}, {"noteId", n.id}, {"scope", n.scope}})});
  }
  if (auto listed = skills::list(skills::shared_bank(root)); !listed) {
    skipped.push_back("skills: " + listed.error().message);
  } else {
    for (const auto& s : *listed)
      out.push_back({"skills", s.slug, s.slug, {}, s.description + "\n" + s.text, ref_of({{"slug", s.slug}})});
  }
  if (auto roles = agent_roles::list_roles(root); !roles) {
    skipped.push_back("roles: " + roles.error().message);
  } else {
    for (const auto& r : *roles)
      out.push_back({"roles", r.id, r.label, {r.profile}, r.instructions, ref_of({{"roleId", r.id}})});
  }
}

}  // namespace

Result<Built> build_corpus(const fs::path& root, const fs::path& memory_dir, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(Error(p.error().message));
  const fs::path folder = root / std::string(id);
  Built b;
  auto& docs = b.corpus.documents;
  auto& skipped = b.corpus.skipped;
  steps_of(*p, docs);
  const auto briefing = sources::current_briefing(root, *p);
  docs.push_back({"briefing", "briefing", "Project briefing", {briefing.edited ? "edited" : "composed"},
                  briefing.text, json::Value(json::Object{})});
  for (const auto& a : p->artifacts) {
    SearchDoc d{"artifacts", a.path, a.path, {}, {}, ref_of({{"path", a.path}})};
    // There are three outcomes: an error, no text because the artifact exceeds the cap, or the
    // text itself. The document is added in each case, so the path stays searchable. The size in
    // the skipped message is written out by hand and must be changed together with kBodyCap.
    auto text = project::read_artifact_capped(root, id, a.path, kBodyCap);
    if (!text)
      skipped.push_back("artifacts: " + a.path + " unreadable (" + text.error().message + ")");
    else if (!*text)
      skipped.push_back("artifacts: " + a.path + " body over the 256KB cap — path indexed, text not");
    else
      d.body = std::move(**text);
    docs.push_back(std::move(d));
  }
  files_of(folder, docs, skipped, b.corpus.pending);
  tasks_of(root, id, docs, skipped);
  planning_of(root, id, docs, skipped);
  const auto specs = collections::served_specs(root, *p).specs;
  records_of(root, id, specs, docs, skipped);
  // Collections are listed from their declarations, so one whose records could not be loaded still
  // appears here.
  for (const auto& s : specs) b.collections.push_back("records:" + s.id);
  comments_of(folder, docs, skipped);
  banks_of(root, memory_dir, docs, skipped);
  return b;
}

Result<IndexPtr> index_for(const std::filesystem::path& root, const std::filesystem::path& memory_dir,
                                        std::string_view id, bool force) {
  // The revision is read before the build. A change logged while the corpus is being gathered
  // leaves the index stored under the older count, so the next lookup sees a different revision
  // and builds again.
  auto rev = changelog::count(root, id);
  if (!rev) return std::unexpected(Error(rev.error().message));
  const std::string key = root.string() + '\n' + std::string(id);
  // Force skips only the lookup; the fresh index is still stored and serves later calls.
  if (!force)
    if (auto cached = cache_get(key, *rev)) return cached;
  auto built = build_corpus(root, memory_dir, id);
  if (!built) return std::unexpected(std::move(built.error()));
  // Must run before the documents are moved into the index, because the pending entries refer to
  // positions in that list.
  fill_file_bodies(root, id, built->corpus);
  auto index = std::make_shared<const ProjectSearchIndex>(
      build_index(std::move(built->corpus.documents), std::move(built->corpus.skipped), *rev, built->collections,
                  db::pool_present() ? "postgres" : "files"));
  cache_put(key, *rev, index);
  return IndexPtr(std::move(index));
}

}  // namespace rez::project_search
