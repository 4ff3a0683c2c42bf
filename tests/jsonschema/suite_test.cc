// Runs the public JSON Schema test suite's draft 2020-12 cases (not the optional ones). Cases
// that need documents from the suite's remote server are skipped: nothing is fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jsonschema/jsonschema.h"
#include "testing/files.h"

namespace nerra::jsonschema {
namespace {

namespace fs = std::filesystem;

// The environment variable is taken as it stands, without a check that the directory exists, and
// it wins over the installed paths, which are tried in order. An empty result tells the tests to
// skip.
std::string SuiteDir() {
  if (const char* env = std::getenv("NERRA_JSON_SCHEMA_SUITE")) return env;
  for (const char* dir : {
           "/usr/share/json-schema-test-suite/tests/draft2020-12",
           "/usr/share/perl5/auto/share/dist/Test-JSON-Schema-Acceptance/tests/draft2020-12",
       }) {
    if (fs::is_directory(dir)) return dir;
  }
  return "";
}

using test::ReadFileText;

// One entry in failures can stand for a single case, a group that does not compile or a file that
// does not parse, so the three figures need not add up to the number of cases.
struct Outcome {
  int passed = 0;
  int skipped = 0;
  std::vector<std::string> failures;
};

// The suite's remote documents, read from disk and offered under the URIs the suite's server
// would give them; nothing is fetched.
void AddRemotes(Compiler& c, const fs::path& remotes) {
  // With no such directory the compiler is left as it was, so a schema that needs one of the
  // documents then fails at Compile.
  if (!fs::is_directory(remotes)) return;
  for (const auto& e : fs::recursive_directory_iterator(remotes)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    Result<Value> doc = Parse(ReadFileText(e.path()));
    if (!doc.ok()) continue;
    // The path below remotes becomes the path on the server, with forward slashes on any platform:
    // remotes/a/b.json is offered as a/b.json under the server's root.
    std::string rel = fs::relative(e.path(), remotes).generic_string();
    (void)c.AddResource("http://localhost:1234/" + rel, std::move(*doc));
  }
}

// Works in two modes that split the suite between them. Without remotes it tries everything
// outside refRemote.json and counts a group as skipped if it names the server and does not
// compile. With remotes it runs just the groups that name the server or come from refRemote.json,
// and a compile error there is a failure.
Outcome RunSuite(const std::string& dir, bool with_remotes) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting keeps the failure list in the same order from run to
  // run.
  std::sort(files.begin(), files.end());
  // Two steps up from tests/draft2020-12 is the suite's root. A trailing slash on dir would use up
  // one of those steps, so it has to be given without one.
  const fs::path remotes = fs::path(dir).parent_path().parent_path() / "remotes";
  Outcome out;
  for (const fs::path& file : files) {
    bool remote_file = file.filename() == "refRemote.json";
    if (remote_file && !with_remotes) continue;
    Result<Value> doc = Parse(ReadFileText(file));
    if (!doc.ok()) {
      out.failures.push_back(file.string() + ": " + doc.error().message());
      continue;
    }
    for (const Value& group : doc->items) {
      const Value* schema = group.Find("schema");
      const Value* tests = group.Find("tests");
      std::string name = file.filename().string() + ": " + group.Find("description")->str;
      // The search runs over the schema's serialized text, so a server URI is found at any depth,
      // even where it is mere data. That is why the first run still tries such a group and skips
      // it just when compiling fails.
      bool remote = remote_file || ToJSON(*schema).find("localhost:1234") != std::string::npos;
      if (with_remotes && !remote) continue;  // the first run covers these
      // Groups all register their schema under the same URI, so a fresh compiler keeps one group's
      // schema from meeting another's.
      Compiler compiler;
      if (with_remotes) AddRemotes(compiler, remotes);
      Status added = compiler.AddResource("urn:nerra:suite", *schema);
      // An error from AddResource is carried into the Result, so the check below handles both ways
      // of failing.
      Result<Schema> compiled =
          added.ok() ? compiler.Compile("urn:nerra:suite") : Result<Schema>(added.error());
      if (!compiled.ok()) {
        if (remote && !with_remotes) {
          out.skipped += static_cast<int>(tests->items.size());
        } else {
          out.failures.push_back(name + ": does not compile: " + compiled.error().message());
        }
        continue;
      }
      for (const Value& test : tests->items) {
        bool want = test.Find("valid")->boolean;
        const Value& data = *test.Find("data");
        bool got = compiled->IsValid(data);
        Status st = compiled->Validate(data);
        // Both entry points are held to the expected verdict. The message prints what Validate
        // said, so a line whose "want" and "got" agree means that IsValid alone differed.
        if (got != want || st.ok() != got) {
          out.failures.push_back(name + ": " + test.Find("description")->str + ": want " +
                                 (want ? "valid" : "invalid") + ", got " +
                                 (st.ok() ? "valid" : "invalid (" + st.error().message() + ")"));
        } else {
          ++out.passed;
        }
      }
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Every required case that needs no remote document.
TEST(JsonSchemaSuite, Draft202012) {
  std::string dir = SuiteDir();
  if (dir.empty()) GTEST_SKIP() << "the JSON Schema test suite is not installed";
  Outcome out = RunSuite(dir, false);
  EXPECT_TRUE(out.failures.empty()) << out.failures.size() << " cases fail:\n"
                                    << Join(out.failures);
  // A directory with no test files would give no failures either; the floor on passed cases keeps
  // such a run from looking like a success.
  EXPECT_GT(out.passed, 1000);
  std::printf("JSON Schema suite draft2020-12: %d passed, %zu failed, %d skipped (remote)\n",
              out.passed, out.failures.size(), out.skipped);
  RecordProperty("passed", out.passed);
  RecordProperty("skipped_remote", out.skipped);
}

// The cases that refer to the suite's remote server, with its documents preloaded from disk.
TEST(JsonSchemaSuite, Draft202012RemoteDocumentsFromDisk) {
  std::string dir = SuiteDir();
  if (dir.empty()) GTEST_SKIP() << "the JSON Schema test suite is not installed";
  // Checked before the run because AddRemotes quietly does nothing without the directory, which
  // would turn a missing install into compile failures instead of a skip.
  if (!fs::is_directory(fs::path(dir).parent_path().parent_path() / "remotes")) {
    GTEST_SKIP() << "the suite's remote documents are not installed";
  }
  Outcome out = RunSuite(dir, true);
  EXPECT_TRUE(out.failures.empty()) << out.failures.size() << " cases fail:\n"
                                    << Join(out.failures);
  std::printf("JSON Schema suite draft2020-12, remote documents from disk: %d passed, %zu failed\n",
              out.passed, out.failures.size());
}

// Every suite schema is a valid 2020-12 schema by the bundled meta-schema, and judging every
// instance of a file against every schema of that file ends without a fault (run under ASan).
TEST(JsonSchemaSuite, MetaSchemaAndCrossProduct) {
  std::string dir = SuiteDir();
  if (dir.empty()) GTEST_SKIP() << "the JSON Schema test suite is not installed";
  Compiler meta_compiler;
  Result<Schema> meta = meta_compiler.Compile(kDraft202012);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  int judged = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    Result<Value> doc = Parse(ReadFileText(e.path()));
    ASSERT_TRUE(doc.ok());
    // The pointers lead into doc, which must stay alive and unchanged until the loops below are
    // done.
    std::vector<const Value*> instances;
    for (const Value& group : doc->items) {
      for (const Value& t : group.Find("tests")->items) instances.push_back(t.Find("data"));
    }
    for (const Value& group : doc->items) {
      const Value& schema = *group.Find("schema");
      Status st = meta->Validate(schema);
      EXPECT_TRUE(st.ok()) << e.path().filename() << ": " << group.Find("description")->str << ": "
                           << (st.ok() ? "" : st.error().message());
      Result<Schema> compiled = CompileSchema(schema, "urn:nerra:suite");
      // This test looks at agreement and survival, so a schema that does not compile is passed
      // over; RunSuite is where that is reported.
      if (!compiled.ok()) continue;
      for (const Value* inst : instances) {
        // Most pairs mix a schema with another group's data, for which the suite gives no verdict,
        // so the two entry points are compared with each other.
        EXPECT_EQ(compiled->IsValid(*inst), compiled->Validate(*inst).ok());
        ++judged;
      }
    }
  }
  EXPECT_GT(judged, 10000);
}

}  // namespace
}  // namespace nerra::jsonschema
