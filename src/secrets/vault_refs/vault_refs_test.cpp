// Vault references: the grammar and its sentences, the environment names
// and their collisions, expansion and the collection of one server.
#include <gtest/gtest.h>

#include "secrets/vault_refs/vault_refs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include "base/env/env.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "hosted_sign_in.hpp"
#include "service/logs/logs.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace vr = rez::vault_refs;

namespace {

// Each row is parsed and either its path and field or its whole refusal sentence is compared, so
// rewording a sentence in parse means changing it here as well. The rows leave out "vault:",
// because parse takes the text after it, while the sentences put it back.
TEST(VaultRefs, Grammar) {
  // Starts with the closing quote, so a row gives only the opening quote and the reference in
  // front of it.
  const std::string not_ref_tail =
      "' is not a vault reference \u2014 expected vault:global/<service>/<name>, vault:projects/<id>/<service>/<name>, "
      "vault:machine/<role>/agent/<name> or vault:test/<service>/<name>";
  // In a refused row path and field are both null, and only the sentence is compared.
  struct Case {
    const char* ref;
    const char* path;  // null: refused with `sentence`
    const char* field;
    std::string sentence;
  } cases[] = {
      {"rez/global/openai/api_key", "global/openai/api_key", "value", ""},
      {"global/openai/api/key", "global/openai/api/key", "value", ""},
      {"projects/p1/db/url#user", "projects/p1/db/url", "user", ""},
      {"machine/dev/agent/gh", "machine/dev/agent/gh", "value", ""},
      {"global/x/y#api.key-2_b", "global/x/y", "api.key-2_b", ""},
      {"global/n8n/agent_api_key", "global/n8n/agent_api_key", "value", ""},
      {"global/openai", nullptr, nullptr, "'vault:global/openai" + not_ref_tail},
      {"nope/a/b", nullptr, nullptr, "'vault:nope/a/b" + not_ref_tail},
      {"machine/dev/api/key", nullptr, nullptr,
       "'vault:machine/dev/api/key' is not an agent-usable path \u2014 a machine reference is "
       "vault:machine/<role>/agent/<name>"},
      {"machine/dev/agent", nullptr, nullptr, "'vault:machine/dev/agent" + not_ref_tail},
      {"global/a$b/c", nullptr, nullptr, "'vault:global/a$b/c" + not_ref_tail},
      {"global/a b/c", nullptr, nullptr, "'vault:global/a b/c" + not_ref_tail},
      {"global//c/d", nullptr, nullptr, "'vault:global//c/d" + not_ref_tail},
      {"global/../c", nullptr, nullptr, "'vault:global/../c" + not_ref_tail},
      {"global/n8n/api_key", nullptr, nullptr,
       "'vault:global/n8n/api_key' is REZ's own full key \u2014 it is never put in an agent's environment; use the "
       "agents' narrower one (global/n8n/agent_api_key)"},
      {"global/x/y#", nullptr, nullptr, "'vault:global/x/y#' names a field that is not letters, digits, '_', '-' or '.'"},
      {"global/x/y#a b", nullptr, nullptr,
       "'vault:global/x/y#a b' names a field that is not letters, digits, '_', '-' or '.'"},
  };
  for (const auto& c : cases) {
    // The assertions on r come before it is dereferenced: a row that parses when it should not, or
    // the reverse, ends the test there instead of reading the wrong side of the result.
    auto r = vr::parse(c.ref);
    if (c.path) {
      ASSERT_TRUE(r) << c.ref << ": " << r.error().message;
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->field, c.field);
    } else {
      ASSERT_FALSE(r) << c.ref;
      EXPECT_EQ(r.error().message, c.sentence);
    }
  }
}

// Flattening a path into a variable name loses information, since "/", "-" and "_" all become "_".
// Two references can therefore want one variable, and register_ref has to tell that from the same
// reference coming twice.
TEST(VaultRefs, NamesCollisionsAndExpansion) {
  // The field "value" adds nothing to the name, while the field "user" in the next check appends
  // "_USER".
  EXPECT_EQ(vr::env_name({"global/openai/api_key", "value"}), "REZ_VAULT_GLOBAL_OPENAI_API_KEY");
  EXPECT_EQ(vr::env_name({"projects/p1/db/url", "user"}), "REZ_VAULT_PROJECTS_P1_DB_URL_USER");
  vr::NameMap names;
  ASSERT_TRUE(vr::register_ref(names, {"global/a/b", "value"}));
  // Writing out "#value" gives the same path and field as leaving it off, so this is a repeat of
  // the reference above and is accepted.
  ASSERT_TRUE(vr::register_ref(names, *vr::parse("global/a/b#value")));
  ASSERT_TRUE(vr::register_ref(names, {"global/a-b/c", "value"}));
  // "a-b" and "a_b" both flatten to A_B, so this reference wants the variable the one above
  // already holds. The sentence names the registered reference first and the refused one second.
  auto clash = vr::register_ref(names, {"global/a_b/c", "value"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message,
            "vault:global/a-b/c and vault:global/a_b/c both map to ${REZ_VAULT_GLOBAL_A_B_C} \u2014 rename one of the "
            "entries");

  // A fresh map, so that the size checked further down counts only what expand registers.
  vr::NameMap m;
  // The leading "rez/" is dropped before the name is made, so it leaves no trace in the variable.
  EXPECT_EQ(*vr::expand("vault:rez/global/x/y", m), "${REZ_VAULT_GLOBAL_X_Y:-}");
  EXPECT_EQ(*vr::expand("Bearer ${vault:global/dodezidov/tenant_api_key} tail", m),
            "Bearer ${REZ_VAULT_GLOBAL_DODEZIDOV_TENANT_API_KEY:-} tail");
  EXPECT_EQ(*vr::expand("plain", m), "plain");
  // The sentence quotes the whole value, with the text before the reference, and not just the
  // piece that lacks its "}".
  auto open = vr::expand("x ${vault:global/a/b", m);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "'x ${vault:global/a/b' has an unterminated ${vault:\u2026} reference");
  // One entry from the whole-value reference and one from the Bearer text; the plain value and the
  // unterminated one add none.
  EXPECT_EQ(m.size(), 2u);

  auto all = vr::collect_server("dodezidov", {{"Authorization", "Bearer ${vault:global/dodezidov/tenant_api_key}"}},
                                {{"TOKEN", "vault:test/svc/tok"}});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 2u);
  // The refusal carries the server and the key in front, "s1: A: ", so that the faulty setting can
  // be found. A rfind from position 0 that yields 0 means "begins with", which leaves the long
  // list of expected forms out of the comparison.
  auto bad = vr::collect_server("s1", {{"A", "${vault:global/openai}"}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("s1: A: 'vault:global/openai' is not a vault reference", 0), 0u);
}

// Which whole values are references, and the references of a seat's
// selected servers gathered into one map.
TEST(VaultRefs, ScopesWholeValuesAndTheServersOfASeat) {
  // Only the first segment decides the scope: "projects" alone gets its scope and the minimum of
  // 4, although it has a single segment itself. The match is exact, so neither "Global" nor
  // "globalx" counts as "global".
  struct ScopeCase {
    const char* text;
    const char* scope;  // null: none
    std::size_t least;
  } scopes[] = {{"global/a/b", "global", 3},   {"projects", "projects", 4}, {"machine/x", "machine", 4},
                {"test/s/n", "test", 3},       {"Global/a/b", nullptr, 0},  {"globalx/a", nullptr, 0},
                {"", nullptr, 0},              {"unknown/a/b", nullptr, 0}};
  for (const auto& c : scopes) {
    const auto got = vr::scope_of(c.text);
    ASSERT_EQ(got.has_value(), c.scope != nullptr) << c.text;
    if (got) {
      EXPECT_EQ(got->name, c.scope);
      EXPECT_EQ(got->min_segments, c.least);
    }
  }

  // A bare "vault:" value is a reference only as a whole and with a known scope. With " tail"
  // behind it, or with the scope "unknown", it passes through unchanged; "vault:global" has a
  // known scope but too few segments, so it is refused rather than passed on as text.
  struct ExpandCase {
    const char* value;
    const char* out;  // null: refused, `error` begins the sentence
    const char* error;
  } values[] = {
      {"vault:global/github/token", "${REZ_VAULT_GLOBAL_GITHUB_TOKEN:-}", ""},
      {"vault:global/github/token tail", "vault:global/github/token tail", ""},
      {"vault:global/a/b and ${vault:global/c/d}", "vault:global/a/b and ${REZ_VAULT_GLOBAL_C_D:-}", ""},
      {"vault:unknown/a/b", "vault:unknown/a/b", ""},
      {"${HOME} $vault:x", "${HOME} $vault:x", ""},
      {"", "", ""},
      {"vault:global", nullptr, "'vault:global' is not a vault reference"},
      {"a ${vault:global/x/y", nullptr, "'a ${vault:global/x/y' has an unterminated"},
  };
  for (const auto& c : values) {
    // Each row gets its own map, so no row can clash with a name registered by an earlier one.
    vr::NameMap m;
    auto got = vr::expand(c.value, m);
    if (c.out) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message;
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message.rfind(c.error, 0), 0u) << got.error().message;
    }
  }

  // gh and gh2 share one reference, and gh also names a second field of the same entry. The others
  // have paths that differ from these only in where the separators stand.
  const std::map<std::string, vr::ServerValues> servers{
      {"gh", {{{"Authorization", "Bearer ${vault:global/github/token}"}}, {{"USER", "vault:global/github/token#user"}}}},
      {"gh2", {{}, {{"T", "vault:global/github/token"}}}},
      {"clash", {{}, {{"T", "vault:global/github_token"}, {"U", "vault:global/github/tok/en"}}}},
      {"other", {{}, {{"T", "vault:global/github_tok/en"}}}},
  };
  // The token reference appears under two servers but is one entry, and "missing" is skipped, so
  // the map holds two variables: the token and its field "user".
  auto seat = vr::collect_for_servers(servers, {"gh", "missing", "gh2"});
  ASSERT_TRUE(seat) << seat.error().message;
  EXPECT_EQ(*seat, (vr::NameMap{{"REZ_VAULT_GLOBAL_GITHUB_TOKEN", {"global/github/token", "value"}},
                                {"REZ_VAULT_GLOBAL_GITHUB_TOKEN_USER", {"global/github/token", "user"}}}));
  // The clash server is refused at T, whose path has two segments where "global" needs three. The
  // sentence is the grammar's own, with the server and the key in front.
  auto across = vr::collect_for_servers(servers, {"gh", "clash", "other"});
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().message.rfind("clash: T: 'vault:global/github_token' is not a vault reference", 0), 0u)
      << across.error().message;
  // global/github_tok/en flattens to GLOBAL_GITHUB_TOK_EN and global/github/token to
  // GLOBAL_GITHUB_TOKEN; they look alike but differ, so the two servers merge.
  auto merged = vr::collect_for_servers(servers, {"other", "gh", "missing"});
  ASSERT_TRUE(merged) << merged.error().message;
  // Each server is valid alone, and the clash shows only when their maps are merged: "a/b_c" and
  // "a_b/c" both become A_B_C. The later server in the selection, b, is the one named in front.
  auto clashing = vr::collect_for_servers(
      {{"a", {{}, {{"X", "vault:global/a/b_c"}}}}, {"b", {{}, {{"Y", "vault:global/a_b/c"}}}}}, {"a", "b"});
  ASSERT_FALSE(clashing);
  EXPECT_EQ(clashing.error().message,
            "b: vault:global/a/b_c and vault:global/a_b/c both map to ${REZ_VAULT_GLOBAL_A_B_C} \u2014 rename one of "
            "the entries");
}

// The values of an agent's references from a real vault file (its key in
// the in-memory credential store): the machine-wide and the project's
// entries, and the first reference the vault does not hold ending it.
TEST(VaultRefs, ServersReferencesResolveFromTheVaultFile) {
  rez::testing::TempDir t;
  // Both variables are set before the first entry is stored, so that the key and the file go to
  // the memory store and the temporary directory.
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  ASSERT_TRUE(rez::vault::store_entry("github", "token", "ghp-secret-1", std::nullopt, {}));
  // The same service and name in two projects with different values: a lookup that ignored the
  // project id could not pass the check for p1 below.
  ASSERT_TRUE(rez::vault::store_entry("db", "url", "pg://p1", std::string("p1"), {}));
  ASSERT_TRUE(rez::vault::store_entry("db", "url", "pg://p2", std::string("p2"), {}));
  // Drops what storing may have remembered, so that the redaction checked below can only come from
  // the values being read.
  rez::vault::forget_all_known_values();

  auto env = vr::resolve_for_servers(
      {{"TOKEN", "${vault:global/github/token}"}, {"URL", "${vault:projects/p1/db/url}"}, {"T2", "vault:rez/global/github/token"}});
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"T2", "ghp-secret-1"}, {"TOKEN", "ghp-secret-1"}, {"URL", "pg://p1"}}));
  // What was read is hidden from the log from now on.
  EXPECT_EQ(rez::vault::redact_known_values("got ghp-secret-1").find("ghp-secret-1"), std::string::npos);

  // A machine path and a field other than "value" get the same "does not exist" sentence here as a
  // missing entry; resolve_values, tested further down, gives them a sentence of their own.
  struct Case {
    const char* ref;
    std::string error;
  } cases[] = {
      {"${vault:global/github/nope}", "vault:global/github/nope does not exist in the vault (or has no 'value' field)"},
      {"${vault:global/github/token#user}", "vault:global/github/token does not exist in the vault (or has no 'user' field)"},
      {"${vault:projects/p3/db/url}", "vault:projects/p3/db/url does not exist in the vault (or has no 'value' field)"},
      {"${vault:machine/dev/agent/gh}", "vault:machine/dev/agent/gh does not exist in the vault (or has no 'value' field)"},
      {"${vault:global/openai}", "'vault:global/openai' is not a vault reference"},
  };
  for (const auto& c : cases) {
    // A resolves and B does not, and the whole call is refused: a caller gets every value or an
    // error, not a partial map.
    auto r = vr::resolve_for_servers({{"A", "${vault:global/github/token}"}, {"B", c.ref}});
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }

  // A vault that cannot be read answers with its sentence.
  rez::testing::write_file(rez::vault::vault_file(), "not json");
  // The same reference resolved above, so only the damaged file can cause this error. It must be
  // the vault's parse sentence and not "does not exist", which would pass off an unreadable vault
  // as a missing entry.
  auto broken = vr::resolve_for_servers({{"TOKEN", "${vault:global/github/token}"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("vault: parse ", 0), 0u) << broken.error().message;
}

// What a child started with `env` as its whole environment prints of
// `script` (run by /bin/sh).
std::string child_output(const std::map<std::string, std::string>& env, const std::string& script) {
  int out[2];
  // The failure is returned as text, so the caller's comparison shows it as a wrong output.
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<std::string> lines;
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    // Filled only after lines is complete. These pointers reach into its strings, and a push_back
    // that made lines reallocate could leave earlier ones dangling.
    std::vector<char*> envp;
    for (auto& l : lines) envp.push_back(l.data());
    // execve finds the end of the list by this null pointer, as it does for argv.
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    ::execve("/bin/sh", argv, envp.data());
    // Reached only when execve fails. _Exit leaves without running the exit handlers or flushing
    // the buffers the child copied from the test process.
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  // Ends when read returns 0, which happens once no write end is open; that is why the parent
  // closes its own copy first. Reading before waitpid also keeps a child with much output from
  // blocking on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Filled by waitpid, which reaps the child; only the output is returned, so a failing script
  // shows as missing text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

// An agent's declared references read from the vault file whose key is in
// a real credential store (gnome-keyring on a private bus): the agent's own
// project and the machine-wide entries reach its environment, everything
// else is a problem naming why, and the values reach a real child only
// through its environment.
TEST(VaultRefs, AnAgentsReferencesResolveForItsProjectOnly) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::testing::TempDir t;
  rez::kivd_fixture::HostedSignIn keyring(t / "kr");
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  // The environment belongs to the whole process, and the test above sets this to "memory"; left
  // in place, it would keep the real credential store out of this test.
  rez::env::unset_process("REZ_KEYCHAIN");
  rez::env::set_process("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  rez::env::set_process("XDG_CONFIG_HOME", (t / "cfg").c_str());
  rez::vault::reopen_backend();
  ASSERT_TRUE(rez::vault::store_entry("github", "token", "ghp-agent-7", std::nullopt, {}));
  ASSERT_TRUE(rez::vault::store_entry("db", "url", "pg://own", std::string("p1"), {}));
  ASSERT_TRUE(rez::vault::store_entry("db", "url", "pg://other", std::string("p2"), {}));
  rez::vault::forget_all_known_values();

  // The variables are free names here, not ones made by env_name. Each stands for one outcome: GH
  // machine-wide, OWN the agent's project, OTHER a foreign project, GONE a missing entry, USER a
  // field and BOT a scope that the local file cannot hold.
  const vr::NameMap refs{
      {"GH", {"global/github/token", "value"}},
      {"OWN", {"projects/p1/db/url", "value"}},
      {"OTHER", {"projects/p2/db/url", "value"}},
      {"GONE", {"global/github/nope", "value"}},
      {"USER", {"global/github/token", "user"}},
      {"BOT", {"machine/dev/agent/gh", "value"}},
  };
  const std::string needs = " needs the OpenBao backend \u2014 the local vault only holds global/ and projects/ entries";
  // The two rows differ only in the project. Without one, no project entry belongs to the agent,
  // so OWN moves from the values to the problems while GH still resolves.
  struct Case {
    std::optional<std::string> project;
    std::map<std::string, std::string> env;
    std::vector<std::string> problems;  // in variable order
  } cases[] = {
      {std::string("p1"),
       {{"GH", "ghp-agent-7"}, {"OWN", "pg://own"}},
       {"vault:machine/dev/agent/gh could not be resolved into $BOT: vault:machine/dev/agent/gh" + needs,
        "vault:global/github/nope could not be resolved into $GONE: vault:global/github/nope does not exist in the vault",
        "vault:projects/p2/db/url belongs to project 'p2', not this agent's \u2014 not resolved into $OTHER",
        "vault:global/github/token#user could not be resolved into $USER: vault:global/github/token#user" + needs}},
      {std::nullopt,
       {{"GH", "ghp-agent-7"}},
       {"vault:machine/dev/agent/gh could not be resolved into $BOT: vault:machine/dev/agent/gh" + needs,
        "vault:global/github/nope could not be resolved into $GONE: vault:global/github/nope does not exist in the vault",
        "vault:projects/p2/db/url belongs to project 'p2', not this agent's \u2014 not resolved into $OTHER",
        "vault:projects/p1/db/url belongs to project 'p1', not this agent's \u2014 not resolved into $OWN",
        "vault:global/github/token#user could not be resolved into $USER: vault:global/github/token#user" + needs}},
  };
  for (const auto& c : cases) {
    const auto got = vr::resolve_values(refs, c.project);
    EXPECT_EQ(got.env, c.env) << c.project.value_or("(none)");
    auto problems = got.problems;
    // Sorts by the text from the first "$", which is the variable name since no reference here
    // contains one. The check thus does not depend on the order in which resolve_values reports.
    std::sort(problems.begin(), problems.end(), [](const std::string& a, const std::string& b) {
      return a.substr(a.find('$')) < b.substr(b.find('$'));
    });
    EXPECT_EQ(problems, c.problems) << c.project.value_or("(none)");
  }
  // The values are hidden from logs from now on, and only the reference
  // was logged.
  EXPECT_EQ(rez::vault::redact_known_values("x pg://own ghp-agent-7"), "x [vault:redacted] [vault:redacted]");
  bool logged = false;
  // The token must appear in no entry, while the line for the project's reference must appear
  // exactly, with its leading tab. One match is enough, as only the run for p1 resolves it.
  for (const auto& e : rez::logs::ring_snapshot()) {
    EXPECT_EQ(e.message.find("ghp-agent-7"), std::string::npos);
    logged = logged || e.message == "\tresolved vault:projects/p1/db/url";
  }
  EXPECT_TRUE(logged);

  // As the configuration wrote them, a malformed one among them.
  const auto written = vr::resolve_written(
      {{"GH", "${vault:global/github/token}"}, {"BAD", "${vault:global/openai}"}, {"OWN", "vault:rez/projects/p1/db/url"}},
      std::string("p1"));
  ASSERT_EQ(written.problems.size(), 1u);
  // A malformed reference gives the grammar's sentence alone, without the "could not be resolved
  // into" wording of a failed lookup.
  EXPECT_EQ(written.problems[0].rfind("'vault:global/openai' is not a vault reference", 0), 0u) << written.problems[0];
  // The child gets nothing but the resolved values, not even a PATH; printf still works because
  // the shell has it built in.
  EXPECT_EQ(child_output(written.env, "printf '%s|%s' \"$GH\" \"$OWN\""), "ghp-agent-7|pg://own");

  // Withdrawn and reopened while the keyring still runs, so that later tests do not inherit the
  // address of a bus that ends with this one.
  rez::env::unset_process("DBUS_SESSION_BUS_ADDRESS");
  rez::vault::reopen_backend();
}

}  // namespace
