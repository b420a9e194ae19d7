/*
 * Adapts two Git-host clients to the PullHost interface and hands out four plain functions through
 * which callers look up a server or a token and then build a host from it. The server's host
 * forwards to free functions over one stored repository value, while GitHub's builds request
 * paths, sends them through one stored client and reads the status itself. In the GitHub host a
 * 404 on a single branch, pull request or comparison is an answer, not a failure; other unexpected
 * statuses become a fault that names the action. Both hosts own their strings, so the views given
 * to the makers may end after the call.
 */
#include "repo/pulls/hosts.hpp"

#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/forgejo/pulls.hpp"
#include "repo/github/client.hpp"
#include "repo/github/pulls_client.hpp"

namespace rez::pulls {

namespace {

using hosting::Fault;
using hosting::FaultKind;

// Results whose types are shared pass through unchanged; branch, compare and parse_link repack the
// client's own types into the interface's, and move the client's fault along so that its kind
// survives.
class ServerHost : public PullHost {
 public:
  explicit ServerHost(pulls_forgejo::Repo r) : r_(std::move(r)) {}
  std::string name() const override { return std::string(pulls_forgejo::kHostName); }
  std::string owner() const override { return r_.owner; }
  std::string repo_name() const override { return r_.name; }
  PullResult<std::string> default_branch() override { return pulls_forgejo::default_branch(r_); }
  PullResult<std::optional<HostBranch>> branch(std::string_view b) override {
    auto got = pulls_forgejo::read_branch(r_, b);
    if (!got) return std::unexpected(std::move(got.error()));
    // Two layers: the check above is a read that failed, this one a read that worked and found no
    // such branch.
    if (!*got) return std::optional<HostBranch>();
    return std::optional(HostBranch{(*got)->sha, (*got)->is_protected});
  }
  PullResult<std::optional<PullRecord>> find_open(std::string_view head, std::string_view base) override {
    return pulls_forgejo::find_open_pull(r_, head, base);
  }
  PullResult<std::optional<PullRecord>> find_closed_unmerged(std::string_view head, std::string_view base,
                                                              std::string_view commit) override {
    return pulls_forgejo::find_closed_pull(r_, head, base, commit);
  }
  PullResult<Comparison> compare(std::string_view base, std::string_view head) override {
    auto n = pulls_forgejo::count_commits(r_, base, head);
    if (!n) return std::unexpected(std::move(n.error()));
    // No count becomes known = false, which keeps it apart from a real count of 0: open_on_host
    // refuses a pull request when the count is known and 0.
    if (!*n) return Comparison{};
    return Comparison{true, **n};
  }
  PullResult<PullRecord> open(std::string_view head, std::string_view base, std::string_view title,
                              std::string_view body) override {
    return pulls_forgejo::open_pull(r_, head, base, title, body);
  }
  PullResult<std::optional<PullRecord>> get(std::uint64_t number) override { return pulls_forgejo::get_pull(r_, number); }
  std::optional<PullLink> parse_link(std::string_view url) const override {
    auto a = pulls_forgejo::parse_pull_url(r_, url);
    if (!a) return std::nullopt;
    return PullLink{a->owner, a->name, a->number};
  }

 private:
  pulls_forgejo::Repo r_;
};

std::string text_at(const json::Value& v, std::string_view key) { return hosting::text_of(v, key); }

// Each request goes through c_ with a path relative to the repository, so an empty path reads the
// repository itself. The checks run in a fixed order: the request failed, then a status with a
// meaning of its own, then any other unexpected status.
class GithubHost : public PullHost {
 public:
  GithubHost(std::string owner, std::string name, std::string token)
      : c_(pulls_github::client_new(std::move(owner), std::move(name), std::move(token))) {}
  std::string name() const override { return "github"; }
  std::string owner() const override { return c_.owner; }
  std::string repo_name() const override { return c_.name; }
  PullResult<std::string> default_branch() override {
    auto a = pulls_github::request(c_, "GET", "");
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status != 200) return std::unexpected(pulls_github::answer_error(c_, a->status, a->body, "reading the repository"));
    std::string b = text_at(a->body, "default_branch");
    // An answer without a default_branch text falls back to "main", so callers get a name they can
    // compare against.
    return b.empty() ? std::string("main") : b;
  }
  PullResult<std::optional<HostBranch>> branch(std::string_view b) override {
    auto a = pulls_github::request(c_, "GET", "/branches/" + hosting::encode_path_pieces(b));
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status == 404) return std::optional<HostBranch>();
    if (a->status != 200) return std::unexpected(pulls_github::answer_error(c_, a->status, a->body, "reading a branch"));
    HostBranch out;
    if (const auto* commit = a->body.find("commit")) out.commit = text_at(*commit, "sha");
    // The flag counts only when it is present and a boolean; otherwise the branch is taken as not
    // protected.
    if (const auto* p = a->body.find("protected"); p && p->get_bool()) out.is_protected = *p->get_bool();
    return std::optional(out);
  }
  PullResult<std::optional<PullRecord>> find_open(std::string_view head, std::string_view base) override {
    auto list = pulls("open", head, base);
    if (!list) return std::unexpected(std::move(list.error()));
    // The query already filters, but head and base are compared again so that a looser match by
    // the host cannot pass for this branch's pull request.
    for (const auto& p : *list)
      if (p.head == head && p.base == base) return std::optional(p);
    return std::optional<PullRecord>();
  }
  PullResult<std::optional<PullRecord>> find_closed_unmerged(std::string_view head, std::string_view base,
                                                              std::string_view commit) override {
    // GitHub's head filter has the form owner:branch, so the two parts are encoded separately and
    // the colon between them stays plain. One page of up to 50 is read.
    auto a = pulls_github::request(c_, "GET", "/pulls?state=closed&per_page=50&head=" + text::percent_encode(c_.owner) +
                                                  ":" + text::percent_encode(head) + "&base=" + text::percent_encode(base));
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status != 200) return std::unexpected(pulls_github::answer_error(c_, a->status, a->body, "listing pull requests"));
    if (const auto* items = a->body.get_array())
      for (const auto& item : *items) {
        const PullRecord p = pulls_github::parse_pull(c_, item);
        const json::Value* h = item.find("head");
        // GitHub lists merged pull requests as closed too, hence the second look at the state. The
        // head's sha must equal the commit asked about, so a branch that has gained a commit since
        // no longer matches its old, closed pull request.
        if (p.state == hosting::PullState::Closed && h && text_at(*h, "sha") == commit) return std::optional(p);
      }
    return std::optional<PullRecord>();
  }
  PullResult<Comparison> compare(std::string_view base, std::string_view head) override {
    // The order matters: in base...head, ahead_by counts the commits head has and base lacks.
    // Swapping the two would turn the "nothing to propose" check round.
    auto a = pulls_github::request(c_, "GET", "/compare/" + text::percent_encode(base) + "..." + text::percent_encode(head));
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status == 404) return Comparison{};
    if (a->status != 200) return std::unexpected(pulls_github::answer_error(c_, a->status, a->body, "comparing branches"));
    std::uint64_t ahead = 0;
    const json::Value* n = a->body.find("ahead_by");
    // A missing or unreadable count is reported as unknown rather than as 0, which would read as a
    // branch with nothing new.
    if (!n || !n->get_u64(ahead)) return Comparison{};
    return Comparison{true, ahead};
  }
  PullResult<PullRecord> open(std::string_view head, std::string_view base, std::string_view title,
                              std::string_view body) override {
    json::Object o;
    o.push_back("title", json::Value(std::string(title)));
    o.push_back("head", json::Value(std::string(head)));
    o.push_back("base", json::Value(std::string(base)));
    o.push_back("body", json::Value(std::string(body)));
    const json::Value sent(std::move(o));
    auto a = pulls_github::request(c_, "POST", "/pulls", &sent);
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status == 201 || a->status == 200) return pulls_github::parse_pull(c_, a->body);
    const std::string said = hosting::api_message(a->body);
    // This test has to come before the next one. A message that a pull request already exists for
    // a branch called "rebase" also contains "base", and would otherwise be taken for a branch the
    // host cannot find.
    if (a->status == 422 && said.find("already exists") != std::string::npos)
      return std::unexpected(Fault{FaultKind::Conflict, "GitHub: " + said});
    if (a->status == 422 && (said.find("head") != std::string::npos || said.find("base") != std::string::npos))
      return std::unexpected(Fault{FaultKind::NotOnHost, "GitHub cannot find '" + std::string(head) + "' or '" +
                                                             std::string(base) + "': " + said});
    return std::unexpected(pulls_github::answer_error(c_, a->status, a->body, "opening a pull request"));
  }
  PullResult<std::optional<PullRecord>> get(std::uint64_t number) override {
    auto a = pulls_github::request(c_, "GET", "/pulls/" + std::to_string(number));
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status == 404) return std::optional<PullRecord>();
    if (a->status != 200) return std::unexpected(pulls_github::answer_error(c_, a->status, a->body, "reading a pull request"));
    return std::optional(pulls_github::parse_pull(c_, a->body));
  }
  // Takes the web address in any letter case, ignores a query, fragment or trailing slashes, and
  // refuses anything after the number. For a rest of "o/r/pull/12", a is 1 and b is 3, the five
  // characters from 4 are "pull/", and the number starts at b + 6 = 9.
  std::optional<PullLink> parse_link(std::string_view url) const override {
    std::string web = github::web_base();
    while (web.ends_with('/')) web.pop_back();
    url = text::trim(url);
    url = url.substr(0, url.find_first_of("?#"));
    // The length test comes first because it makes url[web.size()] a valid index. The slash test
    // stops a longer host name that merely begins with the web address.
    if (url.size() <= web.size() || text::ascii_lower(url.substr(0, web.size())) != text::ascii_lower(web) ||
        url[web.size()] != '/')
      return std::nullopt;
    std::string_view rest = url.substr(web.size() + 1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    const std::size_t a = rest.find('/');
    const std::size_t b = a == std::string_view::npos ? a : rest.find('/', a + 1);
    if (a == 0 || b == std::string_view::npos || rest.substr(b + 1, 5) != "pull/") return std::nullopt;
    const std::string_view num = rest.substr(b + 6);
    std::uint64_t n = 0;
    // Eighteen digits are below 10^18 and fit 64 bits, so the sum below cannot overflow.
    if (num.empty() || num.size() > 18) return std::nullopt;
    for (const char ch : num) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return PullLink{std::string(rest.substr(0, a)), std::string(rest.substr(a + 1, b - a - 1)), n};
  }

 private:
  PullResult<std::vector<PullRecord>> pulls(std::string_view state, std::string_view head, std::string_view base) {
    auto a = pulls_github::request(c_, "GET", "/pulls?state=" + std::string(state) + "&head=" +
                                                  text::percent_encode(c_.owner) + ":" + text::percent_encode(head) +
                                                  "&base=" + text::percent_encode(base));
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status != 200) return std::unexpected(pulls_github::answer_error(c_, a->status, a->body, "listing pull requests"));
    std::vector<PullRecord> out;
    // A body that is not an array gives an empty list, not a fault.
    if (const auto* items = a->body.get_array())
      for (const auto& item : *items) out.push_back(pulls_github::parse_pull(c_, item));
    return out;
  }
  pulls_github::Client c_;
};

// A failed settings lookup and an absent server both come back as none, so choose_host goes on to
// GitHub. lan_base stays empty, which leaves one address to match remotes against.
std::optional<GitServer> configured_server() {
  auto s = forgejo::server();
  if (!s || !*s) return std::nullopt;
  return GitServer{(*s)->base, {}, (*s)->token};
}

std::unique_ptr<PullHost> server_host(const GitServer& s, std::string_view owner, std::string_view name) {
  pulls_forgejo::Repo r;
  r.server = forgejo::Server{s.base, s.token, "settings"};
  r.web = s.base;
  if (!s.lan_base.empty()) r.second_web = s.lan_base;
  r.owner = std::string(owner);
  r.name = std::string(name);
  return std::make_unique<ServerHost>(std::move(r));
}

// A lookup that fails is reported like having no token; choose_host turns that into its sentence
// on how to add one.
std::optional<std::string> github_token() {
  auto t = github::token();
  if (!t) return std::nullopt;
  return t->value;
}

std::unique_ptr<PullHost> github_host(std::string_view owner, std::string_view name, std::string_view token) {
  return std::make_unique<GithubHost>(std::string(owner), std::string(name), std::string(token));
}

}  // namespace

// These take effect once passed to set_host_side; until then choose_host finds neither a server
// nor a GitHub token.
HostSide real_host_side() { return HostSide{&configured_server, &server_host, &github_token, &github_host}; }

}  // namespace rez::pulls
