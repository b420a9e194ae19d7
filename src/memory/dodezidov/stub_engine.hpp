#pragma once
// A loopback stand-in for the memory engine, for tests: a python3 server on
// port 0 that logs every request (method, path with query, headers, body)
// and answers from a rules file.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::dodezidov_testing {

namespace fs = std::filesystem;

// Answers: rules.json holds [{"match": text in the path, "method"?,
// "bodyHas"?: text in the body, "status", "type", "body", "delayMs"?}]; the
// first rule that matches answers (after its delay: the request is logged at
// once), else 200 {"ok":true}.
inline constexpr const char* kStubEngine = R"PY(
import http.server, json, os, sys, time
home = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def handle_any(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        row = {'method': self.command, 'path': self.path,
               'headers': {k.lower(): v for k, v in self.headers.items()},
               'body': body.decode('latin-1')}
        with open(os.path.join(home, 'log.jsonl'), 'a') as f:
            f.write(json.dumps(row) + '\n')
        rules = []
        try:
            rules = json.load(open(os.path.join(home, 'rules.json')))
        except Exception:
            pass
        status, ctype, out = 200, 'application/json', b'{"ok":true}'
        for r in rules:
            if r['match'] in self.path and r.get('method', self.command) == self.command and r.get('bodyHas', '') in row['body']:
                status, ctype, out = r['status'], r['type'], r['body'].encode('latin-1')
                time.sleep(r.get('delayMs', 0) / 1000)
                break
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
with open(os.path.join(home, 'port.tmp'), 'w') as f:
    f.write(str(s.server_address[1]))
os.rename(os.path.join(home, 'port.tmp'), os.path.join(home, 'port'))
s.serve_forever()
)PY";

class StubEngine {
 public:
  StubEngine() {
    { std::ofstream(dir_ / "engine.py") << kStubEngine; }
    const std::string script = (dir_ / "engine.py").string(), home = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), home.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = std::stoi(testing::read_file(dir_ / "port"));
  }
  ~StubEngine() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void rules(const std::string& json) {
    std::ofstream(dir_ / "rules.tmp") << json;
    fs::rename(dir_ / "rules.tmp", dir_ / "rules.json");
  }
  std::vector<json::Value> heard() const {
    std::vector<json::Value> rows;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) rows.push_back(std::move(*v));
    return rows;
  }
  void forget() { fs::remove(dir_ / "log.jsonl"); }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rez::dodezidov_testing
