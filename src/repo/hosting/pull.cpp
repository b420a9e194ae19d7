/*
 * Translates between a host's pull request JSON and the Pull record, and turns host failures into
 * a status and a readable message. pull_fields reads the host's answer, to_json writes the record
 * for clients, and both lean on small helpers that treat missing and wrongly typed members alike.
 * encode_path_pieces prepares paths for use in a URL. Nothing here keeps state.
 */
#include "repo/hosting/pull.hpp"

#include "base/text/percent.hpp"
#include "base/text/text.hpp"

namespace rez::hosting {

std::string text_of(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A missing member, null, a non-string and an empty string all come back as none.
std::optional<std::string> nonempty(const json::Value& v, std::string_view key) {
  auto t = text_of(v, key);
  if (t.empty()) return std::nullopt;
  return t;
}

namespace {

json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

std::string_view state_word(PullState s) {
  switch (s) {
    case PullState::Open: return "open";
    case PullState::Merged: return "merged";
    case PullState::Closed: return "closed";
  }
  return "closed";
}

json::Value to_json(const Pull& p) {
  json::Object o;
  o.push_back("number", p.number);
  o.push_back("url", p.url);
  o.push_back("state", std::string(state_word(p.state)));
  o.push_back("title", p.title);
  o.push_back("head", p.head);
  o.push_back("base", p.base);
  o.push_back("mergedAt", opt(p.merged_at));
  o.push_back("closedAt", opt(p.closed_at));
  o.push_back("mergeCommit", opt(p.merge_commit));
  return json::Value(std::move(o));
}

std::uint16_t status_of(FaultKind k) {
  switch (k) {
    case FaultKind::BadRequest:
    case FaultKind::NoHost: return 400;
    case FaultKind::Conflict:
    case FaultKind::NotOnHost: return 409;
    case FaultKind::HostRefused: return 424;
    case FaultKind::HostUnavailable: return 502;
  }
  return 502;
}

// Joins the host's message with the first entry of its errors list. "Validation Failed" with an
// entry of resource "PullRequest", field "head" and code "invalid" gives "Validation Failed:
// PullRequest head invalid". Further entries are left out.
std::string api_message(const json::Value& body) {
  std::string out = text_of(body, "message");
  if (out.empty()) out = "no message";
  if (const auto* errors = body.find("errors"); errors && errors->is_array() && !errors->as_array().empty()) {
    const auto& first = errors->as_array().front();
    std::string entry;
    if (first.is_string()) {
      entry = first.as_string();
    } else if (auto m = text_of(first, "message"); !m.empty()) {
      entry = m;
    } else {
      for (const char* key : {"resource", "field", "code"})
        if (auto t = text_of(first, key); !t.empty()) entry += (entry.empty() ? "" : " ") + t;
    }
    if (!entry.empty()) out += ": " + entry;
  }
  return std::string(text::truncate_chars(out, 300));
}

Pull pull_fields(const json::Value& pull) {
  Pull p;
  const auto* merged = pull.find("merged");
  p.merged_at = nonempty(pull, "merged_at");
  // Merged is tested before the state member because GitHub reports a merged pull as "closed".
  // Either sign is enough, the flag or a merge date. Any state other than "open" leaves p.state at
  // its initial value.
  if ((merged && merged->is_bool() && merged->as_bool()) || p.merged_at)
    p.state = PullState::Merged;
  else if (text_of(pull, "state") == "open")
    p.state = PullState::Open;
  p.title = text_of(pull, "title");
  if (const auto* h = pull.find("head")) p.head = text_of(*h, "ref");
  if (const auto* b = pull.find("base")) p.base = text_of(*b, "ref");
  p.closed_at = nonempty(pull, "closed_at");
  // GitHub can fill this member for an unmerged pull too, with a trial merge, so it is taken only
  // once merged.
  if (p.state == PullState::Merged) p.merge_commit = nonempty(pull, "merge_commit_sha");
  return p;
}

// Encodes piece by piece so that the separators stay plain slashes. Empty pieces vanish:
// "/src//main/" gives "src/main", and "/" gives an empty string.
std::string encode_path_pieces(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    // Without a slash the position is npos, and substr then takes all that is left.
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty()) continue;  // leading, trailing and doubled slashes
    if (!out.empty()) out += '/';
    out += text::percent_encode(piece);
  }
  return out;
}

}  // namespace rez::hosting
