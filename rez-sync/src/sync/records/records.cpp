/*
 * Ties sync's record types to their JSON form. Each type builds one table of JSON names and
 * members on first use and hands out the same table afterwards. Enumerations pass through word
 * tables, and a merge conflict is copied into ConflictLine for writing and back after reading. The
 * bytes for an Ack's signature are put together by hand, apart from its table. The quoted names
 * are the stored format: a C++ member can be renamed freely, but a changed string no longer
 * matches data already written.
 */
#include "sync/records/records.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/record.hpp"

namespace rez::sync::records {

namespace {

// Pairs each conflict kind with its JSON word. A kind added to the enumeration needs a word here
// as well, because both reading and writing go through this table.
struct KindCodec {
  static const json::WordTable& words() {
    // Static, because a reference to it is returned and must stay valid after the call.
    static const json::Words<merge::ConflictKind> w{{"body", merge::ConflictKind::Body},
                                                     {"field", merge::ConflictKind::Field},
                                                     {"delete-edit", merge::ConflictKind::DeleteEdit},
                                                     {"id-collision", merge::ConflictKind::IdCollision},
                                                     {"parse", merge::ConflictKind::Parse}};
    return w;
  }
};
// The same arrangement as KindCodec, for the side that was kept.
struct SideCodec {
  static const json::WordTable& words() {
    static const json::Words<merge::Side> w{{"ours", merge::Side::Ours}, {"theirs", merge::Side::Theirs}};
    return w;
  }
};

// An enumeration read and written by its word table.
template <class E, class W>
struct WordCodec {
  // Looks the word up as a number and casts that to the enumeration. When the lookup fails, out
  // keeps its old value.
  static bool read(json::TextIn& in, E& out) {
    std::uint64_t v = 0;
    if (!json::detail::read_word(in, W::words(), v)) return false;
    out = static_cast<E>(v);
    return true;
  }
  // The same lookup for a value that has already been parsed, where the other overload reads from
  // the text.
  static bool read(json::ValueIn& in, const json::Value& val, E& out) {
    std::uint64_t v = 0;
    if (!json::detail::value_word(in, val, W::words(), v)) return false;
    out = static_cast<E>(v);
    return true;
  }
  // The way back: the enumerator's number selects its word, so "id-collision" is written for
  // IdCollision.
  static json::Value write(E e) { return json::Value(W::words().text(static_cast<std::uint64_t>(e))); }
};

}  // namespace

const json::Record<CreatedBy>& CreatedBy::json_record() {
  // Built once, on the first call; C++ makes this initialisation safe even when several threads
  // arrive together. The other json_record functions rely on the same rule.
  static const auto r = json::record<CreatedBy>("CreatedBy", json::field("device", &CreatedBy::device),
                                                json::field("name", &CreatedBy::name),
                                                json::field("publicKey", &CreatedBy::public_key));
  return r;
}

const json::Record<Scope>& Scope::json_record() {
  // workspace is marked defaulted and projects is not, so only workspace may be left out of the
  // input.
  static const auto r = json::record<Scope>("Scope", json::field("projects", &Scope::projects),
                                            json::field("workspace", &Scope::workspace).defaulted());
  return r;
}

const json::Record<ProjectEntry>& ProjectEntry::json_record() {
  static const auto r = json::record<ProjectEntry>(
      "ProjectEntry", json::field("from", &ProjectEntry::from), json::field("to", &ProjectEntry::to),
      json::field("commits", &ProjectEntry::commits), json::field("blobs", &ProjectEntry::blobs),
      json::field("bytes", &ProjectEntry::bytes));
  return r;
}

const json::Record<Requires>& Requires::json_record() {
  // The JSON name "rez" here is a field of the record, next to "layout"; both must be present, as
  // neither is marked defaulted.
  static const auto r = json::record<Requires>("Requires", json::field("rez", &Requires::rez),
                                               json::field("layout", &Requires::layout));
  return r;
}

const json::Record<Manifest>& Manifest::json_record() {
  // The member is called requires_ because requires is a C++ keyword; the JSON name has no
  // underscore. None of these fields is marked defaulted, so a field added later needs that mark
  // if manifests written before it must still be readable.
  static const auto r = json::record<Manifest>(
      "Manifest", json::field("duzozir", &Manifest::duzozir), json::field("kind", &Manifest::kind),
      json::field("bundleId", &Manifest::bundle_id), json::field("seq", &Manifest::seq),
      json::field("chain", &Manifest::chain), json::field("createdAt", &Manifest::created_at),
      json::field("createdBy", &Manifest::created_by), json::field("scope", &Manifest::scope),
      json::field("layout", &Manifest::layout), json::field("projects", &Manifest::projects),
      json::field("requires", &Manifest::requires_));
  return r;
}

const json::Record<ImportState>& ImportState::json_record() {
  static const auto r = json::record<ImportState>("ImportState", json::field("chains", &ImportState::chains));
  return r;
}

const json::Record<Ack>& Ack::json_record() {
  // Holds two fields that ack_signed_bytes leaves out, publicKey and sig. A new field here does
  // not enter the signed bytes by itself; it must be added there too if the signature is to cover
  // it.
  static const auto r = json::record<Ack>(
      "Ack", json::field("bundleId", &Ack::bundle_id), json::field("chain", &Ack::chain),
      json::field("seq", &Ack::seq), json::field("importer", &Ack::importer),
      json::field("publicKey", &Ack::public_key), json::field("heads", &Ack::heads), json::field("at", &Ack::at),
      json::field("sig", &Ack::sig));
  return r;
}

// Signer and checker must get identical bytes from equal records, so names and order are fixed
// here: bundleId, chain, seq, importer, heads, at. Changing either makes signatures over the
// earlier form stop matching. sig is left out because a signature cannot cover itself.
std::string ack_signed_bytes(const Ack& a) {
  json::Object o;
  o.push_back("bundleId", a.bundle_id);
  o.push_back("chain", a.chain);
  o.push_back("seq", a.seq);
  o.push_back("importer", a.importer);
  json::Object heads;
  // Heads go in by the iteration order of a.heads, so that order is part of the signed bytes too.
  for (const auto& [k, v] : a.heads) heads.push_back(k, v);
  o.push_back("heads", json::Value(std::move(heads)));
  o.push_back("at", a.at);
  return json::write(json::Value(std::move(o)));
}

const json::Record<JournalFile>& JournalFile::json_record() {
  // new_ carries an underscore because new is a C++ keyword; in JSON it is plain "new".
  static const auto r = json::record<JournalFile>("JournalFile", json::field("path", &JournalFile::path),
                                                  json::field("old", &JournalFile::old),
                                                  json::field("new", &JournalFile::new_));
  return r;
}

const json::Record<Journal>& Journal::json_record() {
  // Neither ours, target nor files may be missing from the input, since none is marked defaulted.
  static const auto r = json::record<Journal>("Journal", json::field("ours", &Journal::ours),
                                              json::field("target", &Journal::target),
                                              json::field("files", &Journal::files));
  return r;
}

const json::Record<ConflictLine>& ConflictLine::json_record() {
  using K = WordCodec<merge::ConflictKind, KindCodec>;
  using S = WordCodec<merge::Side, SideCodec>;
  // The record calls itself "Conflict", not ConflictLine. kind and kept name their word codecs, so
  // they are stored as words instead of numbers. The fields marked skip_if_empty are marked
  // defaulted too, and the two belong together: what is left out when writing must be allowed to
  // be absent when reading.
  static const auto r = json::record<ConflictLine>(
      "Conflict", json::field<K>("kind", &ConflictLine::kind), json::field("path", &ConflictLine::path),
      json::field("field", &ConflictLine::field).defaulted().skip_if_empty(),
      json::field<S>("kept", &ConflictLine::kept),
      json::field("ours_hlc", &ConflictLine::ours_hlc).defaulted().skip_if_empty(),
      json::field("theirs_hlc", &ConflictLine::theirs_hlc).defaulted().skip_if_empty(),
      json::field("discarded", &ConflictLine::discarded).defaulted().skip_if_empty(),
      json::field("live", &ConflictLine::live).defaulted().skip_if_empty());
  return r;
}

// Values are matched by position, not by name. Swapping two neighbours of one type, such as
// ours_hlc and theirs_hlc, would still compile and quietly mix up the sides.
ConflictLine ConflictLine::of(const merge::Conflict& c) {
  return {c.kind, c.path, c.field, c.kept, c.ours_hlc, c.theirs_hlc, c.discarded, c.live};
}

// The reverse of of(), with the same eight values in the same order. A field added to a conflict
// has to go into both and into the table above, or it is lost on the way.
merge::Conflict ConflictLine::to_conflict() const {
  return {kind, path, field, kept, ours_hlc, theirs_hlc, discarded, live};
}

// Parses into ConflictLine first and converts only on success; a read error is handed back
// unchanged.
Result<merge::Conflict, json::ReadError> read_conflict(std::string_view line) {
  auto r = json::read<ConflictLine>(line);
  if (!r) return std::unexpected(r.error());
  return r->to_conflict();
}

// Adds no line break, so a caller that writes one conflict per line must add it.
std::string write_conflict(const merge::Conflict& c) { return json::to_json(ConflictLine::of(c)); }

const json::Record<LeaseFile>& LeaseFile::json_record() {
  // Only pid may be absent from the input; nonce, by and expiresMs are needed.
  static const auto r = json::record<LeaseFile>("LeaseFile", json::field("nonce", &LeaseFile::nonce),
                                                json::field("by", &LeaseFile::by),
                                                json::field("expiresMs", &LeaseFile::expires_ms),
                                                json::field("pid", &LeaseFile::pid).defaulted());
  return r;
}

const json::Record<FileEvent>& FileEvent::json_record() {
  // No field is marked defaulted or skip_if_empty, so an event is expected to carry all seven.
  static const auto r = json::record<FileEvent>(
      "FileEvent", json::field("t", &FileEvent::t), json::field("project", &FileEvent::project),
      json::field("repo", &FileEvent::repo), json::field("ref", &FileEvent::ref), json::field("sha", &FileEvent::sha),
      json::field("by", &FileEvent::by), json::field("at", &FileEvent::at));
  return r;
}

}  // namespace rez::sync::records

// These lines stand outside the namespace and therefore spell out full type names. Each type with
// a json_record above has its line here, and a new record type needs both.
REZ_JSON_RECORD(rez::sync::records::CreatedBy);
REZ_JSON_RECORD(rez::sync::records::Scope);
REZ_JSON_RECORD(rez::sync::records::ProjectEntry);
REZ_JSON_RECORD(rez::sync::records::Requires);
REZ_JSON_RECORD(rez::sync::records::Manifest);
REZ_JSON_RECORD(rez::sync::records::ImportState);
REZ_JSON_RECORD(rez::sync::records::Ack);
REZ_JSON_RECORD(rez::sync::records::JournalFile);
REZ_JSON_RECORD(rez::sync::records::Journal);
REZ_JSON_RECORD(rez::sync::records::ConflictLine);
REZ_JSON_RECORD(rez::sync::records::LeaseFile);
REZ_JSON_RECORD(rez::sync::records::FileEvent);
