/*
 * Turns YAML text into a PipelineSpec, or into a plain JSON tree, with errors that name the key
 * path, line and column. libyaml first loads the text into a document of nodes; the read functions
 * then walk it from the root, each taking a place in the document and filling one output. Mappings
 * with fixed keys go through read_record, driven by a constexpr table whose entries call the
 * reader for each field. One Reader is shared by a whole walk and carries the count that caps it.
 * The first error ends the walk and is handed up unchanged.
 */
#include "pipeline/spec/decode.hpp"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/value.hpp"

namespace rez::pipeline {

namespace {

// Aliases are followed by reading the node they name again, so a document
// of nested aliases could ask for a great many reads from a few lines.
constexpr std::size_t kMaxValues = 20000;

// State of one walk. The document is borrowed and must outlive it; values counts visits, not
// nodes, so a list reached through three aliases is counted three times.
struct Reader {
  yaml_document_t* doc = nullptr;
  std::size_t values = 0;
};

// One node with the path of keys that leads to it. A null node is the root
// of a document that holds nothing.
struct At {
  yaml_node_t* node = nullptr;
  std::string path;
};

std::string located(const At& at, std::string_view message) {
  std::string out;
  if (!at.path.empty()) out = at.path + ": ";
  out += message;
  const std::size_t line = at.node ? at.node->start_mark.line + 1 : 1;
  const std::size_t column = at.node ? at.node->start_mark.column + 1 : 1;
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

Status fail_at(const At& at, std::string_view message) { return fail(located(at, message)); }

// The view points into the document's memory and is valid only as long as the document is. The
// stored length is used because a quoted scalar may contain a zero byte.
std::string_view scalar_text(const yaml_node_t* n) {
  return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
}

// Only unquoted scalars can be null, booleans or numbers: true is a boolean, "true" in quotes is
// text.
bool plain_scalar(const yaml_node_t* n) {
  return n && n->type == YAML_SCALAR_NODE && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
}

// A key or list item followed by no value at all, or a document of nothing.
bool empty_value(const yaml_node_t* n) { return !n || (plain_scalar(n) && n->data.scalar.length == 0); }

// Wider than empty_value, which does not accept "~" or the null words. Readers that use
// empty_value treat a written "~" as a scalar like others: read_text keeps it as the text "~", and
// read_record refuses it as a struct.
bool null_value(const yaml_node_t* n) {
  if (empty_value(n)) return true;
  if (!plain_scalar(n)) return false;
  const std::string_view s = scalar_text(n);
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// No value for anything but these six spellings, so yes, no, on and off are not booleans here.
std::optional<bool> bool_value(const yaml_node_t* n) {
  if (!plain_scalar(n)) return std::nullopt;
  const std::string_view s = scalar_text(n);
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Checks the form only: an optional sign and at least one digit. Length and range are left to the
// caller, so a number of 50 digits passes.
bool integer_text(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits on both sides of the point are counted together, so "1." and ".5" pass and "." fails. An
// exponent needs digits of its own: "1e" fails. Whole numbers pass too, which is why described
// tests for an integer first.
bool float_text(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return false;
  }
  return i == s.size();
}

// What a node is, in the words of an invalid-type sentence.
std::string described(const yaml_node_t* n) {
  if (!n) return "unit value";
  if (n->type == YAML_MAPPING_NODE) return "map";
  if (n->type == YAML_SEQUENCE_NODE) return "sequence";
  const std::string s(scalar_text(n));
  // A quoted scalar skips these tests and is described as a string, even when it reads 12 or true.
  if (plain_scalar(n)) {
    if (null_value(n)) return "unit value";
    if (auto b = bool_value(n)) return std::string("boolean `") + (*b ? "true" : "false") + "`";
    if (integer_text(s)) return "integer `" + s + "`";
    if (float_text(s)) return "floating point `" + s + "`";
  }
  return "string \"" + s + "\"";
}

Status invalid_type(const At& at, std::string_view expected) {
  return fail_at(at, "invalid type: " + described(at.node) + ", expected " + std::string(expected));
}

// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more.
template <class Names>
std::string expected_names(const Names& names) {
  std::string out;
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Called for each list item and field value before it is read. The count is raised first, so value
// 20000 passes and value 20001 fails.
Status counted(Reader& r, const At& at) {
  if (++r.values > kMaxValues)
    return fail_at(at, "the document asks for more than " + std::to_string(kMaxValues) +
                           " values (its aliases repeat too often)");
  return {};
}

// Extends the path for error messages: "stages" and "build" give "stages.build", while a key of
// the root stands without a dot.
At child(Reader& r, const At& parent, int index, std::string_view key) {
  At at{yaml_document_get_node(r.doc, index), parent.path};
  if (!at.path.empty()) at.path += ".";
  at.path += key;
  return at;
}

// ---- values by kind -------------------------------------------------------

Status read_text(Reader&, const At& at, std::string& out) {
  // A key with nothing after it gives an empty text, replacing any default.
  if (empty_value(at.node)) {
    out.clear();
    return {};
  }
  if (at.node->type != YAML_SCALAR_NODE) return invalid_type(at, "a string");
  // Numbers and booleans are accepted as they were written, so an unquoted 1.10 stays "1.10".
  out = std::string(scalar_text(at.node));
  return {};
}

Status read_bool(Reader&, const At& at, bool& out) {
  // An empty value is no boolean either, so "enabled:" with nothing after it fails and does not
  // fall back to the default.
  auto b = bool_value(at.node);
  if (!b) return invalid_type(at, "a boolean");
  out = *b;
  return {};
}

Status read_u32(Reader&, const At& at, std::uint32_t& out) {
  // Two kinds of error: a quoted "1" or a 1.5 has the wrong type, while -1 or 4294967296 is an
  // integer of the wrong value.
  if (!plain_scalar(at.node) || !integer_text(scalar_text(at.node))) return invalid_type(at, "u32");
  std::string_view s = scalar_text(at.node);
  const std::string shown(s);
  // from_chars takes no leading plus, so "+5" is read as "5"; the message still shows the text as
  // written. integer_text has made sure that a digit follows the sign.
  if (s[0] == '+') s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Any minus is refused, "-0" included. An overflow arrives through ec.
  if (s[0] == '-' || ec != std::errc() || p != s.data() + s.size())
    return fail_at(at, "invalid value: integer `" + shown + "`, expected u32");
  out = v;
  return {};
}

template <class T, class ReadItem>
Status read_list(Reader& r, const At& at, std::vector<T>& out, ReadItem read_item) {
  // A list that is given replaces the default entirely, and an empty value makes it empty. Only a
  // missing key leaves the default, because then this is not called.
  out.clear();
  if (empty_value(at.node)) return {};
  if (at.node->type != YAML_SEQUENCE_NODE) return invalid_type(at, "a sequence");
  std::size_t i = 0;
  // Items are indexes into the document's node table and top is one past the last. Positions in
  // error paths count from 0, so the second app is "apps[1]".
  for (yaml_node_item_t* it = at.node->data.sequence.items.start; it < at.node->data.sequence.items.top; ++it, ++i) {
    At item{yaml_document_get_node(r.doc, *it), at.path + "[" + std::to_string(i) + "]"};
    if (auto c = counted(r, item); !c) return c;
    T value{};
    if (auto s = read_item(r, item, value); !s) return s;
    out.push_back(std::move(value));
  }
  return {};
}

Status read_texts(Reader& r, const At& at, std::vector<std::string>& out) { return read_list(r, at, out, read_text); }

Status read_optional_text(Reader& r, const At& at, std::optional<std::string>& out) {
  // Null in any spelling means no value. A quoted "" is not null and gives a present but empty
  // text.
  if (null_value(at.node)) {
    out.reset();
    return {};
  }
  std::string v;
  if (auto s = read_text(r, at, v); !s) return s;
  out = std::move(v);
  return {};
}

template <std::size_t N>
Status read_word(const At& at, std::string_view enum_name, const std::array<std::string_view, N>& words,
                 std::size_t& out) {
  // A quoted empty text gets past this test and is reported below as an unknown variant.
  if (!at.node || at.node->type != YAML_SCALAR_NODE || empty_value(at.node))
    return invalid_type(at, "enum " + std::string(enum_name));
  const std::string_view s = scalar_text(at.node);
  // Matching is exact, case included. The result is the position in words, which the caller maps
  // to its own type.
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == s) {
      out = i;
      return {};
    }
  return fail_at(at, "unknown variant `" + std::string(s) + "`, expected " + expected_names(words));
}

// Takes either the bare word or a mapping with that word as its single key and null as its value.
Status read_kind(Reader& r, const At& at, Kind& out) {
  // Built in the order of kKinds, so that the index found here also picks the kind from kKinds
  // below.
  static constexpr std::array<std::string_view, 4> kWords = {kKinds[0].id, kKinds[1].id, kKinds[2].id, kKinds[3].id};
  std::size_t i = 0;
  // A copy, so that the map form can swap in the key's node: an unknown word is then reported at
  // the key's own position, under the same path.
  At word = at;
  if (at.node && at.node->type == YAML_MAPPING_NODE) {
    // {"library": null} names the kind as its one key.
    const auto& pairs = at.node->data.mapping.pairs;
    if (pairs.top - pairs.start != 1 || !null_value(yaml_document_get_node(r.doc, pairs.start->value)))
      return invalid_type(at, "string or map");
    word.node = yaml_document_get_node(r.doc, pairs.start->key);
  } else if (!at.node || at.node->type != YAML_SCALAR_NODE || empty_value(at.node)) {
    return invalid_type(at, "string or map");
  }
  if (auto s = read_word(word, "Kind", kWords, i); !s) return s;
  out = kKinds[i].kind;
  return {};
}

Status read_target(Reader&, const At& at, Target& out) {
  std::size_t i = 0;
  if (auto s = read_word(at, "Target", kTargets, i); !s) return s;
  // Relies on kTargets listing the words in the order of Target's numeric values; changing the
  // order of one without the other would silently pick wrong targets.
  out = static_cast<Target>(i);
  return {};
}

// ---- records by their field tables ----------------------------------------

template <class R>
struct Field {
  std::string_view key;
  bool required;
  // A plain function pointer, which lets the tables be constexpr; the lambdas in them can
  // therefore capture nothing.
  Status (*read)(Reader&, const At&, R&);
};

// Reads a mapping (or an empty value, a mapping of nothing) into out by the
// record's field table: unknown and repeated keys fail, then the first
// required key not read; keys not read keep out's defaults.
template <class R, std::size_t N>
Status read_record(Reader& r, const At& at, std::string_view name, const std::array<Field<R>, N>& fields, R& out) {
  // Used by the mapping form only, both to catch a repeated key and to find a missing one.
  std::array<bool, N> seen{};
  if (at.node && at.node->type == YAML_SEQUENCE_NODE) {
    // The array form: the values in declaration order; keys past its end
    // keep their defaults unless one of them is required.
    const auto& items = at.node->data.sequence.items;
    const std::size_t given = static_cast<std::size_t>(items.top - items.start);
    // Values are matched to fields by position alone, so the order of a field table is part of the
    // format. For AppJobs, two items fill id and folder and leave the three lists at their
    // defaults; one item fails because folder is required, and six fail here.
    if (given > N) return fail_at(at, "invalid length " + std::to_string(given) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < given; ++i) {
      At value{yaml_document_get_node(r.doc, items.start[i]), at.path + "[" + std::to_string(i) + "]"};
      if (auto c = counted(r, value); !c) return c;
      if (auto s = fields[i].read(r, value, out); !s) return s;
    }
    for (std::size_t i = given; i < N; ++i)
      if (fields[i].required)
        return fail_at(at, "invalid length " + std::to_string(given) + ", expected struct " + std::string(name) + " with " +
                               std::to_string(N) + " elements");
    return {};
  }
  // An empty value goes straight to the check for required keys: fine for Versioning, but a
  // VersionRef fails with "missing field `file`".
  if (!empty_value(at.node)) {
    if (at.node->type != YAML_MAPPING_NODE) return invalid_type(at, "struct " + std::string(name));
    for (yaml_node_pair_t* p = at.node->data.mapping.pairs.start; p < at.node->data.mapping.pairs.top; ++p) {
      At key{yaml_document_get_node(r.doc, p->key), at.path};
      // The key node is tested for its kind only, so a quoted key works like a bare one. Merge
      // keys get no special treatment: "<<" is looked up like other keys and ends as an unknown
      // field.
      if (!key.node || key.node->type != YAML_SCALAR_NODE) return invalid_type(key, "a field name");
      const std::string_view k = scalar_text(key.node);
      std::size_t i = 0;
      while (i < N && fields[i].key != k) ++i;
      if (i == N) {
        std::array<std::string_view, N> names{};
        for (std::size_t j = 0; j < N; ++j) names[j] = fields[j].key;
        return fail_at(key, "unknown field `" + std::string(k) + "`, expected " + expected_names(names));
      }
      // Tested before the value is read, so a second value never overwrites the first.
      if (seen[i]) return fail_at(key, "duplicate field `" + std::string(k) + "`");
      seen[i] = true;
      // Errors in the value carry the longer path, while errors about the key itself stay at the
      // record's path.
      At value = child(r, at, p->value, k);
      if (auto c = counted(r, value); !c) return c;
      if (auto s = fields[i].read(r, value, out); !s) return s;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i]) return fail_at(at, "missing field `" + std::string(fields[i].key) + "`");
  return {};
}

// Both keys must be given, but an empty value satisfies the requirement, since read_text accepts
// it.
Status read_version_ref(Reader& r, const At& at, VersionRef& out) {
  static constexpr std::array<Field<VersionRef>, 2> kFields = {{
      {"file", true, [](Reader& r, const At& a, VersionRef& o) { return read_text(r, a, o.file); }},
      {"key", true, [](Reader& r, const At& a, VersionRef& o) { return read_text(r, a, o.key); }},
  }};
  return read_record(r, at, "VersionRef", kFields, out);
}

Status read_versioning(Reader& r, const At& at, Versioning& out) {
  static constexpr std::array<Field<Versioning>, 3> kFields = {{
      {"source", false,
       [](Reader& r, const At& a, Versioning& o) -> Status {
         // Tested here because read_record would take an empty value for a mapping of nothing and
         // complain of a missing file key; a null source is meant to be no source.
         if (null_value(a.node)) {
           o.source.reset();
           return {};
         }
         // Read into a local first, so source is set only once the whole reference has been read.
         VersionRef v;
         if (auto s = read_version_ref(r, a, v); !s) return s;
         o.source = std::move(v);
         return {};
       }},
      {"also", false, [](Reader& r, const At& a, Versioning& o) { return read_list(r, a, o.also, read_version_ref); }},
      {"version-code", false,
       [](Reader& r, const At& a, Versioning& o) { return read_list(r, a, o.version_code, read_version_ref); }},
  }};
  return read_record(r, at, "Versioning", kFields, out);
}

// Shared by checks, build, tests, release and publish, so a key added here is accepted in all
// five. Keys left out keep what the Stage passed in already holds.
Status read_stage(Reader& r, const At& at, Stage& out) {
  static constexpr std::array<Field<Stage>, 5> kFields = {{
      {"enabled", false, [](Reader& r, const At& a, Stage& o) { return read_bool(r, a, o.enabled); }},
      {"run", false, [](Reader& r, const At& a, Stage& o) { return read_texts(r, a, o.run); }},
      {"artifacts", false, [](Reader& r, const At& a, Stage& o) { return read_texts(r, a, o.artifacts); }},
      {"runs-on", false, [](Reader& r, const At& a, Stage& o) { return read_optional_text(r, a, o.runs_on); }},
      {"working-directory", false,
       [](Reader& r, const At& a, Stage& o) { return read_optional_text(r, a, o.working_directory); }},
  }};
  return read_record(r, at, "Stage", kFields, out);
}

Status read_manual_test(Reader& r, const At& at, ManualTest& out) {
  static constexpr std::array<Field<ManualTest>, 3> kFields = {{
      {"enabled", false, [](Reader& r, const At& a, ManualTest& o) { return read_bool(r, a, o.enabled); }},
      {"target", false, [](Reader& r, const At& a, ManualTest& o) { return read_target(r, a, o.target); }},
      {"checklist", false, [](Reader& r, const At& a, ManualTest& o) { return read_texts(r, a, o.checklist); }},
  }};
  return read_record(r, at, "ManualTest", kFields, out);
}

// The manual-test stage has a reader of its own because its keys differ: run or artifacts there
// are unknown fields.
Status read_stages(Reader& r, const At& at, Stages& out) {
  static constexpr std::array<Field<Stages>, 6> kFields = {{
      {"checks", false, [](Reader& r, const At& a, Stages& o) { return read_stage(r, a, o.checks); }},
      {"build", false, [](Reader& r, const At& a, Stages& o) { return read_stage(r, a, o.build); }},
      {"tests", false, [](Reader& r, const At& a, Stages& o) { return read_stage(r, a, o.tests); }},
      {"manual-test", false, [](Reader& r, const At& a, Stages& o) { return read_manual_test(r, a, o.manual_test); }},
      {"release", false, [](Reader& r, const At& a, Stages& o) { return read_stage(r, a, o.release); }},
      {"publish", false, [](Reader& r, const At& a, Stages& o) { return read_stage(r, a, o.publish); }},
  }};
  return read_record(r, at, "Stages", kFields, out);
}

// Keys are compared exactly: base_url takes an underscore, unlike runs-on or version-code with
// their hyphens.
Status read_r2(Reader& r, const At& at, R2Channel& out) {
  static constexpr std::array<Field<R2Channel>, 4> kFields = {{
      {"enabled", false, [](Reader& r, const At& a, R2Channel& o) { return read_bool(r, a, o.enabled); }},
      {"bucket", false, [](Reader& r, const At& a, R2Channel& o) { return read_text(r, a, o.bucket); }},
      {"prefix", false, [](Reader& r, const At& a, R2Channel& o) { return read_text(r, a, o.prefix); }},
      {"base_url", false, [](Reader& r, const At& a, R2Channel& o) { return read_text(r, a, o.base_url); }},
  }};
  return read_record(r, at, "R2Channel", kFields, out);
}

Status read_github(Reader& r, const At& at, GithubChannel& out) {
  static constexpr std::array<Field<GithubChannel>, 2> kFields = {{
      {"enabled", false, [](Reader& r, const At& a, GithubChannel& o) { return read_bool(r, a, o.enabled); }},
      {"repo", false, [](Reader& r, const At& a, GithubChannel& o) { return read_text(r, a, o.repo); }},
  }};
  return read_record(r, at, "GithubChannel", kFields, out);
}

Status read_channels(Reader& r, const At& at, Channels& out) {
  static constexpr std::array<Field<Channels>, 2> kFields = {{
      {"r2", false, [](Reader& r, const At& a, Channels& o) { return read_r2(r, a, o.r2); }},
      {"github", false, [](Reader& r, const At& a, Channels& o) { return read_github(r, a, o.github); }},
  }};
  return read_record(r, at, "Channels", kFields, out);
}

// The three job lists are optional. Errors inside an entry carry its position, as in
// "apps[0].checks[2]".
Status read_app_jobs(Reader& r, const At& at, AppJobs& out) {
  static constexpr std::array<Field<AppJobs>, 5> kFields = {{
      {"id", true, [](Reader& r, const At& a, AppJobs& o) { return read_text(r, a, o.id); }},
      {"folder", true, [](Reader& r, const At& a, AppJobs& o) { return read_text(r, a, o.folder); }},
      {"checks", false, [](Reader& r, const At& a, AppJobs& o) { return read_texts(r, a, o.checks); }},
      {"build", false, [](Reader& r, const At& a, AppJobs& o) { return read_texts(r, a, o.build); }},
      {"tests", false, [](Reader& r, const At& a, AppJobs& o) { return read_texts(r, a, o.tests); }},
  }};
  return read_record(r, at, "AppJobs", kFields, out);
}

Status read_spec(Reader& r, const At& at, PipelineSpec& out) {
  static constexpr std::array<Field<PipelineSpec>, 8> kFields = {{
      {"version", true, [](Reader& r, const At& a, PipelineSpec& o) { return read_u32(r, a, o.version); }},
      {"type", true, [](Reader& r, const At& a, PipelineSpec& o) { return read_kind(r, a, o.type); }},
      {"app", true, [](Reader& r, const At& a, PipelineSpec& o) { return read_text(r, a, o.app); }},
      {"branch", false, [](Reader& r, const At& a, PipelineSpec& o) { return read_text(r, a, o.branch); }},
      {"versioning", false,
       [](Reader& r, const At& a, PipelineSpec& o) { return read_versioning(r, a, o.versioning); }},
      {"stages", false, [](Reader& r, const At& a, PipelineSpec& o) { return read_stages(r, a, o.stages); }},
      {"channels", false, [](Reader& r, const At& a, PipelineSpec& o) { return read_channels(r, a, o.channels); }},
      {"apps", false,
       [](Reader& r, const At& a, PipelineSpec& o) { return read_list(r, a, o.apps, read_app_jobs); }},
  }};
  return read_record(r, at, "PipelineSpec", kFields, out);
}

// For text libyaml could not parse. Its marks count from 0 as well, and problem and context may
// each be null.
std::string parser_error(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "the text is not YAML";
  if (p.context) out += std::string(" ") + p.context;
  out += " at line " + std::to_string(p.problem_mark.line + 1) + " column " +
         std::to_string(p.problem_mark.column + 1);
  return out;
}

// Frees the parser on every way out. Copying is forbidden because two copies would free the same
// buffers.
struct Parser {
  yaml_parser_t p{};
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// loaded must be set right after a load succeeds; otherwise the nodes are not freed.
struct Document {
  yaml_document_t d{};
  bool loaded = false;
  ~Document() {
    if (loaded) yaml_document_delete(&d);
  }
};

}  // namespace

Result<PipelineSpec> decode_spec(std::string_view text) {
  Parser parser;
  // libyaml keeps a pointer to the text and does not copy it, so the text must stay alive until
  // the last load is done.
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Document doc;
  if (!yaml_parser_load(&parser.p, &doc.d)) return fail(parser_error(parser.p));
  doc.loaded = true;
  {
    Document next;
    // The parser goes on from where the first document ended. At the end of the text this succeeds
    // with no root node; broken YAML after the first document fails here.
    if (!yaml_parser_load(&parser.p, &next.d)) return fail(parser_error(parser.p));
    next.loaded = true;
    // A second "---" with nothing behind it already counts, since libyaml gives such a document an
    // empty scalar as its root.
    if (yaml_node_t* root = yaml_document_get_root_node(&next.d))
      return fail(located(At{root, ""}, "the text holds more than one YAML document"));
  }
  Reader r;
  r.doc = &doc.d;
  PipelineSpec spec;
  // The root has an empty path, so errors about the record itself begin with the message.
  if (auto s = read_spec(r, At{yaml_document_get_root_node(&doc.d), ""}, spec); !s) return std::unexpected(s.error());
  return spec;
}

namespace {

// Every scalar as its text, mappings as objects in their order (a key given
// twice fails), sequences as arrays; aliases followed under the same cap.
Result<json::Value> tree_of(Reader& r, const At& at) {
  // Counts the root too, which decode_spec does not. Keys are not counted.
  if (auto c = counted(r, at); !c) return std::unexpected(c.error());
  if (!at.node) return json::Value();
  switch (at.node->type) {
    case YAML_SCALAR_NODE:
      // No types are guessed: 1, true and ~ become the strings "1", "true" and "~", and an empty
      // value becomes "".
      return json::Value(std::string(scalar_text(at.node)));
    case YAML_SEQUENCE_NODE: {
      json::Array out;
      int i = 0;
      for (yaml_node_item_t* it = at.node->data.sequence.items.start; it < at.node->data.sequence.items.top; ++it, ++i) {
        auto v = tree_of(r, At{yaml_document_get_node(r.doc, *it), at.path + "[" + std::to_string(i) + "]"});
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return json::Value(std::move(out));
    }
    case YAML_MAPPING_NODE: {
      json::Object out;
      for (yaml_node_pair_t* p = at.node->data.mapping.pairs.start; p < at.node->data.mapping.pairs.top; ++p) {
        yaml_node_t* key = yaml_document_get_node(r.doc, p->key);
        if (!key || key->type != YAML_SCALAR_NODE) return fail(located(At{key, at.path}, "a key must be a text"));
        const std::string name(scalar_text(key));
        // Looked up before the value is walked, so the error points at the second key and its
        // value is never read.
        if (out.find(name)) return fail(located(At{key, at.path}, "duplicate field `" + name + "`"));
        // Builds the same dotted path as child does, so both decoders name places alike.
        auto v = tree_of(r, At{yaml_document_get_node(r.doc, p->value), at.path.empty() ? name : at.path + "." + name});
        if (!v) return v;
        out.push_back(name, std::move(*v));
      }
      return json::Value(std::move(out));
    }
    default:
      return json::Value();
  }
}

}  // namespace

// Loads the first document only and, unlike decode_spec, does not look for another after it. The
// tree holds its own copies of the texts, so it outlives the document freed on return.
Result<json::Value> decode_tree(std::string_view text) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Document doc;
  if (!yaml_parser_load(&parser.p, &doc.d)) return fail(parser_error(parser.p));
  doc.loaded = true;
  Reader r;
  r.doc = &doc.d;
  return tree_of(r, At{yaml_document_get_root_node(&doc.d), ""});
}

}  // namespace rez::pipeline
