// The parse entry, the record builder and the text scanning tools.
#include "app_scan/parsers/parsers.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/json/record.hpp"
#include "base/json/relaxed.hpp"
#include "base/json/write.hpp"
#include "app_scan/parsers/internal.hpp"

namespace {

namespace parsers = rez::parsers;
using parsers::ParsedFile;

// Checks the parsers at two levels: whole texts go through parse_file and the returned record is
// compared, while the builder, masking, pattern and JSON helpers are called directly. Summaries
// and descriptions are compared as complete strings, so a change of wording or punctuation breaks
// these tests. The builder test depends on the order of its calls, because ids, duplicates and the
// item limit rest on what the builder already holds.
TEST(ParseFile, PlainConfigSummaries) {
  struct Case {
    const char* path;
    std::string text;
    const char* summary;
    const char* category;
    const char* parser;
  } cases[] = {
      {"config.toml", "a = 1\n[b]\nc = 2\n", "TOML config with top-level keys a, b.", "config", "toml"},
      {".\\cfg\\e.json", "{}", "JSON file with no top-level keys.", "config", "json"},
      {"d.json", "[1,2]", "JSON array of 2 items.", "config", "json"},
      {"d.json", "[1]", "JSON array of 1 item.", "config", "json"},
      {"d.json", "42", "JSON file holding a single value.", "config", "json"},
      {"d.jsonc", "{\"b\": 1, // note\n \"a\": [1,],}", "JSON config with top-level keys a, b.", "config", "json"},
      {"x.yaml", "just words", "The YAML file could not be read: it is not a mapping or a list.", "config", "yaml"},
      {"x.yml", "b: 1\na: 2\n", "YAML config with top-level keys b, a.", "config", "yaml"},
      {"x.yml", "- 1\n- 2\n", "YAML list of 2 items.", "config", "yaml"},
      {"notes.txt", "anything", "No parser applies to this file.", "file", ""},
      {"pnpm-lock.yaml", "a: 1\n", "No parser applies to this file.", "file", ""},
      {"bad.toml", "a = = 1", "The TOML file could not be read: it is not valid TOML.", "config", "toml"},
      {"bad.json", "{", "The JSON file could not be read: it is not valid JSON.", "config", "json"},
      {"k.json", "{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,\"h\":8,\"i\":9,\"j\":10}",
       "JSON config with top-level keys a, b, c, d, e, f, g, h and 2 more.", "config", "json"},
  };
  // Key order differs by format: the JSONC row writes b before a and expects "a, b", while the
  // YAML row keeps "b, a" as written. Of the ten keys in k.json eight are named and two counted. A
  // lock file gets no parser despite its .yaml ending.
  for (const auto& c : cases) {
    ParsedFile f = parsers::parse_file(c.path, c.text);
    EXPECT_EQ(f.summary, c.summary) << c.path << " " << c.text;
    EXPECT_EQ(f.category, c.category) << c.path;
    EXPECT_EQ(f.parser, c.parser) << c.path;
    // Plain config files give a summary and nothing to draw: the failed and unparsed rows must
    // leave items, edges and the declared name empty too.
    EXPECT_TRUE(f.items.empty() && f.edges.empty() && !f.declared_name) << c.path;
  }
}

// Deeply nested text must still come back as a record, whichever format it is in.
TEST(ParseFile, BoundedReadersNeverStopTheScan) {
  std::string brackets(20000, '[');
  ParsedFile f = parsers::parse_file("deep.json", brackets);
  EXPECT_EQ(f.summary, "The JSON file could not be read: it is not valid JSON.");
  // One hundred nested arrays are accepted and 101 refused. Both texts are balanced, so depth
  // alone decides the result.
  std::string toml_ok = "a = " + std::string(100, '[') + std::string(100, ']') + "\n";
  std::string toml_deep = "a = " + std::string(101, '[') + std::string(101, ']') + "\n";
  EXPECT_TRUE(parsers::read_toml_bounded(toml_ok));
  EXPECT_FALSE(parsers::read_toml_bounded(toml_deep));
  // The refusal surfaces as invalid TOML, and the message names Cargo.toml where other files say
  // "The TOML file".
  EXPECT_EQ(parsers::parse_file("Cargo.toml", toml_deep).summary,
            "The Cargo.toml could not be read: it is not valid TOML.");
  std::string yaml;
  // The repeated k is no duplicate key, since each one sits in its own map, two spaces deeper than
  // the last.
  for (int i = 0; i < 41; ++i) yaml += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  f = parsers::parse_file("deep.yaml", yaml);
  EXPECT_EQ(f.summary, "YAML config with top-level keys k.");
}

// guarded_parse turns a throwing reader into a normal record: the kind becomes the parser name and
// also decides the category, so the file still lands in the right group.
TEST(ParseFile, AReaderThatThrowsBecomesAFailureRecord) {
  struct Case {
    const char* kind;
    const char* category;
  } cases[] = {{"sql", "schema"}, {"shell", "file"}, {"compose", "service"}, {"markdown", "document"},
               {"github-workflow", "pipeline"}, {"terraform", "resource"}, {"package-json", "config"}};
  for (const auto& c : cases) {
    // The exception's own text, "boom", must not reach the summary, which is the same fixed
    // sentence for each kind.
    ParsedFile f = parsers::guarded_parse(c.kind, []() -> ParsedFile { throw std::length_error("boom"); });
    EXPECT_EQ(f.summary, "The file could not be read: the parser stopped on unexpected input.");
    EXPECT_EQ(f.category, c.category) << c.kind;
    EXPECT_EQ(f.parser, c.kind);
  }
  // An int does not derive from std::exception, so a handler for that type alone would let this
  // one escape.
  ParsedFile f = parsers::guarded_parse("yaml", []() -> ParsedFile { throw 42; });
  EXPECT_EQ(f.category, "config");
}

// Many rows are near misses that fix the order of the rules: composer.yml is not a compose file,
// .env.config.ts is not an env file, openapi.toml is plain TOML, and a Markdown file in the
// workflows folder stays Markdown. The 001.SQL and ci.YAML rows show that the case of the ending
// does not matter.
TEST(ParseFile, DetectKind) {
  struct Case {
    const char* path;
    const char* kind;  // nullptr: none
  } cases[] = {
      {"db/001.SQL", "sql"},           {".env", "env"},
      {"app/.env.local", "env"},       {".env.config.ts", nullptr},
      {"prod.env", "env"},             {"run.sh", "shell"},
      {"x.zsh", "shell"},              {"Dockerfile", "dockerfile"},
      {"api.dockerfile", "dockerfile"}, {"dockerfile.dev", "dockerfile"},
      {"docker-compose.yml", "compose"}, {"compose.prod.yaml", "compose"},
      {"compose-x.yml", "compose"},    {"composer.yml", "yaml"},
      {".gitlab-ci.yml", "gitlab-ci"}, {".github/workflows/ci.yml", "github-workflow"},
      {"sub/.github/workflows/ci.YAML", "github-workflow"}, {".github/workflows/readme.md", "markdown"},
      {"web/package.json", "package-json"}, {"Cargo.toml", "cargo-toml"},
      {"infra/main.tf", "terraform"},  {"schema.graphql", "graphql"},
      {"q.gql", "graphql"},            {"README.md", "markdown"},
      {"page.mdx", "markdown"},        {"wrangler.jsonc", "wrangler"},
      {"GNUmakefile", "makefile"},     {"rules.mk", "makefile"},
      {".mk", "makefile"},                {"api.proto", "protobuf"},
      {"openapi.yaml", "openapi"},     {"swagger.json", "openapi"},
      {"openapi.toml", "toml"},        {"a.jsonc", "json"},
      {"a.toml", "toml"},              {"package-lock.json", nullptr},
      {"bun.lockb", nullptr},          {"notes.txt", nullptr},
      {"", nullptr},                   {".\\.\\src\\x.json", "json"},
  };
  for (const auto& c : cases) {
    auto k = parsers::detect_kind(c.path);
    // value_or turns a missing kind into a readable mismatch, where dereferencing the empty
    // optional would be undefined.
    if (c.kind) EXPECT_EQ(k.value_or("(none)"), c.kind) << c.path;
    else EXPECT_FALSE(k) << c.path << " gave " << *k;
  }
  // Backslashes become slashes and a leading "./" is dropped, repeated ones included, as the next
  // check shows.
  EXPECT_EQ(parsers::normalise_path(".\\cfg\\e.json"), "cfg/e.json");
  EXPECT_EQ(parsers::normalise_path("././a"), "a");
}

// One builder takes all the calls up to finish, and the counts depend on them: three build items,
// then 497 more, make exactly 500.
TEST(StructureBuilder, IdsLimitsEdgesAndReferences) {
  auto b = parsers::new_builder("pipeline", "makefile");
  EXPECT_EQ(parsers::add_item(b, "pipeline", "build", "build", std::nullopt, "", {}).value(), "build");
  // A taken id gets "#2", then "#3". add_item returns the id really used, so callers must build
  // edges from the result and not from the name they passed in.
  EXPECT_EQ(parsers::add_item(b, "pipeline", "build", "build", std::nullopt, "", {}).value(), "build#2");
  EXPECT_EQ(parsers::add_item(b, "pipeline", "build", "build", std::nullopt, "", {}).value(), "build#3");
  parsers::add_edge(b, std::string("build"), "build#2", "depends_on");
  // Of the five add_edge calls two leave an edge in the finished record: the repeat, the edge from
  // build to itself and the edge to an unknown id are gone.
  parsers::add_edge(b, std::string("build"), "build#2", "depends_on");
  parsers::add_edge(b, std::string("build"), "build", "depends_on");
  parsers::add_edge(b, std::string("build"), "missing", "depends_on");
  // An edge may have no source; it is kept with an empty from.
  parsers::add_edge(b, std::nullopt, "build#3", "serves");
  // Passing the same arguments again is accepted each time and still counts towards the limit.
  for (int i = 0; i < 497; ++i) ASSERT_TRUE(parsers::add_item(b, "x", "n", std::string(250, 'a'), std::nullopt, "", {}));
  // The 501st item is refused with an empty result, which callers have to check before using the
  // id.
  EXPECT_FALSE(parsers::add_item(b, "x", "n", "late", std::nullopt, "", {}));
  // The 250-character name is cut to 200 characters, and the dots come on top of that length.
  EXPECT_EQ(b.file.items.back().name, std::string(200, 'a') + "...");
  // finish takes the builder by move, so b must not be used afterwards. Reaching the limit adds
  // the sentence about 500 nodes to the summary.
  ParsedFile f = parsers::finish(std::move(b), "Makefile with 3 targets.");
  EXPECT_EQ(f.summary, "Makefile with 3 targets. Stopped after 500 nodes; the rest of the file is not listed.");
  ASSERT_EQ(f.edges.size(), 2u);
  EXPECT_EQ(f.edges[0].to, "build#2");
  EXPECT_FALSE(f.edges[1].from);

  auto r = parsers::new_builder("config", "x");
  struct Ref {
    const char* folder;
    const char* written;
  } refs[] = {{"app/config", "../src/index.ts"}, {"app/config", "/public"},    {"app/config", "./a/../b.js"},
              {"app", "../../x"},                {"app", "https://x.io/a"},    {"app", "src/*.ts"},
              {"app", "docs/a.md#part"},         {"app", "q.html?x=1"},        {"app", ""},
              {"", "$HOME/x"},                   {"", "a b"}};
  // Five of the eleven survive. From app/config, "../src/index.ts" becomes app/src/index.ts; a
  // leading slash means the root, so "/public" gives public; a fragment or query is cut off.
  // Dropped are the path that climbs above the root, the URL, the glob, the empty text, the one
  // with a variable and the one with a space.
  for (const auto& ref : refs) parsers::add_reference(r, ref.folder, ref.written);
  EXPECT_EQ(r.file.references, (std::vector<std::string>{"app/src/index.ts", "public", "app/config/b.js", "app/docs/a.md",
                                                         "app/q.html"}));
  // A setting must look like an identifier: a leading digit, a hyphen or empty text is refused.
  // The spaced API_KEY adds no second entry.
  for (const char* s : {"API_KEY", "_x1", "1ABC", "my-var", "", " API_KEY "}) parsers::add_setting(r, s);
  EXPECT_EQ(r.file.settings, (std::vector<std::string>{"API_KEY", "_x1"}));
}

TEST(TextTools, ClipUnquoteSqlNameJoin) {
  EXPECT_EQ(parsers::clip(std::string(120, 'n'), 100), std::string(100, 'n') + "...");
  // Text exactly at the limit stays whole, without dots.
  EXPECT_EQ(parsers::clip(std::string(100, 'n'), 100), std::string(100, 'n'));
  // clip counts characters, not bytes: each é takes two bytes in UTF-8, yet a limit of 2 keeps two
  // of them unbroken.
  EXPECT_EQ(parsers::clip("ééé", 2), "éé...");
  // Quotes and the trailing comma go and letters are lowered, so different spellings of one table
  // compare equal.
  EXPECT_EQ(parsers::sql_name("\"Public\".\"Users\","), "public.users");
  EXPECT_EQ(parsers::join_limited({}, 3), "");
  // The limit is on the names listed; the rest are counted, here 4 - 2 = 2.
  EXPECT_EQ(parsers::join_limited({"a", "b", "c", "d"}, 2), "a, b and 2 more");
  EXPECT_EQ(parsers::count_phrase(1), "1 item");
  EXPECT_EQ(parsers::count_phrase(0), "0 items");
}

TEST(TextTools, MaskingKeepsLinesAndColumns) {
  parsers::MaskOptions sql;
  // Blanked quotes keep their marks and lose their content, while kept quotes leave the name
  // between them readable, as "Q" shows below.
  sql.blanked_quotes = {U'\''};
  sql.kept_quotes = {U'"', U'`'};
  sql.dash_comments = sql.block_comments = sql.doubled_quote_escape = true;
  auto out = parsers::mask_comments_and_strings(
      {"a text default 'x -- y' -- note", "\"Q\" 'it''s' /* one", "two */ b", "'open", "code -- é"}, sql);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "a text default '      '        ");
  // The doubled quote does not end the literal: it''s is five characters and becomes five spaces
  // between the outer marks. The block comment opened here runs on into the next line.
  EXPECT_EQ(out[1], "\"Q\" '     '       ");
  EXPECT_EQ(out[2], "       b");
  // An unclosed quote ends with its line; otherwise "code" on the following line would be blanked
  // as well.
  EXPECT_EQ(out[3], "'    ");
  // The é is two bytes but is replaced by one space, so columns are kept in characters and not in
  // bytes.
  EXPECT_EQ(out[4], "code     ");

  parsers::MaskOptions gql;
  gql.blanked_quotes = {U'"'};
  gql.hash_comments = gql.triple_quotes = true;
  // A triple-quoted text spans lines, unlike a single quote, and its marks are blanked along with
  // its content.
  out = parsers::mask_comments_and_strings({"\"\"\"", "doc", "\"\"\"", "type A # c"}, gql);
  EXPECT_EQ(out, (std::vector<std::string>{"   ", "   ", "   ", "type A    "}));

  std::vector<std::string> lines{"resource x {", "  a {", "  }", "}", "after"};
  // Line indexes start at 0. The inner pair closes at index 2 without ending the block, which
  // closes at index 3.
  EXPECT_EQ(parsers::block_end_line(lines, 0), 3u);
  // An opening brace six lines below the start is too far away to belong to it, so the start line
  // itself is returned.
  EXPECT_EQ(parsers::block_end_line({"decl", "", "", "", "", "", "{", "}"}, 0), 0u);
  // A block that is never closed ends at the last line.
  EXPECT_EQ(parsers::block_end_line({"open {", "x"}, 0), 1u);
}

TEST(RelaxedJson, CommentsCommasAndRefusals) {
  // Comment marks and commas inside strings must stay, and the escaped quote in q must not end its
  // string, or "//b" would be cut as a comment. The byte order mark and the trailing commas are
  // dropped.
  auto v = rez::json::parse_relaxed("\xEF\xBB\xBF{\"u\": \"http://x/*y*/\", \"q\": \"a\\\"//b\", /* c */ \"l\": [1, 2,],\n}");
  ASSERT_TRUE(v);
  EXPECT_EQ(rez::json::write(*v), R"({"u":"http://x/*y*/","q":"a\"//b","l":[1,2]})");
  EXPECT_FALSE(rez::json::parse_relaxed(std::string(2000001, ' ')));
  // Brackets inside a string count towards the nesting limit too, so this array is refused
  // although it is one level deep.
  EXPECT_FALSE(rez::json::parse_relaxed("[\"" + std::string(101, '[') + "\"]"));
  EXPECT_FALSE(rez::json::parse_relaxed("[1,"));
  // One hundred levels are still accepted.
  EXPECT_TRUE(rez::json::parse_relaxed(std::string(100, '[') + std::string(100, ']')));
}

TEST(OpenApi, YamlAndJsonDocuments) {
  const char* yaml_doc =
      "openapi: 3.0.0\n"
      "info:\n  title: Shop\n"
      "paths:\n"
      "  /users:\n"
      "    get:\n      summary: List users. Paged.\n      tags: [users]\n"
      "    post:\n      operationId: createUser\n"
      "  /orders:\n"
      "    delete: {}\n"
      "  other:\n    get: {}\n"
      "components:\n  schemas:\n    User:\n      type: object\n";
  ParsedFile f = parsers::parse_file("api/openapi.yaml", yaml_doc);
  EXPECT_EQ(f.parser, "openapi");
  EXPECT_EQ(f.category, "service");
  // The path "other" has no leading slash and gives no endpoint here, which leaves three endpoints
  // and the User schema.
  ASSERT_EQ(f.items.size(), 4u);
  EXPECT_EQ(f.items[0].id, "GET /users");
  EXPECT_EQ(f.items[0].description, "API endpoint GET /users: List users. Paged.");
  // The method comes first in lower case, followed by the operation's own tags.
  EXPECT_EQ(f.items[0].tags, (std::vector<std::string>{"get", "users"}));
  EXPECT_EQ(f.items[0].lines, (parsers::Lines{6, 8}));
  EXPECT_EQ(f.items[1].id, "POST /users");
  EXPECT_EQ(f.items[2].id, "DELETE /orders");
  EXPECT_EQ(f.items[2].description, "API endpoint DELETE /orders.");
  EXPECT_EQ(f.items[3].kind, "schema");
  EXPECT_EQ(f.edges.size(), 3u);
  EXPECT_EQ(f.summary, "OpenAPI 3.0.0 API \"Shop\" with 3 endpoints and 1 schema.");
  EXPECT_EQ(f.items[3].description, "API schema User.");

  // "/a" looks like a path but sits under x instead of paths, so it must not become an endpoint.
  const char* json_doc =
      "{\n\"swagger\": \"2.0\",\n\"paths\": {\n"
      "  \"/b\": {\"get\": {}},\n"
      "  \"other\": {\"GET\": {}}\n"
      "},\n\"x\": {\"/a\": {\"put\": {}}}\n}";
  f = parsers::parse_file("swagger.json", json_doc);
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(f.items[0].id, "GET /b");
  EXPECT_EQ(f.items[0].lines, (parsers::Lines{4, 4}));
  // In this JSON document the path without a slash is kept, and a method key already in capitals
  // is recognised.
  EXPECT_EQ(f.items[1].id, "GET other");
  EXPECT_TRUE(f.items[1].lines);
  EXPECT_EQ(f.summary, "Swagger 2.0 API with 2 endpoints and 0 schemas.");

  // A path whose quoted text is on no line keeps no lines and goes last.
  f = parsers::parse_file("o.json", "{\"openapi\":\"3.1.0\",\"paths\":{\"/\\u0061\":{\"get\":{}},\"/b\":{\"get\":{}}}}");
  ASSERT_EQ(f.items.size(), 2u);
  // The escape decodes to "/a", which the raw text never spells, so "/b" comes first although it
  // is written second.
  EXPECT_EQ(f.items[0].id, "GET /b");
  EXPECT_FALSE(f.items[1].lines);
  // A version that is a number and not a string is left out, and the wording falls back to
  // OpenAPI.
  EXPECT_EQ(parsers::parse_file("s.json", "{\"swagger\": 2}").summary, "OpenAPI API with 0 endpoints and 0 schemas.");
}

TEST(OpenApi, EndpointTextsAndTheCountsOfTheSummary) {
  const std::string long_path = "/" + std::string(129, 'p');
  const std::string doc = "swagger: \"2.0\"\npaths:\n  /one:\n    get:\n      summary: Lists them...\n";
  ParsedFile f = parsers::parse_file("swagger.yaml", doc);
  ASSERT_EQ(f.items.size(), 1u);
  // Trailing dots of the summary are removed before the closing full stop is added.
  EXPECT_EQ(f.items[0].description, "API endpoint GET /one: Lists them.");
  EXPECT_EQ(f.summary, "Swagger 2.0 API with 1 endpoint and 0 schemas.");

  f = parsers::parse_file("openapi.yaml", "openapi: 3.1.0\npaths:\n  " + long_path + ":\n    post: {}\n");
  ASSERT_EQ(f.items.size(), 1u);
  EXPECT_EQ(f.items[0].id, "POST " + long_path) << "the label keeps the whole path";
  // The path has 130 characters. The description keeps 120 and adds three dots; the fourth dot is
  // the full stop of the sentence.
  EXPECT_EQ(f.items[0].description, "API endpoint POST " + long_path.substr(0, 120) + "....");
  EXPECT_EQ(f.items[0].tags, (std::vector<std::string>{"post"}));
}

TEST(Patterns, BuiltOnceAndMatchAsWritten) {
  auto all = parsers::patterns::all();
  // The number has to change together with the list in all() when a pattern is added or removed.
  EXPECT_EQ(all.size(), 24u);
  for (const auto* re : all) EXPECT_TRUE(re->ok()) << re->pattern();
  // Equal addresses show that a second call returns the same object and does not compile again.
  EXPECT_EQ(&parsers::patterns::sql_create_table(), &parsers::patterns::sql_create_table());
  // The length is that of the text after C++ has resolved the escapes.
  EXPECT_EQ(std::string(parsers::patterns::kSqlNamePart).size(), 45u);
  // The words before "table" may repeat and come in any order. Group 1 keeps the quotes of both
  // name parts and stops at the parenthesis.
  auto m = parsers::search(parsers::patterns::sql_create_table(),
                           "create temp unlogged table if not exists \"S\".`t`(a int)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "\"S\".`t`");
  m = parsers::search(parsers::patterns::md_heading(), "### Title ##  ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "###");
  // The closing hashes and the spaces around them are not part of the title.
  EXPECT_EQ(m->group(2), "Title");
  m = parsers::search(parsers::patterns::proto_rpc(), "rpc A(Req) returns (stream Res);");
  ASSERT_TRUE(m);
  // Groups 2 and 4 are the optional "stream" of the request and the response. One that took no
  // part is reported as absent, not as empty text.
  EXPECT_FALSE(m->has(2));
  EXPECT_TRUE(m->has(4));
  EXPECT_EQ(parsers::search_all(parsers::patterns::tf_reference(), "a.b + c.d").size(), 2u);

  // \s, \w and \d are the Unicode classes: a no-break space separates, an
  // accented letter continues a word, an Arabic-Indic digit is a digit.
  m = parsers::search(parsers::patterns::md_heading(), "#\u00a0Caf\u00e9");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(2), "Caf\u00e9");
  m = parsers::search(parsers::patterns::sh_function_paren(), "d\u00e9ploy () {");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "d\u00e9ploy");
  m = parsers::search(parsers::patterns::graphql_field(), "\u3000users(limit: Int)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "users");
  // The no-break space is taken as the separator, but a path cannot begin with "$", so nothing
  // matches.
  EXPECT_FALSE(parsers::search(parsers::patterns::sh_source(), "source\u00a0$x"));
  EXPECT_TRUE(parsers::search(parsers::patterns::proto_package(), "package a\u0663.b;"));
}

// The scan keeps records in its folder and reads them back: the form
// round-trips, lines, absent fields and all.
TEST(ParsedFileJson, ReadsBackWhatItWrites) {
  ParsedFile f = parsers::parse_file("compose.yml", "name: shop\nservices:\n  web:\n    depends_on: [db]\n  db:\n    image: pg\n");
  ASSERT_EQ(f.items.size(), 2u);
  rez::json::Value v = parsers::to_json(f);
  auto back = rez::json::from_value<ParsedFile>(v);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing the written texts covers each field that to_json writes, without listing them here.
  EXPECT_EQ(rez::json::write(parsers::to_json(*back)), rez::json::write(v));
  EXPECT_EQ(back->items[0].lines, (parsers::Lines{3, 4}));
  EXPECT_EQ(back->declared_name, "shop");
  // at() throws when there is no edge, where plain indexing would be undefined.
  EXPECT_FALSE(back->edges.at(0).from == std::nullopt);
}

TEST(ParsedFileJson, RecordForm) {
  ParsedFile f = parsers::parse_file("notes.txt", "");
  // The text fixes the form exactly, key order included: empty lists are written as [] and a
  // missing name as null, not left out.
  EXPECT_EQ(rez::json::write(parsers::to_json(f)),
            R"({"summary":"No parser applies to this file.","items":[],"edges":[],"references":[],"settings":[],)"
            R"("dependencies":[],"commands":[],"declaredName":null,"category":"file","parser":""})");
}

}  // namespace
