#include "storedb/provision/provision.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "proc/launch/spawn.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::provision {

namespace fs = std::filesystem;
using std::chrono::seconds;

const json::Words<Target>& json_words(Target) {
  static const json::Words<Target> w{{"current", Target::Current}, {"next", Target::Next}};
  return w;
}

const Spec& spec(Target t) {
  static const Spec current{"rez-postgres", "rez-postgres-data", "pgvector/pgvector:pg16", 5432, false, {}};
  static const Spec next{"rez-postgres-next", "rez-postgres-next-data", kNextImage,
                         5433, true, {"-c", "shared_preload_libraries=age,supabase_vault"}};
  return t == Target::Next ? next : current;
}

const json::Record<Request>& Request::json_record() {
  static const auto r = json::record<Request>("Request", json::field("target", &Request::target).defaulted(),
                                              json::field("port", &Request::port),
                                              json::field("recreate", &Request::recreate).defaulted());
  return r;
}

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A line for the sink and the log list.
struct Progress {
  std::vector<std::string>& log;
  const LogSink& sink;
  void operator()(std::string line) const {
    if (sink) sink(line);
    log.push_back(std::move(line));
  }
};

std::optional<std::string> inspect(const std::string& program, const std::string& name, const char* format) {
  auto r = run_command(program, {"inspect", "-f", format, name}, seconds(15));
  if (!r || !r->success || r->text.empty()) return std::nullopt;
  return r->text;
}

// A private folder with one file holding the password line, gone when the
// value goes (whatever happened in between).
class EnvFile {
 public:
  static Result<EnvFile> make(const std::string& line) {
    std::string templ = (fs::temp_directory_path() / "rez-env-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return fail("could not make a private folder: " + std::string(std::strerror(errno)));
    EnvFile f;
    f.dir_ = templ;
    f.file_ = f.dir_ / "postgres.env";
    int fd = ::open(f.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("could not write " + f.file_.string() + ": " + std::strerror(errno));
    std::string text = line + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return fail("could not write " + f.file_.string());
    return f;
  }
  EnvFile() = default;
  EnvFile(EnvFile&& o) noexcept : dir_(std::move(o.dir_)), file_(std::move(o.file_)) { o.dir_.clear(); }
  EnvFile& operator=(EnvFile&&) = delete;
  ~EnvFile() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return file_; }

 private:
  fs::path dir_, file_;
};

// 32 characters of the 57-letter alphabet without look-alikes.
std::string new_password() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(kAlphabet.size() == 57);
  std::string bytes = machine_token::random_bytes(32);
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

void attach_studio_network(const std::string& program, const Progress& say) {
  if (auto made = containers::ensure_network(program, containers::kStudioNetwork); !made) {
    say("note: could not prepare the database studio's network (" + made.error().message + ")");
    return;
  }
  if (auto joined = containers::connect_network(program, containers::kStudioNetwork, "rez-postgres-next",
                                                "rez-postgres");
      !joined)
    say("note: could not connect the database studio's network alias (" + joined.error().message + ")");
}

}  // namespace

Result<RunOutput> run_command(const std::string& program, const std::vector<std::string>& args, seconds limit) {
  launch::Command cmd(program, args);
  cmd.in = launch::Stdio::Null;
  launch::RunLimits limits;
  limits.timeout = limit;
  auto r = launch::run(std::move(cmd), limits);
  if (!r) return fail("could not run " + program + ": " + r.error());
  if (r->timed_out)
    return fail(program + " " + (args.empty() ? std::string() : args[0]) + " gave up after " +
                std::to_string(limit.count()) + "s");
  RunOutput out;
  out.text = text::lossy_utf8(r->out);
  std::string err = text::lossy_utf8(r->err);
  if (!blank(err)) {
    if (!out.text.empty()) out.text += '\n';
    out.text += err;
  }
  out.success = r->status.success();
  return out;
}

std::optional<std::string> container_status(const std::string& program, const std::string& name) {
  auto s = inspect(program, name, "{{.State.Status}}");
  if (!s) return std::nullopt;
  std::string t = trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> container_image(const std::string& program, const std::string& name) {
  auto s = inspect(program, name, "{{.Config.Image}}");
  if (!s) return std::nullopt;
  std::string t = trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> container_env(const std::string& program, const std::string& name,
                                         std::string_view variable) {
  auto s = inspect(program, name, "{{range .Config.Env}}{{println .}}{{end}}");
  if (!s) return std::nullopt;
  std::string prefix = std::string(variable) + "=";
  std::size_t start = 0;
  while (start < s->size()) {
    auto end = s->find('\n', start);
    std::string line = trim(std::string_view(*s).substr(start, end == std::string::npos ? end : end - start));
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string container_user(const std::string& program, const std::string& name) {
  auto u = container_env(program, name, "POSTGRES_USER");
  return u ? *u : "postgres";
}

std::string container_db(const std::string& program, const std::string& name, const std::string& fallback) {
  auto d = container_env(program, name, "POSTGRES_DB");
  return d ? *d : fallback;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> container_host_port(const std::string& program, const std::string& name) {
  auto s = inspect(program, name,
                   "{{range $p, $c := .NetworkSettings.Ports}}{{range $c}}{{.HostPort}}{{end}}{{end}}");
  if (!s) return std::nullopt;
  return parse_port(text::first_nonempty_line(*s));
}

std::string local_url(const std::string& user, const std::string& password, const std::string& database,
                      std::uint16_t port) {
  return "postgres://" + db::percent_encode(user) + ":" + db::percent_encode(password) + "@127.0.0.1:" +
         std::to_string(port) + "/" + db::percent_encode(database) + "?sslmode=disable";
}

Status wait_ready(const std::string& program, const std::string& name, const std::string& user,
                  const std::string& database, std::vector<std::string>& log) {
  // The process clock: a test moves it instead of waiting the 90 s.
  const std::int64_t start = clock::monotonic_ms();
  std::string last;
  auto elapsed = [&] { return seconds((clock::monotonic_ms() - start) / 1000); };
  while (elapsed() < seconds(90)) {
    auto r = run_command(program, {"exec", name, "pg_isready", "-U", user, "-d", database}, seconds(15));
    if (r && r->success) {
      log.push_back("ready after " + std::to_string(elapsed().count()) + "s");
      return {};
    }
    last = r ? text::first_nonempty_line(r->text) : r.error().message;
    clock::sleep_for(std::chrono::milliseconds(500));
  }
  return fail("the database started but never began accepting connections. Last response: " + last);
}

ProvisionOutcome provision(Target target, const Request& request, const LogSink& sink) {
  const Spec& sp = spec(target);
  const std::string name(sp.container), image(sp.image), volume(sp.volume);
  Provisioned out;
  out.container = name;
  Progress say{out.log, sink};
  auto program = containers::find_runtime();
  if (!program)
    return fail("Docker is not installed, so there is nothing to create a database with. Paste a connection URL "
                "instead.");
  const std::string prog = *program;
  auto finish = [&](std::string url, bool reused) -> ProvisionOutcome {
    out.url = std::move(url);
    out.display_url = db::display_url(out.url);
    out.reused = reused;
    return std::variant<Provisioned, ImageMismatch>(std::move(out));
  };

  std::optional<std::string> kept_password;
  auto status = container_status(prog, name);
  if (status) {
    auto has = container_image(prog, name);
    if (!has || *has == image) {
      say("found an existing container '" + name + "' (" + *status + ")");
      if (*status != "running") {
        say("starting it");
        auto started = run_command(prog, {"start", name}, seconds(60));
        if (!started) return std::unexpected(started.error());
        if (!started->success)
          return fail("could not start '" + name + "': " + text::first_nonempty_line(started->text));
      }
      auto password = container_env(prog, name, "POSTGRES_PASSWORD");
      if (!password)
        return fail("'" + name + "' exists but its password could not be read back, so this app cannot connect to "
                    "it. Remove it with `docker rm -f " + name + "` and provision again, or connect by URL.");
      std::string user = container_user(prog, name);
      std::string database = container_db(prog, name, user);
      std::uint16_t port = container_host_port(prog, name).value_or(request.port.value_or(sp.port));
      std::string url = local_url(user, *password, database, port);
      if (auto ready = wait_ready(prog, name, user, database, out.log); !ready)
        return std::unexpected(ready.error());
      if (target == Target::Next) attach_studio_network(prog, say);
      return finish(std::move(url), true);
    }
    if (!request.recreate)
      return std::variant<Provisioned, ImageMismatch>(ImageMismatch{
          *has, "The existing '" + name + "' container is running " + *has + ", not " + image +
                    ". Recreating it upgrades the image and keeps the data — the volume '" + volume +
                    "' is never removed — so retry with recreate:true to do that, or connect by URL to keep using it "
                    "as it is."});
    if (target == Target::Next)
      return fail("the next database's container is never recreated by this app — '" + name + "' (currently " +
                  *has + ", wanted " + image +
                  ") holds real migrated data on rer 056's parallel target. Remove it yourself with `docker rm -f " +
                  name + "` if you really mean to rebuild it (the volume '" + volume +
                  "' is untouched either way), or connect by URL instead.");
    kept_password = container_env(prog, name, "POSTGRES_PASSWORD");
    say("removing the existing '" + name + "' container (was " + *has + ") to switch to " + image +
        " — the data volume '" + volume + "' is kept, " +
        (kept_password ? "keeping the existing password"
                       : "no existing password could be read back — generating a new one"));
    auto removed = run_command(prog, {"rm", "-f", name}, seconds(30));
    if (!removed) return std::unexpected(removed.error());
    if (!removed->success) return fail("could not remove '" + name + "': " + text::first_nonempty_line(removed->text));
  }

  if (sp.built_locally && !status) {
    auto there = run_command(prog, {"image", "inspect", image}, seconds(15));
    if (!there || !there->success) {
      const fs::path folder = next_build_folder();
      if (auto written = write_next_build_folder(folder); !written) return std::unexpected(written.error());
      if (auto built = build_next_image(out.log, sink, prog, image, folder); !built)
        return std::unexpected(built.error());
    }
  }

  const std::uint16_t port = request.port.value_or(sp.port);
  std::string password;
  if (kept_password) {
    password = *kept_password;
  } else {
    try {
      password = new_password();
    } catch (const std::exception& e) {
      return fail(std::string("could not read random bytes: ") + e.what());
    }
  }
  if (!sp.built_locally) {
    say("pulling " + image + " (this is the slow part, once)");
    auto pulled = run_command(prog, {"pull", image}, seconds(600));
    if (!pulled) return std::unexpected(pulled.error());
    if (!pulled->success) return fail("could not pull " + image + ": " + text::first_nonempty_line(pulled->text));
  }
  say("starting " + name + " on 127.0.0.1:" + std::to_string(port));
  {
    auto env = EnvFile::make("POSTGRES_PASSWORD=" + password);
    if (!env) return std::unexpected(env.error());
    std::vector<std::string> args{"run", "-d", "--name", name, "--restart", "unless-stopped", "-p",
                                  "127.0.0.1:" + std::to_string(port) + ":5432", "--env-file", env->path().string(),
                                  "-e", "POSTGRES_USER=rez", "-e", "POSTGRES_DB=rez", "-v",
                                  volume + ":" + kDataDir};
    if (target == Target::Next) {
      args.push_back("-e");
      args.push_back(std::string("PGDATA=") + kDataDir);
    }
    args.push_back(image);
    for (const auto& a : sp.extra_args) args.push_back(a);
    auto ran = run_command(prog, args, seconds(120));
    if (!ran) return std::unexpected(ran.error());
    if (!ran->success) return fail("could not start the database: " + text::first_nonempty_line(ran->text));
  }
  if (auto ready = wait_ready(prog, name, "rez", "rez", out.log); !ready) return std::unexpected(ready.error());
  std::string url = local_url("rez", password, "rez", port);
  say("database is accepting connections");
  if (target == Target::Next) attach_studio_network(prog, say);
  return finish(std::move(url), false);
}

ProvisionOutcome provision_now(Target target, const Request& request) { return provision(target, request, {}); }

// --- the next image ----------------------------------------------------------------

fs::path next_build_folder() { return paths::rez_config_dir() / "docker" / "postgres-next"; }

Status write_next_build_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create " + folder.string() + ": " + ec.message());
  if (auto w = paths::write_atomic(folder / "Dockerfile", next_dockerfile()); !w)
    return fail("write " + folder.string() + "/Dockerfile: " + w.error().message);
  if (auto w = paths::write_atomic(folder / "README.md", next_readme()); !w)
    return fail("write " + folder.string() + "/README.md: " + w.error().message);
  return {};
}

Status build_next_image(std::vector<std::string>& log, const LogSink& sink, const std::string& program,
                        const std::string& image, const fs::path& folder, seconds limit) {
  Progress say{log, sink};
  say("building " + image + " from " + folder.string() + " (this can take several minutes, once)");
  launch::Command cmd(program, {"build", "-t", image, folder.string()});
  cmd.in = launch::Stdio::Null;
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return fail("could not run " + program + ": " + spawned.error());
  int fds[2] = {spawned->child.take_stdout(), spawned->child.take_stderr()};
  // Each stream's unfinished line, and whether the rest of an overlong line
  // is being dropped.
  std::string pending[2];
  bool dropping[2] = {false, false};
  // Every line goes to the sink as it comes; the provisioning's own log
  // keeps the build's last lines.
  std::deque<std::string> last;
  std::uint64_t lines = 0;
  auto emit = [&](std::string line) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    line = text::lossy_utf8(line);
    if (sink) sink(line);
    ++lines;
    last.push_back(std::move(line));
    if (last.size() > kBuildLogLines) last.pop_front();
  };
  const auto start = std::chrono::steady_clock::now();
  auto flush_lines = [&](int i, bool all) {
    std::string& buf = pending[i];
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      if (!dropping[i]) emit(buf.substr(0, nl));
      dropping[i] = false;
      buf.erase(0, nl + 1);
    }
    // A line longer than the line buffer keeps its first part.
    if (!dropping[i] && buf.size() > kBuildLineBytes) {
      emit(std::string(text::prefix_bytes(buf, kBuildLineBytes)));
      dropping[i] = true;
    }
    if (dropping[i]) buf.clear();
    if (all) {
      while (!buf.empty() && buf.back() == '\r') buf.pop_back();
      if (!buf.empty()) emit(std::move(buf));
      buf.clear();
      dropping[i] = false;
    }
  };
  auto keep_log = [&] {
    if (lines > last.size())
      log.push_back("(" + std::to_string(lines - last.size()) + " earlier lines of the build are not kept here)");
    for (auto& l : last) log.push_back(std::move(l));
    last.clear();
  };
  // Both streams are read on this thread as their lines come, so neither
  // pipe can fill up; the limit is checked at least every 200 ms.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = pollfd{fds[i], POLLIN, 0};
        which[n++] = i;
      }
    int got = ::poll(p, static_cast<nfds_t>(n), 200);
    if (std::chrono::steady_clock::now() - start > limit) {
      (void)launch::kill_tree(spawned->job);
      for (int& fd : fds)
        if (fd >= 0) ::close(fd), fd = -1;
      (void)spawned->child.wait();
      keep_log();
      return fail(program + " build gave up after " + std::to_string(limit.count()) + "s");
    }
    if (got < 0 && errno != EINTR) break;
    for (int k = 0; k < n && got > 0; ++k) {
      if (!p[k].revents) continue;
      int i = which[k];
      char buf[8192];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        pending[i].append(buf, static_cast<std::size_t>(r));
        flush_lines(i, false);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        flush_lines(i, true);
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int& fd : fds)
    if (fd >= 0) ::close(fd), fd = -1;
  keep_log();
  auto status = spawned->child.wait();
  if (!status) return fail(status.error());
  if (!status->success()) return fail("could not build " + image + " — see the job log above for the build output");
  return {};
}

}  // namespace rez::provision
