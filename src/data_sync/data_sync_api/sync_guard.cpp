/*
 * Decides whether a caller may send a project to a named address, by reducing that address and
 * each known one to the same spelling and comparing the strings. An address that is neither a URL
 * nor host:path leaves the reduction early, with only outer blanks and trailing slashes removed.
 */
#include "data_sync/data_sync_api/sync_guard.hpp"

#include "base/text/text.hpp"

namespace rez::data_sync_api {

namespace {

void drop_trailing_slashes(std::string& s) {
  while (s.ends_with('/')) s.pop_back();
}

// host:path, where the first ':' stands past a drive letter and no '/'
// comes before it.
bool scp_form(std::string_view s) {
  const std::size_t colon = s.find(':');
  // A colon at index 1, as in "C:/work", marks a drive letter, so a one-letter host is read as a
  // local path too.
  if (colon == std::string_view::npos || colon < 2) return false;
  return s.substr(0, colon).find('/') == std::string_view::npos;
}

}  // namespace

std::string normalize_remote(std::string_view address) {
  std::string s(text::trim(address));
  drop_trailing_slashes(s);
  const std::size_t scheme_end = s.find("://");
  const bool url = scheme_end != std::string::npos;
  if (!url && !scp_form(s)) return s;
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  // Removing ".git" can bare another slash: "host:me/.git" becomes "host:me/" and then "host:me".
  drop_trailing_slashes(s);
  if (!url) return s;
  const std::string scheme = text::ascii_lower(std::string_view(s).substr(0, scheme_end));
  const std::string_view rest = std::string_view(s).substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  const std::string host = text::ascii_lower(rest.substr(0, slash));
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::string out = scheme + "://" + host;
  if (!path.empty()) {
    out += '/';
    out += path;
  }
  return out;
}

std::optional<std::string> check_target(std::string_view client, std::string_view requested,
                                        std::span<const std::string> known) {
  if (client == "ui") return std::nullopt;
  const std::string wanted = normalize_remote(requested);
  for (const std::string& k : known)
    if (normalize_remote(k) == wanted) return std::nullopt;
  return std::string(kRemoteChoice);
}

}  // namespace rez::data_sync_api
