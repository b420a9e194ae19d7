/*
 * Runs graph questions as child commands and turns their exit code and printed text into records,
 * and keeps answered questions in each application's ask.json. A question passes the argument
 * check, then graph resolution, then the run; its exit code picks the verdict, and the text is cut
 * before node names are read from it. The history is rewritten whole on every append, with the
 * read, the change and the write under one lock.
 */
#include "kg/graphify/ask.hpp"

#include <algorithm>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/machine_token/machine_token.hpp"
#include "kg/graphify/home.hpp"
#include "kg/graphify/runner.hpp"

namespace rez::graphify::ask {

namespace {

constexpr std::size_t kCutBytes = 24576;
constexpr std::size_t kHistory = 50;

std::string ask_trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once. Nothing is validated: a stray lead byte also counts as one character.
std::size_t ask_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

const json::Record<QueryAnswer>& QueryAnswer::json_record() {
  using Q = QueryAnswer;
  static const auto r = json::record<Q>("QueryAnswer", json::field("verdict", &Q::verdict), json::field("exit", &Q::exit),
                                        json::field("scope", &Q::scope), json::field("text", &Q::text),
                                        json::field("truncated", &Q::truncated), json::field("nodes", &Q::nodes),
                                        json::field("ms", &Q::ms));
  return r;
}

const json::Record<Asked>& Asked::json_record() {
  using A = Asked;
  // The record is written in this field order, and the round trip of a kept file to the same bytes
  // depends on it.
  static const auto r = json::record<A>(
      "Asked", json::field("id", &A::id), json::field("at", &A::at), json::field("question", &A::question),
      json::field("scope", &A::scope), json::field("verdict", &A::verdict), json::field("answer", &A::answer),
      json::field("nodes", &A::nodes), json::field("subgraph", &A::subgraph),
      json::field("costUsd", &A::costUsd), json::field("model", &A::model), json::field("wrote", &A::wrote));
  return r;
}

// All tests look at a trimmed copy, so "  -x" is refused like "-x". The empty test has to come
// first because front() needs at least one character.
std::optional<std::string> check_argument(std::string_view label, std::string_view raw) {
  const std::string t = ask_trim(raw);
  if (t.empty()) return std::string(label) + " is empty";
  if (ask_chars(t) > 600) return std::string(label) + " is at most 600 characters";
  if (t.find('\0') != std::string::npos) return std::string(label) + " holds a NUL byte";
  if (t.front() == '-') return std::string("a name or question may not start with '-' (it would be read as an option)");
  return std::nullopt;
}

std::pair<std::string, bool> cut_text(std::string text) {
  if (text.size() <= kCutBytes) return {std::move(text), false};
  // text[at] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back to the lead byte and the whole character goes. The note is added
  // after the cut, so a cut text can end up longer than kCutBytes.
  std::size_t at = kCutBytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  text += "\n... (cut at 24 KB: narrow the question or name a source)";
  return {std::move(text), true};
}

std::vector<std::string> node_names(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    // The position moves on before any line is skipped; otherwise a line without the prefix would
    // be read again forever.
    at = nl + 1;
    if (!line.starts_with("NODE ")) continue;
    line.remove_prefix(5);
    if (auto src = line.find(" [src="); src != std::string_view::npos) line = line.substr(0, src);
    std::string name = ask_trim(line);
    // The linear search keeps the names in the order they were first printed, which a set would
    // lose.
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> query_options(std::optional<std::int64_t> budget, bool dfs) {
  const std::int64_t b = budget ? std::clamp<std::int64_t>(*budget, 100, 6000) : 2000;
  std::vector<std::string> out{"--budget", std::to_string(b)};
  if (dfs) out.emplace_back("--dfs");
  return out;
}

Result<QueryAnswer> run_question(const fs::path& home, const std::string& app,
                                              const std::optional<std::string>& scope, const std::string& command,
                                              std::vector<std::string> positional, const std::vector<std::string>& options) {
  // Every positional is checked before the graph is resolved, so a refused one never starts a
  // process. They are passed as bare arguments ahead of the options, which is why a leading "-"
  // matters.
  for (auto& p : positional) {
    if (auto bad = check_argument("the question", p)) return std::unexpected(to_error(*bad));
  }
  auto g = resolve_graph(home, app, scope);
  if (!g) return std::unexpected(to_error(g.error()));
  runner::RunSpec spec;
  spec.args.push_back(command);
  spec.args.insert(spec.args.end(), positional.begin(), positional.end());
  spec.args.insert(spec.args.end(), {"--graph", g->graph.string()});
  spec.args.insert(spec.args.end(), options.begin(), options.end());
  spec.cwd = g->dir;
  spec.application = app;
  spec.limit = std::chrono::seconds(120);
  spec.scope = runner::scope_default();
  auto out = runner::run_command(home, spec, nullptr, nullptr);
  if (!out) return std::unexpected(to_error(out.error()));
  QueryAnswer a;
  // Exits 3 and 4 are results the caller can show, not failures. Any other non-zero code becomes
  // an error carrying the last line of the output.
  switch (out->exit) {
    case 0: a.verdict = "answer"; break;
    case 3: a.verdict = "ambiguous"; break;
    case 4: a.verdict = "no_match"; break;
    default: return std::unexpected(to_error("graphify exited with " + std::to_string(out->exit) + ": " + out->last_line()));
  }
  a.exit = out->exit;
  a.scope = g->scope;
  std::tie(a.text, a.truncated) = cut_text(std::move(out->stdout_text));
  // Names come from the text after the cut, so a node printed beyond the first 24 KB is not
  // listed.
  a.nodes = node_names(a.text);
  a.ms = out->ms;
  return a;
}

Result<json::Value> god_nodes(const fs::path& home, const std::string& app,
                                           const std::optional<std::string>& scope, std::optional<std::int64_t> top) {
  auto g = resolve_graph(home, app, scope);
  if (!g) return std::unexpected(to_error(g.error()));
  // A request for 0 becomes 1 and one for 200 becomes 50; with no number given it is 10.
  const std::int64_t n = top ? std::clamp<std::int64_t>(*top, 1, 50) : 10;
  runner::RunSpec spec;
  spec.args = {"god-nodes", "--graph", g->graph.string(), "--top", std::to_string(n), "--json"};
  spec.cwd = g->dir;
  spec.application = app;
  spec.limit = std::chrono::seconds(60);
  spec.scope = runner::scope_default();
  auto out = runner::run_command(home, spec, nullptr, nullptr);
  if (!out) return std::unexpected(to_error(out.error()));
  // Unlike a question, this command has no verdicts, so every non-zero exit is an error.
  if (out->exit != 0) {
    return std::unexpected(to_error("graphify god-nodes exited with " + std::to_string(out->exit) + ": " + out->last_line()));
  }
  // The output is parsed here rather than passed on as text, so output that is not JSON fails with
  // the parser's reason instead of reaching the caller.
  auto v = json::parse(ask_trim(out->stdout_text));
  if (!v) return std::unexpected(to_error("graphify god-nodes answered with something other than JSON: " + v.error().text()));
  json::Object o;
  o.push_back("scope", g->scope);
  o.push_back("godNodes", std::move(*v));
  return json::Value(std::move(o));
}

std::string new_id() { return "ask_" + machine_token::random_hex(5); }

// The list is converted as a whole. A missing file, broken JSON, a value that is not an array and
// a list that does not convert all look the same to the caller: no history.
std::vector<Asked> read_history(const fs::path& home, const std::string& app) {
  auto dir = app_dir(home, app);
  if (!dir) return {};
  auto text = read_text(*dir / "ask.json");
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return {};
  auto list = json::from_value<std::vector<Asked>>(*v);
  return list ? std::move(*list) : std::vector<Asked>{};
}

Result<void> append_history(const fs::path& home, const std::string& app, const Asked& a) {
  // One lock for all applications in this process. Without it, two asks ending together could read
  // the same list, and the later write would drop the other's record. read_history is called with
  // the lock held, so it must not take it itself.
  static std::mutex history_mu;
  auto dir = app_dir(home, app);
  if (!dir) return std::unexpected(to_error(dir.error()));
  std::lock_guard lk(history_mu);
  auto list = read_history(home, app);
  list.push_back(a);
  // Drops from the front, where the oldest records are. The size test is needed because with fewer
  // than 50 records end() - kHistory would point before the beginning.
  if (list.size() > kHistory) list.erase(list.begin(), list.end() - kHistory);
  json::Array arr;
  for (const auto& x : list) arr.push_back(json::to_value(x));
  return write_atomic(*dir / "ask.json", json::write_pretty(json::Value(std::move(arr))));
}

}  // namespace rez::graphify::ask

REZ_JSON_RECORD(rez::graphify::ask::Asked);
