#include "project/stack_sets/secrets.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/text.hpp"

namespace rez::stack_sets {

namespace {

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string_view label;
};

// Built once; the order is the order findings are tested in.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = [] {
    constexpr std::pair<std::string_view, std::string_view> kTable[] = {
        {R"([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]+:[^/\s@]+@)", "a URL with a user and a password in it"},
        {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)", "a private key"},
        {R"(\b(sk-[A-Za-z0-9_-]{20,}|(sk|pk|rk)_(live|test)_[A-Za-z0-9]{10,}))", "an API key"},
        {R"(\b(gh[pous]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{20,}))", "a GitHub token"},
        {R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", "a Slack token"},
        {R"(\bAKIA[0-9A-Z]{16}\b|\bAIza[0-9A-Za-z_-]{30,})", "a cloud access key"},
        {R"(\b(sbp_[0-9a-f]{30,}|sb_(secret|publishable)_[A-Za-z0-9_-]{10,}))", "a Supabase key"},
        {R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{5,})",
         "a JSON Web Token (a Supabase or Convex key is one)"},
        {R"(\b[a-z0-9-]+\.supabase\.(co|in|net)\b|supabase\.com/dashboard/project/)", "a Supabase project reference"},
        {R"(\b[a-z0-9-]+\.convex\.(cloud|site)\b)", "a Convex deployment URL"},
    };
    std::vector<Pattern> out;
    for (const auto& [re, label] : kTable) {
      RE2::Options o;
      o.set_log_errors(false);
      out.push_back({std::make_unique<RE2>(re2::StringPiece(re.data(), re.size()), o), label});
    }
    return out;
  }();
  return all;
}

constexpr std::array<std::string_view, 15> kSecretNames = {
    "token",      "apikey",      "secret",      "passwd",         "anonkey",
    "password",   "adminkey",    "secretkey",   "deploykey",      "privatekey",
    "projectref", "accesstoken", "servicerole", "servicerolekey", "instancesecret"};

std::string reduced(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> secret_detectors() {
  std::vector<std::string_view> out;
  for (const auto& p : patterns()) out.push_back(p.label);
  return out;
}

std::optional<std::string_view> secret_label(std::string_view text) {
  for (const auto& p : patterns())
    if (p.re->ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p.re)) return p.label;
  return std::nullopt;
}

std::optional<std::string> find_secret(const json::Value& value, std::string_view path) {
  if (value.is_string()) {
    if (auto label = secret_label(value.as_string())) return std::string(path) + ": looks like " + std::string(*label);
    return std::nullopt;
  }
  if (value.is_array()) {
    const auto& a = value.as_array();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto f = find_secret(a[i], std::string(path) + "[" + std::to_string(i) + "]")) return f;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [key, child] : value.as_object()) {
      const std::string at = path.empty() ? key : std::string(path) + "." + key;
      const std::string r = reduced(key);
      if (child.is_string() && !text::trim(child.as_string()).empty() &&
          std::ranges::find(kSecretNames, std::string_view(r)) != kSecretNames.end())
        return at + ": a key, a secret or a project reference has no place here (only environment names do)";
      if (auto f = find_secret(child, at)) return f;
    }
  }
  return std::nullopt;
}

}  // namespace rez::stack_sets
