#include "storedb/provision/fake_docker.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "base/env/env.hpp"

namespace rez::testing {

namespace fs = std::filesystem;

namespace {
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
}  // namespace

FakeDocker::FakeDocker(bool installed) {
  fs::create_directories(bin());
  fs::create_directories(state());
  if (installed) {
    fs::copy_file(source_dir() / "src/storedb/provision/testdata/fake_docker.sh", program());
    fs::permissions(program(), fs::perms::owner_all);
  }
  old_path_ = env::raw("PATH").value_or("");
  rez::env::set_process("PATH", (bin().string() + (installed ? ":/usr/bin:/bin" : "")).c_str());
  rez::env::set_process("FAKE_DOCKER_STATE", state().c_str());
  rez::env::set_process("FAKE_DOCKER_LOG", (dir_ / "docker.log").c_str());
}

FakeDocker::~FakeDocker() {
  rez::env::set_process("PATH", old_path_.c_str());
  rez::env::unset_process("FAKE_DOCKER_BUILD_SECONDS");
  rez::env::unset_process("FAKE_DOCKER_BUILD_CHATTER");
}

std::vector<std::string> FakeDocker::calls() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "docker.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool FakeDocker::called(const std::string& line) const {
  auto c = calls();
  return std::find(c.begin(), c.end(), line) != c.end();
}

void FakeDocker::clear_log() const { fs::remove(dir_ / "docker.log"); }

void FakeDocker::container(const std::string& name, const std::string& status, const std::string& image,
                           const std::string& env, std::optional<std::uint16_t> port) const {
  auto d = state() / "containers" / name;
  put(d / "status", status + "\n");
  put(d / "image", image + "\n");
  put(d / "env", env);
  if (port) put(d / "port", std::to_string(*port) + "\n");
}

void FakeDocker::set_status(const std::string& name, const std::string& status) const {
  put(state() / "containers" / name / "status", status + "\n");
}

std::string FakeDocker::env_of(const std::string& name) const {
  std::ifstream in(state() / "containers" / name / "env");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void FakeDocker::make_fail(const std::string& what) const { put(state() / what, ""); }
void FakeDocker::stop_failing(const std::string& what) const { fs::remove(state() / what); }

}  // namespace rez::testing
