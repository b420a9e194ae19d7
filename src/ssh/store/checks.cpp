/*
 * Decides whether a connection record may be stored, and makes the random ids for connections and
 * forwards. check goes through the record in a fixed order and returns the first failure, so a
 * record with several faults gets one sentence. Hosts, users and aliases go through token_rule; a
 * jump entry is either taken as a saved id or split by jump_text, and its parts meet the same
 * rule. The quoting helpers only shape a refused value for its sentence. Nothing here keeps state
 * between calls.
 */
#include "ssh/store/checks.hpp"

#include <sys/random.h>

#include <cstdio>

#include "base/text/text.hpp"

namespace rez::ssh_store {
namespace {

// A character as a quoted literal: 'x', or an escape for one that cannot be shown.
std::string quoted_char(std::string_view value, std::size_t at) {
  // Unsigned, because a plain char may be signed, and a byte from 0x80 up would then compare as
  // negative.
  const unsigned char c = static_cast<unsigned char>(value[at]);
  // token_rule stops at the first refused byte, which for "ж" (D0 B6) is the lead byte D0. The
  // loop adds the bytes of the form 10xxxxxx after it, so the sentence shows the whole letter and
  // not half of it.
  if (c >= 0x80) {
    // The whole UTF-8 sequence, as the person typed it.
    std::size_t n = 1;
    while (at + n < value.size() && (static_cast<unsigned char>(value[at + n]) & 0xC0) == 0x80) ++n;
    return "'" + std::string(value.substr(at, n)) + "'";
  }
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", c);
    return buf;
  }
  return std::string("'") + static_cast<char>(c) + "'";
}

// A text in double quotes with the usual escapes.
std::string quoted_text(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    // Bytes from 0x80 up fall through to the last branch unchanged, which keeps UTF-8 text
    // readable. Control characters become escapes, so the sentence stays on one line.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

bool control_free_chars(std::string_view s) {
  // Code points below 32 and 127 to 159.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return false;
    // In UTF-8 the code points 128 to 159 are C2 followed by 80 to 9F, so two bytes settle it
    // without decoding. "a", C2 85, "b" is refused; a no-break space (C2 A0) passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

Status jump_entry(const Connection& c, const std::string& entry) {
  // Comes before the id test, which would accept the connection's own id. A record without an id
  // skips this, so an empty entry is refused further down as an empty host.
  if (entry == c.id && !c.id.empty()) return fail("a connection cannot jump through itself");
  // Only the form of the id is judged. Whether such a connection exists is not looked up here.
  if (is_connection_id(entry)) return {};
  const JumpText j = jump_text(entry);
  if (j.user)
    if (auto u = token_rule("user", *j.user); !u) return u;
  // The port is judged before the host, so "-J:0" is refused for its port. This sentence and the
  // host's name the entry; the user's is passed on as token_rule wrote it.
  if (j.port && *j.port == 0) return fail("jump " + quoted_text(entry) + ": port 0");
  if (auto h = token_rule("host", j.host); !h) return fail("jump " + quoted_text(entry) + ": " + h.error().message);
  return {};
}

}  // namespace

Status token_rule(std::string_view label, std::string_view value) {
  const std::string l(label);
  // Must come first: the next line reads value[0].
  if (value.empty()) return fail(l + " is empty");
  // Goes before the length and the characters, so "-o x" is refused for its dash and not for its
  // blank. A dash further in, as in "web-1", is fine.
  if (value[0] == '-') return fail(l + " " + quoted_text(value) + " starts with '-': it would be read as an option");
  if (value.size() >= 254) return fail(l + " is longer than 253 characters");
  // ":" and "%" let an IPv6 address with a zone through, such as fe80::1%eth0. Any label other
  // than "host" and "user" gets no extras.
  const std::string_view extra = label == "host" ? ":%" : label == "user" ? "$" : "";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || extra.find(c) != std::string_view::npos;
    if (!ok)
      return fail(l + " " + quoted_text(value) + " has " + quoted_char(value, i) +
                  " in it, which a host name, user or alias does not");
  }
  return {};
}

namespace {
// Appends two hex digits per random byte to the prefix passed in as id. bytes_wanted must not
// exceed 16, the size of the buffer; the callers ask for 6 and 4.
std::string random_id(std::string id, std::size_t bytes_wanted) {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < bytes_wanted) {
    // getrandom may give fewer bytes than asked, or -1 when a signal interrupts it. Only a
    // positive count moves got on, and the next call asks for the rest.
    const ssize_t n = ::getrandom(bytes + got, bytes_wanted - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes_wanted; ++i) {
    // The high half comes first: the byte 0xA7 becomes "a7".
    id += hex[bytes[i] >> 4];
    id += hex[bytes[i] & 15];
  }
  return id;
}
}  // namespace

// 6 bytes give 12 digits, with the prefix 16 characters: the length is_connection_id demands, so
// the two must change together.
std::string new_connection_id() { return random_id("ssh_", 6); }
std::string new_forward_id() { return random_id("fw_", 4); }

// Capital hex digits count as well, although new ids have only lowercase ones.
bool is_connection_id(std::string_view text) {
  if (text.size() != 16 || !text.starts_with("ssh_")) return false;
  for (char c : text.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

JumpText jump_text(std::string_view text) {
  JumpText j;
  if (text.starts_with("ssh://")) text.remove_prefix(6);
  // Splits at the last "@", so "a@b@host" has the user "a@b". "@host" gives an empty user rather
  // than none, which jump_entry then refuses.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    j.user = std::string(text.substr(0, at));
    text = text.substr(at + 1);
  }
  const auto colon = text.rfind(':');
  // A port is looked for only when the text has a single colon. In "fe80::1" the part before the
  // last colon still holds one, so the address stays whole.
  if (colon != std::string_view::npos && text.substr(0, colon).find(':') == std::string_view::npos) {
    std::string_view p = text.substr(colon + 1);
    if (p.starts_with("+")) p.remove_prefix(1);
    // Five digits are enough for 65535 and cannot overflow n. In a longer run n may wrap, but
    // digits is false by then and n goes unused.
    bool digits = !p.empty() && p.size() <= 5;
    unsigned n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') digits = false;
      else n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // "host:99999" fails here and stays whole as the host. Port 0 passes and is left for
    // jump_entry to refuse.
    if (digits && n <= 65535) {
      j.host = std::string(text.substr(0, colon));
      j.port = static_cast<std::uint16_t>(n);
      return j;
    }
  }
  j.host = std::string(text);
  return j;
}

Status check(const Connection& c) {
  // Only this view is trimmed, not the record. A name of blanks alone counts 0 characters and is
  // refused.
  const std::string_view name = text::trim(c.name);
  const std::size_t chars = text::char_count(name);
  if (chars < 1 || chars > 80 || !control_free_chars(name))
    return fail("a name is 1 to 80 characters with no control characters");
  // Without an alias both host and user are required. With one they may be empty, but what is
  // there must still pass. An alias that is set but empty counts as an alias and fails its own
  // rule.
  if (!c.alias) {
    if (c.host.empty()) return fail("a connection needs a host (or an alias of the ssh_config)");
    if (auto h = token_rule("host", c.host); !h) return h;
    if (c.user.empty()) return fail("a connection needs a user (or an alias of the ssh_config that names one)");
    if (auto u = token_rule("user", c.user); !u) return u;
  } else {
    if (auto a = token_rule("alias", *c.alias); !a) return a;
    if (!c.host.empty())
      if (auto h = token_rule("host", c.host); !h) return h;
    if (!c.user.empty())
      if (auto u = token_rule("user", c.user); !u) return u;
  }
  if (c.port && *c.port == 0) return fail("port 0");
  if (c.jumps.size() > 4) return fail("at most 4 jump hosts");
  for (const auto& j : c.jumps)
    if (auto s = jump_entry(c, j); !s) return s;
  // Applies whenever a path is set, whatever the sign-in. A leading "-" could be read as an
  // option, and a NUL would end the path early as a C string.
  if (c.key_path && (c.key_path->empty() || c.key_path->find('\0') != std::string::npos || c.key_path->starts_with("-")))
    return fail("keyPath is a file path");
  if (c.auth == AuthMethod::Key && !c.key_path)
    return fail("sign-in by key needs keyPath (a private key file, which stays where it is)");
  if (c.tags.size() > 20) return fail("tags: at most 20, each 1 to 40 characters");
  for (const auto& t : c.tags) {
    // Tags are counted as they stand, without the trimming a name gets, so a single blank is a
    // valid tag.
    const std::size_t n = text::char_count(t);
    if (n < 1 || n > 40 || !control_free_chars(t)) return fail("tags: at most 20, each 1 to 40 characters");
  }
  // Counted in characters, not bytes. Control characters are not refused here, so notes may have
  // line breaks.
  if (text::char_count(c.notes) > 4000) return fail("notes: at most 4000 characters");
  if (c.monitor_secs && *c.monitor_secs < 30) return fail("monitorSecs is at least 30");
  for (const auto& f : c.forwards) {
    // Starts false for an empty id, which the loop alone would let pass. "_" is allowed, so the
    // ids of new_forward_id fit.
    bool id_ok = !f.id.empty();
    for (char ch : f.id)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) id_ok = false;
    if (!id_ok) return fail("a forward's id is letters, digits and _");
    if (auto h = token_rule("host", f.target_host); !h) return fail("forward target: " + h.error().message);
    // Only the target's port is tested for 0; the listening side has just its host checked.
    if (f.target_port == 0) return fail("forward target: port 0");
    if (auto h = token_rule("host", f.listen_host); !h) return fail("forward listen address: " + h.error().message);
  }
  return {};
}

}  // namespace rez::ssh_store
