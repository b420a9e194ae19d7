// The store's changes over a real connections.json: names unique ignoring
// case, checks before anything is written, versions, copies, and a write
// that fails leaving the list and the file as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "ssh/store/file.hpp"
#include "ssh/store/store.hpp"

namespace rez::ssh_store {
namespace {

namespace fs = std::filesystem;
using K = StoreError::Kind;

Connection draft(const std::string& name) {
  Connection c;
  c.name = name;
  c.host = "127.0.0.1";
  c.user = "root";
  return c;
}

json::Object object(const std::string& text) { return json::parse(text)->as_object(); }

TEST(SshStore, ChangesAreCheckedNamedOnceAndWrittenWhole) {
  testing::TempDir dir;
  const fs::path file = dir / "ssh/connections.json";
  auto store = Store::open(file);
  ASSERT_TRUE(store);
  auto& s = **store;
  auto web = s.create(draft("  Web  "));
  ASSERT_TRUE(web);
  EXPECT_EQ(web->name, "Web");
  EXPECT_EQ(web->version, 1u);
  EXPECT_TRUE(web->created_at > 0 && web->created_at == web->updated_at);
  const std::string written = testing::read_file(file);

  EXPECT_EQ(s.create(draft("web")).error(), (StoreError{K::NameTaken, "there is a connection called web already"}));
  Connection bad = draft("Bad");
  bad.host = "-oProxyCommand=x";
  EXPECT_EQ(s.create(bad).error().kind, K::Invalid);
  EXPECT_EQ(testing::read_file(file), written);

  auto db = s.create(draft("db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(s.patch(db->id, object("{\"name\":\"WEB\"}")).error().kind, K::NameTaken);
  auto renamed = s.patch(web->id, object("{\"name\":\" web \",\"id\":\"ssh_000000000000\",\"version\":99,\"secrets\":{\"password\":true}}"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "web");
  EXPECT_EQ(renamed->id, web->id);
  EXPECT_EQ(renamed->version, 2u);
  EXPECT_FALSE(renamed->secrets.password);
  auto typed = s.patch(web->id, object("{\"port\":\"22\"}"));
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().message.starts_with("the connection: ")) << typed.error().message;
  EXPECT_EQ(s.patch(web->id, object("{\"auth\":\"key\"}")).error().message,
            "sign-in by key needs keyPath (a private key file, which stays where it is)");
  EXPECT_EQ(s.patch("ssh_ffffffffffff", object("{}")).error(), (StoreError{K::NotFound, "no connection ssh_ffffffffffff"}));

  // Copies: the next free name, without secrets or health.
  ASSERT_TRUE(s.set_secret_flag(web->id, SecretKind::Passphrase, true));
  ASSERT_TRUE(s.record_health(web->id, Health{1, true, "ok"}));
  auto copy = s.duplicate(web->id, std::nullopt);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "web copy");
  EXPECT_EQ(copy->secrets, Secrets{});
  EXPECT_FALSE(copy->health);
  EXPECT_EQ(s.duplicate(web->id, std::nullopt)->name, "web copy 2");
  EXPECT_EQ(s.duplicate(web->id, std::string("db")).error().kind, K::NameTaken);

  auto back = load(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->connections, s.list());
  auto gone = s.remove(db->id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "db");
  EXPECT_FALSE(s.find(db->id));
  EXPECT_EQ(load(file)->connections.size(), 3u);
}

TEST(SshStore, SystemRecordsKeepVersionAndMergeHealth) {
  testing::TempDir dir;
  auto store = Store::open(dir / "connections.json");
  ASSERT_TRUE(store);
  auto& s = **store;
  const auto c = s.create(draft("A")).value();
  auto failing = s.record_health(c.id, Health{1, false, "tcp"});
  EXPECT_EQ(failing->health->last_seen, std::nullopt);
  Health ok{2, true, "ok"};
  ok.last_seen = 2;
  ok.probe = ssh::Probe{.kernel = "Linux"};
  ASSERT_TRUE(s.record_health(c.id, ok));
  auto after = s.record_health(c.id, Health{3, false, "auth"});
  EXPECT_EQ(after->health->last_seen, 2u);
  EXPECT_EQ(after->health->probe->kernel, "Linux");
  ASSERT_TRUE(s.record_pending_key(c.id, PendingKey{"h", 22, "ssh-ed25519", "SHA256:x", "ssh-ed25519 AAAA", 4, "unknown", ""}));
  auto cleared = s.record_pending_key(c.id, std::nullopt);
  EXPECT_FALSE(cleared->pending_key);
  EXPECT_EQ(cleared->version, 1u);
  EXPECT_EQ(cleared->updated_at, c.updated_at);
}

TEST(SshStore, AFailedWriteLeavesListAndFileAsTheyWere) {
  testing::TempDir dir;
  const fs::path file = dir / "ssh/connections.json";
  auto store = Store::open(file);
  ASSERT_TRUE(store);
  auto& s = **store;
  const auto a = s.create(draft("A")).value();
  const std::string before = testing::read_file(file);
  // The folder swapped for a file: nothing can be written under it.
  fs::rename(dir / "ssh", dir / "kept");
  testing::write_file(dir / "ssh", "not a folder");
  for (auto r : {s.create(draft("B")), s.patch(a.id, object("{\"notes\":\"n\"}")), s.duplicate(a.id, std::nullopt),
                 s.remove(a.id)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Internal) << r.error().message;
  }
  EXPECT_EQ(s.list(), std::vector<Connection>{a});
  EXPECT_EQ(testing::read_file(dir / "kept/connections.json"), before);
  // The system's record stays in memory.
  EXPECT_TRUE(s.record_health(a.id, Health{1, true, "ok"})->health);

  // A file that does not read keeps the store shut and stays byte-equal.
  testing::write_file(dir / "broken.json", "{\"connections\":[{\"host\":1}]}");
  auto shut = Store::open(dir / "broken.json");
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().message.starts_with((dir / "broken.json").string() + " cannot be read: "));
  EXPECT_EQ(testing::read_file(dir / "broken.json"), "{\"connections\":[{\"host\":1}]}");
}

TEST(SshStore, EightWritersAtOnceKeepNamesUniqueAndTheFileWhole) {
  testing::TempDir dir;
  const fs::path file = dir / "ssh/connections.json";
  auto store = Store::open(file);
  ASSERT_TRUE(store);
  auto& s = **store;
  std::mutex mu;
  std::set<std::string> kept;
  std::atomic<bool> torn{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // Names clash across writers on purpose (ASCII case only differs).
        const std::string name = (i % 2 ? "Host " : "host ") + std::to_string(i % 7);
        if (auto c = s.create(draft(name))) {
          std::lock_guard lock(mu);
          kept.insert(c->id);
        }
        std::vector<std::string> ids;
        {
          std::lock_guard lock(mu);
          ids.assign(kept.begin(), kept.end());
        }
        if (ids.empty()) continue;
        const std::string& id = ids[(w * 31 + i) % ids.size()];
        (void)s.patch(id, object("{\"name\":\"w" + std::to_string(w) + " " + std::to_string(i) + "\"}"));
        if (auto d = s.duplicate(id, std::nullopt)) {
          std::lock_guard lock(mu);
          kept.insert(d->id);
        }
        if (i % 3 == 0 && s.remove(id)) {
          std::lock_guard lock(mu);
          kept.erase(id);
        }
        if (!load(file)) torn = true;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(torn);
  auto back = load(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->connections, s.list());
  std::set<std::string> ids, names;
  for (const auto& c : back->connections) {
    ids.insert(c.id);
    std::string lower = c.name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(names.insert(lower).second) << "two connections called " << c.name;
  }
  EXPECT_EQ(ids, kept);
}

}  // namespace
}  // namespace rez::ssh_store
