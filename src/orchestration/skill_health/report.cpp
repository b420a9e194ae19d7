// The report of GET /api/skills-health: the kept uses grouped per skill and
// sub-agent, the orchestration nodes' outcomes, compliance with the rez_
// tools a skill names, and the bank's skills no use named.
#include <algorithm>
#include <map>
#include <set>

#include "orchestration/skill_health/skill_health.hpp"
#include "orchestration/orch_backend/backend.hpp"
#include "base/json/record.hpp"

namespace rez::skill_health {

namespace {

// Bounds how many orchestrations one report asks about; nodes of those beyond it have no known
// status and count as open.
constexpr std::size_t kMaxOrchestrations = 100;
constexpr const char* kNote =
    "From Claude seats' hooks only, and a turn that died before its stop is not counted: the numbers are a floor. "
    "Compliance reads whether a tool the skill names was called; it is not a judgment that the skill was followed "
    "well.";

// The compliance value of a skill whose text names at least one rez_ tool; the rate is the share
// of its uses that called any of them.
struct Measured {
  std::vector<std::string> named;
  std::uint32_t uses_that_called_one = 0;
  std::optional<double> rate;
  static const json::Record<Measured>& json_record() {
    static const auto r = json::record<Measured>("Measured", json::field("named", &Measured::named),
                                                 json::field("usesThatCalledOne", &Measured::uses_that_called_one),
                                                 json::field("rate", &Measured::rate));
    return r;
  }
};

// The compliance value when there are no tool names to check against, with the reason in place of
// a rate.
struct NotMeasured {
  bool not_measurable = true;
  std::string why;
  static const json::Record<NotMeasured>& json_record() {
    static const auto r = json::record<NotMeasured>("NotMeasured",
                                                    json::field("notMeasurable", &NotMeasured::not_measurable),
                                                    json::field("why", &NotMeasured::why));
    return r;
  }
};

struct Report {
  std::vector<SkillHealthRow> rows;
  std::vector<std::string> never_loaded;
  std::int64_t days = 30;
  std::uint64_t uses = 0;
  std::string note;
  static const json::Record<Report>& json_record() {
    static const auto r = json::record<Report>(
        "Report", json::field("rows", &Report::rows), json::field("neverLoaded", &Report::never_loaded),
        json::field("days", &Report::days), json::field("uses", &Report::uses), json::field("note", &Report::note));
    return r;
  }
};

// ASCII word characters, capitals included, so a capital next to a candidate name also denies it a
// boundary.
bool is_word_report(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True for a prefixed name such as "pack:review" when "review" is wanted. "myreview" fails for
// want of the colon, and "review" itself fails the size test, which also keeps the index before
// the suffix from underflowing; keep_use compares equal names separately.
bool ends_with_name(const std::string& name, const std::string& wanted) {
  return name.size() > wanted.size() && name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0 &&
         name[name.size() - wanted.size() - 1] == ':';
}

}  // namespace

const json::Record<SkillHealthRow>& SkillHealthRow::json_record() {
  using T = SkillHealthRow;
  static const auto r = json::record<T>(
      "SkillHealthRow", json::field("kind", &T::kind), json::field("name", &T::name), json::field("uses", &T::uses),
      json::field("seats", &T::seats), json::field("lastAt", &T::last_at), json::field("cleanTurns", &T::clean_turns),
      json::field("turnsWithFailures", &T::turns_with_failures), json::field("nodesDone", &T::nodes_done),
      json::field("nodesFailed", &T::nodes_failed), json::field("nodesOpen", &T::nodes_open),
      json::field("nodeSuccess", &T::node_success), json::field("compliance", &T::compliance));
  return r;
}

std::vector<std::string> named_tools(std::string_view text) {
  // \brez_[a-z0-9_]+\b, scanned: a word boundary before "rez_", then the
  // longest run of [a-z0-9_], which must end at a boundary too.
  std::set<std::string> found;
  for (std::size_t at = text.find("rez_"); at != std::string_view::npos; at = text.find("rez_", at + 1)) {
    if (at > 0 && is_word_report(text[at - 1])) continue;
    std::size_t end = at + 4;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '_'))
      ++end;
    // Drops a bare "rez_" and a run cut short by a capital: "rez_listAll" stops at 'A', still a
    // word character, so nothing is taken rather than "rez_list".
    if (end == at + 4 || (end < text.size() && is_word_report(text[end]))) continue;
    found.emplace(text.substr(at, end - at));
  }
  // The set removes repeats and leaves the names sorted, which the binary search in build_rows
  // relies on.
  return {found.begin(), found.end()};
}

bool keep_use(const SkillUse& use, const ReportQuery& q) {
  if (use.at < q.since) return false;
  // A use with no project compares unequal to a requested one, so it is dropped whenever a project
  // is asked for.
  if (q.project_id && use.project != q.project_id) return false;
  if (q.name && use.name != *q.name && !ends_with_name(use.name, *q.name)) return false;
  return true;
}

// Walks workflow.nodes in the fetched answer, and the first node with a matching id decides. An
// orchestration that was not fetched, an unexpected shape or a status that is not text gives none,
// which build_rows counts as open.
std::optional<std::string> node_status(const std::map<std::string, json::Value>& fetched, const std::string& orch,
                                       const std::string& node) {
  auto it = fetched.find(orch);
  if (it == fetched.end()) return std::nullopt;
  const json::Value* workflow = it->second.find("workflow");
  const json::Value* nodes = workflow ? workflow->find("nodes") : nullptr;
  if (!nodes || !nodes->is_array()) return std::nullopt;
  for (const json::Value& n : nodes->as_array()) {
    const json::Value* id = n.find("id");
    if (!id || !id->is_string() || id->as_string() != node) continue;
    const json::Value* status = n.find("status");
    if (status && status->is_string()) return status->as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<SkillHealthRow> build_rows(const std::vector<SkillUse>& uses, const NodeStatus& status,
                                       const SkillText& text) {
  std::map<std::pair<std::string, std::string>, std::vector<const SkillUse*>> groups;
  // The groups hold pointers into `uses`, so that vector must stay unchanged until the rows are
  // built.
  for (const SkillUse& u : uses) groups[{u.kind, u.name}].push_back(&u);
  std::vector<SkillHealthRow> rows;
  for (const auto& [key, group] : groups) {
    SkillHealthRow row;
    row.kind = key.first;
    row.name = key.second;
    row.uses = static_cast<std::uint32_t>(group.size());
    std::set<std::string> seats;
    for (const SkillUse* u : group) {
      row.last_at = std::max(row.last_at, u->at);
      if (u->seat) seats.insert(*u->seat);
      ++(u->failures == 0 ? row.clean_turns : row.turns_with_failures);
      // Only a use tied to both an orchestration and a node enters the node counts, so their sum
      // can be less than the row's uses.
      if (!u->orch || !u->node) continue;
      const auto s = status ? status(*u->orch, *u->node) : std::nullopt;
      // Any status other than "done" or "failed", and none at all, lands in the open count. Each
      // use counts once, so two uses in one node add two.
      ++(s == "done" ? row.nodes_done : s == "failed" ? row.nodes_failed : row.nodes_open);
    }
    row.seats = static_cast<std::uint32_t>(seats.size());
    // Open nodes stay out of the ratio: 3 done, 1 failed and 2 open give 0.75. With nothing
    // finished the field stays empty instead of dividing by zero.
    if (row.nodes_done + row.nodes_failed > 0)
      row.node_success = static_cast<double>(row.nodes_done) / (row.nodes_done + row.nodes_failed);
    std::vector<std::string> named;
    if (row.kind == "skill") {
      // The text is looked up by the part after the last colon, so "pack:review" is looked up as
      // "review"; the row keeps the full name.
      const auto colon = row.name.rfind(':');
      const std::string lookup = colon == std::string::npos ? row.name : row.name.substr(colon + 1);
      if (auto t = text ? text(lookup) : std::nullopt) named = named_tools(*t);
    }
    if (!named.empty()) {
      Measured m;
      for (const SkillUse* u : group)
        if (std::any_of(u->tools.begin(), u->tools.end(), [&](const std::string& t) {
              return std::binary_search(named.begin(), named.end(), t);
            }))
          ++m.uses_that_called_one;
      // A group exists only because a use was put in it, so the divisor is at least 1. Two of five
      // uses calling a named tool give 0.4, however many of the tools each one called.
      m.rate = static_cast<double>(m.uses_that_called_one) / row.uses;
      m.named = std::move(named);
      row.compliance = json::to_value(m);
    } else {
      NotMeasured n;
      n.why = row.kind == "skill"
                  ? "the skill names no rez_ tool (or is not in REZ's bank), so a tool trace says nothing about it"
                  : "a sub-agent's own tool calls are not in its parent's trace";
      row.compliance = json::to_value(n);
    }
    rows.push_back(std::move(row));
  }
  // A skill and a sub-agent may share both name and count; the stable sort then keeps the map's
  // order, "agent" before "skill".
  std::stable_sort(rows.begin(), rows.end(), [](const SkillHealthRow& a, const SkillHealthRow& b) {
    return a.uses != b.uses ? a.uses > b.uses : a.name < b.name;
  });
  return rows;
}

json::Value build_report(const Sources& sources, const ReportQuery& q) {
  std::vector<SkillUse> kept = sources.uses ? sources.uses() : std::vector<SkillUse>{};
  std::erase_if(kept, [&](const SkillUse& u) { return !keep_use(u, q); });

  // Gathered in a set so that each orchestration is asked once, however many uses refer to it.
  std::set<std::string> orchestrations;
  for (const SkillUse& u : kept)
    if (u.orch) orchestrations.insert(*u.orch);
  std::map<std::string, json::Value> fetched;
  std::size_t asked = 0;
  for (const std::string& id : orchestrations) {
    // The 101st id ends the loop. Ids come in byte order, so with more than 100 it is the first
    // ones by id that are asked, not the latest.
    if (asked++ == kMaxOrchestrations) break;
    if (!sources.orchestration) break;
    if (auto answer = sources.orchestration(id)) fetched.emplace(id, std::move(*answer));
  }

  const auto bank = sources.bank ? sources.bank() : std::vector<std::pair<std::string, std::string>>{};
  // The map serves the lookups by name, while `bank` itself is kept for its order, in which the
  // unused skills are listed below.
  const std::map<std::string, std::string> texts(bank.begin(), bank.end());
  Report r;
  r.rows = build_rows(
      kept, [&](const std::string& orch, const std::string& node) { return node_status(fetched, orch, node); },
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = texts.find(name);
        if (it == texts.end()) return std::nullopt;
        return it->second;
      });
  // With a name filter the rows cover little beyond that name, and nearly the whole bank would
  // look unused, so the list stays empty. Otherwise it is relative to the kept uses: a skill used
  // only before the window or in another project is listed too.
  if (!q.name) {
    std::set<std::string> used;
    for (const auto& row : r.rows) used.insert(row.name);
    for (const auto& [slug, text] : bank)
      if (!used.contains(slug)) r.never_loaded.push_back(slug);
  }
  r.days = q.days;
  r.uses = kept.size();
  r.note = kNote;
  return json::to_value(r);
}

std::optional<json::Value> fetch_orchestration(const std::string& id) {
  // A failed call becomes none, so the report is still built and the nodes concerned count as
  // open.
  auto answer = orchestrations::call_value("orch_get", json::Value(json::Object{{"id", id}}));
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace rez::skill_health
