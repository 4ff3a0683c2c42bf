// A small private metrics registry and its expositions: the Prometheus text format (0.0.4) and,
// when the scraper asks for it, the OpenMetrics text format (1.0.0).
//
// Primitives: `Counter` and `Gauge` (one series), `CounterVec` and `GaugeVec` (labelled series
// created on first use or up front), `GaugeFunc` (read from a function at every scrape), and any
// custom `Collector` that computes its samples while the registry gathers. A `Registry` holds
// non-owning pointers to its collectors; every collector must outlive the registry.
//
// Hot paths hold a series pointer (`CounterVec::With` once, at start) and update it with one
// relaxed atomic operation: no lookup, lock or allocation per update. Updates by label values take
// the vector's lock shared for the lookup and exclusive only to create a series.
//
// Thread safety: every operation may be called from any thread, concurrently with gathering.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace nerra::prom {

enum class Type { kCounter, kGauge };

// What a metric is: its name, help text, kind and label names. Immutable once built.
struct Desc {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<std::string> label_names;
};

// One exposed series: label values in the order of the descriptor's label names.
struct Sample {
  std::vector<std::string> label_values;
  double value = 0;
};

// Every series of one metric, as gathered.
struct Family {
  const Desc* desc = nullptr;
  std::vector<Sample> samples;
};

// Receives the samples of one collector during a gathering.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Add(const Desc& desc, std::vector<std::string> label_values, double value) = 0;
  // The series could not be computed: the whole gathering fails with `err`.
  virtual void Fail(const Desc& desc, std::vector<std::string> label_values, Error err) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The descriptors of every metric this collector emits; fixed for its lifetime.
  virtual std::vector<const Desc*> Describe() const = 0;
  // Emits the current samples. Called concurrently by simultaneous gatherings.
  virtual void Collect(Emitter& out) const = 0;
};

// One counter series: a 64-bit integer that only grows. On its own cache line so that hot series
// updated from different threads do not share one.
class alignas(64) CounterSeries {
 public:
  void Inc() { n_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t n) { n_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> n_{0};
};

// One gauge series: a double, set or moved atomically.
class alignas(64) GaugeSeries {
 public:
  void Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void Add(double d);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> bits_{0};  // the bits of +0.0
};

class Counter final : public Collector {
 public:
  Counter(std::string name, std::string help);
  void Inc() { series_.Inc(); }
  void Add(uint64_t n) { series_.Add(n); }
  uint64_t Value() const { return series_.Value(); }

  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override;

 private:
  Desc desc_;
  CounterSeries series_;
};

class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help);
  void Set(double v) { series_.Set(v); }
  void Add(double d) { series_.Add(d); }
  double Value() const { return series_.Value(); }

  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override;

 private:
  Desc desc_;
  GaugeSeries series_;
};

// A gauge whose value is read from `read` at every scrape (on the scraping thread).
class GaugeFunc final : public Collector {
 public:
  GaugeFunc(std::string name, std::string help, std::function<double()> read);

  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override;

 private:
  Desc desc_;
  std::function<double()> read_;
};

namespace internal {

// Orders label-value lists; lets a map keyed by owned strings be searched with views.
struct LabelsLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const auto& x, const auto& y) { return std::string_view(x) < std::string_view(y); });
  }
};

// The labelled-series table shared by CounterVec and GaugeVec.
class VecBase : public Collector {
 public:
  // The most series one vector creates; values beyond it are not counted (and logged once), so
  // label values that come from outside cannot grow memory without bound.
  static constexpr size_t kMaxSeries = 10000;

  std::vector<const Desc*> Describe() const override { return {&desc_}; }
  void Collect(Emitter& out) const override;

  // Removes the series; false when there is none. Invalidates pointers to it.
  bool Delete(std::initializer_list<std::string_view> values);
  // Removes every series. Invalidates every pointer to a series of this vector.
  void Reset();
  size_t Size() const;
  const Desc& desc() const { return desc_; }

 protected:
  VecBase(Type type, std::string name, std::string help, std::vector<std::string> label_names);
  ~VecBase() override;

  // Runs `fn` on the series of `values` (created when absent) under the vector's lock; nothing
  // when the label count is wrong or the vector is full.
  template <typename Fn>
  void Apply(std::span<const std::string_view> values, Fn&& fn) EXCLUDES(mu_) {
    if (values.size() != desc_.label_names.size()) return;
    {
      ReaderLock l(mu_);
      if (void* s = FindLocked(values)) {
        fn(s);
        return;
      }
    }
    {
      WriterLock l(mu_);
      if (void* s = CreateLocked(values)) {
        fn(s);
        return;
      }
    }
    LogFull();
  }
  // The series of `values`, created when absent; nullptr when the label count is wrong or the
  // vector is full. Stays valid until Delete or Reset removes it.
  void* Find(std::span<const std::string_view> values) EXCLUDES(mu_);
  // Removes every series but that of `values` and runs `fn` on it (created when absent), all
  // under one hold of the lock. Nothing when the label count is wrong.
  template <typename Fn>
  void ReplaceAll(std::span<const std::string_view> values, Fn&& fn) EXCLUDES(mu_) {
    if (values.size() != desc_.label_names.size()) return;
    std::map<std::vector<std::string>, void*, LabelsLess> old;
    {
      WriterLock l(mu_);
      old.swap(series_);
      fn(CreateLocked(values));  // the table is empty: never full
    }
    for (auto& [k, s] : old) DeleteSeries(s);
  }

  virtual void* NewSeries() const = 0;
  virtual void DeleteSeries(void* s) const = 0;
  virtual double Read(const void* s) const = 0;

 private:
  void* FindLocked(std::span<const std::string_view> values) const REQUIRES_SHARED(mu_);
  // Finds or inserts the series of `values` with repaired UTF-8; nullptr when full.
  void* CreateLocked(std::span<const std::string_view> values) REQUIRES(mu_);
  // Warns, once per vector, that a series was not created.
  void LogFull();

  Desc desc_;
  mutable SharedMutex mu_;
  std::map<std::vector<std::string>, void*, LabelsLess> series_ GUARDED_BY(mu_);
  std::atomic<bool> full_logged_{false};
};

}  // namespace internal

class CounterVec final : public internal::VecBase {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
      : VecBase(Type::kCounter, std::move(name), std::move(help), std::move(label_names)) {}
  ~CounterVec() override;

  // The series for these label values, created at 0 when absent (see VecBase::Find).
  CounterSeries* With(std::initializer_list<std::string_view> values) {
    return With(std::span(values.begin(), values.size()));
  }
  CounterSeries* With(std::span<const std::string_view> values);
  void Inc(std::initializer_list<std::string_view> values) { Add(values, 1); }
  void Add(std::initializer_list<std::string_view> values, uint64_t n) {
    Add(std::span(values.begin(), values.size()), n);
  }
  void Add(std::span<const std::string_view> values, uint64_t n);
  // The value of the series, 0 when absent (tests and diagnostics).
  uint64_t Value(std::initializer_list<std::string_view> values);

 private:
  void* NewSeries() const override { return new CounterSeries(); }
  void DeleteSeries(void* s) const override { delete static_cast<CounterSeries*>(s); }
  double Read(const void* s) const override {
    return static_cast<double>(static_cast<const CounterSeries*>(s)->Value());
  }
};

class GaugeVec final : public internal::VecBase {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
      : VecBase(Type::kGauge, std::move(name), std::move(help), std::move(label_names)) {}
  ~GaugeVec() override;

  GaugeSeries* With(std::initializer_list<std::string_view> values) {
    return With(std::span(values.begin(), values.size()));
  }
  GaugeSeries* With(std::span<const std::string_view> values);
  void Set(std::initializer_list<std::string_view> values, double v) {
    Set(std::span(values.begin(), values.size()), v);
  }
  void Set(std::span<const std::string_view> values, double v);
  void Add(std::initializer_list<std::string_view> values, double d);
  // Leaves the series of `values`, set to `v`, as the only one, in one step: a concurrent
  // gathering sees the series before or after, never none or two (info gauges).
  void SetOnly(std::initializer_list<std::string_view> values, double v);

 private:
  void* NewSeries() const override { return new GaugeSeries(); }
  void DeleteSeries(void* s) const override { delete static_cast<GaugeSeries*>(s); }
  double Read(const void* s) const override { return static_cast<const GaugeSeries*>(s)->Value(); }
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `c`, which must outlive the registry. Fails on an invalid metric or label name or a
  // name already registered.
  Status Register(Collector* c);
  // Every family with at least one series, sorted by name, series sorted by label values (label
  // values that are not valid UTF-8 are repaired with U+FFFD; a repeated series is dropped). Any
  // collection error fails the whole gathering with an error listing them all.
  Result<std::vector<Family>> Gather() const;

 private:
  mutable Mutex mu_;
  std::vector<Collector*> collectors_ GUARDED_BY(mu_);
  std::map<std::string, const Desc*, std::less<>> descs_ GUARDED_BY(mu_);
};

// The exposition formats a scraper can ask for.
enum class Format { kText, kOpenMetrics };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr std::string_view kOpenMetrics001ContentType =
    "application/openmetrics-text; version=0.0.1; charset=utf-8";

// The text exposition (format 0.0.4) of gathered families.
std::string WriteText(const std::vector<Family>& families);
// The OpenMetrics text exposition (1.0.0) of gathered families: a counter family is named
// without its "_total" suffix, values always read as floating point, "# EOF" ends it.
std::string WriteOpenMetrics(const std::vector<Family>& families);

struct Negotiated {
  Format format = Format::kText;
  std::string_view content_type;
};

// The format an HTTP Accept header asks for: the most preferred media range (by q, then by
// order) that is either the text format ("text/plain", version 0.0.4 or none) or OpenMetrics
// ("application/openmetrics-text", version 1.0.0, 0.0.1 or none). Anything else (other types,
// wildcards, other versions, an empty or malformed header) leaves the text format.
Negotiated Negotiate(std::string_view accept);

// An HTTP answer of the exposition handler.
struct Exposition {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Gathers `reg` and renders it: 200 in the format `accept` negotiates (see Negotiate), or 500
// with a plain-text description of the gathering error.
Exposition Expose(const Registry& reg, std::string_view accept);

}  // namespace nerra::prom
