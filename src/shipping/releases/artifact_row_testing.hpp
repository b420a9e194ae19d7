#pragma once
// A release file row of the given bytes, for the channel tests.
#include <string>

#include "shipping/releases/list.hpp"
#include "store/digest/digest.hpp"

namespace rez::releases::testing_rows {

inline ArtifactRow apk_row(std::string name, const std::string& bytes) {
  ArtifactRow r;
  r.name = std::move(name);
  r.kind = "apk";
  r.size = bytes.size();
  r.sha256 = store::digest::sha256_hex(bytes);
  return r;
}

}  // namespace rez::releases::testing_rows
