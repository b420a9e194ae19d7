/*
 * Keeps the technology catalogue: a bundled document overlaid with the user's own file, and the
 * scan of a repository cloned for the purpose. Reading for display is forgiving, as load() turns
 * every problem into a warning and keeps the rest. Reading to change the file is strict, because
 * the file is written back whole and a partial read would lose entries. Saves and removals
 * therefore hold one lock from read to write. Both paths go through parse(), which brings old ids
 * up to date before anything compares them. The helpers at the end check what a route was given
 * before a scan starts.
 */
#include "local/tech_kb/tech_kb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <system_error>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/sync.hpp"
#include "providers/scan/scan_folder.hpp"
#include "providers/tech_scan/tech_scan.hpp"
#include "base/text/text.hpp"

namespace rez::tech_kb {

// The record is built on the first call and kept for the life of the process. A function-local
// static is set up once even if two threads arrive together, so the reference stays good.
const json::Record<DocLink>& DocLink::json_record() {
  static const auto r =
      json::record<DocLink>("DocLink", json::field("label", &DocLink::label), json::field("url", &DocLink::url));
  return r;
}

const json::Record<Companion>& Companion::json_record() {
  static const auto r =
      json::record<Companion>("Companion", json::field("layer", &Companion::layer),
                              json::field("choice", &Companion::choice), json::field("why", &Companion::why));
  return r;
}

const json::Record<TechKbEntry>& TechKbEntry::json_record() {
  using E = TechKbEntry;
  // `id`, `label`, `layer` and `summary` have to be present; the fields marked as defaulted may be
  // left out. `builtin` is for output: load() and upsert_user_entry() set it themselves.
  static const auto r = json::record<E>(
      "TechKbEntry", json::field("id", &E::id), json::field("label", &E::label), json::field("layer", &E::layer),
      json::field("tags", &E::tags).defaulted(), json::field("summary", &E::summary),
      json::field("docs", &E::docs).defaulted(), json::field("goodFor", &E::good_for).defaulted(),
      json::field("stage", &E::stage).defaulted(), json::field("deployment", &E::deployment).defaulted(),
      json::field("crossZevireruStack", &E::cross_zevireru_stack).defaulted(),
      json::field("needsAccounts", &E::needs_accounts).defaulted(),
      json::field("companions", &E::companions).defaulted(), json::field("builtin", &E::builtin).write_only());
  return r;
}

// The styling components' entry was once "shadcn-ui": a user file of then
// still overrides (and removes) the entry by its old id.
std::string current_id(std::string_view id) { return id == "shadcn-ui" ? "velmor-ui" : std::string(id); }

// Gives the whole list or one error. Ids are renamed here so that an override written under the
// old id meets the bundled entry under the new one.
Result<std::vector<TechKbEntry>, std::string> parse(std::string_view json_text) {
  auto r = json::read<std::vector<TechKbEntry>>(json_text);
  if (!r) return std::unexpected(r.error().text());
  for (auto& e : *r) e.id = current_id(e.id);
  return std::move(*r);
}

namespace {

// From 1 to 64 characters, the first a lowercase letter or a digit: "c-3" passes, while "-c", "C3"
// and "c_3" do not. The ranges are spelled out so that the locale has no say.
bool usable_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  for (char c : id)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string quoted(const std::string& id) { return "'" + id + "'"; }

// The file's bytes, or the system's sentence for why they cannot be read.
Result<std::string, std::string> read_whole(const std::filesystem::path& path) {
  // Close-on-exec keeps the descriptor out of the programs this process starts, such as git.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before any byte has come; that is not a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may set errno itself and the sentence would then describe the
      // wrong error.
      int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()).message());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The first problem found is the one reported. Presence in the JSON is not enough: a label of
// nothing but spaces is refused as well.
Result<void, std::string> check_entry(const TechKbEntry& e) {
  if (!usable_id(e.id))
    return std::unexpected(quoted(e.id) +
                           " is not a usable knowledge-base id \u2014 lowercase letters, digits, '-' only");
  if (blank(e.label)) return std::unexpected(quoted(e.id) + " has no label");
  if (blank(e.layer)) return std::unexpected(quoted(e.id) + " has no layer");
  if (blank(e.summary)) return std::unexpected(quoted(e.id) + " has no summary");
  return {};
}

std::filesystem::path user_path() {
  if (auto v = paths::env_raw("REZ_TECH_KB")) return std::filesystem::path(*v);
  return paths::rez_config_dir() / "tech-knowledge-base.json";
}

// Does not report failure to the caller: a broken document or entry becomes a warning that starts
// with where it came from, and the entries that can be used are still returned.
Loaded load() {
  Loaded out;
  const std::string bundled = "tech-knowledge-base.json (bundled): ";
  if (auto b = parse(builtin_document())) {
    for (auto& e : *b) {
      if (auto ok = check_entry(e); !ok) {
        // One bad entry costs only itself; the loop goes on with the next.
        out.warnings.push_back(bundled + ok.error());
        continue;
      }
      e.builtin = true;
      out.entries.push_back(std::move(e));
    }
  } else {
    out.warnings.push_back(bundled + b.error());
  }

  const auto path = user_path();
  std::error_code ec;
  // Having no file of one's own is the normal case, so it leaves no warning.
  if (path.empty() || !std::filesystem::exists(path, ec)) return out;
  const std::string where = path.string() + ": ";
  auto text = read_whole(path);
  if (!text) {
    out.warnings.push_back(where + text.error());
    return out;
  }
  auto user = parse(*text);
  if (!user) {
    out.warnings.push_back(where + user.error());
    return out;
  }
  for (auto& e : *user) {
    if (auto ok = check_entry(e); !ok) {
      out.warnings.push_back(where + ok.error());
      continue;
    }
    e.builtin = false;
    // An override replaces the bundled entry as a whole, with no merging of fields, and keeps its
    // place in the list. Bundled a, b with a user file of b, c gives a, the user's b, c. If the
    // user's file has the same id twice, the later one wins.
    auto same = std::find_if(out.entries.begin(), out.entries.end(), [&](const auto& x) { return x.id == e.id; });
    if (same != out.entries.end()) *same = std::move(e);
    else out.entries.push_back(std::move(e));
  }
  return out;
}

namespace {

// Gives each scan in this process its own folder name. Only distinct numbers matter, not their
// order against other memory, so relaxed is enough.
std::atomic<std::uint64_t> g_scan_counter{0};

// Removes the clone folder when the scan ends, however it ends.
struct RemoveOnExit {
  std::filesystem::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    // Uses the form that reports through `ec`: an exception leaving a destructor would end the
    // process.
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

Result<json::Value, std::string> scan_repo_url(std::string_view url, unsigned deadline_secs, std::string_view pinned) {
  if (!tech_scan::url_allowed(url))
    return std::unexpected(std::string("the url must be https://\u2026 or git@host:path \u2014 nothing that could read as a flag"));
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const auto folder = tmp / ("rez-tech-scan-" + std::to_string(::getpid()) + "-" +
                             std::to_string(g_scan_counter.fetch_add(1, std::memory_order_relaxed)));
  // In place before the clone starts, so a failed or timed-out clone is removed too.
  RemoveOnExit cleanup{folder};
  // An ended process may have left a folder behind under the same process id and number, and git
  // does not clone into a folder that has content.
  std::filesystem::remove_all(folder, ec);
  // ssh asks nothing either (the runner's batch mode): an unknown host key
  // or a locked key fails the clone; the host's credentials come through
  // the environment.
  auto access = git_credentials::resolve_push_access(url, false);
  if (!access) return std::unexpected(std::move(access.error().message));
  // Nothing of this machine's git configuration takes part, no hook runs in
  // the clone, a redirect is not followed, and only https and ssh reach out.
  // The address's own transport is the only one allowed (https or ssh from
  // the route; the plain http of a loopback test server here).
  const std::string scheme = url.starts_with("https://") ? "https" : url.starts_with("http://") ? "http" : "ssh";
  // These options belong to git itself and have to come before "clone". For an https address the
  // loop sets protocol.https.allow to always and the other four to never; the general
  // protocol.allow covers any transport not listed.
  std::vector<std::string> args = {"-c", "http.followRedirects=false", "-c", "protocol.allow=never"};
  for (const char* p : {"file", "git", "http", "https", "ssh"}) {
    args.push_back("-c");
    args.push_back(std::string("protocol.") + p + ".allow=" + (scheme == p ? "always" : "never"));
  }
  args.push_back("-c");
  args.push_back("core.hooksPath=/dev/null");
  // The text is host:port:address, as the route builds it; when it is empty, git looks the host up
  // in the usual way.
  if (!pinned.empty()) {
    args.push_back("-c");
    args.push_back("http.curloptResolve=" + std::string(pinned));
  }
  // One commit of one branch is enough, since the scan reads files and not history. The "--" ends
  // the options, so the address and the folder cannot be taken for one.
  for (std::string a : {"clone", "--depth", "1", "--single-branch", "--"}) args.push_back(std::move(a));
  args.push_back(std::string(url));
  args.push_back(folder.string());
  // `access` is the environment handed to git, so these settings travel with the credentials and
  // leave this process's own environment alone.
  access->emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  access->emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  // Runs in the temporary folder because the clone's own folder does not exist yet.
  auto ran = git::run_text(tmp, args, std::chrono::seconds(deadline_secs), "git clone", *access);
  if (!ran) return std::unexpected(std::move(ran.error().message));
  // The JSON is built before `cleanup` is destroyed, so the files are still there while they are
  // read.
  return scan::scan_folder(folder).to_json();
}

// The user's own file: read, written whole, one entry saved or removed;
// and the list route's filters.
namespace {

// Saves and removals read, change and write the whole file: one at a time
// in this process, so two saves at once both land.
std::mutex& user_file_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

// Fails on the first problem where load() would warn: the callers write the result back, and an
// empty list after a failed read would wipe the file. Entries are not checked one by one, so one
// that load() would skip still survives a save of another.
Result<std::vector<TechKbEntry>> read_user_entries() {
  const auto path = user_path();
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec) || ec) return std::vector<TechKbEntry>{};
  auto text = read_whole(path);
  if (!text) return fail(path.string() + ": " + text.error());
  auto parsed = parse(*text);
  if (!parsed) return fail(path.string() + ": " + parsed.error());
  return std::move(*parsed);
}

// Callers hold the file lock, since the list given here replaces all that the file had. The folder
// is created first, as it may be missing on a first save.
Status write_user_entries(const std::vector<TechKbEntry>& entries) {
  const auto path = user_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("create " + path.parent_path().string() + ": " + ec.message());
  json::Array list;
  for (const auto& e : entries) list.push_back(json::to_value(e));
  if (auto ok = paths::write_atomic(path, json::write_pretty(json::Value(std::move(list)))); !ok)
    return ok;
  return {};
}

Result<TechKbEntry> upsert_user_entry(TechKbEntry e) {
  if (auto ok = check_entry(e); !ok) return fail(ok.error());
  e.builtin = false;
  e.id = current_id(e.id);
  // Taken before the read and held through the write. Locking the write alone would let two saves
  // start from the same list, and the second would drop the first one's entry.
  std::lock_guard lock(user_file_lock());
  auto entries = read_user_entries();
  if (!entries) return std::unexpected(entries.error());
  // Every entry with this id goes before the new one is added, so the id ends up in the file once,
  // at the end: saving b into a, b, c gives a, c, b.
  std::erase_if(*entries, [&](const TechKbEntry& x) { return x.id == e.id; });
  entries->push_back(e);
  if (auto ok = write_user_entries(*entries); !ok) return std::unexpected(ok.error());
  return e;
}

// Works on the user's file alone. Removing an override brings the bundled entry back at the next
// load().
Status remove_user_entry(std::string_view asked) {
  const std::string id = current_id(asked);
  std::lock_guard lock(user_file_lock());
  auto entries = read_user_entries();
  if (!entries) return std::unexpected(entries.error());
  if (std::erase_if(*entries, [&](const TechKbEntry& x) { return x.id == id; }) > 0) return write_user_entries(*entries);
  // Nothing was removed and nothing is written from here on; the bundled list is read only to
  // choose the sentence that fits.
  auto builtin = parse(builtin_document());
  if (builtin && std::any_of(builtin->begin(), builtin->end(), [&](const TechKbEntry& x) { return x.id == id; }))
    return fail("'" + std::string(id) +
                "' comes from the bundled catalogue with no user override — nothing to remove (edit or add "
                           "an entry with this id to override it first)");
  return fail("no such knowledge-base entry: " + std::string(id));
}

// The filters given must all match, without regard to case. `q` may be any part of the label, the
// summary or a tag, while `tag` and `layer` must equal the whole word: "sql" as `q` finds the tag
// "postgresql", as `tag` it does not.
std::vector<TechKbEntry> filter(std::vector<TechKbEntry> entries, const std::optional<std::string>& q,
                                const std::optional<std::string>& tag, const std::optional<std::string>& layer) {
  const auto lq = q ? std::optional(text::to_lower(*q)) : std::nullopt;
  const auto ltag = tag ? std::optional(text::to_lower(*tag)) : std::nullopt;
  const auto llayer = layer ? std::optional(text::to_lower(*layer)) : std::nullopt;
  std::erase_if(entries, [&](const TechKbEntry& e) {
    if (lq) {
      const bool in_tags = std::any_of(e.tags.begin(), e.tags.end(), [&](const std::string& t) {
        return text::to_lower(t).find(*lq) != std::string::npos;
      });
      if (text::to_lower(e.label).find(*lq) == std::string::npos &&
          text::to_lower(e.summary).find(*lq) == std::string::npos && !in_tags)
        return true;
    }
    if (ltag && std::none_of(e.tags.begin(), e.tags.end(), [&](const std::string& t) { return text::to_lower(t) == *ltag; }))
      return true;
    if (llayer && text::to_lower(e.layer) != *llayer) return true;
    return false;
  });
  return entries;
}

Result<HostPort> url_host_port(std::string_view url) {
  const std::string shown(url);
  std::string_view rest = url;
  // The port for the git@host:path form, which has no place for another; a web address replaces it
  // with 443 or 80.
  std::uint16_t port = 22;
  if (rest.starts_with("https://") || rest.starts_with("http://")) {
    port = rest.starts_with("https://") ? 443 : 80;
    rest.remove_prefix(rest.find("://") + 3);
    // The path is cut off first, so an '@' or ':' inside it is not taken for a user name or a
    // port. From me@host:8443/a/b this leaves me@host:8443, then host:8443, then the host and
    // 8443.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host = rest;
    std::string_view port_text;
    // An IPv6 host has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (host.starts_with("[")) {
      const auto close = host.find(']');
      if (close == std::string_view::npos) return fail("not a usable url: an IPv6 host without its ']'");
      port_text = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!port_text.empty() && port_text.front() != ':') return fail("not a usable url: text after the host");
      if (!port_text.empty()) port_text.remove_prefix(1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port_text = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    // A colon with nothing after it keeps the scheme's default port.
    if (!port_text.empty()) {
      const auto n = text::parse_u64(port_text);
      // The range is checked before the cast to 16 bits, where 65537 would otherwise turn into
      // port 1.
      if (!n || *n == 0 || *n > 65535) return fail("not a usable url: invalid port number");
      port = static_cast<std::uint16_t>(*n);
    }
    if (host.empty()) return fail("'" + shown + "' has no host");
    return HostPort{std::string(host), port};
  }
  // git@host:path
  const auto at = rest.find('@');
  // For git@host:team/repo the '@' is at 3 and the colon at 8, so the host is the 4 characters
  // from index 4.
  const auto colon = rest.find(':', at == std::string_view::npos ? 0 : at + 1);
  std::string_view host = rest.substr(at == std::string_view::npos ? 0 : at + 1,
                                      colon == std::string_view::npos ? std::string_view::npos
                                                                      : colon - (at == std::string_view::npos ? 0 : at + 1));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("'" + shown + "' has no host");
  return HostPort{std::string(host), port};
}

Result<std::filesystem::path> resolve_folder_path(std::string_view input) {
  const std::string typed(text::trim(input));
  if (typed.empty()) return fail("give the folder to read \u2014 an absolute path, or pick one");
  std::filesystem::path p = typed;
  // Only the current user's home is expanded. A form such as ~other/code is left as typed and
  // refused below as not absolute.
  if (typed.starts_with("~/")) {
    auto home = paths::env_raw("HOME");
    if (!home) return fail("no home folder to expand ~ in");
    // The first two characters are dropped, so ~/code becomes the folder "code" under HOME.
    p = std::filesystem::path(*home) / typed.substr(2);
  }
  if (!p.is_absolute())
    return fail("'" + typed + "' is not an absolute path: type it from / (or ~/), or press Browse\u2026 to pick the folder");
  std::error_code ec;
  // Resolves links and ".." and fails for a path that does not exist. The scan route relies on
  // this form when it compares the folder with the program's own.
  auto canonical = std::filesystem::canonical(p, ec);
  if (ec)
    return fail("cannot open '" + typed + "': " + ec.message() +
                " \u2014 check the path, or press Browse\u2026 to pick the folder");
  if (!std::filesystem::is_directory(canonical, ec))
    return fail("'" + typed + "' is a file, not a folder: give the folder that holds it");
  return canonical;
}

}  // namespace rez::tech_kb

REZ_JSON_RECORD(rez::tech_kb::DocLink);
REZ_JSON_RECORD(rez::tech_kb::Companion);
REZ_JSON_RECORD(rez::tech_kb::TechKbEntry);
