// Production steps: the hosted-service rule, the production names, the
// refusal non-person starters give, and the stack flows' run-file reader.
#include <algorithm>
#include <array>

#include "base/text/text.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

namespace {

// The ids the built-in stack flows keep in their `guarded` folders.
constexpr std::array<std::string_view, 7> kBuiltinProductionIds = {
    "convex-deploy-prod",    "flutter-build-appbundle",   "supabase-db-push-dev", "supabase-db-push-prod",
    "supabase-functions-deploy", "web-deploy", "web-deploy-preview"};

// The texts in `args` must turn up after the tool in the order given, though other words may stand
// between them.
struct HostedRule {
  std::string_view tool;
  std::array<std::string_view, 2> args;  // empty texts unused
};
// Rules are tried from the top and the first that fits names the reason. "supabase" with
// "--linked" or "--db-url" fits whatever the subcommand is.
constexpr std::array<HostedRule, 18> kHostedRules = {{
    {"convex", {"deploy", ""}},        {"wrangler", {"deploy", ""}},     {"wrangler", {"publish", ""}},
    {"wrangler", {"rollback", ""}},    {"wrangler", {"versions", "upload"}}, {"wrangler", {"secret", ""}},
    {"supabase", {"db", "push"}},      {"supabase", {"functions", "deploy"}}, {"supabase", {"functions", "delete"}},
    {"supabase", {"config", "push"}},  {"supabase", {"link", ""}},       {"supabase", {"secrets", ""}},
    {"supabase", {"projects", ""}},    {"supabase", {"branches", ""}},   {"supabase", {"--linked", ""}},
    {"supabase", {"--db-url", ""}},    {"flutter", {"pub", "publish"}},  {"dart", {"pub", "publish"}},
}};

// The command text cut into segments at line feeds, & ( ) ; | and
// backquotes, each cut into words at white space and " ' { }.
std::vector<std::vector<std::string>> production_segments(std::string_view text) {
  // Starting with one empty segment keeps `back()` valid from the first word on; a last segment
  // left empty is dropped at the end, so a text without words gives an empty list.
  std::vector<std::vector<std::string>> segments(1);
  std::string word;
  auto end_word = [&] {
    if (word.empty()) return;
    std::string w = text::to_lower(word);
    if (!w.starts_with('-') && w.find('=') == std::string::npos) w = program_name(w);
    segments.back().push_back(std::move(w));
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_step(text.substr(i));
    // A step of at least one byte keeps the loop moving when the decoder reports no length.
    const std::size_t n = d.len ? d.len : 1;
    const char32_t c = d.cp;
    if (c == U'\n' || c == U'&' || c == U'(' || c == U')' || c == U';' || c == U'|' || c == U'`') {
      end_word();
      // Separators in a row, as in "a && b", open just one new segment.
      if (!segments.back().empty()) segments.emplace_back();
    } else if (text::is_whitespace(c) || c == U'"' || c == U'\'' || c == U'{' || c == U'}') {
      end_word();
    } else {
      word.append(text.substr(i, n));
    }
    i += n;
  }
  // The last word has no separator behind it to end it.
  end_word();
  if (segments.back().empty()) segments.pop_back();
  return segments;
}

// An option also matches with its value attached: "--db-url=x" fits "--db-url", while "--db-urls"
// does not. Plain words must be equal.
bool production_arg_matches(std::string_view word, std::string_view arg) {
  if (word == arg) return true;
  return arg.starts_with("--") && word.size() > arg.size() && word.starts_with(arg) && word[arg.size()] == '=';
}

}  // namespace

bool is_builtin_production_id(std::string_view id) {
  return std::find(kBuiltinProductionIds.begin(), kBuiltinProductionIds.end(), id) != kBuiltinProductionIds.end();
}

// The path goes first, so the "@" of a scope such as "@scope/convex@1" is gone before the version
// is cut, which leaves "convex". A leading "@" without a slash stays. Lower-casing comes before
// the suffix test, so "WRANGLER.CMD" gives "wrangler".
std::string program_name(std::string_view word) {
  if (const auto s = word.find_last_of("/\\"); s != std::string_view::npos) word = word.substr(s + 1);
  if (const auto at = word.find('@'); at != std::string_view::npos && at != 0) word = word.substr(0, at);
  std::string w = text::to_lower(word);
  if (w.ends_with(".cmd") || w.ends_with(".exe")) w.resize(w.size() - 4);
  return w;
}

namespace {

using Segments = std::vector<std::vector<std::string>>;

// The hosted-service rule over a command's segments.
std::optional<std::string> hosted_reason(const Segments& segments) {
  // Each segment is judged alone: in "convex dev; echo deploy" the "deploy" belongs to another
  // command and does not count for convex.
  for (const auto& words : segments) {
    for (const auto& rule : kHostedRules) {
      auto tool = std::find(words.begin(), words.end(), rule.tool);
      if (tool == words.end()) continue;
      // Looking after the first occurrence of the tool is enough, since the words after a later
      // one are among those searched here. "supabase --debug db push" fits "db", "push"; "supabase
      // push db" does not.
      auto at = tool + 1;
      bool all = true;
      std::string named;
      for (std::string_view arg : rule.args) {
        if (arg.empty()) continue;
        at = std::find_if(at, words.end(), [&](const std::string& w) { return production_arg_matches(w, arg); });
        if (at == words.end()) {
          all = false;
          break;
        }
        // The next argument has to come after this one, so one word cannot serve for two.
        ++at;
        named += " " + std::string(arg);
      }
      if (all) return "`" + std::string(rule.tool) + named + "` puts something on a hosted service";
    }
  }
  return std::nullopt;
}

// A word of the segments whose last '/'-part, before its first '.' and
// then its first ':', is release, publish or deploy.
bool names_production_script(const Segments& segments) {
  for (const auto& words : segments)
    for (std::string_view w : words) {
      // Slashes are left only in options and in words with "=", as the segment cutter has already
      // reduced the others. "release.sh" and "deploy:prod" both count, "predeploy" does not.
      if (auto s = w.rfind('/'); s != std::string_view::npos) w = w.substr(s + 1);
      w = w.substr(0, w.find('.'));
      w = w.substr(0, w.find(':'));
      if (w == "release" || w == "publish" || w == "deploy") return true;
    }
  return false;
}

}  // namespace

// Gives a reason for built-in ids and hosted-service commands alone. "npm run deploy" gets none
// here, although is_production_entry says yes to it because of the script's name.
std::optional<std::string> production_reason(std::string_view id, std::string_view command_text) {
  if (is_builtin_production_id(id))
    return "'" + std::string(id) + "' is the id of a production entry of a stack's flows";
  return hosted_reason(production_segments(command_text));
}

bool is_production_entry(std::string_view id, std::string_view command_text) {
  if (is_builtin_production_id(id)) return true;
  const Segments segments = production_segments(command_text);
  return hosted_reason(segments) || names_production_script(segments);
}

// Compares a name, not a command line: "deploy:prod" counts, but "Deploy" and "deploy.sh" do not,
// since neither case nor extension is removed.
bool is_production_name(std::string_view name) {
  name = name.substr(0, name.find(':'));
  return name == "release" || name == "publish" || name == "deploy";
}

// The guard may sit on the script itself or on its authored entry; either one is enough. The text
// has no subject, so it reads on from a script's name.
std::optional<std::string> guarded_refusal(const RunScript& s) {
  if (!s.guarded && !(s.entry && s.entry->guarded)) return std::nullopt;
  return std::string(
      "is guarded (a production step): only a person starts it, with Run in its tab, so a check or an automation "
      "cannot run it");
}

bool is_production_command(std::string_view line) { return is_production_entry("", line); }

// Checks run in order and the first failure is returned with its message; on success the message
// is null and the flag tells whether the entry is guarded.
RunEntryRead read_run_entry(const json::Value& entry) {
  const json::Object* o = entry.get_object();
  if (!o) return {"an entry of \"scripts\" is an object", false};
  const json::Value* id = o->find("id");
  if (!id || !id->is_string() || text::trim(id->as_string()).empty()) return {"\"id\" is required", false};
  // Counts the forms present. Each is checked as it is met, so a malformed "argv" is reported
  // before the complaint about having several forms.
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
      // The untrimmed text is tested, so a "command" that merely ends in a line feed is refused
      // too.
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
  // The flag can add a guard but not lift one: "guarded": false with "wrangler deploy" still comes
  // out guarded.
  return {std::nullopt, guarded || is_production_entry(id->as_string(), line)};
}

}  // namespace rez::run_scripts
