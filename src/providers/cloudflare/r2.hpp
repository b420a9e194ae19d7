#pragma once
// R2 objects through the account API: one object's address (bucket and key
// one encoded segment each), its download, upload, delete and move, and the
// walk of a folder's keys. Objects are held whole in memory, so at most two
// transfers (downloads, uploads, moves) run at once; the rest wait.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "providers/cloudflare/client.hpp"

namespace rez::cloudflare {

inline constexpr std::size_t kMaxObjectBytes = 104857600;

Result<std::string, ErrorAnswer> r2_object_url(const Client& c, std::string_view bucket, std::string_view key);

struct R2Object {
  std::string bytes;
  std::optional<std::string> content_type;  // only a visible-ASCII one
};
// 404 "no such object: <key>".
Result<R2Object, ErrorAnswer> r2_get_object(const Client& c, std::string_view bucket, std::string_view key);
// The bytes are sent from where they lie, never copied.
Result<void, ErrorAnswer> r2_put_object(const Client& c, std::string_view bucket, std::string_view key,
                                        const std::string& bytes, const std::optional<std::string>& content_type);
// A missing object counts as deleted.
Result<void, ErrorAnswer> r2_delete_object(const Client& c, std::string_view bucket, std::string_view key);
// Get, size check (413 over the cap), put, then delete the source.
Result<void, ErrorAnswer> r2_move_object(const Client& c, std::string_view bucket, std::string_view from,
                                         std::string_view to);
// Every key under the prefix at any depth, until `limit` keys.
Result<void, ErrorAnswer> r2_collect_keys(const Client& c, std::string_view bucket, const std::string& prefix,
                                          std::vector<std::string>& keys, std::size_t limit);
inline Result<void, ErrorAnswer> r2_list_keys(const Client& c, std::string_view bucket, const std::string& prefix,
                                              std::vector<std::string>& keys, std::size_t limit) {
  return r2_collect_keys(c, bucket, prefix, keys, limit);
}
// Whether a header value is visible ASCII or tabs only.
bool visible_header_value(std::string_view v);

// One of the two transfer places, held while it lives.
class TransferSlot {
 public:
  TransferSlot();
  ~TransferSlot();
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  // How many transfers run now (for tests).
  static int running();
};

}  // namespace rez::cloudflare
