#pragma once
// What the structure parsers share among their own files: the fixed patterns
// (compiled once per process on first use), one match helper, and the
// reader of each kind. Only the parsers' .cpp files include this header.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_scan/parsers/parsers.hpp"

namespace re2 {
class RE2;
}

namespace rez::parsers {

// A match of a fixed pattern: where it starts and ends in the text, and each
// group (absent when it took no part).
struct Match {
  std::size_t begin = 0, end = 0;
  std::vector<std::optional<std::string_view>> groups;  // [0] is the whole match
  std::string_view group(std::size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string_view(); }
  bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};
// The first match at or after `from`, unanchored.
std::optional<Match> search(const re2::RE2& re, std::string_view text, std::size_t from = 0);
// Every match, left to right, never overlapping.
std::vector<Match> search_all(const re2::RE2& re, std::string_view text);

namespace patterns {
const re2::RE2& md_heading();
const re2::RE2& md_inline_link();
const re2::RE2& md_link_definition();
const re2::RE2& sh_function_paren();
const re2::RE2& sh_function_keyword();
const re2::RE2& sh_source();
const re2::RE2& env_assign();
const re2::RE2& sql_create_table();
const re2::RE2& sql_references();
const re2::RE2& sql_alter_table();
const re2::RE2& sql_create_view();
const re2::RE2& sql_create_index();
const re2::RE2& sql_create_trigger();
const re2::RE2& graphql_type();
const re2::RE2& graphql_field();
const re2::RE2& tf_block();
const re2::RE2& tf_module_source();
const re2::RE2& tf_reference();
const re2::RE2& make_include();
const re2::RE2& proto_package();
const re2::RE2& proto_import();
const re2::RE2& proto_message_service();
const re2::RE2& proto_rpc();
const re2::RE2& proto_rpc_name();
// The SQL name piece the three SQL name patterns share (not compiled alone).
extern const char* const kSqlNamePart;
// Every pattern, for the start-up check and the tests.
std::vector<const re2::RE2*> all();
}  // namespace patterns

// Runs one kind's reader; anything it throws becomes the kind's "the parser
// stopped on unexpected input" record, so no file ends a scan.
ParsedFile guarded_parse(std::string_view kind, const std::function<ParsedFile()>& run);

ParsedFile read_plain_config(std::string_view path, std::string_view text);
ParsedFile read_sql(std::string_view path, std::string_view text);
ParsedFile read_shell(std::string_view path, std::string_view text);
ParsedFile read_env(std::string_view path, std::string_view text);
ParsedFile read_dockerfile(std::string_view path, std::string_view text);
ParsedFile read_compose(std::string_view path, std::string_view text);
ParsedFile read_gitlab_ci(std::string_view path, std::string_view text);
ParsedFile read_github_workflow(std::string_view path, std::string_view text);
ParsedFile read_package_json(std::string_view path, std::string_view text);
ParsedFile read_cargo_toml(std::string_view path, std::string_view text);
ParsedFile read_terraform(std::string_view path, std::string_view text);
ParsedFile read_graphql(std::string_view path, std::string_view text);
ParsedFile read_markdown(std::string_view path, std::string_view text);
ParsedFile read_wrangler(std::string_view path, std::string_view text);
ParsedFile read_makefile(std::string_view path, std::string_view text);
ParsedFile read_protobuf(std::string_view path, std::string_view text);

// The Cloudflare Worker table reader (wrangler.cpp).
struct WranglerScope;
void read_wrangler_table(StructureBuilder& b, const WranglerScope& scope, const json::Value& table);
void add_binding_node(StructureBuilder& b, const WranglerScope& scope, const std::string& kind, const std::string& name,
                      const std::string& label, const std::string& suffix);

// Adds to the record's references the repository scripts a script text runs.
void scan_script_references(StructureBuilder& b, std::string_view script);
bool looks_like_script_path(std::string_view word);

}  // namespace rez::parsers
