/*
 * Merges two git trees path by path against an optional base tree and builds the resulting tree.
 * merge_trees sorts the paths by comparing modes and ids alone, then reads only the blobs it
 * needs, settles those in path order, stores the new texts and turns the outcomes into index
 * updates on top of ours. Files left sharing a name with a folder are separated last, and
 * edit_tree writes the tree. merge_base_tree finds the base to pass in; with several merge bases
 * it calls itself and merge_trees to fold them into one. A git failure ends the work and comes
 * back as the error value.
 */
#include "sync/treemerge/treemerge.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "store/text/names.hpp"
#include "sync/objects/objects.hpp"

namespace rez::sync::treemerge {
namespace {

using merge::Conflict;
using merge::ConflictKind;
using merge::Side;
using objects::TreeEntry;
// Listings in ascending byte order of their paths.
using TreeListing = std::map<std::string, TreeEntry>;

// Contents read at once are held to this many bytes per git run.
constexpr std::uint64_t kReadBatchBytes = 64ull << 20;

// Picks the merge for a path that is a regular, valid UTF-8 file on both sides. Record and Other
// go through the same merge.
enum class PathKind { ConflictRecord, JsonLines, Record, Json, Other };

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

PathKind kind_of(std::string_view path) {
  // Must come before the markdown test: these paths end in .md too, but one side is taken whole
  // instead of merging the text.
  if (path.size() > 9 && path.starts_with("conflicts/") && ends_with(path, ".md")) return PathKind::ConflictRecord;
  if (ends_with(path, ".jsonl")) return PathKind::JsonLines;
  if (store::is_markdown_path(path)) return PathKind::Record;
  if (ends_with(path, ".json")) return PathKind::Json;
  return PathKind::Other;
}

// A null is not the same as another null, so absence has to be tested separately. The mode counts,
// so a chmod alone is a change.
bool same(const TreeEntry* a, const TreeEntry* b) { return a && b && a->mode == b->mode && a->id == b->id; }

// Points into the listing, so the result holds only while that entry stays in the map.
const TreeEntry* find(const TreeListing& l, const std::string& path) {
  const auto it = l.find(path);
  return it == l.end() ? nullptr : &it->second;
}

Conflict bare(ConflictKind kind, std::string path, Side kept) {
  Conflict c;
  c.kind = kind;
  c.path = std::move(path);
  c.kept = kept;
  return c;
}

std::string trim_ws(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Blank text has to leave here: substr throws when it is given npos as its start.
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

// Strips whole runs of quotes at either end, not one matching pair; a text of quotes only becomes
// empty.
std::string strip_quotes(std::string s) {
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] == '"') ++a;
  while (b > a && s[b - 1] == '"') --b;
  return s.substr(a, b - a);
}

// What one path of the merge needs once the blobs are read.
struct Pending {
  // The delete/edit kinds name the side whose edited file survives the other side's deletion.
  // Content means both sides have a regular file and the two entries differ.
  enum class Kind { DeleteEditOurs, DeleteEditTheirs, Content };
  Kind kind;
  std::string path;
  // Borrowed from the listings in merge_trees, which stay unchanged once filled; null where that
  // tree lacks the path. For Content only b can be null.
  const TreeEntry* b;
  const TreeEntry* o;
  const TreeEntry* t;
};

// Every id's content, several ids per git run, each run holding at most
// kReadBatchBytes (a larger blob alone).
Result<std::map<std::string, std::string>, git::GitError> read_all(const git::GitCall& repo,
                                                                    std::vector<std::string> ids) {
  // An id shared by several paths is read once. Sorting has to precede the size query, because
  // sizes are matched to ids by position.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto sizes = objects::blob_sizes(repo, ids);
  if (!sizes) return std::unexpected(sizes.error());
  std::size_t i = 0;
  while (i < ids.size()) {
    std::vector<std::string> batch{ids[i]};
    std::uint64_t bytes = (*sizes)[i].value_or(0);
    std::size_t j = i + 1;
    // The first blob of a run is taken unchecked, so the loop always advances. With sizes of 40,
    // 20 and 10 MiB the first run stops at 60, as 70 would pass 64, and the third blob starts the
    // next run. An unknown size counts as 0.
    while (j < ids.size() && bytes + (*sizes)[j].value_or(0) <= kReadBatchBytes) {
      bytes += (*sizes)[j].value_or(0);
      batch.push_back(ids[j++]);
    }
    auto got = objects::read_blobs(repo, batch);
    if (!got) return std::unexpected(got.error());
    for (std::size_t k = 0; k < batch.size(); ++k) out[batch[k]] = std::move((*got)[k]);
    i = j;
  }
  return out;
}

// Moves the files under a path that is also a file aside, into "<path>~dir".
std::vector<Conflict> settle_clashes(TreeListing& merged) {
  std::set<std::string> clashing;
  for (const auto& [path, entry] : merged) {
    // Tests each folder above the file: for a/b/c these are a and a/b.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string prefix = path.substr(0, slash);
      if (merged.count(prefix)) clashing.insert(prefix);
    }
  }
  std::vector<Conflict> conflicts;
  for (const auto& p : clashing) {
    const std::string under = p + "/";
    std::vector<std::pair<std::string, TreeEntry>> moved;
    // Sorted order keeps everything under the folder in one block, so the scan ends at the first
    // path without the prefix. erase returns the next entry, which is why the loop header has no
    // increment.
    for (auto it = merged.lower_bound(under); it != merged.end() && it->first.starts_with(under);) {
      moved.emplace_back(it->first.substr(under.size()), it->second);
      it = merged.erase(it);
    }
    if (moved.empty()) continue;
    std::string name = p + "~dir";
    // A name is taken if it is a file or if any file lies below it; otherwise the move could cause
    // a new clash or mix two folders.
    const auto taken = [&](const std::string& n) {
      if (merged.count(n)) return true;
      const auto it = merged.lower_bound(n + "/");
      return it != merged.end() && it->first.starts_with(n + "/");
    };
    while (taken(name)) name += "~";
    for (auto& [rest, entry] : moved) merged[name + "/" + rest] = std::move(entry);
    conflicts.push_back(bare(ConflictKind::IdCollision, p, Side::Ours));
  }
  return conflicts;
}

// Stores the texts as blobs with one "hash-object --stdin-paths" over files
// in a scratch folder of the git folder (gone afterwards); their ids in order.
Result<std::vector<std::string>, git::GitError> write_blobs(const git::GitCall& repo,
                                                            const std::vector<std::string>& texts) {
  std::vector<std::string> ids;
  if (texts.empty()) return ids;
  if (texts.size() == 1) {
    auto id = objects::write_blob(repo, texts[0]);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
    return ids;
  }
  auto index = objects::temp_index_path(repo);
  if (!index) return std::unexpected(index.error());
  // Only the name of the scratch index path is used here, with its extension replaced, to get a
  // folder for the staged files.
  const auto folder = std::filesystem::path(*index).replace_extension(".blobs");
  // Wrapped in a lambda so that each early return still reaches the folder's removal below.
  auto stored = [&]() -> Result<std::vector<std::string>, git::GitError> {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string paths;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto file = folder / std::to_string(i);
      std::FILE* f = std::fopen(file.c_str(), "wb");
      const bool ok = f && std::fwrite(texts[i].data(), 1, texts[i].size(), f) == texts[i].size();
      // Buffered bytes may reach the disk only on close, so a write error can first show up here.
      if (f && std::fclose(f) != 0) ec = std::error_code(errno, std::generic_category());
      if (!ok || ec)
        return std::unexpected(git::GitError{"hash-object", "could not stage a merged file in " + folder.string(),
                                             std::nullopt, git::GitFailureKind::Local});
      paths += file.string() + "\n";
    }
    // With --no-filters git stores the bytes as they are, without line-ending conversion or other
    // attribute filters that would alter the merged text.
    auto out = git::exec_checked(repo, {"hash-object", "-w", "--no-filters", "--stdin-paths"}, paths);
    if (!out) return std::unexpected(out.error());
    std::vector<std::string> got;
    const std::string text = git::stdout_text(*out);
    std::size_t start = 0;
    while (start < text.size() && got.size() < texts.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      got.push_back(trim_ws(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
    // Callers match ids to texts by position, so a short list must fail here rather than be
    // indexed past its end.
    if (got.size() != texts.size())
      return std::unexpected(git::GitError{"hash-object", "git stored fewer merged files than it was given",
                                           std::nullopt, git::GitFailureKind::Local});
    return got;
  }();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return stored;
}

}  // namespace

Result<std::string, git::GitError> edit_tree(const git::GitCall& repo, const std::string& tree,
                                             const std::vector<objects::IndexUpdate>& updates) {
  auto index = objects::temp_index_path(repo);
  if (!index) return std::unexpected(index.error());
  const auto scratch = objects::with_index(repo, *index);
  // read-tree fills the scratch index first because the updates are only differences from that
  // tree. The lambda gives all outcomes one exit, where the scratch index is removed; a failed
  // removal does not replace the result.
  auto built = [&]() -> Result<std::string, git::GitError> {
    if (auto r = git::exec_checked(scratch, {"read-tree", tree}); !r) return std::unexpected(r.error());
    if (auto r = objects::update_index(scratch, updates); !r) return std::unexpected(r.error());
    return git::exec_text(scratch, {"write-tree"});
  }();
  std::error_code ec;
  std::filesystem::remove(*index, ec);
  return built;
}

// Scans lines without parsing and returns the first match, whatever its indentation. JSON written
// on a single line yields nothing, because that line starts with a brace and not with the key.
std::optional<std::string> sniff_stamp(std::string_view text) {
  std::size_t start = 0;
  for (int n = 0; n < 80 && start <= text.size(); ++n) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string line = trim_ws(text.substr(start, end - start));
    if (line.starts_with("hlc:")) return strip_quotes(trim_ws(std::string_view(line).substr(4)));
    if (line.starts_with("\"hlc\":")) {
      // The comma goes before the quotes, or the closing quote would not be last: "s1", becomes
      // "s1" and then s1.
      std::string rest = trim_ws(std::string_view(line).substr(6));
      while (!rest.empty() && rest.back() == ',') rest.pop_back();
      return strip_quotes(std::move(rest));
    }
    if (last) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string merge_jsonl(std::string_view ours, std::string_view theirs) {
  // The views point into the arguments. A final newline adds no empty line, and a trailing
  // carriage return is dropped so that CRLF and LF copies of a line compare equal.
  const auto lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.push_back(line);
      start = end + 1;
    }
    return out;
  };
  const auto o = lines(ours);
  const auto t = lines(theirs);
  // The shared start keeps its order and its repeats; only what follows it is deduplicated and
  // sorted.
  std::size_t common = 0;
  while (common < o.size() && common < t.size() && o[common] == t[common]) ++common;
  std::set<std::string_view> seen(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(common));
  std::vector<std::pair<std::string, std::string_view>> rest;
  const auto collect = [&](const std::vector<std::string_view>& side) {
    for (std::size_t i = common; i < side.size(); ++i) {
      const auto line = side[i];
      // Blank lines skip the duplicate check, so those after the shared start are all kept.
      if (!line.empty()) {
        if (seen.count(line)) continue;
        seen.insert(line);
      }
      // Stays empty for a line that is not a JSON object with a string "hlc"; such lines sort
      // ahead of stamped ones.
      std::string key;
      if (auto v = json::parse(line); v && v->is_object()) {
        if (const auto* h = v->find("hlc"); h && h->is_string()) key = h->as_string();
      }
      rest.emplace_back(std::move(key), line);
    }
  };
  collect(o);
  collect(t);
  // Sorting by stamp and then by the line itself makes the result independent of which side is
  // ours. Tails stamped 3, 1 and 2, 3 collect as 3, 1, 2 and come out as 1, 2, 3. Stamps compare
  // as text.
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  std::string out;
  for (std::size_t i = 0; i < common; ++i) {
    out += o[i];
    out += '\n';
  }
  for (const auto& [key, line] : rest) {
    out += line;
    out += '\n';
  }
  return out;
}

Result<TreeMergeResult, git::GitError> merge_trees(const git::GitCall& repo, const std::optional<std::string>& base,
                                                   const std::string& ours, const std::string& theirs,
                                                   const merge::MergeOptions& options) {
  // Without a base lb stays empty, so a path on both sides is handled as added twice.
  TreeListing lb, lo, lt;
  if (base) {
    auto l = objects::list_tree(repo, *base);
    if (!l) return std::unexpected(l.error());
    lb.insert(l->begin(), l->end());
  }
  auto lo_r = objects::list_tree(repo, ours);
  if (!lo_r) return std::unexpected(lo_r.error());
  lo.insert(lo_r->begin(), lo_r->end());
  auto lt_r = objects::list_tree(repo, theirs);
  if (!lt_r) return std::unexpected(lt_r.error());
  lt.insert(lt_r->begin(), lt_r->end());

  std::set<std::string> paths;
  for (const auto* l : {&lb, &lo, &lt})
    for (const auto& [p, e] : *l) paths.insert(p);

  // Each path's outcome, in path order: an update (entry or deletion), a
  // conflict, or work that needs the blobs.
  struct Step {
    std::string path;
    // Three states: unset leaves ours' entry alone, set but empty inside deletes the path, and set
    // with an entry takes that entry.
    std::optional<std::optional<TreeEntry>> update;  // set: take this entry, or delete
    std::optional<Conflict> conflict;
    std::optional<Pending> pending;
    std::optional<std::size_t> new_blob;  // the index of its merged text
  };
  std::vector<std::string> new_texts;
  std::vector<Step> steps;
  std::vector<std::string> wanted;
  for (const auto& path : paths) {
    const TreeEntry* b = find(lb, path);
    const TreeEntry* o = find(lo, path);
    const TreeEntry* t = find(lt, path);
    Step s{path, {}, {}, {}};
    // The branches depend on their order, each relying on the earlier ones having failed. A plain
    // continue means ours' state already is the result, since the merge starts from ours.
    if (o && t && same(o, t)) {
      continue;
    } else if (!b && !o && t) {
      s.update = std::optional<TreeEntry>(*t);
    } else if (b && !o && t && same(t, b)) {
      continue;
    } else if (b && !o && t) {
      // An edit beats a deletion, so theirs' file comes back. The pending work only builds the
      // conflict and its stamp.
      s.update = std::optional<TreeEntry>(*t);
      s.pending = Pending{Pending::Kind::DeleteEditTheirs, path, b, o, t};
      if (objects::is_regular_mode(t->mode)) wanted.push_back(t->id);
    } else if (!b && o && !t) {
      continue;
    } else if (b && o && same(o, b) && !t) {
      s.update = std::optional<TreeEntry>();
    } else if (b && o && !t) {
      // Ours' edited file is already in place, so there is no update, just a conflict to report.
      s.pending = Pending{Pending::Kind::DeleteEditOurs, path, b, o, t};
      if (objects::is_regular_mode(o->mode)) wanted.push_back(o->id);
    } else if (b && !o && !t) {
      continue;
    } else if (b && o && same(o, b) && t) {
      s.update = std::optional<TreeEntry>(*t);
    } else if (b && o && t && same(t, b)) {
      continue;
    } else if (o && t) {
      // Entries that are not regular files, such as symlinks, have no text to merge; theirs is
      // taken whole.
      if (!objects::is_regular_mode(o->mode) || !objects::is_regular_mode(t->mode)) {
        s.update = std::optional<TreeEntry>(*t);
        s.conflict = bare(ConflictKind::Parse, path, Side::Theirs);
      } else {
        s.pending = Pending{Pending::Kind::Content, path, b, o, t};
        wanted.push_back(o->id);
        wanted.push_back(t->id);
        if (b) wanted.push_back(b->id);
      }
    } else {
      continue;
    }
    steps.push_back(std::move(s));
  }

  auto blobs = read_all(repo, wanted);
  if (!blobs) return std::unexpected(blobs.error());
  // at() throws for an id that was not put in wanted, so the mode tests there and at the uses of
  // blob must agree.
  const auto blob = [&](const TreeEntry* e) -> const std::string& { return blobs->at(e->id); };

  TreeMergeResult result;
  TreeListing merged = lo;
  std::vector<objects::IndexUpdate> updates;
  // Keeps the full listing and the list of differences from ours in step; the clash check needs
  // the former, edit_tree the latter.
  const auto apply = [&](const std::string& path, const std::optional<TreeEntry>& e) {
    if (e) {
      merged[path] = *e;
      updates.push_back(objects::IndexUpdate::set(e->mode, e->id, path));
    } else {
      merged.erase(path);
      updates.push_back(objects::IndexUpdate::remove(path));
    }
  };

  for (auto& s : steps) {
    if (s.pending) {
      const auto& p = *s.pending;
      if (p.kind != Pending::Kind::Content) {
        const bool theirs_kept = p.kind == Pending::Kind::DeleteEditTheirs;
        Conflict c = bare(ConflictKind::DeleteEdit, s.path, theirs_kept ? Side::Theirs : Side::Ours);
        const TreeEntry* side = theirs_kept ? p.t : p.o;
        if (objects::is_regular_mode(side->mode)) {
          const std::string& kept = blob(side);
          if (text::valid_utf8(kept)) (theirs_kept ? c.theirs_hlc : c.ours_hlc) = sniff_stamp(kept);
        }
        s.conflict = std::move(c);
      } else {
        const std::string& ot = blob(p.o);
        const std::string& tt = blob(p.t);
        std::optional<TreeEntry> entry;
        // If either side is not valid UTF-8, one file wins whole and the base is not consulted.
        if (!text::valid_utf8(ot) || !text::valid_utf8(tt)) {
          bool theirs_wins;
          if (options.ours_time && options.theirs_time && *options.ours_time != *options.theirs_time) {
            theirs_wins = *options.ours_time < *options.theirs_time;
          } else {
            // Without two differing times the content decides, so the same file wins when the
            // sides are swapped. Equal lossy texts leave ours.
            theirs_wins = text::lossy_utf8(ot) < text::lossy_utf8(tt);
          }
          entry = theirs_wins ? *p.t : *p.o;
          result.conflicts.push_back(bare(ConflictKind::Body, s.path, theirs_wins ? Side::Theirs : Side::Ours));
        } else {
          std::optional<std::string_view> base_text;
          // A base that is not valid UTF-8 counts as no base.
          if (p.b && text::valid_utf8(blob(p.b))) base_text = blob(p.b);
          merge::MergeOptions opts = options;
          opts.path = s.path;
          merge::MergeOutcome out;
          switch (kind_of(s.path)) {
            case PathKind::ConflictRecord:
              out.text = merge::choose_side(opts, sniff_stamp(ot), sniff_stamp(tt), ot, tt) ? tt : ot;
              break;
            case PathKind::JsonLines:
              // No base is used: a line that one side removed stays if the other still has it.
              out.text = merge_jsonl(ot, tt);
              break;
            case PathKind::Record:
            case PathKind::Other:
              out = merge::merge_record(base_text, ot, tt, opts);
              break;
            case PathKind::Json:
              out = merge::merge_json(base_text, ot, tt, opts);
              break;
          }
          // Reusing a side's entry saves storing a blob and keeps that side's file mode.
          if (out.text == ot) {
            entry = *p.o;
          } else if (out.text == tt) {
            entry = *p.t;
          } else {
            s.new_blob = new_texts.size();
            new_texts.push_back(std::move(out.text));
          }
          for (auto& c : out.conflicts) result.conflicts.push_back(std::move(c));
        }
        // Leaving out an entry equal to ours lets updates stay empty when nothing changes.
        if (entry && !same(&*entry, p.o)) s.update = entry;
      }
    }
    if (s.conflict) result.conflicts.push_back(std::move(*s.conflict));
  }

  // The merged texts that are neither side's, stored in one git run.
  auto ids = write_blobs(repo, new_texts);
  if (!ids) return std::unexpected(ids.error());
  // A second pass, because the ids exist only after all new texts have been stored together.
  for (auto& s : steps) {
    if (s.new_blob) s.update = std::optional<TreeEntry>(TreeEntry{"100644", (*ids)[*s.new_blob]});
    if (s.update) apply(s.path, *s.update);
  }

  auto clashes = settle_clashes(merged);
  if (!clashes.empty()) {
    // Moving files aside can touch paths that had no update, so the list is rebuilt by comparing
    // ours with the final listing.
    updates.clear();
    for (const auto& [path, entry] : lo)
      if (!merged.count(path)) updates.push_back(objects::IndexUpdate::remove(path));
    for (const auto& [path, entry] : merged)
      if (!same(&entry, find(lo, path))) updates.push_back(objects::IndexUpdate::set(entry.mode, entry.id, path));
    for (auto& c : clashes) result.conflicts.push_back(std::move(c));
  }

  // Returns the argument as given, so if the caller passed a commit id, that id comes back.
  if (updates.empty()) {
    result.tree = ours;
    return result;
  }
  auto tree = edit_tree(repo, ours, updates);
  if (!tree) return std::unexpected(tree.error());
  result.tree = std::move(*tree);
  return result;
}

Result<std::optional<std::string>, git::GitError> merge_base_tree(const git::GitCall& repo, const std::string& ours,
                                                                  const std::string& theirs,
                                                                  const merge::MergeOptions& options, int depth) {
  // The exit code is read here because merge-base exits with 1 when there is no common ancestor,
  // which is a valid answer.
  auto out = git::exec(repo, {"merge-base", "--all", ours, theirs});
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> bases;
  if (out->code == 0) {
    const std::string text = git::stdout_text(*out);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto line = trim_ws(std::string_view(text).substr(start, end - start));
      if (!line.empty()) bases.push_back(std::move(line));
      start = end + 1;
    }
  }
  if (bases.empty()) return std::optional<std::string>();
  // At the depth limit the first base stands in for all of them, which bounds the recursion.
  if (bases.size() == 1 || depth >= 6) {
    auto t = objects::tree_id(repo, bases[0]);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  git::GitCall named = repo;
  named.set_identity(kVirtualBaseName, kVirtualBaseEmail);
  std::string current = bases[0];
  // Folds from the left: bases B0, B1, B2 give V1 from B0 and B1, then V2 from V1 and B2, and the
  // tree of V2 is returned.
  for (std::size_t i = 1; i < bases.size(); ++i) {
    const std::string& next = bases[i];
    // The two bases need a base of their own; it may be none, which merge_trees accepts.
    auto vbase = merge_base_tree(repo, current, next, options, depth + 1);
    if (!vbase) return std::unexpected(vbase.error());
    auto ct = objects::tree_id(repo, current);
    if (!ct) return std::unexpected(ct.error());
    auto nt = objects::tree_id(repo, next);
    if (!nt) return std::unexpected(nt.error());
    auto merged = merge_trees(repo, *vbase, *ct, *nt, options);
    if (!merged) return std::unexpected(merged.error());
    // Naming both parents lets the next round's merge-base find the shared history. commit-tree
    // moves no branch, and the conflicts of this inner merge are dropped.
    auto commit =
        git::exec_checked(named, {"commit-tree", merged->tree, "-p", current, "-p", next, "-m", "virtual base"});
    if (!commit) return std::unexpected(commit.error());
    current = git::first_line(*commit);
  }
  auto t = objects::tree_id(repo, current);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

}  // namespace rez::sync::treemerge
