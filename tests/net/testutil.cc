/*
 * Runs shell commands for the network tests and builds on them to make certificates, whose files
 * stay in the caller's directory while their PEM text and public key are returned. A failing
 * openssl command throws, so a test never goes on with half a certificate.
 */
#include "net/testutil.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>

#include "testing/command.h"
#include "testing/files.h"

namespace nerra::net::testing {

CmdResult Sh(const std::string& cmd) {
  // The redirect binds to the last command of a pipeline or list; put `cmd` in parentheses to
  // capture the errors of all its parts.
  nerra::test::CommandResult r = nerra::test::RunCommand(cmd + " 2>&1");
  return CmdResult{r.exit_code, std::move(r.output)};
}

TestCert MakeCert(const std::string& dir, const std::string& name) {
  TestCert c;
  c.cert_file = dir + "/" + name + ".crt";
  c.key_file = dir + "/" + name + ".key";
  auto r = Sh("openssl req -x509 -newkey ed25519 -nodes -days 2 -subj /CN=" + name + " -keyout " +
              c.key_file + " -out " + c.cert_file);
  if (r.code != 0) throw std::runtime_error("openssl req: " + r.out);
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, hence the last 64 hex
  // digits.
  auto k = Sh("openssl pkey -in " + c.key_file +
              " -pubout -outform DER | od -An -v -tx1 | tr -d ' \\n' | tail -c 64");
  // The exit code is that of `tail`, so a failure of openssl shows only in the length.
  if (k.code != 0 || k.out.size() != 64) throw std::runtime_error("openssl pkey: " + k.out);
  c.pub_hex = k.out;
  c.pem.cert_pem = nerra::test::ReadFileText(c.cert_file);
  c.pem.key_pem = nerra::test::ReadFileText(c.key_file);
  return c;
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  // The stream is closed on return, so the file is complete before the caller uses its path.
  out << text;
  return path;
}

}  // namespace nerra::net::testing
