/*
 * Reads the JSON-RPC traffic of MCP servers to find out which tools are called, whether a tool
 * changes something, and to add a note to a server's instructions. Answers arrive as plain JSON or
 * as an event stream, and the functions that read them take a flag saying which. read_annotations
 * gathers the servers' own hints into a ToolMap that the caller keeps; changes_something consults
 * that map first and falls back on the words in the tool's name. Text that does not parse is
 * skipped, or passed through unchanged by note_answer.
 */
#include "providers/mcp_oauth/tools.hpp"

#include <array>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::mcp_oauth {

namespace {

// Words that mark a tool as changing something. They are compared with whole lower-case words, so
// "settings" does not match "set". The array size is written out and must grow with a new word, or
// the build fails.
constexpr std::array<std::string_view, 49> kChanging = {
    "send",    "create",  "delete",   "remove", "update", "modify", "edit",    "patch",   "put",   "post",
    "reply",   "forward", "move",     "copy",   "share",  "set",    "upload",  "write",   "label", "unlabel",
    "cancel",  "accept",  "decline",  "mark",   "rename", "trash",  "insert",  "append",  "add",   "invite",
    "archive", "restore", "publish",  "submit", "grant",  "revoke", "run",     "execute", "do",    "act",
    "call",    "respond", "schedule", "clear",  "drop",   "empty",  "replace", "merge",   "import"};
constexpr std::array<std::string_view, 21> kReading = {
    "get",   "list",  "search",  "read",    "find",   "fetch",    "query",    "describe", "view", "show",  "lookup",
    "count", "check", "preview", "resolve", "export", "download", "retrieve", "suggest",  "ask",  "browse"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view w) {
  for (auto x : list)
    if (x == w) return true;
  return false;
}

// Splits at separators and where a capital follows a small letter or digit, then lower-cases ASCII
// letters. listFiles2Go gives list, files2, go; a run of capitals stays together, so
// createHTMLFile gives create, htmlfile.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words(1);
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ' || c == '-' || c == '.' || c == '/' || c == '_') {
      words.emplace_back();
      continue;
    }
    if (upper(c) && i > 0 && (lower(name[i - 1]) || digit(name[i - 1]))) words.emplace_back();
    words.back() += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Leading, trailing or doubled separators leave empty words behind; they are dropped here.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

// Follows nested object keys and gives null as soon as a step is missing or is not an object, so
// callers can probe untyped JSON without checking the levels themselves. The pointer aims into v
// and must not outlive it.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto k : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().find(k);
    if (!cur) return nullptr;
  }
  return cur;
}

// Flattens a JSON-RPC batch, so callers see single messages whether or not the server grouped
// them.
void add_parsed(std::vector<json::Value>& out, std::string_view text) {
  auto v = json::parse(text);
  if (!v) return;
  if (v->is_array())
    for (auto& e : v->as_array()) out.push_back(std::move(e));
  else
    out.push_back(std::move(*v));
}

// Each line of an event stream, with its line end.
template <class F>
void each_line(std::string_view body, F f) {
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const std::string_view line = nl == std::string_view::npos ? body : body.substr(0, nl + 1);
    f(line);
    body.remove_prefix(line.size());
  }
}

// Gives the payload of a data line without its line end and at most one space after the colon;
// other lines give an empty view.
std::string_view data_of(std::string_view line) {
  std::string_view l = line;
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  if (!l.starts_with("data:")) return {};
  l.remove_prefix(5);
  if (l.starts_with(' ')) l.remove_prefix(1);
  return l;
}

// Recognizes the answer to initialize by its protocolVersion, and leaves other messages alone. The
// server's own instructions stay in front, followed by a blank line and the note.
bool add_note(json::Value& msg, std::string_view note) {
  if (!msg.is_object()) return false;
  json::Value* result = msg.as_object().find("result");
  if (!result || !result->is_object() || !result->as_object().find("protocolVersion")) return false;
  const json::Value* own = result->as_object().find("instructions");
  std::string text = own && own->is_string() && !own->as_string().empty() ? own->as_string() + "\n\n" : "";
  text += note;
  result->as_object().set("instructions", json::Value(std::move(text)));
  return true;
}

}  // namespace

std::vector<RpcCall> parse_calls(std::string_view body) {
  std::vector<RpcCall> out;
  auto v = json::parse(body);
  if (!v) return out;
  // Messages without a string method, such as responses, are left out. The tool is taken from
  // params.name whatever the method is, so a caller has to look at the method as well.
  auto one = [&](const json::Value& m) {
    if (!m.is_object()) return;
    const json::Value* method = m.as_object().find("method");
    if (!method || !method->is_string()) return;
    RpcCall c{method->as_string(), json::Value(), std::nullopt};
    if (const json::Value* id = m.as_object().find("id")) c.id = *id;
    if (const json::Value* name = at(m, {"params", "name"}); name && name->is_string()) c.tool = name->as_string();
    out.push_back(std::move(c));
  };
  if (v->is_array())
    for (const auto& e : v->as_array()) one(e);
  else
    one(*v);
  return out;
}

std::vector<json::Value> answer_messages(std::string_view body, bool event_stream) {
  std::vector<json::Value> out;
  if (!event_stream) {
    add_parsed(out, body);
    return out;
  }
  each_line(body, [&](std::string_view line) {
    if (auto d = data_of(line); !d.empty()) add_parsed(out, d);
  });
  return out;
}

// Stores true for a read-only tool and false for a changing one. Tools absent from this answer
// keep their earlier entries.
void read_annotations(std::string_view body, bool event_stream, ToolMap& tools) {
  for (const auto& m : answer_messages(body, event_stream)) {
    const json::Value* list = at(m, {"result", "tools"});
    if (!list || !list->is_array()) continue;
    for (const auto& t : list->as_array()) {
      const json::Value* name = at(t, {"name"});
      if (!name || !name->is_string()) continue;
      const json::Value* destructive = at(t, {"annotations", "destructiveHint"});
      const json::Value* read_only = at(t, {"annotations", "readOnlyHint"});
      // A destructive hint is checked first, so it wins over a readOnlyHint of true. With no
      // usable hint the old entry is erased, and the tool's name decides again.
      if (destructive && destructive->is_bool() && destructive->as_bool())
        tools[name->as_string()] = false;
      else if (!read_only || !read_only->is_bool())
        tools.erase(name->as_string());
      else
        tools[name->as_string()] = read_only->as_bool();
    }
  }
}

// A stored hint beats the name. Otherwise changing words are tried before reading ones:
// get_and_delete counts as changing, list_files does not, and a name with no known word counts as
// changing.
bool changes_something(std::string_view tool, const ToolMap& tools) {
  if (auto it = tools.find(std::string(tool)); it != tools.end()) return !it->second;
  const auto words = name_words(tool);
  for (const auto& w : words)
    if (among(kChanging, w)) return true;
  for (const auto& w : words)
    if (among(kReading, w)) return false;
  return true;
}

std::string note_answer(std::string_view body, bool event_stream, std::string_view note) {
  if (!event_stream) {
    auto v = json::parse(body);
    if (!v) return std::string(body);
    bool changed = false;
    if (v->is_array())
      for (auto& e : v->as_array()) changed = add_note(e, note) || changed;
    else
      changed = add_note(*v, note);
    return changed ? json::write(*v) : std::string(body);
  }
  std::string out;
  each_line(body, [&](std::string_view line) {
    const std::string_view d = data_of(line);
    // A payload that fails to parse becomes a default value, which add_note turns down, so the
    // line is copied as it came.
    auto v = d.empty() ? std::nullopt : std::optional<json::Value>(json::parse(d).value_or(json::Value()));
    if (v && add_note(*v, note)) {
      out += "data: " + json::write(*v);
      // Keeps the line end the server used, including none on an unfinished last line, so the
      // framing of the stream around the rewritten line is unchanged.
      out += line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
    } else {
      out += line;
    }
  });
  return out;
}

}  // namespace rez::mcp_oauth
