#pragma once
// The naming pass: a model asked, one page of the feature tree at a time,
// how the page's files group into tabs, sections and features; the answer
// written into the tree under keys "ai:<page>/...". One pass of a project
// runs at a time, in the background; pages whose question has not changed
// since the last answer are skipped.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::features_ai {

struct AiOpts {
  bool force = false;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> pages;
};

// The job id ("fai-" and a version-4 UUID), or the refusal's sentence.
Result<std::string> start_pass(const std::filesystem::path& root, std::string_view project_id, const AiOpts& opts);
// {running, progress, last}.
json::Value status(const std::filesystem::path& root, std::string_view project_id);

// The first 12 bytes of the text's SHA-256 as 24 hex digits.
std::string short_hash(std::string_view text);
// Lower-case ASCII letters and digits, runs of anything else one "-";
// titles in other scripts get a hash suffix.
std::string node_slug(std::string_view title);
// The model's reply: a page's tabs, sections and features, each key with a
// default (lists must be lists when given).
struct FeatureA {
  std::string title, summary;
  std::vector<std::string> parts, tasks;
  std::optional<double> confidence;
  static const json::Record<FeatureA>& json_record();
};
struct SectionA {
  std::string title, summary;
  std::vector<FeatureA> features;
  static const json::Record<SectionA>& json_record();
};
struct TabA {
  std::string title, summary;
  std::vector<SectionA> sections;
  std::vector<FeatureA> features;
  static const json::Record<TabA>& json_record();
};
struct Answer {
  std::vector<TabA> tabs;
  std::vector<SectionA> sections;
  std::vector<FeatureA> features;
  static const json::Record<Answer>& json_record();
};

// The pass's memory in the project's .rez/features-ai.json: per page, the
// hash of the question it was last asked and when.
struct PageState {
  std::string hash, at;
  static const json::Record<PageState>& json_record();
};
struct State {
  std::map<std::string, PageState> pages;
  static const json::Record<State>& json_record();
};

// A model's answer read from the first "{" to the last "}", or why it does
// not read (nothing of a reply that fails is used).
Result<Answer> parse_reply(std::string_view answer);

}  // namespace rez::features_ai
