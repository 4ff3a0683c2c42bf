// Helpers of the registry tests and of every test that reads a registry back: one key per
// series, and the independent exposition check by the Prometheus client's own parser.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "prom/registry.h"
#include "testing/command.h"

namespace nerra::prom::testing {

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

// A file below the source tree's tests/ folder.
inline std::string TestsPath(const std::string& rel) {
  const char* src = std::getenv("NERRA_SOURCE_DIR");
  return (src ? std::string(src) + "/tests/" : std::string("tests/")) + rel;
}

// Runs the Prometheus client's parser for `format` (tests/prom/check_exposition.py) over `text`,
// comparing every family with the metric table at `table` (a JSON file) unless it is "-".
inline CheckResult CheckWithPrometheusClient(const std::string& text, Format format = Format::kText,
                                             const std::string& table = "-") {
  CheckResult res;
  char path[] = "/tmp/nerra_metrics_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return res;
  ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = "/usr/bin/python3 " + TestsPath("prom/check_exposition.py") + " " +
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

}  // namespace nerra::prom::testing
