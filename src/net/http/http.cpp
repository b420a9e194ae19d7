#include "net/http/http.hpp"

#include "base/text/form.hpp"

namespace rez::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string percent_decode(std::string_view s) { return text::percent_decode(s); }

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& kv : items_)
    if (iequals(kv.first, name)) return std::string_view(kv.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& kv : items_)
    if (iequals(kv.first, name)) out.emplace_back(kv.second);
  return out;
}

Response Response::text(StatusCode status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  std::string scratch;
  text::for_each_form_field(query, [&](const text::FormField& f) {
    text::form_decode_into(f.name, scratch);
    if (scratch != name) return true;
    found = text::form_decode(f.value);
    return false;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  return text::form_fields(query);
}

Response Response::json_text(StatusCode status, std::string json_body) {
  return text(status, std::move(json_body), "application/json");
}

Response Response::empty(StatusCode status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace rez::http
