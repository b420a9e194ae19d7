#pragma once
// Interactive cards: the card record, its store (the records of a project's
// `interactive_cards` collection), the reads, the four writes (show, update
// or close, answer, delivery), the count of calls waiting on each card and
// the change notices that wake them. Every write holds the process-wide
// card write lock, then the collection's own lock for its load, change and
// save, and journals one changelog entry before the card lock goes; the
// change is announced after.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "planning/questions/list.hpp"

namespace rez::interactive_cards {

namespace fs = std::filesystem;
using questions::AskedBy;
using questions::Delivery;

inline constexpr std::string_view COLLECTION = "interactive_cards";

struct CardResponse {
  json::Value value;
  std::string answered_by, answered_at, via;
  static const json::Record<CardResponse>& json_record();
};

struct CardData {
  std::string id, kind;
  std::uint64_t v = 1;
  std::optional<std::string> title;
  json::Value props;
  std::string status;  // open, answered or closed as stored
  bool blocking = false;
  std::optional<CardResponse> response;
  std::optional<std::string> closed_by, closed_at;
  std::optional<Delivery> delivery;
  AskedBy asked_by;
  std::uint64_t ttl_seconds = 86400;
  std::optional<std::string> question_id;
  std::string expires_at, created_at, updated_at;
  static const json::Record<CardData>& json_record();
};

// What an agent sends to show a card. Every key may be left out of an
// object, and null is none; the show route gives what is none its default.
struct ShowBody {
  std::optional<std::string> kind;
  std::optional<json::Value> props, title;
  std::optional<bool> blocking;
  std::optional<std::uint64_t> ttl_seconds, v;
  static const json::Record<ShowBody>& json_record();
};

struct CardError {
  enum class Kind { BadRequest, Forbidden, NotFound, Conflict, TooMany, Failure } kind;
  std::string sentence;
  int status() const;
};
template <class T>
using CardResult = Result<T, CardError>;

// The class a records-layer text names: "conflict: ", "bad: ", "no such
// card", "no such project", else a failure.
CardError from_text(std::string text);

// open, answered, closed, or expired for an open card past its expiresAt.
std::string effective_status(const CardData& c);
bool is_open(const CardData& c);
int status_rank(std::string_view status);
// Its title, else the first line of the first text among prompt, title,
// caption and text, else the kind.
std::string card_label(const CardData& c);
// The card as it leaves the service: effective status, projectId, summary.
json::Value card_view(std::string_view project, const CardData& c);

// <root>|<project>/<card>: the card's name among change notices and waits.
std::string change_key(const fs::path& root, std::string_view project, std::string_view card);

CardResult<void> require_project(const fs::path& root, std::string_view project);
CardResult<std::vector<CardData>> load_cards(const fs::path& root, std::string_view project);
CardResult<CardData> get_card(const fs::path& root, std::string_view project, std::string_view card);
// The status filter of a list ("open" when blank), or the sentence.
CardResult<std::vector<std::string>> parse_status_filter(std::optional<std::string_view> text);
// {cards, counts, generatedAt}.
CardResult<json::Value> list_cards(const fs::path& root, std::string_view project,
                                   const std::vector<std::string>& statuses, std::uint64_t limit);

struct ShowInput {
  std::string kind;
  json::Value props;
  std::optional<std::string> title;
  bool blocking = false;
  std::optional<std::uint64_t> ttl_seconds, v;
  AskedBy asked_by;
};
struct Shown {
  CardData card;
  bool reused = false;
};
CardResult<Shown> show_card(const fs::path& root, std::string_view project, const ShowInput& in);

// Open cards one asker may hold in a project (of the project's 50).
inline constexpr std::size_t kAskerOpenCards = 10;

struct UpdateInput {
  std::string by;  // the actor label
  // Who asks for the change; none for the person, who changes any card.
  // Anyone else changes only the cards it showed (questions::speaks_for).
  std::optional<AskedBy> caller;
  std::optional<json::Value> props;
  enum class Title { Keep, Set, Clear } title = Title::Keep;
  std::string title_text;
  std::optional<bool> blocking;
  bool close = false;
};
CardResult<CardData> update_card(const fs::path& root, std::string_view project, std::string_view card,
                                 const UpdateInput& in);
CardResult<CardData> update_and_sync(const fs::path& root, std::string_view project, std::string_view card,
                                     const UpdateInput& in);

struct AnswerInput {
  json::Value value;
  std::string answered_by, via;
};
CardResult<CardData> answer_card(const fs::path& root, std::string_view project, std::string_view card,
                                 const AnswerInput& in);
CardResult<CardData> answer_and_sync(const fs::path& root, std::string_view project, std::string_view card,
                                     const AnswerInput& in);

// Moves an answered card's delivery when its state is one of `from` (empty:
// any) and hands the new delivery to its Inbox question. Nothing for a card
// that is missing, unreadable or not answered.
void record_delivery(const fs::path& root, std::string_view project, std::string_view card, std::string_view state,
                     std::optional<std::string> detail, const std::vector<std::string>& from);
// The settlings of an answered card that need no one else, in order: a
// waiting call takes the answer ("tool"); a card that asks nothing is only
// skipped; so is one that records no terminal or seat that showed it. True
// when none applies and the delivery stays pending for the asker
// (settle_delivery then starts that).
bool settle_at_once(const fs::path& root, std::string_view project, const CardData& card);

// "[REZ] Answer to card <id> "<label>": <summary> (full record: rez_interactive_list)".
std::string answer_notice(const CardData& card);

// human for the window, agent:<name> for an agent, else the client name.
std::string actor_label(std::string_view client, std::optional<std::string_view> agent_header);

// ---- waits
// The count of calls waiting on a card, raised for the guard's life.
// A call whose `gone` flag is set (its caller left) no longer counts.
class WaiterGuard {
 public:
  WaiterGuard(std::string key, std::shared_ptr<const std::atomic<bool>> gone);
  ~WaiterGuard();
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> gone_;
  std::multimap<std::string, const std::atomic<bool>*, std::less<>>::iterator place_;
};
std::unique_ptr<WaiterGuard> register_waiter(std::string key, std::shared_ptr<const std::atomic<bool>> gone = nullptr);
std::size_t waiting_calls(const std::string& key);

// A listener of one card's change notices: `wake` runs (on the announcing
// thread) for every announcement of that key while the subscription lives.
class Subscription {
 public:
  Subscription(std::string key, std::function<void()> wake);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};
void announce_change(const fs::path& root, std::string_view project, std::string_view card);

// ---- the Inbox mirror
questions::QuestionData card_to_question_shape(const CardData& c);
// The card's Inbox question asked and linked: the card as linked, or none
// when no question is linked to it by this call.
std::optional<CardData> mirror_new_card(const fs::path& root, std::string_view project, const CardData& card);
void sync_question(const fs::path& root, std::string_view project, const CardData& card);
void track_expiry(const fs::path& root, std::string_view project, const CardData& card);
// Settles the questions of registered cards of this root whose deadline has
// passed; the number whose question was still open or deferred.
std::size_t expiry_sweep(const fs::path& root);
// At start: every card of every project with a question registered.
void register_all_expiries(const fs::path& root);

}  // namespace rez::interactive_cards
