/*
 * Makes each change to the serve settings, the owner, the known hosts and the grants as one
 * edit_settings call, whose callback alters the record in memory. An error from the callback, such
 * as an unknown id, leaves the file unwritten. The callbacks run under the settings lock, so they
 * must not call back into anything that loads or edits the settings.
 */
#include "bridge/remote/store.hpp"

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "bridge/remote/tokens.hpp"

namespace rez::remote {

const json::Record<ServePatch>& ServePatch::json_record() {
  static const auto r = json::record<ServePatch>(
      "ServePatch", json::field("enabled", &ServePatch::enabled), json::field("port", &ServePatch::port),
      json::field("bind", &ServePatch::bind), json::field("advertise", &ServePatch::advertise),
      json::field("hostName", &ServePatch::hostName));
  return r;
}

std::uint64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time; 0
  // stands in for it.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is C3
// A9, and only C3 counts, giving 1. The text is not checked for being valid UTF-8.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {
std::string store_trimmed(std::string_view s) { return std::string(text::trim(s)); }
}  // namespace

// Looks only at the members the patch carries and changes nothing. apply_serve_patch does not
// repeat these checks, so this has to run first.
Result<void> check_serve_patch(const ServePatch& p) {
  if (p.port && *p.port == 0) return std::unexpected(std::string("port must be 1–65535"));
  if (p.bind) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(*p.bind, ec);
    if (ec) return std::unexpected("bind address '" + *p.bind + "' is not an IP");
  }
  if (p.hostName) {
    // Measured after trimming, because the trimmed name is what gets stored; a name of spaces
    // alone counts 0 and is refused.
    const std::size_t n = char_count(store_trimmed(*p.hostName));
    if (n < 1 || n > 64) return std::unexpected(std::string("hostName must be 1–64 characters"));
  }
  return {};
}

Result<RemoteFile> apply_serve_patch(const ServePatch& p) {
  return edit_settings([&](RemoteFile& f) -> Result<void> {
    if (p.enabled) f.serve.enabled = *p.enabled;
    if (p.port) f.serve.port = *p.port;
    if (p.bind) f.serve.bind = *p.bind;
    // advertise has three states: left out keeps the stored value, clear removes it, and a set
    // text replaces it. A set text that is blank after trimming removes it too.
    if (p.advertise.is_clear()) f.serve.advertise.reset();
    if (p.advertise.is_set()) {
      std::string a = store_trimmed(p.advertise.value());
      if (a.empty())
        f.serve.advertise.reset();
      else
        f.serve.advertise = std::move(a);
    }
    if (p.hostName) f.host_name = store_trimmed(*p.hostName);
    return {};
  });
}

// Changes the stored flag alone; a listener that is running is not stopped here.
Result<void> disable_serving() {
  auto r = edit_settings([](RemoteFile& f) -> Result<void> {
    f.serve.enabled = false;
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> store_owner_sub(const std::optional<std::string>& sub) {
  auto r = edit_settings([&](RemoteFile& f) -> Result<void> {
    f.owner_sub = sub;
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<KnownHost> add_host(const std::string& id, const std::string& name, const std::string& url,
                                        HostAuth auth) {
  KnownHost h;
  h.id = id;
  h.name = store_trimmed(name);
  h.url = url;
  h.auth = std::move(auth);
  h.added_at = h.last_seen_at = now_secs();
  auto r = edit_settings([&](RemoteFile& f) -> Result<void> {
    // An entry with the same id is replaced, not doubled: the new one goes to the end of the list
    // with a new added time.
    std::erase_if(f.hosts, [&](const KnownHost& k) { return k.id == id; });
    f.hosts.push_back(h);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return h;
}

Result<KnownHost> update_host(const std::string& id, const std::optional<std::string>& name,
                                           const std::optional<std::string>& url) {
  KnownHost out;
  auto r = edit_settings([&](RemoteFile& f) -> Result<void> {
    auto it = std::find_if(f.hosts.begin(), f.hosts.end(), [&](const KnownHost& k) { return k.id == id; });
    if (it == f.hosts.end()) return std::unexpected("no such host: " + id);
    if (name) {
      std::string n = store_trimmed(*name);
      // A blank name keeps the old one, so a host does not lose its name through an update.
      if (!n.empty()) it->name = std::move(n);
    }
    if (url) {
      // Trailing slashes are dropped one by one, so "host/x//" is stored as "host/x".
      std::string u = store_trimmed(*url);
      while (u.ends_with('/')) u.pop_back();
      it->url = std::move(u);
    }
    // Copied out because the iterator points into edit_settings' own record, which is gone once
    // the call returns. The copy is handed on only if the write succeeded.
    out = *it;
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<void> remove_host(const std::string& id) {
  auto r = edit_settings([&](RemoteFile& f) -> Result<void> {
    if (std::erase_if(f.hosts, [&](const KnownHost& k) { return k.id == id; }) == 0)
      return std::unexpected("no such host: " + id);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<Grant> store_grant(const std::string& host_id, const std::string& name, const std::string& token,
                                       std::optional<std::string> sealed, std::optional<std::vector<std::string>> reach) {
  Grant g;
  g.id = "g_" + machine_token::random_hex(6);
  g.name = store_trimmed(name);
  g.token_hash = sha256_hex(token);
  g.created_at = now_secs();
  g.token_sealed = std::move(sealed);
  g.reach = std::move(reach);
  auto r = edit_settings([&](RemoteFile& f) -> Result<void> {
    // The caller names the host id it made the grant for. If the file holds another by now, the
    // grant is refused and nothing is written.
    if (f.host_id != host_id) return std::unexpected(std::string("the host id changed while the grant was made"));
    f.grants.push_back(g);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return g;
}

// A failure is logged and not returned, so noting a use cannot fail the caller. Each call reads
// and rewrites the whole file.
void touch_grant(const std::string& id) {
  auto r = edit_settings([&](RemoteFile& f) -> Result<void> {
    for (auto& g : f.grants)
      if (g.id == id) {
        g.last_seen_at = now_secs();
        break;
      }
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "[remote] could not note a grant's use: %s\n", r.error().message.c_str());
    std::fflush(stderr);
  }
}

Result<void> revoke_grant(const std::string& id) {
  auto r = edit_settings([&](RemoteFile& f) -> Result<void> {
    auto it = std::find_if(f.grants.begin(), f.grants.end(), [&](const Grant& g) { return g.id == id; });
    if (it == f.grants.end()) return std::unexpected("no such grant: " + id);
    // Revoking again keeps the first time. The grant stays in the list, marked as revoked, while
    // its sealed token goes, so its link can no longer be shown.
    if (!it->revoked_at) it->revoked_at = now_secs();
    it->token_sealed.reset();
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace rez::remote

REZ_JSON_RECORD(rez::remote::ServePatch);
