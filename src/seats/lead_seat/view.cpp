/*
 * Turns the stored lead lease into two answers. lease_view reads the lease, adds the retired
 * sessions and the caller's own standing, and picks one sentence on what the caller may do next.
 * hook_answer looks the caller up among the retired and, when found, either adds a notice to a
 * prompt or refuses a tool call. That choice runs through view_tool_allowed, which relies on a set
 * of names parsed once from kReadOnlyTools and on a small check of Bash commands.
 */
#include "seats/lead_seat/view.hpp"

#include <set>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::lead_lease {

extern const char* const kReadOnlyTools;

const json::Record<LeaseView>& LeaseView::json_record() {
  using V = LeaseView;
  static const auto r = json::record<V>(
      "LeaseView", json::field("project", &V::project), json::field("holder", &V::holder),
      json::field("holderName", &V::holder_name), json::field("holderAlive", &V::holder_alive),
      json::field("since", &V::since), json::field("draining", &V::draining), json::field("held", &V::held),
      json::field("previous", &V::previous), json::field("retired", &V::retired), json::field("you", &V::you),
      json::field("youAreLead", &V::you_are_lead), json::field("youAreRetired", &V::you_are_retired),
      json::field("next", &V::next));
  return r;
}

Result<LeaseView> lease_view(const std::filesystem::path& root, std::string_view project, const Who& caller) {
  auto lease = read_lease(root, project);
  if (!lease) return std::unexpected(lease.error());
  LeaseView v;
  v.project = std::string(project);
  v.holder = lease->holder;
  if (lease->holder) {
    v.holder_name = seat_grants::caller_label(*lease->holder);
    v.holder_alive = holder_alive(*lease->holder, project);
  }
  v.since = lease->since;
  v.draining = lease->drain;
  v.held = lease->held;
  v.previous = lease->previous;
  // A retired list that cannot be read counts as empty, so the view is still given; a failed lease
  // read above ends the call instead.
  v.retired = retired_list(root, project).value_or(std::vector<Retired>{});
  v.you = caller;
  // The holder is tested before it is dereferenced, and an empty caller is not taken for the lead,
  // whatever the comparison would say.
  v.you_are_lead = lease->holder && !caller.empty() && seat_grants::same_caller(*lease->holder, caller);
  v.you_are_retired = find_retired(root, project, caller);
  // The first match wins, so a caller that is both lead and retired is told it leads. A recorded
  // holder that is not alive falls through to the last sentence, the same as no holder.
  if (v.you_are_lead)
    v.next = "You hold the lead: reading `lead` mail, merging and starting seats are yours.";
  else if (v.you_are_retired)
    v.next =
        "You are retired: read only, stop here. Only the person takes the lead back, by hand (`! rez lead take "
        "--force` typed into this tab).";
  else if (v.holder_alive)
    v.next =
        "Another session holds the lead: do not merge, push, start seats or read `lead` mail. A person taking over "
        "by hand runs `rez lead take --force` in the session that is to lead.";
  else
    v.next = "Nobody holds the lead: the first `lead` mail read takes it, or `rez lead take`.";
  return v;
}

namespace {

// The set is built once and left allocated, so it stays usable while other statics are destroyed
// at exit. Text that does not parse, or has no "read" array, leaves it empty, and then no name
// counts as read-only. std::less<> lets a string_view be looked up without building a string.
const std::set<std::string, std::less<>>& view_read_only_names() {
  static const auto* names = [] {
    auto* out = new std::set<std::string, std::less<>>();
    auto doc = json::parse(kReadOnlyTools);
    if (doc && doc->is_object())
      if (const json::Value* list = doc->find("read"); list && list->is_array())
        for (const auto& n : list->as_array())
          if (n.is_string()) out->insert(n.as_string());
    return out;
  }();
  return *names;
}

// A Bash command that only asks where the lead stands: `rez lead status`
// and options, with nothing that chains, pipes or redirects.
bool view_lead_status_command(std::string_view command) {
  const std::string_view c = text::trim(command);
  // Refuses the whole command if one of these characters stands anywhere in it, quoted or not:
  // `rez lead status | cat` fails here before its words are looked at.
  if (c.find_first_of("|;&`$><\n") != std::string_view::npos) return false;
  // Words are split at runs of white space.
  std::vector<std::string_view> words;
  std::size_t i = 0, from = 0;
  bool in_word = false;
  // Runs one step past the end, where space stays true, so a word that ends the text is closed
  // too: `rez lead status` has words starting at 0, 4 and 9, the last closed at i = 15. Stopping
  // at three words leaves later options unexamined.
  while (i <= c.size() && words.size() < 3) {
    bool space = true;
    std::size_t len = 1;
    if (i < c.size()) {
      const auto d = text::decode_step(c.substr(i));
      space = d.valid && text::is_whitespace(d.cp);
      len = d.len;
    }
    if (!space && !in_word) from = i;
    if (space && in_word) words.push_back(c.substr(from, i - from));
    in_word = !space;
    i += len;
  }
  return words.size() == 3 && words[0] == "rez" && words[1] == "lead" && words[2] == "status";
}

bool view_tool_allowed(std::string_view tool, const json::Value& input) {
  static constexpr std::string_view kReading[] = {"Read",       "Grep",      "Glob",     "LS",      "NotebookRead",
                                                  "ToolSearch", "KillShell", "KillBash", "TaskStop"};
  for (auto t : kReading)
    if (tool == t) return true;
  constexpr std::string_view kPrefix = "mcp__rez__";
  if (tool.size() > 9 && tool.starts_with(kPrefix)) {
    const std::string_view rest = tool.substr(kPrefix.size());
    return rest == "rez_lead_status" || read_only_tool(rest);
  }
  if (tool == "Bash") {
    // A missing or non-string command becomes empty text, which yields no words and is refused.
    const json::Value* command = input.is_object() ? input.find("command") : nullptr;
    return view_lead_status_command(command && command->is_string() ? std::string_view(command->as_string())
                                                                    : std::string_view());
  }
  // A tool not named above is refused, so a new reading tool has to be added here or to the parsed
  // list.
  return false;
}

}  // namespace

bool read_only_tool(std::string_view name) { return view_read_only_names().contains(name); }

std::optional<json::Value> hook_answer(const std::filesystem::path& root, const Who& caller, const json::Value& input) {
  if (!input.is_object()) return std::nullopt;
  const json::Value* event = input.find("hook_event_name");
  if (!event || !event->is_string()) return std::nullopt;
  const std::string& name = event->as_string();
  if (name != "UserPromptSubmit" && name != "PreToolUse") return std::nullopt;
  auto record = find_retired(root, caller);
  if (!record) return std::nullopt;
  const std::string retirement =
      "REZ: this session is retired: the lead of project " + record->project + " is now " + record->successor +
      " (since " + record->at +
      "). It may only read (Read, Grep, Glob and REZ's read tools); every other tool is refused, ScheduleWakeup and "
      "CronCreate included. REZ ends this session once the new lead has taken over, and files its record in Agent "
      "history. End your loop and stop here: do not try again and do not take the lead back.";
  json::Object out;
  out.push_back("hookEventName", name);
  if (name == "UserPromptSubmit") {
    out.push_back("additionalContext", retirement);
  } else {
    const json::Value* tool = input.find("tool_name");
    // A missing tool name becomes empty text, matches nothing allowed and is refused.
    const std::string tool_name = tool && tool->is_string() ? tool->as_string() : std::string();
    const json::Value* given = input.find("tool_input");
    if (view_tool_allowed(tool_name, given && given->is_object() ? *given : json::Value(json::Object{})))
      return std::nullopt;
    out.push_back("permissionDecision", "deny");
    out.push_back("permissionDecisionReason", tool_name + " is refused: " + retirement);
  }
  json::Object answer;
  answer.push_back("hookSpecificOutput", json::Value(std::move(out)));
  return json::Value(std::move(answer));
}

}  // namespace rez::lead_lease

REZ_JSON_RECORD(rez::lead_lease::LeaseView);
