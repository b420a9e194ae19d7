// The state report and the JSON forms of the emulator's records.
#include "local/emulator/report.hpp"

#include "base/text/text.hpp"

namespace rez::emulator {

namespace {

void put_path(json::Object& o, const char* key, const std::optional<fs::path>& p) {
  if (p) o.push_back(key, p->string());
}

template <class T>
json::Value opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

json::Value sdk_json(const SdkInfo& s) {
  json::Object o{{"found", s.found}};
  put_path(o, "root", s.root);
  if (s.source) o.push_back("source", *s.source);
  put_path(o, "adb", s.adb);
  put_path(o, "emulator", s.emulator);
  put_path(o, "java", s.java);
  put_path(o, "sdkmanager", s.sdkmanager);
  put_path(o, "avdmanager", s.avdmanager);
  o.push_back("ndk", s.ndk);
  o.push_back("buildTools", s.build_tools);
  return o;
}

}  // namespace

json::Value install_json(const InstallJob& j) {
  json::Array log;
  for (const auto& l : j.log) log.emplace_back(l);
  json::Object o{{"state", j.state}, {"step", opt(j.step)}, {"progress", j.progress}, {"log", std::move(log)}};
  if (j.error) o.push_back("error", *j.error);
  o.push_back("toolchain", j.toolchain);
  return o;
}

namespace {

json::Value last_exit_json(const LastExit& e) {
  json::Array tail;
  for (const auto& l : e.log_tail) tail.emplace_back(l);
  json::Object o{{"avd", e.avd}, {"at", e.at}, {"headline", e.headline}};
  if (e.fatal) o.push_back("fatal", *e.fatal);
  o.push_back("code", opt(e.code));
  o.push_back("signal", opt(e.signal));
  o.push_back("logTail", std::move(tail));
  o.push_back("log", e.log);
  return o;
}

json::Value kvm_json(const KvmStatus& k) {
  const auto& d = k.diagnosis;
  json::Array checks, steps;
  for (const auto& c : d.checks)
    checks.emplace_back(json::Object{{"id", c.id}, {"label", c.label}, {"present", c.present}, {"detail", c.detail}});
  for (const auto& s : d.steps)
    steps.emplace_back(json::Object{{"id", s.id}, {"title", s.title}, {"body", s.body}, {"command", s.command}});
  json::Object diagnosis{
      {"distro", json::Object{{"id", d.distro_id}, {"family", d.distro_family}, {"name", d.distro_name}}},
      {"cpu", json::Object{{"vendor", d.cpu_vendor}, {"flag", d.cpu_flag}, {"count", d.cpu_count}, {"module", d.cpu_module}}},
      {"checks", std::move(checks)},
      {"steps", std::move(steps)}};
  return json::Object{{"ok", k.ok}, {"message", k.message}, {"diagnosis", std::move(diagnosis)}};
}

json::Value space_json(const SpaceReport& s) {
  return json::Object{{"avd", s.avd},           {"dir", s.dir}, {"freeBytes", s.free_bytes},
                      {"neededBytes", s.needed_bytes}, {"ok", s.ok},   {"message", s.message}};
}

// The environment a run script that asks for the Android toolchain gets.
json::Value toolchain_json(const HostEnv& env, const SdkInfo& sdk) {
  const auto pairs = toolchain_env(env, sdk);
  auto value_of = [&](std::string_view key) -> json::Value {
    for (const auto& [k, v] : pairs)
      if (k == key) return v;
    return nullptr;
  };
  json::Object o{{"androidHome", value_of("ANDROID_HOME")},
                 {"sdkRoot", value_of("ANDROID_SDK_ROOT")},
                 {"javaHome", value_of("JAVA_HOME")},
                 {"ndkHome", value_of("NDK_HOME")},
                 {"path", value_of("PATH")}};
  const auto problem = sdk_problem(sdk);
  o.push_back("ready", !problem.has_value());
  if (problem) o.push_back("reason", *problem);
  return o;
}

}  // namespace

json::Value running_json(const RunningEmulator& r) {
  json::Object o{{"serial", r.serial}, {"avd", r.avd}, {"pid", r.pid}, {"startedAt", r.started_at}};
  if (r.booted_at) o.push_back("bootedAt", *r.booted_at);
  o.push_back("state", r.state);
  o.push_back("log", r.log);
  if (r.scope) o.push_back("scope", *r.scope);
  o.push_back("profile", r.profile);
  o.push_back("gpu", r.gpu);
  if (r.error) o.push_back("error", *r.error);
  return o;
}

json::Value start_answer(const RunningEmulator& r) {
  return json::Object{{"serial", r.serial},   {"avd", r.avd},          {"pid", r.pid}, {"state", r.state},
                      {"profile", r.profile}, {"scope", opt(r.scope)}, {"log", r.log}};
}

json::Value state_report(EmulatorState& st) {
  auto [env, sdk] = discover(st);
  auto kvm = kvm_status(st.kvm_device);
  std::vector<std::string> avds;
  std::vector<AdbDevice> devices;
  if (sdk.found) {
    if (auto a = list_avds(st, sdk)) avds = std::move(*a);
    if (auto d = adb_devices(st, sdk)) devices = std::move(*d);
  }
  auto install = st.install.get();
  auto running = st.running.get();
  auto reverses = st.reverses.get();
  auto last = st.last_exit.get();

  json::Value space = nullptr;
  if (sdk.found && !avds.empty()) {
    bool has_pixel = std::find(avds.begin(), avds.end(), "rez-pixel") != avds.end();
    space = space_json(space_report(env, has_pixel ? "rez-pixel" : avds.front()));
  }
  json::Array avd_list, device_list, reverse_list;
  for (auto& a : avds) avd_list.emplace_back(a);
  for (auto& d : devices) {
    json::Object o{{"serial", d.serial}, {"state", d.state}};
    if (d.avd) o.push_back("avd", *d.avd);
    device_list.emplace_back(std::move(o));
  }
  for (auto& r : reverses) reverse_list.emplace_back(json::Object{{"device", r.device}, {"port", static_cast<unsigned>(r.port)}});

  json::Object out;
  out.push_back("sdk", sdk_json(sdk));
  out.push_back("managedRoot", managed_root(env).string());
  out.push_back("kvm", kvm_json(kvm));
  out.push_back("install", install_json(install));
  out.push_back("avds", std::move(avd_list));
  out.push_back("devices", std::move(device_list));
  out.push_back("running", running ? running_json(*running) : json::Value(nullptr));
  out.push_back("lastExit", last ? last_exit_json(*last) : json::Value(nullptr));
  out.push_back("space", std::move(space));
  out.push_back("reverses", std::move(reverse_list));
  out.push_back("toolchain", toolchain_json(env, sdk));
  return out;
}

std::vector<std::uint16_t> local_binding_ports(const json::Value& meta) {
  std::vector<std::uint16_t> ports;
  if (!meta.is_object()) return ports;
  const json::Value* bindings = meta.find("bindings");
  if (!bindings) {
    // The whole document: its meta holds them.
    const json::Value* inner = meta.find("meta");
    if (inner && inner->is_object()) bindings = inner->find("bindings");
  }
  if (!bindings || !bindings->is_array()) return ports;
  for (const auto& b : bindings->as_array()) {
    if (!b.is_object()) continue;
    const json::Value* mode = b.find("mode");
    if (!mode || !mode->is_string() || mode->as_string() != "local") continue;
    for (const char* key : {"url", "siteUrl"}) {
      const json::Value* u = b.find(key);
      if (!u || !u->is_string()) continue;
      if (auto r = phone_url(u->as_string())) ports.push_back(r->second);
    }
  }
  return ports;
}

std::string lossy_text(std::string_view bytes) { return text::lossy_utf8(bytes); }
std::string trimmed_text(std::string_view s) { return std::string(text::trim(s)); }
std::size_t text_chars(std::string_view s) { return text::char_count(s); }

bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

}  // namespace rez::emulator
