// A sign-in callback of a second start reaches the handler once, whichever
// of the two deliveries of that start carries it.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "lib/desktop/callback_links.hpp"

namespace {

using rez::desktop::CallbackLinks;
namespace json = rez::json;

json::Value list(std::string_view text) { return *json::parse(text); }

TEST(CallbackLinks, EachStartsCallbackReachesTheHandlerOnce) {
  const std::string cb = "app.mossgate.rez://auth/callback?code=abc&state=xyz";
  const std::string cb2 = "app.mossgate.rez://auth/callback?code=def&state=uvw";
  const std::string args = R"(["/usr/bin/rez_zevireru",")" + cb + R"("])";
  CallbackLinks links;

  // Both deliveries of one start: the URL goes once, from the first.
  EXPECT_EQ(links.on_new_urls(list(R"([")" + cb + R"("])")), std::vector<std::string>{cb});
  EXPECT_EQ(links.on_received(list(args)), std::nullopt);
  // The next start with the same URL, delivered only as arguments, goes through.
  EXPECT_EQ(links.on_received(list(args)), cb);
  // A start whose URL list held another link still hands its own callback.
  EXPECT_EQ(links.on_new_urls(list(R"(["app.mossgate.rez://open/p1"])")).size(), 1u);
  EXPECT_EQ(links.on_received(list(R"(["/x",")" + cb2 + R"("])")), cb2);

  struct Case {
    std::string payload;
    std::optional<std::string> want;
  } cases[] = {
      {R"(["/x","app.mossgate.rez://auth/callbac"])", std::nullopt},         // 31 characters
      {R"(["/x","app.mossgate.rez://auth/callback"])", "app.mossgate.rez://auth/callback"},
      {R"(["/x","--flag","https://app.mossgate.rez://auth/callback?x"])", std::nullopt},
      {R"(["/x",")" + cb + R"(",")" + cb2 + R"("])", cb},                        // only the first
      {R"({"args":[")" + cb + R"("]})", std::nullopt},
      {R"(["/x",1,")" + cb + R"("])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(links.on_received(list(c.payload)), c.want) << c.payload;
  EXPECT_TRUE(links.on_new_urls(list(R"("not a list")")).empty());
  EXPECT_TRUE(links.on_new_urls(list(R"(["a",2])")).empty());
}

}  // namespace
