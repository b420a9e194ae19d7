/*
 * Turns a question into pieces of prompt context drawn from a project's knowledge graph. The
 * service entry point first settles whether there is a graph to ask and which node kinds the job's
 * sources allow, then hands a host to the shared path that the tests also drive with hosts of
 * their own. That path asks for passages and pairs each one's headed text with a JSON reference,
 * or with null for the graph facts. Failures travel back as error results, while a missing project
 * or folder is an empty success.
 */
#include "kg/ask/graph_context.hpp"

#include <algorithm>
#include <charconv>

#include "base/json/value.hpp"
#include "base/text/text.hpp"
#include "kg/context/pack.hpp"
#include "kg/kg/backend.hpp"
#include "kg/traverse_host/host.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::ask {

namespace {

// A whole decimal number, else none.
std::optional<std::uint64_t> graph_number(std::string_view s) {
  // from_chars skips no blanks and takes no plus sign, and it stops at the first non-digit. So
  // "12x" leaves end short of the text and gives none, as does a number too large for 64 bits.
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The reference of one node passage: its identity, kind, status, title and
// where it is ("path[:Lline[-Lend]]" taken apart; a location that is not of
// that shape is its path).
json::Value graph_ref(const context::AskPassage& p) {
  // A default Value is null, so whatever is not found below is written as null and the member
  // still appears.
  json::Value path, line, end;
  if (p.location) {
    path = *p.location;
    const std::size_t at = p.location->rfind(":L");
    if (at != std::string::npos) {
      std::string_view rest = std::string_view(*p.location).substr(at + 2);
      const std::size_t dash = rest.find("-L");
      auto first = graph_number(rest.substr(0, dash));
      auto last = dash == std::string_view::npos ? std::optional<std::uint64_t>() : graph_number(rest.substr(dash + 2));
      // Path is cut only once every number present has parsed: "a.ts:L3-Lx" keeps its whole text
      // as path, with line and endLine null.
      if (first && (dash == std::string_view::npos || last)) {
        path = p.location->substr(0, at);
        line = *first;
        if (last) end = *last;
      }
    }
  }
  json::Object ref;
  ref.push_back("source", "kg");
  ref.push_back("id", p.id);
  ref.push_back("nodeId", p.id);
  ref.push_back("kind", p.kind);
  ref.push_back("status", p.status ? json::Value(*p.status) : json::Value());
  ref.push_back("title", p.title);
  ref.push_back("path", std::move(path));
  ref.push_back("line", std::move(line));
  ref.push_back("endLine", std::move(end));
  return json::Value(std::move(ref));
}

}  // namespace

Result<std::vector<ContextPiece>> graph_pieces(traverse::TraverseHost& host, std::string_view project,
                                       const std::string& question, std::uint32_t k,
                                       const std::optional<std::string>& lens,
                                       const std::optional<std::vector<std::string>>& kinds) {
  auto passages = context::ask_passages(host, project, question, k, kAskBudget, lens, kinds);
  if (!passages) return std::unexpected(passages.error());
  std::vector<ContextPiece> out;
  for (const auto& p : *passages) {
    std::string text = "(kg: " + p.title;
    if (p.location) text += " " + *p.location;
    text += ")\n";
    text += text::trim(p.text);
    // The runner records no reference for a null ref but still sends the text, so the facts reach
    // the model without being cited.
    out.push_back(ContextPiece{p.kind == "facts" ? json::Value() : graph_ref(p), std::move(text)});
  }
  return out;
}

Result<std::vector<ContextPiece>> graph_context(const std::filesystem::path& root, const AskJob& job,
                                        const std::string& question, std::uint32_t k) {
  // On the file store a project without a kg folder has nothing to give.
  auto dir = project::project_dir(root, job.projectId);
  if (!dir) return std::vector<ContextPiece>();
  std::error_code ec;
  // The error_code overload reports a missing or unreadable folder as false instead of throwing.
  // With a client set, the folder is not looked at.
  if (!kg::zavava_client() && !std::filesystem::is_directory(*dir / "kg", ec)) return std::vector<ContextPiece>();
  traverse_host::ServiceHost host(root);
  std::optional<std::vector<std::string>> kinds;
  // A job without sources leaves kinds unset, which means any kind. Sources that map to nothing
  // give an empty list instead, and that must stay distinct from unset.
  if (job.sources) kinds = source_kinds(*job.sources);
  return graph_pieces(host, job.projectId, question, k, job.lens, kinds);
}

std::vector<std::string> source_kinds(const std::set<std::string>& sources) {
  // Row order fixes the order of the result, whatever order the set iterates in.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {"steps", {"step"}},       {"briefing", {"project"}}, {"artifacts", {"artifact"}},
      {"files", {"file", "doc"}}, {"tasks", {"task"}},       {"scope", {"scope"}},
      {"prd", {"prd"}},          {"comments", {"comment"}}, {"podcasts", {"podcast"}},
      {"memory", {"note"}},      {"knowledge", {"concept"}}};
  std::vector<std::string> out;
  for (const auto& [name, kinds] : table) {
    if (!sources.contains(std::string(name))) continue;
    for (auto k : kinds)
      if (std::find(out.begin(), out.end(), k) == out.end()) out.emplace_back(k);
  }
  return out;
}

}  // namespace rez::ask
