#include "kg/razud/records.hpp"

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/code_source/code_source.hpp"
#include "kg/walk/walk.hpp"

namespace rez::razud {

const json::Record<WiringScope>& WiringScope::json_record() {
  static const auto r = json::record<WiringScope>("WiringScope", json::field("prefix", &WiringScope::prefix).defaulted(),
                                                  json::field("label", &WiringScope::label).defaulted());
  return r;
}
const json::Record<WiringMeta>& WiringMeta::json_record() {
  static const auto r = json::record<WiringMeta>("WiringMeta", json::field("languages", &WiringMeta::languages).defaulted(),
                                                 json::field("scopes", &WiringMeta::scopes).defaulted());
  return r;
}
const json::Record<RazudCrux>& RazudCrux::json_record() {
  static const auto r = json::record<RazudCrux>("RazudCrux", json::field("code", &RazudCrux::code).defaulted(),
                                                json::field("span", &RazudCrux::span).defaulted());
  return r;
}
const json::Record<RazudNode>& RazudNode::json_record() {
  static const auto r = json::record<RazudNode>(
      "RazudNode", json::field("id", &RazudNode::id), json::field("name", &RazudNode::name),
      json::field("kind", &RazudNode::kind), json::field("path", &RazudNode::path),
      json::field("span", &RazudNode::span).defaulted(), json::field("signature", &RazudNode::signature),
      json::field("exported", &RazudNode::exported).defaulted(),
      json::field("body_hash", &RazudNode::body_hash).defaulted(), json::field("chars", &RazudNode::chars),
      json::field("owner", &RazudNode::owner), json::field("summary_state", &RazudNode::summary_state),
      json::field("summary", &RazudNode::summary), json::field("crux", &RazudNode::crux));
  return r;
}
const json::Record<RazudEdge>& RazudEdge::json_record() {
  static const auto r = json::record<RazudEdge>(
      "RazudEdge", json::field("source", &RazudEdge::source), json::field("target", &RazudEdge::target),
      json::field("relation", &RazudEdge::relation), json::field("confidence", &RazudEdge::confidence).defaulted());
  return r;
}
const json::Record<Wiring>& Wiring::json_record() {
  static const auto r = json::record<Wiring>("Wiring", json::field("meta", &Wiring::meta).defaulted(),
                                             json::field("nodes", &Wiring::nodes).defaulted(),
                                             json::field("edges", &Wiring::edges).defaulted());
  return r;
}
const json::Record<RazudCursor>& RazudCursor::json_record() {
  static const auto r = json::record<RazudCursor>(
      "RazudCursor", json::field("pin", &RazudCursor::pin).defaulted(),
      json::field("wiringDigest", &RazudCursor::wiringDigest), json::field("deepAt", &RazudCursor::deepAt),
      json::field("files", &RazudCursor::files).defaulted());
  return r;
}

Result<Wiring> read_wiring(const std::filesystem::path& path, std::string_view text) {
  auto w = json::read<Wiring>(text);
  if (!w) return fail(path.string() + " is not valid wiring JSON: " + w.error().text());
  return std::move(*w);
}

RazudCursor read_cursor(const std::optional<json::Value>& v) {
  if (!v) return {};
  auto c = json::from_value<RazudCursor>(*v);
  return c ? std::move(*c) : RazudCursor{};
}

std::map<std::string, std::string> file_hashes(const Wiring& w) {
  std::map<std::string, std::string> out;
  for (const auto& n : w.nodes)
    if (n.kind == "file") out[n.path] = n.body_hash;
  return out;
}

std::optional<std::string> file_digest(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string h = walk::file_sha256_hex(path);
  if (h.empty()) return std::nullopt;
  return h;
}

std::filesystem::path last_build_path(const std::filesystem::path& project_dir) {
  return project_dir / "kg" / "razud-last-build.json";
}

std::pair<std::uint32_t, std::uint32_t> span_lines(std::string_view span) { return code_source::parse_line_range(span); }

std::optional<std::string> scope_label(const std::vector<WiringScope>& scopes, std::string_view path) {
  const WiringScope* best = nullptr;
  for (const auto& s : scopes) {
    if (s.prefix.empty()) continue;
    const bool inside = path == s.prefix || (path.starts_with(s.prefix) && path.size() > s.prefix.size() &&
                                            path[s.prefix.size()] == '/');
    if (inside && (!best || s.prefix.size() >= best->prefix.size())) best = &s;
  }
  if (!best) return std::nullopt;
  return best->label.empty() ? best->prefix : best->label;
}

std::string language_for_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = text::to_lower(name.substr(dot + 1));
  if (!text::valid_utf8(ext)) return {};
  static const std::map<std::string_view, std::string_view> table{
      {"ts", "typescript"}, {"tsx", "tsx"},     {"js", "javascript"}, {"jsx", "javascript"}, {"mjs", "javascript"},
      {"cjs", "javascript"}, {"rs", "rust"},    {"py", "python"},     {"go", "go"},          {"java", "java"},
      {"kt", "kotlin"},     {"kts", "kotlin"},  {"c", "c"},           {"h", "c"},            {"cc", "cpp"},
      {"hh", "cpp"},        {"cpp", "cpp"},     {"cxx", "cpp"},       {"hpp", "cpp"},        {"cs", "csharp"},
      {"rb", "ruby"},       {"php", "php"},     {"swift", "swift"},   {"scala", "scala"},    {"r", "r"}};
  if (auto it = table.find(ext); it != table.end()) return std::string(it->second);
  return ext;
}

std::string strip_quotes(std::string_view t) {
  t = text::trim(t);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return std::string(t.substr(1, t.size() - 2));
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

std::string markdown_section(std::string_view body, std::string_view heading) {
  std::string out;
  bool collecting = false, first = true;
  std::size_t start = 0;
  while (start <= body.size()) {
    const auto nl = body.find('\n', start);
    const std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const std::string_view t = text::trim(line);
    if (t.starts_with("## ")) {
      if (collecting) break;
      if (text::ascii_iequals(t.substr(3), heading)) collecting = true;
    } else if (collecting) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(text::trim(out));
}

std::pair<std::string, bool> truncate_chars(std::string_view t, std::size_t limit) {
  if (text::char_count(t) <= limit) return {std::string(t), false};
  return {std::string(t.substr(0, text::char_offset(t, limit))), true};
}

model::Node symbol_node(const RazudNode& n, const std::string& node_id, const std::vector<WiringScope>& scopes) {
  const auto [line, end] = span_lines(n.span);
  model::Node out;
  out.id = node_id;
  out.kind = "symbol";
  out.title = n.name + " (" + n.kind + ")";
  out.summary = n.summary.value_or("");
  json::Object p;
  p.push_back("name", n.name);
  p.push_back("symbolKind", n.kind);
  p.push_back("path", n.path);
  p.push_back("line", static_cast<std::uint64_t>(line));
  p.push_back("endLine", static_cast<std::uint64_t>(end));
  p.push_back("signature", n.signature.value_or(""));
  p.push_back("exported", n.exported);
  if (n.owner) p.push_back("owner", *n.owner);
  if (n.crux) {
    p.push_back("crux", json::Value(json::Object{{"code", n.crux->code}, {"span", n.crux->span}}));
    p.push_back("cruxRange", n.crux->span);
  }
  p.push_back("confidence", std::string("extracted"));
  p.push_back("razudId", n.id);
  if (auto s = scope_label(scopes, n.path)) p.push_back("scope", *s);
  if (!n.body_hash.empty()) p.push_back("hash", n.body_hash);
  out.props = std::move(p);
  out.source = "razud";
  out.origin = json::Value(json::Object{{"path", n.path},
                                        {"line", static_cast<std::uint64_t>(line)},
                                        {"endLine", static_cast<std::uint64_t>(end)}});
  out.updated_at = time::now_rfc3339();
  return out;
}

}  // namespace rez::razud
