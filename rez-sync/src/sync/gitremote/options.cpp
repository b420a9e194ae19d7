/*
 * Maps the ssh options of a git target to and from JSON, with a word for each host-key policy and
 * a key for each option.
 */
#include "sync/gitremote/options.hpp"

#include "base/json/record.hpp"

namespace rez::sync::gitremote {

const json::Words<HostKeys>& json_words(HostKeys) {
  static const json::Words<HostKeys> w{{"accept-new", HostKeys::AcceptNew}, {"strict", HostKeys::Strict}};
  return w;
}

const json::Record<SshOptions>& SshOptions::json_record() {
  // Built on the first call and shared by later ones.
  static const auto r = json::record<SshOptions>(
      "SshOptions", json::field("identityFile", &SshOptions::identityFile).defaulted(),
      json::field("port", &SshOptions::port).defaulted(),
      json::field("knownHostsFile", &SshOptions::knownHostsFile).defaulted(),
      json::field("hostKeys", &SshOptions::hostKeys).defaulted());
  return r;
}

}  // namespace rez::sync::gitremote

REZ_JSON_RECORD(rez::sync::gitremote::SshOptions);
