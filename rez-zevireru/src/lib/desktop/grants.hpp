#pragma once
// The window shell's operations the page may call: a fixed grant set (the
// permitted operations, each keyed "component:operation" with its grants,
// and the component-wide scopes) and the authority that checks each call.
// Nothing widens or narrows it at run time. The program's own IPC commands
// are not in it and are not checked by it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rez::desktop {

// One grant: the web-view label pattern (a glob, compared with the calling
// web view's label; no window pattern), the program's own origin only, no
// per-operation scope.
struct Grant {
  std::string webview_pattern;
  bool local_origin_only = true;
};

struct Permitted {
  std::string key;  // "component:operation"
  std::vector<Grant> grants;
};

struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct GrantSet {
  std::vector<Permitted> permitted;  // ascending by key
  Scope fs;
  Scope opener;  // URL patterns
};

// The set as the program declares it: 123 operations, 159 grants.
GrantSet grant_set();

// The paths the person chose in this run's file dialogs: a path chosen in
// the save dialog may be written, one chosen in the open dialog (or the
// save dialog) read. Shared by the shell's threads.
class ChosenPaths {
 public:
  void saved(const std::filesystem::path& p);
  void opened(const std::filesystem::path& p);
  bool may_write(const std::filesystem::path& p) const;
  bool may_read(const std::filesystem::path& p) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> saved_, opened_;
};

class Authority {
 public:
  // dev_build admits the development server's origin as the program's own.
  explicit Authority(GrantSet set, bool dev_build = false);

  // None when the call is admitted, else "not allowed: COMPONENT:OPERATION".
  // origin may be the page's origin or its URL.
  std::optional<std::string> check(std::string_view key, std::string_view webview_label,
                                   std::string_view origin) const;
  // The opener's URL scope: any of the allow patterns, none of the deny.
  bool opener_allows(std::string_view url) const;
  // A file-system operation on a path: the call is admitted and the path is
  // one the person chose (writes: in the save dialog).
  std::optional<std::string> check_fs(std::string_view operation, const std::filesystem::path& p,
                                      std::string_view webview_label, std::string_view origin,
                                      const ChosenPaths& chosen) const;

  const GrantSet& set() const { return set_; }

 private:
  GrantSet set_;
  bool dev_build_;
};

// The program's own origins: "rez://localhost", "http://rez.localhost"
// (and "http://localhost:1421" in development builds); origin may be a URL.
bool local_origin(std::string_view origin, bool dev_build);

}  // namespace rez::desktop
