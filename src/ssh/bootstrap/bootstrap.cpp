/*
 * Builds the install plan for a host, hashes it, judges whether the host fits, and trims command
 * output. The command array from install_commands feeds plan_hash, so a change to the command line
 * or its wording gives a different hash. judge reads the same kind of probe but works apart from
 * the plan. The functions share no state and can be called in any order.
 */
#include "ssh/bootstrap/bootstrap.hpp"

#include <openssl/sha.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::ssh_bootstrap {

json::Array install_commands(const std::optional<std::string>& install_command) {
  // A line of nothing but spaces trims to empty and is treated like no line at all, so it can
  // never become a runnable command.
  const std::string line = install_command ? std::string(text::trim(*install_command)) : std::string();
  json::Object c;
  c.push_back("id", json::Value(std::string("install")));
  if (!line.empty()) {
    c.push_back("title", json::Value(std::string("Install REZ on the host")));
    c.push_back("shell", json::Value(line));
    c.push_back("runnable", json::Value(true));
  } else {
    // The script address ends up in the shell text, so setting REZ_INSTALL_SCRIPT_URL changes the
    // plan's hash too.
    const std::string script = env::given("REZ_INSTALL_SCRIPT_URL").value_or("https://install.rez-zevireru.dev/install.sh");
    c.push_back("title", json::Value(std::string("Install REZ on the host and join it")));
    c.push_back("shell", json::Value("curl -fsSL " + script + " | sh -s -- --join <grant>"));
    c.push_back("runnable", json::Value(false));
    c.push_back("note", json::Value(std::string("Shown, not run: the install script has no --join yet (50.69-T39). Give "
                                                "the line to run as installCommand, or run the install in a terminal "
                                                "tab yourself.")));
  }
  json::Array out;
  out.push_back(json::Value(std::move(c)));
  return out;
}

std::string plan_hash(const std::string& id, const json::Value& probe, const json::Array& commands) {
  json::Object host;
  // A field the probe lacks is written as null, so a missing field and a null one hash alike. The
  // order of the keys is part of the hashed text.
  for (const char* k : {"kernel", "arch", "os", "systemd"}) {
    const json::Value* v = probe.is_object() ? probe.as_object().find(k) : nullptr;
    host.push_back(k, v ? *v : json::Value());
  }
  json::Object o;
  o.push_back("id", json::Value(id));
  o.push_back("host", json::Value(std::move(host)));
  o.push_back("commands", json::Value(commands));
  const std::string text = json::write(json::Value(std::move(o)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: byte 0x0a becomes "0a", so each byte keeps its two digits.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Fit judge(const ssh::Probe& p) {
  Fit f;
  // An absent value compares unequal to a present one, so an unknown kernel, architecture or
  // systemd counts against the host.
  if (p.kernel != std::optional<std::string>("Linux"))
    f.reasons.push_back("the host runs " + p.kernel.value_or("something REZ could not name") + "; REZ hosts are Linux");
  if (p.arch != std::optional<std::string>("x86_64") && p.arch != std::optional<std::string>("aarch64"))
    f.reasons.push_back("the architecture " + p.arch.value_or("?") + " has no REZ build");
  if (p.systemd != std::optional<bool>(true)) f.reasons.push_back("no systemd: REZ's host runs as a systemd service");
  // Unknown disk space gives no reason. The limit is 2048 * 1024 KiB, and the message rounds down:
  // 2097151 KiB fails and reads as 2047 MiB.
  if (p.disk_free_kib && *p.disk_free_kib < 2097152)
    f.reasons.push_back(std::to_string(*p.disk_free_kib / 1024) + " MiB free on / is under the 2048 MiB REZ needs");
  if (p.mem_total_kib && *p.mem_total_kib < 1572864)
    f.warnings.push_back(std::to_string(*p.mem_total_kib / 1024) + " MiB of memory runs REZ but not several agents");
  return f;
}

std::string last_chars(std::string_view bytes, std::size_t chars) {
  // Counting happens after the replacement, so a bad byte counts as the character that stands in
  // for it.
  const std::string t = text::lossy_utf8(bytes);
  const std::size_t n = text::char_count(t);
  if (n <= chars) return t;
  // Skip the first n - chars characters.
  std::size_t skip = n - chars, at = 0;
  while (skip > 0 && at < t.size()) {
    ++at;
    while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
    --skip;
  }
  return t.substr(at);
}

}  // namespace rez::ssh_bootstrap
