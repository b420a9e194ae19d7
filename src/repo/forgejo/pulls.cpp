/*
 * Speaks to the Git server about one repository and turns its answers into the hosting records and
 * faults. The operations go through repo_request, which fails only when no answer came; an HTTP
 * status of any kind is handed back, and the caller must look at it before it reads the body.
 * Statuses without a special meaning for the caller end in status_error. In the lookups an empty
 * optional means "not there" and a Fault means "could not find out", so the two must be kept
 * apart. parse_pull_url works on text alone and sends nothing.
 */
#include "repo/forgejo/pulls.hpp"

#include <charconv>

#include "base/text/percent.hpp"
#include "base/text/text.hpp"

namespace rez::pulls_forgejo {

namespace {

using hosting::Fault;
using hosting::FaultKind;

using hosting::text_of;

// Reads one text from a nested object, such as head.ref, head.sha or commit.id. A missing outer
// object gives an empty string, so callers test for empty instead of for presence.
std::string ref_of(const json::Value& v, std::string_view side, std::string_view key = "ref") {
  const auto* s = v.find(side);
  return s ? text_of(*s, key) : std::string();
}

// Either sign is enough: a true "merged" or a non-empty "merged_at". A "merged" that is not a
// boolean is passed over.
bool is_merged(const json::Value& p) {
  const auto* m = p.find("merged");
  return (m && m->is_bool() && m->as_bool()) || !text_of(p, "merged_at").empty();
}

std::string origin_of(std::string_view address) {
  auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = address.substr(scheme + 3);
  auto end = rest.find('/');
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(address.substr(0, scheme + 3)) + std::string(authority);
}

}  // namespace

std::string full_name(const Repo& r) { return r.owner + "/" + r.name; }

// Owner and name are encoded here, but the suffix is appended as it stands, so a caller that puts
// a branch name into it must encode that name first.
Result<Answer, Fault> repo_request(const Repo& r, std::string_view method, std::string_view suffix,
                                   const json::Value* body) {
  auto got = forgejo::send(r.server, method,
                           "/repos/" + text::percent_encode(r.owner) + "/" + text::percent_encode(r.name) +
                               std::string(suffix),
                           body);
  if (!got) return std::unexpected(Fault{FaultKind::HostUnavailable, got.error().sentence});
  return Answer{got->status, std::move(got->body)};
}

hosting::Pull pull_from_json(const Repo& r, const json::Value& pull) {
  auto p = hosting::pull_fields(pull);
  // "number" is preferred and "index" is the fallback. With neither, p.number keeps what
  // pull_fields gave it.
  std::uint64_t n = 0;
  if (const auto* v = pull.find("number"); v && v->is_integer() && v->get_u64(n))
    p.number = n;
  else if (const auto* i = pull.find("index"); i && i->is_integer() && i->get_u64(n))
    p.number = n;
  // Built from the configured web origin, not taken from the answer, so the link points where pull
  // requests are shown even when the API is reached at another address. It needs the final number
  // and therefore comes last.
  p.url = r.web + "/" + r.owner + "/" + r.name + "/pulls/" + std::to_string(p.number);
  return p;
}

// Sorts a failed status into a fault: 502 becomes HostUnavailable, 401 or 418 becomes HostRefused.
// The label completes the sentence, as in "reading a branch". A 404 is worded as a missing
// repository, so callers for which it means a missing branch or pull request must handle it before
// they call this.
Fault status_error(const Repo& r, std::uint16_t status, const json::Value& body, std::string_view label) {
  if (status == 401 || status == 403)
    return Fault{FaultKind::HostRefused, "the Git server refused the token for " + std::string(label) + " (" +
                                             hosting::api_message(body) +
                                             "): the agent token needs write:repository"};
  if (status == 404)
    return Fault{FaultKind::HostRefused, "the Git server has no repository " + full_name(r) + " for " + std::string(label)};
  return Fault{status >= 500 ? FaultKind::HostUnavailable : FaultKind::HostRefused,
               "the Git server answered " + std::to_string(status) + " to " + std::string(label) + ": " +
                   hosting::api_message(body)};
}

Result<std::string, Fault> default_branch(const Repo& r) {
  auto a = repo_request(r, "GET", "");
  if (!a) return std::unexpected(a.error());
  if (a->status != 200) return std::unexpected(status_error(r, a->status, a->body, "reading the repository"));
  auto b = text_of(a->body, "default_branch");
  // A successful answer without a default branch is reported as a Conflict, with the step that
  // resolves it, not as a host failure.
  if (b.empty())
    return std::unexpected(
        Fault{FaultKind::Conflict, full_name(r) + " has no default branch yet: push something to it first"});
  return b;
}

Result<std::optional<Branch>, Fault> read_branch(const Repo& r, std::string_view branch) {
  auto a = repo_request(r, "GET", "/branches/" + hosting::encode_path_pieces(branch));
  if (!a) return std::unexpected(a.error());
  // Must precede the general status check, which would turn a missing branch into a fault about
  // the repository.
  if (a->status == 404) return std::optional<Branch>();
  if (a->status != 200) return std::unexpected(status_error(r, a->status, a->body, "reading a branch"));
  auto id = ref_of(a->body, "commit", "id");
  // An answer without a commit id counts as no branch, so a returned Branch has a non-empty sha.
  if (id.empty()) return std::optional<Branch>();
  const auto* p = a->body.find("protected");
  return std::optional<Branch>(Branch{std::move(id), p && p->is_bool() && p->as_bool()});
}

Result<std::optional<hosting::Pull>, Fault> find_open_pull(const Repo& r, std::string_view head,
                                                           std::string_view base) {
  // The query filters by state alone, so head and base are compared here, over at most 10 pages of
  // 50, that is 500 pull requests. With the order asked for, the most recently updated match is
  // met first.
  for (int page = 1; page <= 10; ++page) {
    auto a = repo_request(r, "GET", "/pulls?state=open&sort=recentupdate&limit=50&page=" + std::to_string(page));
    if (!a) return std::unexpected(a.error());
    if (a->status != 200) return std::unexpected(status_error(r, a->status, a->body, "listing pull requests"));
    const auto* list = a->body.get_array();
    if (!list) break;
    for (const auto& p : *list)
      if (ref_of(p, "head") == head && ref_of(p, "base") == base) return std::optional(pull_from_json(r, p));
    // A page with fewer than 50 entries is the last one; this saves a request for an empty page.
    if (list->size() < 50) break;
  }
  return std::optional<hosting::Pull>();
}

Result<std::optional<hosting::Pull>, Fault> find_closed_pull(const Repo& r, std::string_view head,
                                                             std::string_view base, std::string_view head_sha) {
  for (int page = 1; page <= 2; ++page) {
    auto a = repo_request(r, "GET", "/pulls?state=closed&sort=recentupdate&limit=50&page=" + std::to_string(page));
    if (!a) return std::unexpected(a.error());
    if (a->status != 200)
      return std::unexpected(status_error(r, a->status, a->body, "listing closed pull requests"));
    const auto* list = a->body.get_array();
    if (!list) break;
    // Besides the branches, the head commit must be the given one: a pull request closed at an
    // earlier commit of the same branch doesn't match. Merged ones are skipped because they are
    // listed as closed too.
    for (const auto& p : *list)
      if (ref_of(p, "head") == head && ref_of(p, "base") == base && ref_of(p, "head", "sha") == head_sha &&
          !is_merged(p))
        return std::optional(pull_from_json(r, p));
    if (list->size() < 50) break;
  }
  return std::optional<hosting::Pull>();
}

Result<std::optional<std::uint64_t>, Fault> count_commits(const Repo& r, std::string_view from, std::string_view to) {
  auto a = repo_request(r, "GET",
                        "/compare/" + hosting::encode_path_pieces(from) + "..." + hosting::encode_path_pieces(to));
  if (!a) return std::unexpected(a.error());
  std::uint64_t n = 0;
  // A status other than 200 or an unusable count gives none, not a fault, so a caller can go on
  // without the number. Only a request that got no answer is a fault.
  if (const auto* t = a->body.find("total_commits"); a->status == 200 && t && t->is_integer() && t->get_u64(n))
    return std::optional<std::uint64_t>(n);
  return std::optional<std::uint64_t>();
}

Result<hosting::Pull, Fault> open_pull(const Repo& r, std::string_view head, std::string_view base,
                                       std::string_view title, std::string_view body) {
  json::Object o;
  o.push_back("head", std::string(head));
  o.push_back("base", std::string(base));
  o.push_back("title", std::string(title));
  o.push_back("body", std::string(body));
  // Passed by address below, so it has to live until repo_request returns.
  const json::Value v(std::move(o));
  auto a = repo_request(r, "POST", "/pulls", &v);
  if (!a) return std::unexpected(a.error());
  if (a->status == 200 || a->status == 201) return pull_from_json(r, a->body);
  const auto message = hosting::api_message(a->body);
  if (a->status == 409) return std::unexpected(Fault{FaultKind::Conflict, message});
  if (a->status == 422) return std::unexpected(Fault{FaultKind::Conflict, "the Git server would not open it: " + message});
  // A 404 has two meanings here. With "could not find" in the message it becomes NotOnHost with
  // the server's own words; any other 404 goes on to status_error and is told as a missing
  // repository.
  if (a->status == 404 && message.find("could not find") != std::string::npos)
    return std::unexpected(Fault{FaultKind::NotOnHost, message});
  return std::unexpected(status_error(r, a->status, a->body, "opening a pull request"));
}

Result<std::optional<hosting::Pull>, Fault> get_pull(const Repo& r, std::uint64_t number) {
  auto a = repo_request(r, "GET", "/pulls/" + std::to_string(number));
  if (!a) return std::unexpected(a.error());
  // A number the server does not know is an empty result; this has to come before status_error
  // sees the 404.
  if (a->status == 404) return std::optional<hosting::Pull>();
  if (a->status != 200) return std::unexpected(status_error(r, a->status, a->body, "reading a pull request"));
  return std::optional(pull_from_json(r, a->body));
}

// Accepts an address on one of the two web origins with the path owner/name/pulls/number. The
// owner and name are returned as written and are not compared with those of r, so the caller has
// to decide whether the pull request belongs to this repository.
std::optional<PullAddress> parse_pull_url(const Repo& r, std::string_view address) {
  auto t = text::trim(address);
  // Query and fragment go first, so that a slash left in front of them is then at the end and is
  // trimmed too: "pulls/7/?x=1" becomes "pulls/7".
  t = t.substr(0, t.find_first_of("?#"));
  while (t.ends_with('/')) t.remove_suffix(1);
  const auto origin = origin_of(t);
  if (origin.empty()) return std::nullopt;
  // Compares whole origins with ASCII case ignored, so web and second_web must be bare origins
  // without a trailing slash.
  const auto same = [&](const std::string& web) { return text::ascii_lower(origin) == text::ascii_lower(web); };
  if (!same(r.web) && !(r.second_web && same(*r.second_web))) return std::nullopt;
  auto rest = t.substr(t.find("://") + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto path = rest.substr(slash + 1);
  std::string parts[4];
  for (int i = 0; i < 4; ++i) {
    auto cut = path.find('/');
    // The first three pieces must be followed by a slash and the fourth must not. "o/r/pulls"
    // fails at i = 2 for want of a slash, "o/r/pulls/7/files" at i = 3 for having one.
    if ((i < 3) == (cut == std::string_view::npos)) return std::nullopt;
    parts[i] = std::string(path.substr(0, cut));
    if (cut != std::string_view::npos) path = path.substr(cut + 1);
  }
  if (parts[0].empty() || parts[1].empty() || parts[2] != "pulls") return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), n);
  // The number must use up the whole piece, so "7x" fails, as do an empty piece, a value too large
  // for 64 bits, and 0.
  if (ec != std::errc() || end != parts[3].data() + parts[3].size() || n == 0) return std::nullopt;
  return PullAddress{parts[0], parts[1], n};
}

}  // namespace rez::pulls_forgejo
