#include "bridge/remote/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/filesys/leftovers.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/daemon/daemon.hpp"
#include "base/paths/paths.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::remote {

namespace fs = std::filesystem;

namespace {
std::mutex& settings_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

RemoteFile fresh(std::string host_id) {
  RemoteFile f;
  f.host_id = std::move(host_id);
  f.host_name = machine_host_name();
  return f;
}

const std::string& fallback_host_id() {
  static const std::string id = new_host_id();
  return id;
}
}  // namespace

fs::path settings_path() { return paths::rez_config_dir() / "remote.json"; }

std::string new_host_id() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id;
  for (unsigned char b : machine_token::random_bytes(8)) id.push_back(kAlphabet[b & 31]);
  return id;
}

std::string machine_host_name() {
  {
    std::ifstream in("/etc/hostname");
    if (in) {
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      s = trimmed(s);
      if (!s.empty()) return s;
    }
  }
  if (const auto h = env::raw("HOSTNAME")) {
    std::string s = trimmed(*h);
    if (!s.empty()) return s;
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string s = trimmed(buf);
    if (!s.empty()) return s;
  }
  return "rez-host";
}

json::Value to_json(const RemoteFile& f) {
  json::Object o;
  o.push_back("hostId", f.host_id);
  o.push_back("hostName", f.host_name);
  o.push_back("ownerSub", f.owner_sub ? json::Value(*f.owner_sub) : json::Value(nullptr));
  json::Object s;
  s.push_back("enabled", f.serve.enabled);
  s.push_back("port", static_cast<unsigned>(f.serve.port));
  s.push_back("bind", f.serve.bind);
  s.push_back("advertise", f.serve.advertise ? json::Value(*f.serve.advertise) : json::Value(nullptr));
  o.push_back("serve", std::move(s));
  o.push_back("grants", f.grants);
  o.push_back("hosts", f.hosts);
  return json::Value(std::move(o));
}

Result<RemoteFile, std::string> from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(std::string("remote.json does not hold an object"));
  RemoteFile f;
  auto text = [&](const char* key, std::string& out) -> bool {
    const auto* x = v.find(key);
    if (!x || !x->is_string()) return false;
    out = x->as_string();
    return true;
  };
  if (!text("hostId", f.host_id)) return std::unexpected(std::string("missing field `hostId`"));
  if (!text("hostName", f.host_name)) return std::unexpected(std::string("missing field `hostName`"));
  if (const auto* o = v.find("ownerSub"); o && !o->is_null()) {
    if (!o->is_string()) return std::unexpected(std::string("ownerSub is not a text"));
    f.owner_sub = o->as_string();
  }
  if (const auto* s = v.find("serve"); s && !s->is_null()) {
    if (!s->is_object()) return std::unexpected(std::string("serve is not an object"));
    if (const auto* e = s->find("enabled")) {
      if (!e->is_bool()) return std::unexpected(std::string("serve.enabled is not a boolean"));
      f.serve.enabled = e->as_bool();
    }
    if (const auto* p = s->find("port")) {
      if (p->kind() != json::Kind::Uint || p->as_uint() > 65535)
        return std::unexpected(std::string("serve.port is not a port"));
      f.serve.port = static_cast<std::uint16_t>(p->as_uint());
    }
    if (const auto* b = s->find("bind")) {
      if (!b->is_string()) return std::unexpected(std::string("serve.bind is not a text"));
      f.serve.bind = b->as_string();
    }
    if (const auto* a = s->find("advertise"); a && !a->is_null()) {
      if (!a->is_string()) return std::unexpected(std::string("serve.advertise is not a text"));
      f.serve.advertise = a->as_string();
    }
  }
  for (auto [key, out] : {std::pair{"grants", &f.grants}, std::pair{"hosts", &f.hosts}}) {
    if (const auto* x = v.find(key); x && !x->is_null()) {
      if (!x->is_array()) return std::unexpected(std::string(key) + " is not a list");
      *out = x->as_array();
    }
  }
  return f;
}

ReadOutcome read_settings_file() {
  ReadOutcome out;
  fs::path p = settings_path();
  auto read = paths::read_private_file(p);
  if (!read) {
    out.kind = ReadOutcome::Kind::Refused;
    out.error = read.error().message;
    return out;
  }
  if (!read->bytes) return out;
  out.tightened = read->tightened;
  const std::string& text = *read->bytes;
  auto v = json::parse(text);
  if (!v) {
    out.kind = ReadOutcome::Kind::Damaged;
    out.error = v.error().text();
    return out;
  }
  auto f = from_json(*v);
  if (!f) {
    out.kind = ReadOutcome::Kind::Damaged;
    out.error = f.error();
    return out;
  }
  out.kind = ReadOutcome::Kind::Ok;
  out.file = std::move(*f);
  return out;
}

Status write_settings_file(const RemoteFile& f) {
  fs::path p = settings_path();
  if (!p.has_parent_path()) return fail(p.string() + " has no folder");
  fs::path dir = p.parent_path();
  if (auto ec = paths::create_private_dirs(dir)) return fail("create " + dir.string() + ": " + ec.message());
  std::string text = json::write_pretty(to_json(f));
  const fs::path tmp = filesys::staging_sibling(p);
  if (auto w = paths::replace_via(tmp, p, text, 0600); !w) {
    const std::string e = std::strerror(w.error().error);
    switch (w.error().step) {
      case paths::ReplaceError::Step::Open: return fail("open " + tmp.string() + ": " + e);
      case paths::ReplaceError::Step::Write: return fail(e);
      case paths::ReplaceError::Step::Replace: return fail("replace " + p.string() + ": " + e);
    }
  }
  return {};
}

RemoteFile load_settings() {
  std::lock_guard lk(settings_lock());
  auto r = read_settings_file();
  if (r.tightened) {
    std::fprintf(stderr, "[remote] %s was readable by others; its mode is now 0600\n", settings_path().c_str());
    std::fflush(stderr);
  }
  switch (r.kind) {
    case ReadOutcome::Kind::Ok: return std::move(r.file);
    case ReadOutcome::Kind::Missing: {
      RemoteFile f = fresh(new_host_id());
      if (auto w = write_settings_file(f); !w) {
        std::fprintf(stderr, "[remote] could not write remote.json: %s\n", w.error().message.c_str());
        std::fflush(stderr);
      }
      return f;
    }
    case ReadOutcome::Kind::Refused:
      std::fprintf(stderr, "[remote] %s; remote access is off\n", r.error.c_str());
      std::fflush(stderr);
      return fresh(fallback_host_id());
    case ReadOutcome::Kind::Damaged:
      // Never replaced by defaults: that would lose the grants and the
      // host id. Remote access stays off until the file is mended.
      std::fprintf(stderr, "[remote] remote.json cannot be read (%s); it is left as it is and remote access is off\n",
                   r.error.c_str());
      std::fflush(stderr);
      return fresh(fallback_host_id());
  }
  return fresh(fallback_host_id());
}

std::uint16_t serve_port(const ServeSettings& s) {
  return env::port("REZ_REMOTE_PORT").value_or(s.port);
}

}  // namespace rez::remote
