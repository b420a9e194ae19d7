/*
 * Reduces the address of a git remote to a lower-case "owner/name", or to nothing when the host is
 * not github.com. full_name_from_url trims the address, tries the known schemes, then the scp-like
 * form; both ways check the host first and hand the remaining path to from_path, which validates
 * and joins the two parts. check_full_name is separate: it judges a name that is already in
 * owner/name form and leaves its case alone.
 */
#include "repo/github/full_name.hpp"

#include <algorithm>
#include <cctype>

namespace rez::github {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// "owner/name" from the path after the host.
std::optional<std::string> from_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // "acme/.git" becomes "acme/" here, and its empty name is then refused below.
  if (path.size() > 4 && lower(path.substr(path.size() - 4)) == ".git") path.remove_suffix(4);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto owner = path.substr(0, slash), name = path.substr(slash + 1);
  // A slash is not a name_char, so deeper paths fail here: "acme/site/tree/main" gives the name
  // "site/tree/main".
  if (owner.empty() || name.empty() || name == "." || name == ".." || !std::all_of(owner.begin(), owner.end(), name_char) ||
      !std::all_of(name.begin(), name.end(), name_char))
    return std::nullopt;
  return lower(owner) + "/" + lower(name);
}

bool is_github_host(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    authority = authority.substr(0, colon);
  }
  return lower(authority) == "github.com";
}

}  // namespace

std::optional<std::string> full_name_from_url(std::string_view address) {
  while (!address.empty() && (address.front() == ' ' || address.front() == '\t')) address.remove_prefix(1);
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.remove_suffix(1);
  // A query, fragment or inner blank refuses the whole address instead of being cut off.
  if (address.find_first_of("?# \t") != std::string_view::npos) return std::nullopt;
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git+ssh://"}) {
    // substr stops at the end of a short address, so the comparison simply fails.
    if (lower(address.substr(0, scheme.size())) != scheme) continue;
    const auto rest = address.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !is_github_host(rest.substr(0, slash))) return std::nullopt;
    return from_path(rest.substr(slash));
  }
  if (address.find("://") != std::string_view::npos) return std::nullopt;
  // scp-like: [user@]github.com:owner/name
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (lower(host) != "github.com") return std::nullopt;
  return from_path(address.substr(colon + 1));
}

// The split is at the first slash, so "a/b/c" leaves "b/c" as the second part and fails on its
// slash.
bool check_full_name(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  for (std::string_view part : {s.substr(0, slash), s.substr(slash + 1)}) {
    if (part.empty() || part.find_first_not_of('.') == std::string_view::npos) return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace rez::github
