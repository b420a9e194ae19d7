/*
 * Pins what parse_builtin_catalogue accepts and what it says when it refuses, first on the shipped
 * text, then on single made-up entries, then on whole documents that are broken, empty or repeat
 * an id. A refused entry leaves a warning and does not fail the parse, so the checks read both
 * halves of the returned list, servers and warnings. The last test goes one layer down, to the
 * JSON reading of a ServerDef, whose defaults are looser than the catalogue's rules.
 */
#include <gtest/gtest.h>

#include "seats/materialize/materialize.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::materialize {
namespace {

// Joins the ids in list order with single spaces, so one string comparison checks membership,
// order and count together; an empty list gives "".
std::string ids_catalogue(const McpServerList& l) {
  std::string out;
  for (const auto& d : l.servers) out += (out.empty() ? "" : " ") + d.id;
  return out;
}

TEST(McpCatalogue, TheShippedTextGivesItsFourServersAndNoProblem) {
  const McpServerList l = parse_builtin_catalogue(shipped_catalogue_text());
  // The order matters below: the later checks index servers by position, 0 for dart, 2 for
  // graphify and 3 for supabase-local.
  EXPECT_EQ(ids_catalogue(l), "dart convex graphify supabase-local");
  // The streamed front() is evaluated only when the expectation fails, which is when there is a
  // warning to show; on an empty list it is not called.
  EXPECT_TRUE(l.warnings.empty()) << l.warnings.front();
  for (const auto& d : l.servers) {
    EXPECT_EQ(d.source, "bundled");
    EXPECT_FALSE(d.unavailable);
  }
  // Compared as written JSON: the ${NAME} references must still be unexpanded after parsing, since
  // the catalogue carries names and not values.
  EXPECT_EQ(json::write(json::to_value(l.servers[2].env)), R"({"HOME":"${HOME}","REZ_PROJECT":"${REZ_PROJECT}"})");
  EXPECT_EQ(l.servers[0].min_version.value_or(""), "3.9.0");
  EXPECT_EQ(l.servers[3].url.value_or(""), "http://127.0.0.1:54321/mcp?read_only=true");
}

// Each case is one entry with the exact problem it must raise, or "" when it must be accepted. The
// problem is matched in full, so rewording a message means changing it here too.
TEST(McpCatalogue, EachEntryIsHeldToTheBundledRules) {
  // The allowlist as the refusal spells it out, order included; adding or moving a name in the
  // real list changes the expected sentence.
  const std::string allow = "REZ_API, REZ_PROJECT, HOME, LANG, FLUTTER_ROOT, ANDROID_HOME, ANDROID_SDK_ROOT, JAVA_HOME";
  // The valid stdio part, spliced in after the id. It has no comma at either end, so a case either
  // closes the object straight after it or goes on with a fragment starting with a comma, such as
  // ,"args":[1].
  const std::string stdio = R"("transport":"stdio","command":"node","requires":"node")";
  struct Case {
    std::string entry;
    std::string problem;  // "" accepted
  };
  const Case cases[] = {
      {R"({"id":"dart",)" + stdio + "}", ""},
      {"7", "an entry must be an object"},
      {R"({"id":"Dart",)" + stdio + "}",
       "'Dart' is not a usable MCP server id. Lowercase letters, digits, '-' and '_', starting with a letter or digit, "
       "up to 64 characters."},
      {R"({"id":"rez",)" + stdio + "}", "'rez' is the compiled-in server and cannot be a bundled id"},
      {R"({"id":"mine",)" + stdio + "}",
       "'mine' is not in RESERVED_IDS: a bundled id must be reserved so no later source can take it"},
      {R"({"id":"supabase-local","transport":"http","url":"https://x/mcp","headers":{}})",
       "'supabase-local' has an unknown key 'headers'"},
      {R"({"id":"dart","command":"dart"})", "'dart' must name its transport"},
      {R"({"id":"dart","transport":null})", "'dart' must name its transport"},
      {R"({"id":"dart","transport":"ws"})", "'dart' has transport 'ws'"},
      {R"({"id":"dart",)" + stdio + R"(,"args":[1]})", "'dart': invalid type: integer `1`, expected a string"},
      {R"({"id":"dart",)" + stdio + R"(,"env":["x"]})", "'dart': invalid type: sequence, expected a map"},
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"HOME":"${HOME}"}})", ""},
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"home":"${HOME}"}})",
       "'graphify': env key 'home' is not an upper-case variable name"},
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"API_KEY":"${HOME}"}})",
       "'graphify': env key 'API_KEY' names a token, key or secret"},
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"BUCKET":"${S3_BUCKET}"}})",
       "'graphify': env 'BUCKET' must be a ${NAME} reference, never a value"},
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"HOME":"/home/me"}})",
       "'graphify': env 'HOME' must be a ${NAME} reference, never a value"},
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"API":"${REZ_API_TOKEN}"}})",
       "'graphify': env 'API' references REZ_API_TOKEN, which names a token, key, secret or the vault"},
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"P":"${PATH}"}})",
       "'graphify': env 'P' references PATH, which is not on the allowlist (" + allow + ")"},
      // Names in byte order: A before B, whichever the document puts first.
      {R"({"id":"graphify",)" + stdio + R"(,"env":{"B":"${PATH}","A":"x"}})",
       "'graphify': env 'A' must be a ${NAME} reference, never a value"},
      {R"({"id":"convex",)" + stdio + R"(,"args":["${HOME}/x"]})",
       "'convex': `command`, `args` and `url` are fixed text: no ${NAME} reference outside `env`"},
      {R"({"id":"convex","transport":"stdio","requires":"node"})", "'convex' is stdio and has no command"},
      {R"({"id":"convex","transport":"stdio","command":"/usr/bin/node","requires":"/usr/bin/node"})",
       "'convex': command '/usr/bin/node' must be a bare program name, resolved on REZ's own PATH"},
      {R"({"id":"convex","transport":"stdio","command":"no de","requires":"no de"})",
       "'convex': command 'no de' must be a bare program name, resolved on REZ's own PATH"},
      {R"({"id":"convex","transport":"stdio","command":"no\u00a0de","requires":"no\u00a0de"})",
       "'convex': command 'no\u00a0de' must be a bare program name, resolved on REZ's own PATH"},
      {R"({"id":"convex","transport":"stdio","command":"bin\\node","requires":"bin\\node"})",
       "'convex': command 'bin\\node' must be a bare program name, resolved on REZ's own PATH"},
      {R"({"id":"convex","transport":"stdio","command":"node","requires":"npx"})",
       "'convex': `requires` must name the command ('node'), so the program checked is the program run"},
      {R"({"id":"convex","transport":"stdio","command":"node"})",
       "'convex': `requires` must name the command ('node'), so the program checked is the program run"},
      {R"({"id":"convex",)" + stdio + R"(,"url":"https://x"})", "'convex' is stdio and carries a url or headers"},
      {R"({"id":"supabase-local","transport":"http","url":"http://localhost:8080/mcp"})", ""},
      {R"({"id":"supabase-local","transport":"sse","url":"https://mcp.example.com/sse"})", ""},
      {R"({"id":"supabase-local","transport":"http","url":"http://localhost/mcp"})",
       "'supabase-local': url 'http://localhost/mcp' must be https or a loopback address"},
      {R"({"id":"supabase-local","transport":"http","url":"http://example.com:80/mcp"})",
       "'supabase-local': url 'http://example.com:80/mcp' must be https or a loopback address"},
      {R"({"id":"supabase-local","transport":"http"})",
       "'supabase-local': url '' must be https or a loopback address"},
      {R"({"id":"supabase-local","transport":"http","url":"https://x","requires":"node"})",
       "'supabase-local' is http and carries a command, args, env or requires"},
      {R"({"id":"supabase-local","transport":"http","url":"https://x","args":[]})", ""},
  };
  // Each entry is parsed in a document of its own, so no case can be refused as a repeat of an
  // earlier one, though many share an id.
  for (const auto& c : cases) {
    // The extra "$comment" key beside "servers" must pass without a warning, while an unknown key
    // inside an entry, such as 'headers', is refused.
    const McpServerList l = parse_builtin_catalogue(R"({"$comment":"x","servers":[)" + c.entry + "]}");
    if (c.problem.empty()) {
      // This can fail with no warning present, so the message tests for one before calling
      // front().
      EXPECT_EQ(l.servers.size(), 1u) << c.entry << (l.warnings.empty() ? "" : ": " + l.warnings.front());
      EXPECT_TRUE(l.warnings.empty()) << c.entry;
    } else {
      EXPECT_TRUE(l.servers.empty()) << c.entry;
      // An ASSERT, because the next line indexes the first warning. It leaves the whole test, so
      // the cases after a failing one are not run.
      ASSERT_EQ(l.warnings.size(), 1u) << c.entry;
      EXPECT_EQ(l.warnings[0], "mcp-catalog.json: " + c.problem) << c.entry;
    }
  }
}

// A document that is not JSON is a problem worth a warning; one that is JSON but holds no servers
// array simply ships nothing.
TEST(McpCatalogue, TheDocumentItselfAndRepeatedIds) {
  McpServerList l = parse_builtin_catalogue("{not json");
  EXPECT_TRUE(l.servers.empty());
  ASSERT_EQ(l.warnings.size(), 1u);
  // rfind with position 0 asks whether the text starts with the prefix; the parser's own wording
  // after it is left open.
  EXPECT_EQ(l.warnings[0].rfind("mcp-catalog.json: ", 0), 0u);
  // A missing "servers", one of the wrong type and a top level that is no object all give an empty
  // list in silence.
  for (const char* empty : {"{}", R"({"servers":{}})", "[]"}) {
    l = parse_builtin_catalogue(empty);
    EXPECT_TRUE(l.servers.empty() && l.warnings.empty()) << empty;
  }
  // Three entries: a good dart, an unreserved id, and a second dart with another command. The
  // refusal in the middle must not stop the reading of what follows.
  l = parse_builtin_catalogue(
      R"({"servers":[{"id":"dart","transport":"stdio","command":"dart","requires":"dart"},)"
      R"({"id":"mine"},{"id":"dart","transport":"stdio","command":"dart2","requires":"dart2"}]})");
  EXPECT_EQ(ids_catalogue(l), "dart");
  // The first of two entries with the same id stays: the command is "dart", not the later "dart2".
  EXPECT_EQ(l.servers[0].command.value_or(""), "dart");
  ASSERT_EQ(l.warnings.size(), 2u);
  // Warnings come in document order, so index 0 belongs to 'mine' and index 1 to the repeated
  // dart.
  EXPECT_EQ(l.warnings[1], "mcp-catalog.json: 'dart' appears twice");
}

TEST(McpCatalogue, NamesThatNameASecret) {
  // KEYRING counts too, so the marker may stand inside a longer word.
  for (const char* n : {"REZ_API_TOKEN", "REZ_VAULT_X", "GH_TOKEN", "API_KEY", "MY_SECRET", "KEYRING"})
    EXPECT_TRUE(names_a_secret(n)) << n;
  // Matching is by upper case, so "token" is plain, and REZ_VAULT without its trailing underscore
  // is not a vault name.
  for (const char* n : {"REZ_API", "HOME", "token", "REZ_VAULT"}) EXPECT_FALSE(names_a_secret(n)) << n;
}

}  // namespace
}  // namespace rez::materialize

namespace rez::materialize {
namespace {

// The catalogue's server record: `id` required, the rest defaulted, a null
// transport refused rather than read as stdio.
TEST(McpCatalogueServerDef, ReadsWithItsDefaultsAndRefusesWrongTypes) {
  auto d = json::from_value<ServerDef>(
      *json::parse(R"({"id":"dart","command":"dart","args":["mcp-server"],"requires":"dart","minVersion":"3.9.0","env":{}})"));
  ASSERT_TRUE(d) << d.error().text();
  // The record alone reads a missing transport as stdio; the catalogue is stricter and answers the
  // same omission with "must name its transport".
  EXPECT_EQ(d->transport, "stdio");
  EXPECT_FALSE(d->url || d->unavailable);
  EXPECT_TRUE(d->headers.empty() && d->env.empty());
  EXPECT_FALSE(d->builtin);
  EXPECT_EQ(d->source, "");
  // A record may also be given as an array of its fields by position. One element is enough, the
  // rest being defaulted, while the empty array below is refused because the required id has no
  // value.
  auto short_array = json::from_value<ServerDef>(*json::parse(R"(["x"])"));
  ASSERT_TRUE(short_array) << short_array.error().text();
  EXPECT_EQ(short_array->transport, "stdio");
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"command":"x"})", "missing field `id`"},
      {"[]", "invalid length 0, expected struct ServerDef with 12 elements"},
      {R"({"id":"x","transport":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","env":["a"]})", "invalid type: sequence, expected a map"},
      {R"({"id":"x","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"x","args":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = json::from_value<ServerDef>(*json::parse(b.text));
    ASSERT_FALSE(r) << b.text;
    // Only the start of the error is compared, so whatever the reader adds after the expected
    // words does not matter here.
    EXPECT_EQ(r.error().text().rfind(b.error, 0), 0u) << b.text << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace rez::materialize
