/*
 * Finds, makes and compares the local credential, and supplies the random bytes it is made from.
 * Lookups go to the secrets file helper on every call, with nothing kept here, while the terminal
 * credential is the one value held for the life of the process. A start-up calls ensure, which
 * falls from the environment to the file to a newly drawn token, and later checks go through
 * matches.
 */
#include "control/machine_token/machine_token.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::machine_token {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "MACHINE_TOKEN";

}  // namespace

std::filesystem::path secrets_file() { return secrets_json::path(); }

std::optional<std::string> lookup(std::string_view name, const std::filesystem::path& file) {
  return secrets_json::lookup(name, file);
}

std::optional<std::string> current() { return secrets_json::lookup(kName); }

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so two empty values are settled before CRYPTO_memcmp is
  // called.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool matches(std::string_view candidate) {
  auto tok = current();
  return tok && equal_constant_time(*tok, candidate);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (!random::random_bytes({reinterpret_cast<std::uint8_t*>(out.data()), n}))
    throw std::runtime_error("random_bytes: the OS random source failed");
  return out;
}

std::string random_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string raw = random_bytes(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : raw) {
    // The byte 0x3A gives '3' from its high half, then 'a' from its low half.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Ensured> ensure(const std::filesystem::path& file) {
  Ensured out;
  // The file is read before the environment is asked, so a tightened mode is noted even when the
  // environment's token wins.
  auto doc = secrets_json::read(file);
  if (doc && doc->tightened) out.notes.push_back(file.string() + " was readable by others; its mode is now 0600");
  if (auto env = secrets_json::env_value(kName)) {
    out.token = *env;
    return out;
  }
  if (doc) {
    auto it = doc->values.find(std::string(kName));
    // Trimming only decides whether the entry is blank; the token itself keeps its white space.
    if (it != doc->values.end() && !text::trim(it->second).empty()) {
      if (text::trim(it->second).size() != it->second.size())
        out.notes.push_back("the MACHINE_TOKEN in " + file.string() +
                            " has white space around it; it is used as stored, white space included, so a client "
                            "must send it too: remove the white space from the file and start kivd again");
      out.token = it->second;
      return out;
    }
  }
  try {
    out.token = random_hex(32);
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  // The file could not be used, so nothing is written to it: the caller gets the new token
  // together with the reason.
  if (!doc) {
    out.store_error = doc.error().message;
    return out;
  }
  if (auto s = secrets_json::set(kName, out.token, file); !s)
    out.store_error = s.error().message + "; make " + file.parent_path().string() +
                      " yours and writable for you, then start kivd again";
  return out;
}

const std::string& terminal_credential() {
  // Drawn during the first call and shared by later ones. If the draw throws, the static stays
  // uninitialised and the next call tries again.
  static const std::string credential = random_hex(32);
  return credential;
}

}  // namespace rez::machine_token
