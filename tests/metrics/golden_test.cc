// The whole exposition of a node's metrics, every metric moved once, against the pages kept in
// tests/metrics/testdata: names, help texts, types, label sets, series order and value formats,
// byte for byte, in both formats. A change to any of them shows here as a diff of the page.
//
// After a deliberate change, NERRA_UPDATE_GOLDEN=1 rewrites the pages instead of comparing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "base/time_source.h"
#include "metrics/metrics.h"
#include "metrics/testing.h"

namespace nerra::metrics {
namespace {

using testing::FakeStoreView;

constexpr int64_t kNowMs = 1'800'000'000'000;

std::shared_ptr<FakeStoreView> StoreWithEveryGauge() {
  auto view = std::make_shared<FakeStoreView>();
  FakeStoreView::Stream& logs = view->streams["logs"];
  logs = {.next = 30, .lwm = 10, .bytes = 4096, .policy_target = 20};
  logs.records = {{10, kNowMs - 90'000}, {12, kNowMs - 30'000}};
  view->streams["metrics"] = {.next = 5, .lwm = 1, .bytes = 300};
  view->cursors = {{"up:01PARENT", "logs", 12, testing::AdvancedAt(kNowMs - 2'500)},
                   {"deliver:m1", "metrics", 5, testing::AdvancedAt(kNowMs - 1'000)}};
  view->hwms = {{"01CHILD", "logs", 41}};
  view->registry = {{"01D", R"({"ulid":"01D","pubkey":"ab","kind":"node","status":"draining"})"}};
  return view;
}

std::string GoldenPath(const std::string& file) {
  const char* src = std::getenv("NERRA_SOURCE_DIR");
  return (src ? std::string(src) : std::string(".")) + "/tests/metrics/testdata/" + file;
}

// The first line where the two pages part, for a readable failure.
std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool more_a = static_cast<bool>(std::getline(a, la));
    bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "the pages differ only in their final newline";
    if (!more_a || !more_b || la != lb) {
      return "line " + std::to_string(line) + ":\n  want: " + (more_a ? la : "<end>") +
             "\n  got:  " + (more_b ? lb : "<end>");
    }
  }
}

void ExpectPage(const std::string& file, const std::string& got) {
  const std::string path = GoldenPath(file);
  if (std::getenv("NERRA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(want == got) << file << ": " << FirstDifference(want, got);
}

TEST(Golden, EveryMetricTouchedOnceMatchesTheKeptPages) {
  const ManualTimeSource time{SystemTime(std::chrono::milliseconds(kNowMs))};
  Options opts;
  opts.time = &time;
  opts.http_connections = [] { return int64_t{2}; };
  auto m = Metrics::New(StoreWithEveryGauge(), {}, nullptr, std::move(opts));
  testing::TouchEveryMetric(*m);

  prom::Exposition text = m->Handler()("");
  ASSERT_EQ(text.status, 200);
  ExpectPage("exposition.txt", text.body);
  prom::Exposition om = m->Handler()("application/openmetrics-text;version=1.0.0");
  ASSERT_EQ(om.status, 200);
  ExpectPage("exposition.om.txt", om.body);

  // The kept page is itself what the Prometheus client reads, against the metric table.
  prom::testing::CheckResult chk = testing::CheckNodeExposition(text.body);
  EXPECT_EQ(chk.exit_code, 0) << chk.output;
}

}  // namespace
}  // namespace nerra::metrics
