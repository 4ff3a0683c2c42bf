// Runs the public JSON Schema test suite's draft 2020-12 cases (not the optional ones). Cases
// that need documents from the suite's remote server are skipped: nothing is fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jsonschema/jsonschema.h"

namespace nerra::jsonschema {
namespace {

namespace fs = std::filesystem;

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

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonSchemaSuite, Draft202012) {
  std::string dir = SuiteDir();
  if (dir.empty()) GTEST_SKIP() << "the JSON Schema test suite is not installed";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  int passed = 0, skipped = 0;
  std::vector<std::string> failures;
  for (const fs::path& file : files) {
    if (file.filename() == "refRemote.json") continue;  // needs the suite's remote server
    std::string text = ReadFile(file);
    Result<Value> doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << file << ": " << doc.error().message();
    for (const Value& group : doc->items) {
      const Value* schema = group.Find("schema");
      const Value* tests = group.Find("tests");
      ASSERT_NE(schema, nullptr);
      ASSERT_NE(tests, nullptr);
      std::string name = file.filename().string() + ": " + group.Find("description")->str;
      bool remote = ToJSON(*schema).find("localhost:1234") != std::string::npos;
      Compiler compiler;
      Status added = compiler.AddResource("urn:nerra:suite", *schema);
      Result<Schema> compiled =
          added.ok() ? compiler.Compile("urn:nerra:suite") : Result<Schema>(added.error());
      if (!compiled.ok()) {
        if (remote) {
          skipped += static_cast<int>(tests->items.size());
        } else {
          failures.push_back(name + ": does not compile: " + compiled.error().message());
        }
        continue;
      }
      for (const Value& test : tests->items) {
        bool want = test.Find("valid")->boolean;
        const Value& data = *test.Find("data");
        bool got = compiled->IsValid(data);
        Status st = compiled->Validate(data);
        if (got != want || st.ok() != got) {
          failures.push_back(name + ": " + test.Find("description")->str + ": want " +
                             (want ? "valid" : "invalid") + ", got " +
                             (st.ok() ? "valid" : "invalid (" + st.error().message() + ")"));
        } else {
          ++passed;
        }
      }
    }
  }
  std::string all;
  for (const std::string& f : failures) all += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " cases fail:\n" << all;
  std::printf("JSON Schema suite draft2020-12: %d passed, %zu failed, %d skipped (remote)\n",
              passed, failures.size(), skipped);
  RecordProperty("passed", passed);
  RecordProperty("skipped_remote", skipped);
}

}  // namespace
}  // namespace nerra::jsonschema
