#pragma once
// The conflict file access over an open project store: each write or
// removal under the store's folder lock, with the changed path handed on.
#include <functional>
#include <string>
#include <string_view>

#include "sync/conflicts/records.hpp"

namespace rez::store {
struct StoreHandle;
}

namespace rez::sync::conflict {

class StoreFiles : public ConflictFiles {
 public:
  using Changed = std::function<void(const std::string& rel)>;
  explicit StoreFiles(store::StoreHandle& store, Changed changed = {}) : store_(store), changed_(std::move(changed)) {}
  std::optional<std::string> read(std::string_view path) override;
  std::optional<std::string> write(std::string_view path, std::string_view bytes) override;
  std::optional<std::string> remove(std::string_view path) override;
  std::vector<std::string> list() override;

 private:
  store::StoreHandle& store_;
  Changed changed_;
};

}  // namespace rez::sync::conflict
