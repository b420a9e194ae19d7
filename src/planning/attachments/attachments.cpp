/*
 * Keeps a project's list of attachments, either in its folder store or in the older
 * attachments.json, and turns that list into JSON for readers. Reads go through load_doc; add,
 * patch and remove hand their change to write_doc, which pairs load_doc with save_doc under one
 * locked write. Adding stores kind, reference and target as given: check_target and check_ref are
 * separate calls, and the text check_ref returns is the form of the reference to keep. Failures
 * travel as a Refusal, an HTTP status with a sentence. The remaining functions label targets,
 * group attachments by target and sum up the approved standards.
 */
#include "planning/attachments/attachments.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "artifacts/page/page.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "files/files_tab/files_tab.hpp"
#include "base/time/time.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/load.hpp"
#include "project/collections/targets.hpp"
#include "project/project/assets.hpp"
#include "ui/canvas/store.hpp"
#include "v2/layout/parts.hpp"
#include "v2/project/store.hpp"

namespace rez::attachments {

namespace {

using item_file::Attachment;
using item_file::Kind;
using layout::AttachmentsDoc;
using collections::Loaded;
using collections::RecordResult;

std::unexpected<Refusal> refuse(std::uint16_t status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

// 404 for a sentence that names what is not there, else 400.
Refusal of_text(std::string text) {
  // The status hangs on the wording, and case matters: "no such attachment: a7" gives 404. The
  // second phrase is the operating system's text for a missing file. Rewording such a message
  // elsewhere turns its 404 into a 400.
  const bool missing = text.find("no such") != std::string::npos || text.find("No such file") != std::string::npos;
  return Refusal{static_cast<std::uint16_t>(missing ? 404 : 400), std::move(text)};
}
// A NotFound is a 404 whatever it says; for other kinds the wording decides.
Refusal of_record_error(const api::RecordError& e) {
  if (e.kind == api::RecordError::Kind::NotFound) return Refusal{404, e.text};
  return of_text(e.text);
}

Result<Loaded<AttachmentsDoc>, std::string> load_doc(const fs::path& root, std::string_view id) {
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error().message);
  // A successful open can still hold nothing: the project then has no folder store and the older
  // file is read. A failed open has already returned above.
  if (*h) {
    auto doc = layout::attachment_entries((**h)->folder);
    if (!doc) return std::unexpected(doc.error());
    // The true marks a document from the folder store; the older file's result keeps the default.
    // Saving depends on this flag to write back to the place that was read.
    return Loaded<AttachmentsDoc>{std::move(*doc), std::nullopt, true};
  }
  // The id becomes part of a path just below, so its form is checked first.
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error().message);
  // The older layout: a file that is missing or does not read is none.
  std::ifstream in(root / std::string(id) / "attachments.json", std::ios::binary);
  Loaded<AttachmentsDoc> out;
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (auto doc = json::read<AttachmentsDoc>(ss.str())) out.doc = std::move(*doc);
  return out;
}

Result<void, std::string> save_doc(const fs::path& root, std::string_view id, const AttachmentsDoc& doc,
                                   bool from_store) {
  // The older layout writes the whole document, its next counter included, while the folder store
  // is given only the list of attachments.
  if (!from_store) return collections::doc_store::save_plain(root, id, "attachments.json", json::to_value(doc));
  auto h = collections::doc_store::folder_store(root, id);
  if (!h) return std::unexpected(h.error());
  return v2_project::save_part<Attachment>(**h, doc.attachments);
}

template <class R, class Change>
Result<R, Refusal> write_doc(const fs::path& root, std::string_view id, Change&& change) {
  // Loading, changing and saving are handed over as one locked write. A change therefore does its
  // lookups on the document it is given, not on a list loaded beforehand, which another writer may
  // have altered since.
  RecordResult<R> r = collections::doc_store::locked_write<AttachmentsDoc, R>(
      root, id, "attachments", "attachments", &load_doc, &save_doc, std::forward<Change>(change));
  if (!r) return std::unexpected(of_record_error(r.error()));
  return std::move(*r);
}

// Absent, empty and all-blank text become none. Other text is kept as it came, outer spaces
// included, since the trim serves only the test.
std::optional<std::string> kept_text(const std::optional<std::string>& s) {
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return *s;
}

// Only the lower-case scheme at the start is compared; the rest of the text is not looked at.
bool is_http_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// The Files-tab file id a reference names (the Files tab's own rule).
std::optional<std::string> file_ref(std::string_view ref) { return files_tab::file_ref(ref); }

// Whether the project's Files tab holds the file.
Result<bool, Refusal> has_file(const fs::path& root, std::string_view id, std::string_view file_id) {
  std::vector<item_file::FileMeta> files;
  auto h = v2_project::open_folder(root, id);
  if (!h) return refuse(400, h.error().message);
  if (*h) {
    // A file tree in the store that fails to load is a refusal, so a broken store is not mistaken
    // for a missing file.
    auto tree = v2_project::load_file_tree(***h);
    if (!tree) return refuse(400, tree.error().message);
    files = std::move(tree->files);
  } else {
    std::ifstream in(root / std::string(id) / "files.json", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // In the older layout a missing or unreadable files.json leaves the list empty, and the answer
    // is then simply false.
    if (auto tree = json::read<layout::FilesTree>(ss.str())) files = std::move(tree->files);
  }
  return std::any_of(files.begin(), files.end(), [&](const item_file::FileMeta& f) { return f.id == file_id; });
}

// Takes a bare id or its /content URL and returns the bare id, so both spellings are stored alike.
// A reference of neither form is a 400, a well-formed id the project lacks a 404.
Result<std::string, Refusal> files_tab_ref(const fs::path& root, const project::Project& p, std::string_view ref) {
  auto fid = file_ref(ref);
  if (!fid) return refuse(400, "'" + std::string(ref) + "' is not a Files-tab id or its /content URL");
  auto there = has_file(root, p.meta.id, *fid);
  if (!there) return std::unexpected(there.error());
  if (!*there) return refuse(404, "no file '" + *fid + "' in this project's Files tab");
  return std::move(*fid);
}

}  // namespace

Result<std::vector<Attachment>> load_attachments(const fs::path& root, std::string_view id) {
  auto loaded = load_doc(root, id);
  if (!loaded) return fail(loaded.error());
  return std::move(loaded->doc.attachments);
}

// None means the target is accepted; a Refusal says why it is not.
std::optional<Refusal> check_target(const fs::path& root, const project::Project& p, std::string_view target) {
  if (target == "project") return std::nullopt;
  // "step:s1" gives "s1", but "step:" alone gives none. An empty id thus ends in the 400 about the
  // target's form, not in a 404 for a step without a name.
  const auto rest_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!target.starts_with(prefix) || target.size() == prefix.size()) return std::nullopt;
    return target.substr(prefix.size());
  };
  if (auto step = rest_of("step:")) {
    for (const auto& s : p.steps)
      if (s.id == *step) return std::nullopt;
    return Refusal{404, "no step '" + std::string(*step) + "'"};
  }
  if (auto blk = rest_of("blk:")) {
    for (const auto& s : p.steps)
      for (const auto& b : s.blocks)
        if (b.id == *blk) return std::nullopt;
    return Refusal{404, "no block '" + std::string(*blk) + "'"};
  }
  if (auto rec = rest_of("rec:")) {
    // A record id with a slash, a backslash or a space skips the lookup and falls through to the
    // 400 at the end.
    if (rec->find_first_of("/\\ ") == std::string_view::npos) {
      // The record's id must have a collection's form and the record must
      // be there; the collections' own check says which when it is not.
      auto found = api::check_target(root, p.meta.id, target);
      if (!found) return Refusal{found.error().status, std::move(found.error().message)};
      return std::nullopt;
    }
  }
  return Refusal{400, "target '" + std::string(target) +
                          "' must be 'project', 'rec:<recordId>', 'step:<stepId>' or 'blk:<blockId>'"};
}

// On success this returns the text to store, which can differ from ref: a Files-tab URL comes back
// as the bare file id.
Result<std::string, Refusal> check_ref(const fs::path& root, const project::Project& p, Kind kind,
                                       std::string_view ref) {
  switch (kind) {
    case Kind::File:
      return files_tab_ref(root, p, ref);
    case Kind::Image:
    case Kind::Video: {
      // A full http(s) URL is kept as a URL even if it names a Files-tab file. An id the project
      // lacks, or a file list that fails to load, falls through to the 400 below, whereas
      // Kind::File answers 404 for the missing id.
      if (auto fid = file_ref(ref); fid && !is_http_url(ref)) {
        auto there = has_file(root, p.meta.id, *fid);
        if (there && *there) return std::move(*fid);
      }
      if (is_http_url(ref)) return std::string(ref);
      return refuse(400, "'" + std::string(ref) + "' is neither a Files-tab id nor an http(s) URL");
    }
    case Kind::Link:
    case Kind::Repo:
      if (is_http_url(ref)) return std::string(ref);
      return refuse(400, "'" + std::string(ref) + "' is not an http(s) URL");
    case Kind::RepoPath: {
      // A repository setting of blanks only counts as not set.
      if (!p.meta.repo || text::trim(*p.meta.repo).empty())
        return refuse(400, "this project has no repository set — a repo-path attachment needs meta.repo");
      const fs::path rel{std::string(ref)};
      // What is_absolute accepts depends on the platform: "/x" is not absolute on Windows, nor
      // "\x" on POSIX. The two leading characters are therefore tested as well.
      bool escapes = rel.is_absolute() || ref.starts_with('/') || ref.starts_with('\\');
      // Compared part by part: "a/../b" is refused although it would end up inside the repository,
      // while a name such as "a..b" passes.
      for (const auto& c : rel)
        if (c == "..") escapes = true;
      if (escapes) return refuse(400, "a repo-path is relative to the repository and may not escape it");
      const fs::path repo{std::string(text::trim(*p.meta.repo))};
      std::error_code ec;
      // With the error code, a lookup that fails reads as not existing and gives the 404 instead
      // of throwing.
      if (!fs::exists(repo / rel, ec))
        return refuse(404, "'" + std::string(ref) + "' does not exist under " + repo.string());
      return std::string(ref);
    }
    case Kind::Asset: {
      auto assets = project::list_assets(root, p.meta.id);
      // The reference must equal a listed asset exactly. A list that can't be read gives the same
      // 404 as a missing asset.
      if (assets && std::find(assets->begin(), assets->end(), ref) != assets->end()) return std::string(ref);
      return refuse(404, "no such asset: " + std::string(ref));
    }
    case Kind::Artifact: {
      // The id's form is settled before html_path builds a file path from it.
      if (auto ok = artifacts::check_id(ref); !ok) return refuse(400, ok.error().message);
      auto dir = artifacts::dir(root, p.meta.id);
      std::error_code ec;
      if (!dir || !fs::exists(artifacts::html_path(*dir, ref), ec))
        return refuse(404, "no artifact '" + std::string(ref) + "' in this project");
      return std::string(ref);
    }
    case Kind::Canvas: {
      // A value here means trouble: canvas::check_id returns the complaint, unlike
      // artifacts::check_id above, which returns a result.
      if (auto bad = canvas::check_id(ref)) return refuse(400, *bad);
      auto dir = canvas::canvases_dir(root, p.meta.id);
      std::error_code ec;
      // A canvas counts as present when either its current document or its legacy file exists.
      if (!dir || !(fs::exists(canvas::document_path(*dir, ref), ec) || fs::exists(canvas::legacy_path(*dir, ref), ec)))
        return refuse(404, "no canvas '" + std::string(ref) + "' in this project");
      return std::string(ref);
    }
  }
  // Every case above returns, so this serves only a kind that has no case of its own.
  return refuse(400, "'" + std::string(ref) + "' is not an http(s) URL");
}

Result<Attachment, Refusal> add(const fs::path& root, std::string_view id, NewAttachment a) {
  return write_doc<Attachment>(root, id, [&](AttachmentsDoc& doc, bool from_store) -> RecordResult<Attachment> {
    Attachment n;
    // The id is chosen inside the change, from the counter and the ids of the document just
    // loaded. Picked any earlier, it could already have been taken by another add.
    n.id = collections::doc_store::new_record_id("att", from_store, doc.next, doc.attachments,
                                                 [](const Attachment& x) { return x.id; });
    n.kind = a.kind;
    n.ref = std::move(a.ref);
    n.target = std::move(a.target);
    n.title = kept_text(a.title);
    n.note = kept_text(a.note);
    n.added_by = a.added_by.empty() ? "unknown" : std::move(a.added_by);
    n.at = time::now_rfc3339();
    // Copied, not moved, because the same record is returned as the answer.
    doc.attachments.push_back(n);
    return n;
  });
}

Result<Attachment, Refusal> patch(const fs::path& root, std::string_view id, std::string_view aid,
                                  const std::optional<std::string>& title, const std::optional<std::string>& note) {
  return write_doc<Attachment>(root, id, [&](AttachmentsDoc& doc, bool) -> RecordResult<Attachment> {
    auto it = std::find_if(doc.attachments.begin(), doc.attachments.end(),
                           [&](const Attachment& x) { return x.id == aid; });
    if (it == doc.attachments.end()) return std::unexpected(collections::not_found("no such attachment: " + std::string(aid)));
    // An absent argument leaves the field alone, while a blank one clears it: title "" removes the
    // title, and no title at all keeps it.
    if (title) it->title = kept_text(title);
    if (note) it->note = kept_text(note);
    return *it;
  });
}

Result<void, Refusal> remove(const fs::path& root, std::string_view id, std::string_view aid) {
  auto done = write_doc<bool>(root, id, [&](AttachmentsDoc& doc, bool) -> RecordResult<bool> {
    // Nothing erased means the id was not there, which becomes a 404. The bool returned on success
    // carries no news; it only fills the result type.
    if (std::erase_if(doc.attachments, [&](const Attachment& x) { return x.id == aid; }) == 0)
      return std::unexpected(collections::not_found("no such attachment: " + std::string(aid)));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

json::Value attachment_json(const Attachment& a) { return json::to_value(a); }

// A label is always produced. A target whose step, block or record is gone falls back to its id,
// as "step:s9" does to "Step s9", and an unknown form is returned unchanged.
std::string target_label(const fs::path& root, const project::Project& p, std::string_view target) {
  if (target.empty()) return "";
  if (target == "project") return "Project";
  if (target.starts_with("rec:")) {
    const std::string_view rid = target.substr(4);
    // Technology is already in memory, so it is searched before find_task is called. A failed task
    // lookup and an empty one both end in the "Record" label.
    for (const auto& t : p.technology)
      if (t.id == rid) return "Technology · " + t.choice;
    if (auto task = collections::find_task(root, p.meta.id, rid); task && *task) return "Task · " + (*task)->task.title;
    return "Record " + std::string(rid);
  }
  if (target.starts_with("step:")) {
    const std::string_view sid = target.substr(5);
    for (const auto& s : p.steps)
      if (s.id == sid) return "Step · " + s.title;
    return "Step " + std::string(sid);
  }
  if (target.starts_with("blk:")) {
    const std::string_view bid = target.substr(4);
    for (const auto& s : p.steps)
      for (const auto& b : s.blocks)
        if (b.id == bid) return "Block in · " + s.title;
    return "Block " + std::string(bid);
  }
  return std::string(target);
}

json::Value attached(const fs::path& root, const project::Project& p, const std::vector<Attachment>& list) {
  std::vector<std::string> order;
  // Groups follow the first appearance of their target: attachments on A, B, A give A with two
  // members, then B with one. Each attachment lands in exactly one group, so the member counts add
  // up to total.
  for (const auto& a : list)
    if (std::find(order.begin(), order.end(), a.target) == order.end()) order.push_back(a.target);
  json::Array groups;
  for (const auto& target : order) {
    json::Array members;
    for (const auto& a : list)
      if (a.target == target) members.push_back(attachment_json(a));
    groups.push_back(json::Object{
        {"target", target}, {"label", target_label(root, p, target)}, {"attachments", std::move(members)}});
  }
  return json::Value(json::Object{{"groups", std::move(groups)}, {"total", static_cast<std::uint64_t>(list.size())}});
}

json::Value standards(const project::Project& p) {
  json::Array approved, technology;
  std::uint64_t pending = 0, technology_pending = 0;
  if (p.branding && p.branding->guide)
    for (const auto& s : p.branding->guide->sections) {
      // Approved sections are given in full and proposed ones only counted; a section in another
      // status shows up in neither. Without a guide the list is empty and the count 0.
      if (s.status == project::TechStatus::Approved)
        approved.push_back(json::Object{{"id", s.id}, {"title", s.title}, {"body", s.body}});
      else if (s.status == project::TechStatus::Proposed)
        ++pending;
    }
  for (const auto& t : p.technology) {
    // The same split for technology. A missing why becomes null and an empty rejected list stays
    // an empty array, so the keys are the same for every entry.
    if (t.status == project::TechStatus::Approved) {
      json::Array rejected;
      for (const auto& r : t.rejected) rejected.push_back(r);
      technology.push_back(json::Object{{"layer", t.layer},
                                        {"choice", t.choice},
                                        {"why", t.why ? json::Value(*t.why) : json::Value()},
                                        {"rejected", std::move(rejected)}});
    } else if (t.status == project::TechStatus::Proposed) {
      ++technology_pending;
    }
  }
  return json::Value(json::Object{{"approved", std::move(approved)},
                                  {"pending", pending},
                                  {"technology", std::move(technology)},
                                  {"technologyPending", technology_pending}});
}

}  // namespace rez::attachments
