/*
 * Keeps a project's interactive cards as records of one collection and carries a card from being
 * shown, through changes, to an answer, a close or its expiry. A write runs as load, change and
 * save under one process-wide lock; once that lock is released, waiting calls are woken and the
 * card's question in the Inbox is brought in line. Expiry is worked out from the clock on reading,
 * so a sweep over a register of expiry times settles the questions of cards that ran out. That
 * register lives in memory and is filled again from the stored cards by a scan of the root.
 */
#include "planning/interactive_cards/store.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/interactive_cards/props.hpp"
#include "planning/questions/card_mirror.hpp"
#include "planning/questions/rules.hpp"
#include "planning/questions/store.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/doc_store.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "service/logs/logs.hpp"
#include "store/text/names.hpp"
#include "v2/collections/collections.hpp"

namespace rez::interactive_cards {

const json::Record<CardResponse>& CardResponse::json_record() {
  using R = CardResponse;
  static const auto r = json::record<R>("CardResponse", json::field("value", &R::value),
                                        json::field("answeredBy", &R::answered_by),
                                        json::field("answeredAt", &R::answered_at), json::field("via", &R::via));
  return r;
}

const json::Record<CardData>& CardData::json_record() {
  using R = CardData;
  // A record stored without ttlSeconds reads as 86400, one day, the same lifetime show_card gives
  // a card whose caller named none.
  static const auto r = json::record<R>(
      "CardData", json::field("id", &R::id), json::field("kind", &R::kind), json::field("v", &R::v),
      json::field("title", &R::title).defaulted().skip_if_empty(), json::field("props", &R::props),
      json::field("status", &R::status), json::field("blocking", &R::blocking).defaulted(),
      json::field("response", &R::response).defaulted().skip_if_empty(), json::field("closedBy", &R::closed_by).defaulted().skip_if_empty(),
      json::field("closedAt", &R::closed_at).defaulted().skip_if_empty(), json::field("delivery", &R::delivery).defaulted().skip_if_empty(),
      json::field("askedBy", &R::asked_by).defaulted(),
      json::field("ttlSeconds", &R::ttl_seconds).defaults_to(std::uint64_t{86400}),
      json::field("questionId", &R::question_id).defaulted().skip_if_empty(), json::field("expiresAt", &R::expires_at),
      json::field("createdAt", &R::created_at), json::field("updatedAt", &R::updated_at));
  return r;
}

const json::Record<ShowBody>& ShowBody::json_record() {
  using R = ShowBody;
  static const auto r = json::record<R>(
      "ShowBody", json::field("kind", &R::kind), json::field("props", &R::props), json::field("title", &R::title),
      json::field("blocking", &R::blocking), json::field("ttlSeconds", &R::ttl_seconds), json::field("v", &R::v));
  return r;
}

int CardError::status() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a kind is added; the return after it covers a value outside the enumeration.
  switch (kind) {
    case Kind::BadRequest: return 400;
    case Kind::Forbidden: return 403;
    case Kind::NotFound: return 404;
    case Kind::Conflict: return 409;
    case Kind::TooMany: return 429;
    case Kind::Failure: return 500;
  }
  return 500;
}

namespace {

using Kind = CardError::Kind;

CardError err(Kind k, std::string s) { return CardError{k, std::move(s)}; }
std::unexpected<CardError> refuse(Kind k, std::string s) { return std::unexpected(err(k, std::move(s))); }

// Whole seconds of the wall clock, as milliseconds (a time before 1970
// counts as 0).
std::int64_t now_ms() { return std::max<std::int64_t>(clock::now_unix_secs(), 0) * 1000; }
std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::max<std::int64_t>(clock::now_unix_secs(), 0)); }

std::string expiry_from_now(std::uint64_t ttl) {
  // Starts an existing card's lifetime again. The lifetime comes from a stored record, so it is
  // clamped instead of refused: 30 counts as 60 seconds, and a value above 604800 as seven days.
  return time::rfc3339_from_unix_secs(now_secs() + std::clamp<std::uint64_t>(ttl, 60, 604800));
}

// Decodes the whole card. A record without a fields object, or one that does not decode, gives
// nothing, which load_cards skips and find_card and get_card report as unreadable.
std::optional<CardData> card_from_record(const json::Value& r) {
  const json::Value* f = r.find("fields");
  if (!f || !f->is_object()) return std::nullopt;
  auto c = json::from_value<CardData>(*f);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// What the scans of a whole collection read of a record without decoding
// it: a record that lacks a member every card has is no card.
struct Peek {
  // The pointer and the views reach into the record that was peeked, so a Peek must not outlive
  // that record or a change to it.
  const json::Object* fields = nullptr;
  std::string_view id, kind, status, updated;
  bool open = false;
};
// Who showed a peeked card; an unreadable askedBy is nobody's.
questions::AskedBy asker_of(const Peek& p) {
  if (const json::Value* a = p.fields->find("askedBy"))
    if (auto read = json::from_value<questions::AskedBy>(*a)) return std::move(*read);
  return {};
}

// Only the card's asker and the person change or close it.
std::optional<CardError> refuse_stranger(const CardData& c, const UpdateInput& in) {
  // An empty in.caller means that no check is made.
  if (!in.caller || questions::speaks_for(c.asked_by, *in.caller)) return std::nullopt;
  return CardError{CardError::Kind::Forbidden,
                   "card " + c.id + " was shown by " + questions::asker_name(c.asked_by) +
                       " — only its asker or the person changes or closes it"};
}

std::optional<Peek> peek(const json::Value& r) {
  // Checks that the members are there with the right type but does not decode the props, so a scan
  // stays cheap. Callers lean on this check: show_card dereferences the props of a peeked card
  // without testing for null.
  const json::Value* f = r.find("fields");
  if (!f || !f->is_object()) return std::nullopt;
  const json::Object& o = f->as_object();
  auto text = [&](std::string_view key) -> const std::string* {
    const json::Value* v = o.find(key);
    return v ? v->get_string() : nullptr;
  };
  const std::string *id = text("id"), *kind = text("kind"), *status = text("status"), *expires = text("expiresAt"),
                    *created = text("createdAt"), *updated = text("updatedAt");
  const json::Value* v = o.find("v");
  if (!id || !kind || !status || !expires || !created || !updated || !v || !v->is_integer() || !o.contains("props"))
    return std::nullopt;
  Peek p;
  p.fields = &o;
  p.id = *id;
  p.kind = *kind;
  p.status = *status;
  p.updated = *updated;
  p.open = *status == "open";
  // An open card whose expiry has passed counts as settled here, in step with effective_status. A
  // time that does not parse leaves the card open.
  if (p.open)
    if (auto at = time::parse_rfc3339(*expires); at && *at <= now_ms()) p.open = false;
  return p;
}

// The id of the record itself, not the one inside fields; put_card writes both from the same card.
// Null when it is missing or no text.
const std::string* id_of(const json::Value& r) {
  const json::Value* id = r.find("id");
  return id ? id->get_string() : nullptr;
}

// Bytes of the fields as written JSON, the measure behind the 8 MB bound on settled cards and the
// 16 MB bound on open ones.
std::size_t record_size(const json::Value& r) {
  const json::Value* f = r.find("fields");
  return f ? json::written_size(*f) : 0;
}

void put_card(collections::DeclaredDoc& doc, const CardData& c) {
  // The record's title is the derived label, so a card without a title still has one here, while
  // its own title stays inside fields.
  json::Value rec(json::Object{{"id", c.id},
                               {"title", card_label(c)},
                               {"fields", json::to_value(c)},
                               {"origin", "authored"},
                               {"createdAt", c.created_at},
                               {"updatedAt", c.updated_at}});
  // Replacing in place keeps the record's position and leaves one record for the id; the append
  // serves a new id. Both can invalidate pointers and views into doc.records, so callers must stop
  // using theirs once this has run.
  for (auto& r : doc.records)
    if (const std::string* id = id_of(r); id && *id == c.id) {
      r = std::move(rec);
      return;
    }
  doc.records.push_back(std::move(rec));
}

// The number of a card id "ic_<N>".
std::optional<std::uint64_t> card_number(std::string_view id) { return store::counter_number("ic", id); }

// One more than the highest number the collection ever held (live records,
// tombstones and the counter), so an id is never given twice.
std::string next_card_id(collections::DeclaredDoc& doc) {
  // doc.next holds the last number given out, not the one to give. With next at 7, a live ic_9 and
  // a tombstone ic_12, the top is 12, so next becomes 13 and the card gets number 13.
  std::uint64_t top = doc.next;
  for (const auto& r : doc.records)
    if (const std::string* id = id_of(r))
      if (auto n = card_number(*id)) top = std::max(top, *n);
  for (const auto& t : doc.tombstones)
    if (const std::string* s = t.get_string())
      if (auto n = card_number(*s)) top = std::max(top, *n);
  doc.next = top + 1;
  return store::counter_id("ic", doc.next);
}

// Settled cards beyond the newest 200, or beyond 8 MB between them, go,
// the least recently changed first. A folder store keeps no counter and no
// tombstones: the next number is read from the cards it holds, so there the
// card with the highest number stays, whatever its age, and a pruned card's
// number is never given again (a plain file keeps its counter in `next`).
void prune_settled(collections::DeclaredDoc& doc, bool from_store) {
  std::optional<std::uint64_t> top;
  if (from_store)
    for (const auto& r : doc.records)
      if (const std::string* id = id_of(r))
        if (auto n = card_number(*id); n && (!top || *n > *top)) top = n;
  // For a plain file top stays empty, so this holds for no card there.
  auto keeps_the_number = [&](std::string_view id) {
    auto n = card_number(id);
    return top && n && *n == *top;
  };
  struct Settled {
    std::string_view updated, id;
    std::size_t size;
    bool keep;
  };
  std::vector<Settled> settled;
  std::size_t total = 0;
  for (const auto& r : doc.records) {
    // Open cards take no part in these bounds. Records that peek cannot read are left alone,
    // neither counted nor dropped.
    auto p = peek(r);
    if (!p || p->open) continue;
    settled.push_back({p->updated, p->id, record_size(r), keeps_the_number(p->id)});
    total += settled.back().size;
  }
  if (settled.size() <= 200 && total <= 8000000) return;
  // The id and size settle ties, so cards changed at the same moment go in a fixed order.
  std::sort(settled.begin(), settled.end(), [](const Settled& a, const Settled& b) {
    return std::tie(a.updated, a.id, a.size) < std::tie(b.updated, b.id, b.size);
  });
  // The ids are copied because erase_if below moves records about, which can leave the views in
  // settled pointing at something else.
  std::vector<std::string> drop;
  std::size_t count = settled.size();
  // Exceeding either bound is enough to go on. With 203 small settled cards the loop drops the
  // three oldest and stops at 200; a card that keeps the number is passed over and the next oldest
  // goes instead.
  for (const auto& st : settled) {
    if (count <= 200 && total <= 8000000) break;
    if (st.keep) continue;
    drop.emplace_back(st.id);
    --count;
    total = total > st.size ? total - st.size : 0;
  }
  std::erase_if(doc.records, [&](const json::Value& r) {
    auto p = peek(r);
    return p && !p->open && std::find(drop.begin(), drop.end(), p->id) != drop.end();
  });
}

// The process-wide card write lock: one for every project.
std::mutex& card_write_mutex() {
  // This mutex is not recursive, so a function that holds it must not call another that takes it.
  // mirror_new_card takes it itself, which is why show_card calls that one after its own locked
  // block has ended.
  static std::mutex m;
  return m;
}

// The card collection's transaction under the card write lock.
template <class R, class Change>
CardResult<R> card_write(const fs::path& root, std::string_view project, Change&& change) {
  // The caller must already hold card_write_mutex(), as nothing in here takes it.
  const std::string collection(COLLECTION);
  auto load = [&](const fs::path& r, std::string_view pid) { return collections::load_records(r, pid, collection); };
  // The loaded document is not used after its save: its records move out.
  auto save = [&](const fs::path& r, std::string_view pid, collections::DeclaredDoc& doc, bool from_store) {
    return records::save_records_moving(r, pid, collection, std::move(doc), from_store);
  };
  // The collection layer carries errors as text, so a refusal from change is kept aside here with
  // its kind. Without this a TooMany could not be told from another bad request; errors of the
  // storage itself go through from_text.
  std::optional<CardError> failed;
  auto done = collections::doc_store::locked_write<collections::DeclaredDoc, R>(
      root, project, collection, "records/" + collection, load, save,
      [&](collections::DeclaredDoc& doc, bool from_store) -> collections::RecordResult<R> {
        CardResult<R> out = change(doc, from_store);
        if (!out) {
          failed = std::move(out.error());
          return std::unexpected(collections::bad_request(failed->sentence));
        }
        return std::move(*out);
      });
  if (failed) return std::unexpected(std::move(*failed));
  if (!done) return std::unexpected(from_text(done.error().text));
  return std::move(*done);
}

// The pointer reaches into doc.records and holds until that vector changes. The card is a decoded
// copy, which callers may alter without touching the document until put_card.
struct Found {
  json::Value* record = nullptr;
  std::optional<CardData> card;
};
CardResult<Found> find_card(collections::DeclaredDoc& doc, std::string_view id) {
  for (auto& r : doc.records)
    if (const std::string* rid = id_of(r); rid && *rid == id) {
      // A record with the right id that does not decode is a failure, not a missing card.
      auto c = card_from_record(r);
      if (!c) return refuse(Kind::Failure, "card " + std::string(id) + " is unreadable");
      return Found{&r, std::move(c)};
    }
  return refuse(Kind::NotFound, "no such card: " + std::string(id));
}

// The result of the append is dropped, so a change that is already saved does not fail because its
// journal entry could not be written.
void journal(const fs::path& root, std::string_view project, std::string_view tool, json::Object args) {
  (void)changelog::append(root, project, tool, json::Value(std::move(args)));
}

// ---- waits and change notices

std::mutex& waiters_mutex() {
  static std::mutex m;
  return m;
}
// Each waiting call of a card, by the flag that says its caller has left
// (null for a call that cannot tell).
std::multimap<std::string, const std::atomic<bool>*, std::less<>>& waiters() {
  static std::multimap<std::string, const std::atomic<bool>*, std::less<>> m;
  return m;
}

}  // namespace

// The Subscription owns its entry and the subscribers map holds a weak pointer to it;
// announce_change takes a strong one for the time of the wake.
struct Subscription::Entry {
  std::string key;
  std::function<void()> wake;
};

namespace {

std::mutex& subscribers_mutex() {
  static std::mutex m;
  return m;
}
std::multimap<std::string, std::weak_ptr<Subscription::Entry>, std::less<>>& subscribers() {
  static std::multimap<std::string, std::weak_ptr<Subscription::Entry>, std::less<>> m;
  return m;
}

// ---- the expiry register of mirrored cards
using ExpiryKey = std::tuple<std::string, std::string, std::string>;
std::mutex& expiry_mutex() {
  static std::mutex m;
  return m;
}
// Maps root, project and card id to the expiry in milliseconds, or to 0 for a card the next sweep
// is to settle. Guarded by expiry_mutex().
std::map<ExpiryKey, std::int64_t>& expiries() {
  static std::map<ExpiryKey, std::int64_t> m;
  return m;
}

}  // namespace

CardError from_text(std::string text) {
  // A prefix is cut off as it becomes the kind: "conflict: taken" gives a Conflict that reads
  // "taken". The not-found texts keep their wording, and a text that matches nothing is a Failure.
  if (text.starts_with("conflict: ")) return err(Kind::Conflict, text.substr(10));
  if (text.starts_with("bad: ")) return err(Kind::BadRequest, text.substr(5));
  if (text.starts_with("no such card")) return err(Kind::NotFound, std::move(text));
  if (text.find("no such project") != std::string::npos) return err(Kind::NotFound, std::move(text));
  return err(Kind::Failure, std::move(text));
}

std::string effective_status(const CardData& c) {
  // The stored status stays open when the time runs out, and the card reads as expired from the
  // moment its expiry is reached. Code that asks whether a card may still change must therefore go
  // through this or is_open, not through the status member.
  if (c.status == "open")
    if (auto at = time::parse_rfc3339(c.expires_at); at && *at <= now_ms()) return "expired";
  return c.status;
}

bool is_open(const CardData& c) { return effective_status(c) == "open"; }

// The order of the statuses in a listing; 3 takes the expired cards and a status it does not know.
int status_rank(std::string_view s) {
  if (s == "open") return 0;
  if (s == "answered") return 1;
  if (s == "closed") return 2;
  return 3;
}

std::string card_label(const CardData& c) {
  if (c.title) return *c.title;
  // The first of these props that holds a text decides, even when its first line is empty, in
  // which case the kind stands in. A prompt of two lines gives its first line, without a carriage
  // return at the end.
  for (std::string_view key : {"prompt", "title", "caption", "text"})
    if (const json::Value* v = c.props.find(key); v && v->is_string()) {
      std::string_view line = v->as_string();
      line = line.substr(0, line.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line.empty() ? c.kind : std::string(line);
    }
  return c.kind;
}

json::Value card_view(std::string_view project, const CardData& c) {
  json::Value v = json::to_value(c);
  // The effective status replaces the stored one, so a reader sees an overdue card as expired.
  v.as_object().set("status", effective_status(c));
  v.as_object().push_back("projectId", std::string(project));
  if (c.response) v.as_object().push_back("summary", answer_summary(c.kind, c.props, c.response->value));
  return v;
}

std::string change_key(const fs::path& root, std::string_view project, std::string_view card) {
  // Waiters, subscribers and announce_change meet through this text, so they must build it the
  // same way. The root is part of it to keep equal project and card ids under two roots apart.
  return root.string() + "|" + std::string(project) + "/" + std::string(card);
}

CardResult<void> require_project(const fs::path& root, std::string_view project) {
  // The id is validated before the disk is asked, so a malformed one gives 400 and an unknown
  // project 404.
  if (auto ok = project::validate_id(project); !ok) return refuse(Kind::BadRequest, ok.error().message);
  auto there = project::exists(root, project);
  if (!there) return std::unexpected(from_text(there.error().message));
  if (!*there) return refuse(Kind::NotFound, "no such project: " + std::string(project));
  return {};
}

CardResult<std::vector<CardData>> load_cards(const fs::path& root, std::string_view project) {
  auto loaded = collections::load_records(root, project, COLLECTION);
  if (!loaded) return std::unexpected(from_text(loaded.error()));
  std::vector<CardData> out;
  // Unreadable records are left out, so one of them does not take down a whole listing; get_card
  // reports such a record instead.
  for (const auto& r : loaded->doc.records)
    if (auto c = card_from_record(r)) out.push_back(std::move(*c));
  return out;
}

CardResult<CardData> get_card(const fs::path& root, std::string_view project, std::string_view card) {
  if (auto ok = require_project(root, project); !ok) return std::unexpected(ok.error());
  // Reads without the card write lock, so the result may be out of date by the time it is used.
  // Writers look the card up again inside their transaction.
  auto loaded = collections::load_records(root, project, COLLECTION);
  if (!loaded) return std::unexpected(from_text(loaded.error()));
  for (const auto& r : loaded->doc.records)
    if (const std::string* id = id_of(r); id && *id == card) {
      auto c = card_from_record(r);
      if (!c) return refuse(Kind::Failure, "card " + std::string(card) + " is unreadable");
      return std::move(*c);
    }
  return refuse(Kind::NotFound, "no such card: " + std::string(card));
}

CardResult<std::vector<std::string>> parse_status_filter(std::optional<std::string_view> given) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  };
  // Nothing given or a blank text means open; a list without a name in it, such as a lone comma,
  // ends the same way at the bottom.
  if (!given || text::trim(*given).empty()) return std::vector<std::string>{"open"};
  std::string_view rest = *given;
  // "open, history" gives open, answered, closed and expired, and "all,open" gives the same four
  // because add drops repeats. Empty parts between commas are skipped, while one unknown name
  // refuses the whole filter.
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view part = text::trim(rest.substr(0, comma));
    if (!part.empty()) {
      if (part == "open" || part == "answered" || part == "closed" || part == "expired") {
        add(part);
      } else if (part == "history") {
        add("answered"), add("closed"), add("expired");
      } else if (part == "all") {
        add("open"), add("answered"), add("closed"), add("expired");
      } else {
        return refuse(Kind::BadRequest, "status '" + std::string(part) +
                                            "' must be one of: open, answered, closed, expired, history, all (or a "
                                            "comma list)");
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (out.empty()) out.emplace_back("open");
  return out;
}

CardResult<json::Value> list_cards(const fs::path& root, std::string_view project,
                                   const std::vector<std::string>& statuses, std::uint64_t limit) {
  if (auto ok = require_project(root, project); !ok) return std::unexpected(ok.error());
  auto cards = load_cards(root, project);
  if (!cards) return std::unexpected(cards.error());
  json::Object counts{{"open", 0}, {"answered", 0}, {"closed", 0}, {"expired", 0}};
  // The pointer reaches into the loaded vector, which must not change until the views are built.
  // The status is kept beside it so that the sort compares one fixed reading; working it out
  // during the sort could change the order midway when a card expires.
  struct Listed {
    const CardData* card;
    std::string status;
  };
  std::vector<Listed> listed;
  const std::vector<std::string> wanted = statuses.empty() ? std::vector<std::string>{"open"} : statuses;
  // The counts take in the project's readable cards whatever filter was given and before the limit
  // cuts the list, so they can exceed the number of cards returned.
  for (const auto& c : *cards) {
    std::string s = effective_status(c);
    if (json::Value* n = counts.find(s)) *n = json::Value(n->as_int() + 1);
    if (std::find(wanted.begin(), wanted.end(), s) != wanted.end()) listed.push_back({&c, std::move(s)});
  }
  // Open cards come first, blocking ones ahead of the rest and the oldest at the top. Within a
  // settled status the latest change leads, hence the opposite signs of the two tie comparisons.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    const int ra = status_rank(a.status), rb = status_rank(b.status);
    if (ra != rb) return ra < rb;
    if (ra == 0) {
      if (a.card->blocking != b.card->blocking) return a.card->blocking;
      return std::tie(a.card->created_at, a.card->id) < std::tie(b.card->created_at, b.card->id);
    }
    return std::tie(a.card->updated_at, a.card->id) > std::tie(b.card->updated_at, b.card->id);
  });
  // A limit of 0 means 100, and one of 800 is cut to 500.
  const std::size_t cap = limit == 0 ? 100 : static_cast<std::size_t>(std::min<std::uint64_t>(limit, 500));
  json::Array views;
  for (std::size_t i = 0; i < listed.size() && i < cap; ++i) views.push_back(card_view(project, *listed[i].card));
  return json::Value(json::Object{
      {"cards", std::move(views)}, {"counts", std::move(counts)}, {"generatedAt", time::now_rfc3339()}});
}

// ---------------------------------------------------------------- writes

namespace {

// The question a card asks, as the Inbox copy takes it.
questions::QuestionInput question_input(const CardData& c) {
  // Goes through card_to_question_shape so that a new question and a later update of it are built
  // from the card in the same way.
  questions::QuestionData q = card_to_question_shape(c);
  questions::QuestionInput in;
  in.title = q.title;
  in.body = q.body;
  in.options = q.options;
  in.multi = q.multi;
  in.allow_free = q.allow_free;
  in.recommended = q.recommended;
  in.blocking = q.blocking;
  in.asked_by = q.asked_by;
  in.source = q.source;
  in.card = q.card;
  return in;
}

}  // namespace

// Checks the input, then finds an identical open card or adds a new one in a single transaction,
// and last links the Inbox question outside the lock. A repeated call from the same asker thus
// gets the card that is already open instead of a second one.
CardResult<Shown> show_card(const fs::path& root, std::string_view project, const ShowInput& in) {
  if (auto ok = require_project(root, project); !ok) return std::unexpected(ok.error());
  if (in.v && *in.v != 1) return refuse(Kind::BadRequest, "v must be 1 (the only version of a card there is)");
  auto props = check_props(in.kind, in.props);
  if (!props)
    return refuse(Kind::BadRequest, is_kind(in.kind) ? in.kind + " card: " + props.error().message : props.error().message);
  const std::uint64_t ttl = in.ttl_seconds.value_or(86400);
  if (ttl < 60 || ttl > 604800) return refuse(Kind::BadRequest, "ttlSeconds must be between 60 and 604800");
  std::optional<Shown> shown;
  {
    std::lock_guard card_lock(card_write_mutex());
    auto done = card_write<Shown>(root, project, [&](collections::DeclaredDoc& doc, bool from_store) -> CardResult<Shown> {
      // open and bytes count for the whole project, own for this asker. Counting and adding share
      // one transaction, so two calls at once cannot both take the last free place.
      std::size_t open = 0, bytes = 0, own = 0;
      for (const auto& r : doc.records) {
        auto p = peek(r);
        if (!p || !p->open) continue;
        if (questions::one_asker(asker_of(*p), in.asked_by)) ++own;
        // Kind and props are compared on the raw record first, and the card is decoded only on a
        // match. The props on the right are those check_props returned, which is also the form
        // that gets stored.
        if (p->kind == in.kind && *p->fields->find("props") == *props) {
          auto c = card_from_record(r);
          // The same content under another title or from another asker is a different card: it is
          // counted like the rest and the search goes on.
          if (!c || c->title != in.title || c->asked_by.agent != in.asked_by.agent ||
              c->asked_by.view != in.asked_by.view || c->asked_by.tab_id != in.asked_by.tab_id ||
              c->asked_by.grant_id != in.asked_by.grant_id) {
            ++open;
            bytes += record_size(r);
            continue;
          }
          // Showing the card again starts its stored lifetime afresh and takes over the new
          // blocking flag. The return from inside the loop skips the bounds below, so a repeat
          // succeeds even when the project already has 50 open cards.
          c->expires_at = expiry_from_now(c->ttl_seconds);
          c->updated_at = collections::now_rfc3339_micros();
          c->blocking = in.blocking;
          put_card(doc, *c);
          return Shown{std::move(*c), true};
        }
        ++open;
        bytes += record_size(r);
      }
      // One asker's open cards are bounded, so another's always find room.
      if (own >= kAskerOpenCards)
        return refuse(Kind::TooMany, questions::asker_bound_refusal(
                                         in.asked_by, kAskerOpenCards, "cards",
                                         "close some (rez_interactive_close) before showing another"));
      if (open >= 50)
        return refuse(Kind::Conflict,
                      "this project already has 50 open cards — close some (rez_interactive_close) before showing "
                      "another");
      if (bytes > 16000000)
        return refuse(Kind::Conflict,
                      "the open cards of this project already hold more than 16 MB between them — close some "
                      "(rez_interactive_close) before showing another");
      CardData c;
      // The number is taken after the refusals above, so a refused card uses none up.
      c.id = next_card_id(doc);
      c.kind = in.kind;
      c.title = in.title;
      c.props = std::move(*props);
      c.status = "open";
      c.blocking = in.blocking;
      c.asked_by = in.asked_by;
      c.ttl_seconds = ttl;
      c.expires_at = time::rfc3339_from_unix_secs(now_secs() + ttl);
      c.created_at = time::now_rfc3339();
      c.updated_at = collections::now_rfc3339_micros();
      put_card(doc, c);
      // The card just added is open and so not up for pruning itself.
      prune_settled(doc, from_store);
      return Shown{std::move(c), false};
    });
    if (!done) return std::unexpected(done.error());
    shown = std::move(*done);
    // Written while the lock is held, so the journal keeps the order of the writes. A reused card
    // gets no entry, as nothing new was shown.
    if (!shown->reused)
      journal(root, project, "interactive_show",
              json::Object{{"id", shown->card.id},
                           {"kind", shown->card.kind},
                           {"title", shown->card.title ? json::Value(*shown->card.title) : json::Value()},
                           {"blocking", shown->card.blocking},
                           {"askedBy", json::to_value(shown->card.asked_by)}});
  }
  // The lock is released by now. A woken function may go on to read or change cards, which must
  // not happen with the lock still held.
  announce_change(root, project, shown->card.id);
  // This matters for a reused card, which may already have a question and now expires later. A new
  // card has no question yet; mirror_new_card registers it once it is linked.
  track_expiry(root, project, shown->card);
  if (asks(shown->card.kind)) {
    if (!shown->card.question_id) {
      // The card as it stands once its question is linked (or is not).
      if (auto linked = mirror_new_card(root, project, shown->card))
        shown->card = std::move(*linked);
      else if (auto again = get_card(root, project, shown->card.id))
        shown->card = std::move(*again);
    } else if (shown->reused) {
      // The repeat may have changed the blocking flag, so the question is given the card's current
      // shape.
      questions::update_from_card(root, project, *shown->card.question_id, question_input(shown->card));
    }
  }
  return std::move(*shown);
}

CardResult<CardData> update_card(const fs::path& root, std::string_view project, std::string_view card,
                                 const UpdateInput& in) {
  if (auto ok = require_project(root, project); !ok) return std::unexpected(ok.error());
  // A bare close is the one call that may meet a settled card: closing twice gives the card back
  // unchanged instead of a conflict.
  const bool close_only = in.close && !in.props && in.title == UpdateInput::Title::Keep && !in.blocking;
  if (close_only) {
    // A first look without the write lock, so that closing a settled card starts no write. An open
    // card is checked again inside the transaction, since it may settle in between.
    auto c = get_card(root, project, card);
    if (!c) return c;
    if (auto refused = refuse_stranger(*c, in)) return std::unexpected(std::move(*refused));
    if (!is_open(*c)) return c;
  }
  // Stays false when a close finds the card already settled; nothing is journalled or announced
  // then.
  bool changed = false;
  std::optional<CardData> out;
  {
    std::lock_guard card_lock(card_write_mutex());
    auto done = card_write<CardData>(root, project, [&](collections::DeclaredDoc& doc, bool from_store) -> CardResult<CardData> {
      auto found = find_card(doc, card);
      if (!found) return std::unexpected(found.error());
      CardData c = std::move(*found->card);
      if (auto refused = refuse_stranger(c, in)) return std::unexpected(std::move(*refused));
      if (!is_open(c)) {
        if (close_only) return c;
        return refuse(Kind::Conflict,
                      "card " + c.id + " is " + effective_status(c) + " — only an open card changes");
      }
      if (in.props) {
        // A card keeps the kind it was shown with, so new props are checked against that kind. A
        // refusal here returns before put_card and leaves the document as it was.
        auto props = check_props(c.kind, *in.props);
        if (!props) return refuse(Kind::BadRequest, c.kind + " card: " + props.error().message);
        c.props = std::move(*props);
      }
      if (in.title == UpdateInput::Title::Clear) c.title.reset();
      if (in.title == UpdateInput::Title::Set) c.title = in.title_text;
      if (in.blocking) c.blocking = *in.blocking;
      // A change starts the lifetime again, so a card that is still being worked on does not run
      // out.
      c.expires_at = expiry_from_now(c.ttl_seconds);
      if (in.close) {
        c.status = "closed";
        c.closed_by = in.by;
        c.closed_at = time::now_rfc3339();
      }
      c.updated_at = collections::now_rfc3339_micros();
      put_card(doc, c);
      // Closing adds to the settled cards, which can push them over their bounds; a plain update
      // cannot.
      if (in.close) prune_settled(doc, from_store);
      changed = true;
      return c;
    });
    if (!done) return std::unexpected(done.error());
    out = std::move(*done);
    if (changed) journal(root, project, in.close ? "interactive_close" : "interactive_update",
                         json::Object{{"id", out->id}, {"by", in.by}});
  }
  if (changed) announce_change(root, project, out->id);
  return std::move(*out);
}

CardResult<CardData> update_and_sync(const fs::path& root, std::string_view project, std::string_view card,
                                     const UpdateInput& in) {
  // The write lock is released before the question is touched. The sync also runs when a repeated
  // close changed nothing, which gives a question left behind by the first close another chance to
  // settle.
  auto c = update_card(root, project, card, in);
  if (c) sync_question(root, project, *c);
  return c;
}

CardResult<CardData> answer_card(const fs::path& root, std::string_view project, std::string_view card,
                                 const AnswerInput& in) {
  if (auto ok = require_project(root, project); !ok) return std::unexpected(ok.error());
  if (in.via != "panel" && in.via != "api") return refuse(Kind::BadRequest, "via must be panel or api");
  std::optional<CardData> out;
  {
    std::lock_guard card_lock(card_write_mutex());
    auto done = card_write<CardData>(root, project, [&](collections::DeclaredDoc& doc, bool from_store) -> CardResult<CardData> {
      auto found = find_card(doc, card);
      if (!found) return std::unexpected(found.error());
      CardData c = std::move(*found->card);
      // Tested inside the transaction, so of two answers that arrive together the first settles
      // the card and the second gets a conflict.
      if (!is_open(c))
        return refuse(Kind::Conflict,
                      "card " + c.id + " is " + effective_status(c) + " — it no longer takes an answer");
      // The answer is checked against the card's own props, and the value check_response returns
      // is what gets stored, not the raw input.
      auto value = check_response(c.kind, c.props, in.value);
      if (!value) return refuse(Kind::BadRequest, value.error().message);
      const std::string now = time::now_rfc3339();
      c.status = "answered";
      c.response = CardResponse{std::move(*value), in.answered_by, now, in.via};
      // The delivery starts as pending; record_delivery moves it on from there, for settle_at_once
      // among others.
      c.delivery = Delivery{"pending", now, std::nullopt};
      c.updated_at = collections::now_rfc3339_micros();
      put_card(doc, c);
      prune_settled(doc, from_store);
      return c;
    });
    if (!done) return std::unexpected(done.error());
    out = std::move(*done);
    journal(root, project, "interactive_answer", json::Object{{"id", out->id}, {"via", in.via}});
  }
  announce_change(root, project, out->id);
  return std::move(*out);
}

CardResult<CardData> answer_and_sync(const fs::path& root, std::string_view project, std::string_view card,
                                     const AnswerInput& in) {
  auto c = answer_card(root, project, card, in);
  if (c) sync_question(root, project, *c);
  return c;
}

void record_delivery(const fs::path& root, std::string_view project, std::string_view card, std::string_view state,
                     std::optional<std::string> detail, const std::vector<std::string>& from) {
  std::optional<CardData> moved;
  {
    std::lock_guard card_lock(card_write_mutex());
    auto done = card_write<std::optional<CardData>>(
        root, project, [&](collections::DeclaredDoc& doc, bool) -> CardResult<std::optional<CardData>> {
          auto found = find_card(doc, card);
          // A card that is gone, unreadable or not answered is no error here: the empty result
          // says that nothing moved.
          if (!found || found->card->status != "answered") return std::optional<CardData>();
          CardData c = std::move(*found->card);
          // An answered card without a delivery counts as pending. With from holding just pending,
          // a delivery already marked tool stays as it is, so a later skipped cannot overwrite it;
          // an empty from lets the new state in whatever the current one is.
          const std::string current = c.delivery ? c.delivery->state : "pending";
          if (!from.empty() && std::find(from.begin(), from.end(), current) == from.end())
            return std::optional<CardData>();
          c.delivery = Delivery{std::string(state), time::now_rfc3339(), detail};
          put_card(doc, c);
          return std::optional<CardData>(std::move(c));
        });
    if (done) moved = std::move(*done);
  }
  // Sent even when nothing moved, so a wake is no proof of a change: a woken call has to look at
  // the card itself.
  announce_change(root, project, card);
  if (moved && moved->question_id && moved->delivery)
    questions::mirror_delivery(root, project, *moved->question_id, *moved->delivery);
}

// Returns true when the answer still has to be sent to the asker. The waiting calls are tested
// first, since such a call returns the answer itself, whatever the kind of card and whoever asked.
// The three records made here move a pending delivery alone, so one that has gone further keeps
// its state.
bool settle_at_once(const fs::path& root, std::string_view project, const CardData& card) {
  if (waiting_calls(change_key(root, project, card.id)) > 0) {
    record_delivery(root, project, card.id, "tool", "returned to a waiting call", {"pending"});
    return false;
  }
  if (!asks(card.kind)) {
    record_delivery(root, project, card.id, "skipped", "a card that was only shown: the agent is not told it was seen",
                    {"pending"});
    return false;
  }
  if (!card.asked_by.agent && !card.asked_by.tab_id) {
    record_delivery(root, project, card.id, "skipped", "nothing says which terminal showed it", {"pending"});
    return false;
  }
  // The delivery to the asker moves it on from pending itself.
  return true;
}

std::string answer_notice(const CardData& card) {
  std::string label = card_label(card);
  // Counted in characters rather than bytes, so the cut does not split one. A label of 100
  // characters becomes its first 80 and an ellipsis.
  if (text::char_count(label) > 80) label = std::string(text::truncate_chars(label, 80)) + "…";
  const std::string summary = card.response ? answer_summary(card.kind, card.props, card.response->value) : "";
  std::string out = "[REZ] Answer to card " + card.id + " \"" + label + "\": " + summary +
                    " (full record: rez_interactive_list)";
  // 599 characters and the ellipsis make 600, the longest a notice gets.
  if (text::char_count(out) > 600) out = std::string(text::truncate_chars(out, 599)) + "…";
  return out;
}

std::string actor_label(std::string_view client, std::optional<std::string_view> agent) {
  // The client decides first; the agent name is looked at when the client is neither ui nor
  // already an agent label.
  if (client == "ui") return "human";
  if (client.starts_with("agent:")) return std::string(client);
  if (agent) {
    // Tabs and printable ASCII pass. That leaves one byte for a character, so the cut to 64 bytes
    // below cannot split one. A name that fails the test or is blank falls back to the client
    // text.
    const bool printable = std::all_of(agent->begin(), agent->end(), [](char c) {
      return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    });
    std::string_view t = text::trim_ascii(*agent);
    if (printable && !t.empty()) return "agent:" + std::string(t.substr(0, 64));
  }
  return std::string(client);
}

// ---------------------------------------------------------------- waits

WaiterGuard::WaiterGuard(std::string key, std::shared_ptr<const std::atomic<bool>> gone) : gone_(std::move(gone)) {
  std::lock_guard lk(waiters_mutex());
  // gone_ is set before the map gets the raw pointer and keeps the flag alive as long as the guard
  // lives. The iterator in place_ stays valid while other waiters come and go, as a multimap does
  // not move its elements.
  place_ = waiters().emplace(std::move(key), gone_.get());
}

WaiterGuard::~WaiterGuard() {
  // The entry goes while gone_ still holds the flag, because members are destroyed after this body
  // has run. The map is thus not left with a pointer to a dead flag.
  std::lock_guard lk(waiters_mutex());
  waiters().erase(place_);
}

std::unique_ptr<WaiterGuard> register_waiter(std::string key, std::shared_ptr<const std::atomic<bool>> gone) {
  return std::make_unique<WaiterGuard>(std::move(key), std::move(gone));
}

// A call whose caller has already left waits for nobody: it is not counted,
// even in the moment before its own wait notices and ends.
std::size_t waiting_calls(const std::string& key) {
  std::lock_guard lk(waiters_mutex());
  std::size_t n = 0;
  // A null flag counts as still waiting. The flags are read under the mutex that the destructor of
  // WaiterGuard takes, so a flag found here is alive.
  auto [from, to] = waiters().equal_range(key);
  for (auto it = from; it != to; ++it)
    if (!it->second || !it->second->load()) ++n;
  return n;
}

Subscription::Subscription(std::string key, std::function<void()> wake)
    : entry_(std::make_shared<Entry>(Entry{std::move(key), std::move(wake)})) {
  std::lock_guard lk(subscribers_mutex());
  // The map gets a weak pointer, so being listed does not keep an entry alive.
  subscribers().emplace(entry_->key, entry_);
}

Subscription::~Subscription() {
  std::lock_guard lk(subscribers_mutex());
  auto [a, b] = subscribers().equal_range(entry_->key);
  // Also clears entries of this key whose owner is gone. erase returns the next position, and b
  // stays valid because it lies outside the range being erased.
  for (auto it = a; it != b;) {
    auto held = it->second.lock();
    if (!held || held == entry_)
      it = subscribers().erase(it);
    else
      ++it;
  }
}

void announce_change(const fs::path& root, std::string_view project, std::string_view card) {
  const std::string key = change_key(root, project, card);
  // The entries are collected under the lock and woken after it, as a wake function that
  // subscribed or unsubscribed would otherwise lock the same mutex twice. The strong pointers keep
  // an entry alive through its wake, which can therefore still run while its Subscription is being
  // destroyed.
  std::vector<std::shared_ptr<Subscription::Entry>> woken;
  {
    std::lock_guard lk(subscribers_mutex());
    auto [a, b] = subscribers().equal_range(key);
    for (auto it = a; it != b; ++it)
      if (auto e = it->second.lock()) woken.push_back(std::move(e));
  }
  for (const auto& e : woken) e->wake();
}

// ---------------------------------------------------------------- the Inbox mirror

namespace {


// Null stands for a missing prop, one that is no text and an empty text, so callers treat the
// three alike. The pointer reaches into the card and must not outlive it.
const std::string* prop_text(const CardData& c, std::string_view key) {
  const json::Value* v = c.props.find(key);
  return v && v->is_string() && !v->as_string().empty() ? &v->as_string() : nullptr;
}

void after_question_answer(const fs::path& root, std::string_view project, std::string_view card,
                           std::string_view question) {
  // Reads the card afresh, since its delivery may have moved on after the caller's copy was taken.
  auto c = get_card(root, project, card);
  if (c && c->delivery) questions::mirror_delivery(root, project, question, *c->delivery);
}

}  // namespace

questions::QuestionData card_to_question_shape(const CardData& c) {
  questions::QuestionData q;
  q.title = card_label(c);
  // Without a title the label is already taken from the prompt, so the prompt goes into the body
  // only when a title took its place.
  if (c.title)
    if (const std::string* p = prop_text(c, "prompt")) q.body = *p;
  // The detail follows the prompt after a blank line, or stands alone when there is no body yet.
  if (c.kind == "confirm")
    if (const std::string* d = prop_text(c, "detail")) q.body = q.body ? *q.body + "\n\n" + *d : *d;
  if (c.kind == "choice") {
    if (const json::Value* opts = c.props.find("options"); opts && opts->is_array())
      for (const auto& o : opts->as_array())
        if (auto read = json::from_value<questions::QOption>(o)) q.options.push_back(std::move(*read));
    if (const bool* m = c.props.find("multi") ? c.props.find("multi")->get_bool() : nullptr) q.multi = *m;
    if (const bool* f = c.props.find("allowFree") ? c.props.find("allowFree")->get_bool() : nullptr) q.allow_free = *f;
    if (const json::Value* rec = c.props.find("recommended"); rec && rec->is_array())
      for (const auto& r : rec->as_array())
        if (r.is_string()) q.recommended.push_back(r.as_string());
  } else if (c.kind == "confirm") {
    const std::string* yes = prop_text(c, "confirmLabel");
    const std::string* no = prop_text(c, "cancelLabel");
    // The ids yes and no are fixed whatever the labels say, because sync_question answers with
    // them.
    q.options.push_back(questions::QOption{"yes", yes ? *yes : "Yes", std::nullopt, std::nullopt});
    q.options.push_back(questions::QOption{"no", no ? *no : "No", std::nullopt, std::nullopt});
  }
  q.blocking = c.blocking;
  q.asked_by = c.asked_by;
  q.source = "card:" + c.id;
  // A form's props travel whole in the link, as the branches above turn only the props of a choice
  // or a confirm into options.
  q.card = questions::CardLink{c.id, c.kind, c.kind == "form" ? std::optional<json::Value>(c.props) : std::nullopt};
  return q;
}

std::optional<CardData> mirror_new_card(const fs::path& root, std::string_view project, const CardData& card) {
  // The question has to exist before the card can point to it, and it is made without the card
  // lock. The card may be linked, settled or removed in that time, which the steps below sort out.
  auto asked = questions::ask_question(root, project, question_input(card));
  if (!asked) {
    logs::write_entry(logs::Level::Warn, "interactive", "cards", "card " + card.id + " has no Inbox item: " + asked.error().message);
    return std::nullopt;
  }
  std::optional<std::string> reason;
  std::optional<CardData> linked;
  {
    std::lock_guard card_lock(card_write_mutex());
    auto done = card_write<std::optional<CardData>>(
        root, project, [&](collections::DeclaredDoc& doc, bool) -> CardResult<std::optional<CardData>> {
          auto found = find_card(doc, card.id);
          if (!found) return std::optional<CardData>();
          // Another call linked the card in the meantime; its question stays and the one made here
          // is dismissed below.
          if (found->card->question_id) {
            reason = "a second item for the same card";
            return std::optional<CardData>();
          }
          CardData c = std::move(*found->card);
          c.question_id = asked->id;
          put_card(doc, c);
          return std::optional<CardData>(std::move(c));
        });
    if (done && *done) linked = std::move(**done);
    // This reason also stands in for a write that failed.
    if (!linked && !reason) reason = "the card is gone";
  }
  if (!linked) {
    // Without this an item that no card points to would stay in the Inbox.
    questions::dismiss(root, project, asked->id, *reason);
    return std::nullopt;
  }
  track_expiry(root, project, *linked);
  // The card may have been answered or closed while it had no question to settle; this catches up
  // on that.
  if (!is_open(*linked)) sync_question(root, project, *linked);
  return linked;
}

void sync_question(const fs::path& root, std::string_view project, const CardData& card) {
  if (!card.question_id) return;
  const std::string& qid = *card.question_id;
  // The effective status makes an overdue card dismiss its question although it is still stored as
  // open.
  const std::string status = effective_status(card);
  if (status == "closed") {
    questions::dismiss(root, project, qid, "the card was closed by " + card.closed_by.value_or("someone"));
  } else if (status == "expired") {
    questions::dismiss(root, project, qid, "the card expired before it was answered");
  } else if (status == "answered") {
    if (!card.response) return;
    questions::AnswerBody a;
    a.answered_by = card.response->answered_by;
    a.via = card.response->via == "api" ? "inbox" : "inline";
    a.any_text = true;
    const json::Value& v = card.response->value;
    if (card.kind == "confirm") {
      const json::Value* c = v.find("confirmed");
      // A missing confirmed, or one that is no boolean, counts as no.
      a.option_ids = {c && c->is_bool() && c->as_bool() ? "yes" : "no"};
    } else if (card.kind == "choice") {
      if (const json::Value* ids = v.find("optionIds"); ids && ids->is_array())
        for (const auto& id : ids->as_array())
          if (id.is_string()) a.option_ids.push_back(id.as_string());
      if (const json::Value* t = v.find("text"); t && t->is_string()) a.text = t->as_string();
    } else {
      // Other kinds have no option ids to pass on, so the question gets the summary as readable
      // text and the full value as data.
      std::string summary = answer_summary(card.kind, card.props, v);
      if (!summary.empty()) a.text = std::move(summary);
      a.data = v;
    }
    if (questions::answer_question(root, project, qid, std::move(a)))
      after_question_answer(root, project, card.id, qid);
  } else {
    // The card is still open: its question takes over the changed content, and the register gets
    // the renewed expiry.
    questions::update_from_card(root, project, qid, question_input(card));
    track_expiry(root, project, card);
  }
}

void track_expiry(const fs::path& root, std::string_view project, const CardData& card) {
  // A card without a question needs no entry, since the sweep is there to settle questions and
  // such a card reads as expired by itself.
  if (!card.question_id) return;
  auto at = time::parse_rfc3339(card.expires_at);
  if (!at) return;
  std::lock_guard lk(expiry_mutex());
  // A later call overwrites the earlier time, so a renewed card has a single entry.
  expiries()[ExpiryKey{root.string(), std::string(project), card.id}] = *at;
}

std::size_t expiry_sweep(const fs::path& root) {
  const std::string r = root.string();
  const std::int64_t now = now_ms();
  std::vector<ExpiryKey> due;
  {
    // The due keys are copied out because the work below reads the disk and calls track_expiry,
    // which takes this same mutex.
    std::lock_guard lk(expiry_mutex());
    for (const auto& [k, at] : expiries())
      if (std::get<0>(k) == r && at <= now) due.push_back(k);
  }
  std::size_t settled = 0;
  for (const auto& k : due) {
    {
      std::lock_guard lk(expiry_mutex());
      // The entry goes before the card is read, so one that track_expiry adds from then on is not
      // lost.
      expiries().erase(k);
    }
    auto c = get_card(root, std::get<1>(k), std::get<2>(k));
    if (!c) continue;
    if (is_open(*c)) {
      // The card was renewed after its time was registered, so it goes back with the new one.
      track_expiry(root, std::get<1>(k), *c);
      continue;
    }
    if (!c->question_id) continue;
    auto q = questions::query(root, std::get<1>(k), *c->question_id);
    // Read before the sync, which can settle the question. The sweep's result counts the questions
    // that were still waiting, not the cards that were due.
    const bool waiting = q && (q->status == "open" || q->status == "deferred");
    sync_question(root, std::get<1>(k), *c);
    if (waiting) ++settled;
  }
  return settled;
}

void register_all_expiries(const fs::path& root) {
  std::error_code ec;
  // With the error code, a root that cannot be opened gives an empty iteration instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (!entry.is_directory(ec)) continue;
    const std::string pid = entry.path().filename().string();
    // Directories whose names are no project ids are passed over.
    if (!project::validate_id(pid)) continue;
    auto cards = load_cards(root, pid);
    if (!cards) continue;
    for (const auto& c : *cards) {
      if (!c.question_id) continue;
      if (is_open(c)) {
        track_expiry(root, pid, c);
      } else {
        std::lock_guard lk(expiry_mutex());
        // Time 0 is due at once, as now_ms() does not go below 0. The next sweep thus brings the
        // question in line with a card that settled or ran out while no process was there to do
        // it.
        expiries()[ExpiryKey{root.string(), pid, c.id}] = 0;
      }
    }
  }
}

}  // namespace rez::interactive_cards

REZ_JSON_RECORD(rez::interactive_cards::CardResponse);
REZ_JSON_RECORD(rez::interactive_cards::CardData);
REZ_JSON_RECORD(rez::interactive_cards::ShowBody);
