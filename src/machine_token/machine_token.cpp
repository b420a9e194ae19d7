/*
 * Holds one process-wide token and answers whether a candidate equals it. The environment is
 * consulted anew on each lookup and wins over the value stored under the mutex, so a changed
 * variable takes effect at once. Loading from disk is separate: load_or_create only returns the
 * token, and nothing is installed until a caller hands it to configure.
 */
#include "machine_token/machine_token.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace rez::machine_token {
namespace {

std::mutex g_mu;
std::optional<std::string> g_token;

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

void configure(std::optional<std::string> token) {
  std::lock_guard lk(g_mu);
  g_token = std::move(token);
}

std::optional<std::string> current() {
  if (const char* env = std::getenv("MACHINE_TOKEN"); env && !blank(env)) return std::string(env);
  std::lock_guard lk(g_mu);
  if (g_token && !blank(*g_token)) return g_token;
  return std::nullopt;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal here, yet matches("") stays false because current() drops a blank
  // token.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool matches(std::string_view candidate) {
  auto tok = current();
  return tok && equal_constant_time(*tok, candidate);
}

Result<std::string> load_or_create(const std::filesystem::path& file) {
  std::error_code ec;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // The file ends in a line feed that is not part of the token; without stripping it a reread
      // token would differ from the one first returned.
      std::string t = ss.str();
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      if (!blank(t)) {
        ::chmod(file.c_str(), 0600);
        return t;
      }
    }
  }
  auto dir = file.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("could not create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("the system's random source failed");
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    // High four bits first: 0xaf gives "af", so 32 bytes make 64 characters.
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  auto tmp = file;
  // The process id keeps two processes from writing the same temporary file.
  tmp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not write " + tmp.string() + ": " + std::strerror(errno));
  std::string body = token + "\n";
  // A short write counts as failure, and the data is synced before the rename gives it its final
  // name.
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail("could not write " + file.string() + ": " + why);
  }
  return token;
}

}  // namespace rez::machine_token
