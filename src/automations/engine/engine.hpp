#pragma once
// The automation engine: runs started by hand (and, through its tick, by
// their schedules), admitted, queued or skipped under their guard, carried
// out by the action of their kind on a thread of their own and recorded in
// the run ledger; a cancel stops the run in flight. Its tick recovers what
// a stop left going (once), writes the heartbeat and asks the schedules.
// One engine a process, held in the registry's slot while it runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "automations/documents.hpp"
#include "automations/ledger/ledger.hpp"
#include "automations/registry.hpp"
#include "automations/trigger_sources/sources.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::automation_engine {

namespace fs = std::filesystem;

// What starts a run: the trigger's kind and who or what started it, the
// run's values, and the occurrence it answers (none for a run by hand).
struct RunRequest {
  std::string trigger_kind = "manual";
  std::string by = "owner";
  json::Value params = json::Value(json::Object{});
  std::optional<json::Value> payload;
  std::optional<std::string> note;
  std::optional<std::string> slot_key;
  std::optional<std::int64_t> schedule_ms;  // the fire time a schedule answers
};

// A run the engine would not take: a code and its sentence.
struct Refusal {
  std::string code;
  std::string sentence;
};

// "no action of kind <kind> is built in this version".
std::string unavailable_sentence(std::string_view kind);
// "REZ stopped while this was running, so how it ended is not known."
inline constexpr std::string_view kInterrupted = "REZ stopped while this was running, so how it ended is not known.";

// The project's Inbox, which the question store above this floor keeps:
// filled by app/control_plane. A question asked under a key a second time
// finds the first.
// Who asks, as the question records it: the engine itself, unless a caller
// names the actor of its request and the agent it asks for.
struct InboxAsker {
  std::string actor = "automations";
  std::optional<std::string> agent, view, tab_id, tab_project, pane_id, session_id;
  std::optional<std::string> role = std::string("automations");
};
struct InboxQuestion {
  std::string title, body, key;
  std::vector<std::pair<std::string, std::string>> options;  // id, label
  std::vector<std::string> details;                         // what each option does, when said
  InboxAsker asker;
  std::optional<std::string> priority = std::string("high");
};
// The question that now asks: a new one, or an equal open one the Inbox
// already held (same title, options and asker), with the key it was asked
// under.
struct InboxAsked {
  std::string id;
  bool existed = false;
  std::string source;
};
struct InboxAnswer {
  std::string status;  // open, deferred, answered, dismissed
  std::vector<std::string> option_ids;
  std::string answered_at, answered_by;
  std::string source;  // the key it was asked under
  InboxAsker asked_by;
};
// One question of a project as a listing gives it.
struct InboxItem {
  std::string id, status, source, title;
};
struct Inbox {
  std::function<Result<InboxAsked>(const fs::path& root, std::string_view project, const InboxQuestion& q)> ask;
  std::function<Result<InboxAnswer>(const fs::path& root, std::string_view project, std::string_view id)> read;
  // Whether a question of the project was asked under this key already.
  std::function<bool(const fs::path& root, std::string_view project, std::string_view key)> asked;
  // Every question of the project, in the store's order.
  std::function<Result<std::vector<InboxItem>>(const fs::path& root, std::string_view project)> list;
  // open, deferred or dismissed (an answered question only reopens).
  std::function<Result<void>(const fs::path& root, std::string_view project, std::string_view id,
                             std::string_view status)>
      set_status;
  // The decision an answer recorded on the question, cleared.
  std::function<void(const fs::path& root, std::string_view project, std::string_view id)> clear_decision;
};
void set_inbox(Inbox inbox);
// The question asked; "the Inbox cannot be asked from here" while unset.
Result<std::string> ask_inbox(const fs::path& root, std::string_view project, const InboxQuestion& q);

// The Inbox card of a proposal: its title, body, options and its key, the
// reference that ties it to the exact document ("automation-proposal:<id>:
// <digest>"). Filled by the automation routes, which build the cards.
using CardMaker = std::function<InboxQuestion(const json::Value& doc, const std::optional<std::string>& proposer,
                                              std::string_view asked_in)>;
void set_card_maker(CardMaker maker);
// The automation id of a card's key, when it is one.
std::optional<std::string> card_automation(std::string_view key);

// Where a proposal's card was asked: the project and the question.
struct AskedCard {
  std::string project, question_id;
};
// The owner asked about the proposal in its project's Inbox (a machine-wide
// one's in the first project there is), by `asker` (its agent the proposer
// the card names). A card of this same document still waiting is the
// answer, and nothing is asked; waiting cards of its other versions are
// dismissed, and put back when asking fails. An equal open question of
// another source takes the card's title with its automation id once more.
Result<AskedCard> ask_proposal(const fs::path& root, const automations::Store& store,
                               const automations::AutomationEntry& entry, const InboxAsker& asker);
// The asker of a card the engine asks by itself: the engine, for the
// proposer the document names.
InboxAsker engine_asker(const json::Value& doc);
// `Pause "<name>"? It has failed <n> times in a row.`
std::string pause_title(std::string_view name, std::uint32_t streak);

struct Options {
  fs::path root;
  automations::Store store;
  // Unix milliseconds; every time the engine uses comes from here.
  std::function<std::int64_t()> now;
};

class AutomationEngine final : public automations::Engine, public std::enable_shared_from_this<AutomationEngine> {
 public:
  static Result<std::shared_ptr<AutomationEngine>> open(Options options);
  ~AutomationEngine() override;

  // One tick: the recovery once (the last heartbeat becomes the last tick,
  // so the first schedule step looks back over the time REZ was not
  // running), the schedules, the heartbeat.
  void tick();
  // A run of the automation: its row as recorded (queued and started, or
  // skipped with its reason).
  Result<ledger::RunRow, Refusal> start_run(const automations::AutomationEntry& entry, RunRequest request);
  // The automation's run in flight stopped: its row as it ended; none when
  // nothing was going (a queued one is dropped and ended cancelled).
  Result<std::optional<ledger::RunRow>, Refusal> cancel(std::string_view automation_id);
  // A proposal's Inbox question, whose answer a later tick carries out:
  // enable switches it on (which approves it here), discard removes it,
  // edit leaves it off for the owner.
  void note_proposal(std::string project, std::string automation_id, std::string question_id);
  // The start-up pass: every proposal card still waiting (or answered and
  // not carried out) watched again, and a card asked for every stored
  // proposal that has none. The first tick runs it.
  void sweep_inbox();
  // Whether no run is going (the tests wait for it).
  bool idle() const;
  const ledger::DbPtr& db() const { return db_; }
  const automations::Store& store() const { return options_.store; }
  std::int64_t now() const { return options_.now(); }
  // The heartbeat: when the engine last ticked (none before its first).
  std::optional<std::int64_t> heartbeat() const;
  // The runs and skips the trigger sources queued, taken in (the loop
  // calls it between ticks too, so an event starts its run at once).
  void pump();
  // The sources stopped (the engine's end).
  void stop_sources();
  const std::shared_ptr<trigger_sources::Supervisor>& supervisor() const { return supervisor_; }
  const trigger_sources::EngineHandle& handle() const { return inbox_; }

 private:
  struct Going {
    std::string automation_id;
    std::shared_ptr<automations::AutomationAction> action;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  // A run whose work goes on elsewhere, asked again by the ticks.
  struct Waiting {
    automations::AutomationEntry entry;
    automations::ActionRun run;
    std::shared_ptr<automations::AutomationAction> action;
    automations::Link link;
    bool polling = false;
    const std::string& automation_id() const { return run.automation_id; }
  };
  struct Queued {
    automations::AutomationEntry entry;
    RunRequest request;
    std::string run_id;
  };
  AutomationEngine(Options options, ledger::DbPtr db);
  void recover();
  void run_thread(automations::AutomationEntry entry, RunRequest request, ledger::RunRow row,
                  std::shared_ptr<automations::AutomationAction> action);
  void finished(const automations::AutomationEntry& entry, const ledger::RunRow& row);
  void follow_pending();
  void poll_one(const std::string& run_id);
  Result<ledger::RunRow, Refusal> skip(const automations::AutomationEntry& entry, const RunRequest& request,
                                       ledger::SkipReason reason, std::string sentence);
  void write_heartbeat(std::int64_t now);
  void answers();
  void after_failure(const automations::AutomationEntry& entry, const ledger::RunRow& row);
  void schedules(const std::vector<automations::AutomationEntry>& list, std::int64_t window_start, std::int64_t now);
  void fire(const automations::AutomationEntry& entry, std::int64_t slot, json::Value payload,
            std::optional<std::string> note);

  Options options_;
  ledger::DbPtr db_;
  mutable std::mutex mu_;
  bool recovered_ = false;
  std::optional<std::int64_t> last_tick_;
  std::set<std::string> warned_;  // automations whose unreadable schedule was logged
  struct Pending {
    bool pause = true;  // else a proposal
    std::string project, automation_id, question_id;
    std::uint32_t failures = 0;  // times carrying out its answer failed
  };
  enum class Carried { Done, Waiting, Failed };
  Carried carry_out(const Pending& p);
  void settle_card(const Pending& p, std::string_view reason);
  Carried ask_again(const Pending& p, const automations::AutomationEntry& entry, const InboxAnswer& old);
  void watch(Pending p);
  std::vector<Pending> pending_;  // the Inbox questions whose answers ticks carry out
  std::set<std::string> asked_keys_;  // the pause questions this process asked, by key
  std::map<std::string, Going> going_;      // run id → the run in flight
  std::map<std::string, Queued> queued_;    // automation id → its one queued run
  std::map<std::string, Waiting> waiting_;  // run id → a pending run
  std::shared_ptr<trigger_sources::Supervisor> supervisor_ = std::make_shared<trigger_sources::Supervisor>();
  trigger_sources::EngineHandle inbox_ = std::make_shared<trigger_sources::Inbox>();
  std::map<std::string, automations::AutomationEntry, std::less<>> watched_;  // what the sources serve
};

// The engine of this process as the registry's slot holds it; none while
// it does not run here.
std::shared_ptr<AutomationEngine> running();

}  // namespace rez::automation_engine
