#include "files/run_scripts/run_script.hpp"

#include "base/text/text.hpp"

namespace rez::run_scripts {

json::Value to_json(const RunScript& s) {
  json::Object o;
  o.push_back("id", s.id);
  o.push_back("source", s.source);
  if (s.kind) o.push_back("kind", *s.kind);
  o.push_back("title", s.title);
  o.push_back("cwd", s.cwd);
  o.push_back("command", s.command);
  json::Array argv;
  for (const auto& a : s.argv) argv.push_back(a);
  o.push_back("argv", std::move(argv));
  o.push_back("production", s.production);
  if (s.explanation) o.push_back("explanation", *s.explanation);
  return json::Value(std::move(o));
}

std::string shell_quote(std::string_view w) {
  bool bare = !w.empty();
  for (char c : w) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '/' || c == '@' || c == '=' || c == ':' || c == ',' || c == '+';
    if (!safe) bare = false;
  }
  return bare ? std::string(w) : text::single_quote(w);
}

std::string shell_join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += shell_quote(a);
  }
  return out;
}

namespace {

// The command line split at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const auto d = text::decode_step(s.substr(i));
    const std::size_t n = d.len ? d.len : 1;
    if (text::is_whitespace(d.cp)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::optional<std::string> guard_reason(std::string_view) { return std::nullopt; }

bool is_production_command(std::string_view line) {
  if (guard_reason(line)) return true;
  for (std::string_view w : words(line)) {
    if (auto s = w.rfind('/'); s != std::string_view::npos) w = w.substr(s + 1);
    w = w.substr(0, w.find('.'));
    w = w.substr(0, w.find(':'));
    if (w == "release" || w == "publish" || w == "deploy") return true;
  }
  return false;
}

RunEntryRead read_run_entry(const json::Value& entry) {
  RunEntryRead r;
  const json::Object* o = entry.get_object();
  if (!o) return {"an entry of \"scripts\" is an object", false};
  const json::Value* id = o->find("id");
  if (!id || !id->is_string() || text::trim(id->as_string()).empty()) return {"\"id\" is required", false};
  int forms = 0;
  std::string line;
  if (const json::Value* argv = o->find("argv")) {
    ++forms;
    if (!argv->is_array() || argv->as_array().empty()) return {"\"argv\" must be a list of words", false};
    std::vector<std::string> words;
    for (const auto& w : argv->as_array()) {
      if (!w.is_string()) return {"\"argv\" must be a list of words", false};
      words.push_back(w.as_string());
    }
    line = shell_join(words);
  }
  for (const char* key : {"command", "script"})
    if (const json::Value* v = o->find(key)) {
      ++forms;
      if (!v->is_string() || text::trim(v->as_string()).empty())
        return {"\"" + std::string(key) + "\" must be a text", false};
      line = v->as_string();
      if (std::string_view(key) == "command" && line.find('\n') != std::string::npos)
        return {"\"command\" is one line; several lines are a \"script\"", false};
    }
  if (forms != 1) return {"exactly one of \"argv\", \"command\" or \"script\" is required", false};
  bool guarded = false;
  if (const json::Value* g = o->find("guarded")) {
    if (!g->is_bool()) return {"\"guarded\" must be a boolean", false};
    guarded = g->as_bool();
  }
  if (const json::Value* c = o->find("cwd"); c && !c->is_string()) return {"\"cwd\" must be a text", false};
  r.production = guarded || is_production_command(line);
  return r;
}

}  // namespace rez::run_scripts
