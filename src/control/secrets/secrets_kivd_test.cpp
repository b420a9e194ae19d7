// The machine's credentials on the real program: listed without values,
// stored by the person, refused to tools, and no value in any answer or log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// Gives null when the list is missing, is no array or has no such name. The pointer refers into
// `list`, so a temporary list may be used only within the same expression.
const json::Value* row_of(const json::Value& list, const std::string& name) {
  const json::Value* rows = list.find("secrets");
  if (!rows || !rows->is_array()) return nullptr;
  for (const auto& r : rows->as_array())
    if (kf::str(r, "name") == name) return &r;
  return nullptr;
}

// Every file of the folder holding `needle`, by path.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  // With an error code the walk doesn't throw when the folder can't be opened; the result is then
  // an empty list.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && rez::testing::read_file(it->path()).find(needle) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

}  // namespace

TEST(SecretsOnKivd, ListsStoresAndNeverEchoesAValue) {
  // MACHINE_TOKEN comes in through the environment, so its row must later say both set and
  // fromEnvironment.
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}, {"GITHUB_TOKEN", ""}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  std::vector<std::string> bodies;
  // Calls as the window and keeps each body for the sweep at the end. A call that gets no answer
  // returns a default Answer, so the status check fails instead of an empty result being read.
  auto w = [&](const std::string& method, const std::string& body = "") {
    auto a = kf::call(s.port, method, "/api/secrets", body, "ui");
    bodies.push_back(a ? a->body : std::string());
    return a ? *a : kf::Answer{};
  };

  auto list = w("GET");
  ASSERT_EQ(list.status, 200u) << list.body;
  // Kept in a named value because `rows` and the row pointers below refer into it.
  const json::Value j = list.json();
  const auto& rows = j.find("secrets")->as_array();
  std::vector<std::string> names;
  for (const auto& r : rows) {
    names.push_back(kf::str(r, "name"));
    std::vector<std::string> keys;
    for (const auto& [k, _] : r.as_object()) keys.push_back(k);
    // Compares the whole list of keys, so an added field, which might carry a value, fails here
    // too.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "set", "fingerprint", "fromEnvironment"}));
  }
  // Pins the order as well as the names; a new credential has to be added here in its place.
  EXPECT_EQ(names,
            (std::vector<std::string>{"GEMINI_API_KEY", "DATABASE_URL", "DATABASE_URL_NEXT", "DATABASE_URL_PREVIOUS",
                                      "MACHINE_TOKEN", "GITHUB_TOKEN", "ASANA_TOKEN", "SUPABASE_SYNC_DB_URL",
                                      "R2_ACCOUNT_ID", "R2_BUCKET", "R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY"}));
  const json::Value* machine = row_of(j, "MACHINE_TOKEN");
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->find("set")->as_bool(), true);
  EXPECT_EQ(machine->find("fromEnvironment")->as_bool(), true);
  EXPECT_EQ(kf::str(*machine, "fingerprint").size(), 8u);
  const json::Value* gh = row_of(j, "GITHUB_TOKEN");
  ASSERT_TRUE(gh);
  EXPECT_TRUE(gh->find("fingerprint")->is_null());
  EXPECT_FALSE(gh->find("fromEnvironment")->as_bool());

  // The person at the window stores one.
  auto stored = w("POST", R"({"name":"GITHUB_TOKEN","value":"ghp_x1"})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  // The fingerprint is taken from the answer and put into the expected body, so the rest of the
  // text is compared exactly, field order included.
  const std::string fp = kf::str(stored.json(), "fingerprint");
  EXPECT_EQ(stored.body, R"({"ok":true,"name":"GITHUB_TOKEN","set":true,"fingerprint":")" + fp + R"("})");
  ASSERT_EQ(fp.size(), 8u);
  // The list must show the same fingerprint as the answer to the write.
  EXPECT_EQ(kf::str(*row_of(w("GET").json(), "GITHUB_TOKEN"), "fingerprint"), fp);

  // A tool holding the terminal credential is refused, whatever it calls
  // itself, and nothing changes.
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  // Sent with explicit headers rather than through `w`: the terminal credential together with the
  // window's client name. The refusal must rest on the credential, not on that name.
  auto tool =
      kf::request(s.port, "POST", "/api/secrets", "127.0.0.1", {{"x-rez-token", terminal}, {"x-rez-client", "ui"}},
                  R"({"name":"GITHUB_TOKEN","value":"ghp_y2"})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->status, 403u) << tool->body;
  EXPECT_EQ(kf::str(tool->json(), "error"),
            "storing a machine credential is a human act — do it from the window, or run the equivalent `rez …` "
            "command at a real terminal");
  // An unchanged fingerprint shows that the refused value didn't replace the stored one.
  EXPECT_EQ(kf::str(*row_of(w("GET").json(), "GITHUB_TOKEN"), "fingerprint"), fp);

  // A person's call with a name outside the list gets past the caller check and is refused by the
  // store.
  auto unknown = w("POST", R"({"name":"NOPE","value":"x"})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(kf::str(unknown.json(), "error"), "unknown secret 'NOPE'");

  // An empty value clears it.
  auto cleared = w("POST", R"({"name":"GITHUB_TOKEN","value":""})");
  EXPECT_EQ(cleared.body, R"({"ok":true,"name":"GITHUB_TOKEN","set":false,"fingerprint":null})");

  // Covers the bodies gathered by `w`; the tool's answer was fetched apart from them and has its
  // own check below.
  for (const auto& b : bodies) EXPECT_EQ(b.find("ghp_x1"), std::string::npos) << b;
  EXPECT_EQ(tool->body.find("ghp_y2"), std::string::npos);
  // Stopped before its output and logs are searched, so that lines written during shutdown are
  // covered too.
  s.stop();
  for (const std::string& v : {std::string("ghp_x1"), std::string("ghp_y2")}) {
    EXPECT_EQ(s.k.err().find(v), std::string::npos);
    EXPECT_EQ(s.k.out().find(v), std::string::npos);
    // Searches the logs folder only, so a value kept elsewhere under the home folder doesn't fail
    // the test.
    EXPECT_EQ(files_holding(s.home.dir / "logs", v), std::vector<std::string>{});
  }
}
