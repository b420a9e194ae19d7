#pragma once
// What a stack brings on this machine, item by item: ready, missing or
// unavailable, with the reason and what the person (or Rez) can do. Only
// reads: nothing is installed, written or started.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "project/stack_sets/catalogue.hpp"

namespace rez::stack_sets {

struct Applied;

enum class ItemState : std::uint8_t { Ready, Missing, Unavailable };
enum class FixKind : std::uint8_t { Install, Tool, Service, None };
const json::Words<ItemState>& json_words(ItemState);
const json::Words<FixKind>& json_words(FixKind);

struct Fix {
  FixKind kind = FixKind::None;
  std::string text;
  std::optional<std::string> link;  // written only when set
  static const json::Record<Fix>& json_record();
};
struct ReportItem {
  std::string kind, id;
  ItemState state = ItemState::Ready;
  std::string why, reason;
  Fix fix;
  bool optional = false;  // written only when true
  static const json::Record<ReportItem>& json_record();
};
struct ItemCounts {
  std::uint32_t ready = 0, missing = 0, unavailable = 0;
  static const json::Record<ItemCounts>& json_record();
};
ItemCounts summarise(const std::vector<ReportItem>& items);

// What the report asks the machine.
class StackEnv {
 public:
  virtual ~StackEnv() = default;
  virtual const std::set<std::string, std::less<>>& bank_skills() = 0;
  // None: not listed; else the entry's `requires` program, when it has one.
  virtual std::optional<std::optional<std::string>> mcp_entry(std::string_view id) = 0;
  virtual bool service_listed(std::string_view id) = 0;
  virtual bool template_carried(std::string_view id) = 0;
  virtual bool flow_carried(std::string_view stack, std::string_view kind, std::string_view id) = 0;
  virtual bool tool_on_path(std::string_view program) = 0;
};

// The parts of the machine kept by modules above this one, filled in by the
// composition; until then an MCP server is not listed and no project
// template or flow is carried.
struct MachineProbes {
  // id -> `requires` (none when listed without one) for every MCP server of
  // the machine's list.
  std::function<std::vector<std::pair<std::string, std::optional<std::string>>>(const std::filesystem::path&)>
      mcp_servers;
  // The ids of the project templates this machine offers (built in and the
  // person's) for a projects root.
  std::function<std::vector<std::string>(const std::filesystem::path&)> project_templates;
  std::function<bool(std::string_view, std::string_view, std::string_view)> flow_carried;
  // What an Antigravity terminal finds in a project's folder: {skills, mcp,
  // skillsFile, mcpFile, notes}; none when the folder cannot be read.
  std::function<std::optional<json::Value>(const std::filesystem::path&, std::string_view)> agy_view;
};
void set_machine_probes(MachineProbes probes);
MachineProbes machine_probes();

// The real machine: the skills bank of `root`, the probes above, the
// services catalogue and PATH. Each list is read once per value.
class MachineEnv final : public StackEnv {
 public:
  explicit MachineEnv(std::filesystem::path root);
  const std::set<std::string, std::less<>>& bank_skills() override;
  std::optional<std::optional<std::string>> mcp_entry(std::string_view id) override;
  bool service_listed(std::string_view id) override;
  bool template_carried(std::string_view id) override;
  bool flow_carried(std::string_view stack, std::string_view kind, std::string_view id) override;
  bool tool_on_path(std::string_view program) override;

 private:
  std::filesystem::path root_;
  std::optional<std::set<std::string, std::less<>>> bank_, templates_, services_;
  std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> mcp_;
};

using CarriedCheck = std::function<bool(std::string_view skill_id)>;
std::vector<ReportItem> report_items(const StackSet& stack, StackEnv& env, const CarriedCheck& carried);
Fix tool_fix(const StackSet& stack, std::string_view program);
std::string settings_fingerprint(const StackSet& stack);
json::Object report_object(const StackSet& stack, const std::vector<ReportItem>& items, const Applied* applied);
// The report of a stack before any workspace exists, then "template".
json::Object stack_report(const std::filesystem::path& root, const StackSet& stack);
json::Object list_entry(const StackSet& stack, MachineEnv& env);
// {"stacks": [list entries]} over one MachineEnv.
json::Object list_stacks(const std::filesystem::path& root);

}  // namespace rez::stack_sets
