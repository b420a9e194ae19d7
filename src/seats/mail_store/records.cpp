/*
 * Ties the members of the mail records to their JSON names, for the mail file and for the request
 * bodies. A record's table is built on the first call of its json_record and shared from then on;
 * C++ makes that first build safe between threads. The mail store reads and writes its file
 * through the MailFile table, whose workers and messages use the Worker and Message tables, so a
 * changed key here changes the format of files already on disk.
 */
#include "seats/mail_store/records.hpp"

#include "base/json/record.hpp"

namespace rez::agent_mail {

// The worktree, branch, session and finish time are left out while absent, so a running worker has
// no finishedAt key in the file.
const json::Record<Worker>& Worker::json_record() {
  static const auto r = json::record<Worker>(
      "Worker", json::field("name", &Worker::name), json::field("coordinator", &Worker::coordinator),
      json::field("cwd", &Worker::cwd), json::field("worktree", &Worker::worktree).skip_if_empty(),
      json::field("branch", &Worker::branch).skip_if_empty(), json::field("startedAt", &Worker::started_at),
      json::field("sessionId", &Worker::session_id).skip_if_empty(), json::field("state", &Worker::state),
      json::field("finishedAt", &Worker::finished_at).defaulted().skip_if_empty());
  return r;
}

// Everything from outcome on belongs to some kinds of message and is left out when empty. A list
// that was left out has to read back as an empty one, which is why these members are defaulted as
// well as skipped.
const json::Record<Message>& Message::json_record() {
  static const auto r = json::record<Message>(
      "Message", json::field("id", &Message::id), json::field("kind", &Message::kind),
      json::field("from", &Message::from), json::field("to", &Message::to), json::field("body", &Message::body),
      json::field("at", &Message::at), json::field("status", &Message::status),
      json::field("outcome", &Message::outcome).defaulted().skip_if_empty(),
      json::field("files", &Message::files).defaulted().skip_if_empty(),
      json::field("reportPath", &Message::report_path).defaulted().skip_if_empty(),
      json::field("options", &Message::options).defaulted().skip_if_empty(),
      json::field("answer", &Message::answer).defaulted().skip_if_empty(),
      json::field("answeredBy", &Message::answered_by).defaulted().skip_if_empty(),
      json::field("answeredAt", &Message::answered_at).defaulted().skip_if_empty());
  return r;
}

// With all three members defaulted, an empty object reads as a mail file with no workers, no
// messages and the counter at 0, the same state the store gives for a missing file.
const json::Record<MailFile>& MailFile::json_record() {
  static const auto r = json::record<MailFile>("Doc", json::field("next", &MailFile::next).defaulted(),
                                               json::field("workers", &MailFile::workers).defaulted(),
                                               json::field("messages", &MailFile::messages).defaulted());
  return r;
}

// The outcome is plain text at this level; it is report in the store that refuses words other than
// "succeeded" and "failed".
const json::Record<DoneBody>& DoneBody::json_record() {
  static const auto r = json::record<DoneBody>(
      "DoneBody", json::field("outcome", &DoneBody::outcome), json::field("summary", &DoneBody::summary),
      json::field("files", &DoneBody::files).defaulted(), json::field("reportPath", &DoneBody::report_path),
      json::field("worker", &DoneBody::worker));
  return r;
}

// Options may be left out, which makes an open question.
const json::Record<AskBody>& AskBody::json_record() {
  static const auto r = json::record<AskBody>("AskBody", json::field("question", &AskBody::question),
                                              json::field("options", &AskBody::options).defaulted(),
                                              json::field("worker", &AskBody::worker));
  return r;
}

// Neither member is optional or defaulted, so a reply has to carry both.
const json::Record<ReplyBody>& ReplyBody::json_record() {
  static const auto r =
      json::record<ReplyBody>("ReplyBody", json::field("id", &ReplyBody::id), json::field("body", &ReplyBody::body));
  return r;
}

// An empty list of types follows the convention of the store's Selection, where it lets messages
// of every kind through.
const json::Record<InboxBody>& InboxBody::json_record() {
  static const auto r = json::record<InboxBody>(
      "InboxBody", json::field("types", &InboxBody::types).defaulted(), json::field("s", &InboxBody::s),
      json::field("peek", &InboxBody::peek).defaulted(), json::field("redeliver", &InboxBody::redeliver).defaulted(),
      json::field("from", &InboxBody::from), json::field("as", &InboxBody::as));
  return r;
}

}  // namespace rez::agent_mail

// The registrations stand outside the namespace and use full names; a record added above needs its
// own line here.
REZ_JSON_RECORD(rez::agent_mail::Worker);
REZ_JSON_RECORD(rez::agent_mail::Message);
REZ_JSON_RECORD(rez::agent_mail::MailFile);
REZ_JSON_RECORD(rez::agent_mail::DoneBody);
REZ_JSON_RECORD(rez::agent_mail::AskBody);
REZ_JSON_RECORD(rez::agent_mail::ReplyBody);
REZ_JSON_RECORD(rez::agent_mail::InboxBody);
