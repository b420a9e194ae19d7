#pragma once
// The checks every stored connection passes, in one order; the first that
// fails gives its sentence. The token rule keeps host, user, alias, jump
// texts and forward hosts from ever reading as a program's option.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "ssh/store/record.hpp"

namespace rez::ssh_store {

// Empty, a leading "-", longer than 253 bytes, or a character outside ASCII
// letters, digits, ".", "_", "-" and the label's extras (":" and "%" for
// "host", "$" for "user") is refused with its sentence.
Status token_rule(std::string_view label, std::string_view value);

// user@host:port, "ssh://" dropped; the port only when it is a number.
struct JumpText {
  std::optional<std::string> user;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const JumpText&) const = default;
};
JumpText jump_text(std::string_view text);

// "ssh_" and 12 lowercase hex digits of 6 random bytes.
std::string new_connection_id();
// "fw_" and 8 lowercase hex digits of 4 random bytes.
std::string new_forward_id();

// Whether a jump entry is a saved connection's id: "ssh_" and 12 hex digits.
bool is_connection_id(std::string_view text);

// Every check of a stored connection, in order.
Status check(const Connection& c);

}  // namespace rez::ssh_store
