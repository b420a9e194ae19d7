// The documents each source offers the sync, and the HTML reader of the
// artifact texts.
#include "base/text/text.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/task_list.hpp"

namespace rez::dodezidov_sync {

namespace {

void replace_all_sources(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Title, a blank line and the text; the kind as context; "type:" and
// "source:" tags.
SyncItem item_sources(std::string id, std::string_view title, std::string_view body, std::string_view kind,
                      std::string_view source) {
  SyncItem i;
  i.document_id = std::move(id);
  i.content = std::string(title);
  if (!body.empty()) i.content += "\n\n" + std::string(body);
  i.context = std::string(kind);
  i.tags = {"type:" + std::string(kind), "source:" + std::string(source)};
  i.extraction_mode = source == "history" ? "verbatim" : "concise";
  return i;
}

std::vector<SyncItem> tasks_sources(const fs::path& root, std::string_view project_id) {
  std::vector<SyncItem> out;
  auto project = project::get(root, project_id);
  if (!project) return out;
  auto backend = tasks::backend_for(project->meta);
  if (!backend) return out;
  auto records = backend->list(root);
  if (!records) return out;
  for (const auto& rec : *records) {
    const auto& t = rec->task;
    if (t.kind == "question") continue;
    out.push_back(item_sources("task:" + t.id, t.title, t.body.value_or(""), "task", "tasks"));
  }
  return out;
}

// The project's technology choices as "tech:" records.
std::vector<SyncItem> records_sources(const fs::path& root, std::string_view project_id) {
  std::vector<SyncItem> out;
  auto project = project::get(root, project_id);
  if (!project) return out;
  for (const auto& t : project->technology)
    out.push_back(item_sources("tech:" + t.id, t.layer + ": " + t.choice, t.why.value_or(""), "tech", "records"));
  return out;
}

}  // namespace

std::vector<SyncItem> collect_source(const fs::path& root, std::string_view project_id, std::string_view source) {
  if (source == "tasks") return tasks_sources(root, project_id);
  if (source == "records") return records_sources(root, project_id);
  return {};
}

std::string html_to_text(std::string_view html) {
  const std::string lower = text::ascii_lower(html);
  static constexpr std::string_view kBreaks[] = {"<p",  "<div", "<br", "<li",    "<h1",    "<h2",      "<h3",
                                                 "<h4", "<h5",  "<h6", "<tr",    "<table", "</p",      "</div",
                                                 "</li", "</table", "</section", "<section"};
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      const std::size_t next = html.find('<', i);
      const std::size_t end = next == std::string_view::npos ? html.size() : next;
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    const std::string_view at = std::string_view(lower).substr(i);
    std::string_view closing;
    if (at.size() >= 7 && at.starts_with("<script"))
      closing = "</script";
    else if (at.size() >= 6 && at.starts_with("<style"))
      closing = "</style";
    if (!closing.empty()) {
      const std::size_t c = lower.find(closing, i);
      const std::size_t gt = c == std::string::npos ? std::string::npos : lower.find('>', c);
      if (gt == std::string::npos) break;
      i = gt + 1;
      continue;
    }
    const std::size_t gt = lower.find('>', i);
    for (auto b : kBreaks)
      if (at.starts_with(b)) {
        out.push_back('\n');
        break;
      }
    if (gt == std::string::npos) break;
    i = gt + 1;
  }
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"},
                          {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
    replace_all_sources(out, from, to);
  std::string joined;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string_view line = text::trim(std::string_view(out).substr(start, nl - start));
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back('\n');
      joined.append(line);
    }
    start = nl + 1;
  }
  return joined;
}

}  // namespace rez::dodezidov_sync
