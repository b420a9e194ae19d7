/*
 * Turns a stored file name and an optional entry into the arguments that run it, or into a
 * sentence saying why that cannot be done. The choice rests on the lower-cased file name; the
 * contents are read just for JSON and YAML, where the entry's own text becomes the shell script.
 * That text comes from entry_text, which uses the JSON parser or lets read_mapping pull libyaml
 * events one at a time through Events. Both routes search the top level first, then "scripts",
 * then "commands". The two folder helpers at the end work on text alone, without touching the
 * disk.
 */
#include "repo/project_commands/file_entry.hpp"

#include <yaml.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::project_commands {

namespace fs = std::filesystem;

namespace {

// libyaml's parser over one text, one event at a time.
class Events {
 public:
  // libyaml keeps a pointer to the text instead of copying it, so the text must outlive this
  // object.
  explicit Events(std::string_view text) {
    ready_ = yaml_parser_initialize(&p_) == 1;
    if (ready_) yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // The held event goes before the parser; a parser that failed to initialise has nothing to
  // delete.
  ~Events() {
    drop();
    if (ready_) yaml_parser_delete(&p_);
  }
  // The parser and the event own libyaml memory, so a plain copy would free it twice.
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The next event, or false with `error` set.
  bool next() {
    // The previous event is freed before its slot is filled again, so anything needed from it must
    // be copied out beforehand, as scalar() does.
    drop();
    if (!ready_ || yaml_parser_parse(&p_, &e_) != 1) {
      error = ready_ && p_.problem ? std::string(p_.problem) + " at line " + std::to_string(p_.problem_mark.line + 1)
                                   : std::string("the YAML reader could not start");
      return false;
    }
    held_ = true;
    return true;
  }
  yaml_event_type_t type() const { return e_.type; }
  // Copied by length, not up to a NUL, because a YAML scalar may hold one.
  std::string scalar() const {
    return std::string(reinterpret_cast<const char*>(e_.data.scalar.value), e_.data.scalar.length);
  }
  // A scalar that reads as text: quoted, or plain and not a number, a
  // truth value or null.
  bool text_scalar() const {
    // Block scalars written with | or > count as text here too, not just quoted ones.
    if (e_.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return true;
    const std::string v = scalar();
    static const char* words[] = {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"};
    for (const char* w : words)
      if (v == w) return false;
    char* end = nullptr;
    // A number is a value strtod consumes to its end: "8080" is one, while "go mod tidy" stops at
    // its first letter and so is text.
    std::strtod(v.c_str(), &end);
    return !(end && *end == '\0');
  }
  // Past the rest of the node whose first event is the current one.
  bool skip_node() {
    // A scalar or alias leaves the depth at 0 and returns at once. For [1, {a: 2}] the depth runs
    // 1, 1, 2, 2, 2, 1, 0. The node's last event stays current, so the caller's next() lands on
    // whatever follows.
    int depth = 0;
    do {
      const auto t = type();
      if (t == YAML_MAPPING_START_EVENT || t == YAML_SEQUENCE_START_EVENT) ++depth;
      if (t == YAML_MAPPING_END_EVENT || t == YAML_SEQUENCE_END_EVENT) --depth;
      if (depth == 0) return true;
    } while (next());
    return false;
  }
  std::string error;

 private:
  void drop() {
    if (held_) yaml_event_delete(&e_);
    held_ = false;
  }
  yaml_parser_t p_{};
  yaml_event_t e_{};
  bool ready_ = false;
  bool held_ = false;
};

// The string members of the mapping whose start event is the current one;
// for the top level also those of its "scripts" and "commands" mappings.
bool read_mapping(Events& ev, std::map<std::string, std::string>& strings, std::map<std::string, std::string>* scripts,
                  std::map<std::string, std::string>* commands) {
  // Each round consumes one key and one value, and the mapping's own end event finishes it.
  while (ev.next()) {
    if (ev.type() == YAML_MAPPING_END_EVENT) return true;
    // A key that is itself a mapping or sequence leaves this empty; its value is then skipped as
    // well, which keeps keys and values paired.
    std::optional<std::string> key;
    if (ev.type() == YAML_SCALAR_EVENT) key = ev.scalar();
    else if (!ev.skip_node()) return false;
    if (!ev.next()) return false;
    if (key && ev.type() == YAML_SCALAR_EVENT) {
      // The first of two equal keys wins. A plain number, truth value or null is left out, so it
      // later looks like a missing entry.
      if (ev.text_scalar()) strings.try_emplace(*key, ev.scalar());
    } else if (key && ev.type() == YAML_MAPPING_START_EVENT && scripts && (*key == "scripts" || *key == "commands")) {
      // The null pointers stop the descent at one level: a "scripts" mapping nested inside
      // "scripts" is skipped as a whole.
      std::map<std::string, std::string> inner;
      if (!read_mapping(ev, inner, nullptr, nullptr)) return false;
      auto& into = *key == "scripts" ? *scripts : *commands;
      for (auto& [k, v] : inner) into.try_emplace(k, std::move(v));
    } else if (!ev.skip_node()) {
      return false;
    }
  }
  // Reached when next() has failed, so the reader's error is already set.
  return false;
}

// Reading ends with the first mapping found at the top of a document, so text after it is not
// parsed and cannot cause a failure. A list there is skipped and the search goes on to the next
// document.
Result<std::optional<std::string>> yaml_entry(std::string_view text, std::string_view entry) {
  Events ev(text);
  std::map<std::string, std::string> top, scripts, commands;
  bool ok = true;
  while (ok && ev.next()) {
    const auto t = ev.type();
    if (t == YAML_STREAM_END_EVENT) break;
    if (t == YAML_MAPPING_START_EVENT) {
      ok = read_mapping(ev, top, &scripts, &commands);
      if (ok) break;  // the first document only
    } else if (t == YAML_SEQUENCE_START_EVENT) {
      ok = ev.skip_node();
    }
  }
  if (!ev.error.empty()) return fail(ev.error);
  const std::string key(entry);
  // With "serve" in both "scripts" and "commands", the one in "scripts" is returned.
  for (const auto* m : {&top, &scripts, &commands})
    if (auto it = m->find(key); it != m->end()) return std::optional<std::string>(it->second);
  return std::optional<std::string>();
}

// The reason is written just when the file cannot be opened, and errno is read before another call
// can change it.
std::optional<std::string> read_text(const fs::path& file, std::string& why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    why = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace

Result<std::optional<std::string>> entry_text(std::string_view text, bool yaml, std::string_view entry) {
  if (yaml) return yaml_entry(text, entry);
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error().text());
  if (!doc->is_object()) return std::optional<std::string>();
  const std::string key(entry);
  // A member that is not a string does not end the search: a top-level "dev": 3 still lets a "dev"
  // string in "scripts" be found.
  if (const json::Value* v = doc->find(key); v && v->is_string()) return std::optional<std::string>(v->as_string());
  for (const char* group : {"scripts", "commands"})
    if (const json::Value* g = doc->find(group); g && g->is_object())
      if (const json::Value* v = g->find(key); v && v->is_string()) return std::optional<std::string>(v->as_string());
  return std::optional<std::string>();
}

Result<RunCommand> file_entry_command(const fs::path& repository, std::string_view file,
                                      const std::optional<std::string>& entry, std::string_view shell) {
  const std::string stored(file);
  const fs::path path = repository / stored;
  std::error_code ec;
  // The error_code overload reports trouble as false instead of throwing; a folder gives the same
  // sentence as a missing file.
  if (!fs::is_regular_file(path, ec)) return fail(stored + " is not in the repository — choose again");
  const std::size_t slash = stored.rfind('/');
  const std::string name = slash == std::string::npos ? stored : stored.substr(slash + 1);
  // Lower case serves the matching alone; labels and arguments keep the stored spelling.
  const std::string lower = text::to_lower(name);
  if (!entry) {
    if (lower.ends_with(".sh") || lower.ends_with(".bash"))
      return RunCommand{"bash " + name, {std::string(shell), path.string()}, {}};
    return fail(stored + " names no entry to run — choose the target or key inside it, or type the command");
  }
  // The entry is an argument of its own, so no shell splits or expands it: "all" in
  // apps/GNUmakefile gives make, -f, GNUmakefile, all.
  auto runner = [&](const char* program, const char* flag) {
    return RunCommand{std::string(program) + " " + *entry, {program, flag, name, *entry}, {}};
  };
  if (lower == "makefile" || lower == "gnumakefile") return runner("make", "-f");
  if (lower == "justfile" || lower == ".justfile") return runner("just", "--justfile");
  // Must come before the extension test, or Taskfile.yml would be searched for a string member
  // instead of going to its runner.
  if (lower.starts_with("taskfile.")) return runner("task", "--taskfile");
  const bool yaml = lower.ends_with(".yaml") || lower.ends_with(".yml");
  if (!yaml && !lower.ends_with(".json"))
    return fail("REZ does not know how to run '" + *entry + "' of " + stored + " — type the command instead");
  std::string why;
  const auto body = read_text(path, why);
  if (!body) return fail(stored + " could not be read: " + why);
  auto found = entry_text(*body, yaml, *entry);
  if (!found) return fail(stored + " could not be parsed: " + found.error().message);
  // The outer result tells a parse failure, the inner optional an absent entry; each has its own
  // sentence.
  if (!*found) return fail(stored + " has no entry '" + *entry + "' — choose another, or type the command");
  // With -e the shell stops at the first failing command of the entry's text, and -c makes it take
  // that text as the script.
  return RunCommand{"The entry '" + *entry + "' of " + stored, {std::string(shell), "-ec", **found}, {}};
}

// Trimming comes first so that outer blanks cannot hide a "./" or a final slash. "
// ./././apps/web// " becomes "apps/web", and "./" is used up entirely and becomes ".".
std::string normalize_folder(std::string_view folder) {
  std::string_view f = text::trim(folder);
  while (f.starts_with("./")) f.remove_prefix(2);
  while (f.ends_with('/')) f.remove_suffix(1);
  return f.empty() ? std::string(".") : std::string(f);
}

// The character after the prefix must be a slash: "apps/web2" starts with "apps/web" but has '2'
// there, so it lies outside. The size test keeps that index in range.
bool folder_contains(std::string_view path, std::string_view folder) {
  return folder == "." || path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace rez::project_commands
