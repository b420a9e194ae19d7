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
#include "base/json/parse.hpp"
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

// The start the fake n8n program logged in `dir`: {env, pgid, pid}; null
// before one.
inline json::Value fake_n8n_start(const std::filesystem::path& dir) {
  const auto text = rez::testing::read_file(dir / "env.json");
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// An executable `n8n` in `dir` that is the fake n8n (its state and logs in
// `dir`), for REZ_N8N_BIN.
inline std::filesystem::path write_fake_n8n_program(const std::filesystem::path& dir) {
  const auto bin = dir / "n8n";
  rez::testing::write_file(bin, "#!/bin/sh\nexec python3 '" + fake_n8n_script().string() + "' --as-n8n '" + dir.string() +
                                    "' \"$@\"\n");
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  return bin;
}

}  // namespace rez::n8n::testing
