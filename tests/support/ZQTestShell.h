#pragma once

// Runs a shell command for the end-to-end tests and collects its exit status and output.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zq::test {

struct TShellResult {
  int Status;
  std::string Out;
};

// AStderr: also collect standard error (else it is discarded).
inline TShellResult Shell(const std::string& ACommand, bool AStderr = true) {
  FILE* P = ::popen(("(" + ACommand + ")" + (AStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  std::string Out;
  char Buf[4096];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  const int Rc = ::pclose(P);
  return {WIFEXITED(Rc) ? WEXITSTATUS(Rc) : 128 + WTERMSIG(Rc), Out};
}

} // namespace zq::test
