// rezdev keys [FILE]: loads the device key file (default: the service's
// place), making it when missing, and shows the names derived from it.
// rezdev bundle create|check|list|import|acks|trust: makes a bundle from a
// request on stdin, unpacks and checks one in a temporary folder, lists a
// folder's bundles, takes one into a projects root, lists the
// acknowledgements that count, trusts a peer's key.
#include <unistd.h>

#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/bundle/check.hpp"
#include "sync/bundle/create.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/import.hpp"
#include "store/machine/machine.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/device_key/device_key.hpp"

namespace {

namespace json = rez::json;
namespace keys = rez::keys;
namespace bundle = rez::bundle;
namespace fs = std::filesystem;

// Returns 0 so that a command can end with it as its exit code; check ignores that value and
// returns its own.
int print_bundle(json::Value v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// The optional argument replaces default_path(); more than one is refused before any key file is
// touched. Since load_or_make_file can create the file, even this command that only shows names
// may write to disk.
int run_keys(const rezdev::Args& a) {
  if (a.size() > 1) return rezdev::fail("usage: rezdev keys [FILE]");
  const auto path = a.empty() ? rez::device_key::default_path() : fs::path(a[0]);
  auto key = rez::device_key::load_or_make_file(path);
  if (!key) return rezdev::fail(key.error().message);
  json::Object o;
  // All three names come from the public half, so the output holds nothing of the secret half.
  o.push_back("device", keys::device_id(key->public_key));
  o.push_back("public_key", keys::public_text(key->public_key));
  o.push_back("fingerprint", bundle::key_fingerprint(key->public_key));
  return print_bundle(json::Value(std::move(o)));
}

// Gives an empty string both for a missing field and for one that is not a string, so callers
// cannot tell these apart and treat empty as "not given".
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// Turns the request object into a BundleRequest. Optional fields of the wrong JSON type are
// skipped without an error and leave the request's default in place; a "projects" that is not a
// list leaves the project list empty.
int create(const json::Value& in) {
  bundle::BundleRequest r;
  if (const auto* ps = in.find("projects"); ps && ps->is_array())
    for (const auto& p : ps->as_array()) {
      // "from" stays nullopt unless the request has a string there, which keeps "not given" apart
      // from an empty string.
      bundle::ProjectSpec spec{str(p, "id"), str(p, "repo"), std::nullopt};
      if (const auto* from = p.find("from"); from && from->is_string()) spec.from = from->as_string();
      r.projects.push_back(std::move(spec));
    }
  r.chain = str(in, "chain");
  r.out = str(in, "out");
  r.name = str(in, "name");
  r.version = str(in, "version");
  if (const auto* s = in.find("seq"); s && s->is_integer()) r.seq = s->as_uint();
  if (const auto* f = in.find("folder"); f && f->is_bool()) r.folder = f->as_bool();
  if (const auto* g = in.find("guard"); g && g->is_bool()) r.guard = g->as_bool();
  // Unlike run_keys, no default place is filled in here: a request without "key" passes an empty
  // path.
  auto key = rez::device_key::load_or_make_file(str(in, "key"));
  if (!key) return rezdev::fail(key.error().message);
  r.key = *key;
  auto made = bundle::create(r);
  if (!made) return rezdev::fail(made.error().text());
  json::Object projects;
  // The projects become one object keyed by project id, not a list as in the import answer.
  for (const auto& [id, e] : made->projects) projects.push_back(id, json::to_value(e));
  json::Object o;
  o.push_back("path", made->path);
  o.push_back("bundle_id", made->bundle_id);
  o.push_back("chain", made->chain);
  o.push_back("kind", made->kind);
  o.push_back("projects", json::Value(std::move(projects)));
  o.push_back("seq", made->seq);
  o.push_back("bytes", made->bytes);
  return print_bundle(json::Value(std::move(o)));
}

int check(const rezdev::Args& a) {
  std::string version = "0.5.4";
  // The flag is accepted only after the source, as in "check SOURCE --version V". With two
  // arguments the version set above stays; any other shape gets the usage text.
  if (a.size() == 4 && a[2] == "--version") version = a[3];
  else if (a.size() != 2) return rezdev::fail("usage: rezdev bundle check SOURCE [--version V]");
  // The process id in the name keeps two checks that run at the same time out of each other's
  // folder.
  const fs::path work = fs::temp_directory_path() / ("rez-bundle-check-" + std::to_string(::getpid()));
  int rc = 0;
  {
    // The inner block ends the life of `opened` before the work folder is removed below. Keep
    // remove_all outside it, so that nothing `opened` holds outlives its files.
    auto opened = bundle::open(a[1], work, version);
    if (!opened) {
      rc = rezdev::fail(opened.error().text());
    } else {
      const bundle::CheckedBundle* c = &opened->checked;
      json::Object signer;
      signer.push_back("device", c->signer.device);
      signer.push_back("name", c->signer.name);
      signer.push_back("public_key", c->signer.public_key);
      signer.push_back("fingerprint", c->signer.fingerprint);
      json::Object o;
      o.push_back("manifest", json::to_value(c->manifest));
      o.push_back("signer", json::Value(std::move(signer)));
      print_bundle(json::Value(std::move(o)));
    }
  }
  // The error_code form does not throw, and ec is not looked at: a folder that could not be
  // removed does not change the result of the check.
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}

// Fills an ImportRequest from the request, the store at the root and this machine's settings, then
// prints what was done for each project. Values in the request win over stored ones. Failures
// before the import itself return early with the text of the step that failed.
int import(const std::string& source, const json::Value& in) {
  namespace machine = rez::store::store_db;
  const fs::path root = str(in, "root");
  auto db = rez::store::machine::open_at_root(root);
  if (!db) return rezdev::fail(db.error().text);
  auto key = rez::device_key::load_or_make_file(str(in, "key"));
  if (!key) return rezdev::fail(key.error().message);
  rez::bundle::ImportRequest r;
  r.root = root;
  // A plain pointer into the store that db holds, so db has to stay alive until the import has
  // returned.
  r.store = db->get();
  r.key = *key;
  // A missing and an empty "version" both take the fallback.
  r.version = str(in, "version").empty() ? "0.5.4" : str(in, "version");
  r.work = root / ".rez";
  if (const auto* t = in.find("trust"); t && t->is_bool()) r.trust = t->as_bool();
  if (const auto* f = in.find("expect_fingerprint"); f && f->is_string()) r.expect_fingerprint = f->as_string();
  r.identity.device = str(in, "device");
  // The device id comes from the request when given, otherwise from the store. It has to be
  // settled before the clock is made below, because store_clock takes it.
  if (r.identity.device.empty()) {
    auto d = rez::store::machine::device_id(**db);
    if (!d) return rezdev::fail(d.error().text);
    r.identity.device = *d;
  }
  // The person is taken from the request first, then from the "sync.person" setting. In that test
  // `s` says the read worked and `*s` that the setting exists; if either fails, person stays empty
  // and person_name gets nullopt.
  std::optional<std::string> person;
  if (!str(in, "person").empty()) person = str(in, "person");
  else if (auto s = machine::get_setting(**db, "sync.person"); s && *s) person = **s;
  r.identity.person = rez::sync::data_sync::person_name(person);
  // Without a merge driver found, the bare program name is used.
  r.merge_tool = rez::sync::repo::find_merge_driver().value_or("rez-merge");
  r.clock = rez::sync::data_sync::store_clock(r.identity.device);
  // The lambda captures root by reference. That holds because r is used only inside this function;
  // a request kept for longer would need its own copy. Each project's hooks are made for the
  // folder root / id.
  r.project_hooks = [&](const std::string& id) { return rez::sync::integrate::folder_lock_hooks(root / id); };
  auto done = rez::bundle::import(source, r);
  if (!done) return rezdev::fail(done.error().text());
  json::Array projects;
  for (const auto& p : done->projects) {
    json::Object o;
    o.push_back("project", p.project);
    o.push_back("action", p.action);
    o.push_back("head", p.head);
    o.push_back("conflicts", p.conflicts);
    projects.push_back(json::Value(std::move(o)));
  }
  json::Object signer;
  signer.push_back("device", done->signer.device);
  signer.push_back("name", done->signer.name);
  signer.push_back("public_key", done->signer.public_key);
  signer.push_back("fingerprint", done->signer.fingerprint);
  json::Object o;
  o.push_back("bundle_id", done->bundle_id);
  o.push_back("chain", done->chain);
  o.push_back("kind", done->kind);
  o.push_back("signer", json::Value(std::move(signer)));
  o.push_back("projects", json::Value(std::move(projects)));
  o.push_back("seq", done->seq);
  // "ack" is present in every answer: the path of the acknowledgement, or JSON null when the
  // import left none.
  o.push_back("ack", done->ack ? json::Value(done->ack->string()) : json::Value());
  return print_bundle(json::Value(std::move(o)));
}

// Lists the acknowledgements in a folder that count for this machine, using the device id and the
// trusted keys of the store at root.
int acks(const std::string& folder, const fs::path& root) {
  namespace machine = rez::store::store_db;
  auto db = rez::store::machine::open_at_root(root);
  if (!db) return rezdev::fail(db.error().text);
  auto self = rez::store::machine::device_id(**db);
  if (!self) return rezdev::fail(self.error().text);
  // Looks up a peer's stored public key. A failed store read and an unknown device both give
  // nullopt, so a read error shows up as an untrusted peer and not as a failed command.
  auto trusted = [&](const std::string& device) -> std::optional<std::string> {
    auto row = machine::get_trust(**db, device);
    if (!row || !*row) return std::nullopt;
    return (*row)->first;
  };
  json::Array list;
  for (const auto& a : rez::bundle::list_acks(folder, *self, trusted)) list.push_back(json::to_value(a));
  return print_bundle(json::Value(std::move(list)));
}

// Picks the command by its first word together with the exact number of arguments, so a known word
// with the wrong count falls through to the usage text at the end. "check" is the exception: it is
// passed on with any count and prints its own usage.
int run_bundle(const rezdev::Args& a) {
  if (a.size() == 2 && a[0] == "import") {
    auto in = json::parse(rezdev::read_stdin());
    if (!in || !in->is_object()) return rezdev::fail("the request on standard input is not a JSON object");
    return import(a[1], *in);
  }
  if (a.size() == 4 && a[0] == "acks" && a[2] == "--root") return acks(a[1], a[3]);
  if (a.size() == 4 && a[0] == "trust") {
    // The key text is parsed before the store is opened, so a bad key ends the command without
    // touching the store.
    if (!keys::parse_public_text(a[3])) return rezdev::fail("'" + a[3] + "' is not a public key text");
    auto db = rez::store::machine::open_at_root(a[1]);
    if (!db) return rezdev::fail(db.error().text);
    // The role is fixed to "source" here; the printed answer repeats that same value.
    if (auto put = rez::store::store_db::put_trust(**db, a[2], a[3], "source"); !put) return rezdev::fail(put.error().text);
    json::Object o;
    o.push_back("peer", a[2]);
    o.push_back("public_key", a[3]);
    o.push_back("role", "source");
    return print_bundle(json::Value(std::move(o)));
  }
  if (a.size() == 1 && a[0] == "create") {
    // A parse error and valid JSON that is not an object, such as a list, give the same message.
    auto in = json::parse(rezdev::read_stdin());
    if (!in || !in->is_object()) return rezdev::fail("the request on standard input is not a JSON object");
    return create(*in);
  }
  if (!a.empty() && a[0] == "check") return check(a);
  if (a.size() == 2 && a[0] == "list") {
    json::Array list;
    for (const auto& [seq, path] : bundle::list_bundles(a[1])) {
      json::Object o;
      o.push_back("seq", seq);
      o.push_back("path", path.string());
      list.push_back(json::Value(std::move(o)));
    }
    return print_bundle(json::Value(std::move(list)));
  }
  return rezdev::fail(
      "usage: rezdev bundle create < REQUEST | check SOURCE [--version V] | list FOLDER | import SOURCE < REQUEST | "
      "acks FOLDER --root ROOT | trust ROOT PEER PUBLIC_KEY");
}

}  // namespace

// These file-scope objects hand over name, usage text and handler in their constructors, so
// nothing in this file calls the handlers directly.
static rezdev::Family keys_family("keys", "[FILE]", &run_keys);
static rezdev::Family bundle_family(
    "bundle", "create|check SOURCE|list FOLDER|import SOURCE|acks FOLDER --root ROOT|trust ROOT PEER KEY", &run_bundle);
