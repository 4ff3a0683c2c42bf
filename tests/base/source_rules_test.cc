// Rules the tree keeps that no compiler checks, read from the sources under src/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nerra {
namespace {

namespace fs = std::filesystem;

// Every source file under src/, relative to the tree's root, with its line comments removed.
struct Source {
  std::string path;
  std::vector<std::string> lines;
};

std::vector<Source> ReadSources() {
  const char* root = std::getenv("NERRA_SOURCE_DIR");
  if (root == nullptr) return {};
  std::vector<Source> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / "src")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cc" && ext != ".cpp" && ext != ".h" && ext != ".inc")) {
      continue;
    }
    Source s{fs::relative(e.path(), root).string(), {}};
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (size_t c = line.find("//"); c != std::string::npos) line.resize(c);
      s.lines.push_back(line);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Whether `line` holds `token` not followed by `unless` ("" for none).
bool Holds(std::string_view line, std::string_view token, std::string_view unless) {
  for (size_t at = line.find(token); at != std::string_view::npos; at = line.find(token, at + 1)) {
    const std::string_view rest = line.substr(at + token.size());
    if (unless.empty() || !rest.starts_with(unless)) return true;
  }
  return false;
}

// A word the rule forbids, unless it is followed by `unless` ("std::thread" but not
// "std::thread::id").
struct Token {
  std::string_view text;
  std::string_view unless;
};

struct Rule {
  const char* what;
  std::vector<Token> tokens;
  std::set<std::string> allowed;  // files where the rule does not apply
};

// The places of the rule's tokens outside the files it allows, one "path:line: text" each.
std::vector<std::string> Offenders(const std::vector<Source>& sources, const Rule& rule) {
  std::vector<std::string> out;
  for (const Source& s : sources) {
    if (rule.allowed.count(s.path) != 0) continue;
    for (size_t i = 0; i < s.lines.size(); ++i) {
      for (const Token& t : rule.tokens) {
        if (!Holds(s.lines[i], t.text, t.unless)) continue;
        out.push_back(s.path + ":" + std::to_string(i + 1) + ": " + s.lines[i]);
        break;
      }
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::ostringstream o;
  for (const std::string& s : v) o << "\n  " << s;
  return o.str();
}

TEST(SourceRules, ThreadsAndClocksHaveOneHome) {
  const std::vector<Source> sources = ReadSources();
  ASSERT_FALSE(sources.empty()) << "NERRA_SOURCE_DIR names no tree with a src/";
  const Rule rules[] = {
      // docs/threads.md: the runtime and the background-task owner make threads, and the
      // exceptions listed there, which keep a thread of their own.
      {"a thread made outside the runtime and the background-task owner",
       {{"std::thread", "::"}, {"std::jthread", "::"}, {"std::async", ""}, {"pthread_create", ""}},
       {
           "src/net/runtime.cc", "src/node/owners.h", "src/node/owners.cc",
           // Known exceptions (docs/threads.md).
           "src/mqtt/server.h",           // the broker's event loop
           "src/mqtt/server.cc",          //
           "src/store/impl.h",            // the store's write recovery
           "src/store/recovery.cc",       //
           "src/store/async_write.cc",    // the store's commit threads
           "src/blobstore/blobstore.cc",  // upload hashing
           "src/repl/client.cc",          // blob downloads
       }},
      // docs/conventions.md: the time is read from a `TimeSource`; the system's clocks are
      // read by the real one alone.
      {"a clock read outside the time source",
       {{"clock::now(", ""},
        {"Clock::now(", ""},
        {"clock_gettime", ""},
        {"gettimeofday", ""},
        {"std::time(", ""},
        {"time(nullptr)", ""},
        {"time(NULL)", ""}},
       {"src/base/time_source.cc"}},
  };
  for (const Rule& r : rules) {
    const std::vector<std::string> found = Offenders(sources, r);
    EXPECT_TRUE(found.empty()) << r.what << ":" << Join(found);
  }
}

}  // namespace
}  // namespace nerra
