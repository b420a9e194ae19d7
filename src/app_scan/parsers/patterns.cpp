// The fixed patterns of the structure parsers: each built once, on first
// use, and shared read-only by every thread.
#include <re2/re2.h>

#include <stdexcept>
#include <string>

#include "app_scan/parsers/internal.hpp"

namespace rez::parsers {

namespace {

// RE2's \s, \d and \w are ASCII; the patterns mean the Unicode classes
// (White_Space, decimal digits, word characters), so they are spelled out
// before compiling. \b stays RE2's own.
std::string patterns_unicode_classes(const std::string& text) {
  // Both lists are bare class members without brackets, so the same text fits inside an existing
  // class or, once wrapped in brackets, stands alone.
  static const std::string space = "\\t\\n\\x0B\\f\\r\\p{Z}\\x{85}";
  static const std::string word = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      // Outside a class \s becomes a class of its own; inside one, as in [^\s>], just the members
      // are added, because a second opening bracket would be read as a literal member.
      if (n == 's') out += in_class ? space : "[" + space + "]";
      else if (n == 'w') out += in_class ? word : "[" + word + "]";
      else if (n == 'd') out += "\\p{Nd}";
      else {
        // Other escapes are copied as a pair. An escaped bracket such as \[ therefore never
        // reaches the checks below and cannot open or close a class.
        out += c;
        out += n;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // The ^ is copied first because a ] directly after it is still a member, as in [^]a].
      if (i + 1 < text.size() && text[i + 1] == '^') out += text[++i];
      if (i + 1 < text.size() && text[i + 1] == ']') out += text[++i];  // a leading ] is a member
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

// The compiled pattern is never deleted, so the returned reference stays valid until the program
// ends. Quiet stops RE2 from logging a bad pattern; the check below throws instead.
const re2::RE2& patterns_build(const std::string& text) {
  auto* re = new re2::RE2(patterns_unicode_classes(text), re2::RE2::Quiet);
  if (!re->ok()) throw std::logic_error("static regex");
  return *re;
}

// The frame must end with an open group, since the text added here closes it. That group then
// holds the whole dotted name, such as a.b.c, with its quotes.
std::string patterns_sql_name_pattern(const char* frame) {
  return std::string(frame) + patterns::kSqlNamePart + "(?:\\." + patterns::kSqlNamePart + ")*)";
}

}  // namespace

// The whole text is handed to RE2 together with the start offset, so ^ matches just at the real
// beginning and \b still sees the character before from. Cutting the text at from would change
// both.
std::optional<Match> search(const re2::RE2& re, std::string_view text, std::size_t from) {
  // A start equal to the size is allowed, since a pattern can match empty text at the end.
  if (from > text.size()) return std::nullopt;
  // One more than the pattern's groups, because slot 0 holds the whole match.
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  re2::StringPiece whole(text.data(), text.size());
  if (!re.Match(whole, from, text.size(), re2::RE2::UNANCHORED, g.data(), n)) return std::nullopt;
  Match m;
  m.begin = static_cast<std::size_t>(g[0].data() - text.data());
  m.end = m.begin + g[0].size();
  for (auto& p : g) {
    // RE2 leaves a null pointer for a group that took no part. It is kept as an empty optional,
    // apart from a group that matched empty text.
    if (p.data() == nullptr) m.groups.emplace_back(std::nullopt);
    else m.groups.emplace_back(std::string_view(p.data(), p.size()));
  }
  return m;
}

// Collects matches from left to right without overlap, each search starting where the last match
// ended.
std::vector<Match> search_all(const re2::RE2& re, std::string_view text) {
  std::vector<Match> out;
  std::size_t from = 0;
  while (auto m = search(re, text, from)) {
    // An empty match would be found again at the same place forever, so the search moves one byte
    // on: an empty match at 3 continues from 4.
    std::size_t next = m->end > m->begin ? m->end : m->end + 1;
    out.push_back(std::move(*m));
    if (next > text.size()) break;
    from = next;
  }
  return out;
}

namespace patterns {

// One part of a name: in double quotes, backticks or square brackets, or a bare run. The bare run
// excludes the dot, so that a dotted name splits into parts, and the parenthesis, so that "t(a
// int)" gives t.
const char* const kSqlNamePart = "(?:\"[^\"]*\"|`[^`]*`|\\[[^\\]]*\\]|[^\\s(;.\"`\\[,]+)";

// C++ initialises a static local once even when several threads arrive together. If the build
// throws, the next call tries again.
#define REZ_PARSERS_PATTERN(fn, text)              \
  const re2::RE2& fn() {                           \
    static const re2::RE2& re = patterns_build(text); \
    return re;                                     \
  }

// Callers read results by group number, so a new capturing group shifts those after it; (?:...)
// does not. The lazy title here leaves closing hashes to the tail of the pattern.
REZ_PARSERS_PATTERN(md_heading, R"re(^\s{0,3}(#{1,6})\s+(.+?)\s*#*\s*$)re")
REZ_PARSERS_PATTERN(md_inline_link, R"re(\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\))re")
REZ_PARSERS_PATTERN(md_link_definition, R"re(^\s{0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?(?:\s|$))re")
REZ_PARSERS_PATTERN(sh_function_paren, R"re(^\s*(?:function\s+)?([A-Za-z_][\w:.-]*)\s*\(\s*\))re")
REZ_PARSERS_PATTERN(sh_function_keyword, R"re(^\s*function\s+([A-Za-z_][\w:.-]*))re")
REZ_PARSERS_PATTERN(sh_source, R"re(^\s*(?:source|\.)\s+["']?([^\s"'$;&|]+))re")
REZ_PARSERS_PATTERN(env_assign, R"re(^(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*=)re")
REZ_PARSERS_PATTERN(sql_create_table,
                    patterns_sql_name_pattern(R"re((?i)\bcreate\s+(?:(?:global|local|temporary|temp|unlogged|virtual|external)\s+)*table\s+(?:if\s+not\s+exists\s+)?()re"))
REZ_PARSERS_PATTERN(sql_references, patterns_sql_name_pattern(R"re((?i)\breferences\s+()re"))
REZ_PARSERS_PATTERN(sql_alter_table,
                    patterns_sql_name_pattern(R"re((?i)\balter\s+table\s+(?:if\s+exists\s+)?(?:only\s+)?()re"))
REZ_PARSERS_PATTERN(sql_create_view, R"re((?i)\bcreate\s+(?:or\s+replace\s+)?(?:materialized\s+)?view\b)re")
REZ_PARSERS_PATTERN(sql_create_index, R"re((?i)\bcreate\s+(?:unique\s+)?index\b)re")
REZ_PARSERS_PATTERN(sql_create_trigger, R"re((?i)\bcreate\s+(?:or\s+replace\s+)?trigger\b)re")
REZ_PARSERS_PATTERN(graphql_type, R"re(^\s*(?:extend\s+)?(type|input|enum|interface)\s+([A-Za-z_]\w*))re")
REZ_PARSERS_PATTERN(graphql_field, R"re(^\s*([A-Za-z_]\w*)\s*[(:])re")
REZ_PARSERS_PATTERN(tf_block, R"re(^\s*(resource|module)\s+"([^"]+)"(?:\s+"([^"]+)")?)re")
REZ_PARSERS_PATTERN(tf_module_source, R"re(^\s*source\s*=\s*"([^"]+)")re")
REZ_PARSERS_PATTERN(tf_reference, R"re(\b([A-Za-z_][A-Za-z0-9_-]*)\.([A-Za-z_][A-Za-z0-9_-]*)\b)re")
REZ_PARSERS_PATTERN(make_include, R"re(^-?include\s+(.+))re")
REZ_PARSERS_PATTERN(proto_package, R"re(^\s*package\s+([\w.]+)\s*;)re")
REZ_PARSERS_PATTERN(proto_import, R"re(^\s*import\s+(?:public\s+|weak\s+)?"([^"]+)")re")
REZ_PARSERS_PATTERN(proto_message_service, R"re(^\s*(message|service)\s+([A-Za-z_]\w*))re")
REZ_PARSERS_PATTERN(proto_rpc,
                    R"re(^\s*rpc\s+([A-Za-z_]\w*)\s*\(\s*(stream\s+)?([\w.]+)\s*\)\s*returns\s*\(\s*(stream\s+)?([\w.]+)\s*\))re")
REZ_PARSERS_PATTERN(proto_rpc_name, R"re(^\s*rpc\s+([A-Za-z_]\w*)\s*\()re")

#undef REZ_PARSERS_PATTERN

std::vector<const re2::RE2*> all() {
  // Calling each accessor also compiles its pattern, so walking this list builds the whole set.
  return {&md_heading(),       &md_inline_link(),   &md_link_definition(), &sh_function_paren(),
          &sh_function_keyword(), &sh_source(),     &env_assign(),         &sql_create_table(),
          &sql_references(),   &sql_alter_table(),  &sql_create_view(),    &sql_create_index(),
          &sql_create_trigger(), &graphql_type(),   &graphql_field(),      &tf_block(),
          &tf_module_source(), &tf_reference(),     &make_include(),       &proto_package(),
          &proto_import(),     &proto_message_service(), &proto_rpc(),     &proto_rpc_name()};
}

}  // namespace patterns

}  // namespace rez::parsers
