// The hooks the service lends the graph library: the vault's values by name
// and a real HTTP exchange.
#include "base/env/env.hpp"
#include "kg/kg/graph_hooks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "zid/embed/embed.hpp"

namespace rez::kg {
namespace {

// Follows one secret from the vault through the hook into the header of a real request to a local
// stub.
TEST(KgGraphHooks, SecretsComeFromTheVaultAndRequestsGoOverHttp) {
  rez::testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  // The configuration directory is moved into the temporary folder before the first vault call.
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  // Two entries share one name, the project's stored first, so the read below has to choose
  // between them.
  ASSERT_TRUE(vault::store_entry("kg", "embed-key", "project-value", std::string("p1"), {}));
  ASSERT_TRUE(vault::store_entry("kg", "embed-key", "global-value", std::nullopt, {}));
  install_graph_hooks();
  install_graph_hooks();  // once only; a second call changes nothing
  auto v = embed::read_secret("embed-key");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "global-value");
  auto missing = embed::read_secret("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the vault holds no secret named 'nope'");

  rez::testing::HttpStub stub([](const rez::testing::HttpStub::Seen&) {
    // 0.5 and 0.25 are exact in binary floating point, which lets the vectors be compared for
    // equality below.
    return rez::testing::HttpStub::Reply{200, "application/json", "{\"data\":[{\"embedding\":[0.5,0.25]}]}", "OK"};
  });
  embed::KgSettings s;
  // The third field is the name of the secret, not its value; the hook looks it up.
  s.remote = embed::RemoteEmbedConfig{"http://127.0.0.1:" + std::to_string(stub.port()) + "/v1", "m", "embed-key"};
  auto e = embed::embed_texts_local(s);
  ASSERT_TRUE(e) << e.error().message;
  auto got = (*e)->embed({"x"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<embed::Vector>{{0.5f, 0.25f}}));
  // One request shows that a single text took a single exchange, and its header carries the global
  // value.
  ASSERT_EQ(stub.seen().size(), 1u);
  EXPECT_EQ(stub.seen()[0].target, "/v1/embeddings");
  EXPECT_EQ(stub.seen()[0].header("authorization"), "Bearer global-value");
  embed::reset_for_tests();
}

}  // namespace
}  // namespace rez::kg
