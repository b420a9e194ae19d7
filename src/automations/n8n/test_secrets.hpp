#pragma once
// For tests: the n8n entries held in memory in place of the vault, and the
// fake n8n's script.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "automations/n8n/client.hpp"
#include "base/testing/testing.hpp"

namespace rez::n8n::testing {

class MemorySecrets final : public N8nSecrets {
 public:
  explicit MemorySecrets(std::map<std::string, std::string> v = {}) : values_(std::move(v)) {}
  std::optional<std::string> get(std::string_view name) const override {
    std::lock_guard lk(mu_);
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  Status put(std::string_view name, std::string_view value) const override {
    std::lock_guard lk(mu_);
    values_[std::string(name)] = std::string(value);
    return {};
  }
  std::map<std::string, std::string> entry_ids() const override {
    std::lock_guard lk(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : values_) out[k] = "id-" + k;
    return out;
  }
  void forget_cached() const override {}
  std::map<std::string, std::string> all() const {
    std::lock_guard lk(mu_);
    return values_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;
};

inline std::filesystem::path fake_n8n_script() {
  return rez::testing::source_dir() / "src/automations/n8n/testdata/fake_n8n.py";
}

}  // namespace rez::n8n::testing
