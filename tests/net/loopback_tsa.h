#pragma once

// A loopback timestamp server for tests: tests/net/tsa_server.py started on 127.0.0.1 with a
// port chosen by the kernel, over a test PKI that tests/net/make_tsa.sh makes once per process.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ZQTestShell.h"

namespace zq::test {

// Runs a shell command; its exit status and everything it printed.
inline TShellResult RunShell(const std::string& ACommand) { return Shell(ACommand); }

// Made once per process and removed when it ends.
inline std::string TestPKIDir() {
  struct TDir {
    std::string Path;
    TDir() {
      char Template[] = "/tmp/qlt-tsa-XXXXXX";
      if (!mkdtemp(Template)) throw std::runtime_error("mkdtemp");
      Path = Template;
      const std::string Command = "sh '" ZQ_NET_TEST_DIR "/make_tsa.sh' '" + Path + "'";
      if (std::system(Command.c_str()) != 0) throw std::runtime_error("make_tsa.sh failed");
    }
    ~TDir() { std::filesystem::remove_all(Path); }
  };
  static const TDir Dir;
  return Dir.Path;
}

// A python3 server started on 127.0.0.1; it prints its port on its first line and is stopped
// with SIGTERM when the object goes.
class TLoopbackServer {
public:
  explicit TLoopbackServer(std::vector<std::string> AArgs) {
    int Pipe[2];
    if (pipe(Pipe) != 0) throw std::runtime_error("pipe");
    FPid = fork();
    if (FPid == 0) {
      dup2(Pipe[1], 1);
      close(Pipe[0]);
      close(Pipe[1]);
      std::vector<char*> Argv;
      for (auto& A : AArgs) Argv.push_back(A.data());
      Argv.push_back(nullptr);
      execvp("python3", Argv.data());
      _exit(127);
    }
    close(Pipe[1]);
    FILE* Out = fdopen(Pipe[0], "r");
    char Line[64] = {};
    const bool Started = Out && fgets(Line, sizeof Line, Out);
    if (Out) fclose(Out);
    if (!Started) throw std::runtime_error(AArgs.at(1) + " did not start");
    FPort = std::atoi(Line);
  }
  ~TLoopbackServer() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  int Port() const noexcept { return FPort; }

private:
  pid_t FPid = -1;
  int FPort = 0;
};

class TLoopbackTSA : public TLoopbackServer {
public:
  // AExtra: "--tls", cert, key [, "--tls10"]; "--auth", "user:password".
  explicit TLoopbackTSA(std::vector<std::string> AExtra = {}) : TLoopbackServer(Arguments(AExtra)) {}

  std::string URL(const std::string& APath, const char* AScheme = "http",
                  const char* AHost = "127.0.0.1") const {
    return std::string(AScheme) + "://" + AHost + ":" + std::to_string(Port()) + "/" + APath;
  }

private:
  static std::vector<std::string> Arguments(const std::vector<std::string>& AExtra) {
    const std::string Dir = TestPKIDir();
    std::vector<std::string> Args = {"python3", ZQ_NET_TEST_DIR "/tsa_server.py", Dir};
    for (auto& A : AExtra)
      Args.push_back(A == "CERT"        ? Dir + "/server.pem"
                     : A == "KEY"       ? Dir + "/server.key"
                     : A == "OTHERCERT" ? Dir + "/other.pem"
                     : A == "OTHERKEY"  ? Dir + "/other.key"
                                        : A);
    return Args;
  }
};

// tests/net/proxy_server.py: CONNECT and absolute-URI requests, each logged as a line
// "METHOD TARGET proxy-auth=True|False server-auth=True|False" to ALog.
class TLoopbackProxy : public TLoopbackServer {
public:
  // AAuth: "user:password" the proxy demands, or empty.
  TLoopbackProxy(const std::string& ALog, const std::string& AAuth = {})
      : TLoopbackServer(AAuth.empty()
                            ? std::vector<std::string>{"python3", ZQ_NET_TEST_DIR "/proxy_server.py", ALog}
                            : std::vector<std::string>{"python3", ZQ_NET_TEST_DIR "/proxy_server.py", ALog,
                                                       "--auth", AAuth}) {}
  // "http://[AUserInfo@]127.0.0.1:PORT".
  std::string URL(const std::string& AUserInfo = {}) const {
    return "http://" + (AUserInfo.empty() ? "" : AUserInfo + "@") + "127.0.0.1:" + std::to_string(Port());
  }
};

} // namespace zq::test
