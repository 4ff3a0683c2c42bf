// Runs a shell command for a test and collects what it writes to standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace nerra::test {

struct CommandResult {
  int exit_code = -1;  // -1: the command could not start or did not exit normally
  std::string output;
};

// `cmd` runs under /bin/sh; append " 2>&1" to collect its standard error as well.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace nerra::test
