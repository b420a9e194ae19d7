#pragma once
// How much ceremony a change request needs, proposed from its words and a
// few counts: a size, the reasons, the loop template that fits the kind of
// work, the security words found, the reviewers, and a router fragment when
// the words fit several kinds of work. Deterministic; creates nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::plan_pick {

struct Request {
  std::string request;
  std::optional<std::uint32_t> files;
  std::vector<std::string> paths;
  bool new_dependency = false;
  bool public_api = false;
  std::optional<std::uint32_t> open_questions;
  static const json::Record<Request>& json_record();
};

struct IntentMatch {
  std::string intent;
  std::string loop_template;
  static const json::Record<IntentMatch>& json_record();
};

struct Proposal {
  std::string size;
  std::vector<std::string> why;
  std::string ceremony;
  std::optional<std::string> intent;
  std::optional<std::string> loop_template;
  std::vector<IntentMatch> intents_matched;
  std::vector<std::string> security_triggers;
  std::vector<std::string> review;
  std::string next;
  std::string note;
  std::optional<json::Value> router;  // left out when absent
  static const json::Record<Proposal>& json_record();
};

// The proposal, or the sentence for an empty request.
Result<Proposal> pick(const Request& r);

}  // namespace rez::plan_pick
