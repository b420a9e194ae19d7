#pragma once
// The hosted builder's platform as this machine's client sees it: its cloud
// projects, their documents, the app a project published, each project's
// Ruz Irazuzaru repository and that repository's short-lived tokens. One
// interface so that another platform can stand in; the hosted one sends
// each call as the signed-in person. Every call blocks: run it on a
// blocking thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::builder {

// One document of a cloud project as the platform holds it.
struct DocSnapshot {
  json::Value body;
  std::int64_t version = 0;
};

// Why a document write did not land: the platform holds a newer version
// (its body when it sent one), or another failure.
struct PutDocError {
  bool conflict = false;
  std::optional<json::Value> current;  // conflict only
  std::int64_t version = 0;            // conflict only
  std::string message;                 // failure only
  // "version conflict (cloud is at version <n>)", or the failure's text.
  std::string text() const;
};

// The platform's record of a cloud project's repository.
struct PlatformRepo {
  std::string provider;
  std::string url;
  std::optional<std::string> default_branch;
};

struct RepoToken {
  std::string token;
  std::string url;
  std::optional<std::int64_t> expires_at;  // Unix seconds
};

inline constexpr std::string_view kSignInToSync = "sign in to sync this project to the cloud";

class ZevireruApi {
 public:
  virtual ~ZevireruApi() = default;
  // The platform's id of the cloud project for that id (made now or had
  // already; it may differ from the id offered).
  virtual Result<std::string> create_or_reuse_project(std::string_view id, std::string_view name,
                                                      std::string_view origin,
                                                      const std::optional<std::string>& kind) = 0;
  // None when the platform has no such document.
  virtual Result<std::optional<DocSnapshot>> get_doc(std::string_view project, std::string_view type,
                                                     std::string_view key) = 0;
  virtual Result<DocSnapshot, PutDocError> put_doc(std::string_view project, std::string_view type,
                                                   std::string_view key, const json::Value& body,
                                                   std::int64_t base_version) = 0;
  virtual Status link_app(std::string_view project, std::string_view app) = 0;
  virtual Status set_repo(std::string_view project, std::string_view provider, std::string_view url,
                          const std::optional<std::string>& default_branch) = 0;
  // The project's repository, made now (from the named template when one is
  // given) or had already.
  virtual Result<PlatformRepo> ensure_repo(std::string_view project, const std::optional<std::string>& template_name) = 0;
  virtual Result<RepoToken> repo_token(std::string_view project, bool write) = 0;
  virtual Status archive_project(std::string_view project) = 0;
};

// The platform project a Ruz Irazuzaru remote was made for here (a fork of
// a template), by the remote's canonical address, for the life of the
// process: git access to that remote is asked of that platform project.
// An address that is no Ruz Irazuzaru remote is not kept.
void remember_repo_project(std::string_view url, std::string_view project);
std::optional<std::string> repo_project_of(std::string_view url);

// The hosted platform at the builder's base address (base_url() at each
// call). Nobody signed in: kSignInToSync, and no request leaves.
std::unique_ptr<ZevireruApi> hosted_platform();
// The process's one hosted platform, made on first use.
ZevireruApi& zevireru();

}  // namespace rez::builder
