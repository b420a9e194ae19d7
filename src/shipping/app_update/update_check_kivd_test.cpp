// The update check through the real kivd, against a loopback install site.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/http_stub.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
using testing::HttpStub;

TEST(UpdateCheckOverHttp, AnswersFromTheSitesListAndRefusesABadOne) {
  std::string body = R"({"version": "v99.0.0", "notes": "big"})";
  // The handler reads body by reference, so each assignment below changes what the site serves
  // while the same daemon runs on; that the answers change with it shows the list is read afresh.
  HttpStub site([&](const HttpStub::Seen&) -> HttpStub::Reply { return {.body = body}; });
  const std::string addr = "http://127.0.0.1:" + std::to_string(site.port());
  Served svc({{"REZ_SITE", addr + "/"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();

  Answer a = svc.call("GET", "/api/app/update-check");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto j = a.json();
  EXPECT_EQ(str(j, "state"), "newer");
  EXPECT_EQ(member(j, "newer"), json::Value(true));
  EXPECT_EQ(str(j, "latest"), "v99.0.0");
  EXPECT_EQ(str(member(j, "install"), "command"), "curl -fsSL " + addr + "/rez-setup.sh | bash");
  EXPECT_EQ(str(j, "notes"), "big");

  // One byte over the 1 MiB limit, so size decides before the blanks could be refused as JSON.
  body = std::string(1048577, ' ');
  Answer big = svc.call("GET", "/api/app/update-check");
  EXPECT_EQ(big.status, 502u) << big.body;
  EXPECT_EQ(str(big.json(), "error"), "the release list is larger than allowed");

  // Well-formed JSON with a word for a version, so it gets as far as the version parser.
  body = R"({"version": "soon"})";
  Answer bad = svc.call("GET", "/api/app/update-check");
  EXPECT_EQ(bad.status, 502u);
  EXPECT_EQ(str(bad.json(), "error"), "the release list names version \"soon\", which is not a version number");
}

TEST(UpdateCheckOverHttp, AnAddressOffThisMachineMustBeHttps) {
  Served svc({{"REZ_SITE", "http://example.test/"}});
  // The daemon comes up healthy with this address, because it is judged when the check is asked
  // for; the refusal comes before any request to the site.
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer a = svc.call("GET", "/api/app/update-check");
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(str(a.json(), "error"), "REZ_SITE \"http://example.test/\" must be https (or http on this machine)");
}

}  // namespace
}  // namespace rez
