/*
 * Defines how the item records look as JSON: which keys they have, in which order they are
 * written, which may be missing and which are left out when empty. Each table is a local static,
 * built on the first call and returned by reference for the rest of the program. The item file
 * reader and writer go through these tables for both JSON and Markdown, so a changed key or rule
 * here changes the files themselves. Attachment kinds have a word table of their own, and a small
 * test on acceptance criteria picks out the manual ones.
 */
#include "v2/item_files/records.hpp"

#include "base/json/record.hpp"

namespace rez::item_file {

const json::Record<Folder>& Folder::json_record() {
  // The order of the fields is the order of the written keys. A parentId that is missing or null
  // reads as no parent, and a folder without a parent writes no key.
  static const auto r = json::record<Folder>(
      "Folder", json::field("id", &Folder::id), json::field("parentId", &Folder::parent_id).skip_if_empty(),
      json::field("name", &Folder::name), json::field("createdAt", &Folder::created_at));
  return r;
}

const json::Record<FileMeta>& FileMeta::json_record() {
  // The size must be a whole number of at least 0: -1 and 1.5 fail the read, 0 passes.
  static const auto r = json::record<FileMeta>(
      "FileMeta", json::field("id", &FileMeta::id), json::field("folderId", &FileMeta::folder_id).skip_if_empty(),
      json::field("name", &FileMeta::name), json::field("key", &FileMeta::key), json::field("mime", &FileMeta::mime),
      json::field("bytes", &FileMeta::bytes), json::field("createdAt", &FileMeta::created_at),
      json::field("note", &FileMeta::note).skip_if_empty());
  return r;
}

const json::Record<Handoff>& Handoff::json_record() {
  // The last two times may be missing and are written only once they have a value; the other
  // fields are required.
  static const auto r = json::record<Handoff>(
      "Handoff", json::field("id", &Handoff::id), json::field("from", &Handoff::from), json::field("to", &Handoff::to),
      json::field("summary", &Handoff::summary), json::field("status", &Handoff::status),
      json::field("at", &Handoff::at), json::field("deliveredAt", &Handoff::delivered_at).defaulted().skip_if_empty(),
      json::field("readAt", &Handoff::read_at).defaulted().skip_if_empty());
  return r;
}

// The unnamed argument only selects this overload by its type. Words match exactly, so Repo-path
// and repo_path are both refused. An enum value added without an entry here would have no word to
// be read from or written as.
const json::Words<Kind>& json_words(Kind) {
  static const json::Words<Kind> w{{"file", Kind::File},       {"link", Kind::Link},   {"image", Kind::Image},
                                   {"video", Kind::Video},     {"repo", Kind::Repo},   {"repo-path", Kind::RepoPath},
                                   {"asset", Kind::Asset},     {"artifact", Kind::Artifact},
                                   {"canvas", Kind::Canvas}};
  return w;
}

const json::Record<Attachment>& Attachment::json_record() {
  // The kind goes through the word table above, so an unknown word fails the whole attachment
  // instead of being kept as text.
  static const auto r = json::record<Attachment>(
      "Attachment", json::field("id", &Attachment::id), json::field("kind", &Attachment::kind),
      json::field("ref", &Attachment::ref), json::field("target", &Attachment::target),
      json::field("title", &Attachment::title).skip_if_empty(), json::field("note", &Attachment::note).skip_if_empty(),
      json::field("addedBy", &Attachment::added_by), json::field("at", &Attachment::at));
  return r;
}

const json::Record<BrainstormQuestion>& BrainstormQuestion::json_record() {
  using Q = BrainstormQuestion;
  // The round is text and not a number: in front matter it has to be quoted, as in '2', or the
  // read fails.
  static const auto r = json::record<Q>(
      "BrainstormQuestion", json::field("id", &Q::id), json::field("title", &Q::title),
      json::field("body", &Q::body).defaulted().skip_if_empty(), json::field("round", &Q::round), json::field("status", &Q::status),
      json::field("deferReason", &Q::defer_reason).defaulted().skip_if_empty(), json::field("bankId", &Q::bank_id).defaulted().skip_if_empty(),
      json::field("migratedTo", &Q::migrated_to).defaulted().skip_if_empty(), json::field("createdAt", &Q::created_at),
      json::field("updatedAt", &Q::updated_at).defaulted().skip_if_empty());
  return r;
}

const json::Record<Comment>& Comment::json_record() {
  // The body has no default here, unlike in the other Markdown records, so a comment file with
  // nothing to say does not read.
  static const auto r = json::record<Comment>(
      "Comment", json::field("id", &Comment::id), json::field("target", &Comment::target),
      json::field("body", &Comment::body), json::field("author", &Comment::author), json::field("at", &Comment::at));
  return r;
}

const json::Record<Acceptance>& Acceptance::json_record() {
  // The kind is plain text rather than a fixed set of words, so other values such as unit are read
  // and kept.
  static const auto r = json::record<Acceptance>(
      "Acceptance", json::field("id", &Acceptance::id), json::field("text", &Acceptance::text),
      json::field("kind", &Acceptance::kind), json::field("verdict", &Acceptance::verdict).defaulted().skip_if_empty(),
      json::field("note", &Acceptance::note).defaulted().skip_if_empty(), json::field("at", &Acceptance::at).defaulted().skip_if_empty());
  return r;
}

const json::Record<PrdSection>& PrdSection::json_record() {
  using P = PrdSection;
  // An empty acceptance list is still written, as []. This order holds for the JSON form; in a
  // Markdown file the key list in item_files.cpp places priority before acceptance.
  static const auto r = json::record<P>(
      "PrdSection", json::field("id", &P::id), json::field("title", &P::title),
      json::field("body", &P::body).defaulted().skip_if_empty(), json::field("level", &P::level), json::field("status", &P::status),
      json::field("createdAt", &P::created_at), json::field("updatedAt", &P::updated_at).defaulted().skip_if_empty(),
      json::field("acceptance", &P::acceptance).defaulted(), json::field("priority", &P::priority).defaulted().skip_if_empty());
  return r;
}

const json::Record<ScopeCard>& ScopeCard::json_record() {
  using S = ScopeCard;
  // The facet and status are required, while an empty body or a missing update time leaves no key.
  static const auto r = json::record<S>(
      "ScopeCard", json::field("id", &S::id), json::field("title", &S::title),
      json::field("body", &S::body).defaulted().skip_if_empty(), json::field("facet", &S::facet), json::field("status", &S::status),
      json::field("createdAt", &S::created_at), json::field("updatedAt", &S::updated_at).defaulted().skip_if_empty());
  return r;
}

// Compares the text as it stands, without trimming or folding case, so E2E does not count.
bool is_manual_step(const Acceptance& criterion) { return criterion.kind == "e2e" || criterion.kind == "manual"; }

}  // namespace rez::item_file

REZ_JSON_RECORD(rez::item_file::Folder);
REZ_JSON_RECORD(rez::item_file::FileMeta);
REZ_JSON_RECORD(rez::item_file::Handoff);
REZ_JSON_RECORD(rez::item_file::Attachment);
REZ_JSON_RECORD(rez::item_file::BrainstormQuestion);
REZ_JSON_RECORD(rez::item_file::Comment);
// Acceptance has no file of its own, but it is read and written as an element of a section's
// acceptance list.
REZ_JSON_RECORD(rez::item_file::Acceptance);
REZ_JSON_RECORD(rez::item_file::PrdSection);
REZ_JSON_RECORD(rez::item_file::ScopeCard);
