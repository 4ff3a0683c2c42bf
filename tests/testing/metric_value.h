// The value of one series of a counter or gauge, read back from a metrics registry in tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace nerra::test {

// The value of the first series of `name` that `match(family, sample)` accepts; 0 when none
// does, -1 when the registry cannot be gathered.
template <typename Match>
double SeriesValue(const metrics::Metrics& m, std::string_view name, const Match& match) {
  auto families = m.registry().Gather();
  if (!families.ok()) return -1;
  for (const prom::Family& f : *families) {
    if (f.desc->name != name) continue;
    for (const prom::Sample& s : f.samples) {
      if (match(f, s)) return s.value;
    }
  }
  return 0;
}

// The series with exactly these labels.
inline double MetricValue(const metrics::Metrics& m, std::string_view name,
                          const std::map<std::string, std::string>& labels) {
  return SeriesValue(m, name, [&](const prom::Family& f, const prom::Sample& s) {
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < s.label_values.size(); ++i) {
      got[f.desc->label_names[i]] = s.label_values[i];
    }
    return got == labels;
  });
}

// The series without labels, or (with `label`) the first whose `label` is `value`.
inline double MetricValue(const metrics::Metrics& m, std::string_view name,
                          std::string_view label = "", std::string_view value = "") {
  return SeriesValue(m, name, [&](const prom::Family& f, const prom::Sample& s) {
    if (label.empty()) return s.label_values.empty();
    for (size_t i = 0; i < s.label_values.size(); ++i) {
      if (f.desc->label_names[i] == label && s.label_values[i] == value) return true;
    }
    return false;
  });
}

}  // namespace nerra::test
