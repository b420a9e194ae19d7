// Where a provider's key may go: the provider's own host, or a base setting
// that is https, or http to this machine; any other setting is refused with
// its name rather than ignored.
#include "ai/acp_gateway/keys.hpp"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"

namespace rez::acp_gateway {
namespace {

TEST(AcpKeys, ABaseSettingIsHttpsOrThisMachineAndAnyOtherIsRefused) {
  const ProviderPreset* openai = provider_preset("openai");
  ASSERT_TRUE(openai);
  struct Case {
    std::optional<std::string> setting;
    std::string base;  // what the key's requests go to
    bool refused;
  } cases[] = {
      {std::nullopt, "https://api.openai.com/v1", false},
      {"   ", "https://api.openai.com/v1", false},
      {"https://proxy.example:8443/", "https://proxy.example:8443/v1", false},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/v1", false},
      {"http://[::1]:9", "http://[::1]:9/v1", false},
      {"http://localhost", "http://localhost/v1", false},
      {"http://example.com", "https://api.openai.com/v1", true},
      {"http://127.0.0.1.example.com:80", "https://api.openai.com/v1", true},
      {"https://proxy.example/v2", "https://api.openai.com/v1", true},
      {"https://user@proxy.example", "https://api.openai.com/v1", true},
      {"ftp://proxy.example", "https://api.openai.com/v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    testing::ScopedEnv env("REZ_ACP_OPENAI_BASE", c.setting);
    EXPECT_EQ(api_base(*openai), c.base);
    const auto refusal = base_setting_refusal(*openai);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal)
      EXPECT_EQ(*refusal,
                "REZ_ACP_OPENAI_BASE is not https://host[:port], nor http:// to this machine (127.0.0.1, ::1 or "
                "localhost), so the OpenAI key is not sent there; change or unset it");
  }
}

}  // namespace
}  // namespace rez::acp_gateway
