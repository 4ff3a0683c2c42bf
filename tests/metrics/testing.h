// Helpers of the metrics tests: an in-memory store view and the independent exposition check.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "metrics/registry.h"
#include "metrics/store_view.h"
#include "testing/command.h"

namespace nerra::metrics::testing {

// A store as the metrics see it, set up field by field.
class FakeStoreView final : public StoreView {
 public:
  struct Stream {
    uint64_t next = 1;
    uint64_t lwm = 1;
    uint64_t bytes = 0;
    std::map<uint64_t, int64_t> records;  // offset -> time stamp (ms); holes are absent
    uint64_t policy_target = 0;           // what PolicyPruneTarget answers
    bool policy_fails = false;            // ... together with a failure
  };

  std::map<std::string, Stream, std::less<>> streams;
  std::vector<store::CursorInfo> cursors;
  std::vector<store::CursorInfo> stale;  // cursors ProtectedCursors leaves out
  std::vector<store::HWMInfo> hwms;
  std::map<std::string, std::string> registry;
  bool registry_fails = false;
  uint64_t failing_offset = 0;  // a scan reaching this offset fails
  mutable int64_t last_policy_now_ms = 0;

  uint64_t NextOffset(std::string_view s) const override { return Get(s, &Stream::next); }
  uint64_t LWM(std::string_view s) const override { return Get(s, &Stream::lwm); }
  uint64_t StreamBytes(std::string_view s) const override { return Get(s, &Stream::bytes); }
  std::vector<store::CursorInfo> Cursors() const override {
    std::vector<store::CursorInfo> all = cursors;
    all.insert(all.end(), stale.begin(), stale.end());
    return all;
  }
  std::vector<store::CursorInfo> ProtectedCursors(std::string_view stream, int64_t,
                                                  int64_t) const override {
    std::vector<store::CursorInfo> out;
    for (const auto& c : cursors) {
      if (c.stream == stream) out.push_back(c);
    }
    return out;
  }
  std::vector<store::HWMInfo> HWMs() const override { return hwms; }
  Status ScanRecords(std::string_view stream, uint64_t from, uint64_t to,
                     const store::ScanVisitor& visit) const override {
    auto it = streams.find(stream);
    if (it == streams.end()) return OkStatus();
    for (auto r = it->second.records.lower_bound(from);
         r != it->second.records.end() && r->first < to; ++r) {
      if (failing_offset != 0 && r->first == failing_offset) {
        return Errorf("decode record {} during scan: bad value", r->first);
      }
      if (!visit(r->first, r->second, 100)) break;
    }
    return OkStatus();
  }
  store::PolicyTarget PolicyPruneTarget(std::string_view stream, uint64_t from, uint64_t,
                                        int64_t now_ms, int64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) const override {
    last_policy_now_ms = now_ms;
    auto it = streams.find(stream);
    if (it == streams.end()) return {.target = from};
    store::PolicyTarget t{.target = it->second.policy_target};
    if (it->second.policy_fails) t.status = Error::New("iterator failed");
    return t;
  }
  store::RegistryScanResult RegistryScan() const override {
    store::RegistryScanResult r;
    r.entries = registry;
    if (registry_fails) r.status = Error::New("registry scan: io error");
    return r;
  }

 private:
  uint64_t Get(std::string_view s, uint64_t Stream::*field) const {
    auto it = streams.find(s);
    return it == streams.end() ? 0 : it->second.*field;
  }
};

// "name{label=value,...}" with labels sorted by name: one key per series, as both the registry
// and the independent parser are read back.
inline std::string SeriesKey(std::string_view name, std::map<std::string, std::string> labels) {
  std::string k(name);
  k += '{';
  bool first = true;
  for (const auto& [n, v] : labels) {
    if (!first) k += ',';
    first = false;
    k += n + "=" + v;
  }
  k += '}';
  return k;
}

// Every series of the gathered families by SeriesKey.
inline std::map<std::string, double> Series(const std::vector<Family>& families) {
  std::map<std::string, double> out;
  for (const Family& f : families) {
    for (const Sample& s : f.samples) {
      std::map<std::string, std::string> labels;
      for (size_t i = 0; i < s.label_values.size(); ++i) {
        labels[f.desc->label_names[i]] = s.label_values[i];
      }
      out[SeriesKey(f.desc->name, labels)] = s.value;
    }
  }
  return out;
}

struct CheckResult {
  int exit_code = -1;
  std::string output;
  std::map<std::string, double> series;  // on success: what the parser read, by SeriesKey
};

// Runs the Prometheus client's parser for `format` (tests/metrics/check_exposition.py) over
// `text`, comparing every family with the node's metric table unless `against_table` is false.
inline CheckResult CheckWithPrometheusClient(const std::string& text, bool against_table = true,
                                             Format format = Format::kText) {
  CheckResult res;
  const char* src = std::getenv("NERRA_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/tests/metrics" : "tests/metrics";
  char path[] = "/tmp/nerra_metrics_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return res;
  ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::string table = against_table ? dir + "/expected_metrics.json" : std::string("-");
  std::string cmd = "/usr/bin/python3 " + dir + "/check_exposition.py " +
                    (format == Format::kOpenMetrics ? "--openmetrics " : "") + table + " " + path +
                    " 2>&1";
  test::CommandResult run = test::RunCommand(cmd);
  std::remove(path);
  res.exit_code = run.exit_code;
  res.output = std::move(run.output);
  if (res.exit_code != 0) return res;
  // name TAB {"label": "value", ...} TAB value.
  size_t pos = 0;
  while (pos < res.output.size()) {
    size_t end = res.output.find('\n', pos);
    if (end == std::string::npos) end = res.output.size();
    std::string line = res.output.substr(pos, end - pos);
    pos = end + 1;
    size_t t1 = line.find('\t'), t2 = line.rfind('\t');
    if (t1 == std::string::npos || t1 == t2) continue;
    std::string name = line.substr(0, t1);
    std::string js = line.substr(t1 + 1, t2 - t1 - 1);
    std::vector<std::string> strings;  // the JSON object's keys and values, in order
    for (size_t q = 0; q < js.size(); ++q) {
      if (js[q] != '"') continue;
      std::string str;
      for (++q; q < js.size() && js[q] != '"'; ++q) {
        if (js[q] == '\\' && q + 1 < js.size()) {
          ++q;
          str += js[q] == 'n' ? '\n' : js[q];
        } else {
          str += js[q];
        }
      }
      strings.push_back(std::move(str));
    }
    std::map<std::string, std::string> labels;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) labels[strings[i]] = strings[i + 1];
    res.series[SeriesKey(name, labels)] = std::strtod(line.c_str() + t2 + 1, nullptr);
  }
  return res;
}

}  // namespace nerra::metrics::testing
