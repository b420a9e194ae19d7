/*
 * Builds the project's own node and its briefing chunk, then small nodes for related projects with
 * "produces" edges. The briefing is the project's own file when one holds text; otherwise
 * house_style_summary reduces the style guide to JSON and briefing_markdown writes the page from
 * that and the document. Links from a plan to its projects come through a reader kept in a global
 * behind a lock, which has to be installed before a plan's collect can find any.
 */
#include "kg/sources/project.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/artifacts_files.hpp"
#include "project/project_store/project.hpp"

namespace rez::sources {

namespace {

// Guards g_plan_links: shared while the reader is called, exclusive while it is replaced.
std::shared_mutex g_plan_links_lock;
PlanLinksReader g_plan_links;

// The shared lock is held through the call, so a replacement waits for running readers, and a
// reader must not itself call set_plan_links_reader, which would deadlock. Without a reader the
// list is empty.
std::vector<PlanLinked> plan_links_of(const fs::path& root, std::string_view plan_id) {
  std::shared_lock lock(g_plan_links_lock);
  if (!g_plan_links) return {};
  return g_plan_links(root, plan_id);
}

// The caller sets the direction through `from` and `to`, since the other project can stand at
// either end. The node is marked "elsewhere" and gets no chunk.
void project_add_related(model::Batch& b, const std::string& other, const std::string& title, std::string from,
                         std::string to, const std::string& at) {
  model::Node n;
  n.id = "project:" + other;
  n.kind = "project";
  n.title = title;
  n.props.push_back("elsewhere", true);
  n.source = "project";
  json::Object origin;
  origin.push_back("project", other);
  n.origin = json::Value(std::move(origin));
  n.updated_at = at;
  b.nodes.push_back(std::move(n));
  b.edges.push_back(plain_edge(std::move(from), std::move(to), "produces", "project"));
}

// The briefing document at `rel` under the project's folder: a regular
// file read as every artifact is (no link followed, at most the artifact
// read cap), or none.
std::optional<std::string> project_read_plain(const fs::path& root, const std::string& id,
                                              std::vector<std::string> rel) {
  // Joins the parts for display, so {"docs", "briefing.md"} gives "docs/briefing.md". This has to
  // happen before `rel` is moved into the Place below.
  std::string shown;
  for (const auto& part : rel) shown += (shown.empty() ? "" : "/") + part;
  auto body = project::artifact_files::read_capped(
      project::artifact_files::Place{root, root / id, std::move(rel), std::move(shown)}, project::kArtifactReadCap);
  // A failed read and an absent file are treated alike, so the caller moves on to its next
  // candidate.
  if (!body || !*body) return std::nullopt;
  return std::move(**body);
}

}  // namespace

// Tries the three places in this order and takes the first whose text is not blank. A blank
// briefing.md in the folder therefore does not hide one in docs/. Trimming is only for the test;
// the text is returned untouched.
Briefing current_briefing(const fs::path& root, const project::Project& p) {
  for (const auto& rel : {std::vector<std::string>{"briefing.md"}, std::vector<std::string>{"docs", "briefing.md"},
                          std::vector<std::string>{"docs", "text", "briefing.md"}}) {
    if (auto body = project_read_plain(root, p.meta.id, rel); body && !text::trim(*body).empty())
      return {std::move(*body), true};
  }
  return {composed_briefing(p), false};
}

std::string project_briefing(const fs::path& root, const project::Project& p) {
  return current_briefing(root, p).text;
}

std::string composed_briefing(const project::Project& p) { return briefing_markdown(p, house_style_summary(p)); }

json::Value house_style_summary(const project::Project& p) {
  json::Array approved;
  std::uint64_t pending = 0;
  // A project without branding or without a guide gives an empty approved list and a pending count
  // of 0, so both keys are there in every case.
  if (p.branding && p.branding->guide)
    for (const auto& s : p.branding->guide->sections) {
      if (s.status == project::TechStatus::Approved)
        approved.push_back(json::Object{{"title", s.title}, {"body", s.body}});
      else if (s.status == project::TechStatus::Proposed)
        ++pending;
    }
  return json::Value(json::Object{{"approved", std::move(approved)}, {"pending", pending}});
}

namespace {
// A missing member or one that is not a string reads as "", which lets briefing_markdown take
// rules of any shape.
std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}
}  // namespace

std::string briefing_markdown(const project::Project& p, const json::Value& style) {
  const auto& meta = p.meta;
  std::string out = "# " + meta.title + "\n\n";
  if (meta.summary) out += *meta.summary + "\n\n";
  out += "You are working on this project inside the Rez Zevireru. Everything below is the current state of it \u2014 "
         "read this before proposing changes.\n\n";
  if (meta.repo) out += "**Repository:** `" + *meta.repo + "`\n\n";
  out += "## Where the decisions are\n\n| Question | Where |\n|---|---|\n";
  out += "| Colour, type, spacing, states | Styling \u2192 Standards, and `GET /api/projects/" + meta.id + "/standards` |\n";
  out += "| What the stack is, and what was rejected | Technology |\n"
         "| What we are building and why | Scoping, then the Project tab |\n"
         "| Decisions already argued out | Decisions |\n"
         "| Screenshots, mockups, exports | Files (each has a stable URL) |\n"
         "| What changed | Git |\n\n";
  // Without an approved rule the heading is left out too, so no empty section claims to be
  // binding.
  if (const json::Value* approved = style.find("approved"); approved && approved->is_array() && !approved->as_array().empty()) {
    out += "## House style \u2014 approved, and binding\n\n";
    for (const auto& rule : approved->as_array())
      out += "### " + text_member(rule, "title") + "\n\n" + text_member(rule, "body") + "\n\n";
  }
  std::uint64_t pending = 0;
  // A count that is missing, not an integer or zero writes no line.
  if (const json::Value* n = style.find("pending"); n && n->is_integer() && n->get_u64(pending) && pending > 0)
    out += "> " + std::to_string(pending) +
           " further rule(s) are proposed but **not approved**. Do not follow them, and do not treat them as settled.\n\n";
  if (!p.technology.empty()) {
    out += "## Stack\n\n";
    for (const auto& t : p.technology) {
      // A proposed layer "db" with choice "SQLite", no reason and nothing rejected becomes "-
      // **db**: SQLite *(not decided)*". Every status other than approved gets that mark, rejected
      // ones included.
      out += "- **" + t.layer + "**: " + t.choice;
      if (t.status != project::TechStatus::Approved) out += " *(not decided)*";
      if (t.why) out += " \u2014 " + *t.why;
      if (!t.rejected.empty()) out += " (rejected: " + text::join(t.rejected, ", ") + ")";
      out += "\n";
    }
    out += "\n";
  }
  out += "## Where the work is\n\n";
  if (p.steps.empty()) {
    out += "No steps yet \u2014 the plan has not been written. Propose one before writing code.\n\n";
  } else {
    // Steps are numbered from 1 by position, so reordering them renumbers the list.
    for (std::size_t i = 0; i < p.steps.size(); ++i) out += std::to_string(i + 1) + ". " + p.steps[i].title + "\n";
    out += "\n";
  }
  out += "## How to work here\n\n"
         "- Follow the approved house style above. If a rule is wrong, reject it in Styling \u2192 Standards with a "
         "reason rather than quietly ignoring it.\n"
         "- Record a stack decision in Technology, with what you rejected and why \u2014 the rejected list is what stops "
         "the same argument twice.\n"
         "- Put files through the Files tab so they get a stable URL, and reference that URL rather than a path.\n"
         "- Tick tasks as you finish them; the project is done when the Project tab says so.\n";
  return out;
}

Result<SourceOutput> ProjectSource::collect(const SourceContext& cx) const {
  const std::string at = time::now_rfc3339();
  const std::string self = "project:" + cx.project_id;
  model::Batch b;
  // Without a project document the batch is empty yet still complete for "project".
  if (!cx.project) return complete_output(std::move(b), "project", at);
  const auto& meta = cx.project->meta;

  model::Node n;
  n.id = self;
  n.kind = "project";
  n.title = meta.title;
  n.summary = meta.summary.value_or("");
  // Optional facts are added only when set, so a missing value has no key rather than an empty
  // one. "version" is always written.
  if (!meta.domain.empty()) n.props.push_back("domain", meta.domain);
  if (meta.project_type) n.props.push_back("typeId", *meta.project_type);
  if (meta.repo) n.props.push_back("repo", *meta.repo);
  if (meta.template_ref) n.props.push_back("template", json::to_value(*meta.template_ref));
  n.props.push_back("version", meta.version);
  if (meta.preview_url) n.props.push_back("previewUrl", *meta.preview_url);
  n.source = "project";
  n.origin = json::Value(json::Object{});
  n.updated_at = at;
  b.nodes.push_back(std::move(n));
  // `self` is used because the node has been moved into the batch.
  b.chunks.push_back(node_chunk(self, 0, chunk_header("project", meta.title) + project_briefing(cx.root, *cx.project)));

  // The plan this project came from is the producer, so the edge runs from the plan to this
  // project. A plan reference naming the project itself is skipped, which avoids a second node
  // with the same id and an edge to itself.
  if (meta.plan && meta.plan->plan_id != cx.project_id) {
    const auto& plan = meta.plan->plan_id;
    auto loaded = project::get(cx.root, plan);
    // A plan that cannot be loaded still gets its node, with its id as the title: plan "gone"
    // becomes "project:gone" titled "gone".
    project_add_related(b, plan, loaded ? loaded->meta.title : plan, "project:" + plan, self, at);
  }
  // For a plan the direction turns round: it is the producer of each project the reader lists, and
  // a row naming the plan itself is passed over.
  if (meta.project_type && *meta.project_type == "plan") {
    for (const auto& l : plan_links_of(cx.root, cx.project_id)) {
      if (l.project == cx.project_id) continue;
      project_add_related(b, l.project, l.title, self, "project:" + l.project, at);
    }
  }
  return complete_output(std::move(b), "project", at);
}

// Waits until no reader is running, then replaces it. An empty function takes the reader away, and
// plans are then joined to nothing.
void set_plan_links_reader(PlanLinksReader reader) {
  std::unique_lock lock(g_plan_links_lock);
  g_plan_links = std::move(reader);
}

}  // namespace rez::sources
