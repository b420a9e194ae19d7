#pragma once
// The three placeholders a template's text holds and how a project's name
// and title fill them: __rez_name__ (the project id), __rez_pkg__ (its
// package form) and __rez_title__ (the title as typed).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::templates {

inline constexpr std::string_view kNameToken = "__rez_name__";
inline constexpr std::string_view kPkgToken = "__rez_pkg__";
inline constexpr std::string_view kTitleToken = "__rez_title__";

// Lower-cased; every character other than a-z and 0-9 becomes one "_"; a
// leading digit gets "_" in front.
std::string package_name(std::string_view name);
// The name, then the package form, then the title as given.
std::string fill_tokens(std::string_view text, std::string_view name, std::string_view title);
// Every occurrence of `word` with no word character (ASCII letter, digit,
// "-", "_") right before or after it, replaced; scanning goes on after each,
// so replaced text is never scanned again. A word of 2 bytes or fewer is
// never replaced.
std::string replace_whole_word(std::string_view text, std::string_view word, std::string_view replacement);
// Every `name` directly followed by one of the suffixes (in their order)
// becomes __rez_name__ with the suffix kept; the bare name is left.
std::string insert_name_placeholders(std::string_view text, std::string_view name,
                                     const std::vector<std::string>& suffixes);
// A project's text turned back into a template's, whole words only: the
// name followed by each suffix, then the name, then the title.
std::string tokenize_text(std::string_view text, std::string_view name, std::string_view title,
                          const std::vector<std::string>& suffixes);
// The suffixes that follow __rez_name__ in a template's text: "-" or "_"
// and the word characters after it (a lone "-" or "_" is not one), each
// once, sorted by their bytes.
std::vector<std::string> name_suffixes(std::string_view text);
// Escapes for a double-quoted string literal: backslash and double quote
// only; the C-like form also writes line feed, carriage return and tab as
// \n, \r and \t, and with `dollar` a "$" as \$.
std::string escape_double_quoted(std::string_view text);
std::string escape_string_literal(std::string_view text, bool dollar);
// The title as a file of this path's kind must hold it: JSON-escaped in
// scripts and JSON, entity-escaped in markup, escaped as a string literal
// in Rust, the C family, YAML and Kotlin; as it is elsewhere.
std::string title_for_path(std::string_view path, std::string_view title);
// The stretches between "// rez:option:<name>:start" and
// "// rez:option:<name>:end" lines kept when the option is on, dropped when
// it is off; the marker lines never kept. The sentence of the first broken
// block (nested, undeclared, unmatched or unclosed).
Result<std::string> apply_option_blocks(std::string_view text, const std::map<std::string, bool>& options);
// The last six lines of an output that are not blank, joined by " | ".
std::string output_tail(std::string_view text);
// The one-line reason of a features engine report that did not succeed.
std::string engine_failure_reason(const json::Value& report);
// Small forms of the template texts: a placeholder as its messages name it
// ("${name}"), one declaration of a style block ("  name: value;"), the
// line the instantiation keeps for each export ("export: name"), and one
// argument line of a generated call ("  arg,\n").
std::string placeholder_ref(std::string_view name);
std::string css_declaration(std::string_view name, std::string_view value);
std::string export_line(std::string_view name);
std::string call_arg_line(std::string_view arg);
// A generated call "const <name> = <function>(<args>);\n" on one line while
// it is at most 80 characters long, else one argument a line.
std::string generated_call(std::string_view name, std::string_view function, const std::vector<std::string>& args);
// An entry whose "path" begins with "repo/" loses the prefix ("repo/"
// alone becomes empty); whether the entry changed.
bool strip_repo_prefix(json::Value& entry);
// Where a file of the older template layer (".mossgate/rez/…" and
// ".mossgate/skills/…") lives in the current layout: bundle.json,
// preset.json, and the same relative path below artifacts/, skills/ or
// docs/; none for any other path (a folder prefix needs something after
// its "/").
std::optional<std::string> legacy_path(std::string_view path);
// An entry's "path" of the older layer moved to its current place, then
// its "repo/" prefix dropped; whether the entry changed.
bool rewrite_legacy_path(json::Value& entry);
// The text as the inside of a JSON string (no enclosing quotes).
std::string json_escape_inner(std::string_view text);

// Per-item tests and mappings of the template lists: whether a name is one
// of the template's variables; "<name>: <value>" for a name that has a
// value; whether an entry's two texts are the two given; whether a name,
// lower-cased, holds a query given lower-cased; a brand value as (name,
// key, value) when the key has one.
bool has_variable(const std::map<std::string, std::string>& variables, std::string_view name);
std::optional<std::string> var_line(const std::map<std::string, std::string>& values, std::string_view name);
bool entry_is(const std::pair<std::string, std::string>& entry, std::string_view first, std::string_view second);
bool name_contains(std::string_view name, std::string_view lowered_query);
// The first of the glob patterns, in order, that matches the path (git's
// wildcards) is appended to `matched`: whether one did.
bool first_matching_pattern(const std::vector<std::string>& patterns, std::string_view path,
                            std::vector<std::string>& matched);
struct BrandValue {
  std::string name, key, value;
  bool operator==(const BrandValue&) const = default;
};
std::optional<BrandValue> brand_value(const std::map<std::string, std::string>& values, std::string_view name,
                                      std::string_view key);

}  // namespace rez::templates
