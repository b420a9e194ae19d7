// The export on the real kivd with its data-sync loop: sync switched on
// from the window, a project with a task written through the API, a full
// bundle into a folder, the next one incremental after a new task, the
// refusals as the answers carry them, and exports from three clients into
// one folder at once. Real git, real files, real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/bundles/export_job.hpp"
#include "data_sync/bundles/records.hpp"
#include "fixture.hpp"
#include "store/machine/machine.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using kivd_fixture::Served;

// Keys come out in the order the object holds them, so a caller comparing against a vector pins
// the order of the members as well as their names. A value that is not an object gives an empty
// list, which fails the comparison instead of reading it as the wrong kind.
std::vector<std::string> keys_of_export(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// The expected body goes through the JSON writer, so quotes and other special characters in a
// sentence are escaped as JSON needs. Callers compare it with the whole answer, so an extra member
// beside "error" fails too.
std::string error_body(const std::string& sentence) {
  return json::write(json::Value(json::Object{{"error", sentence}}));
}

// One running kivd with its exports folder. `k` has to stay declared before `t`: members are
// initialised in order of declaration, and `t` is built from `k`'s root.
struct Machine {
  Served k{{{"REZ_SYNC_DEBOUNCE_MS", "500"}, {"REZ_STORE_FORMAT", "2"}}};
  // The tools export inside the projects root's exports folder.
  fs::path t = k.home.root() / "exports";
  // Makes only the exports folder itself. "usb" and "shared" below it are left to the export,
  // which creates the last folder of a path.
  Machine() { fs::create_directories(t); }
  // A call that got no answer comes back as a default Answer, so the caller's own checks report it
  // and no empty optional is dereferenced.
  kivd_fixture::Answer as(const std::string& client, const std::string& method, const std::string& target,
                          const std::string& body = "") const {
    auto a = kivd_fixture::call(k.port, method, target, body, client);
    return a ? std::move(*a) : kivd_fixture::Answer{};
  }
  kivd_fixture::Answer export_to(const std::string& body, const std::string& client = "cli") const {
    return as(client, "POST", "/api/sync/export", body);
  }
  // The title is spliced into the JSON unescaped, so it must hold no quote or backslash. The
  // ASSERT leaves only this function on a failure; the calling test runs on.
  void task(const std::string& title) const {
    auto made = as("cli", "POST", "/api/projects/p1/c/tasks", R"({"title":")" + title + R"("})");
    ASSERT_EQ(made.status, 200u) << made.body;
  }
};

TEST(BundleExportKivd, AFullBundleThenAnIncrementalOneAndTheRefusals) {
  Machine m;
  ASSERT_TRUE(m.k.healthy);
  auto made = m.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})");
  ASSERT_EQ(made.status, 200u) << made.body;
  m.task("one");
  const std::string usb = (m.t / "usb").string();

  // Has to run before sync is switched on. This refusal must also use up no number, since the next
  // export into the same folder is expected to be 1.
  auto off = m.export_to(R"({"to":")" + usb + R"("})");
  EXPECT_EQ(off.status, 409u);
  EXPECT_EQ(off.body, error_body("sync is off: switch it on first (Settings → Sync), since a project is a git repo only then"));

  auto on = m.as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Ann"})");
  ASSERT_EQ(on.status, 200u) << on.body;
  // Kept for the manifest check below, where the signer's name carries the device id in brackets.
  const std::string device = kivd_fixture::str(kivd_fixture::member(on.json(), "device"), "id");

  auto first = m.export_to(R"({"to":")" + usb + R"("})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value a = first.json();
  EXPECT_EQ(keys_of_export(a), (std::vector<std::string>{"path", "bundleId", "seq", "chain", "kind", "bytes", "projects"}));
  EXPECT_EQ(kivd_fixture::str(a, "path"), usb + "/0001-full.duzozir");
  EXPECT_EQ(kivd_fixture::str(a, "kind"), "full");
  EXPECT_EQ(kivd_fixture::num(a, "seq"), 1);
  // Kept to compare twice: the incremental bundle must continue this chain, and the later export
  // to a single named file must not.
  const std::string chain = kivd_fixture::str(a, "chain");
  EXPECT_TRUE(testing::matches(chain, "^ch_[0-9a-f]{12}$")) << chain;
  EXPECT_EQ(kivd_fixture::num(a, "bytes"), static_cast<std::int64_t>(fs::file_size(usb + "/0001-full.duzozir")));
  const json::Value& p1 = kivd_fixture::member(kivd_fixture::member(a, "projects"), "p1");
  // A full bundle starts from nothing, so `from` is null; `to` is a full commit id of 40 hex
  // digits.
  EXPECT_TRUE(kivd_fixture::member(p1, "from").is_null());
  EXPECT_EQ(kivd_fixture::str(p1, "to").size(), 40u);

  // The manifest names the signer as the person's machine.
  auto manifest = testing::run_shell("(zstd -dc '" + usb + "/0001-full.duzozir' | tar -xOf - manifest.json)");
  ASSERT_EQ(manifest.code, 0) << manifest.err;
  auto signed_by = json::parse(manifest.out);
  ASSERT_TRUE(signed_by);
  EXPECT_EQ(kivd_fixture::str(kivd_fixture::member(*signed_by, "createdBy"), "name"), "Ann's REZ (" + device + ")");

  // A new task: the export checkpoints it and carries only what is new.
  m.task("two");
  // The same body as the first export, naming no kind. The earlier bundle in the folder is what
  // turns this one into an incremental, giving 0002-incr after 0001-full.
  auto second = m.export_to(R"({"to":")" + usb + R"("})");
  ASSERT_EQ(second.status, 200u) << second.body;
  const json::Value b = second.json();
  EXPECT_EQ(kivd_fixture::str(b, "path"), usb + "/0002-incr.duzozir");
  EXPECT_EQ(kivd_fixture::str(b, "kind"), "incr");
  EXPECT_EQ(kivd_fixture::num(b, "seq"), 2);
  EXPECT_EQ(kivd_fixture::str(b, "chain"), chain);
  const json::Value& p1b = kivd_fixture::member(kivd_fixture::member(b, "projects"), "p1");
  // The second bundle starts at the very commit where the first ended, so a reader holding bundle
  // 1 can apply bundle 2 with nothing missing between them.
  EXPECT_EQ(kivd_fixture::str(p1b, "from"), kivd_fixture::str(p1, "to"));
  EXPECT_GE(kivd_fixture::num(p1b, "commits"), 1);

  // The cases run in order on one state. The last expects "nothing new", which holds only while no
  // task is added after bundle 2 and none of the earlier cases writes a bundle into usb.
  struct Case {
    std::string body;
    unsigned status;
    std::string sentence;
  } cases[] = {
      {R"({"to":")" + (m.t / "fresh").string() + R"(","kind":"incremental"})", 409,
       "there is no earlier bundle in this folder to start from: make a full one first"},
      {R"({"to":"usb"})", 403,
       "choosing where an export is written is the person's: do it from the window (Settings → Sync). From here a "
       "bundle goes inside " + m.t.string() + "."},
      {R"({"to":")" + (m.t / "no/such/x").string() + R"("})", 409,
       (m.t / "no/such").string() +
           " is not there: is the drive plugged in? (REZ makes only the last folder of a path, not the ones above it)"},
      {R"({"to":")" + usb + R"(","projects":["nope"]})", 404, "no project nope"},
      {R"({"to":")" + usb + R"("})", 409, "nothing new since the last bundle"},
  };
  for (const auto& c : cases) {
    auto r = m.export_to(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.body, error_body(c.sentence)) << c.body;
  }
  // The refused path was no/such/x: not even its topmost missing folder may have been made.
  EXPECT_FALSE(fs::exists(m.t / "no"));
  // The window may name any place: a relative one reaches the bundle work.
  EXPECT_EQ(m.export_to(R"({"to":"usb"})", "ui").body,
            error_body("give the full path of the file or folder to write (starting with /, or the drive letter on "
                       "Windows)"));

  // Agents may export inside the export places: the terminal credential
  // writes one bundle file there, and is refused a place outside them
  // whatever its client says.
  const std::string credential = m.k.terminal_credential();
  ASSERT_FALSE(credential.empty());
  // A place beside the projects root's exports folder, not inside it, so only the check of the
  // place can refuse it.
  const fs::path outside = m.k.home.dir.path() / "x.duzozir";
  for (const char* client : {"ui", "cli"}) {
    auto refused = kivd_fixture::call_as(m.k.port, credential, "POST", "/api/sync/export",
                                         R"({"to":")" + outside.string() + R"("})", client);
    EXPECT_EQ(refused.status, 403u) << refused.body;
    EXPECT_TRUE(kivd_fixture::str(refused.json(), "error")
                    .starts_with("choosing where an export is written is the person's: do it from the window "
                                 "(Settings → Sync). From here a bundle goes inside " +
                                 (m.k.home.root() / "exports").string()))
        << refused.body;
  }
  EXPECT_FALSE(fs::exists(outside));
  const std::string file = (m.t / "hand/p1.duzozir").string();
  fs::create_directories(m.t / "hand");
  auto by_tool = kivd_fixture::call_as(m.k.port, credential, "POST", "/api/sync/export",
                                       R"({"to":")" + file + R"(","projects":["p1"]})", "cli");
  ASSERT_EQ(by_tool.status, 200u) << by_tool.body;
  EXPECT_EQ(kivd_fixture::str(by_tool.json(), "path"), file);
  // A path ending in a file name is written as it stands, without a number. It is full and has a
  // chain of its own although usb already holds bundles of p1.
  EXPECT_EQ(kivd_fixture::str(by_tool.json(), "kind"), "full");
  EXPECT_NE(kivd_fixture::str(by_tool.json(), "chain"), chain);

  // Three clients export into one folder at once: one number each.
  const std::string shared = (m.t / "shared").string();
  // Sized before the threads start: each client writes only its own element, so no lock is needed,
  // and the answers are read after the join.
  std::vector<kivd_fixture::Answer> answers(3);
  {
    // The names outlive the clients: the threads are joined as the block ends.
    const char* names[] = {"cli", "mcp", "ui"};
    std::vector<std::jthread> clients;
    // `i` is captured by value because the loop goes on changing it. Asking for "full" matters:
    // without it, a client coming after the first could be refused with "nothing new since the
    // last bundle".
    for (int i = 0; i < 3; ++i)
      clients.emplace_back([&, i] { answers[i] = m.export_to(R"({"to":")" + shared + R"(","kind":"full"})", names[i]); });
  }
  // Which client gets which number is left open, so the paths are compared as a set. Two answers
  // naming one file would shrink it to two entries and fail.
  std::set<std::string> paths;
  for (const auto& r : answers) {
    ASSERT_EQ(r.status, 200u) << r.body;
    paths.insert(kivd_fixture::str(r.json(), "path"));
  }
  EXPECT_EQ(paths, (std::set<std::string>{shared + "/0001-full.duzozir", shared + "/0002-full.duzozir",
                                          shared + "/0003-full.duzozir"}));
}


// Writers change p1 while three clients export into one folder, over and
// over: the numbered bundles have no gap and no number twice, the folder's
// state ends at the last number, and each bundle's git bundle ends at the
// commit its manifest names.
TEST(BundleExportKivd, WritersAndThreeExportersIntoOneFolder) {
  Machine m;
  ASSERT_TRUE(m.k.healthy);
  ASSERT_EQ(m.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  ASSERT_EQ(m.as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Ann"})").status, 200u);
  const std::string usb = (m.t / "usb").string();
  std::atomic<bool> stop{false};
  std::atomic<int> tasks{0}, exported{0};
  // Answers that are neither a bundle nor "nothing new"; the exporters share the list, so `odd_m`
  // guards each push. It is read without the lock once the threads are joined.
  std::vector<std::string> odd;
  std::mutex odd_m;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 4; ++w)
      threads.emplace_back([&, w] {
        for (int i = 0; !stop; ++i) {
          auto r = m.as("cli", "POST", "/api/projects/p1/c/tasks",
                        R"({"title":"w)" + std::to_string(w) + "-" + std::to_string(i) + R"("})");
          if (r.status == 200) ++tasks;
        }
      });
    for (int c = 0; c < 3; ++c)
      threads.emplace_back([&] {
        while (!stop) {
          auto r = m.export_to(R"({"to":")" + usb + R"("})");
          if (r.status == 200) {
            ++exported;
          } else if (r.body != error_body("nothing new since the last bundle")) {
            std::lock_guard lk(odd_m);
            odd.push_back(std::to_string(r.status) + " " + r.body);
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // Must be set before the block ends: the jthreads join there, and their loops end only on this
    // flag.
    stop = true;
  }
  EXPECT_TRUE(odd.empty()) << odd.front();
  // Floors that keep the test from passing on an idle run. The second is an ASSERT because the
  // checks below read the first and last entry of the map.
  EXPECT_GT(tasks.load(), 10);
  ASSERT_GT(exported.load(), 2);

  std::map<std::uint64_t, std::string> numbered;
  for (const auto& e : fs::directory_iterator(usb)) {
    const std::string name = e.path().filename().string();
    // Other files in the folder are skipped before the number is parsed, since stoull throws on a
    // name that does not start with one.
    if (!name.ends_with(".duzozir")) continue;
    // "0012-incr.duzozir" is filed under 12. The emplace fails when a number is there already, as
    // with 0005-full beside 0005-incr.
    EXPECT_TRUE(numbered.emplace(std::stoull(name.substr(0, 4)), name).second) << name;
  }
  ASSERT_EQ(numbered.size(), static_cast<std::size_t>(exported.load())) << "one file per export";
  EXPECT_EQ(numbered.begin()->first, 1u);
  // The keys are unique and start at 1, so the last equals the count only when none is missing: 1,
  // 2, 4 would give 4 against 3.
  EXPECT_EQ(numbered.rbegin()->first, numbered.size()) << "no gap";
  EXPECT_EQ(numbered.begin()->second, "0001-full.duzozir");

  auto db = store::machine::open_at_root(m.k.home.root());
  ASSERT_TRUE(db);
  // The export's state is kept in the machine store under a key made from the folder, so it is
  // looked up with the same text the exports were given.
  auto text = store::store_db::get_setting(**db, bundles::export_key(usb));
  ASSERT_TRUE(text && *text);
  auto state = json::read<bundles::ExportState>(**text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->seq, numbered.size());

  for (const auto& [n, name] : numbered) {
    // A folder for each bundle, outside usb, so one bundle's manifest.json cannot be read as
    // another's.
    const fs::path x = m.t / ("x" + std::to_string(n));
    fs::create_directories(x);
    // list-heads reads only the git bundle's header, so an incremental one can be examined without
    // the commits it builds on.
    auto out = testing::run_shell("(cd '" + x.string() + "' && zstd -dc '" + usb + "/" + name +
                                  "' | tar -xf - && git bundle list-heads repos/p1.bundle)");
    ASSERT_EQ(out.code, 0) << name << out.err;
    auto manifest = json::parse(testing::read_file(x / "manifest.json"));
    ASSERT_TRUE(manifest);
    const std::string to = kivd_fixture::str(kivd_fixture::member(kivd_fixture::member(*manifest, "projects"), "p1"), "to");
    // The output begins with the commit id, 40 characters before the ref's name. With writers
    // committing all the while, a manifest and a git bundle taken from different moments would
    // differ here.
    EXPECT_EQ(out.out.substr(0, 40), to) << name << ": the bundle ends where its manifest says";
  }
}

}  // namespace
}  // namespace rez
