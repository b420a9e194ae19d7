// The changes of sets and components: make, rename, move and remove, each
// under the library lock, each committed "library: …"; and the steps they
// share (moving a path with git, rewriting story titles, re-keying the
// provenance record).
#include <algorithm>
#include <system_error>

#include "base/text/text.hpp"
#include "ui/component_library/changes.hpp"

namespace rez::component_library {

namespace {

using Lock = std::lock_guard<std::mutex>;
// 256 KiB; a file of exactly this size is still rewritten, a larger one is passed over without an
// error.
constexpr std::size_t kMaxRewrite = 262144;

// Returns a copy of the first match, so the result stays valid when the list was a temporary, as
// in `lookup(load_sets(root).first, set)`. `create_set` and `rename_set` also use it the other way
// round, taking a hit as a conflict.
Result<SetEntry, ApiError> lookup(const std::vector<SetEntry>& sets, std::string_view id) {
  for (const auto& s : sets)
    if (s.id == id) return s;
  return std::unexpected(ApiError{404, "no set '" + std::string(id) + "' in the library"});
}

Result<std::string, ApiError> checked_label(const std::string& label) {
  const std::string t(text::trim(label));
  if (t.empty()) return std::unexpected(ApiError{400, "a set needs a name"});
  std::size_t chars = 0;
  // Counts code points, not bytes, so 60 two-byte letters (120 bytes) pass and 61 do not. The
  // minimum step of 1 makes the loop end even if a decode step reports no length.
  for (std::string_view rest = t; !rest.empty(); ++chars)
    rest.remove_prefix(std::max<std::size_t>(1, text::decode_step(rest).len));
  if (chars > 60) return std::unexpected(ApiError{400, "a set's name is at most 60 characters"});
  return t;
}

// Bytes from 0x80 up count as word characters, so a name that touches a non-ASCII letter is not
// taken for a whole word. The cast is needed because `char` may be signed, which would make those
// bytes negative.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A regular file inside the folder, read for rewriting: none for a link,
// a file over the bound, or bytes that are not text.
std::optional<std::string> rewritable_text(const fs::path& p) {
  std::error_code ec;
  // `symlink_status` looks at the link itself, where `status` would follow it and report the
  // target as a regular file.
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec || size > kMaxRewrite) return std::nullopt;
  auto t = read_text_capped(p);
  // A zero byte or U+FFFD is taken as a sign that the bytes were not clean text; writing such a
  // string back could destroy the original. A file that really contains U+FFFD is passed over too.
  if (!t || t->find('\0') != std::string::npos || t->find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return t;
}

// Every whole word `old` (and `oldProps`) made `now` (and `nowProps`).
std::string rename_words(std::string_view s, std::string_view old, std::string_view now) {
  // With `Button` made `Card`, `ButtonProps` becomes `CardProps`, while `IconButton`, `Button2`
  // and `ButtonPropsX` stay as they are. `old` must not be empty, since a match would then leave
  // `i` where it was and the loop would not advance.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = s.find(old, i);
    if (at == std::string_view::npos) break;
    const bool before_ok = at == 0 || !word_char(s[at - 1]);
    std::size_t end = at + old.size();
    bool props = false;
    // `Props` is accepted only when the longer word ends there; otherwise `end` stays right after
    // `old` and the `P` found there makes the match fail as part of a longer word.
    if (before_ok && s.substr(end, 5) == "Props" && (end + 5 >= s.size() || !word_char(s[end + 5]))) {
      props = true;
      end += 5;
    }
    const bool after_ok = props || end >= s.size() || !word_char(s[end]);
    out.append(s.substr(i, at - i));
    if (before_ok && after_ok) {
      out.append(now);
      if (props) out.append("Props");
      i = end;
    } else {
      // A rejected match is stepped over by one byte only, so a valid match that overlaps it is
      // still found.
      out.append(s.substr(at, 1));
      i = at + 1;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// `title` (a whole word start), spaces, ':' or '=', spaces, a quote, then
// "<old>/": the part before "<old>/" kept, the set made `now`.
std::string retitle_text(std::string_view s, std::string_view old, std::string_view now) {
  // With `web` made `ui`, `title: "web/Button"` and `title='web/Button'` get `ui/Button`, but
  // `web2/Button` stays because the slash is part of what is compared. `copied` marks the first
  // input byte not yet written out; each `continue` advances only `i`, so skipped text is copied
  // later in one piece.
  std::string out;
  std::size_t i = 0, copied = 0;
  const std::string want = std::string(old) + "/";
  while ((i = s.find("title", i)) != std::string_view::npos) {
    const std::size_t start = i;
    i += 5;
    // Keeps words such as `subtitle` from matching.
    if (start > 0 && word_char(s[start - 1])) continue;
    std::size_t j = i;
    while (j < s.size() && text::trim(s.substr(j, 1)).empty()) ++j;
    if (j >= s.size() || (s[j] != ':' && s[j] != '=')) continue;
    ++j;
    while (j < s.size() && text::trim(s.substr(j, 1)).empty()) ++j;
    if (j >= s.size() || (s[j] != '"' && s[j] != '\'' && s[j] != '`')) continue;
    ++j;
    if (s.substr(j, want.size()) != want) continue;
    out.append(s.substr(copied, j - copied));
    out.append(now);
    out.push_back('/');
    // The search resumes after the replaced prefix, so the new set name is never scanned itself.
    copied = i = j + want.size();
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- shared steps

Result<void, ApiError> move_path(const fs::path& root, const fs::path& from, const fs::path& to) {
  // Creates the target's parent folders first, because neither `git mv` nor a plain rename does
  // so.
  std::error_code ec;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(file_error(to.parent_path(), ec));
  }
  const std::string a = relative_path(root, from), b = relative_path(root, to);
  // `git mv` is tried first so the index follows the move. When a path has no relative form, or
  // git cannot do it (an untracked file, for example), the plain rename below takes over. The `--`
  // keeps a path that begins with a dash from being read as an option.
  if (!a.empty() && !b.empty()) {
    if (auto g = git(root, {"mv", "--", a, b}); g && g->succeeded) return {};
  }
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ApiError{500, "move " + from.string() + " to " + to.string() + ": " + ec.message()});
  return {};
}

Result<void, ApiError> retitle_stories(const fs::path& folder, std::string_view old_set, std::string_view new_set) {
  // Only story and MDX files are considered, and a file is written only when its text changed. The
  // first failing write ends the walk, with the earlier files already rewritten.
  for (const auto& rel : walk_files(folder)) {
    if (rel.find(".stories.") == std::string::npos && !rel.ends_with(".mdx")) continue;
    auto t = rewritable_text(folder / rel);
    if (!t) continue;
    const std::string now = retitle_text(*t, old_set, new_set);
    if (now != *t)
      if (auto w = write_file(folder / rel, now); !w) return w;
  }
  return {};
}

// Works in two modes. A prefix ending in `/` stands for a whole set and gives the rest of the key:
// `web/` turns `web/Button` into `Button`. Any other prefix must equal the key and gives an empty
// string, so `web/Button` does not catch `web/ButtonGroup`. An empty string is therefore a hit;
// only `nullopt` means no match.
std::optional<std::string> key_under(std::string_view key, std::string_view prefix) {
  if (prefix.ends_with('/')) {
    if (key.starts_with(prefix)) return std::string(key.substr(prefix.size()));
    return std::nullopt;
  }
  if (key == prefix) return std::string();
  return std::nullopt;
}

// Takes a component key or a set prefix, as `key_under` defines them, and leaves the file
// untouched when no entry matches.
Result<void, ApiError> drop_provenance(const fs::path& root, std::string_view key) {
  json::Object doc = read_provenance(root);
  json::Object kept;
  bool dropped = false;
  for (auto& [k, v] : doc["components"].as_object()) {
    if (key_under(k, key))
      dropped = true;
    else
      kept.push_back(k, std::move(v));
  }
  if (!dropped) return {};
  // The kept values were moved out of `doc`, so the rebuilt object has to replace the old one
  // before `doc` is written.
  doc.set("components", std::move(kept));
  return write_json(root / ".rez/provenance.json", json::Value(std::move(doc)));
}

// Re-keys one component or a whole set: `web/` to `ui/` makes `web/Button` into `ui/Button`, while
// for an exact key the rest is empty and the new key is used as given. Other entries keep their
// keys, and nothing is written without a match.
Result<void, ApiError> rename_provenance(const fs::path& root, std::string_view old_key, std::string_view new_key) {
  json::Object doc = read_provenance(root);
  json::Object now;
  bool matched = false;
  for (auto& [k, v] : doc["components"].as_object()) {
    if (auto rest = key_under(k, old_key)) {
      matched = true;
      now.set(std::string(new_key) + *rest, std::move(v));
    } else {
      now.set(k, std::move(v));
    }
  }
  if (!matched) return {};
  doc.set("components", std::move(now));
  return write_json(root / ".rez/provenance.json", json::Value(std::move(doc)));
}

// ---------------------------------------------------------------- sets

Result<json::Object, ApiError> create_set(const fs::path& root, std::optional<std::string> id, std::string label,
                                          Zevireru platform) {
  // Held until the function returns, so no other change can come between the check for a free id
  // and the writes. The mutex is not recursive: the functions that take it must not call one
  // another, while the shared steps above do not lock and may be called under it.
  Lock lk(library_lock());
  auto t = checked_label(label);
  if (!t) return std::unexpected(std::move(t.error()));
  // An empty id counts as none and is derived from the label; a derived id goes through the same
  // check as a given one.
  const std::string set_id = id && !id->empty() ? *id : slug_set_id(*t);
  if (auto ok = check_set_id(set_id); !ok) return std::unexpected(std::move(ok.error()));
  auto [doc, doc_warnings] = read_library_file(root);
  auto sets = load_sets(root).first;
  if (lookup(sets, set_id)) return std::unexpected(ApiError{409, "a set '" + set_id + "' exists already"});
  std::error_code ec;
  // The folder and `set.css` come before the library entry, so a failure here leaves the library
  // file without the new set.
  fs::create_directories(set_folder(root, set_id), ec);
  if (ec) return std::unexpected(file_error(set_folder(root, set_id), ec));
  if (auto w = write_file(set_folder(root, set_id) / "set.css",
                          "/* Styles for this set. The web set's set.css is the Tailwind entry, so utility classes "
                          "work here too. */\n");
      !w)
    return std::unexpected(std::move(w.error()));
  SetEntry e;
  e.id = set_id;
  e.label = *t;
  e.zevireru = platform;
  doc.sets.push_back(e);
  if (auto w = write_library_json(root, doc); !w) return std::unexpected(std::move(w.error()));
  checkpoint(root, "library: new set " + set_id);
  return json::Object{{"id", set_id}, {"label", *t}, {"zevireru", std::string(zevireru_word(platform))}};
}

// An absent label or id means "leave as it is". The label, the new id and conflicts are all
// checked before the first move, so a refused request changes nothing on disk.
Result<json::Object, ApiError> rename_set(const fs::path& root, std::string_view id, std::optional<std::string> label,
                                          std::optional<std::string> new_id) {
  Lock lk(library_lock());
  auto [doc, doc_warnings] = read_library_file(root);
  auto sets = load_sets(root).first;
  auto found = lookup(sets, id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto has_entry = [&](std::string_view want) {
    return std::any_of(doc.sets.begin(), doc.sets.end(), [&](const SetEntry& s) { return s.id == want; });
  };
  // A set can be known to `load_sets` without having an entry in the library file. It gets one
  // here, so the new label has somewhere to be stored and the search by id further down finds it.
  if (!has_entry(id)) doc.sets.push_back(*found);
  std::optional<std::string> new_label;
  if (label) {
    auto t = checked_label(*label);
    if (!t) return std::unexpected(std::move(t.error()));
    new_label = *t;
  }
  std::optional<std::string> applied;
  // A new id equal to the old one is treated as no id change, so a built-in set can be relabelled
  // by a request that repeats its id.
  if (new_id && *new_id != id) {
    if (found->builtin)
      return std::unexpected(
          ApiError{409, "'" + std::string(id) + "' is a built-in set: its name can change, its id cannot"});
    if (auto ok = check_set_id(*new_id); !ok) return std::unexpected(std::move(ok.error()));
    // The folder is checked besides the list, because a folder may remain on disk for an id that
    // no set uses.
    if (lookup(sets, *new_id) || exists_at(set_folder(root, *new_id)))
      return std::unexpected(ApiError{409, "a set '" + *new_id + "' exists already"});
    // Records pending edits on their own, so the next commit holds only the rename.
    checkpoint(root, "library: save before renaming a set");
    if (auto m = move_path(root, set_folder(root, id), set_folder(root, *new_id)); !m)
      return std::unexpected(std::move(m.error()));
    // Runs on the new folder, since the old path no longer exists after the move.
    if (auto r = retitle_stories(set_folder(root, *new_id), id, *new_id); !r)
      return std::unexpected(std::move(r.error()));
    // The trailing slashes select every component of the set without touching a set whose id
    // merely begins the same way, such as `web2`.
    if (auto p = rename_provenance(root, std::string(id) + "/", *new_id + "/"); !p)
      return std::unexpected(std::move(p.error()));
    applied = *new_id;
  }
  SetEntry* entry = nullptr;
  // Still searched by the old id, because the entry is changed only after the folder, titles and
  // provenance are done. `doc.sets` does not grow after this point, so the pointer stays valid.
  for (auto& s : doc.sets)
    if (s.id == id) {
      entry = &s;
      break;
    }
  if (!entry) return std::unexpected(ApiError{404, "no set '" + std::string(id) + "'"});
  if (applied) entry->id = *applied;
  if (new_label) entry->label = *new_label;
  json::Object reply{{"id", entry->id}, {"label", entry->label}};
  if (auto w = write_library_json(root, doc); !w) return std::unexpected(std::move(w.error()));
  checkpoint(root, "library: rename set " + std::string(id));
  return reply;
}

Result<json::Object, ApiError> remove_set(const fs::path& root, std::string_view id) {
  Lock lk(library_lock());
  auto [doc, doc_warnings] = read_library_file(root);
  auto sets = load_sets(root).first;
  auto found = lookup(sets, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->builtin)
    return std::unexpected(ApiError{409, "'" + std::string(id) +
                                             "' is a built-in set that REZ keeps up to date; turn the library off in "
                                             "Settings if you do not want it"});
  // Commits the current state first, so the removed files can be brought back from git history.
  checkpoint(root, "library: save before removing a set");
  std::vector<std::string> dropped;
  // Counted before the removal, as the reply needs the number and the folder is gone afterwards.
  const auto count = list_set_components(root, *found, read_provenance(root), dropped).size();
  if (auto r = git_remove(root, set_folder(root, id)); !r) return std::unexpected(std::move(r.error()));
  // Erasing nothing is fine here: a set without an entry in the library file simply has none to
  // remove.
  std::erase_if(doc.sets, [&](const SetEntry& s) { return s.id == id; });
  if (auto w = write_library_json(root, doc); !w) return std::unexpected(std::move(w.error()));
  if (auto p = drop_provenance(root, std::string(id) + "/"); !p) return std::unexpected(std::move(p.error()));
  checkpoint(root, "library: remove set " + std::string(id));
  return json::Object{{"removed", std::string(id)}, {"components", static_cast<std::uint64_t>(count)}};
}

// ---------------------------------------------------------------- components

Result<json::Object, ApiError> add_component(const fs::path& root, std::string_view set, std::string_view name) {
  Lock lk(library_lock());
  // The name is checked before it is used to build a path or placed in the generated code.
  if (auto ok = check_component_name(name); !ok) return std::unexpected(std::move(ok.error()));
  if (auto s = lookup(load_sets(root).first, set); !s) return std::unexpected(std::move(s.error()));
  const fs::path dir = component_folder(root, set, name);
  const std::string id = std::string(set) + "/" + std::string(name);
  // Anything at that path counts as a conflict, not only a folder holding a component.
  if (exists_at(dir)) return std::unexpected(ApiError{409, id + " exists already"});
  const std::string n(name);
  // For `Button` this declares `ButtonProps` and `Button`, the two word forms that `rename_words`
  // changes together.
  const std::string source = "export interface " + n + "Props {\n  label?: string;\n}\n\nexport function " + n +
                             "({ label = \"" + n + "\" }: " + n +
                             "Props) {\n  return <div className=\"rounded-md border border-border px-3 py-2 "
                             "text-sm\">{label}</div>;\n}\n";
  // The title is the component id, such as `web/Button`, in the quoted form that `retitle_text`
  // looks for, so a later move to another set can rewrite it.
  const std::string stories = "import type { Meta, StoryObj } from \"@storybook/react-vite\";\nimport { " + n +
                              " } from \"./" + n + "\";\n\nconst meta = { title: \"" + id + "\", component: " + n +
                              ", args: { label: \"" + n + "\" } } satisfies Meta<typeof " + n +
                              ">;\nexport default meta;\n\nexport const Default: StoryObj<typeof meta> = {};\n";
  if (auto w = write_file(dir / (n + ".tsx"), source); !w) return std::unexpected(std::move(w.error()));
  if (auto w = write_file(dir / (n + ".stories.tsx"), stories); !w) return std::unexpected(std::move(w.error()));
  checkpoint(root, "library: new component " + id);
  return json::Object{{"id", id}};
}

Result<json::Object, ApiError> move_component(const fs::path& root, std::string_view set, std::string_view name,
                                              std::string_view to) {
  Lock lk(library_lock());
  if (auto ok = check_component_name(name); !ok) return std::unexpected(std::move(ok.error()));
  auto sets = load_sets(root).first;
  if (auto s = lookup(sets, set); !s) return std::unexpected(std::move(s.error()));
  if (auto s = lookup(sets, to); !s) return std::unexpected(std::move(s.error()));
  const std::string from_id = std::string(set) + "/" + std::string(name);
  const std::string to_id = std::string(to) + "/" + std::string(name);
  // Comes after both lookups, so an unknown set is answered with 404 even when source and target
  // are the same.
  if (set == to) return std::unexpected(ApiError{400, from_id + " is in '" + std::string(to) + "' already"});
  const fs::path src = component_folder(root, set, name), dst = component_folder(root, to, name);
  // The source must be a real folder, whereas the target path must be entirely free.
  if (!is_real_folder(src)) return std::unexpected(ApiError{404, "no component " + from_id});
  if (exists_at(dst)) return std::unexpected(ApiError{409, to_id + " exists already; rename one of them first"});
  checkpoint(root, "library: save before moving a component");
  if (auto m = move_path(root, src, dst); !m) return std::unexpected(std::move(m.error()));
  // The component name does not change, so only the set part of the titles is rewritten; imports
  // such as `./Button` still hold because the files keep their names.
  if (auto r = retitle_stories(dst, set, to); !r) return std::unexpected(std::move(r.error()));
  // Both keys lack a trailing slash, so exactly one component is re-keyed.
  if (auto p = rename_provenance(root, from_id, to_id); !p) return std::unexpected(std::move(p.error()));
  checkpoint(root, "library: move " + from_id + " to " + std::string(to));
  return json::Object{{"id", to_id}, {"from", from_id}};
}

Result<json::Object, ApiError> rename_component(const fs::path& root, std::string_view set, std::string_view name,
                                                std::string_view new_name) {
  Lock lk(library_lock());
  if (auto ok = check_component_name(name); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_component_name(new_name); !ok) return std::unexpected(std::move(ok.error()));
  if (name == new_name) return std::unexpected(ApiError{400, "that is the name it has"});
  if (auto s = lookup(load_sets(root).first, set); !s) return std::unexpected(std::move(s.error()));
  const std::string from_id = std::string(set) + "/" + std::string(name);
  const std::string to_id = std::string(set) + "/" + std::string(new_name);
  const fs::path src = component_folder(root, set, name), dst = component_folder(root, set, new_name);
  if (!is_real_folder(src)) return std::unexpected(ApiError{404, "no component " + from_id});
  if (exists_at(dst)) return std::unexpected(ApiError{409, to_id + " exists already"});
  checkpoint(root, "library: save before renaming a component");
  if (auto m = move_path(root, src, dst); !m) return std::unexpected(std::move(m.error()));
  // The folder has its new name by now, so the files are listed and changed under `dst`.
  for (const auto& rel : walk_files(dst)) {
    const fs::path file = dst / rel;
    fs::path target = file;
    // Only files directly in the folder whose name is the component name followed by a dot are
    // renamed: `Button.stories.tsx` becomes `Card.stories.tsx`, while `ButtonGroup.tsx` and
    // `parts/Button.tsx` keep their names. The size test guards the index after it.
    if (rel.find('/') == std::string::npos && rel.starts_with(name) && rel.size() > name.size() &&
        rel[name.size()] == '.')
      target = dst / (std::string(new_name) + rel.substr(name.size()));
    // Only text files of at most 262,144 bytes inside the folder are
    // rewritten; walk_files never goes through links.
    if (auto t = rewritable_text(file)) {
      // This also corrects the story title, as the slash in `web/Button` is no word character, so
      // no `retitle_stories` call is needed.
      const std::string now = rename_words(*t, name, new_name);
      if (now != *t)
        if (auto w = write_file(file, now); !w) return std::unexpected(std::move(w.error()));
    }
    // The move follows the rewrite because the text is written to the old file name. It does not
    // depend on the text, so a file too large to rewrite is still renamed.
    if (target != file)
      if (auto m = move_path(root, file, target); !m) return std::unexpected(std::move(m.error()));
  }
  if (auto p = rename_provenance(root, from_id, to_id); !p) return std::unexpected(std::move(p.error()));
  checkpoint(root, "library: rename " + from_id + " to " + std::string(new_name));
  return json::Object{{"id", to_id}, {"from", from_id}};
}

Result<json::Object, ApiError> remove_component(const fs::path& root, std::string_view set, std::string_view name) {
  Lock lk(library_lock());
  if (auto ok = check_component_name(name); !ok) return std::unexpected(std::move(ok.error()));
  if (auto s = lookup(load_sets(root).first, set); !s) return std::unexpected(std::move(s.error()));
  const std::string id = std::string(set) + "/" + std::string(name);
  // Checked before the saving commit, so a request for an unknown component makes no commit.
  if (!is_real_folder(component_folder(root, set, name))) return std::unexpected(ApiError{404, "no component " + id});
  checkpoint(root, "library: save before removing a component");
  if (auto r = git_remove(root, component_folder(root, set, name)); !r) return std::unexpected(std::move(r.error()));
  // The exact key removes this component's record only, after its files are gone; `web/Button`
  // leaves `web/ButtonGroup` in place.
  if (auto p = drop_provenance(root, id); !p) return std::unexpected(std::move(p.error()));
  checkpoint(root, "library: remove " + id);
  return json::Object{{"removed", id}};
}

}  // namespace rez::component_library
