// rezdev sync adopt FOLDER PROJECT and rezdev sync checkpoint FOLDER
// [--prov PATH=ACTOR[,run=R][,work_order=W]]..., each with --device and
// --person (default: the projects root's machine database).
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/repo/checkpoint.hpp"

namespace {

namespace sync = rez::sync;
namespace json = rez::json;

// The command line as both commands read it. A non-empty bad is the message for a malformed
// --prov, and both handlers check it before they use anything else.
struct Common {
  std::optional<std::string> device, person;
  std::vector<std::string> words;
  std::map<std::string, sync::Provenance> prov;
  std::string bad;
};

// Sorts the arguments into options and plain words without stopping at an error: it notes the
// problem in bad, where a later one replaces an earlier one, and leaves the reporting to the
// caller.
Common parse(const rezdev::Args& args) {
  Common c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // An option in last place has no value and falls through to the plain words, where the
    // callers' word count can catch it.
    const bool has_value = i + 1 < args.size();
    if (a == "--device" && has_value) {
      c.device = args[++i];
    } else if (a == "--person" && has_value) {
      c.person = args[++i];
    } else if (a == "--prov" && has_value) {
      const std::string spec = args[++i];
      // The first equals sign ends the path, so later ones, as in run=r1, stay in the rest.
      const auto eq = spec.find('=');
      if (eq == std::string::npos) {
        c.bad = "--prov takes PATH=ACTOR[,run=R][,work_order=W]";
        continue;
      }
      std::string rest = spec.substr(eq + 1);
      sync::Provenance p;
      std::size_t start = 0;
      bool first = true;
      // Takes the rest apart at the commas. With agent:bob,run=r1, 16 characters long, the first
      // part ends at 9, the second runs from 10 to 16, and start becomes 17, which ends the loop.
      // The <= matters for a comma at the end: it yields one more, empty part, which is reported
      // as unknown.
      while (start <= rest.size()) {
        auto comma = rest.find(',', start);
        if (comma == std::string::npos) comma = rest.size();
        const std::string part = rest.substr(start, comma - start);
        // The actor is known by its place alone; the parts after it need their key and may come in
        // either order.
        if (first) p.actor = part;
        else if (part.starts_with("run=")) p.run = part.substr(4);
        else if (part.starts_with("work_order=")) p.work_order = part.substr(11);
        else c.bad = "unknown --prov part " + part;
        first = false;
        start = comma + 1;
      }
      // A second --prov for the same path replaces the first.
      c.prov[spec.substr(0, eq)] = p;
    } else {
      c.words.push_back(a);
    }
  }
  return c;
}

// Gives null for a missing value, so the key still appears in the output.
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// Checks the arguments, resolves the identity, adopts the folder and prints what was done as
// indented JSON.
int run_adopt(const rezdev::Args& args) {
  const auto c = parse(args);
  if (!c.bad.empty()) return rezdev::fail(c.bad);
  if (c.words.size() != 2) return rezdev::fail("usage: rezdev sync adopt FOLDER PROJECT [--device D] [--person P]");
  auto id = sync::data_sync::identity_for(c.words[0], c.device, c.person);
  if (!id) return rezdev::fail(id.error());
  const auto driver = sync::repo::find_merge_driver();
  // Without a driver found, the bare name rez-merge is passed on instead of a path.
  auto a = sync::repo::adopt(c.words[0], c.words[1], *id, driver.value_or("rez-merge"));
  if (!a) return rezdev::fail(a.error().text());
  json::Object o;
  o.push_back("project", a->project);
  o.push_back("head", opt(a->head));
  o.push_back("config_written", a->config_written);
  o.push_back("initialised", a->initialised);
  o.push_back("skipped", a->skipped ? json::Value(std::string(sync::repo::skip_name(*a->skipped))) : json::Value());
  std::printf("%s\n", json::write_pretty(json::Value(std::move(o))).c_str());
  return 0;
}

// Commits the folder's changes grouped by who made them, using the --prov entries for attribution,
// and prints the commits, the skipped paths and the repository state.
int run_checkpoint_local(const rezdev::Args& args) {
  const auto c = parse(args);
  if (!c.bad.empty()) return rezdev::fail(c.bad);
  if (c.words.size() != 1)
    return rezdev::fail("usage: rezdev sync checkpoint FOLDER [--prov PATH=ACTOR[,run=R]]... [--device D] [--person P]");
  auto id = sync::data_sync::identity_for(c.words[0], c.device, c.person);
  if (!id) return rezdev::fail(id.error());
  rez::sync::git::GitCall call(c.words[0]);
  // Must come before the checkpoint, which makes its git calls through this object; the name and
  // address are built from the resolved person and device.
  call.set_identity(sync::author_name(id->person, id->device), sync::author_email(id->device));
  // Matches the path exactly as it was typed after --prov, so it has to be spelled as checkpoint
  // passes it, such as docs/x.md. An unlisted path gives no provenance. The lambda refers to c,
  // which outlives the checkpoint call below.
  auto lookup = [&](const std::string& p) -> std::optional<sync::Provenance> {
    const auto it = c.prov.find(p);
    if (it == c.prov.end()) return std::nullopt;
    return it->second;
  };
  auto r = sync::runner::checkpoint(call, *id, lookup, "sync", sync::data_sync::store_clock(id->device));
  if (!r) return rezdev::fail(r.error().text());
  json::Array commits;
  for (const auto& cm : r->commits) {
    json::Object p;
    p.push_back("actor", cm.provenance.actor);
    p.push_back("run", opt(cm.provenance.run));
    p.push_back("work_order", opt(cm.provenance.work_order));
    json::Object o;
    o.push_back("id", cm.id);
    o.push_back("provenance", json::Value(std::move(p)));
    o.push_back("subject", cm.subject);
    o.push_back("files", cm.files);
    commits.emplace_back(std::move(o));
  }
  json::Array skipped;
  for (const auto& s : r->skipped) skipped.emplace_back(s);
  // Stays null when checkpoint reports no state. The branch is added only for OtherBranch, so a
  // reader should look at "kind" first.
  json::Value state;
  if (r->state) {
    json::Object s;
    s.push_back("kind", r->state->name());
    if (r->state->kind == sync::RepoState::Kind::OtherBranch) s.push_back("branch", r->state->branch);
    state = json::Value(std::move(s));
  }
  json::Object o;
  o.push_back("commits", json::Value(std::move(commits)));
  o.push_back("skipped", json::Value(std::move(skipped)));
  o.push_back("state", std::move(state));
  std::printf("%s\n", json::write_pretty(json::Value(std::move(o))).c_str());
  return 0;
}

// These two objects hand the handlers over during static initialisation; the command words given
// here are what the person types after rezdev.
const rezdev::Family adopt_family("sync adopt", "FOLDER PROJECT [--device D] [--person P]", &run_adopt);
const rezdev::Family checkpoint_family_local("sync checkpoint", "FOLDER [--prov PATH=ACTOR[,run=R]]... [--device D] [--person P]",
                                       &run_checkpoint_local);

}  // namespace
