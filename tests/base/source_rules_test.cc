// Rules the tree keeps that no compiler checks, read from the sources under src/.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
  std::set<std::string> allowed;               // files where the rule does not apply
  std::vector<std::string> within = {"src/"};  // where it applies: paths beginning so
};

bool Within(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

// The places of the rule's tokens outside the files it allows, one "path:line: text" each.
std::vector<std::string> Offenders(const std::vector<Source>& sources, const Rule& rule) {
  std::vector<std::string> out;
  for (const Source& s : sources) {
    if (rule.allowed.count(s.path) != 0 || !Within(s.path, rule.within)) continue;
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
      // docs/conventions.md: a thread waits for what it needs (a condition variable, the stop
      // signal, a timer on its executor) or sleeps through its `TimeSource`, whose real one
      // holds the tree's one sleep: a test's manual source then moves on instead of sleeping.
      {"a sleep outside the time source",
       {{"sleep_for", ""}, {"sleep_until", ""}, {"usleep", ""}, {"nanosleep", ""}, {"sleep(", ""}},
       {
           "src/base/time_source.cc",
           // Known exception: closing a retired database waits for its last readers, whose
           // holds are lock-free counts with nothing to notify (a few milliseconds at most).
           "src/store/rocks.cc",
       }},
      // docs/conventions.md: the node hands its time source to the packages that read the time,
      // and these take no other: a test's manual source times all they do.
      {"the system's time source read by a package that is handed one",
       {{"TimeSource::Real()", ""}},
       {
           // Known exceptions: the group commit's waits and measurements of its own stages, the
           // stop's
           // wait for the recovery task, and the wait for a retired database's last readers.
           "src/store/group_commit.cc",
           "src/store/recovery.cc",
           "src/store/rocks.cc",
       },
       {"src/engine/", "src/store/", "src/node/", "src/clock/", "src/registry/", "src/retention/",
        "src/blobgc/"}},
  };
  for (const Rule& r : rules) {
    const std::vector<std::string> found = Offenders(sources, r);
    EXPECT_TRUE(found.empty()) << r.what << ":" << Join(found);
  }
}

// ---- The packages page -------------------------------------------------------------------------

// Each package's name (its library without "nerra_", or the executable's name) and the nerra_*
// libraries it links, without "nerra_".
using LinkLists = std::map<std::string, std::set<std::string>>;

std::string WithoutPrefix(std::string_view name) {
  constexpr std::string_view kPrefix = "nerra_";
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return std::string(name);
}

// The words of every call `command(...)` in a CMake text, comments left out.
std::vector<std::vector<std::string>> Calls(std::string_view text, std::string_view command) {
  std::string clean;
  bool comment = false;
  for (char c : text) {
    if (c == '#') comment = true;
    if (c == '\n') comment = false;
    clean += comment ? ' ' : c;
  }
  std::vector<std::vector<std::string>> out;
  const std::string open = std::string(command) + "(";
  for (size_t at = clean.find(open); at != std::string::npos; at = clean.find(open, at + 1)) {
    if (at > 0 &&
        (std::isalnum(static_cast<unsigned char>(clean[at - 1])) || clean[at - 1] == '_')) {
      continue;
    }
    const size_t end = clean.find(')', at);
    std::istringstream words(clean.substr(at + open.size(), end - at - open.size()));
    std::vector<std::string> call;
    for (std::string w; words >> w;) call.push_back(w);
    if (!call.empty()) out.push_back(std::move(call));
  }
  return out;
}

// The link lists a package's CMake text declares: `nerra_library(<name> ... DEPS ...)`, and
// `add_executable(<name> ...)` with `target_link_libraries(<name> ...)`.
void ReadLinkLists(std::string_view cmake, LinkLists& out) {
  for (const auto& call : Calls(cmake, "nerra_library")) {
    std::set<std::string>& deps = out[call[0]];
    for (size_t i = 1; i < call.size(); ++i) {
      if (call[i].starts_with("nerra_")) deps.insert(WithoutPrefix(call[i]));
    }
  }
  for (const auto& call : Calls(cmake, "add_executable")) out[call[0]];
  for (const auto& call : Calls(cmake, "target_link_libraries")) {
    std::set<std::string>& deps = out[WithoutPrefix(call[0])];
    for (size_t i = 1; i < call.size(); ++i) {
      if (call[i].starts_with("nerra_")) deps.insert(WithoutPrefix(call[i]));
    }
  }
}

// The words in backquotes of a text.
std::vector<std::string> Quoted(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = text.find('`'); at != std::string_view::npos; at = text.find('`', at + 1)) {
    const size_t end = text.find('`', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return out;
}

// The rows of the page's table: "| `name` | what it is | `dep`, `dep` |" (a dash for none).
// A row it cannot read and a name given twice are reported in `problems`.
LinkLists ReadPage(std::string_view page, std::vector<std::string>& problems) {
  LinkLists out;
  std::istringstream in{std::string(page)};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    while (std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::vector<std::string> cells;  // "", name, what it is, may use, ""
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    const std::vector<std::string> name =
        cells.size() == 4 ? Quoted(cells[1]) : std::vector<std::string>{};
    if (name.size() != 1) {
      problems.push_back("docs/packages.md: a row the check cannot read: " + line);
      continue;
    }
    if (out.count(name[0]) != 0) problems.push_back(name[0] + ": on docs/packages.md twice");
    std::set<std::string>& deps = out[name[0]];
    for (std::string& d : Quoted(cells[3])) deps.insert(std::move(d));
  }
  return out;
}

// Where the page and the link lists differ, one line naming the package each.
std::vector<std::string> PageDifferences(const LinkLists& cmake, const LinkLists& page) {
  std::vector<std::string> out;
  for (const auto& [name, deps] : cmake) {
    auto it = page.find(name);
    if (it == page.end()) {
      out.push_back(name + ": missing from docs/packages.md");
      continue;
    }
    for (const std::string& d : deps) {
      if (it->second.count(d) == 0) {
        out.push_back(name + ": links " + d + ", which docs/packages.md does not list");
      }
    }
    for (const std::string& d : it->second) {
      if (deps.count(d) == 0) {
        out.push_back(name + ": docs/packages.md lists " + d +
                      ", which its CMakeLists.txt does not link");
      }
    }
  }
  for (const auto& [name, deps] : page) {
    if (cmake.count(name) == 0) {
      out.push_back(name + ": on docs/packages.md, but no CMakeLists.txt under src/ builds it");
    }
  }
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// docs/packages.md names every package under src/ and, for each, exactly the nerra_* libraries
// its CMakeLists.txt links.
TEST(SourceRules, PackagesPageMatchesTheLinkLists) {
  const char* root = std::getenv("NERRA_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "NERRA_SOURCE_DIR is not set";
  LinkLists cmake;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / "src")) {
    if (e.is_regular_file() && e.path().filename() == "CMakeLists.txt") {
      ReadLinkLists(ReadFile(e.path()), cmake);
    }
  }
  ASSERT_GT(cmake.count("base"), 0u) << "no nerra_library(base ...) under " << root << "/src";
  const fs::path page_path = fs::path(root) / "docs" / "packages.md";
  ASSERT_TRUE(fs::exists(page_path)) << page_path;
  std::vector<std::string> problems;
  const LinkLists page = ReadPage(ReadFile(page_path), problems);
  for (std::string& d : PageDifferences(cmake, page)) problems.push_back(std::move(d));
  EXPECT_TRUE(problems.empty()) << "docs/packages.md and the link lists differ:" << Join(problems);
}

// The check itself: it reads the CMake forms the tree uses and names the package on each side.
TEST(SourceRules, PackagesPageCheckNamesThePackage) {
  const std::string cmake_text = R"(
# nerra_library(commented ...) is no package
nerra_library(low SOURCES low.cc DEPS fmt::fmt)
nerra_library(mid
  SOURCES a.cc b.cc
  DEPS nerra_low  # the one below
       Boost::json)
add_executable(daemon main.cpp)
target_link_libraries(daemon PRIVATE nerra_mid nerra_low)
)";
  LinkLists cmake;
  ReadLinkLists(cmake_text, cmake);
  EXPECT_EQ(cmake, (LinkLists{{"low", {}}, {"mid", {"low"}}, {"daemon", {"low", "mid"}}}));

  struct Case {
    const char* page;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"| `low` | the `lowest` | — |\n| `mid` | middle | `low` |\n| `daemon` | d | `low`, `mid` "
       "|\n",
       {}},
      {"| `low` | l | — |\n| `mid` | m | `low` |\n", {"daemon: missing from docs/packages.md"}},
      {"| `low` | l | — |\n| `mid` | m | — |\n| `daemon` | d | `low`, `mid` |\n",
       {"mid: links low, which docs/packages.md does not list"}},
      {"| `low` | l | `mid` |\n| `mid` | m | `low` |\n| `daemon` | d | `low`, `mid` |\n",
       {"low: docs/packages.md lists mid, which its CMakeLists.txt does not link"}},
      {"| `low` | l | — |\n| `mid` | m | `low` |\n| `daemon` | d | `low`, `mid` |\n"
       "| `gone` | g | `low` |\n",
       {"gone: on docs/packages.md, but no CMakeLists.txt under src/ builds it"}},
      {"| `low` | l | — |\n| `low` | l | — |\n| `mid` | m | `low` |\n| `daemon` | d | `low`, `mid` "
       "|\n",
       {"low: on docs/packages.md twice"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    const LinkLists page = ReadPage(c.page, problems);
    for (std::string& d : PageDifferences(cmake, page)) problems.push_back(std::move(d));
    EXPECT_EQ(problems, c.problems) << c.page;
  }
}

}  // namespace
}  // namespace nerra
