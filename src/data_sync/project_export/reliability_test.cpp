// A real kivd killed with SIGKILL at random moments of a bundle import of
// 2,000 files and of a 100 MiB upload: after the restart there is never a
// half-made project nor a staging folder, and the Files tab never names a
// file whose bytes are not all stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
namespace kf = rez::kivd_fixture;

namespace {

// Times one undisturbed import or upload, then repeats it in rounds, each with a SIGKILL after a
// random wait drawn from that measured time. After each kill a fresh service starts over the same
// Home, and the checks read the project folders on disk and the answers of the restarted service.
// The Home is the state the rounds share, so one Kivd has to be dead before the next one starts on
// it.
constexpr int kFiles = 2000;

// Port 0 lets the system pick a free port, and the real one is read back from what the running
// child reports. When no report comes, port stays 0, which is why each test asserts on it before
// sending anything.
struct Kivd {
  explicit Kivd(const kf::Home& home)
      : child(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "2"}}) {
    auto info = kf::wait_info_of(home.data(), child.pid());
    if (info) port = kf::port_of(*info);
  }
  // SIGKILL cannot be caught, so the service gets no chance to tidy up. The wait keeps a dying
  // process from overlapping with the next start on the same data folder.
  void kill() {
    child.signal(SIGKILL);
    child.wait();
  }
  kf::Child child;
  std::uint16_t port = 0;
};

// Entry 7 comes out as {"path":"boards/b0007.json","text":"{\"n\":7}"}: the inner quotes stay
// escaped because a board's text is itself a JSON string. Four digits are enough for indexes up to
// 1999.
std::string import_body(const std::string& as_id) {
  std::string other;
  for (int i = 0; i < kFiles; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "boards/b%04d.json", i);
    if (i) other += ",";
    other += R"({"path":")" + std::string(name) + R"(","text":"{\"n\":)" + std::to_string(i) + R"(}"})";
  }
  return R"({"asId":")" + as_id +
         R"(","bundle":{"version":4,"exportedAt":"2026-12-01T00:00:00Z","project":{"meta":{"id":"src","title":"S"}},)"
         R"("files":[],"other":[)" +
         other + "]}}";
}

// A missing folder counts as 0 and a listing error stops the count early, so either one shows up
// as a mismatch with kFiles instead of an exception.
std::size_t boards_in(const fs::path& project) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(project / "boards", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A missing or an empty staging folder both mean nothing is left. If the folder exists but cannot
// be listed, is_empty gives false and the folder counts as left over.
bool staging_left(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / ".rez/staging", ec) && !fs::is_empty(root / ".rez/staging", ec);
}

// The length is the seed, so a given size yields the same bytes in each run and only the moment of
// the kill varies.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The name goes into the query without escaping, so callers must pass names that need none.
std::optional<kf::Answer> upload(std::uint16_t port, const std::string& name, const std::string& bytes) {
  return kf::request(port, "POST", "/api/projects/p/files?name=" + name, "127.0.0.1", {{"x-rez-token", kf::kToken}},
                     bytes, "application/octet-stream");
}

}  // namespace

TEST(BundleReliability, AnImportKilledAnywhereLeavesAllOfTheProjectOrNothing) {
  kf::Home home;
  const std::string body0 = import_body("clean");
  std::chrono::milliseconds took{};
  {
    Kivd k(home);
    ASSERT_NE(k.port, 0) << k.child.err();
    ASSERT_TRUE(kf::wait_healthy(k.port, false));
    const auto t0 = std::chrono::steady_clock::now();
    auto a = kf::call(k.port, "POST", "/api/import", body0);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(a && a->status == 200u) << (a ? a->body : "no answer");
    ASSERT_EQ(boards_in(home.root() / "clean"), static_cast<std::size_t>(kFiles));
    k.kill();
  }
  std::mt19937 rng(std::random_device{}());
  // The wait may last up to a fifth longer than the clean run, so some kills fall after the work
  // is done: 500 ms measured gives 0 to 600 ms. A run of 10 ms would give 12, and the floor raises
  // that to 30.
  const int max_ms = static_cast<int>(std::max<std::int64_t>(took.count() * 6 / 5, 30));
  for (int round = 0; round < 6; ++round) {
    const std::string id = "r" + std::to_string(round);
    {
      Kivd k(home);
      ASSERT_NE(k.port, 0) << k.child.err();
      ASSERT_TRUE(kf::wait_healthy(k.port, false));
      // The request runs on its own thread so the kill can land in the middle of it. Its answer is
      // dropped because a cut connection is an expected outcome.
      std::thread asker([&] { (void)kf::call(k.port, "POST", "/api/import", import_body(id)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_ms)(rng)));
      // The kill must come before the join: joining first would wait for the import to finish, and
      // nothing would be interrupted. The join must still come before the block ends, as the
      // thread uses k by reference.
      k.kill();
      asker.join();
    }
    // The project is there whole or not at all.
    if (fs::exists(home.root() / id)) {
      EXPECT_EQ(boards_in(home.root() / id), static_cast<std::size_t>(kFiles)) << "round " << round;
      EXPECT_TRUE(fs::exists(home.root() / id / "project.json")) << "round " << round;
    }
    // The next start clears what a killed import staged; the id is free or taken, never half.
    Kivd k(home);
    ASSERT_NE(k.port, 0) << k.child.err();
    ASSERT_TRUE(kf::wait_healthy(k.port, false));
    EXPECT_FALSE(staging_left(home.root())) << "round " << round;
    auto again = kf::call(k.port, "POST", "/api/import", import_body(id));
    ASSERT_TRUE(again);
    // A 200 means the killed import had left nothing under this id, so the second one must now be
    // complete. Any other answer must be exactly the refusal for an id already in use.
    if (again->status == 200u) EXPECT_EQ(boards_in(home.root() / id), static_cast<std::size_t>(kFiles));
    else EXPECT_EQ(again->body, R"({"error":"project ')" + id + R"(' already exists — import under a different id"})");
    k.kill();
  }
}

TEST(BundleReliability, AnUploadKilledAnywhereLeavesNoEntryWithoutItsBytes) {
  kf::Home home;
  const std::string big = random_bytes(100u << 20);
  std::chrono::milliseconds took{};
  {
    Kivd k(home);
    ASSERT_NE(k.port, 0) << k.child.err();
    ASSERT_TRUE(kf::wait_healthy(k.port, false));
    // The uploads below go to project p, so it has to exist before the first of them.
    ASSERT_EQ(kf::call(k.port, "POST", "/api/projects", R"({"id":"p","title":"P"})")->status / 100, 2u);
    const auto t0 = std::chrono::steady_clock::now();
    auto a = upload(k.port, "clean.bin", big);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(a && a->status == 200u) << (a ? a->body : "no answer");
    k.kill();
  }
  std::mt19937 rng(std::random_device{}());
  const int max_ms = static_cast<int>(std::max<std::int64_t>(took.count() * 6 / 5, 30));
  for (int round = 0; round < 4; ++round) {
    {
      Kivd k(home);
      ASSERT_NE(k.port, 0) << k.child.err();
      ASSERT_TRUE(kf::wait_healthy(k.port, false));
      std::thread sender([&] { (void)upload(k.port, "r" + std::to_string(round) + ".bin", big); });
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_ms)(rng)));
      k.kill();
      sender.join();
    }
    Kivd k(home);
    ASSERT_NE(k.port, 0) << k.child.err();
    ASSERT_TRUE(kf::wait_healthy(k.port, false));
    auto tree = kf::call(k.port, "GET", "/api/projects/p/files");
    ASSERT_TRUE(tree && tree->status == 200u) << (tree ? tree->body : "");
    const json::Value v = tree->json();
    const json::Value* t = v.find("tree");
    ASSERT_NE(t, nullptr) << tree->body;
    const json::Value* files = t->find("files");
    ASSERT_TRUE(files && files->is_array()) << tree->body;
    // clean.bin was fully stored before the first kill, so an empty list would mean a finished
    // upload got lost.
    EXPECT_GE(files->as_array().size(), 1u);
    for (const auto& f : files->as_array()) {
      const fs::path stored = home.root() / ".files/projects/p" / f.find("id")->as_string();
      std::error_code ec;
      // Each upload sends the same bytes, so one size fits all entries. For a missing file
      // file_size returns the largest possible value, which fails the comparison too.
      EXPECT_EQ(fs::file_size(stored, ec), big.size()) << "round " << round << ": " << json::write(f);
    }
    k.kill();
  }
}
