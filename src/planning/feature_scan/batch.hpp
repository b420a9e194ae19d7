#pragma once
// New feature records that the tree's writers make in batches: each batch
// is one load and one save of the "features" collection, so a scan of
// thousands of nodes does not rewrite the collection once per record.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::features_scan {

class CreateBatch {
 public:
  // made(key, id) for a record made; failed(key, message) for one refused.
  using Made = std::function<void(const std::string& key, const std::string& id)>;
  using Failed = std::function<void(const std::string& key, const std::string& message)>;

  CreateBatch(std::filesystem::path root, std::string_view project_id, Made made, Failed failed)
      : root_(std::move(root)), project_(project_id), made_(std::move(made)), failed_(std::move(failed)) {}

  // request: {title, fields}, made under `key` when the batch is written;
  // derived: the values the system computes for it (its owners), stored in
  // the same write.
  void add(std::string key, json::Object request, json::Object derived = {});
  // The values the system computes for each request (its owners), asked
  // for when its batch is written, once the collection's many-create has
  // checked its requests as far as it can before its lock, so that what
  // they wait on (git's history) is waited for neither while the batch is
  // still being filled nor before those checks; what add was given for a
  // name wins. Asked for on several threads at once for a large batch: it
  // must be safe to call so.
  using Derive = std::function<json::Object(const json::Object& request)>;
  void derive(Derive d) { derive_ = std::move(d); }
  // Whether the record of `key` still waits to be made: a node that names
  // it (as its parent, say) writes the batch first to learn its id.
  bool waits(const std::string& key) const { return keys_.contains(key); }
  // Makes what waits, in the order added.
  void write();

 private:
  std::filesystem::path root_;
  std::string project_;
  Made made_;
  Failed failed_;
  Derive derive_;
  struct Pending {
    std::string key;
    json::Object request, derived;
  };
  std::vector<Pending> pending_;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace rez::features_scan
