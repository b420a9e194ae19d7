#pragma once
// The request bodies of the project list, creation and asset routes.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::project {

// POST /api/projects.
struct CreateBody {
  std::string id;
  std::string title;
  std::optional<std::string> type_id;  // key `typeId`
  std::optional<bool> repo;
  std::optional<bool> cloud;
  std::optional<std::string> kind;
  std::optional<std::string> folder;
  std::optional<std::string> parent;
  std::optional<bool> own_repo;  // key `ownRepo`
  static const json::Record<CreateBody>& json_record();
};

// POST /api/projects/:id/assets.
struct AssetPutBody {
  std::string data_base64;  // key `dataBase64`
  std::string ext = "jpg";
  static const json::Record<AssetPutBody>& json_record();
};

}  // namespace rez::project
