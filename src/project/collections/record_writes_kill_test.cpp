// kivd killed while clients create and patch tasks, or the records of a
// declared collection: every document left behind parses, old or new
// (tasks.json or records/<c>.json whole, or each file of the folder store),
// and every record a client was told of is in it.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "v2/collections/collections.hpp"
#include "v2/tasks/task_file.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using namespace kivd_fixture;

// The parameter picks the store: true sets REZ_STORE_FORMAT to 1 and gives whole JSON documents,
// false leaves it unset and gives one file per record. The class keeps no state, so each test
// starts its own service on its own home.
class RecordWritesKilled : public ::testing::TestWithParam<bool> {};

// Four clients create and patch tasks until 20 ids are known, the service is killed under that
// load, and the files on disk are then read directly, without starting it again.
TEST_P(RecordWritesKilled, EveryTaskDocumentParsesAndKeepsWhatWasAnswered) {
  const bool plain = GetParam();
  Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                         "--port", "0"};
  std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kToken}};
  if (plain) env["REZ_STORE_FORMAT"] = "1";
  // Declared outside the block because it outlives the service and the clients, and is compared
  // with the disk at the end.
  std::set<std::string> acknowledged;
  {
    Child k(home, args, env);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    // Port 0 lets the system choose a free port, so the real one has to be read back from what the
    // service published.
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    const Fields token = {{"x-rez-token", kToken}};
    auto made = request(port, "POST", "/api/projects", "127.0.0.1", token,
                        R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200u) << made->body;

    std::mutex mu;
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        // A client leaves when a request gets no answer or when stop is set; the kill normally
        // ends it through the first.
        for (int i = 0; !stop; ++i) {
          auto a = request(port, "POST", "/api/projects/p1/c/tasks", "127.0.0.1", token,
                           R"({"title":"c)" + std::to_string(c) + "-" + std::to_string(i) +
                               R"(","fields":{"labels":["x"],"checklist":[{"text":"a"}]}})");
          if (!a) return;  // the service is gone
          // A refused create promises nothing, so its id is not expected on disk and the client
          // goes on with the next title.
          if (a->status != 200) continue;
          const json::Value answer = a->json();
          const json::Value* rec = answer.find("record");
          const json::Value* rid = rec ? rec->find("id") : nullptr;
          if (!rid || !rid->is_string()) continue;
          const std::string id = rid->as_string();
          {
            // The lock covers only the insert. Held across a request, it would make the clients
            // take turns and leave fewer writes in flight at the kill.
            std::lock_guard lk(mu);
            acknowledged.insert(id);
          }
          // The patch makes the service rewrite a stored task, so the kill can also land on a
          // replacement. Its answer is not recorded: the final check asks that the task exists,
          // not which body it has.
          if (!request(port, "PATCH", "/api/projects/p1/c/tasks/" + id, "127.0.0.1", token,
                       R"({"body":"patched","fields":{"status":"doing"}})"))
            return;
        }
      });
    while (true) {
      {
        std::lock_guard lk(mu);
        if (acknowledged.size() >= 20) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // SIGKILL cannot be caught, so the service gets no chance to finish or tidy up a write.
    k.signal(SIGKILL);
    // 128 plus signal 9 is 137, which shows that the signal ended the service and that it had not
    // already exited by itself.
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    stop = true;
    // Joining comes before the set is read without the lock, since a client may still be adding an
    // id whose answer had already arrived. A thread destroyed while joinable would also end the
    // test program.
    for (auto& t : clients) t.join();
  }

  const fs::path dir = home.root() / "p1";
  std::set<std::string> stored;
  if (plain) {
    auto doc = json::parse(testing::read_file(dir / "tasks.json"));
    ASSERT_TRUE(doc) << "tasks.json does not parse";
    for (const auto& t : doc->find("tasks")->as_array()) stored.insert(t.find("id")->as_string());
    // The counter and the tasks are in one document, so they must agree: with 25 tasks stored,
    // next may not be below 25.
    EXPECT_GE(doc->find("next")->as_uint(), stored.size());
  } else {
    for (const auto& e : fs::directory_iterator(dir / "tasks")) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".md")) continue;  // a staging file the kill left
      const std::string id = name.substr(0, name.size() - 3);
      // The id comes from the file name, so "x.md" is parsed as the task "x".
      auto t = task_file::parse(id, testing::read_file(e.path()), "1970-01-01T00:00:00Z");
      EXPECT_TRUE(t) << name << " does not parse: " << (t ? "" : t.error().reason);
      // Added even when the parse failed, so a damaged file is reported as damaged and not also as
      // gone.
      stored.insert(id);
    }
  }
  // The check runs one way only: a task stored just before the kill whose answer never arrived may
  // be on disk without being in the set.
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id << " was answered but is gone";
}

// The same kill against a collection the project declares itself, whose records take another path
// on disk and another parser than tasks.
TEST_P(RecordWritesKilled, EveryDeclaredRecordDocumentParsesAndKeepsWhatWasAnswered) {
  const bool plain = GetParam();
  Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                         "--port", "0"};
  std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kToken}};
  if (plain) env["REZ_STORE_FORMAT"] = "1";
  std::set<std::string> acknowledged;
  {
    Child k(home, args, env);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    const Fields token = {{"x-rez-token", kToken}};
    auto made = request(port, "POST", "/api/projects", "127.0.0.1", token,
                        R"({"id":"p1","title":"P1","typeId":"general"})");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200u) << made->body;
    // The collection has to be declared before the clients start, as they post to it by its id. It
    // has a body field and a checklist, so the records hold both long text and structured values.
    auto declared = request(port, "PUT", "/api/projects/p1/collections", "127.0.0.1", token,
                            R"({"collections":[{"id":"bugs","label":"Bugs","item":"bug","bodyFields":["notes"],)"
                            R"("fields":[{"name":"notes","type":"markdown"},{"name":"steps","type":"checklist"}]}]})");
    ASSERT_TRUE(declared);
    ASSERT_EQ(declared->status, 200u) << declared->body;

    std::mutex mu;
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          auto a = request(port, "POST", "/api/projects/p1/c/bugs", "127.0.0.1", token,
                           R"({"title":"c)" + std::to_string(c) + "-" + std::to_string(i) +
                               R"(","fields":{"notes":"first","steps":[{"text":"a"}]}})");
          if (!a) return;  // the service is gone
          if (a->status != 200) continue;
          const json::Value answer = a->json();
          const json::Value* rec = answer.find("record");
          const json::Value* rid = rec ? rec->find("id") : nullptr;
          if (!rid || !rid->is_string()) continue;
          const std::string id = rid->as_string();
          {
            std::lock_guard lk(mu);
            // The id is noted before the patch is sent, so a create that was answered stays
            // expected even if the kill cuts off the patch.
            acknowledged.insert(id);
          }
          if (!request(port, "PATCH", "/api/projects/p1/c/bugs/" + id, "127.0.0.1", token,
                       R"({"fields":{"notes":"patched"}})"))
            return;
        }
      });
    while (true) {
      {
        std::lock_guard lk(mu);
        if (acknowledged.size() >= 20) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Sent while the clients are still looping, so that creates and patches can be under way when
    // the service dies.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
  }

  const fs::path dir = home.root() / "p1" / "records";
  std::set<std::string> stored;
  if (plain) {
    auto doc = json::parse(testing::read_file(dir / "bugs.json"));
    ASSERT_TRUE(doc) << "bugs.json does not parse";
    for (const auto& r : doc->find("records")->as_array()) stored.insert(r.find("id")->as_string());
    // As with tasks, a counter behind the number of stored records would mean that the document
    // mixes two states.
    EXPECT_GE(doc->find("next")->as_uint(), stored.size());
  } else {
    for (const auto& e : fs::directory_iterator(dir / "bugs")) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      // Records may be stored under either ending, so both are read and anything else is passed
      // over.
      if (ext != ".md" && ext != ".mdx") continue;  // a staging file the kill left
      // The stem drops only the last ending, which gives the id for .md and .mdx alike.
      const std::string id = e.path().stem().string();
      auto r = records::parse_record_file(id, testing::read_file(e.path()), e.path().string());
      EXPECT_TRUE(r) << name << " does not parse: " << (r ? "" : r.error());
      stored.insert(id);
    }
  }
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id << " was answered but is gone";
}

// Runs both tests once per store; the names replace the bare parameter index, so a failure shows
// which store it came from.
INSTANTIATE_TEST_SUITE_P(Layouts, RecordWritesKilled, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

}  // namespace
}  // namespace rez
