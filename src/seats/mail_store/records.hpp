#pragma once
// The records of a project's agent mail: the mail file, its workers and
// messages, and the bodies of the mail routes. Optional members are left out
// when absent and lists when empty, never written as null.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::agent_mail {

// A worker agent started for a coordinator, under its agent name.
struct Worker {
  std::string name;
  std::string coordinator;
  std::string cwd;
  std::optional<std::string> worktree;
  std::optional<std::string> branch;
  std::string started_at;
  std::optional<std::string> session_id;
  std::string state;  // "running", then "succeeded" or "failed"
  std::optional<std::string> finished_at;
  bool operator==(const Worker&) const = default;
  static const json::Record<Worker>& json_record();
};

struct Message {
  std::string id;
  std::string kind;
  std::string from;
  std::string to;
  std::string body;
  std::string at;
  std::string status;  // "pending" or "delivered"
  std::optional<std::string> outcome;
  std::vector<std::string> files;
  std::optional<std::string> report_path;
  std::vector<std::string> options;
  std::optional<std::string> answer;
  std::optional<std::string> answered_by;
  std::optional<std::string> answered_at;
  bool operator==(const Message&) const = default;
  static const json::Record<Message>& json_record();
};

// The content of <project>/.rez/agent-mail.json (the record "Doc").
struct MailFile {
  std::uint64_t next = 0;
  std::map<std::string, Worker> workers;  // ascending byte order of the names
  std::vector<Message> messages;          // oldest first
  bool operator==(const MailFile&) const = default;
  static const json::Record<MailFile>& json_record();
};

struct DoneBody {
  std::string outcome;
  std::string summary;
  std::vector<std::string> files;
  std::optional<std::string> report_path;
  std::optional<std::string> worker;
  static const json::Record<DoneBody>& json_record();
};

struct AskBody {
  std::string question;
  std::vector<std::string> options;
  std::optional<std::string> worker;
  static const json::Record<AskBody>& json_record();
};

struct ReplyBody {
  std::string id;
  std::string body;
  static const json::Record<ReplyBody>& json_record();
};

struct InboxBody {
  std::vector<std::string> types;
  std::optional<std::uint64_t> s;
  bool peek = false;
  bool redeliver = false;
  std::optional<std::string> from;
  std::optional<std::string> as;
  static const json::Record<InboxBody>& json_record();
};

}  // namespace rez::agent_mail
