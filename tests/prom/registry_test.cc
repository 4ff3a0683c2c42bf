/*
 * Pins the exact bytes a metrics registry exposes and the rules for what it accepts. Metrics are
 * registered by pointer, gathered into families and written as plain text or OpenMetrics; Expose
 * does all of this for an Accept header and adds the status and content type. Several tests also
 * feed the output to the Prometheus client's own parser, so the expected strings are checked by
 * something other than the writer. A scripted collector stands in for a faulty metric source, to
 * show which mistakes are dropped quietly and which fail the scrape.
 */
#include "prom/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "prom/testing.h"

namespace nerra::prom {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Render(const Registry& reg) {
  // A failed gather is reported as a test failure and gives empty text, so the caller's comparison
  // still runs and fails too.
  Result<std::vector<Family>> f = reg.Gather();
  EXPECT_TRUE(f.ok()) << f.error().message();
  return f.ok() ? WriteText(*f) : "";
}

// Fixed notation holds for decimal exponents from -4 to 5, and scientific notation takes over
// outside that range: 123456 stays as it is, 1e6 becomes 1e+06, 0.0001 stays and 0.00001 becomes
// 1e-05. Negative zero loses its sign.
TEST(TextFormat, ValuesPrintAsTheGoClientPrintsThem) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1700000000.5, "1.7000000005e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case, since a second gauge named g would be refused as a
    // duplicate.
    Registry reg;
    Gauge g("g", "help");
    g.Set(c.value);
    ASSERT_TRUE(reg.Register(&g).ok());
    EXPECT_EQ(Render(reg), "# HELP g help\n# TYPE g gauge\ng " + c.text + "\n") << c.text;
  }
}

// The two escaping rules differ: help text escapes backslash and newline but leaves quotes alone,
// while label values escape all three.
TEST(TextFormat, EscapesHelpAndLabelValuesSoTheParserReadsThemBack) {
  Registry reg;
  CounterVec v("x_total", "back\\slash and\nnewline \"quoted\"", {"a"});
  v.Inc({"quote\" back\\ nl\n end"});
  v.Inc({"plain"});
  ASSERT_TRUE(reg.Register(&v).ok());
  std::string text = Render(reg);
  EXPECT_EQ(text,
            "# HELP x_total back\\\\slash and\\nnewline \"quoted\"\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"plain\"} 1\n"
            "x_total{a=\"quote\\\" back\\\\ nl\\n end\"} 1\n");
  testing::CheckResult chk = testing::CheckWithPrometheusClient(text);
  ASSERT_EQ(chk.exit_code, 0) << chk.output;
  // The checker prints labels as JSON, so the backslashes here are JSON escapes around the value
  // that the parser recovered.
  EXPECT_THAT(chk.output, HasSubstr("x_total\t{\"a\": \"quote\\\" back\\\\ nl\\n end\"}\t1.0"));
}

TEST(TextFormat, FamiliesSortedByNameSeriesByLabelsEmptyVectorsOmitted) {
  Registry reg;
  GaugeVec b("b_gauge", "b", {"z", "a"});  // labels shown in name order: a, then z
  CounterVec empty("c_total", "never used", {"k"});
  Counter a("a_total", "a");
  // Values follow the declared order z, a, so {"2", "y"} is z="2", a="y". Output sorts by a first
  // and then by z, which puts x/1 before y/1 before y/2.
  b.Set({"2", "y"}, 1);
  b.Set({"1", "y"}, 2);
  b.Set({"1", "x"}, 3);
  for (Collector* c : std::initializer_list<Collector*>{&b, &empty, &a}) {
    ASSERT_TRUE(reg.Register(c).ok());
  }
  // The unused vector leaves not even its HELP and TYPE lines, whereas a plain counter that was
  // never incremented is still shown as 0.
  EXPECT_EQ(Render(reg),
            "# HELP a_total a\n# TYPE a_total counter\na_total 0\n"
            "# HELP b_gauge b\n# TYPE b_gauge gauge\n"
            "b_gauge{a=\"x\",z=\"1\"} 3\n"
            "b_gauge{a=\"y\",z=\"1\"} 2\n"
            "b_gauge{a=\"y\",z=\"2\"} 1\n");
}

// In order, the refused collectors have a name already taken, a leading digit, a dash in the
// metric name, a dash in a label name, a label starting with two underscores, and the same label
// twice.
TEST(Registry, RefusesBadAndDuplicateNames) {
  Counter ok("ok_total", "");
  Counter dup("ok_total", "");
  Counter bad_name("1bad", "");
  Counter dash("bad-name", "");
  CounterVec bad_label("v1_total", "", {"bad-label"});
  CounterVec reserved("v2_total", "", {"__name"});
  CounterVec twice("v3_total", "", {"a", "a"});
  Registry reg;
  ASSERT_TRUE(reg.Register(&ok).ok());
  for (Collector* c :
       std::initializer_list<Collector*>{&dup, &bad_name, &dash, &bad_label, &reserved, &twice}) {
    EXPECT_FALSE(reg.Register(c).ok()) << c->Describe()[0]->name;
  }
  // A refused collector is not gathered.
  EXPECT_EQ(Render(reg), "# HELP ok_total \n# TYPE ok_total counter\nok_total 0\n");
}

// Add creates a missing series and then accumulates, so b reaches 2 + 0.5 = 2.5. Delete reports
// whether the series existed, and a vector can be filled again after Reset.
TEST(Vectors, DeleteResetAndWrongLabelCounts) {
  GaugeVec v("g", "", {"child"});
  v.Set({"a"}, 1);
  v.Add({"b"}, 2);
  v.Add({"b"}, 0.5);
  v.Set({"a", "extra"}, 9);  // wrong label count: ignored
  // A lookup with the wrong number of labels answers null and creates nothing, so the size stays
  // 2.
  EXPECT_EQ(v.With({}), nullptr);
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_EQ(v.With({"b"})->Value(), 2.5);
  EXPECT_TRUE(v.Delete({"a"}));
  EXPECT_FALSE(v.Delete({"a"}));
  EXPECT_EQ(v.Size(), 1u);
  v.Reset();
  EXPECT_EQ(v.Size(), 0u);
  v.Set({"a"}, 4);
  EXPECT_EQ(v.With({"a"})->Value(), 4);
}

TEST(Vectors, InvalidUTF8LabelValuesAreRepairedIntoOneSeries) {
  Registry reg;
  CounterVec v("x_total", "", {"child"});
  ASSERT_TRUE(reg.Register(&v).ok());
  // Each invalid byte becomes U+FFFD, which is EF BF BD in UTF-8. The third Inc passes that text
  // directly and lands in the same series.
  v.Inc({"bad\xff"});
  v.Inc({"bad\xfe"});  // repairs to the same text
  v.Inc({"bad\xef\xbf\xbd"});
  EXPECT_EQ(v.Size(), 1u);
  // Delete repairs its argument as well, so yet another bad byte finds the shared series. Valid
  // UTF-8 such as the next value is left untouched.
  EXPECT_TRUE(v.Delete({"bad\xfa"}));
  v.Inc({"ok\xc3\xa9"});
  EXPECT_EQ(Render(reg),
            "# HELP x_total \n# TYPE x_total counter\nx_total{child=\"ok\xc3\xa9\"} 1\n");
}

TEST(Vectors, StopGrowingAtTheSeriesLimit) {
  CounterVec v("x_total", "", {"k"});
  // With creates the series and takes one slot. The loop then offers kMaxSeries + 10 new values,
  // of which kMaxSeries - 1 fit and the last 11 are dropped without an error.
  CounterSeries* first = v.With({"first"});
  for (size_t i = 0; i < internal::VecBase::kMaxSeries + 10; ++i) v.Inc({std::to_string(i)});
  EXPECT_EQ(v.Size(), internal::VecBase::kMaxSeries);
  EXPECT_EQ(v.With({"one more"}), nullptr);
  // A full vector still updates the series it has. The pointer taken before the loop refers to
  // that same series, so both increments count and the value is 2.
  v.Inc({"first"});
  first->Inc();
  EXPECT_EQ(v.Value({"first"}), 2u);
}

// A collector that emits what it is told to, including mistakes.
class ScriptedCollector final : public Collector {
 public:
  Desc desc{"scripted", "scripted help", Type::kGauge, {"k"}};
  // Left out of Describe() on purpose, so that emitting it breaks the promise made at
  // registration.
  Desc undescribed{"other", "", Type::kGauge, {}};
  std::vector<std::pair<std::string, double>> samples;
  bool fail = false;
  bool emit_undescribed = false;
  bool wrong_arity = false;

  std::vector<const Desc*> Describe() const override { return {&desc}; }
  // The ordinary samples go out before the mistakes, so an error arises when good series have
  // already been collected.
  void Collect(Emitter& out) const override {
    for (const auto& [k, v] : samples) out.Add(desc, {k}, v);
    if (fail) out.Fail(desc, {"k1"}, Error::New("decode record \"x\" during scan: boom"));
    if (emit_undescribed) out.Add(undescribed, {}, 1);
    if (wrong_arity) out.Add(desc, {}, 1);
  }
};

TEST(Collectors, RepeatedAndRepairedSeriesAreDroppedOnce) {
  Registry reg;
  ScriptedCollector c;
  // The first value of a series wins: b keeps 1 and drops 3. The two bad bytes repair to the same
  // label, so that series keeps 4 and drops 5. Neither repeat is an error.
  c.samples = {{"b", 1}, {"a", 2}, {"b", 3}, {"x\xff", 4}, {"x\xfe", 5}};
  ASSERT_TRUE(reg.Register(&c).ok());
  std::string text = Render(reg);
  EXPECT_EQ(text,
            "# HELP scripted scripted help\n# TYPE scripted gauge\n"
            "scripted{k=\"a\"} 2\nscripted{k=\"b\"} 1\nscripted{k=\"x\xef\xbf\xbd\"} 4\n");
  testing::CheckResult chk = testing::CheckWithPrometheusClient(text);
  EXPECT_EQ(chk.exit_code, 0) << chk.output;
}

// One bad series spoils the whole scrape: the reply is a 500 listing the errors, and the good
// sample must not appear in it. Errors are counted across the gather, so the last case expects two
// and checks only the start of the list.
TEST(Collectors, CollectionErrorsFailTheWholeScrapeWith500) {
  struct Case {
    const char* name;
    void (*setup)(ScriptedCollector&);
    const char* want;
  } cases[] = {
      {"failed series", [](ScriptedCollector& c) { c.fail = true; },
       "1 error(s) occurred:\n* error collecting metric scripted{k=\"k1\"}: decode record \"x\" "
       "during scan: boom"},
      {"undescribed", [](ScriptedCollector& c) { c.emit_undescribed = true; },
       "1 error(s) occurred:\n* collected metric other was not described"},
      {"arity", [](ScriptedCollector& c) { c.wrong_arity = true; },
       "1 error(s) occurred:\n* collected metric scripted has 0 label values, want 1"},
      {"two", [](ScriptedCollector& c) { c.fail = c.wrong_arity = true; }, "2 error(s) occurred:"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Registry reg;
    ScriptedCollector c;
    c.samples = {{"fine", 1}};
    tc.setup(c);
    ASSERT_TRUE(reg.Register(&c).ok());
    Exposition e = Expose(reg, "text/plain");
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.content_type, "text/plain; charset=utf-8");
    EXPECT_THAT(e.body, StartsWith(std::string("An error has occurred while serving metrics:\n\n") +
                                   tc.want));
    EXPECT_THAT(e.body, Not(HasSubstr("fine")));
  }
}

TEST(Expose, ServesTheFormatTheScraperNegotiates) {
  Registry reg;
  Counter c("x_total", "h");
  c.Add(3);
  ASSERT_TRUE(reg.Register(&c).ok());
  const std::string text = "# HELP x_total h\n# TYPE x_total counter\nx_total 3\n";
  // OpenMetrics names the family without _total and keeps the suffix on the sample, writes 3 as
  // 3.0 and ends with an EOF line. Both OpenMetrics versions share this body.
  const std::string om = "# HELP x h\n# TYPE x counter\nx_total 3.0\n# EOF\n";
  const std::string om1 = "application/openmetrics-text; version=1.0.0; charset=utf-8";
  const std::string om0 = "application/openmetrics-text; version=0.0.1; charset=utf-8";
  const std::string plain = "text/plain; version=0.0.4; charset=utf-8";
  struct Case {
    const char* accept;
    // A reference to one of the strings above, which also selects the expected body in the loop.
    const std::string& content_type;
  } cases[] = {
      {"", plain},
      {"text/plain", plain},
      {"*/*", plain},
      {"application/openmetrics-text; version=1.0.0", om1},
      {"application/openmetrics-text", om0},
      {"Application/OpenMetrics-Text;Version=\"0.0.1\"", om0},
      // What Prometheus sends by default: OpenMetrics 1.0.0 first.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       om1},
      {"text/plain;version=0.0.4;q=0.5,application/openmetrics-text;version=1.0.0;q=0.9", om1},
      {"application/openmetrics-text;version=1.0.0;q=0.4,text/plain;q=0.5", plain},
      {"application/openmetrics-text;version=1.0.0;q=0", plain},
      {"application/openmetrics-text;version=2.0.0,application/openmetrics-text;q=0.2", om0},
      {"text/plain;version=9,application/openmetrics-text;version=1.0.0;q=0.1", om1},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       plain},
      {"application/openmetrics-text;version=1.0.0;q=abc, ,;;", plain},
  };
  // The highest quality among supported formats wins: 0.9 beats 0.5, and q=0 rules a format out.
  // An unsupported version is skipped even at full quality, so text version 9 loses to OpenMetrics
  // at 0.1. OpenMetrics without a version means 0.0.1, and plain text is the fallback when nothing
  // usable is left.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.accept);
    Exposition e = Expose(reg, tc.accept);
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.content_type, tc.content_type);
    EXPECT_EQ(e.body, tc.content_type == plain ? text : om);
  }
}

TEST(OpenMetricsFormat, NamesValuesAndEscapesAsTheParserExpects) {
  Registry reg;
  CounterVec v("x_total", "back\\slash and\nnewline \"quoted\"", {"a"});
  v.Inc({"quote\" back\\ nl\n end"});
  // A counter named without the suffix gets it on its sample line, which becomes odd_total.
  Counter odd("odd", "a counter without the suffix");
  GaugeVec info("node_prefix_info", "info", {"prefix"});
  info.SetOnly({""}, 1);
  Gauge g("g", "values");
  for (Collector* c : std::initializer_list<Collector*>{&v, &odd, &info, &g}) {
    ASSERT_TRUE(reg.Register(c).ok());
  }
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0.0"},     {1, "1.0"},           {-1, "-1.0"},
               {1.5, "1.5"},   {123456, "123456.0"}, {1e6, "1e+06"},
               {kInf, "+Inf"}, {-kInf, "-Inf"},      {std::nan(""), "NaN"}};
  // The gauge is registered once and set again for each case. Its family sorts first, so only the
  // opening of the expected body changes. Whole numbers gain .0, but the exponent form does not.
  // Help text here escapes quotes too, unlike the plain format.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g.Set(c.value);
    Result<std::vector<Family>> f = reg.Gather();
    ASSERT_TRUE(f.ok());
    const std::string body = WriteOpenMetrics(*f);
    EXPECT_EQ(body, std::string("# HELP g values\n# TYPE g gauge\ng ") + c.text +
                        "\n"
                        "# HELP node_prefix_info info\n# TYPE node_prefix_info gauge\n"
                        "node_prefix_info{prefix=\"\"} 1.0\n"
                        "# HELP odd a counter without the suffix\n# TYPE odd counter\n"
                        "odd_total 0.0\n"
                        "# HELP x back\\\\slash and\\nnewline \\\"quoted\\\"\n# TYPE x counter\n"
                        "x_total{a=\"quote\\\" back\\\\ nl\\n end\"} 1.0\n"
                        "# EOF\n");
    testing::CheckResult chk = testing::CheckWithPrometheusClient(body, Format::kOpenMetrics);
    ASSERT_EQ(chk.exit_code, 0) << chk.output;
    EXPECT_THAT(chk.output, HasSubstr("x_total\t{\"a\": \"quote\\\" back\\\\ nl\\n end\"}\t1.0"));
  }
}

}  // namespace
}  // namespace nerra::prom
