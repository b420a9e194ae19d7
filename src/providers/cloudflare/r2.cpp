/*
 * Moves R2 objects in and out through the client's raw calls and walks a bucket's keys through its
 * JSON calls. Object calls build their address with r2_object_url, then turn a status outside 200
 * to 299 into a refusal, apart from the cases where 404 has its own meaning. A move joins get, put
 * and delete while it holds one of the two transfer places. Those places are a count shared by the
 * whole process, behind one mutex and one condition variable.
 */
#include "providers/cloudflare/r2.hpp"

#include <condition_variable>
#include <mutex>

#include "base/json/parse.hpp"

namespace rez::cloudflare {

namespace {

// Guards g_running, which stays between 0 and kTransfers. The count is read and changed only under
// this lock.
std::mutex g_slots_mu;
std::condition_variable g_slots_cv;
int g_running = 0;
constexpr int kTransfers = 2;

// Cloudflare's refusal of a raw call: its envelope's first error when the
// body is one, else the status.
ErrorAnswer raw_refusal(const RawAnswer& a) {
  // A body that is no JSON becomes a null value, so api_error falls back to the status: an HTML
  // page with status 521 gives code 521.
  auto parsed = json::parse(a.body);
  ApiErrorText why = api_error(parsed ? *parsed : json::Value(), a.status);
  return ErrorAnswer{502, json::Object{{"error", why.message}, {"code", why.code}}};
}

}  // namespace

TransferSlot::TransferSlot() {
  std::unique_lock lk(g_slots_mu);
  // The condition is checked under the lock before and after each wait, so a spurious wake-up
  // cannot let a third transfer in.
  g_slots_cv.wait(lk, [] { return g_running < kTransfers; });
  ++g_running;
}

TransferSlot::~TransferSlot() {
  {
    std::lock_guard lk(g_slots_mu);
    --g_running;
  }
  // One place came free, so one waiter is enough. The lock is already released, so the woken
  // thread need not wait for it here.
  g_slots_cv.notify_one();
}

int TransferSlot::running() {
  std::lock_guard lk(g_slots_mu);
  return g_running;
}

bool visible_header_value(std::string_view v) {
  // Read as unsigned, bytes from 0x80 up compare above 0x7e and are refused; as signed char they
  // could be negative. A line break is refused too, and an empty value passes.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

Result<std::string, ErrorAnswer> r2_object_url(const Client& c, std::string_view bucket, std::string_view key) {
  auto b = segment(bucket, "bucket");
  if (!b) return std::unexpected(std::move(b.error()));
  // The whole key is one segment, so the slash in a/b is sent as %2F and does not split the path.
  auto k = segment(key, "object key");
  if (!k) return std::unexpected(std::move(k.error()));
  return c.account_url() + "/r2/buckets/" + *b + "/objects/" + *k;
}


Result<R2Object, ErrorAnswer> r2_get_object(const Client& c, std::string_view bucket, std::string_view key) {
  auto url = r2_object_url(c, bucket, key);
  if (!url) return std::unexpected(std::move(url.error()));
  auto a = c.raw("GET", *url);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->status == 404) return std::unexpected(json_error(404, "no such object: " + std::string(key)));
  if (a->status < 200 || a->status > 299) return std::unexpected(raw_refusal(*a));
  R2Object o{std::move(a->body), std::nullopt};
  // A content type that fails the check is dropped and the download still succeeds. A move then
  // uploads the object without a type.
  if (a->content_type && visible_header_value(*a->content_type)) o.content_type = *a->content_type;
  return o;
}

Result<void, ErrorAnswer> r2_put_object(const Client& c, std::string_view bucket, std::string_view key,
                                        const std::string& bytes, const std::optional<std::string>& content_type) {
  auto url = r2_object_url(c, bucket, key);
  if (!url) return std::unexpected(std::move(url.error()));
  auto a = c.raw_from("PUT", *url, bytes, content_type);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->status < 200 || a->status > 299) return std::unexpected(raw_refusal(*a));
  return {};
}

Result<void, ErrorAnswer> r2_delete_object(const Client& c, std::string_view bucket, std::string_view key) {
  auto url = r2_object_url(c, bucket, key);
  if (!url) return std::unexpected(std::move(url.error()));
  auto a = c.raw("DELETE", *url);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->status != 404 && (a->status < 200 || a->status > 299)) return std::unexpected(raw_refusal(*a));
  return {};
}

Result<void, ErrorAnswer> r2_move_object(const Client& c, std::string_view bucket, std::string_view from,
                                         std::string_view to) {
  // Held until the function returns. The get and put below take no place of their own, so a move
  // counts once.
  TransferSlot slot;
  auto got = r2_get_object(c, bucket, from);
  if (!got) return std::unexpected(std::move(got.error()));
  // The size is known only after the download. Over the cap nothing has been written yet, and the
  // source stays.
  if (got->bytes.size() > kMaxObjectBytes)
    return std::unexpected(json_error(413, std::string(from) + " is over the 104857600-byte move cap"));
  // A failed put returns before the delete, so the source is not removed without a stored copy.
  if (auto put = r2_put_object(c, bucket, to, got->bytes, got->content_type); !put)
    return std::unexpected(std::move(put.error()));
  return r2_delete_object(c, bucket, from);
}

// Adds to keys, and limit counts what the vector already holds, which lets the recursion share one
// total. Each page gives its own objects first, then its folders in depth, then the next page. On
// failure the keys gathered so far stay in the vector.
Result<void, ErrorAnswer> r2_collect_keys(const Client& c, std::string_view bucket, const std::string& prefix,
                                          std::vector<std::string>& keys, std::size_t limit) {
  auto b = segment(bucket, "bucket");
  if (!b) return std::unexpected(std::move(b.error()));
  std::optional<std::string> cursor;
  while (keys.size() < limit) {
    QueryPairs q{{"delimiter", "/"}, {"per_page", "1000"}};
    if (!prefix.empty()) q.emplace_back("prefix", prefix);
    if (cursor) q.emplace_back("cursor", *cursor);
    auto page = c.call("GET", c.account_url() + "/r2/buckets/" + *b + "/objects", q);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->result.is_array())
      for (const auto& o : page->result.as_array()) {
        const json::Value k = member_or_null(o, "key");
        if (k.is_string()) keys.push_back(k.as_string());
        if (keys.size() >= limit) return {};
      }
    // Cleared on each page, so a page that names no further cursor ends the loop.
    cursor.reset();
    if (page->result_info && page->result_info->is_object()) {
      if (const json::Value* d = page->result_info->find("delimited"); d && d->is_array())
        for (const auto& f : d->as_array()) {
          // A folder equal to the prefix would make the function call itself with the same
          // arguments without end.
          if (!f.is_string() || f.as_string() == prefix) continue;
          if (auto deeper = r2_collect_keys(c, bucket, f.as_string(), keys, limit); !deeper) return deeper;
          if (keys.size() >= limit) return {};
        }
      const json::Value next = member_or_null(*page->result_info, "cursor");
      const json::Value more = member_or_null(*page->result_info, "is_truncated");
      // Only an explicit is_truncated of false stops here; when the flag is missing, a non-empty
      // cursor is followed.
      if (next.is_string() && !next.as_string().empty() && !(more.is_bool() && !more.as_bool())) cursor = next.as_string();
    }
    if (!cursor) break;
  }
  return {};
}

}  // namespace rez::cloudflare
