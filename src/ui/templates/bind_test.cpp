// Binding a project's backends: the answer checks and the guarded
// environment names, the env-file value forms, and the apply into a real
// folder with its env files, .gitignore, vault entries and re-binds.
#include "ui/templates/bind.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "repo/targets_file/file.hpp"
#include "secrets/vault/local_file.hpp"
#include "ui/templates/project_side.hpp"

namespace rez::templates {
namespace {

namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::TempDir;
using rez::testing::write_file;

// Reads the JSON with the spec's own record, so a fixture is spelled as in template.json and a
// field it leaves out, such as env, takes the record's default.
BindingSpec spec_of(const std::string& json) {
  auto v = json::parse(json);
  EXPECT_TRUE(v) << json;
  auto s = json::from_value<BindingSpec>(*v);
  EXPECT_TRUE(s) << json;
  return *s;
}

// Built from JSON so that a case can leave a field out altogether; an absent environment and a
// named one lead to different outcomes below.
BindingAnswer answer_of(const std::string& json) {
  auto v = json::parse(json);
  EXPECT_TRUE(v) << json;
  auto a = json::from_value<BindingAnswer>(*v);
  EXPECT_TRUE(a) << json;
  return *a;
}

// Both modes write to .env.local and share VITE_CONVEX_URL, so a change of mode must overwrite
// that variable but drop CONVEX_SELF_HOSTED_URL, which only the local mode has. Each mode also
// lists its key in vaultOnly: the key is named in vars like the rest, yet its value belongs in the
// vault and not in the file.
const char* kConvex =
    R"({"id":"convex","label":"Convex","summary":"s","modes":["local","cloud"],"environments":["local","dev"],)"
    R"("env":{"local":{"file":".env.local","vars":{"VITE_CONVEX_URL":"${url}","CONVEX_SELF_HOSTED_URL":"${url}",)"
    R"("CONVEX_SELF_HOSTED_ADMIN_KEY":"${adminKey}"},"vaultOnly":["CONVEX_SELF_HOSTED_ADMIN_KEY"]},)"
    R"("cloud":{"file":".env.local","vars":{"VITE_CONVEX_URL":"${url}","CONVEX_SITE_URL":"${siteUrl}",)"
    R"("CONVEX_DEPLOY_KEY":"${deployKey}"},"vaultOnly":["CONVEX_DEPLOY_KEY"]}}})";

TEST(TemplateBind, GuardedNamesAndAnswerChecks) {
  // The guard ignores case and surrounding spaces, and takes in a suffixed name such as "prod-eu".
  for (const char* name : {"Production", " prod-eu ", " LIVE ", "prd", "prod"})
    EXPECT_TRUE(targets::is_production_name(name)) << name;
  // "pro" shows that the mere beginning of a guarded name is not enough, and an empty name is not
  // guarded either.
  for (const char* name : {"preview", "pro", "dev", ""}) EXPECT_FALSE(targets::is_production_name(name)) << name;
  for (const char* name : {"preview", "dev", "staging"}) EXPECT_TRUE(is_staging_env(name)) << name;
  // "local" is not guarded and still is no staging environment, so is_staging_env is more than the
  // negation of is_production_name.
  for (const char* name : {"local", "prod", " Production "}) EXPECT_FALSE(is_staging_env(name)) << name;

  const BindingSpec convex = spec_of(kConvex);
  // Some answers break more than one rule, and the expected sentence fixes which check speaks
  // first. " Production " is also badly formed and not in the list, but the guarded-name refusal
  // wins and quotes it trimmed. " PROD:abc|123 " is likewise recognised through its spaces and
  // capitals. A local answer may leave the environment out, while a cloud answer must name one.
  struct Case {
    const char* answer;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {R"({"id":"convex","mode":"cloud","environment":"dev"})", ""},
      {R"({"id":"convex","mode":"local"})", ""},
      {R"({"id":"convex","mode":"cloud","environment":" Production "})",
       "binding 'convex': 'Production' is a guarded environment — REZ does not write a production deployment's address "
       "or key into a project's env file; give the build its own values from where you deploy it"},
      {R"({"id":"convex","mode":"cloud","environment":"Dev"})",
       "binding 'convex': the environment is not a name (a lowercase letter, then lowercase letters, digits or '-', 16 "
       "characters at most)"},
      {R"({"id":"convex","mode":"cloud","environment":"qa"})",
       "binding 'convex': 'qa' is not one of its environments (local, dev)"},
      {R"({"id":"convex","mode":"local","environment":"dev"})",
       "binding 'convex': mode 'local' is the environment 'local', not 'dev'"},
      {R"({"id":"convex","mode":"cloud","environment":"local"})",
       "binding 'convex': 'local' is the environment of mode 'local', not of 'cloud'"},
      {R"({"id":"convex","mode":"cloud"})",
       "binding 'convex': name the environment this cloud answer is for (local, dev); REZ cannot tell a production "
       "project from a development one by its address"},
      {R"({"id":"convex","mode":"cloud","environment":"dev","deployKey":" PROD:abc|123 "})",
       "binding 'convex': that deployKey is for a production deployment — REZ never writes one into a project; use the "
       "development deployment's key"},
      {R"({"id":"convex","mode":"cloud","environment":"dev","anonKey":"sb_secret_abc"})",
       "binding 'convex': the value given as anonKey is a service-role (secret) key — that key bypasses the backend's "
       "access rules and is never written into a project's env file; give the publishable (anon) key"},
      {R"({"id":"convex","mode":"cloud","environment":"dev","projectRef":"Abc"})",
       "binding 'convex': the project reference is not a plain name (lowercase letters, digits and '-', 64 characters "
       "at most)"},
  };
  // An accepted answer yields no sentence. The "(accepted)" fallback makes a missing refusal show
  // up as a plain text mismatch.
  for (const auto& c : cases) {
    auto why = check_binding_answer(convex, answer_of(c.answer));
    if (*c.refusal == 0) EXPECT_FALSE(why) << c.answer << ": " << why.value_or("");
    else EXPECT_EQ(why.value_or("(accepted)"), c.refusal) << c.answer;
  }
  // A spec without environments has no list to quote, so a named environment is refused with a
  // sentence of its own.
  EXPECT_EQ(check_binding_answer(spec_of(R"({"id":"s","label":"S","summary":"s","modes":["cloud"]})"),
                                 answer_of(R"({"id":"s","mode":"cloud","environment":"dev"})")),
            "binding 's' names no environments, so 'dev' is not one of them");
}

TEST(TemplateBind, EnvValueForms) {
  // Plain values stay bare, while a space, a quote, an empty value, "x?y=1" or a non-ASCII letter
  // brings single quotes. Nothing can be escaped inside single quotes in a shell, so it's is
  // written by closing the quotes, adding an escaped quote and opening them again: 'it'\''s'.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:3210/api", "http://127.0.0.1:3210/api"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"x?y=1", "'x?y=1'"},
      {"caf\u00e9", "'caf\u00e9'"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(quote_env_value("V", in).value(), out) << in;
  // A line break is an error instead of a quoted form. The sentence names the variable but does
  // not repeat the value, which may be a key.
  EXPECT_EQ(quote_env_value("V", "a\nb").error().message,
            "the value for 'V' contains a line break, which no env file can carry — strip it before binding");
}

TEST(TemplateBind, ApplyWritesFilesIgnoresThemAndMovesKeysToTheVault) {
  TempDir home, repo;
  // Both variables have to be set before the first apply, because that call stores a key: the
  // config folder then lies in the temporary home and the keychain is kept in memory.
  rez::testing::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  rez::testing::ScopedEnv keychain("REZ_KEYCHAIN", std::string("memory"));
  // The second spec covers what the first does not: the json format, a file in a subfolder, and
  // PORT, whose value has no placeholder and so is written without anything from the answer.
  const std::vector<BindingSpec> specs{
      spec_of(kConvex),
      spec_of(R"({"id":"supabase","label":"Supabase","summary":"s","modes":["cloud"],"environments":["dev"],)"
              R"("env":{"cloud":{"file":"app/.env.json","format":"json","vars":{"SUPABASE_URL":"${url}",)"
              R"("SUPABASE_ANON_KEY":"${anonKey}","PORT":"8080"}}}})")};
  // An existing env file: an export line, a later repeat, carriage returns.
  write_file(repo.path() / ".env.local", "export VITE_CONVEX_URL=old\r\nOTHER=1\r\nVITE_CONVEX_URL=later\r\n");
  // The file has no final line break, so the apply must end this line before adding its own;
  // otherwise the first entry would run together as "node_modules.env.local".
  write_file(repo.path() / ".gitignore", "node_modules");
  // KEEP belongs to no spec and is a boolean, so it shows that foreign members survive with their
  // type, while SUPABASE_URL is replaced.
  write_file(repo.path() / "app" / ".env.json", R"({"KEEP":true,"SUPABASE_URL":"x"})");

  std::vector<std::string> warnings;
  // No bindings are recorded yet, so nothing counts as stale in this first apply.
  auto first = apply_bindings(
      "shop", repo.path(), specs,
      {answer_of(R"({"id":"convex","mode":"local","url":"http://127.0.0.1:3210","adminKey":"convex-self-hosted|k1"})"),
       answer_of(R"({"id":"supabase","mode":"cloud","environment":"dev","url":"https://abc.supabase.co","anonKey":"sb_publishable_x"})")},
      {}, warnings);
  ASSERT_TRUE(first) << first.error().message;
  // The first VITE_CONVEX_URL line is rewritten where it stands and loses its export, the later
  // repeat and OTHER are kept, and line ends become plain newlines. The variable that was not
  // there yet goes to the end. The admin key does not appear, being vault-only.
  EXPECT_EQ(read_file(repo.path() / ".env.local"),
            "VITE_CONVEX_URL=http://127.0.0.1:3210\nOTHER=1\nVITE_CONVEX_URL=later\n"
            "CONVEX_SELF_HOSTED_URL=http://127.0.0.1:3210\n");
  EXPECT_EQ(read_file(repo.path() / ".gitignore"), "node_modules\n.env.local\napp/.env.json\n");
  auto doc = json::parse(read_file(repo.path() / "app" / ".env.json"));
  ASSERT_TRUE(doc);
  // Members already present keep their place, so SUPABASE_URL stays second; new ones follow in
  // name order, PORT before SUPABASE_ANON_KEY.
  EXPECT_EQ(json::write(*doc),
            R"({"KEEP":true,"SUPABASE_URL":"https://abc.supabase.co","PORT":"8080","SUPABASE_ANON_KEY":"sb_publishable_x"})");
  // The report carries sorted names and no values, and leaves out the vault-only key because it
  // was not written to the file.
  EXPECT_EQ(json::write(json::Value(first->written)),
            R"([{"file":".env.local","vars":["CONVEX_SELF_HOSTED_URL","VITE_CONVEX_URL"]},{"file":"app/.env.json","vars":["PORT","SUPABASE_ANON_KEY","SUPABASE_URL"]}])");
  ASSERT_EQ(first->bindings.size(), 2u);
  EXPECT_EQ(first->bindings[0].environment, "local");
  // The project's record refers to the key by its lower-cased vault name; the value itself is not
  // in this list.
  EXPECT_EQ(first->bindings[0].secret_refs, (std::vector<std::string>{"convex_self_hosted_admin_key"}));
  // Holds for an absent url as well as for a filled one; only a recorded empty string would fail.
  EXPECT_FALSE(first->bindings[0].url && first->bindings[0].url->empty());
  EXPECT_TRUE(vault::find_entry(std::string("shop"), "convex", "convex_self_hosted_admin_key"));
  // The streamed operands are evaluated only when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(warnings.empty()) << warnings.front() << (warnings.size() > 1 ? warnings[1] : "");

  // Again to cloud: the local-only variable goes, the stale vault key too,
  // and a variable without its value is not written.
  warnings.clear();
  // The bindings of the first apply go in as the current ones, which is how the previous 'local'
  // mode becomes known. Supabase is left unanswered although it was bound before.
  auto second = apply_bindings(
      "shop", repo.path(), specs,
      {answer_of(R"({"id":"convex","mode":"cloud","environment":"dev","url":"https://c.convex.cloud","deployKey":"dev:k2"})")},
      first->bindings, warnings);
  ASSERT_TRUE(second) << second.error().message;
  // The shared VITE_CONVEX_URL is overwritten in place and the local-only line is gone, while
  // OTHER and the repeat are untouched. The deploy key stays out of the file.
  EXPECT_EQ(read_file(repo.path() / ".env.local"), "VITE_CONVEX_URL=https://c.convex.cloud\nOTHER=1\nVITE_CONVEX_URL=later\n");
  EXPECT_FALSE(vault::find_entry(std::string("shop"), "convex", "convex_self_hosted_admin_key"));
  EXPECT_TRUE(vault::find_entry(std::string("shop"), "convex", "convex_deploy_key"));
  // The count is asserted before the list is indexed. The order is part of the expectation too:
  // what was dropped, what had no value, then the spec without an answer.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "binding 'convex': dropped CONVEX_SELF_HOSTED_URL from .env.local — it belonged to the previous 'local' mode");
  EXPECT_EQ(warnings[1], "binding 'convex': CONVEX_SITE_URL was not written — no value for ${siteUrl}");
  EXPECT_EQ(warnings[2], "binding 'supabase' (Supabase) was not answered — nothing was written for it; bind it later "
                         "from the project's Connect panel");
  // A second apply adds no duplicate lines, and the entry of the unanswered supabase binding
  // stays.
  EXPECT_EQ(read_file(repo.path() / ".gitignore"), "node_modules\n.env.local\napp/.env.json\n");

  // Refusals before anything is written.
  const std::string before = read_file(repo.path() / ".env.local");
  // 'live' is not among the spec's environments either, yet the guarded-name sentence is the one
  // expected, as in the single-answer check.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"id":"nope","mode":"cloud"})", "'nope' is not a binding on this template. Bindings: convex, supabase"},
      {R"({"id":"convex","mode":"edge"})", "'edge' is not a mode binding 'convex' offers. Allowed: local, cloud"},
      {R"({"id":"convex","mode":"cloud","environment":"dev","url":"ftp://x"})",
       "binding 'convex' url 'ftp://x' must be an http(s) URL"},
      {R"({"id":"convex","mode":"cloud","environment":"live","url":"https://x"})",
       "binding 'convex': 'live' is a guarded environment — REZ does not write a production deployment's address or "
       "key into a project's env file; give the build its own values from where you deploy it"},
  };
  for (auto [body, sentence] : refusals) {
    std::vector<std::string> w;
    // Each case gets the bindings of the second apply as current, so it is refused as a re-bind of
    // a project that already has files on disk.
    auto r = apply_bindings("shop", repo.path(), specs, {answer_of(body)}, second->bindings, w);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, sentence);
  }
  EXPECT_EQ(read_file(repo.path() / ".env.local"), before);
}

// A local answer is bound only to a deployment that is ready: the probe's
// state decides, the key sent is the admin key else the anon key, and the
// first answer that is not ready refuses with its reason.
TEST(TemplateBind, LocalAnswersWaitForAReadyDeployment) {
  const std::vector<BindingSpec> specs{spec_of(kConvex)};
  // The fake probe ignores the service and lets the key choose the state, so each case picks its
  // deployment through the key it sends. The last member is the verdict on the key: accepted,
  // refused, or unknown when it is absent.
  set_local_probe_source([](std::string_view, const std::optional<std::string>& key) {
    const std::string k = key.value_or("");
    if (k == "running") return LocalProbe{"managed-running", "", std::nullopt, std::nullopt};
    if (k == "good") return LocalProbe{"unmanaged", "an instance answers", "http://127.0.0.1:3210", true};
    if (k == "bad") return LocalProbe{"unmanaged", "an instance answers", "http://127.0.0.1:3210", false};
    // Without an address the refusal has to read well too, so the "at ..." part is left out of the
    // sentence.
    if (k == "bad-nowhere") return LocalProbe{"unmanaged", "an instance answers", std::nullopt, false};
    if (k.empty()) return LocalProbe{"unmanaged", "a Convex nobody here manages answers", std::nullopt, std::nullopt};
    return LocalProbe{"absent", "Convex is not installed", std::nullopt, std::nullopt};
  });
  const std::string tail = ". Start it from the binding step (or Services) and try again — nothing was written";
  // "good" sent as anonKey proves the fallback from the admin key. The cloud answer carries no
  // key, which would refuse a local one, so its acceptance shows that cloud answers do not wait
  // for the probe. An answer whose id has no spec is passed over.
  struct Case {
    const char* answer;
    std::string refusal;  // empty: ready
  } cases[] = {
      {R"({"id":"convex","mode":"local","adminKey":"running"})", ""},
      {R"({"id":"convex","mode":"local","adminKey":"good"})", ""},
      {R"({"id":"convex","mode":"local","anonKey":"good"})", ""},
      {R"({"id":"convex","mode":"cloud"})", ""},
      {R"({"id":"other","mode":"local"})", ""},
      {R"({"id":"convex","mode":"local","adminKey":"bad"})",
       "'convex' (Convex) is not ready to be bound: the 'convex' instance answering at http://127.0.0.1:3210 refuses "
       "that admin key" + tail},
      {R"({"id":"convex","mode":"local","adminKey":"bad-nowhere"})",
       "'convex' (Convex) is not ready to be bound: the 'convex' instance answering refuses that admin key" + tail},
      {R"({"id":"convex","mode":"local"})",
       "'convex' (Convex) is not ready to be bound: a Convex nobody here manages answers — bind it with the admin key "
       "of the instance that is answering (a service with no admin key, Supabase, takes its publishable key)" + tail},
      {R"({"id":"convex","mode":"local","adminKey":"x"})",
       "'convex' (Convex) is not ready to be bound: Convex is not installed" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_local_bindings_ready(specs, {answer_of(c.answer)}).value_or(""), c.refusal) << c.answer;
  // The source is set through a free function and outlives this test, so it is cleared here. The
  // same "x" answer that was refused as not installed then passes: without a source, local answers
  // are not held back.
  set_local_probe_source(nullptr);
  EXPECT_EQ(check_local_bindings_ready(specs, {answer_of(R"({"id":"convex","mode":"local","adminKey":"x"})")}),
            std::nullopt);
}

}  // namespace
}  // namespace rez::templates
