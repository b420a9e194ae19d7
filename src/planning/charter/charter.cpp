#include "planning/charter/charter.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/collections/list.hpp"

namespace rez::charter {

namespace {

struct KindRow {
  std::string_view kind;
  std::string_view heading;
  std::string_view prefix;
};

// The sections of the composed text, in their order.
constexpr std::array<KindRow, 7> kKindsCharter{{
    {"purpose", "Purpose", "- "},
    {"audience", "Audience", "- "},
    {"nonGoal", "Non-goals", "- "},
    {"standard", "Standards", "- "},
    {"dod", "Definition of done", "- [ ] "},
    {"floor", "Floors", "- "},
    {"note", "Notes", "- "},
}};

// A member's text; missing or not a text reads as empty.
std::string_view text_at_charter(const json::Value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

struct Entry {
  std::string_view title, kind, body;
};

}  // namespace

const json::Record<Counts>& Counts::json_record() {
  static const auto r =
      json::record<Counts>("CharterCounts", json::field("total", &Counts::total),
                           json::field("approved", &Counts::approved), json::field("byKind", &Counts::byKind));
  return r;
}

const json::Record<ComposedCharter>& ComposedCharter::json_record() {
  static const auto r = json::record<ComposedCharter>(
      "ComposedCharter", json::field("markdown", &ComposedCharter::markdown),
      json::field("counts", &ComposedCharter::counts), json::field("approved", &ComposedCharter::approved));
  return r;
}

std::string entry_line(std::string_view title, std::string_view body) {
  std::string out(text::trim(title));
  body = text::trim(body);
  if (body.empty()) return out;
  out += " — ";
  for (char c : body) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

ComposedCharter compose(const json::Array& records) {
  ComposedCharter c;
  std::vector<Entry> approved;
  for (const auto& r : records) {
    const json::Value* fields = r.find("fields");
    auto field = [&](std::string_view k) { return text_at_charter(fields ? fields->find(k) : nullptr); };
    if (field("status") != "approved") continue;
    approved.push_back({text_at_charter(r.find("title")), field("kind"), field("body")});
  }
  std::string md;
  auto section = [&](std::string_view heading, std::string_view prefix, const std::vector<const Entry*>& in) {
    md += "### ";
    md += heading;
    md += "\n\n";
    for (const Entry* e : in) {
      md += prefix;
      md += entry_line(e->title, e->body);
      md += '\n';
    }
    md += '\n';
  };
  for (const auto& row : kKindsCharter) {
    std::vector<const Entry*> in;
    for (const auto& e : approved)
      if (e.kind == row.kind) in.push_back(&e);
    if (in.empty()) continue;
    c.counts.byKind.set(std::string(row.kind), in.size());
    section(row.heading, row.prefix, in);
  }
  std::vector<const Entry*> other;
  for (const auto& e : approved) {
    bool known = false;
    for (const auto& row : kKindsCharter) known = known || e.kind == row.kind;
    if (!known) other.push_back(&e);
  }
  if (!other.empty()) section("Other", "- ", other);
  c.markdown = std::string(text::trim_end(md));
  c.counts.total = records.size();
  c.counts.approved = approved.size();
  c.approved = c.counts.total > 0 && c.counts.total == c.counts.approved;
  return c;
}

Result<ComposedCharter, api::RecordError> load(const std::filesystem::path& root, std::string_view project_id) {
  auto records = collections::list(root, project_id, "charter");
  if (!records) {
    if (records.error().kind == api::RecordError::Kind::NotFound)
      return std::unexpected(api::RecordError{api::RecordError::Kind::NotFound, std::string(kNoCollection), {}});
    return std::unexpected(std::move(records.error()));
  }
  return compose(*records);
}

std::string agent_markdown(const std::filesystem::path& root, std::string_view project_id) {
  auto records = collections::list(root, project_id, "charter");
  if (!records) return {};
  return compose(*records).markdown;
}

}  // namespace rez::charter
