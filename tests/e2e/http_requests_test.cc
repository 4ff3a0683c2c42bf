// Requests the real nerrad refuses as a whole on both HTTP listeners (the HTTPS API and the local
// one): framing that a proxy in front could read otherwise, and paths with segments that name no
// position. Raw sockets and curl, one node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "e2e/repl_nodes.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace nerra::e2e {
namespace {

class HttpRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("nerra-e2e-http-requests");
    node_ = new Node(tmp_->path() / "node", kRoot,
                     NodeYaml("secrets_dir: " + (tmp_->path() / "secrets").string() + "\n"));
    ASSERT_TRUE(node_->Start()) << node_->Log();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete tmp_;
  }

  // A listener and who calls on it.
  struct Door {
    std::string name;  // "api" or "api_local"
    bool tls;
    std::string auth;  // the caller's header
  };
  static std::vector<Door> Doors() {
    return {{"api", true, kAdmin}, {"api_local", false, "X-Nerra-Service: svc-s"}};
  }
  static std::string Port(const Door& d) {
    const std::string addr = node_->Addr(d.name);
    return addr.substr(addr.rfind(':') + 1);
  }
  // tests/testing/one_connection.py: the statuses answered on one connection, and how it ended.
  static std::string OneConnection(const Door& d, const std::string& raw) {
    return test::RunCommand("/usr/bin/python3 " + std::string(getenv("NERRA_SOURCE_DIR")) +
                            "/tests/testing/one_connection.py " + Port(d) +
                            (d.tls ? " tls '" : " plain '") + raw + "' 2>&1")
        .output;
  }
  // curl without cleaning the path: "<status> <redirect url>\n<body>".
  static std::string Curl(const Door& d, const std::string& args, const std::string& path) {
    const std::string base = d.tls ? node_->Api() : node_->Local();
    return test::RunCommand("curl -sSk --path-as-is -H '" + d.auth + "' " + args +
                            " -w '%{http_code} %{redirect_url}\\n' '" + base + path + "' 2>&1")
        .output;
  }

  static test::TempDir* tmp_;
  static Node* node_;
};

test::TempDir* HttpRequests::tmp_ = nullptr;
Node* HttpRequests::node_ = nullptr;

// A body framed otherwise than by chunked alone is never taken for an empty one: the request is
// refused (400; 501 for a coding the node does not decode) before its body is read, the
// connection closes, and the request hidden in the body (an administrator's GET /debug/state,
// a service's GET /self) is never served.
TEST_F(HttpRequests, ABodyNotFramedAsTheNodeReadsItIsRefusedAndNothingAfterItServed) {
  struct Case {
    std::string framing;  // header fields, each ending in \r\n
    std::string answers;
  } cases[] = {
      {"Transfer-Encoding: chunked, identity\\r\\n", "400 closed"},
      {"Transfer-Encoding: identity\\r\\n", "400 closed"},
      {"Transfer-Encoding: xchunked\\r\\n", "400 closed"},
      {"Transfer-Encoding: gzip\\r\\n", "400 closed"},
      {"Transfer-Encoding: chunked, chunked\\r\\n", "400 closed"},
      {"Transfer-Encoding: identity\\r\\nContent-Length: 0\\r\\n", "400 closed"},
      {"Content-Length: 0\\r\\nTransfer-Encoding: chunked\\r\\n", "400 closed"},
      {"Transfer-Encoding: gzip, chunked\\r\\n", "501 closed"},
      {"Transfer-Encoding: xchunked, chunked\\r\\n", "501 closed"},
  };
  for (const Door& d : Doors()) {
    const std::string inner = std::string(d.tls ? "GET /debug/state" : "GET /self") +
                              " HTTP/1.1\\r\\nHost: x\\r\\n" + d.auth + "\\r\\n\\r\\n";
    for (const Case& c : cases) {
      SCOPED_TRACE(d.name + ": " + c.framing);
      EXPECT_EQ(OneConnection(d, "POST /publish HTTP/1.1\\r\\nHost: x\\r\\n" + d.auth + "\\r\\n" +
                                     c.framing + "\\r\\n" + inner),
                c.answers + "\n");
    }
    // The control: a body of its declared length is read as such, and the request after it is
    // served.
    SCOPED_TRACE(d.name);
    const std::string body =
        R"({"topic":"nerra/v1/_Metric/)" + kRoot + R"(/plant/svc/m","payload":{"v":1}})";
    EXPECT_EQ(OneConnection(d, "POST /publish HTTP/1.1\\r\\nHost: x\\r\\n" + d.auth +
                                   "\\r\\nContent-Length: " + std::to_string(body.size()) +
                                   "\\r\\n\\r\\n" + body + inner.substr(0, inner.size() - 8) +
                                   "\\r\\nConnection: close\\r\\n\\r\\n"),
              "200 200 closed keep\n");
  }
}

// A path is never cleaned into another and redirected there: a secret route hands its name to
// the secret store, which refuses it with its own text; any other path is refused in JSON.
// Nothing is stored.
TEST_F(HttpRequests, PathsWithEmptyOrDotSegmentsAreRefusedNotRedirected) {
  const std::string envelope =
      R"({"envelope":{"version":1,"algorithm":"nacl-box-seal-x25519-xsalsa20-poly1305",)"
      R"("key_id":"k1","ciphertext":")" +
      Base64Encode(std::string(48, 'c')) + R"("}})";
  const std::string put = "-X PUT --data-binary '" + envelope + "'";
  const std::string store =
      R"(400 
{"error":"invalid secret record: invalid secret name: segment is empty or reserved"})"
      "\n";
  const std::string path =
      "400 \n"
      R"({"error":"invalid path: segment is empty or reserved"})"
      "\n";
  struct Case {
    std::string door, args, path, answer;
  } cases[] = {
      {"api_local", put, "/secrets/a/../b", store},
      {"api_local", put, "/secrets/a/./b", store},
      {"api_local", put, "/secrets/a//b", store},
      {"api_local", put, "/secrets/..", store},
      {"api_local", "", "/secrets/a/../b", store},
      {"api_local", "-X DELETE", "/secrets/a/%2e%2e/b", store},
      {"api_local", "", "/fetch/../healthz", path},
      {"api_local", "", "/healthz/.", path},
      {"api", put, "/secrets/svc-s/a/../b", store},
      {"api", put, "/secrets/svc-s/a/./b", store},
      {"api", put, "/secrets/svc-s/a//b", store},
      {"api", put, "/secrets/a/../b", store},
      {"api", put, "/secrets/../b", path},
      {"api", "", "/fetch/../healthz", path},
      {"api", "", "//healthz", path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.door + ": " + c.args.substr(0, 9) + " " + c.path);
    const Door d = Doors()[c.door == "api" ? 0 : 1];
    // curl prints the body, then the status and the redirect URL.
    const std::string got = Curl(d, c.args, c.path);
    const size_t cut = got.rfind("}\n");
    ASSERT_NE(cut, std::string::npos) << got;
    EXPECT_EQ(got.substr(cut + 2) + got.substr(0, cut + 2), c.answer);
  }
  // Nothing was stored, under any name.
  const Door local = Doors()[1];
  const Door api = Doors()[0];
  EXPECT_EQ(Curl(local, "", "/secrets"), R"({"next":"","secrets":[]})"
                                         "\n200 \n");
  for (const std::string owner : {"svc-s", "a"}) {
    EXPECT_EQ(Curl(api, "", "/secrets/" + owner), R"({"next":"","secrets":[]})"
                                                  "\n200 \n")
        << owner;
  }
}

}  // namespace
}  // namespace nerra::e2e
