/*
 * Keeps counters and gauges, alone or split by label values, and renders them as a metrics page in
 * Prometheus text or OpenMetrics format. Collectors are registered first, which checks their names
 * and labels. A scrape enters at Expose: Gather has the collectors push samples into an emitter,
 * then repairs, sorts and deduplicates them, and the writer prints the families in the format
 * chosen from the Accept header. A Desc is recognised by its address from registration to output,
 * so a collector must emit with the same Desc objects it described and stay alive while the
 * registry can gather.
 */
#include "prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include "base/text.h"
#include "log/log.h"

namespace nerra::prom {

namespace {

// ASCII only, and a digit may not come first: "http_2xx" passes, "2xx" does not. Unlike label
// names, metric names may contain a colon.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // Prometheus reserves label names that start with two underscores for internal use.
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string FormatValue(double v) {
  if (v == 0) return "0";  // -0 too
  if (v == 1) return "1";
  if (v == -1) return "-1";
  // NaN fails all three comparisons above and so is formatted here, like the infinities.
  return FormatFloat(v, 'g');
}

// Backslash and newline are escaped in either mode, since a raw newline would end the line of the
// exposition. `quote` adds the double quote, needed where the text stands between quotes.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Label positions in ascending order of their names: the order series show their labels in.
std::vector<size_t> LabelOrder(const Desc& d) {
  // For labels declared as {"method", "code"} the result is {1, 0}: code is shown first, then
  // method. The values stay in declaration order and are reached through these positions.
  std::vector<size_t> order(d.label_names.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return d.label_names[a] < d.label_names[b]; });
  return order;
}

// Names a series for error messages, with labels in declaration order. The loop is bounded by both
// sizes because Fail passes on label values whose count nobody has checked.
std::string SeriesName(const Desc& d, const std::vector<std::string>& values) {
  std::string out = d.name;
  if (!d.label_names.empty()) {
    out += '{';
    for (size_t i = 0; i < d.label_names.size() && i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += d.label_names[i];
      out += "=\"";
      AppendEscaped(out, values[i], true);
      out += '"';
    }
    out += '}';
  }
  return out;
}

// Sorts what collectors push into families and error texts. It holds only references to Gather's
// locals, so it must not outlive that call. Errors are gathered rather than ending the collection,
// so one scrape reports all of them together.
class GatherEmitter final : public Emitter {
 public:
  GatherEmitter(const std::set<const Desc*>& described, std::map<const Desc*, Family>& families,
                std::vector<std::string>& errors)
      : described_(described), families_(families), errors_(errors) {}

  void Add(const Desc& desc, std::vector<std::string> label_values, double value) override {
    if (!described_.contains(&desc)) {
      errors_.push_back(fmt::format("collected metric {} was not described", desc.name));
      return;
    }
    // Sorting and writing later index the values by label position, so a sample with too few
    // values must not get past this point.
    if (label_values.size() != desc.label_names.size()) {
      errors_.push_back(fmt::format("collected metric {} has {} label values, want {}", desc.name,
                                    label_values.size(), desc.label_names.size()));
      return;
    }
    // The family comes into being with its first sample; a described metric without samples
    // therefore does not appear in the output at all.
    Family& f = families_[&desc];
    f.desc = &desc;
    f.samples.push_back(Sample{std::move(label_values), value});
  }

  void Fail(const Desc& desc, std::vector<std::string> label_values, Error err) override {
    errors_.push_back(fmt::format("error collecting metric {}: {}", SeriesName(desc, label_values),
                                  err.message()));
  }

 private:
  const std::set<const Desc*>& described_;
  std::map<const Desc*, Family>& families_;
  std::vector<std::string>& errors_;
};

}  // namespace

void GaugeSeries::Add(double d) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // The double is kept as its bit pattern, so adding is a compare-and-swap loop. A failed exchange
  // reloads `old`: if 2.0 becomes 3.0 in between, adding 0.5 is retried and stores 3.5, so neither
  // update is lost.
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + d),
                                      std::memory_order_relaxed)) {
  }
}

Counter::Counter(std::string name, std::string help)
    : desc_{std::move(name), std::move(help), Type::kCounter, {}} {}

void Counter::Collect(Emitter& out) const {
  out.Add(desc_, {}, static_cast<double>(series_.Value()));
}

Gauge::Gauge(std::string name, std::string help)
    : desc_{std::move(name), std::move(help), Type::kGauge, {}} {}

void Gauge::Collect(Emitter& out) const { out.Add(desc_, {}, series_.Value()); }

GaugeFunc::GaugeFunc(std::string name, std::string help, std::function<double()> read)
    : desc_{std::move(name), std::move(help), Type::kGauge, {}}, read_(std::move(read)) {}

// Without a read function the gauge reports 0.
void GaugeFunc::Collect(Emitter& out) const { out.Add(desc_, {}, read_ ? read_() : 0); }

namespace internal {

VecBase::VecBase(Type type, std::string name, std::string help,
                 std::vector<std::string> label_names)
    : desc_{std::move(name), std::move(help), type, std::move(label_names)} {}

// The derived destructor frees the series (DeleteSeries is virtual); nothing is left here.
VecBase::~VecBase() = default;

// Looks the values up as given, without repairing them. Invalid UTF-8 thus misses here even when
// its repaired series exists; CreateLocked finds that one.
void* VecBase::FindLocked(std::span<const std::string_view> values) const {
  auto it = series_.find(values);
  return it == series_.end() ? nullptr : it->second;
}

// Needs the lock held for writing. Returns null when the limit is reached, but a series that
// already exists is still returned then.
void* VecBase::CreateLocked(std::span<const std::string_view> values) {
  std::vector<std::string> key;
  key.reserve(values.size());
  for (std::string_view v : values) key.push_back(ValidUTF8(v) ? std::string(v) : RepairUTF8(v));
  // The key is looked up again after the repair: two different invalid inputs can repair to the
  // same text and must share one series.
  auto it = series_.find(key);
  if (it != series_.end()) return it->second;
  if (series_.size() >= kMaxSeries) return nullptr;
  void* s = NewSeries();
  series_.emplace(std::move(key), s);
  return s;
}

void VecBase::LogFull() {
  // The exchange lets just the first caller through, so a full vector logs one warning and not one
  // per rejected update.
  if (full_logged_.exchange(true)) return;
  log::Default().Warn("metrics: series limit reached, new label values are not counted",
                      {{"metric", desc_.name}, {"limit", kMaxSeries}});
}

// The pointer is handed out after Apply has returned, so it must not be used once Delete, Reset or
// the destructor has freed the series. It stays null when Apply does not call back.
void* VecBase::Find(std::span<const std::string_view> values) {
  void* found = nullptr;
  Apply(values, [&](void* s) { found = s; });
  return found;
}

bool VecBase::Delete(std::initializer_list<std::string_view> values) {
  std::span<const std::string_view> v(values.begin(), values.size());
  void* victim = nullptr;
  {
    WriterLock l(mu_);
    auto it = series_.find(v);
    if (it == series_.end()) {
      // Series are created under repaired keys, so values that miss as given get a second try in
      // repaired form.
      std::vector<std::string> key;
      for (std::string_view x : v) key.push_back(RepairUTF8(x));
      it = series_.find(key);
      if (it == series_.end()) return false;
    }
    victim = it->second;
    series_.erase(it);
  }
  // The series has left the map by now, so no new lookup can reach it and it can be freed without
  // holding the lock.
  DeleteSeries(victim);
  return true;
}

void VecBase::Reset() {
  std::map<std::vector<std::string>, void*, LabelsLess> old;
  {
    WriterLock l(mu_);
    // Swapping empties the map in one short step under the lock; the series are then freed outside
    // it.
    old.swap(series_);
  }
  for (auto& [k, s] : old) DeleteSeries(s);
}

size_t VecBase::Size() const {
  ReaderLock l(mu_);
  return series_.size();
}

void VecBase::Collect(Emitter& out) const {
  // Held over the whole loop: Delete and Reset need the writer lock to take a series out of the
  // map, so none is freed while it is read. The emitter must not change this vector from within
  // Add.
  ReaderLock l(mu_);
  for (const auto& [key, s] : series_) out.Add(desc_, key, Read(s));
}

}  // namespace internal

// The series must go here, while the object is still a CounterVec: once the base destructor runs,
// a virtual call no longer reaches this class's DeleteSeries.
CounterVec::~CounterVec() { Reset(); }

CounterSeries* CounterVec::With(std::span<const std::string_view> values) {
  return static_cast<CounterSeries*>(Find(values));
}

void CounterVec::Add(std::span<const std::string_view> values, uint64_t n) {
  Apply(values, [n](void* s) { static_cast<CounterSeries*>(s)->Add(n); });
}

uint64_t CounterVec::Value(std::initializer_list<std::string_view> values) {
  uint64_t v = 0;
  Apply({values.begin(), values.size()},
        [&v](void* s) { v = static_cast<CounterSeries*>(s)->Value(); });
  return v;
}

// Frees the series at this level for the same reason as CounterVec's destructor.
GaugeVec::~GaugeVec() { Reset(); }

GaugeSeries* GaugeVec::With(std::span<const std::string_view> values) {
  return static_cast<GaugeSeries*>(Find(values));
}

void GaugeVec::Set(std::span<const std::string_view> values, double v) {
  Apply(values, [v](void* s) { static_cast<GaugeSeries*>(s)->Set(v); });
}

void GaugeVec::Add(std::initializer_list<std::string_view> values, double d) {
  Apply({values.begin(), values.size()}, [d](void* s) { static_cast<GaugeSeries*>(s)->Add(d); });
}

void GaugeVec::SetOnly(std::initializer_list<std::string_view> values, double v) {
  ReplaceAll({values.begin(), values.size()},
             [v](void* s) { static_cast<GaugeSeries*>(s)->Set(v); });
}

// Registers a collector with all its metrics or not at all: everything is checked before the first
// insertion, so an error leaves the registry as it was. The collector is kept as a plain pointer.
Status Registry::Register(Collector* c) {
  std::vector<const Desc*> descs = c->Describe();
  MutexLock l(mu_);
  std::set<std::string_view> seen;
  for (const Desc* d : descs) {
    if (!ValidMetricName(d->name)) return Errorf("invalid metric name {}", Quote(d->name));
    // `descs_` catches a clash with earlier collectors, `seen` a name that this collector
    // describes twice.
    if (descs_.contains(d->name) || !seen.insert(d->name).second) {
      return Errorf("metric {} is already registered", Quote(d->name));
    }
    std::set<std::string_view> labels;
    for (const std::string& ln : d->label_names) {
      if (!ValidLabelName(ln)) {
        return Errorf("metric {}: invalid label name {}", Quote(d->name), Quote(ln));
      }
      if (!labels.insert(ln).second) {
        return Errorf("metric {}: duplicate label name {}", Quote(d->name), Quote(ln));
      }
    }
  }
  for (const Desc* d : descs) descs_.emplace(d->name, d);
  collectors_.push_back(c);
  return OkStatus();
}

// All or nothing: a single error from a collector makes the whole call fail, and no partial list
// is returned.
Result<std::vector<Family>> Registry::Gather() const {
  std::vector<Collector*> collectors;
  std::set<const Desc*> described;
  {
    MutexLock l(mu_);
    // Copied so that the collectors run without the registry's lock; a gauge's read function may
    // be slow or use the registry itself.
    collectors = collectors_;
    for (const auto& [name, d] : descs_) described.insert(d);
  }
  std::map<const Desc*, Family> by_desc;
  std::vector<std::string> errors;
  GatherEmitter emitter(described, by_desc, errors);
  for (Collector* c : collectors) c->Collect(emitter);
  if (!errors.empty()) {
    std::string msg = fmt::format("{} error(s) occurred:", errors.size());
    for (const std::string& e : errors) msg += "\n* " + e;
    return Error::New(std::move(msg));
  }

  std::vector<Family> out;
  out.reserve(by_desc.size());
  for (auto& [d, f] : by_desc) out.push_back(std::move(f));
  // The map is ordered by address, which means nothing to a reader. Names are unique among
  // registered metrics, so this order is the same from one scrape to the next.
  std::sort(out.begin(), out.end(),
            [](const Family& a, const Family& b) { return a.desc->name < b.desc->name; });
  for (Family& f : out) {
    for (Sample& s : f.samples) {
      for (std::string& v : s.label_values) {
        // Covers collectors that emit their own label values. It has to come before the sort,
        // since a repair can change the order and make two series equal.
        if (!ValidUTF8(v)) v = RepairUTF8(v);
      }
    }
    std::vector<size_t> order = LabelOrder(*f.desc);
    // Compares by label name order, not declaration order: with labels {"method", "code"}, samples
    // are sorted by code first and by method within one code.
    auto less = [&](const Sample& a, const Sample& b) {
      for (size_t i : order) {
        if (a.label_values[i] != b.label_values[i]) return a.label_values[i] < b.label_values[i];
      }
      return false;
    };
    std::stable_sort(f.samples.begin(), f.samples.end(), less);
    auto same = [&](const Sample& a, const Sample& b) { return !less(a, b) && !less(b, a); };
    // Equal label values would print the same series twice. The sort is stable, so the sample
    // emitted first is the one that stays.
    f.samples.erase(std::unique(f.samples.begin(), f.samples.end(), same), f.samples.end());
  }
  return out;
}

namespace {

// The value as the Prometheus client writes it: "1" in the text format, "1.0" in OpenMetrics,
// whose numbers always show that they are floating point.
std::string FormatSampleValue(double v, Format f) {
  std::string out = FormatValue(v);
  // Infinities and NaN have no decimal form to complete, and text with a point or an exponent
  // already shows a float. So 5 becomes "5.0" while 0.25 stays as it is.
  if (f == Format::kOpenMetrics && std::isfinite(v) &&
      out.find_first_of(".e") == std::string::npos) {
    out += ".0";
  }
  return out;
}

void WriteFamilies(std::string& out, const std::vector<Family>& families, Format f) {
  const bool om = f == Format::kOpenMetrics;
  for (const Family& fam : families) {
    const Desc& d = *fam.desc;
    // OpenMetrics names a counter family without its "_total", which only its samples carry.
    std::string_view family = d.name;
    std::string_view suffix;
    if (om && d.type == Type::kCounter) {
      // "hits_total" is announced as "hits" and its samples get the suffix back. A counter named
      // plain "hits" gains it, so its samples read "hits_total" in OpenMetrics and "hits" in text.
      if (family.ends_with("_total")) family.remove_suffix(6);
      suffix = "_total";
    }
    out += "# HELP ";
    out += family;
    out += ' ';
    // Help text is not quoted, but OpenMetrics wants double quotes in it escaped as well; the text
    // format leaves them alone.
    AppendEscaped(out, d.help, om);
    out += "\n# TYPE ";
    out += family;
    out += d.type == Type::kCounter ? " counter\n" : " gauge\n";
    std::vector<size_t> order = LabelOrder(d);
    for (const Sample& s : fam.samples) {
      out += family;
      out += suffix;
      if (!order.empty()) {
        out += '{';
        bool first = true;
        for (size_t i : order) {
          if (!first) out += ',';
          first = false;
          out += d.label_names[i];
          out += "=\"";
          AppendEscaped(out, s.label_values[i], true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatSampleValue(s.value, f);
      out += '\n';
    }
  }
  // OpenMetrics requires this end mark, by which a reader detects a truncated page. Nothing may be
  // appended after it, so all families go into one call.
  if (om) out += "# EOF\n";
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One media range of an Accept header.
struct MediaRange {
  std::string_view type;  // "type/subtype"
  // Empty when the range names no version.
  std::string_view version;
  double q = 1;
};

// The media ranges of `accept` that the client accepts at all (q above 0), most preferred first;
// ranges of equal preference keep their order.
std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> out;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = item.find(';');
    MediaRange r;
    r.type = TrimSpace(item.substr(0, semi));
    // Skips empty items, as in "a/b,,c/d".
    if (r.type.empty()) continue;
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = item.substr(0, semi);
      size_t eq = param.find('=');
      // A parameter without "=" is ignored. `item` and `semi` have already moved on, so the loop
      // still advances.
      if (eq == std::string_view::npos) continue;
      std::string_view key = TrimSpace(param.substr(0, eq));
      std::string_view value = TrimSpace(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (EqualFoldASCII(key, "q")) {
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), r.q);
        // A q that is not entirely a number, such as "0.5x", or is negative or NaN, counts as 0,
        // which drops the range below. The negated comparison is what catches NaN.
        if (ec != std::errc() || end != value.data() + value.size() || !(r.q >= 0)) r.q = 0;
      } else if (EqualFoldASCII(key, "version")) {
        r.version = value;
      }
    }
    if (r.q > 0) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return out;
}

}  // namespace

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  WriteFamilies(out, families, Format::kText);
  return out;
}

std::string WriteOpenMetrics(const std::vector<Family>& families) {
  std::string out;
  WriteFamilies(out, families, Format::kOpenMetrics);
  return out;
}

// Takes the first range, by preference, that can be served. Unknown types, wildcards and
// unsupported versions are passed over, and when nothing matches the answer is the text format,
// never a refusal.
Negotiated Negotiate(std::string_view accept) {
  for (const MediaRange& r : ParseAccept(accept)) {
    if (EqualFoldASCII(r.type, "text/plain") && (r.version.empty() || r.version == "0.0.4")) {
      // Leaves the loop for the text answer below, so that a less preferred OpenMetrics range is
      // not considered.
      break;
    }
    if (EqualFoldASCII(r.type, "application/openmetrics-text")) {
      if (r.version == "1.0.0") return {Format::kOpenMetrics, kOpenMetricsContentType};
      // OpenMetrics without a version is answered as 0.0.1, the older of the two served.
      if (r.version.empty() || r.version == "0.0.1") {
        return {Format::kOpenMetrics, kOpenMetrics001ContentType};
      }
    }
  }
  return {Format::kText, kTextContentType};
}

// Gathers before it negotiates: a failed gathering is answered with status 500 and the collected
// error texts in plain text, whatever the client accepts.
Exposition Expose(const Registry& reg, std::string_view accept) {
  Result<std::vector<Family>> families = reg.Gather();
  if (!families.ok()) {
    return Exposition{
        500, "text/plain; charset=utf-8",
        "An error has occurred while serving metrics:\n\n" + families.error().message() + "\n"};
  }
  const Negotiated n = Negotiate(accept);
  std::string body;
  WriteFamilies(body, *families, n.format);
  return Exposition{200, std::string(n.content_type), std::move(body)};
}

}  // namespace nerra::prom
