#pragma once
// For tests: Docker cannot run here, so a fake `docker` (testdata/
// fake_docker.sh) goes first on PATH while the value lives. It logs every
// call (an --env-file also with the file's mode and text) and keeps its
// containers and images as files in a folder of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::testing {

class FakeDocker {
 public:
  // installed false: PATH holds no container program at all.
  explicit FakeDocker(bool installed = true);
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  std::filesystem::path program() const { return bin() / "docker"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path state() const { return dir_ / "state"; }
  // Every call so far, one line each.
  std::vector<std::string> calls() const;
  bool called(const std::string& line) const;
  void clear_log() const;
  // A container as the engine would report it.
  void container(const std::string& name, const std::string& status, const std::string& image,
                 const std::string& env, std::optional<std::uint16_t> port) const;
  void set_status(const std::string& name, const std::string& status) const;
  std::string env_of(const std::string& name) const;
  // A file that switches a behaviour on: info_fails, build_fails, network_fails.
  void make_fail(const std::string& what) const;
  void stop_failing(const std::string& what) const;

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace rez::testing
