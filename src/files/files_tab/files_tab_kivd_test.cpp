// The Files tab on the real program: uploads into the projects folder's
// .files and into an R2 bucket (the loopback S3 stand-in), the bytes served
// back whole and by range, folders, renames, moves and removals.
#include <gtest/gtest.h>

#include "base/testing/sanitizers.hpp"

#include <cstring>
#include <fstream>
#include <random>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "files/file_storage/s3_stand_in.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

kf::Answer send(const kf::Served& s, const std::string& method, const std::string& target, const std::string& body,
                const kf::Fields& extra = {}, const std::string& type = "application/octet-stream") {
  kf::Fields h = {{"x-rez-token", kf::kToken}};
  for (const auto& e : extra) h.push_back(e);
  auto a = kf::request(s.port, method, target, "127.0.0.1", h, body, type);
  return a ? std::move(*a) : kf::Answer{};
}

// The most memory the process has held so far (VmHWM), in bytes.
std::uint64_t peak_memory(int pid) {
  const std::string status = rez::testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

}  // namespace

TEST(FilesTabOnKivd, UploadsOnTheDiskServedByRangeRenamedMovedAndRemoved) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);

  const std::string bytes = random_bytes(300000);
  kf::Answer up = send(s, "POST", "/api/projects/p/files?name=big.bin&note=n1", bytes);
  ASSERT_EQ(up.status, 200u) << up.body;
  const json::Value ans = up.json();
  const json::Value& file = kf::member(ans, "file");
  const std::string id = kf::str(file, "id");
  EXPECT_EQ(kf::num(file, "bytes"), 300000);
  EXPECT_EQ(kf::str(file, "key"), "projects/p/" + id);
  EXPECT_EQ(kf::str(ans, "url"), "/api/projects/p/files/" + id + "/content");
  const fs::path stored = s.home.root() / ".files/projects/p" / id;
  EXPECT_EQ(rez::testing::read_file(stored), bytes);

  // Whole, by range, past the end.
  kf::Answer whole = s.call("GET", kf::str(ans, "url"));
  ASSERT_EQ(whole.status, 200u);
  EXPECT_TRUE(whole.body == bytes);
  EXPECT_EQ(whole.header("accept-ranges").value_or(""), "bytes");
  EXPECT_EQ(whole.header("content-disposition").value_or(""), "inline; filename=\"big.bin\"");
  kf::Answer part = send(s, "GET", kf::str(ans, "url"), "", {{"Range", "bytes=0-9"}});
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, bytes.substr(0, 10));
  EXPECT_EQ(part.header("content-range").value_or(""), "bytes 0-9/300000");
  kf::Answer past = send(s, "GET", kf::str(ans, "url"), "", {{"Range", "bytes=300000-"}});
  EXPECT_EQ(past.status, 416u);
  EXPECT_EQ(kf::str(past.json(), "error"), "requested range lies outside the 300000-byte file");
  EXPECT_EQ(s.call("GET", "/api/projects/p/files/nope/content").status, 404u);

  // Refusals: no bytes, a bad name, no name, an unknown project.
  kf::Answer none = send(s, "POST", "/api/projects/p/files?name=empty.txt", "");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(kf::str(none.json(), "error"), "there were no bytes to store");
  EXPECT_EQ(send(s, "POST", "/api/projects/p/files?name=a%2Fb", "x").status, 400u);
  kf::Answer nameless = send(s, "POST", "/api/projects/p/files?folderId=f1", "x");
  EXPECT_EQ(nameless.status, 400u);
  EXPECT_EQ(kf::query_refusal(nameless), "missing field `name`");
  EXPECT_EQ(send(s, "POST", "/api/projects/nope/files?name=a", "x").status, 404u);

  // A folder, a move into it, a rename, the listing.
  kf::Answer dir = s.call("POST", "/api/projects/p/files/folders", R"({"name":" Designs "})");
  ASSERT_EQ(dir.status, 200u) << dir.body;
  const std::string dir_id = kf::str(dir.json(), "id");
  EXPECT_EQ(kf::str(dir.json(), "name"), "Designs");
  EXPECT_EQ(s.call("POST", "/api/projects/p/files/folders", R"({"name":"designs"})").status, 400u);
  kf::Answer moved = s.call("POST", "/api/projects/p/files/" + id + "/move", R"({"folderId":")" + dir_id + R"("})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  ASSERT_EQ(s.call("POST", "/api/projects/p/files/" + id + "/rename", R"({"name":"b.bin"})").status, 200u);
  kf::Answer listed = s.call("GET", "/api/projects/p/files");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value l = listed.json();
  const auto& files = kf::member(kf::member(l, "tree"), "files").as_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(kf::str(files[0], "name"), "b.bin");
  EXPECT_EQ(kf::str(files[0], "folderId"), dir_id);
  EXPECT_EQ(kf::str(kf::member(l, "storage"), "backend"), "disk");
  // The item files of the split layout hold the entries.
  EXPECT_TRUE(fs::exists(s.home.root() / "p/files" / (id + ".json")));

  // Copies on this machine: by default under downloads/ and the folder
  // chain; a relative path in the project's folder; a link at the place is
  // never written through; the terminal credential stays inside the project.
  kf::Answer dl = s.call("POST", "/api/projects/p/files/" + id + "/download", "{}");
  ASSERT_EQ(dl.status, 200u) << dl.body;
  EXPECT_EQ(kf::str(dl.json(), "path"), (s.home.root() / "p/downloads/Designs/b.bin").string());
  EXPECT_EQ(kf::num(dl.json(), "bytes"), 300000);
  EXPECT_TRUE(rez::testing::read_file(s.home.root() / "p/downloads/Designs/b.bin") == bytes);
  kf::Answer rel = s.call("POST", "/api/projects/p/files/" + id + "/download", R"({"path":"out/copy.bin"})");
  ASSERT_EQ(rel.status, 200u) << rel.body;
  EXPECT_EQ(kf::str(rel.json(), "path"), (s.home.root() / "p/out/copy.bin").string());
  rez::testing::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim.txt";
  rez::testing::write_file(victim, "keep me");
  fs::create_symlink(victim, s.home.root() / "p/out/link.bin");
  kf::Answer through = s.call("POST", "/api/projects/p/files/" + id + "/download", R"({"path":"out/link.bin"})");
  EXPECT_EQ(through.status, 400u) << through.body;
  EXPECT_EQ(rez::testing::read_file(victim), "keep me");
  const std::string grant = s.terminal_credential();
  ASSERT_FALSE(grant.empty());
  const std::string outside = (elsewhere.path() / "stolen.bin").string();
  kf::Answer agent_out = kf::call_as(s.port, grant, "POST", "/api/projects/p/files/" + id + "/download",
                                     R"({"path":")" + outside + R"("})");
  EXPECT_EQ(agent_out.status, 403u) << agent_out.body;
  EXPECT_TRUE(kf::str(agent_out.json(), "error").starts_with("an agent or a terminal may only copy")) << agent_out.body;
  EXPECT_FALSE(fs::exists(outside));
  kf::Answer agent_in = kf::call_as(s.port, grant, "POST", "/api/projects/p/files/" + id + "/download",
                                    R"({"path":"agent/copy.bin"})");
  EXPECT_EQ(agent_in.status, 200u) << agent_in.body;
  EXPECT_EQ(s.call("POST", "/api/projects/p/files/nope/download", "{}").status, 404u);

  // Where it is used: nowhere, then by an attachment that names its address.
  kf::Answer unused = s.call("GET", "/api/projects/p/files/" + id + "/usage");
  ASSERT_EQ(unused.status, 200u) << unused.body;
  EXPECT_EQ(unused.body, R"({"usedIn":[],"count":0})");
  rez::testing::write_file(s.home.root() / "p/attachments/att_1.json",
                           R"({"id":"att_1","kind":"file","ref":"/api/projects/p/files/)" + id +
                               R"(/content","target":"task:t1","addedBy":"person","at":"2026-01-01T00:00:00Z"})");
  kf::Answer used = s.call("GET", "/api/projects/p/files/" + id + "/usage");
  ASSERT_EQ(used.status, 200u) << used.body;
  EXPECT_EQ(used.body,
            R"({"usedIn":[{"where":"attachment","attachmentId":"att_1","target":"task:t1","kind":"file"}],"count":1})");
  EXPECT_EQ(s.call("GET", "/api/projects/nope/files/" + id + "/usage").status, 404u);

  // Removing: the entry and its bytes.
  kf::Answer del = s.call("DELETE", "/api/projects/p/files/" + id);
  ASSERT_EQ(del.status, 200u) << del.body;
  EXPECT_EQ(kf::str(del.json(), "deleted"), "b.bin");
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(s.call("DELETE", "/api/projects/p/files/" + id).status, 404u);
  // A folder goes with the files in it.
  ASSERT_EQ(send(s, "POST", "/api/projects/p/files?name=c.txt&folderId=" + dir_id, "ccc").status, 200u);
  kf::Answer deldir = s.call("DELETE", "/api/projects/p/files/folders/" + dir_id);
  ASSERT_EQ(deldir.status, 200u) << deldir.body;
  EXPECT_EQ(kf::num(deldir.json(), "files"), 1);
  EXPECT_TRUE(fs::is_empty(s.home.root() / ".files/projects/p"));
}

TEST(FilesTabOnKivd, UploadsIntoAnR2BucketInOnePutOrInParts) {
  rez::s3_stand_in::StandIn s3("SK", {"b1"});
  ASSERT_NE(s3.port(), 0);
  kf::Served s({{"REZ_R2_ENDPOINT", s3.base()}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  kf::Answer c = s.call("POST", "/api/storage/connect",
                        R"({"accountId":"acc1","bucket":"b1","accessKeyId":"AK","secretAccessKey":"SK"})");
  ASSERT_EQ(c.status, 200u) << c.body;
  s3.clear_log();

  const std::string five = random_bytes(5u << 20);
  kf::Answer up = send(s, "POST", "/api/projects/p/files?name=big.bin", five);
  ASSERT_EQ(up.status, 200u) << up.body;
  const std::string id = kf::str(kf::member(up.json(), "file"), "id");
  EXPECT_EQ(kf::num(kf::member(up.json(), "file"), "bytes"), 5242880);
  EXPECT_EQ(s3.asked(), (std::vector<std::string>{"PUT /b1/projects/p/" + id}));
  const std::string url = kf::str(up.json(), "url");
  kf::Answer back = s.call("GET", url);
  ASSERT_EQ(back.status, 200u);
  EXPECT_TRUE(back.body == five);
  kf::Answer part = send(s, "GET", url, "", {{"Range", "bytes=0-9"}});
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.header("content-range").value_or(""), "bytes 0-9/5242880");
  EXPECT_EQ(part.body, five.substr(0, 10));

  // 20 MiB: a multipart upload, parts of at least 8 MiB but the last.
  s3.clear_log();
  const std::string twenty = random_bytes(20u << 20);
  kf::Answer big = send(s, "POST", "/api/projects/p/files?name=huge.bin", twenty);
  ASSERT_EQ(big.status, 200u) << big.body;
  std::vector<std::string> kinds;
  for (const auto& v : s3.log()) {
    const std::string q = v.find("query")->as_string();
    const std::string m = v.find("method")->as_string();
    if (m == "POST" && q == "uploads=") kinds.push_back("open");
    if (m == "PUT" && q.find("uploadId=") != std::string::npos) kinds.push_back("part");
    if (m == "POST" && q.starts_with("uploadId=")) kinds.push_back("complete");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"open", "part", "part", "part", "complete"}));
  const std::string big_id = kf::str(kf::member(big.json(), "file"), "id");
  kf::Answer big_back = s.call("GET", "/api/projects/p/files/" + big_id + "/content");
  EXPECT_TRUE(big_back.body == twenty);

  // Bytes still only on the disk are adopted by the bucket.
  ASSERT_EQ(s.call("POST", "/api/storage/disk").status, 200u);
  kf::Answer ondisk = send(s, "POST", "/api/projects/p/files?name=disk.txt", "on disk");
  ASSERT_EQ(ondisk.status, 200u);
  const std::string disk_id = kf::str(kf::member(ondisk.json(), "file"), "id");
  ASSERT_EQ(s.call("POST", "/api/storage/connect",
                   R"({"accountId":"acc1","bucket":"b1","accessKeyId":"AK","secretAccessKey":"SK"})")
                .status,
            200u);
  kf::Answer adopted = s.call("POST", "/api/storage/adopt");
  ASSERT_EQ(adopted.status, 200u) << adopted.body;
  EXPECT_TRUE(kf::member(adopted.json(), "ok").as_bool());
  EXPECT_EQ(kf::num(adopted.json(), "checked"), 3);
  EXPECT_EQ(kf::num(adopted.json(), "copied"), 1);  // the two others were only ever in the bucket
  EXPECT_EQ(s.call("GET", "/api/projects/p/files/" + disk_id + "/content").body, "on disk");

  // Back to the disk: a new upload lands under .files.
  ASSERT_EQ(s.call("POST", "/api/storage/disk").status, 200u);
  kf::Answer local = send(s, "POST", "/api/projects/p/files?name=small.txt", "hello");
  ASSERT_EQ(local.status, 200u);
  EXPECT_EQ(rez::testing::read_file(s.home.root() / ".files/projects/p" / kf::str(kf::member(local.json(), "file"), "id")),
            "hello");
}

// Every route of file storage, the Files tab, the project bundle and the
// store watcher is in the schema and answers something other than "not
// built" (nor a failure of its own) on a fresh service.
TEST(FilesTabOnKivd, EveryStorageFilesBundleAndWatchRouteIsInTheSchemaAndAnswers) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto schema = s.call("GET", "/api/schema");
  ASSERT_EQ(schema.status, 200u);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/storage"},
      {"POST", "/api/storage/test"},
      {"POST", "/api/storage/connect"},
      {"POST", "/api/storage/disk"},
      {"POST", "/api/storage/adopt"},
      {"GET", "/api/store/watch"},
      {"GET", "/api/projects/:id/export"},
      {"POST", "/api/import"},
      {"GET", "/api/projects/:id/files"},
      {"POST", "/api/projects/:id/files"},
      {"GET", "/api/projects/:id/files/:file_id/usage"},
      {"DELETE", "/api/projects/:id/files/:file_id"},
      {"DELETE", "/api/projects/:id/files/folders/:folder_id"},
      {"POST", "/api/projects/:id/files/:file_id/move"},
      {"POST", "/api/projects/:id/files/folders"},
      {"POST", "/api/projects/:id/files/:file_id/rename"},
      {"POST", "/api/projects/:id/files/:file_id/download"},
      {"GET", "/api/projects/:id/files/:file_id/content"},
  };
  for (const auto& [method, path] : routes) {
    EXPECT_NE(schema.body.find("\"" + path + "\""), std::string::npos) << path;
    std::string target = path;
    for (const char* param : {":id", ":file_id", ":folder_id"})
      if (const auto at = target.find(param); at != std::string::npos) target.replace(at, std::strlen(param), "nope");
    auto got = s.call(method, target, method == "POST" ? "{}" : "");
    EXPECT_NE(got.status, 501u) << method << " " << path << ": " << got.body;
    EXPECT_LT(got.status, 500u) << method << " " << path << ": " << got.body;
  }
}

// A large stored file is never held whole: its upload goes to storage as
// it arrives and is stored byte for byte; reading it back and the
// project's export stream it.
TEST(FilesTabOnKivd, AnUploadIsNeverHeldWholeInMemory) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  const std::string small = random_bytes(1 << 20);
  ASSERT_EQ(send(s, "POST", "/api/projects/p/files?name=warm.bin", small).status, 200u);
  // Each step is measured from its own start: the peak is set back to
  // what the service holds then (writing 5 to clear_refs does that).
  std::uint64_t before = 0;
  const auto start_step = [&] {
    std::ofstream(fs::path("/proc") / std::to_string(s.k.pid()) / "clear_refs") << "5";
    before = peak_memory(s.k.pid());
  };
  start_step();
  ASSERT_GT(before, 0u);
  // Held whole, a 96 MiB file would raise the peak by at least that much.
  // (The address sanitizer's quarantine keeps freed slices, so its peak says nothing here.)
  const auto expect_small_peak = [&](const char* after) {
    const std::uint64_t now = peak_memory(s.k.pid());
#ifndef REZ_ADDRESS_SANITIZER
    EXPECT_LT(now - before, 48u << 20) << after << ": peak " << before << " -> " << now;
#else
    (void)now;
    (void)after;
#endif
  };
  const std::string big = random_bytes(96u << 20);
  kf::Answer up = send(s, "POST", "/api/projects/p/files?name=big.bin", big);
  ASSERT_EQ(up.status, 200u) << up.body;
  const std::string id = kf::str(kf::member(up.json(), "file"), "id");
  EXPECT_EQ(kf::num(kf::member(up.json(), "file"), "bytes"), 96 << 20);
  EXPECT_TRUE(rez::testing::read_file(s.home.root() / ".files/projects/p" / id) == big);
  expect_small_peak("the upload");
  // Read back without a range it streams from storage as the client takes
  // it: byte for byte, and the service never holds the file whole.
  start_step();
  kf::Answer back = s.call("GET", "/api/projects/p/files/" + id + "/content");
  ASSERT_EQ(back.status, 200u);
  EXPECT_TRUE(back.body == big) << "got " << back.body.size() << " bytes";
  EXPECT_EQ(back.header("accept-ranges").value_or(""), "bytes");
  EXPECT_EQ(back.header("transfer-encoding").value_or(""), "chunked");
  EXPECT_EQ(back.header("content-disposition").value_or(""), "inline; filename=\"big.bin\"");
  expect_small_peak("the read");
  // The project's bundle streams too: the file's Base64 (128 MiB) is made
  // and sent as the client takes it, never held whole.
  start_step();
  kf::Answer bundle = s.call("GET", "/api/projects/p/export");
  ASSERT_EQ(bundle.status, 200u);
  EXPECT_EQ(bundle.header("transfer-encoding").value_or(""), "chunked");
  EXPECT_GT(bundle.body.size(), std::size_t{128} << 20);
  EXPECT_NE(bundle.body.find("\"" + id + "\":\""), std::string::npos);
  expect_small_peak("the export");
}
