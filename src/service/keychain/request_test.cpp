#include "service/keychain/request.hpp"

#include <gtest/gtest.h>

namespace rez::keychain {
namespace {

using Key = std::optional<std::pair<std::string, std::string>>;

TEST(KeychainRequest, EachRequestNamesItsSecretButAProbe) {
  const struct {
    Request request;
    Key want;
  } cases[] = {
      {GetRequest{{"app.mossgate.rez", "session"}}, Key{{"app.mossgate.rez", "session"}}},
      {GetRequest{{"svc", "acct"}, true}, Key{{"svc", "acct"}}},
      {SetRequest{{"vault", "acp/anthropic"}, "sk-not-part-of-the-key"}, Key{{"vault", "acp/anthropic"}}},
      {RemoveRequest{{"", ""}}, Key{{"", ""}}},
      {ProbeRequest{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_key(c.request), c.want) << c.request.index();
}

TEST(KeychainRequest, RequestsRunAgainstAKeychain) {
  Keychain kc(memory_platform());
  const EntryKey key{"app.mossgate.rez", "session"};
  EXPECT_EQ(run(kc, ProbeRequest{})->value_or(""), "yes");
  auto missing = run(kc, GetRequest{key});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto stored = run(kc, SetRequest{key, "tok"});
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  auto read = run(kc, GetRequest{key, true});
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "tok");
  ASSERT_TRUE(run(kc, RemoveRequest{key}));
  EXPECT_FALSE(*run(kc, GetRequest{key, true}));
  // A write the keychain refuses comes back as its failure.
  auto refused = run(kc, SetRequest{key, std::string(1281, 'x')});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace rez::keychain
