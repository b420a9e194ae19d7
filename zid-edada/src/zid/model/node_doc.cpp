/*
 * Turns a NodeDoc into the text of a node file and back. Rendering writes one JSON value per line
 * between two '---' lines, then the body. Parsing is more lenient, so that hand-edited text reads
 * too: it splits the lines, gathers the front matter into one JSON object and then picks the
 * fields from it. A missing fence, a line without a key or a bad id refuses the file; another
 * field of the wrong type falls back to its default.
 */
#include <cmath>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "zid/model/model.hpp"

namespace rez::model {

namespace {

// JSON has no infinity or NaN; such a number becomes null, which the parser reads as no
// confidence.
json::Value node_doc_number(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

// A front-matter value: a complete JSON document, else the bare text with
// its outer double quotes and then its outer single quotes removed.
json::Value node_doc_value(std::string_view text) {
  // The JSON reading decides the type: 7 is a number and "7" a string. Cache is not JSON and stays
  // text, a lone leading quote as in "C is stripped to C, and an empty value becomes an empty
  // string.
  if (auto v = json::parse(text)) return std::move(*v);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return json::Value(std::string(text));
}

// Null when the key is absent or its value is not a string. The pointer leads into fm, so use it
// before fm changes.
const std::string* node_doc_text(const json::Object& fm, std::string_view key) {
  const json::Value* v = fm.find(key);
  return v ? v->get_string() : nullptr;
}

// A line such as "status:" holds an empty string and counts as absent.
std::optional<std::string> node_doc_nonempty(const json::Object& fm, std::string_view key) {
  const std::string* s = node_doc_text(fm, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Takes the JSON value true alone; yes is text and gives false.
bool node_doc_flag(const json::Object& fm, std::string_view key) {
  const json::Value* v = fm.find(key);
  const bool* b = v ? v->get_bool() : nullptr;
  return b && *b;
}

json::Object node_doc_object(const json::Object& fm, std::string_view key) {
  const json::Value* v = fm.find(key);
  const json::Object* o = v ? v->get_object() : nullptr;
  return o ? *o : json::Object();
}

}  // namespace

// JSON escapes line breaks inside strings, so the value stays on its line. The key is written as
// it is and must hold no colon or line break.
void front_matter_line(std::string& out, std::string_view key, const json::Value& v) {
  out.append(key).append(": ");
  json::write_to(out, v);
  out.push_back('\n');
}

std::string render_node_doc(const NodeDoc& d) {
  std::string out = "---\n";
  front_matter_line(out, "id", json::Value(d.id));
  front_matter_line(out, "kind", json::Value(d.kind));
  front_matter_line(out, "title", json::Value(d.title));
  if (d.status) front_matter_line(out, "status", json::Value(*d.status));
  front_matter_line(out, "source", json::Value(d.source));
  front_matter_line(out, "createdBy", json::Value(d.created_by));
  if (d.confidence) front_matter_line(out, "confidence", node_doc_number(*d.confidence));
  if (d.via) front_matter_line(out, "via", json::Value(*d.via));
  front_matter_line(out, "locked", json::Value(d.locked));
  front_matter_line(out, "removed", json::Value(d.removed));
  front_matter_line(out, "rev", json::Value(static_cast<long long>(d.rev)));
  front_matter_line(out, "updatedAt", json::Value(d.updated_at));
  if (!d.locator.empty()) front_matter_line(out, "locator", json::Value(d.locator));
  if (!d.props.empty()) front_matter_line(out, "props", json::Value(d.props));
  out.append("---\n");
  // Trailing space gives way to a single LF, so an empty body leaves one blank line after the
  // fence.
  out.append(text::trim_end(d.body));
  out.push_back('\n');
  return out;
}

Result<NodeDoc> parse_node_doc(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  // A final LF adds no empty line: at then equals the size, nothing is found and the loop ends.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      if (at < text.size()) lines.push_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  if (lines.empty() || text::trim_end(lines[0]) != "---")
    return fail(std::string("no front matter: the file starts with '---'"));
  json::Object fm;
  std::size_t i = 1;
  bool closed = false;
  // On leaving the loop at the closing fence, i is the first body line; a later '---' belongs to
  // the body.
  for (; i < lines.size(); ++i) {
    const std::string_view line = text::trim_end(lines[i]);
    if (line == "---") {
      closed = true;
      ++i;
      break;
    }
    if (line.empty() || line.front() == '#') continue;
    // The first colon splits, so "id: concept:cache" keeps concept:cache whole as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return fail("front matter line without a key: '" + std::string(line) + "'");
    fm.set(std::string(text::trim(line.substr(0, colon))), node_doc_value(text::trim(line.substr(colon + 1))));
  }
  if (!closed) return fail(std::string("the front matter is not closed with '---'"));
  std::string body;
  for (std::size_t j = i; j < lines.size(); ++j) {
    if (j > i) body.push_back('\n');
    body.append(lines[j]);
  }

  NodeDoc d;
  const std::string* id = node_doc_text(fm, "id");
  if (!id) return fail(std::string("no 'id' in the front matter"));
  // Checked before kind_of uses the id below, so a kind derived from it is never empty.
  if (auto bad = check_node_id(*id)) return fail_with(std::move(*bad));
  d.id = *id;
  const std::string* kind = node_doc_text(fm, "kind");
  d.kind = kind ? *kind : std::string(kind_of(d.id));
  const std::string* title = node_doc_text(fm, "title");
  d.title = title ? *title : d.id;
  d.status = node_doc_nonempty(fm, "status");
  const std::string* source = node_doc_text(fm, "source");
  d.source = source ? *source : std::string();
  const std::string* created_by = node_doc_text(fm, "createdBy");
  d.created_by = created_by ? *created_by : d.source;
  if (const json::Value* c = fm.find("confidence")) {
    double f;
    if (c->is_number() && c->get_f64(f)) d.confidence = f;
  }
  d.via = node_doc_nonempty(fm, "via");
  d.locked = node_doc_flag(fm, "locked");
  d.removed = node_doc_flag(fm, "removed");
  // Whole numbers from 1 up are taken; 0, 2.5 and the string "7" leave rev at 1.
  if (const json::Value* r = fm.find("rev")) {
    std::int64_t n;
    if (r->is_integer() && r->get_i64(n) && n >= 1) d.rev = n;
  }
  const std::string* updated = node_doc_text(fm, "updatedAt");
  d.updated_at = updated ? *updated : std::string();
  d.locator = node_doc_object(fm, "locator");
  d.props = node_doc_object(fm, "props");
  d.body = std::string(text::trim(body));
  return d;
}

}  // namespace rez::model
