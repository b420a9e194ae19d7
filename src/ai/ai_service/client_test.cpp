// The hosted AI service client's own rules: the address and token sources,
// the on-behalf-of name, path segments, queries, the subject of a sign-in
// token, the .dev.vars line and the budget patch.
#include <gtest/gtest.h>

#include <map>

#include "ai/ai_service/binding.hpp"
#include "ai/ai_service/byok.hpp"
#include "ai/ai_service/client.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/pattern.hpp"

namespace rez::ai_service {
namespace {

// Joins the notes one per line, so a failed count shows what was actually reported.
std::string joined_client(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) out += n + "\n";
  return out;
}

// Stands in for the environment: a name missing from the map reads as unset, so settings of the
// machine running the tests do not reach the code under test. It applies while the ScopedLookup
// made from it lives.
env::Lookup only(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AiServiceClient, AddressTokenAndTheirSources) {
  {
    // Blanks around the address and all three trailing slashes must go. The vault is switched off,
    // so the missing token cannot be filled from an entry on this machine.
    env::ScopedLookup env(only({{"AI_SERVICE_URL", "  http://127.0.0.1:9///  "}, {"REZ_AI_IGNORE_VAULT", "1"}}));
    EXPECT_EQ(base_url(), (std::pair<std::string, std::string>{"http://127.0.0.1:9", "env"}));
    EXPECT_FALSE(service_token());
  }
  {
    // An address of blanks alone counts as unset and yields the default, while the token is
    // trimmed and keeps "env" as its source.
    env::ScopedLookup env(only({{"AI_SERVICE_URL", "   "}, {"AI_SERVICE_TOKEN", " svc "}, {"REZ_AI_IGNORE_VAULT", "1"}}));
    EXPECT_EQ(base_url(), (std::pair<std::string, std::string>{std::string(kDefaultServiceUrl), "default"}));
    ASSERT_TRUE(service_token());
    EXPECT_EQ(service_token()->token, "svc");
    EXPECT_EQ(service_token()->source, "env");
  }
}

TEST(AiServiceClient, OnBehalfOfSegmentsQueriesAndSubjects) {
  AiServiceAccess a;
  {
    // With no subject in the access, the name has to come from the machine token, and asking twice
    // must give the same one.
    env::ScopedLookup env(only({{"MACHINE_TOKEN", "tok-1"}}));
    const std::string one = on_behalf_of(a);
    EXPECT_TRUE(rez::testing::matches(one, "^rez-local:[0-9a-f]{16}$")) << one;
    EXPECT_EQ(on_behalf_of(a), one);
  }
  // A subject takes precedence, so the machine token is no longer needed and the lookup above may
  // already be gone.
  a.subject = "user-7";
  EXPECT_EQ(on_behalf_of(a), "user-7");

  // The slash is encoded so that an id holding one stays a single path segment; "~", ".", "_" and
  // "-" pass unchanged.
  EXPECT_EQ(path_segment("a b/c~d.e_f-g"), "a%20b%2Fc~d.e_f-g");
  // Encoding works on UTF-8 bytes: this one letter is two bytes and gives two escapes.
  EXPECT_EQ(path_segment("é"), "%C3%A9");
  EXPECT_EQ(with_query("/v1/admin/logs", std::nullopt), "/v1/admin/logs");
  EXPECT_EQ(with_query("/v1/admin/logs", ""), "/v1/admin/logs");
  EXPECT_EQ(with_query("/v1/admin/logs", "page=2&perPage=20"), "/v1/admin/logs?page=2&perPage=20");

  // {"sub":"u1"} and {"sub":5} as URL-safe Base64 without padding.
  EXPECT_EQ(subject_of("h.eyJzdWIiOiJ1MSJ9.s"), "u1");
  EXPECT_EQ(subject_of("h.eyJzdWIiOjV9.s"), std::nullopt);
  // "!" is outside the Base64 alphabet, so the payload does not decode.
  EXPECT_EQ(subject_of("h.!!.s"), std::nullopt);
  EXPECT_EQ(subject_of("nodots"), std::nullopt);
}

TEST(AiServiceClient, TheSubjectGoesWithTheIdentity) {
  std::optional<std::string> token = "h.eyJzdWIiOiJ1MSJ9.s";
  // The lambda reads the local token by reference, so each assignment below acts as a sign-in or
  // sign-out at the next resolve_access.
  set_identity_source([&] { return token; });
  env::ScopedLookup env(only({{"MACHINE_TOKEN", "tok-1"}, {"AI_SERVICE_TOKEN", "svc"}, {"REZ_AI_IGNORE_VAULT", "1"}}));
  AiServiceAccess signed_in = resolve_access();
  EXPECT_EQ(signed_in.identity_token, token);
  EXPECT_EQ(signed_in.subject, "u1");
  token.reset();  // signed out
  AiServiceAccess after = resolve_access();
  EXPECT_FALSE(after.identity_token);
  EXPECT_FALSE(after.subject);
  EXPECT_TRUE(on_behalf_of(after).starts_with("rez-local:"));
  token = "h.!!.s";  // another identity whose subject does not read
  EXPECT_FALSE(resolve_access().subject);
  // The source is process-wide and refers to a local of this test, so it must be cleared before
  // the test returns.
  set_identity_source({});
}

TEST(AiServiceBinding, DevVarsLineAndBudgetPatch) {
  // The old key line is replaced where it stands, not doubled, and CRLF becomes LF throughout.
  EXPECT_EQ(dev_vars_with_key("A=1\r\nMOSSGATE_AI_SECRET_KEY=old\r\n", "sk"), "A=1\nMOSSGATE_AI_SECRET_KEY=sk\n");
  // A last line without a line end gets one first; otherwise the key would run on from "A=1".
  EXPECT_EQ(dev_vars_with_key("A=1", "sk"), "A=1\nMOSSGATE_AI_SECRET_KEY=sk\n");
  EXPECT_EQ(dev_vars_with_key("", "sk"), "MOSSGATE_AI_SECRET_KEY=sk\n");
  AiBudgetPatch b;
  // The patch tells three states apart: a cleared member is written as null, a set one as its
  // value, and an untouched one is left out, so an empty patch gives "{}".
  b.monthly_usd.set_clear();
  b.per_user_daily_usd.set(2.5);
  EXPECT_EQ(json::write(budget_patch_json(b)), R"({"monthlyUsd":null,"perUserDailyUsd":2.5})");
  EXPECT_EQ(json::write(budget_patch_json(AiBudgetPatch{})), "{}");
}

// A new tenant's id, publishable key and the service's address go into
// the files the project's template binds, member by member; a file that
// cannot be bound is named in a note and left exactly as it was.
TEST(AiServiceBinding, TemplateFilesTakeTheTenantTheirTokensName) {
  testing::TempDir dir;
  const auto repo = dir / "repo";
  // Starts with a member of its own and an old tenant id, to show that the first is kept and the
  // second replaced.
  testing::write_file(repo / "public/mossgate-ai.json", R"({"name":"site","tenantId":"old"})");
  testing::write_file(repo / "config/only-key.json", R"({})");
  testing::write_file(repo / "list.json", "[1,2]");
  testing::write_file(repo / "broken.json", "{not json");
  // This is a well-formed object, so only the check on its location can keep it from being
  // rewritten. It is reached below in three ways: through "..", by absolute path and through a
  // link.
  testing::write_file(dir / "outside.json", R"({"keep":true})");
  std::filesystem::create_directories(repo / "links");
  std::filesystem::create_symlink(dir / "outside.json", repo / "links/out.json");
  const std::vector<TemplateToken> tokens = {
      {"{{APP_KEY}}", "public/mossgate-ai.json", "appKey", ""},
      {"{{TENANT}}", "public/mossgate-ai.json", "tenantId", ""},
      {"{{TENANT}}", "public/mossgate-ai.json", "tenantId", "the same member twice"},
      {"{{KEY}}", "config/only-key.json", "appKey", ""},
      {"{{NAME}}", "config/other.json", "name", "no binding: another field"},
      {"{{TENANT}}", "missing.json", "tenantId", ""},
      {"{{TENANT}}", "list.json", "tenantId", ""},
      {"{{TENANT}}", "broken.json", "tenantId", ""},
      {"{{TENANT}}", "../outside.json", "tenantId", ""},
      {"{{TENANT}}", (dir / "outside.json").string(), "tenantId", ""},
      {"{{TENANT}}", "links/out.json", "tenantId", ""},
  };
  // The publishable key is empty on purpose: it must still be written, as an empty string.
  const auto notes = bind_template_files(repo, tokens, "ten_1", "", "https://ai.example");
  // "tenantId" keeps its old place although the "appKey" token comes first in the list; new
  // members go to the end. "baseUrl" is written without any token naming it.
  EXPECT_EQ(testing::read_file(repo / "public/mossgate-ai.json"),
            "{\n  \"name\": \"site\",\n  \"tenantId\": \"ten_1\",\n  \"appKey\": \"\",\n  \"baseUrl\": "
            "\"https://ai.example\"\n}\n");
  // No token names "tenantId" for this file, so none is added.
  EXPECT_EQ(testing::read_file(repo / "config/only-key.json"),
            "{\n  \"appKey\": \"\",\n  \"baseUrl\": \"https://ai.example\"\n}\n");
  // A token for another field neither creates its file nor earns a note: config/other.json is
  // absent from the expected list too.
  EXPECT_FALSE(std::filesystem::exists(repo / "config/other.json"));
  EXPECT_FALSE(std::filesystem::exists(repo / "missing.json"));
  EXPECT_EQ(testing::read_file(repo / "list.json"), "[1,2]");
  EXPECT_EQ(testing::read_file(repo / "broken.json"), "{not json");
  EXPECT_EQ(testing::read_file(dir / "outside.json"), R"({"keep":true})");
  struct Expected {
    std::string file, says;
  };
  // In the order of file names: every file that was not bound, once.
  const std::vector<Expected> expected = {
      {"../outside.json", "outside this project's repo, skipped"},
      {(dir / "outside.json").string(), "outside this project's repo, skipped"},
      {"broken.json", "it does not hold a JSON object; it was left as it is"},
      {"links/out.json", "outside this project's repo, skipped"},
      {"list.json", "it does not hold a JSON object; it was left as it is"},
      {"missing.json", "not found in this project's repo, skipped"},
  };
  // Stops the test on a wrong count, since the loop below indexes both lists together. The order
  // is by character: "." sorts before "/", and both before letters, so "../outside.json" comes
  // first, then the absolute path, then "broken.json".
  ASSERT_EQ(notes.size(), expected.size()) << joined_client(notes);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(notes[i].starts_with(expected[i].file + ": ")) << notes[i];
    EXPECT_NE(notes[i].find(expected[i].says), std::string::npos) << notes[i];
  }
}

// A mint the service refuses (no token here) is one note; the template's
// files are bound all the same, and .dev.vars is left as it was.
TEST(AiServiceBinding, ARefusedMintStillBindsTheTemplateFiles) {
  testing::TempDir dir;
  const auto repo = dir / "repo";
  testing::write_file(repo / ".dev.vars", "A=1\r\n");
  testing::write_file(repo / "public/ai.json", "{}");
  // Holds neither an identity nor a service token, so request refuses with 412 before it opens a
  // connection. The address is not the built-in one, so the active gateway plays no part.
  AiServiceAccess access;
  access.base_url = "http://127.0.0.1:9";
  const auto notes = mint_secret_app_key("p1", repo.string(), access, "ten_1", "pk_1",
                                         {{"{{T}}", "public/ai.json", "tenantId", ""}, {"{{K}}", "public/ai.json", "appKey", ""}});
  ASSERT_EQ(notes.size(), 1u) << joined_client(notes);
  // The brace shows that the note quotes the refusal's JSON body after the sentence.
  EXPECT_TRUE(notes[0].starts_with("could not mint a secret app key: {")) << notes[0];
  // The address written to the file is the one in the access, so the project talks to the service
  // its tenant was made on.
  EXPECT_EQ(testing::read_file(repo / "public/ai.json"),
            "{\n  \"tenantId\": \"ten_1\",\n  \"appKey\": \"pk_1\",\n  \"baseUrl\": \"http://127.0.0.1:9\"\n}\n");
  // The CRLF is the telling part: setting the key line would have turned it into LF, so its
  // survival shows that the file was not rewritten.
  EXPECT_EQ(testing::read_file(repo / ".dev.vars"), "A=1\r\n");
  // Without a repository folder nothing is asked and nothing written.
  EXPECT_TRUE(mint_secret_app_key("p1", std::nullopt, access, "ten_1", "pk_1", {}).empty());
}

}  // namespace
}  // namespace rez::ai_service
