/*
 * Turns a node record into the strings a worker is started with: seat and worker names, a run
 * identifier, the brief, and the program's model and effort flags. For the flags, launch_plan
 * cleans what the node asked for, apply_tier fills the gaps from the tier table, and agent_args
 * writes the result in the form each program takes, so they must run in that order. The rest are
 * independent readers and formatters. Bad or missing input mostly yields a fallback, an empty
 * result or a warning rather than an error.
 */
#include "orchestration/orch_exec/names.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "store/digest/digest.hpp"

namespace rez::orch_exec {

// The record is built on the first call and shared by later ones.
const json::Record<TeamView>& TeamView::json_record() {
  static const auto r = json::record<TeamView>("TeamView", json::field("size", &TeamView::size).defaulted());
  return r;
}

const json::Record<NodeView>& NodeView::json_record() {
  using N = NodeView;
  // Only id, title and kind lack defaulted(), which makes them the required keys; a new optional
  // field needs defaulted() or older records without it would stop reading.
  static const auto r = json::record<N>(
      "NodeView", json::field("id", &N::id), json::field("title", &N::title), json::field("kind", &N::kind),
      json::field("attempts", &N::attempts).defaulted(), json::field("maxAttempts", &N::max_attempts).defaulted(),
      json::field("role", &N::role).defaulted(), json::field("prompt", &N::prompt).defaulted(),
      json::field("profile", &N::profile).defaulted(), json::field("model", &N::model).defaulted(),
      json::field("effort", &N::effort).defaulted(), json::field("host", &N::host).defaulted(),
      json::field("worktree", &N::worktree).defaulted(), json::field("placement", &N::placement).defaulted(),
      json::field("tags", &N::tags).defaulted(), json::field("tier", &N::tier).defaulted(),
      json::field("loadout", &N::loadout).defaulted(), json::field("runner", &N::runner).defaulted(),
      json::field("parallelism", &N::parallelism).defaulted(), json::field("speed", &N::speed).defaulted(),
      json::field("team", &N::team).defaulted());
  return r;
}

// Strips every leading "orc_", so "orc_orc_abc123" gives the id part "abc123", and builds the name
// from the id, the cleaned node id and the attempt. Different node ids can give the same name, for
// example "a b" and "a-b", because cleaning and cutting lose detail.
std::string seat_name(std::string_view orch, std::string_view node, std::uint32_t attempt) {
  while (orch.starts_with("orc_")) orch.remove_prefix(4);
  const std::string id(orch.substr(0, std::min<std::size_t>(orch.size(), 6)));
  // Attempts 0 and 1 both get no suffix; attempt 3 gets "-3".
  const std::string suffix = attempt >= 2 ? "-" + std::to_string(attempt) : std::string();
  std::string slug;
  // Works on bytes: each byte of a non-ASCII character becomes its own dash. The unsigned type
  // keeps those bytes from comparing as negative numbers.
  for (unsigned char c : node) {
    if (c >= 'A' && c <= 'Z')
      slug += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
      slug += static_cast<char>(c);
    else
      slug += '-';
  }
  // The 5 counts "orc-" and the dash before the slug. With a 6-character id and no suffix the slug
  // gets 32 - 11 = 21 bytes; a suffix of "-3" leaves 19.
  const long room = std::max<long>(1, 32 - static_cast<long>(id.size() + suffix.size() + 5));
  // The cut comes before the dashes are stripped from the end, because the cut itself may leave a
  // dash last, which would double up with the suffix.
  if (static_cast<long>(slug.size()) > room) slug.resize(static_cast<std::size_t>(room));
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A node id with nothing usable, such as "...", still needs a slug.
  if (slug.empty()) slug = "n";
  return "orc-" + id + "-" + slug + suffix;
}

// Swaps the prefix only, so the worker's name follows the seat's one to one: "orc-abc-n1" gives
// "orw-abc-n1".
std::string worker_agent_name(std::string_view seat) {
  if (seat.starts_with("orc-")) seat.remove_prefix(4);
  return "orw-" + std::string(seat);
}

// The same three inputs give the same identifier each time, so it can be worked out again instead
// of stored. Changing the joined text, the alphabet or the length changes the identifiers of
// existing runs.
std::string run_id(std::string_view orch, std::string_view node, std::uint32_t attempt) {
  const std::string text = std::string(orch) + ":" + std::string(node) + ":" + std::to_string(attempt);
  const auto d = store::digest::sha256(text);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "mg:run/";
  std::uint32_t buffer = 0;
  int bits = 0;
  // Takes the digest five bits at a time from the top. The prefix is 7 characters, so stopping at
  // 17 leaves 10 characters, or 50 bits, which the first 7 bytes supply.
  for (std::uint8_t b : d) {
    // Old bits are never cleared: they shift out of the top, and the mask with 31 picks just the
    // five wanted. At most 12 unread bits are held at once.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < 17) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
    if (out.size() >= 17) break;
  }
  return out;
}

namespace {

// Each name in double braces must match a branch in worker_preamble, or it reaches the worker
// unfilled. The three environment names must agree with dispatch_env.
constexpr std::string_view kBrief =
    "You are a worker in a REZ orchestration: one node of a graph of work that several agents do in their own "
    "terminals.\n"
    "\n"
    "- Orchestration: {{orch_id}} \"{{orch_title}}\"\n"
    "- Your node: {{node_id}} \"{{node_title}}\", attempt {{attempt}}\n"
    "- Your dispatch: {{dispatch_id}}. It is the only authority over this node: a report that names another "
    "dispatch is refused.\n"
    "- This terminal: {{seat}} (REZ_ORCH_ID, REZ_ORCH_NODE and REZ_DISPATCH_ID hold the three ids).\n"
    "\n"
    "Nobody watches this terminal for your result. Report it with one of these commands, exactly as written:\n"
    "\n"
    "When the node is done:\n"
    "  rez orch done {{orch_id}} {{node_id}} --dispatch={{dispatch_id}} --summary=\"<what you did; what you found; "
    "what is left>\"\n"
    "When it cannot be done:\n"
    "  rez orch fail {{orch_id}} {{node_id}} --dispatch={{dispatch_id}} --reason=\"<why, and what you tried>\"\n"
    "When only a person or the orchestrator can answer a question:\n"
    "  rez orch ask {{orch_id}} {{node_id}} --dispatch={{dispatch_id}} \"<the question>\"\n"
    "  then end your turn: the answer is typed into this terminal.\n"
    "\n"
    "Through MCP the same is `rez_orch_report` (kind done, fail or ask) or `rez_node_complete` with workflowId "
    "{{orch_id}}, nodeId {{node_id}}, dispatchId {{dispatch_id}}.\n"
    "\n"
    "Rules:\n"
    "- Do this node's task and nothing else. Do not start other agents unless the task says so.\n"
    "- Commit your work with the item ids the task names in the message.\n"
    "- The summary is three short sentences at most: what you did, what you found, what is left.\n"
    "- If you know what the work cost (your CLI's usage report), add --cost=<US dollars> to the done command: the "
    "orchestration may have a spend cap.\n"
    "- After you report, stop and wait. More work comes as a new message under a new dispatch.\n"
    "- A question or a to-do for the person goes on a card (`rez_ask_human`; `rez_interactive_show` of kind "
    "`steps`), never only as an ID in a document or in your summary.\n"
    "- A direct instruction from the person in this terminal comes before these rules.\n"
    "\n"
    "=== TASK ===\n"
    "{{task}}\n";

// Double quotes become single ones, white-space runs one space, ends trimmed.
std::string names_one_line(std::string_view s) {
  // Titles stand between double quotes on one line of the brief, so a quote or line break inside
  // one would break that line. A space is written only when another character follows, which trims
  // both ends.
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c == '"' ? '\'' : c;
  }
  return out;
}

// Makes a blank setting the same as a missing one, so that defaults and tiers can still apply to
// it.
std::optional<std::string> names_trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Copies the brief in one pass, replacing placeholders as they are met. Only the titles are
// flattened to one line; the task is trimmed at its ends but keeps its inner line breaks.
std::string worker_preamble(const BriefFacts& f) {
  const std::string orch_title = names_one_line(f.orch_title), node_title = names_one_line(f.node_title);
  std::string out;
  std::size_t i = 0;
  while (i < kBrief.size()) {
    const auto open = kBrief.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(kBrief.substr(i));
      break;
    }
    out.append(kBrief.substr(i, open - i));
    const auto close = kBrief.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(kBrief.substr(open));
      break;
    }
    const auto name = kBrief.substr(open + 2, close - open - 2);
    std::optional<std::string> value;
    if (name == "orch_id")
      value = f.orch_id;
    else if (name == "orch_title")
      value = orch_title;
    else if (name == "node_id")
      value = f.node_id;
    else if (name == "node_title")
      value = node_title;
    else if (name == "attempt")
      value = std::to_string(f.attempt);
    else if (name == "dispatch_id")
      value = f.dispatch_id;
    else if (name == "seat")
      value = f.seat;
    else if (name == "task" && f.task)
      value = std::string(text::trim(*f.task));
    // An unknown name, or a task that is not set, keeps its placeholder: the opening braces are
    // copied and the scan goes on right after them, so the name and closing braces follow as plain
    // text.
    if (!value) {
      out.append("{{");
      i = open + 2;
      continue;
    }
    out.append(*value);
    i = close + 2;
  }
  return out;
}

// A blank profile leaves the default "claude". Effort is lower-cased because agent_args compares
// it with "max"; the model keeps its case, as claude_model_name does its own folding.
LaunchPlan launch_plan(const NodeView& n) {
  LaunchPlan p;
  if (auto profile = names_trimmed(n.profile)) p.profile = *profile;
  p.model = names_trimmed(n.model);
  if (auto effort = names_trimmed(n.effort)) {
    for (auto& c : *effort)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p.effort = std::move(effort);
  }
  p.tier = names_trimmed(n.tier);
  p.loadout = names_trimmed(n.loadout);
  return p;
}

// Returns warnings, not errors. Model and effort are filled separately: a node that names "Opus
// 4.1" under a tier of sonnet and low keeps its model and gets low effort. An unknown tier gives a
// warning, while a known tier with no entry for this agent changes nothing silently.
std::vector<std::string> apply_tier(LaunchPlan& plan, std::string_view agent, const TierTable& tiers) {
  if (!plan.tier) return {};
  const auto tier = tiers.find(*plan.tier);
  if (tier == tiers.end())
    return {"tier '" + *plan.tier + "' is not in ai.tiers; the node starts with its own model and effort"};
  const auto choice = tier->second.find(std::string(agent));
  if (choice == tier->second.end()) return {};
  if (!plan.model) plan.model = choice->second.model;
  if (!plan.effort) plan.effort = choice->second.effort;
  return {};
}

// Rewrites only a known family name, alone or with a version: " Opus 4.1 " becomes
// "claude-opus-4-1" and "Sonnet" becomes "sonnet". Everything else comes back trimmed with its
// case intact, so a full model name passes through.
std::string claude_model_name(std::string_view agent, std::string_view model) {
  const std::string trimmed(text::trim(model));
  if (agent != "claude") return trimmed;
  std::vector<std::string> words;
  std::string w;
  for (char c : trimmed) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      if (!w.empty()) words.push_back(std::move(w)), w.clear();
      continue;
    }
    w += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!w.empty()) words.push_back(std::move(w));
  static constexpr std::string_view kFamilies[] = {"opus", "sonnet", "haiku", "fable"};
  if (words.empty() || words.size() >= 3 ||
      std::find(std::begin(kFamilies), std::end(kFamilies), words[0]) == std::end(kFamilies))
    return trimmed;
  if (words.size() == 1) return words[0];
  const auto& v = words[1];
  // The version must start with a digit and hold only digits and dots; "Haiku .5" is therefore
  // returned as written.
  if (v.empty() || v[0] == '.' || v.find_first_not_of("0123456789.") != std::string::npos) return trimmed;
  std::string version = v;
  std::replace(version.begin(), version.end(), '.', '-');
  return "claude-" + words[0] + "-" + version;
}

// Each flag and its value are separate arguments. What a program cannot take is dropped with a
// warning, and only when the node or its tier asked for it.
AgentArgs agent_args(std::string_view agent, const LaunchPlan& plan) {
  AgentArgs out;
  std::optional<std::string> model;
  if (plan.model) model = claude_model_name(agent, *plan.model);
  if (agent == "codex") {
    if (model) out.args.insert(out.args.end(), {"-m", *model});
    if (plan.effort) {
      // Codex gets "xhigh" where the plan says "max". The setting is one argument with the quotes
      // inside it, as in model_reasoning_effort="high".
      const std::string effort = *plan.effort == "max" ? "xhigh" : *plan.effort;
      out.args.insert(out.args.end(), {"-c", "model_reasoning_effort=\"" + effort + "\""});
    }
  } else if (agent == "claude") {
    if (model) out.args.insert(out.args.end(), {"--model", *model});
    if (plan.effort) out.args.insert(out.args.end(), {"--effort", *plan.effort});
  } else if (agent == "gemini") {
    if (model) out.args.insert(out.args.end(), {"-m", *model});
    if (plan.effort) out.warnings.emplace_back("Gemini CLI takes no effort flag: the node's effort was not passed");
  } else if (model || plan.effort) {
    out.warnings.push_back("REZ passes no model or effort to a '" + std::string(agent) +
                           "' agent: it starts with its own");
  }
  return out;
}

std::optional<std::string> check_id(std::string_view prompt) {
  // The first word: up to the first Unicode white space after the leading run.
  const std::string_view t = text::trim_start(prompt);
  std::size_t end = 0;
  while (end < t.size()) {
    // Walks by code point, not by byte, so a no-break or ideographic space also ends the word.
    const text::Decoded d = text::decode_step(t.substr(end));
    if (text::is_whitespace(d.cp)) break;
    end += d.len;
  }
  const std::string_view word = t.substr(0, end);
  // The size is in bytes, which equals characters for any word that passes, since the loop below
  // admits ASCII only.
  if (word.empty() || word.size() > 80) return std::nullopt;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(word[0])) return std::nullopt;
  for (char c : word)
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
  return std::string(word);
}

// Counts characters, so a multi-byte one is never split. The ellipsis comes on top of n: "héllo"
// cut at 2 is "hé…", three characters long.
std::string cut(std::string_view s, std::size_t n) {
  if (text::char_count(s) <= n) return std::string(s);
  return std::string(text::truncate_chars(s, n)) + "…";
}

// The map's own lookup is case-sensitive, hence the scan. With several matches the first in key
// order wins, and a stored empty value cannot be told from no match.
std::string lookup_ignoring_case(const std::map<std::string, std::string>& names, std::string_view name) {
  for (const auto& [key, value] : names)
    if (text::ascii_iequals(key, name)) return value;
  return {};
}

std::vector<std::pair<std::string, std::string>> dispatch_env(std::string_view orch, std::string_view node,
                                                              std::string_view dispatch) {
  return {{"REZ_ORCH_ID", std::string(orch)},
          {"REZ_ORCH_NODE", std::string(node)},
          {"REZ_DISPATCH_ID", std::string(dispatch)}};
}

// A `files` that is present but not an array also falls back to `meta.files`; an empty array does
// not. Entries that are not text are skipped and do not count towards the 100.
std::vector<std::string> node_files(const json::Value& node) {
  const json::Value* files = node.find("files");
  if (!files || !files->is_array()) {
    const json::Value* meta = node.find("meta");
    files = meta ? meta->find("files") : nullptr;
  }
  std::vector<std::string> out;
  if (!files || !files->is_array()) return out;
  for (const auto& f : files->as_array()) {
    if (out.size() >= 100) break;
    if (f.is_string()) out.push_back(f.as_string());
  }
  return out;
}

// Case matters: " quality " passes and "Quality" does not. Null stands for an absent setting.
bool budget_mode_is_quality(const json::Value* budget_mode) {
  return budget_mode && budget_mode->is_string() && text::trim(budget_mode->as_string()) == "quality";
}

// Six random bytes give the twelve digits, so an id is 16 characters long.
std::string new_dispatch_id() { return "dsp_" + machine_token::random_hex(6); }

}  // namespace rez::orch_exec

REZ_JSON_RECORD(rez::orch_exec::NodeView);
REZ_JSON_RECORD(rez::orch_exec::TeamView);
