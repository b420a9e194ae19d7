/*
 * Turns merge conflicts into markdown files under "conflicts/" and reads such files back as
 * records. Writing goes from build_record, which does no I/O, through write_records to a
 * ConflictFiles; reading goes from the folder's names through read_record and parse_record to a
 * sorted list. FolderFiles is the access over a plain folder and checks each path it is given
 * before touching the disk.
 */
#include "sync/conflicts/records.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/atomic/atomic.hpp"
#include "store/digest/digest.hpp"
#include "store/text/hlc.hpp"
#include "store/text/record.hpp"
#include "sync/path_rules/path_rules.hpp"
#include "sync/merge/merge.hpp"

namespace rez::sync::sync_time {

// Times above INT64_MAX are held at that limit, because the cast would otherwise make them
// negative and give a date before 1970.
std::string rfc3339_ms(std::uint64_t ms) {
  return time::rfc3339_ms_from_unix_ms(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX)));
}

}  // namespace rez::sync::sync_time

namespace rez::sync::conflict {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The 32 characters stand for the values 0 to 31 of five bits. Changing their order would change
// every id and file name, and conflicts already recorded would be recorded again.
constexpr std::string_view kIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// The front-matter keys a record writer places after id and kind.
constexpr std::array<std::string_view, 6> kRecordKeys = {"path", "field", "liveHlc", "lostHlc", "status", "absent"};

// Each piece ends in a zero byte, so path "ab" with field "c" and path "a" with field "bc" give
// different ids. The stamps go in as live and lost, not ours and theirs: a machine that sees the
// same conflict from the other side still gets the same id. A missing piece counts as an empty
// one.
std::string make_id(const Conflict& c, const std::optional<std::string>& live,
                    const std::optional<std::string>& lost) {
  std::string input;
  const auto add = [&input](std::string_view piece) {
    input += piece;
    input += '\0';
  };
  add(merge::kind_text(c.kind));
  add(c.path);
  add(c.field ? std::string_view(*c.field) : std::string_view());
  add(live ? std::string_view(*live) : std::string_view());
  add(lost ? std::string_view(*lost) : std::string_view());
  add(c.discarded ? std::string_view(*c.discarded) : std::string_view());
  return "cf_" + digest_chars(input);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Makes the readable part of a file name from the last path part and the field: "tasks/T-1.md"
// with "title" becomes "T-1-title" and then "t-1-title". The endings are cut in this order,
// "a.json.md" to "a", and only in lower case.
std::string slug_of(std::string_view path, const std::optional<std::string>& field) {
  std::string_view last = path;
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) last = path.substr(slash + 1);
  while (ends_with(last, ".md")) last.remove_suffix(3);
  while (ends_with(last, ".json")) last.remove_suffix(5);
  std::string source(last);
  source += '-';
  if (field) source += *field;
  std::string out;
  for (const unsigned char ch : source) {
    // The 0x80 test keeps bytes of non-ASCII characters out whatever the locale says about them.
    if (ch < 0x80 && std::isalpha(ch)) {
      out += static_cast<char>(std::tolower(ch));
    } else if (ch < 0x80 && std::isdigit(ch)) {
      out += static_cast<char>(ch);
    } else if (out.empty() || out.back() != '-') {
      // A character of several bytes gives one "-" as its first byte does.
      out += '-';
    }
  }
  // Without a field the source ends in "-", which is trimmed here. A name with no ASCII letter or
  // digit leaves an empty slug.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII by now, so the cut cannot split a character. It comes after the
  // trimming, so a cut slug may end in "-".
  if (out.size() > 40) out.resize(40);
  return out;
}

// A value of another type reads as missing, so "path: 3" does not count as a path.
std::optional<std::string> text_of(const json::Object& o, std::string_view key) {
  if (const Value* v = o.find(key); v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::string without_trailing_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Character g is made of bits 5g to 5g+4, highest bit first. For g = 1 and b = 3 the bit is 8, the
// top bit of the second byte, so a group may span two bytes.
std::string digest_chars(std::string_view bytes) {
  const auto d = store::digest::sha256(bytes);
  std::string out;
  for (int g = 0; g < 10; ++g) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) {
      const int bit = g * 5 + b;
      v = (v << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    out += kIdAlphabet[v];
  }
  return out;
}

std::string untouchable(std::string_view path) { return std::string(path) + " is not a path REZ will touch"; }

// The match is exact, "body" but not "Body". A new kind must be added to this list too, or its
// records will not parse.
std::optional<ConflictKind> kind_of(std::string_view text) {
  for (const auto k : {ConflictKind::Body, ConflictKind::Field, ConflictKind::DeleteEdit, ConflictKind::IdCollision,
                       ConflictKind::Parse})
    if (merge::kind_text(k) == text) return k;
  return std::nullopt;
}

BuiltRecord build_record(const Conflict& c, std::uint64_t now_ms) {
  // The kept side is the live one; the other side's stamp belongs to the discarded text.
  const bool theirs_live = c.kept == merge::Side::Theirs;
  const auto& live = theirs_live ? c.theirs_hlc : c.ours_hlc;
  const auto& lost = theirs_live ? c.ours_hlc : c.theirs_hlc;

  BuiltRecord out;
  out.id = make_id(c, live, lost);

  std::string stamp;
  // A stamp after both sides' stamps, the same on each machine. There is none when neither side
  // has a readable stamp, and then the given time is used.
  if (auto next = merge::merge_stamp(live, lost)) {
    stamp = std::move(*next);
  } else {
    char head[32];
    // Padded to 13 digits so that stamps sort as text: 86400 gives "0000000086400-0000-00000000".
    std::snprintf(head, sizeof head, "%013llu", static_cast<unsigned long long>(now_ms));
    stamp = std::string(head) + "-0000-00000000";
  }
  // The dates come from the stamp's own time, so the current clock does not make two machines'
  // files differ when a side is stamped.
  const auto parsed = store::hlc::parse(stamp);
  const std::string at = sync_time::rfc3339_ms(parsed ? parsed->wall : now_ms);

  out.path = "conflicts/" + stamp + "-" + std::string(merge::kind_text(c.kind)) + "-" + slug_of(c.path, c.field) + "-" +
             out.id.substr(3, 6) + ".md";

  json::Object front;
  front.push_back("id", out.id);
  front.push_back("kind", std::string(merge::kind_text(c.kind)));
  front.push_back("path", c.path);
  if (c.field) front.push_back("field", *c.field);
  if (live) front.push_back("liveHlc", *live);
  if (lost) front.push_back("lostHlc", *lost);
  front.push_back("status", "open");
  // An empty discarded text and no text at all both give an empty body; this key tells them apart.
  if (!c.discarded) front.push_back("absent", true);
  front.push_back("createdAt", at);
  front.push_back("updatedAt", at);
  front.push_back("hlc", stamp);
  out.content = store::record::render(front, c.discarded ? *c.discarded : std::string_view(), kRecordKeys);
  return out;
}

std::vector<std::string> write_records(ConflictFiles& files, const std::vector<Conflict>& conflicts,
                                       std::uint64_t now_ms) {
  std::vector<std::string> written;
  for (const auto& c : conflicts) {
    auto built = build_record(c, now_ms);
    // A record already there stays as it is, so a resolved one is not opened again. A conflict
    // listed twice is written once, as the second finds the first's file.
    if (files.read(built.path)) continue;
    // write gives an error text, so an empty result is success.
    if (!files.write(built.path, built.content)) written.push_back(std::move(built.id));
  }
  return written;
}

// Kind, id and path must be there as text, or there is no record. The other fields fall back to
// none, empty or open.
std::optional<ConflictRecord> parse_record(std::string_view file, std::string_view content) {
  auto rec = store::record::parse(content);
  if (!rec) return std::nullopt;
  const auto& f = rec->fields;
  const auto kind_text = text_of(f, "kind");
  const auto kind = kind_text ? kind_of(*kind_text) : std::nullopt;
  if (!kind) return std::nullopt;
  ConflictRecord r;
  r.kind = *kind;
  // Only the exact text "resolved" closes a record; a missing or different status leaves it open
  // and in the count.
  r.status = text_of(f, "status") == "resolved" ? Status::Resolved : Status::Open;
  auto id = text_of(f, "id");
  if (!id) return std::nullopt;
  r.id = std::move(*id);
  r.file = std::string(file);
  auto path = text_of(f, "path");
  if (!path) return std::nullopt;
  r.path = std::move(*path);
  r.field = text_of(f, "field");
  r.live_hlc = text_of(f, "liveHlc");
  r.lost_hlc = text_of(f, "lostHlc");
  r.created_at = text_of(f, "createdAt").value_or("");
  r.updated_at = text_of(f, "updatedAt").value_or("");
  r.hlc = text_of(f, "hlc").value_or("");
  r.discarded = without_trailing_newlines(rec->body);
  const Value* absent = f.find("absent");
  // Only a real boolean counts, not the text "true".
  r.absent = absent && absent->is_bool() && absent->as_bool();
  return r;
}

std::optional<ConflictRecord> read_record(ConflictFiles& files, std::string_view name) {
  const std::string path = "conflicts/" + std::string(name);
  const auto text = files.read(path);
  if (!text) return std::nullopt;
  return parse_record(path, *text);
}

std::vector<ConflictRecord> list_records(ConflictFiles& files) {
  std::vector<ConflictRecord> out;
  for (const auto& name : files.list())
    if (auto r = read_record(files, name)) out.push_back(std::move(*r));
  // Stamps are compared as text, which follows time because their parts have fixed widths. A
  // record without a stamp holds "" and comes last.
  std::stable_sort(out.begin(), out.end(), [](const ConflictRecord& a, const ConflictRecord& b) {
    if (a.hlc != b.hlc) return a.hlc > b.hlc;
    return a.id < b.id;
  });
  return out;
}

std::size_t count_open(ConflictFiles& files) {
  const auto all = list_records(files);
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const ConflictRecord& r) { return r.status == Status::Open; }));
}

std::string describe(const ConflictRecord& r) {
  switch (r.kind) {
    case ConflictKind::Body:
      return r.path + " was edited in the same place on two machines; one version is live, the other is kept here";
    case ConflictKind::Field:
      return r.path + ": " + (r.field ? *r.field : std::string("a field")) +
             " was changed to different values on two machines; one is live, the other is kept here";
    case ConflictKind::DeleteEdit:
      return r.path + " was deleted on one machine and edited on another; the edited file is kept";
    case ConflictKind::IdCollision:
      return "two different items were made with the id of " + r.path + "; both are kept, one under a new id";
    case ConflictKind::Parse:
      return r.path + " could not be read on one machine; the readable version is live and the other is kept here";
  }
  // Each kind returns above; this serves a value outside the enum.
  return r.path;
}

json::Value to_json(const ConflictRecord& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
  json::Object o;
  o.push_back("id", r.id);
  o.push_back("file", r.file);
  o.push_back("kind", std::string(merge::kind_text(r.kind)));
  o.push_back("path", r.path);
  o.push_back("field", opt(r.field));
  o.push_back("liveHlc", opt(r.live_hlc));
  o.push_back("lostHlc", opt(r.lost_hlc));
  o.push_back("status", r.status == Status::Resolved ? "resolved" : "open");
  o.push_back("createdAt", r.created_at);
  o.push_back("updatedAt", r.updated_at);
  o.push_back("hlc", r.hlc);
  o.push_back("discarded", r.discarded);
  o.push_back("absent", r.absent);
  return Value(std::move(o));
}

// --- file access over a folder --------------------------------------------

std::optional<std::string> read_under(const fs::path& root, std::string_view path) {
  // Checked before the join, because joining an absolute path with "/" would drop the root
  // altogether.
  if (!integrate::path_allowed(path)) return std::nullopt;
  auto text = store::atomic::read_text(root / fs::path(std::string(path)));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> list_under(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root / "conflicts", ec);
  if (ec) return names;
  // increment with an error code does not throw; an error ends the walk, and the names found so
  // far are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A folder named "x.md" is listed too; read_record then finds no text and it is passed over.
    if (ends_with(name, ".md") && text::valid_utf8(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> FolderFiles::read(std::string_view path) { return read_under(root_, path); }

std::optional<std::string> FolderFiles::write(std::string_view path, std::string_view bytes) {
  if (!integrate::path_allowed(path)) return untouchable(path);
  auto r = store::atomic::apply_batch_ok(
      {store::atomic::FileOp::write(root_ / fs::path(std::string(path)), std::string(bytes))});
  if (!r) return r.error().text();
  return std::nullopt;
}

std::optional<std::string> FolderFiles::remove(std::string_view path) {
  if (!integrate::path_allowed(path)) return untouchable(path);
  auto r = store::atomic::apply_batch_ok({store::atomic::FileOp::remove(root_ / fs::path(std::string(path)))});
  // A missing file already is what the caller asked for, so removing twice succeeds.
  if (!r && r.error().code != std::errc::no_such_file_or_directory) return r.error().text();
  return std::nullopt;
}

std::vector<std::string> FolderFiles::list() { return list_under(root_); }

}  // namespace rez::sync::conflict
