// rezdev families of the project store: batch, lock, index, machine, blob, gitfiles.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "rezdev/rezdev.hpp"
#include "store/atomic/atomic.hpp"
#include "store/blob/blob.hpp"
#include "store/db/db.hpp"
#include "store/digest/digest.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "store/index/index.hpp"
#include "store/lock/lock.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = rez::json;
namespace st = rez::store;

// Returns 0 so that a handler can end with it. The flush matters to `lock hold`, which goes on
// sleeping after its line: a parent reading through a pipe would otherwise not see the line until
// the process ends.
int print_all(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

json::Value stamp_json(const st::FileStamp& s) {
  return json::Object{{"mtime_ns", s.mtime_ns}, {"size", s.size}};
}

// The whole text must be a number, so "1.5" passes while "1s" fails because parsing stops before
// the end. Negative values are refused as well.
bool parse_seconds(const std::string& s, double& out) {
  const char* end = s.data() + s.size();
  auto [at, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && at == end && out >= 0;
}

// A store path given on the command line or in a batch: relative, inside the folder.
std::optional<fs::path> inside(const fs::path& folder, const std::string& rel) {
  // The check has to come before the join, because joining an absolute path with operator/ would
  // drop the folder altogether.
  if (!st::is_safe_rel_path(rel)) return std::nullopt;
  return folder / rel;
}

// batch [--wait SECONDS] FOLDER: stdin holds a JSON list of {"path": rel,
// "text": content} (a write) or {"path": rel, "remove": true}; applied as one
// batch under the folder's write lock, waited for at most SECONDS (30).
int run_batch(const rezdev::Args& a) {
  double wait = 30;
  // The size is tested before any element is read, and parse_seconds comes last, so wait keeps its
  // 30 unless the `--wait` form is used.
  bool ok = a.size() == 1 || (a.size() == 3 && a[0] == "--wait" && parse_seconds(a[1], wait));
  if (!ok) return rezdev::fail("usage: rezdev batch [--wait SECONDS] FOLDER < writes.json");
  fs::path folder = a.back();
  auto input = json::parse(rezdev::read_stdin());
  if (!input) return rezdev::fail(input.error().text());
  const auto* list = input->get_array();
  if (!list) return rezdev::fail("the batch must be a JSON list of writes");
  // The whole list is read and checked before the lock is taken. A bad entry at the end therefore
  // changes nothing, and other writers are not held up while stdin is still coming in.
  std::vector<st::atomic::FileOp> ops;
  for (const auto& item : *list) {
    const auto* path = item.find("path");
    if (!path || !path->is_string()) return rezdev::fail("every write needs a text `path`");
    auto target = inside(folder, path->as_string());
    if (!target) return rezdev::fail("'" + path->as_string() + "' is not a safe store path");
    const auto* rm = item.find("remove");
    // Only a true value removes the file; with `"remove": false` the entry goes on as a write and
    // needs its text.
    if (rm && rm->is_bool() && rm->as_bool()) {
      ops.push_back(st::atomic::FileOp::remove(*target));
      continue;
    }
    const auto* text = item.find("text");
    if (!text || !text->is_string()) return rezdev::fail("every write needs a text `text`");
    ops.push_back(st::atomic::FileOp::write(*target, text->as_string()));
  }
  // The guard stays in scope until the function returns, so the lock covers the whole of
  // apply_batch. Going through a double keeps fractions: 0.5 becomes 500000000 nanoseconds.
  auto guard = st::lock::acquire(
      folder, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
  if (!guard) return rezdev::fail(guard.error().text());
  auto r = st::atomic::apply_batch(ops);
  if (!r) return rezdev::fail(r.error().text());
  json::Array out;
  for (const auto& o : *r) {
    json::Object e{{"written", o.written}};
    // Only an outcome that wrote something carries a stamp, so readers must look at `written`
    // first.
    if (o.written) e.push_back("stamp", stamp_json(o.stamp));
    out.push_back(std::move(e));
  }
  return print_all(json::Object{{"outcomes", std::move(out)}});
}
rezdev::Family batch_family("batch", "[--wait SECONDS] FOLDER < [{\"path\":..,\"text\":..}|{\"path\":..,\"remove\":true}]", &run_batch);

// lock hold FOLDER SECONDS: takes the lock, prints {"held":true} once held
// and keeps it for SECONDS. lock try FOLDER SECONDS: waits at most SECONDS.
int run_lock(const rezdev::Args& a) {
  double secs = 0;
  if (a.size() != 3 || (a[0] != "hold" && a[0] != "try") || !parse_seconds(a[2], secs))
    return rezdev::fail("usage: rezdev lock hold|try FOLDER SECONDS");
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  // SECONDS means something different in each form: here it is how long to keep the lock, and the
  // wait to get it is fixed at 30 seconds.
  if (a[0] == "hold") {
    auto g = st::lock::acquire(a[1], std::chrono::seconds(30));
    if (!g) return rezdev::fail(g.error().text());
    // Printed before the sleep, so another process can wait for this line and then rely on the
    // lock being held; g keeps it until the return.
    print_all(json::Object{{"held", true}});
    std::this_thread::sleep_for(limit);
    return 0;
  }
  // The lock goes again when the function returns, so the answer only says that it could be had
  // within the limit.
  auto g = st::lock::acquire(a[1], limit);
  if (!g) return rezdev::fail(g.error().text());
  return print_all(json::Object{{"held", true}});
}
rezdev::Family lock_family("lock", "hold|try FOLDER SECONDS", &run_lock);

// Ids are listed in full, but files are given only as a count. The command's tests compare this
// output as text, so the names and order of the fields matter.
json::Value report_json(const st::index::RefreshReport& r) {
  auto ids = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& s : v) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  json::Array q;
  for (const auto& e : r.quarantined)
    q.push_back(json::Object{{"id", e.id}, {"path", e.path}, {"line", e.line}, {"message", e.message}});
  return json::Object{{"added", ids(r.added)},
                      {"updated", ids(r.updated)},
                      {"removed", ids(r.removed)},
                      {"quarantined", std::move(q)},
                      {"files", static_cast<std::uint64_t>(r.files.size())},
                      {"failed", ids(r.failed)},
                      {"busy_new", ids(r.busy_new)},
                      {"duplicates", ids(r.duplicates)},
                      {"touched", r.touched},
                      {"unchanged", r.unchanged}};
}

// index open ROOT PROJECT; index refresh ROOT PROJECT [GROUP] (GROUP "tasks"
// or "records/<collection>", default "tasks"; its files are ROOT/PROJECT/GROUP/*.md).
int run_index(const rezdev::Args& a) {
  // `open` takes exactly three words and `refresh` three or four. The size is tested first so that
  // a[0] exists when it is read.
  if (a.size() < 3 || (a[0] != "open" && a[0] != "refresh") || (a[0] == "open" && a.size() != 3) || a.size() > 4)
    return rezdev::fail("usage: rezdev index open ROOT PROJECT | index refresh ROOT PROJECT [GROUP]");
  fs::path root = a[1];
  const std::string& project = a[2];
  // The project name becomes part of the paths below, so it is checked before anything is opened.
  if (!st::is_valid_slug(project)) return rezdev::fail("'" + project + "' is not a project id");
  auto idx = st::index::open(root, project);
  if (!idx) return rezdev::fail("open the index of " + project + ": " + st::store_db::error_display(idx.error()));
  if (a[0] == "open") {
    // The version and the journal mode are asked of the opened database itself, so the output
    // shows its actual state.
    auto version = st::store_db::read((*idx)->db(), [](st::store_db::Conn& c) { return st::store_db::user_version(c); });
    if (!version) return rezdev::fail(st::store_db::error_display(version.error()));
    std::string mode;
    auto got = st::store_db::read((*idx)->db(), [&](st::store_db::Conn& c) {
      return st::store_db::each_row(c, "PRAGMA journal_mode", [](st::store_db::Stmt&) {},
                                    [&](st::store_db::Stmt& s) { mode = s.text(0); });
    });
    if (!got) return rezdev::fail(st::store_db::error_display(got.error()));
    return print_all(json::Object{{"path", st::store_db::index_path(root, project).string()},
                              {"user_version", *version},
                              {"journal_mode", mode}});
  }
  std::string group = a.size() == 4 ? a[3] : "tasks";
  // "records/" has 8 characters, so for "records/notes" the id checked is "notes". The group is
  // joined into the folder path below, so no other form may pass.
  bool ok = group == "tasks" || (group.rfind("records/", 0) == 0 && st::is_valid_id(group.substr(8)));
  if (!ok) return rezdev::fail("'" + group + "' is not a group (tasks or records/<collection>)");
  auto r = st::index::refresh(**idx, group, root / project / group, "md", std::nullopt,
                              st::index::record_row_builder(), st::index::refresh_threads(), false);
  if (!r) return rezdev::fail(st::store_db::error_display(r.error()));
  return print_all(report_json(*r));
}
rezdev::Family index_family("index", "open ROOT PROJECT | refresh ROOT PROJECT [GROUP]", &run_index);

// Opening the database and reading the device id can each fail, and either failure ends the
// command before anything is printed as a result.
int run_machine(const rezdev::Args& a) {
  if (a.size() != 2 || a[0] != "open") return rezdev::fail("usage: rezdev machine open ROOT");
  auto db = st::machine::open_at_root(a[1]);
  if (!db) return rezdev::fail(st::store_db::error_display(db.error()));
  auto id = st::machine::device_id(**db);
  if (!id) return rezdev::fail(st::store_db::error_display(id.error()));
  return print_all(json::Object{{"path", st::store_db::machine_path(a[1]).string()}, {"device_id", *id}});
}
rezdev::Family machine_family("machine", "open ROOT", &run_machine);

// blob put ROOT PATH (content on stdin); blob read ROOT PATH. PATH is a store
// path relative to ROOT.
int run_blob(const rezdev::Args& a) {
  if (a.size() != 3 || (a[0] != "put" && a[0] != "read")) return rezdev::fail("usage: rezdev blob put|read ROOT PATH");
  fs::path root = a[1];
  auto path = inside(root, a[2]);
  if (!path) return rezdev::fail("'" + a[2] + "' is not a safe store path");
  st::blob::BlobStore store(root);
  if (a[0] == "put") {
    auto r = store.write(*path, rezdev::read_stdin());
    if (!r) return rezdev::fail(r.error().text());
    // An empty result means the content was small enough to stay in place as a plain file, and it
    // prints as null; otherwise the value is the digest of the blob.
    return print_all(json::Object{{"blob", *r ? json::Value(**r) : json::Value()}});
  }
  auto bytes = store.read(*path);
  if (!bytes) return rezdev::fail(bytes.error().text());
  json::Object out{{"size", static_cast<std::uint64_t>(bytes->size())},
                   {"sha256", st::digest::sha256_hex(*bytes)}};
  // JSON text must be valid UTF-8, so binary content such as an image is described by its size and
  // digest alone.
  if (rez::text::valid_utf8(*bytes)) out.push_back("text", json::Value(*bytes));
  return print_all(json::Value(std::move(out)));
}
rezdev::Family blob_family("blob", "put|read ROOT PATH", &run_blob);

// Takes just the folder and prints only a confirmation; a failure comes back as the error text.
int run_gitfiles(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("usage: rezdev gitfiles FOLDER");
  auto r = st::layout::ensure_git_files(a[0]);
  if (!r) return rezdev::fail(r.error().text());
  return print_all(json::Object{{"ok", true}});
}
rezdev::Family gitfiles_family("gitfiles", "FOLDER", &run_gitfiles);

}  // namespace
