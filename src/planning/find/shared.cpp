/*
 * Lenient lookups that answer with a fallback instead of failing, and a writer of error entries
 * for the service log.
 */
#include "planning/find/shared.hpp"

#include "service/logs/logs.hpp"

namespace rez::find {

// The view points into `v`, so it must not outlive it.
std::string_view str_or_empty(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  const std::string* s = m ? m->get_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

std::string get_or_key(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() ? it->second : key;
}

// A missing detail is passed on as an empty optional.
void log_error(std::string_view source, std::string_view message, std::optional<json::Value> detail) {
  logs::More more;
  more.detail = std::move(detail);
  logs::write_entry(logs::Level::Error, logs::kServiceSource, source, message, std::move(more));
}

}  // namespace rez::find
