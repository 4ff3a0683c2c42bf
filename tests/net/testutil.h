// Helpers for the network tests: temporary directories, Ed25519 certificates made by the openssl
// command line, and running real peers (curl, openssl, /usr/bin/python3).
#pragma once

#include <string>

#include "net/tls.h"

namespace nerra::net::testing {

struct TestCert {
  std::string cert_file;
  std::string key_file;
  CertificatePem pem;
  std::string pub_hex;  // the key's 64 hex digits, as openssl prints them
};

// A self-signed Ed25519 certificate (openssl req -x509 -newkey ed25519).
TestCert MakeCert(const std::string& dir, const std::string& name);

struct CmdResult {
  int code = -1;
  std::string out;  // stdout and stderr
};

// Runs `cmd` through /bin/sh, capturing its output.
CmdResult Sh(const std::string& cmd);

// Writes `text` to dir/name and answers the path.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text);

}  // namespace nerra::net::testing
