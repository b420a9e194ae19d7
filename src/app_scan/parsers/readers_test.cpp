// Each kind's reader: its summary sentences as a table, then the items,
// edges and name lists the sentences do not show, then hostile texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app_scan/parsers/parsers.hpp"

namespace {

namespace parsers = rez::parsers;
using parsers::Lines;
using parsers::ParsedFile;
using Strings = std::vector<std::string>;

// Keeps the stored order, so comparing against a Strings list checks order and count along with
// the ids.
std::vector<std::string> ids(const ParsedFile& f) {
  std::vector<std::string> out;
  for (const auto& i : f.items) out.push_back(i.id);
  return out;
}

// Renders each edge as from>to:relation, for example "orders>public.users:depends_on". An edge
// with no source item prints "(file)" in its place.
std::vector<std::string> edges(const ParsedFile& f) {
  std::vector<std::string> out;
  for (const auto& e : f.edges) out.push_back(e.from.value_or("(file)") + ">" + e.to + ":" + e.relation);
  return out;
}

// The result points into f.items, so it must not be used after f is assigned a new record, as the
// tests below do repeatedly. An unknown id records a failure and yields a static empty item, so
// the checks that follow fail by comparison instead of dereferencing the end iterator.
const parsers::StructureItem& item(const ParsedFile& f, std::string_view id) {
  auto it = std::find_if(f.items.begin(), f.items.end(), [&](const auto& i) { return i.id == id; });
  EXPECT_NE(it, f.items.end()) << id;
  static const parsers::StructureItem none;
  return it == f.items.end() ? none : *it;
}

// The path alone picks the reader, which is why rows with the same path and different texts still
// meet the same one. Several rows turn on what must not be counted: react stands in both
// dependency lists of web/package.json but counts once, giving 3; the number 3 among the Cargo
// workspace members is not a string, giving 2; and CREATE TABLE inside SQL comments or string
// literals adds no table.
TEST(Readers, Summaries) {
  struct Case {
    const char* path;
    const char* text;
    const char* summary;
  } cases[] = {
      // SQL
      {"db/schema.sql",
       "CREATE TABLE \"Public\".\"Users\" (id int, name text, CONSTRAINT pk PRIMARY KEY (id));\n"
       "create table orders (\n  id int,\n  total NUMERIC(10,2),\n  user_id int references users(id)\n);\n"
       "CREATE UNIQUE INDEX a ON orders(id);\nCREATE INDEX b ON orders(user_id);\n",
       "SQL schema with 2 tables (public.users, orders), 2 indexes."},
      {"db/migrations/002.sql", "CREATE TABLE users (id int);\nALTER TABLE users ADD x int;\nALTER TABLE other ADD y int;\n",
       "SQL migration with 1 table (users); alters users, other."},
      {"x.sql", "create index a on t(x);\ncreate index b on t(y);\n-- CREATE TABLE gone (a int);\n/* create table c (a int) */\n"
                "select 'create table s (a int)';\n",
       "SQL schema with no CREATE TABLE statements, 2 indexes."},
      {"v.sql", "CREATE TABLE t AS SELECT 1;\nCREATE OR REPLACE VIEW v AS SELECT 1;\nCREATE TRIGGER tr BEFORE INSERT ON t;\n",
       "SQL schema with 1 table (t), 1 view, 1 trigger."},
      // shell and dotenv
      {"s.sh", "#!/usr/bin/env -S bash -e\n", "Shell script (bash) with 0 functions."},
      {"s.sh", "#!/usr/bin/env NODE_ENV=production node\n", "Shell script (node) with 0 functions."},
      {"s.sh", "#!\n", "Shell script with 0 functions."},
      {"s.bash", "#!/bin/sh\ndeploy() {\n}\nfunction build {\n}\nfunction deploy() {\n# build_all() {\n",
       "Shell script (sh) with 2 functions."},
      {".env", "export API_URL=value\n  # TOKEN=abc\nNOT VALID\nAPI_URL=again\n", "1 environment variable (names only)."},
      {".env.local", "A=1\nB = 2\n", "2 environment variables (names only)."},
      // Docker
      {"Dockerfile", "FROM node:20 AS build\nRUN make\nFROM nginx:alpine\nEXPOSE 80/tcp 443 $PORT\n",
       "Dockerfile with 2 build stages (build) from node:20, nginx:alpine; exposes ports 80, 443."},
      {"Dockerfile", "FROM scratch\n", "Dockerfile with 1 build stage from scratch."},
      {"docker-compose.yml", "- a\n", "The Docker Compose file could not be read: it is not a YAML mapping."},
      {"compose.yaml", "name: shop\nservices:\n  web:\n    build: ./api\n    depends_on: [db, ghost]\n  db:\n    image: postgres:16\n"
                       "volumes:\n  data: {}\n",
       "Docker Compose file with 2 services (web, db), 1 volume."},
      // CI
      {".gitlab-ci.yml", "stages: [build, test]\n.template:\n  script: x\ndefault:\n  image: a\nbuild:\n  stage: build\n"
                         "  script: ./ci/build.sh --fast\nlint:\n  script:\n    - sudo bash scripts/deploy.sh\n    - bash -c 'x'\n",
       "GitLab CI pipeline with 2 jobs in stages build, test."},
      {".github/workflows/ci.yml", "on: [push, pull_request]\njobs:\n  a:\n    runs-on: ubuntu-latest\n    steps:\n      - run: x\n"
                                   "  b:\n    uses: ./.github/workflows/reusable.yml\n",
       "GitHub Actions workflow triggered by push, pull_request with 2 jobs."},
      {".github/workflows/x.yml", "name: CI\njobs: {}\n", "GitHub Actions workflow \"CI\" with 0 jobs."},
      {".github/workflows/x.yml", "[]\n", "The GitHub workflow could not be read: it is not a YAML mapping."},
      // manifests
      {"web/package.json",
       "{\"name\":\"web\",\"dependencies\":{\"react\":\"1\",\"react-dom\":\"1\"},\"devDependencies\":{\"vite\":\"1\",\"react\":\"1\"},"
       "\"scripts\":{\"test\":\"x\",\"build\":\"x\",\"dev\":\"x\"}}",
       "npm package web with 3 dependencies and 3 scripts."},
      {"package.json", "{}", "npm package (unnamed) with 0 dependencies and 0 scripts."},
      {"package.json", "[1]", "The package.json could not be read: it is not a JSON object."},
      {"package.json", "{", "The package.json could not be read: it is not valid JSON."},
      {"Cargo.toml", "[workspace]\nmembers = [\"crates/*\", \"tools/cli\", 3]\n[workspace.dependencies]\nserde = \"1\"\n",
       "Cargo manifest with 1 dependency and a workspace of 2 members."},
      {"Cargo.toml", "[package]\nname = \"app\"\n[target.'cfg(windows)'.dependencies]\nwinapi = \"0.3\"\n",
       "Rust crate app with 1 dependency."},
      // Terraform and GraphQL
      {"infra/main.tf",
       "resource \"aws_s3_bucket\" \"logs\" {\n  tags = { a = \"}\" }\n  nested {\n  }\n}\n"
       "resource \"aws_iam\" \"r\" {\n  bucket = aws_s3_bucket.logs.arn\n  # aws_iam.other\n}\n"
       "resource \"only_type\" {\n}\nmodule \"vpc\" {\n  source = \"./modules/vpc\"\n}\nmodule \"reg\" {\n  source = \"hashicorp/x\"\n}\n",
       "Terraform file with 2 resources and 2 modules."},
      {"s.graphql",
       "\"\"\"\nDocs\n\"\"\"\ntype Query {\n  users(limit: Int): [User]\n  me: User\n  search(\n    filter: Filter\n  ): [User]\n}\n"
       "type User { id: ID }\nextend type Query {\n  extra: Int\n}\ninput Filter { q: String }\n",
       "GraphQL schema with 4 types (4 queries, 0 mutations and 0 subscriptions)."},
      {"s.gql", "type A {\n}\nenum B {\n}\ninterface C {\n}\n",
       "GraphQL schema with 3 types (0 queries, 0 mutations and 0 subscriptions)."},
      // Markdown
      {"README.md", "## Install\n# My **App** `x`\n", "Markdown document \"My App x\" with 2 headings."},
      {"guides/intro.md", "[docs](../docs/setup.md#linux) [w](https://x.io) [top](#intro)\n[ref]: ./api.md \"T\"\n",
       "Markdown document with 0 headings and 2 relative links."},
      {"g.md", "---\ntitle: \"Guide\"\n---\nbody\n", "Markdown document \"Guide\" with 0 headings."},
      {"g.md", "---\ntitle: x\n", "Markdown document with 0 headings."},
      {"f.md", "````sh\n# not a heading\n```\n# still inside\n````\n# Real\n", "Markdown document \"Real\" with 1 heading."},
      // Cloudflare Worker
      {"wrangler.toml",
       "name = \"api\"\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"prod-db\"\n[[d1_databases]]\nbinding = \"DB2\"\n"
       "[[kv_namespaces]]\nbinding = \"KV\"\nid = \"x\"\n[[routes]]\npattern = \"api.example.com/*\"\nzone_name = \"example.com\"\n",
       "Cloudflare Worker api with 3 bindings (d1 x2, kv x1) and 1 route."},
      {"wrangler.json", "{}", "Cloudflare Worker with 0 bindings and 0 routes."},
      {"wrangler.jsonc",
       "{ // comment\n \"env\": {\"staging\": {\"kv_namespaces\": [{\"binding\": \"S\"}]}, \"production\": {\"ai\": {\"binding\": \"AI\"}}},\n}",
       "Cloudflare Worker with 2 bindings (ai x1, kv x1) and 0 routes, environments production, staging."},
      {"wrangler.toml", "name = ", "The wrangler config could not be read: it is not valid TOML or JSON."},
      {"wrangler.json", "[1]", "The wrangler config could not be read: it is not valid TOML or JSON."},
      // Makefile
      {"Makefile", "", "Makefile with 0 targets."},
      {"Makefile", "all: build test\nbuild: deps lint\n\tstep1\n\n# c\n\tstep2\n", "Makefile with 2 targets, default target all."},
      {"Makefile",
       "X = 1\nY := 2\n$(OUT): a\n%.o: %.c\nt: V=1\n.PHONY: all\n  indented: x\nclean:: a\n",
       "Makefile with 1 target, default target clean."},
      // Protocol Buffers
      {"a/b/c.proto",
       "syntax = \"proto3\";\npackage a.b;\nimport \"x/y.proto\";\n// import \"gone.proto\";\n"
       "service Svc {\n  rpc Get (Req) returns (Res);\n  rpc Watch(stream Req) returns (stream Ev) {}\n}\n"
       "message Outer {\n  enum E { A = 0; }\n  message Inner {\n  }\n}\nmessage Top\n{\n}\n// message Gone {}\n",
       "Protobuf file with 1 service, 2 methods and 3 messages."},
      {"e.proto", "", "Protobuf file with 0 services, 0 methods and 0 messages."},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the message prints the text because
  // the path alone does not identify a row. In the fenced f.md row, a fence opened with four
  // backticks is not closed by a line of three, so "# still inside" is no heading and the count is
  // 1.
  for (const auto& c : cases) EXPECT_EQ(parsers::parse_file(c.path, c.text).summary, c.summary) << c.path << "\n" << c.text;
}

TEST(Readers, SqlItemsAndEdges) {
  // The second table names its parent as plain users, while the first is declared with a quoted,
  // mixed-case, schema-qualified name. The reader has to match the two.
  ParsedFile f = parsers::parse_file(
      "db/migrations/1.sql",
      "CREATE TABLE \"Public\".\"Users\" (id int, parent int REFERENCES users(id));\n"
      "CREATE TABLE orders (\n  id int,\n  user_id int REFERENCES users(id)\n);\nALTER TABLE orders ADD x int;\n");
  EXPECT_EQ(ids(f), (Strings{"public.users", "orders"}));
  // The short name users resolves to the id public.users. The users table also references itself,
  // but finish drops an edge whose two ends are equal, so one edge is left.
  EXPECT_EQ(edges(f), (Strings{"orders>public.users:depends_on"}));
  const auto& orders = item(f, "orders");
  EXPECT_EQ(orders.lines, (Lines{2, 5}));
  EXPECT_EQ(orders.description, "SQL table orders with 2 columns, references users, altered later in the file.");
  // The migration tag follows from the migrations folder in the path, and alters from the later
  // ALTER TABLE.
  EXPECT_EQ(orders.tags, (Strings{"sql", "migration", "alters"}));
  // The self-reference still shows in the sentence although it produces no edge.
  EXPECT_EQ(item(f, "public.users").description, "SQL table public.users with 2 columns, references users.");
  // A table without a column list gets its own wording, so that it does not read as a table with 0
  // columns.
  EXPECT_EQ(parsers::parse_file("t.sql", "CREATE TABLE t AS SELECT 1;").items.at(0).description,
            "SQL table t created from a query or an extension.");

  // 501 tables is one more than the item limit. add_item sets the truncated flag only when it
  // refuses an item, so exactly 500 tables would not produce the closing sentence.
  std::string many;
  for (int i = 0; i < 501; ++i) many += "CREATE TABLE t" + std::to_string(i) + " (a int);\n";
  f = parsers::parse_file("m.sql", many);
  EXPECT_EQ(f.items.size(), 500u);
  EXPECT_NE(f.summary.find(" Stopped after 500 nodes; the rest of the file is not listed."), std::string::npos);
}

TEST(Readers, NameListsAndReferences) {
  // The sourced path is resolved against the script's folder, scripts. The $HOME path is dropped
  // because add_reference refuses any text containing a dollar sign.
  ParsedFile f = parsers::parse_file("scripts/run.sh", ". ./lib/common.sh\nsource $HOME/x.sh\n");
  EXPECT_EQ(f.references, (Strings{"scripts/lib/common.sh"}));

  f = parsers::parse_file("web/Dockerfile",
                          "FROM node\nENV A=1 B=2\nENV PATH /usr/bin\nARG VERSION=1.0\nCOPY package.json package-lock.json ./\n"
                          "COPY --from=build /app/dist /usr/share\nADD https://x.io/a.tgz ./lib /opt/\nRUN a \\\n# note\n  b \\\n  c\n");
  // ENV with equals signs can set several names on one line, while the older form "ENV PATH
  // /usr/bin" sets one name and the rest is its value. The default after ARG VERSION= is left out
  // too.
  EXPECT_EQ(f.settings, (Strings{"A", "B", "PATH", "VERSION"}));
  // The last word of COPY and ADD is the destination, so it is not a reference. A copy with --from
  // reads from a build stage, not from the repository, and the URL is refused for its colon, which
  // leaves ./lib from the ADD line.
  EXPECT_EQ(f.references, (Strings{"web/package.json", "web/package-lock.json", "web/lib"}));

  f = parsers::parse_file("deploy/compose.yaml",
                          "services:\n  web:\n    image: host/owner/app:1.2\n    build:\n      context: ./api/\n      dockerfile: Dockerfile.dev\n"
                          "    ports:\n      - 8080:80\n      - target: 443\n        published: 8443\n"
                          "    environment:\n      - MODE=prod\n    env_file: .env.web\n    depends_on:\n      db:\n        condition: x\n"
                          "  db:\n    image: postgres\n    environment:\n      PGUSER: x\n");
  const auto& web = item(f, "web");
  // The long port form is written target first, but the sentence puts the published port first to
  // match the short form: target 443 with published 8443 reads 8443:443.
  EXPECT_EQ(web.description, "Docker Compose service from image host/owner/app:1.2 built from ./api/, ports 8080:80, 8443:443.");
  // The second tag is the last segment of the image path without its version: host/owner/app:1.2
  // gives app.
  EXPECT_EQ(web.tags, (Strings{"docker", "app"}));
  EXPECT_EQ(web.lines, (Lines{2, 16}));
  // The Dockerfile is resolved against the build context, giving deploy/api/Dockerfile.dev, while
  // the context and env_file are resolved against the folder of the compose file.
  EXPECT_EQ(f.references, (Strings{"deploy/api", "deploy/api/Dockerfile.dev", "deploy/.env.web"}));
  // The environment may be a list of NAME=value entries, as in web, or a mapping, as in db. Both
  // give names without values.
  EXPECT_EQ(f.settings, (Strings{"MODE", "PGUSER"}));
  // Here depends_on is a mapping, so its key db is the target and the condition below it is
  // ignored.
  EXPECT_EQ(edges(f), (Strings{"web>db:depends_on"}));

  f = parsers::parse_file(".gitlab-ci.yml",
                          "variables:\n  GLOBAL: 1\ninclude: [{local: ci/lint.yml}, templates/base.yml, 'https://x.io/a.yml']\n"
                          "build:\n  script: ./ci/build.sh --fast\ntest:\n  variables: {T: 1}\n  needs: [{job: build}, gone]\n"
                          "  script:\n    - sudo bash scripts/deploy.sh\n    - node --max-old-space-size=4096 tools/gen.mjs\n    - exec ./x.sh\n");
  // Plain string includes come before the local: entry although the text lists them the other way
  // round, and the URL is refused. In script lines the path is found behind sudo bash, behind exec
  // and behind a node option such as --max-old-space-size=4096.
  EXPECT_EQ(f.references, (Strings{"templates/base.yml", "ci/lint.yml", "ci/build.sh", "scripts/deploy.sh", "tools/gen.mjs", "x.sh"}));
  EXPECT_EQ(f.settings, (Strings{"GLOBAL", "T"}));
  // needs accepts both a mapping with a job key and a plain name. No item is called gone, so
  // finish removes any edge to it.
  EXPECT_EQ(edges(f), (Strings{"test>build:depends_on"}));
  // A job without a stage key belongs to stage test, which is GitLab's default. A script given as
  // one string counts as one line.
  EXPECT_EQ(item(f, "build").description, "GitLab CI job in stage test, 1 script line.");

  f = parsers::parse_file(".github/workflows/ci.yml",
                          "env:\n  TOP: 1\njobs:\n  test:\n    name: Test ${{ matrix.os }}\n    runs-on: [ubuntu-latest]\n    env: {J: 1}\n"
                          "    steps:\n      - uses: actions/checkout@v4\n      - uses: ./.github/actions/setup\n        env:\n          S: 1\n"
                          "      - run: ./scripts/test.sh\n  deploy:\n    name: Deploy\n    needs: test\n"
                          "    uses: ./.github/workflows/reusable.yml\n");
  // A name holding a ${{ }} expression has no fixed value, so the job id is used. The deploy job
  // has a plain name and keeps it.
  EXPECT_EQ(item(f, "test").name, "test");
  EXPECT_EQ(item(f, "test").description, "GitHub Actions job on ubuntu-latest with 3 steps.");
  EXPECT_EQ(item(f, "deploy").name, "Deploy");
  EXPECT_EQ(item(f, "deploy").description, "GitHub Actions job calling reusable workflow ./.github/workflows/reusable.yml.");
  // Paths in a workflow start at the repository root, not at .github/workflows, so
  // ./scripts/test.sh becomes scripts/test.sh. actions/checkout@v4 names an action in another
  // repository and is no file reference.
  EXPECT_EQ(f.references, (Strings{".github/actions/setup", "scripts/test.sh", ".github/workflows/reusable.yml"}));
  // Names are gathered from the workflow, job and step levels.
  EXPECT_EQ(f.settings, (Strings{"TOP", "J", "S"}));
  EXPECT_EQ(edges(f), (Strings{"deploy>test:depends_on"}));

  f = parsers::parse_file("package.json", "{\"name\":\"w\",\"dependencies\":{\"b\":\"1\",\"a\":\"1\"},\"devDependencies\":{\"a\":\"1\",\"c\":\"1\"}}");
  // The list is sorted, although b is written first, and a appears once despite standing in both
  // dependency lists.
  EXPECT_EQ(f.dependencies, (Strings{"a", "b", "c"}));
  EXPECT_EQ(f.declared_name, "w");
  f = parsers::parse_file("Cargo.toml", "[workspace]\nmembers = [\"crates/*\", \"tools/cli\"]\n");
  EXPECT_EQ(f.references, (Strings{"crates", "tools/cli"}));
}

TEST(Readers, TerraformGraphqlItems) {
  ParsedFile f = parsers::parse_file(
      "infra/main.tf",
      "resource \"aws_s3_bucket\" \"logs\" {\n  tags = { a = \"}\" }\n  nested {\n  }\n}\n"
      "resource \"aws_iam\" \"r\" {\n  bucket = aws_s3_bucket.logs.arn\n  # module.vpc\n  x = module.vpc.id\n  y = var.z\n}\n"
      "module \"vpc\" {\n  source = \"./modules/vpc\"\n}\nmodule \"reg\" {\n  source = \"hashicorp/x\"\n}\n");
  EXPECT_EQ(ids(f), (Strings{"aws_s3_bucket.logs", "aws_iam.r", "module.vpc", "module.reg"}));
  EXPECT_EQ(item(f, "aws_s3_bucket.logs").lines, (Lines{1, 5}));
  // The second tag is the part of the resource type before its first underscore.
  EXPECT_EQ(item(f, "aws_s3_bucket.logs").tags, (Strings{"aws_s3_bucket", "aws"}));
  EXPECT_EQ(item(f, "module.vpc").description, "Terraform module \"vpc\" from ./modules/vpc.");
  // Only a relative source counts as a path here; a registry source appears neither in the
  // description nor in the references.
  EXPECT_EQ(item(f, "module.reg").description, "Terraform module \"reg\".");
  EXPECT_EQ(f.references, (Strings{"infra/modules/vpc"}));
  // An attribute path is cut back to the item it starts with: aws_s3_bucket.logs.arn points to
  // aws_s3_bucket.logs. var.z matches no item and gives no edge.
  EXPECT_EQ(edges(f), (Strings{"aws_iam.r>aws_s3_bucket.logs:depends_on", "aws_iam.r>module.vpc:depends_on"}));

  f = parsers::parse_file("s.graphql",
                          "type Query {\n  users(limit: Int): [User]\n  me: User\n}\nextend type Query {\n  more: Int\n}\n"
                          "type Mutation {\n  add(\n    input: In\n  ): Int\n}\n");
  // The extension repeats the id Query, so add_item stores it as Query#2, yet its field is still
  // Query.more. The argument input, on a line of its own inside the parentheses, is not taken for
  // a field.
  EXPECT_EQ(ids(f), (Strings{"Query", "Query.users", "Query.me", "Query#2", "Query.more", "Mutation", "Mutation.add"}));
  EXPECT_EQ(item(f, "Query.users").description, "GraphQL query field users.");
  EXPECT_EQ(item(f, "Query.users").lines, (Lines{2, 2}));
  // One edge for each of the four fields: users, me, more and add.
  EXPECT_EQ(edges(f).size(), 4u);
  // The extend block counts as a type, which makes 3, and its field more counts as the third
  // query.
  EXPECT_EQ(f.summary, "GraphQL schema with 3 types (3 queries, 1 mutation and 0 subscriptions).");
}

TEST(Readers, WorkerMakefileProtobufItems) {
  ParsedFile f = parsers::parse_file(
      "worker/wrangler.toml",
      "main = \"src/index.ts\"\n[assets]\ndirectory = \"./public\"\n[[d1_databases]]\nbinding = \"DB\"\ndatabase_name = \"prod-db\"\n"
      "[[durable_objects.bindings]]\nname = \"ROOM\"\nclass_name = \"Room\"\n"
      "[[routes]]\npattern = \"x.com/*\"\nzone_name = \"x.com\"\ncustom_domain = true\n"
      "[triggers]\ncrons = [\"0 * * * *\"]\n[vars]\nB_KEY = \"1\"\nA_KEY = \"1\"\n\"my-var\" = \"1\"\n"
      "[env.staging]\n[[env.staging.d1_databases]]\nbinding = \"DB\"\n");
  const auto& db = item(f, "d1:DB");
  EXPECT_EQ(db.description, "Cloudflare D1 database binding DB (database_name: prod-db).");
  // The range is the line that holds the binding name, not the [[d1_databases]] header above it.
  EXPECT_EQ(db.lines, (Lines{5, 5}));
  // The environment name is put before the id, so the two DB bindings stay apart without a #2
  // suffix.
  EXPECT_EQ(item(f, "staging/d1:DB").tags, (Strings{"d1", "env:staging"}));
  EXPECT_EQ(item(f, "durable_object:ROOM").description, "Cloudflare Durable Object binding ROOM (class Room).");
  EXPECT_EQ(item(f, "route:x.com/*").description, "Worker route x.com/* (custom domain) on zone x.com.");
  EXPECT_EQ(item(f, "cron:0 * * * *").tags, (Strings{"cron"}));
  // The names are sorted, and my-var is missing because add_setting refuses a hyphen.
  EXPECT_EQ(f.settings, (Strings{"A_KEY", "B_KEY"}));
  EXPECT_EQ(f.references, (Strings{"worker/src/index.ts", "worker/public"}));
  // The d1 count takes in the top-level and the staging binding. The cron trigger is an item but
  // is not part of this sentence.
  EXPECT_EQ(f.summary,
            "Cloudflare Worker with 3 bindings (d1 x2, durable_object x1) and 1 route, environments staging.");

  f = parsers::parse_file("Makefile", "all: build test\nbuild: deps lint\n\tstep1\n\tstep2\ninclude a.mk *.mk\nbuild:\n");
  // The second build rule becomes build#2, so both rules stay visible as items.
  EXPECT_EQ(ids(f), (Strings{"all", "build", "build#2"}));
  // The plain id finds the first build rule, whose prerequisites and recipe lines are not mixed
  // with those of the second.
  EXPECT_EQ(item(f, "build").description, "Make target build, depends on deps, lint, 2 recipe lines.");
  EXPECT_EQ(item(f, "all").description, "Make target all, depends on build, test, 0 recipe lines.");
  // Commands hold target names without duplicates, so the repeated build does not add build#2
  // here.
  EXPECT_EQ(f.commands, (Strings{"all", "build"}));
  EXPECT_EQ(f.references, (Strings{"a.mk"}));
  // test, deps and lint are prerequisites without a rule in this file, so they have no item and
  // finish drops their edges.
  EXPECT_EQ(edges(f), (Strings{"all>build:depends_on"}));

  f = parsers::parse_file("a/b/c.proto",
                          "package a.b;\nimport public \"x/y.proto\";\nservice Svc\n{\n  rpc Watch(stream Req) returns (stream Ev);\n"
                          "  rpc Long(\n}\nmessage Outer {\n  message Inner {}\n}\nmessage Top { string s = 1; }\n");
  EXPECT_EQ(f.declared_name, "a.b");
  EXPECT_EQ(ids(f), (Strings{"Svc", "Svc.Watch", "Svc.Long", "Outer", "Outer.Inner", "Top"}));
  EXPECT_EQ(item(f, "Svc").lines, (Lines{3, 7}));
  EXPECT_EQ(item(f, "Svc.Watch").description, "gRPC method Watch(stream Req) returns (stream Ev).");
  // A signature that does not parse leaves the method listed by name alone.
  EXPECT_EQ(item(f, "Svc.Long").description, "gRPC method Long.");
  EXPECT_EQ(item(f, "Outer").lines, (Lines{8, 10}));
  EXPECT_EQ(item(f, "Top").lines, (Lines{11, 11}));
  // Protobuf imports are resolved from an import root that the file does not state, so both
  // candidates are recorded: one relative to the file's folder and one relative to the repository
  // root.
  EXPECT_EQ(f.references, (Strings{"a/b/x/y.proto", "x/y.proto"}));
  // Methods hang under their service, while the nested message Outer.Inner shows its place in its
  // id only.
  EXPECT_EQ(edges(f), (Strings{"Svc>Svc.Watch:contains", "Svc>Svc.Long:contains"}));
}

TEST(Readers, MakefileTargetBound) {
  std::string names;
  for (int i = 0; i < 1500; ++i) names += "t" + std::to_string(i) + " ";
  // One rule may declare many targets: every name before the colon is a target, while a, b and c
  // are prerequisites.
  ParsedFile f = parsers::parse_file("Makefile", names + ": a b c\nlate: x\n");
  // Targets have a bound of their own, 1000, apart from the 500 items. Of the 1500 names, 1000 are
  // counted and 500 become items, so the two numbers in this sentence differ on purpose.
  EXPECT_EQ(f.summary, "Makefile with 1000 targets, default target t0. Stopped after 500 nodes; the rest of the file is not listed.");
  EXPECT_EQ(f.items.size(), 500u);
  EXPECT_EQ(f.commands.size(), 1000u);
}

// Every kind, fed hostile texts, returns a record with its own parser kind.
TEST(Readers, HostileTextsAlwaysGiveARecord) {
  std::string long_line(10001, 'x');
  std::string many_lines;
  // Each line opens a brace that is never closed, which makes the text both long and deeply
  // nested.
  for (int i = 0; i < 20001; ++i) many_lines += "a: {\n";
  // The explicit length 7 keeps the zero bytes; built from the literal alone, the string would end
  // after its first character. The second text is not valid UTF-8, and the others leave quotes or
  // brackets open or run to great length.
  const std::string texts[] = {std::string("a\0b: \0{", 7), "\xff\xfe\xc3( [\"\x80", "\"unterminated '", "{ [ ( {{",
                               long_line + "\n" + long_line, many_lines, std::string(20000, '['), std::string(300, '-') + " x"};
  const char* paths[] = {"a.sql",     "a.sh",     ".env",      "Dockerfile", "compose.yml",  ".gitlab-ci.yml",
                         ".github/workflows/a.yml", "package.json", "Cargo.toml", "a.tf", "a.graphql", "a.md",
                         "wrangler.toml", "wrangler.json", "Makefile", "a.proto", "openapi.yaml", "a.json", "a.yaml",
                         "a.toml"};
  for (const char* p : paths) {
    // value() throws for a path that has no kind, so a path that is no longer recognised fails the
    // test instead of being skipped.
    std::string kind = parsers::detect_kind(p).value();
    for (const auto& t : texts) {
      ParsedFile f = parsers::parse_file(p, t);
      EXPECT_FALSE(f.summary.empty()) << p;
      // A path that looks like OpenAPI may come back as plain yaml when its text turns out not to
      // be an API description. For the other kinds the parser must equal the detected kind, even
      // when reading fails.
      EXPECT_EQ(f.parser, kind == "openapi" && f.parser == "yaml" ? "yaml" : kind) << p;
      EXPECT_LE(f.items.size(), parsers::kMaxItems);
    }
  }
}

}  // namespace
