#pragma once
// A project's agent mail: one file, <projects root>/<id>/.rez/agent-mail.json,
// holding the workers recorded for their coordinators and the messages
// between them (questions, reports, the system's word about a terminal).
//
// Every change is one read-change-write under one process-wide lock (all
// projects), ends with the retention rule (at most 500 messages; settled
// ones go first, an open question or an undelivered report never), is
// written whole (temporary sibling, then rename) and sends one signal on
// `changed()`. Reads take no lock. A file that does not parse
// is never written over: every change begins with a read. The project id is
// checked before any path is built.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/mail_store/records.hpp"
#include "base/result/result.hpp"

namespace rez::agent_mail {

namespace fs = std::filesystem;

// The reserved address of the project's lead.
inline constexpr std::string_view kLead = "lead";

inline constexpr std::size_t kKeep = 500;          // messages kept per file
inline constexpr std::size_t kTextChars = 20000;   // question, answer, summary, posted body
inline constexpr std::size_t kOptionChars = 200;
inline constexpr std::size_t kOptions = 12;
inline constexpr std::size_t kFileChars = 500;     // each report file, the report path
inline constexpr std::size_t kFiles = 200;
inline constexpr std::size_t kInboxTake = 50;
// Open questions and undelivered reports one sender may have waiting at a
// time; retention never drops them, so this bounds what they hold.
inline constexpr std::size_t kSenderWaiting = 100;

// The one lock every change of any project's mail holds from before its read
// until after its write. Taken on blocking-pool threads only.
std::mutex& mail_lock();

// A broadcast of "a project's mail changed": one signal after every
// successful save, naming the project. A listener hears every project's
// changes, or, subscribed with a project id, that project's only. Listeners
// are called on the saving thread while it still holds the mail lock: they
// must only post a wake-up.
class Signal {
 public:
  using Listener = std::function<void()>;
  std::uint64_t subscribe(Listener l, std::string project = {});
  void unsubscribe(std::uint64_t id);
  // A change of the project's mail; without one, every listener hears it.
  void send(std::string_view project = {});
  // How many signals were sent so far.
  std::uint64_t count() const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string project;  // empty: every project
    std::shared_ptr<Listener> listener;
  };
  mutable std::mutex m_;
  std::uint64_t next_ = 1;
  std::uint64_t sent_ = 0;
  std::vector<Entry> listeners_;
};
Signal& changed();

// "m_" and the number, at least three digits.
std::string message_id(std::uint64_t n);

// The file of a project, or the project id rule's sentence.
Result<fs::path> file_path(const fs::path& root, std::string_view id);
// The file as it stands; a missing file is the empty one. "read {path}:
// {error}", or "{path} does not parse ({error}) — fix or move the file; it
// is not overwritten". Parsed files are kept per path and parsed again only
// when the file's inode, size or times change.
Result<std::shared_ptr<const MailFile>> load(const fs::path& root, std::string_view id);
// A copy of one message; "no message '{mid}' in this project's agent mail".
Result<Message> find_message(const fs::path& root, std::string_view id, std::string_view mid);

// The worker-session map: worker name to its agent session id, in memory.
void register_session(const std::string& worker, const std::string& session_id);
std::optional<std::string> session_of(const std::string& worker);

// Records a worker (replacing the record of that name).
Status note_worker(const fs::path& root, std::string_view id, Worker worker);
// A question from `sender` to its coordinator, else to lead; refused with
// the sentence of waiting_refusal while the sender has kSenderWaiting
// messages waiting.
Result<Message> ask(const fs::path& root, std::string_view id, const std::string& sender, std::string_view question,
                    const std::vector<std::string>& options);

struct Report {
  Message message;
  bool already = false;  // this run had reported before; nothing was added
};
// A worker's report, once per run.
Result<Report> report(const fs::path& root, std::string_view id, const std::string& worker, std::string_view outcome,
                      std::string_view summary, const std::vector<std::string>& files,
                      std::optional<std::string_view> report_path);
// Answers a question; `strict`: the answerer was fixed by an agent grant and
// must be the question's recipient.
Result<Message> answer(const fs::path& root, std::string_view id, std::string_view mid, const std::string& answerer,
                       std::string_view text, bool strict);
// A message of any kind (an empty text is accepted).
Result<Message> post(const fs::path& root, std::string_view id, const std::string& from, const std::string& to,
                     const std::string& kind, std::string_view text);
// Gives an address's coordination to lead: its workers and its undelivered mail.
Status hand_to_lead(const fs::path& root, std::string_view id, const std::string& address);

struct Selection {
  std::string recipient;
  std::vector<std::string> types;  // empty: every kind
  std::optional<std::string> from;
  bool redeliver = false;
};
// The rules that pick messages out of a file, each exact text equality:
// new mail for the inbox (to its recipient, of a wanted kind when kinds are
// given, from its sender when one is given, still "pending"); mail that may
// be handed over again (the same three, "delivered", and a report or a
// message without an answer); the list route's kind (every message when
// none is wanted); and mail not yet delivered to a name.
bool is_new_for(const Selection& sel, const Message& m);
bool is_redeliverable_for(const Selection& sel, const Message& m);
bool has_kind(const std::optional<std::string>& kind, const Message& m);
bool is_undelivered_to(std::string_view name, const Message& m);
// Positions (ascending) of the messages an inbox read hands over: up to 50
// pending ones from the oldest, then, with redeliver, delivered reports and
// open questions from the newest back in the room left.
std::vector<std::size_t> select_inbox(const Selection& sel, const MailFile& file);
// Marks the selected messages delivered (selecting again on the file read
// under the lock) and gives copies of them, in file order.
Result<std::vector<Message>> take_inbox(const fs::path& root, std::string_view id, const Selection& sel);

// A question nobody answered yet, or a report its recipient has not read:
// what retention keeps.
bool waiting(const Message& m);
// The refusal of a sender's question or report past kSenderWaiting; the
// routes answer it 429.
std::string waiting_refusal(const std::string& sender);

// The retention rule on a file in memory: past 500 messages the oldest
// settled ones go (delivered and not an open question), then the oldest
// undelivered notes; waiting messages stay, whoever sent them.
void prune(MailFile& file);

// The texts as stored: trimmed and cut to a number of characters.
std::string clip(std::string_view text, std::size_t chars);

}  // namespace rez::agent_mail
