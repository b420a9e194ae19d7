// The spec draft of an item: its accepted decisions written into a PRD
// section that the item implements.
#include <algorithm>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/doc_format/doc_format.hpp"
#include "planning/thread/thread.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "project/mdx_hook/mdx_hook.hpp"

namespace rez::thread {

namespace {

// A null value, a missing key and a value that is not a string all come back as empty text, so
// callers can pass on the result of find unchecked.
std::string spec_text(const json::Value* v, std::string_view key) {
  if (!v) return {};
  const json::Value* m = v->find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A block text kept as it is unless the MDX check finds a problem in it
// (code spans, escaped braces and component tags pass as written); then in
// a fenced block longer than any run of backticks in it.
std::string spec_fenced(const std::string& text) {
  if (mdx_hook::check_text(text).problems.empty()) return text;
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    // Any other character ends the run. A text whose longest run is three backticks gets a fence
    // of four, so nothing inside can close it; a text with none gets the usual three.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fence + "md\n" + text + "\n" + fence;
}

}  // namespace

const json::Record<SpecBody>& SpecBody::json_record() {
  using R = SpecBody;
  static const auto r = json::record<R>("SpecBody", json::field("refresh", &R::refresh).defaulted(),
                                        json::field("force", &R::force).defaulted());
  return r;
}

// Gathers the accepted decisions and open questions from the item's thread, assembles the section
// text, then takes one of three ways: with no section implemented yet it creates one and links the
// task to it, a section still in draft is rewritten only with refresh, and one in any other status
// is refused. The refusals for a missing decision or item come before anything is written.
Result<json::Value> draft_spec(const fs::path& root, std::string_view project, std::string_view item, bool refresh,
                               bool force) {
  (void)force;  // the assembled text is made safe as it is written; nothing is left to force
  const std::string P(project), I(item);
  auto thread = item_thread(root, P, I, "tree");
  if (!thread) return fail(thread.error().message);
  const json::Value* it = thread->find("item");
  if (spec_text(it, "kind") == "question")
    return fail(std::string("a question is not specified — draft the spec on the epic, story or task it is about"));
  // These point into the entries of thread, which has to stay alive and unchanged until the text
  // is built.
  std::vector<const json::Value*> accepted, open;
  for (const auto& e : thread->find("entries")->as_array()) {
    const std::string type = spec_text(&e, "type");
    if (type == "decision" && spec_text(&e, "status") == "accepted") accepted.push_back(&e);
    // Open questions are listed by title alone further down, so one without a title string is left
    // out.
    if (type == "question" && spec_text(&e, "status") == "open" && e.find("title") && e.find("title")->is_string())
      open.push_back(&e);
  }
  if (accepted.empty())
    return fail("nothing to draft from — no accepted decision in " + I +
                "'s thread yet. Answer a question and record the decision (or accept a proposed one in the Decisions "
                "view), then draft the spec");
  auto tasks = collections::load_tasks(root, P);
  if (!tasks) return fail(tasks.error());
  const v2_tasks::Task* task = nullptr;
  for (const auto& t : *tasks->doc.tasks)
    if (t->task.id == I) task = &t->task;
  if (!task) return fail("no such item: " + I);
  // A PRD that cannot be loaded is not an error here: existing stays null and the create path
  // below is tried.
  auto prd = collections::load_prd(root, P);
  const item_file::PrdSection* existing = nullptr;
  if (prd)
    for (const auto& l : task->links) {
      // A link without a project id counts as one into this project. Links to sections that are no
      // longer in the PRD are passed over, and the first one still found decides.
      if (l.rel != "implements" || (l.project_id && *l.project_id != P)) continue;
      auto s = std::find_if(prd->doc.sections.begin(), prd->doc.sections.end(),
                            [&](const auto& x) { return x.id == l.id; });
      if (s != prd->doc.sections.end()) {
        existing = &*s;
        break;
      }
    }
  // Without the format flag the text is written as MDX: short inline pieces such as titles and
  // names are escaped by line, while whole blocks go through spec_fenced. With the flag both leave
  // the text as it is.
  const bool mdx = !doc_format::format_flag_for(root, P);
  auto line = [&](const std::string& t) { return mdx ? doc_format::escape_mdx(t) : t; };
  auto block = [&](const std::string& t) { return mdx ? spec_fenced(t) : t; };
  // A decision of this project is named by its id alone. One from another project gets that
  // project's title in front, or its id when the title is missing, as in "Billing: D4".
  auto reference = [&](const json::Value& e) {
    const std::string pid = spec_text(&e, "projectId");
    if (pid.empty() || pid == P) return spec_text(&e, "id");
    const std::string title = spec_text(&e, "projectTitle");
    return (title.empty() ? pid : title) + ": " + spec_text(&e, "id");
  };
  std::vector<std::string> refs;
  for (const auto* e : accepted) refs.push_back(line(reference(*e)));
  std::string text = "> Drafted from the thread of \u201c" + line(task->title) + "\u201d (" + line(I) +
                     ") \u2014 decisions " + text::join(refs, ", ") +
                     ". A draft: edit freely, then send it to review.\n\n";
  if (task->body && !text::trim(*task->body).empty()) text += block(std::string(text::trim(*task->body))) + "\n\n";
  text += "## Decisions\n\n";
  for (const auto* e : accepted) {
    const json::Value* view = e->find("decision");
    text += "### " + line(spec_text(e, "title")) + "\n\n";
    if (auto d = std::string(text::trim(spec_text(view, "decision"))); !d.empty()) text += block(d) + "\n\n";
    if (auto c = std::string(text::trim(spec_text(view, "consequences"))); !c.empty())
      text += "**What follows.** " + block(c) + "\n\n";
    std::string by(text::trim(spec_text(view, "decidedBy")));
    std::string at(text::trim(spec_text(view, "decidedAt")));
    // This line is written even when the decision has no text, author or date: with neither author
    // nor date it reads "Decided by unrecorded", followed by the reference.
    text += "_Decided by " + (by.empty() ? std::string("unrecorded") : line(by)) + (at.empty() ? "" : " on " + line(at)) +
            " \u2014 " + line(reference(*e)) + "._\n\n";
  }
  if (!open.empty()) {
    text += "## Still open\n\n";
    for (const auto* q : open) text += "- " + line(spec_text(q, "title")) + "\n";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  // Trailing blanks were stripped just above, so the text ends in exactly one newline whichever
  // part came last.
  text += "\n";

  std::string section_id;
  bool created = false;
  if (!existing) {
    // The section has to come first, because the link needs its id. If linking the task then
    // fails, the section is deleted again so that no unlinked draft is left behind for a retry to
    // double.
    auto made = collections::prd_create(
        root, P, json::Value(json::Object{{"title", task->title}, {"fields", json::Object{{"level", 2}, {"body", text}}}}));
    if (!made) return fail(made.error().text);
    // The answer may wrap the section in "record" or be the section itself.
    const json::Value* rec = made->find("record") ? made->find("record") : &*made;
    section_id = spec_text(rec, "id");
    if (section_id.empty()) return fail(std::string("the new section has no id"));
    json::Array links;
    // The patch sends links as one list, so the existing ones are copied in ahead of the new one.
    for (const auto& l : task->links) links.push_back(json::to_value(l));
    links.push_back(json::Object{{"rel", "implements"}, {"id", section_id}});
    json::Object patch{{"fields", json::Object{{"links", std::move(links)}}}};
    // Names the version of the task the links were copied from; a task changed since then is
    // reported as the conflict handled below.
    if (task->updated_at) patch.set("baseUpdatedAt", *task->updated_at);
    auto patched = collections::patch(root, P, "tasks", I, patch);
    if (!patched) {
      (void)collections::prd_delete(root, P, section_id);
      return fail(patched.error().kind == api::RecordError::Kind::Conflict
                      ? "the record changed since it was read: " + json::write(patched.error().record)
                      : patched.error().text);
    }
    created = true;
  } else if (existing->status == "draft") {
    // A rewrite discards edits made in the draft, so it has to be asked for. It sets the body
    // only; the section keeps its title and its link.
    if (!refresh)
      return fail(I + " already implements " + existing->id +
                  ", still a draft — pass refresh:true to rewrite it from the accepted decisions (anything edited in "
                  "the draft is replaced)");
    section_id = existing->id;
    auto set = collections::prd_patch(root, P, "prd", section_id,
                                      json::Value(json::Object{{"fields", json::Object{{"body", text}}}}));
    if (!set) return fail(set.error().text);
  } else {
    return fail(I + " already implements " + existing->id + " and it is in '" + existing->status +
                "' — it belongs to the review now; edit it in the Spec/Review tab");
  }
  (void)changelog::append(root, P, "thread_spec",
                          json::Value(json::Object{{"item", I}, {"section", section_id}, {"created", created}}));
  // The PRD is loaded again so that the reply shows the section as stored. If the section is no
  // longer in it, the reply carries null.
  auto after = collections::load_prd(root, P);
  if (!after) return fail(after.error());
  json::Value section(nullptr);
  for (const auto& s : after->doc.sections)
    if (s.id == section_id) section = json::to_value(s);
  return json::Value(json::Object{{"section", std::move(section)}, {"created", created}, {"itemId", I}});
}

}  // namespace rez::thread

REZ_JSON_RECORD(rez::thread::SpecBody);
