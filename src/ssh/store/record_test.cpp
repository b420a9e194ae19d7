// The connection records as JSON: what reads, with which defaults, and the
// reader's own sentences for what does not.
#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "ssh/store/record.hpp"

namespace rez::ssh_store {
namespace {

// The record read back as compact JSON, or "error: " and the reader's message.
template <class T>
std::string echo(std::string_view text) {
  // Cuts the message at " at line ", so the cases need not state a position. When that text is
  // absent, find gives npos and substr keeps the whole message.
  auto r = json::read<T>(text);
  if (!r) return "error: " + r.error().message.substr(0, r.error().message.find(" at line "));
  return json::to_json(*r);
}

// Checks the defaults from a connection with only a name, then the refusals, then the largest
// numbers that still read.
TEST(SshRecords, ConnectionsReadWithTheirDefaultsAndSayWhatIsWrong) {
  const std::string bare = echo<Connection>(R"({"name":"box"})");
  EXPECT_EQ(bare,
            R"({"id":"","name":"box","host":"","port":null,"user":"","alias":null,"jumps":[],"auth":"agent",)"
            R"("keyPath":null,"secrets":{"password":false,"passphrase":false},"tags":[],"projects":[],"notes":"",)"
            R"("agentAccess":false,"monitor":false,"monitorSecs":null,"forwards":[],"health":null,"pendingKey":null,)"
            R"("createdAt":0,"updatedAt":0,"version":0})");
  struct Case {
    std::string text, want;  // want: the record's JSON when it starts with "{"
  };
  // The first three cases must give the same JSON as the bare connection: an array with only id
  // and name, unknown keys, and optionals given as null. The refusals take the limits of each
  // type, such as 65536, one past the largest u16, and -1 for unsigned members. A null auth is
  // refused too, since auth is not optional.
  const std::vector<Case> cases = {
      {R"(["","box"])", bare},
      {R"({"name":"box","label":"root@h","live":{"status":"idle"}})", bare},
      {R"({"name":"box","port":null,"health":null,"pendingKey":null})", bare},
      {"[]", "error: invalid length 1, expected struct Connection with 22 elements"},
      {R"(["x"])", "error: invalid length 1, expected struct Connection with 22 elements"},
      {R"({"host":"h","user":"u"})", "error: missing field `name`"},
      {R"({"name":"b","port":65536})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"name":"b","port":-1})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"name":"b","auth":"Password"})",
       "error: unknown variant `Password`, expected one of `agent`, `key`, `password`"},
      {R"({"name":"b","auth":null})", "error: expected value"},
      {R"({"name":"b","monitorSecs":-5})", "error: invalid value: integer `-5`, expected u64"},
      {R"({"name":"b","forwards":[{"id":"f","kind":"both","targetHost":"db","targetPort":1}]})",
       "error: unknown variant `both`, expected `local` or `remote`"},
  };
  for (const auto& c : cases) EXPECT_EQ(echo<Connection>(c.text), c.want) << c.text;

  // An auth word may also come as an object with the word as its key and null as its value. 65535
  // and 18446744073709551615 are the largest u16 and u64, so both must come through without loss.
  auto keyed = json::read<Connection>(R"({"name":"b","auth":{"key":null},"port":65535,"monitorSecs":18446744073709551615})");
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(keyed->auth, AuthMethod::Key);
  EXPECT_EQ(keyed->port, 65535);
  EXPECT_EQ(keyed->monitor_secs, 18446744073709551615ull);
  auto forward = json::read<Connection>(R"({"name":"b","forwards":[{"id":"f1","kind":"local","targetHost":"db","targetPort":5432}]})");
  ASSERT_TRUE(forward) << forward.error().message;
  // Four keys went in and eight come out: the defaults are written in full, in the order of the
  // record.
  EXPECT_EQ(json::to_json(forward->forwards.at(0)),
            R"({"id":"f1","kind":"local","listenHost":"127.0.0.1","listenPort":0,"targetHost":"db","targetPort":5432,"auto":true,"note":""})");
}

// A file gives all its connections or an error, with nothing in between.
TEST(SshRecords, TheFileReadsWholeOrNotAtAll) {
  // An empty array reads as a File with both members defaulted, just like an empty object. In the
  // last case the first connection is good, yet the second has no name and the whole read fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", R"({"version":0,"connections":[]})"},
      {"[]", R"({"version":0,"connections":[]})"},
      {R"({"version":4294967295})", R"({"version":4294967295,"connections":[]})"},
      {R"({"version":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"connections":[{"name":"a"},{"host":"b"}]})", "error: missing field `name`"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(echo<File>(text), want) << text;
  // Only the "error: " prefix is compared, because the wording after it is not fixed here.
  for (const char* refused : {R"({"connections":null})", R"({"version":1.5})"})
    EXPECT_EQ(echo<File>(refused).rfind("error: ", 0), 0u) << refused;
  // Nine elements stop after lastSeen, leaving out probe, needs and keyState. Those have no
  // default, so the array is refused and the connection around it with it.
  const std::string health9 = R"({"name":"b","health":[1,true,"ok",null,null,null,null,null,null]})";
  EXPECT_EQ(echo<Connection>(health9), "error: invalid length 9, expected struct Health with 12 elements");
}

}  // namespace
}  // namespace rez::ssh_store
