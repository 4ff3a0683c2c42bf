/*
 * Exercises loggers from the call down to the handler, the text handler's output format and the
 * suppression of repeated lines. A Logger passes With and WithGroup to its handler, which answers
 * with a derived handler, while attributes given at the call travel in the Record. Text output
 * goes to a temporary file through a descriptor and is read back by path; other tests put an
 * in-memory handler in its place and look at the records themselves. The default logger is shared
 * by the whole process, so the test that replaces it has to put it back.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/time_source.h"
#include "log/suppress.h"

namespace nerra::log {
namespace {

using ::testing::MatchesRegex;

// Captures a text handler's output in a temporary file.
class TextHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X characters, so the template must be a writable
    // array and path_ can be set only after the call.
    char tmpl[] = "/tmp/nerra-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
  }
  // The fixture owns the descriptor and the file. Loggers are locals of the test bodies, so they
  // are gone by the time the descriptor is closed.
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Output() { return *ReadFile(path_); }
  // The line after "msg=..." with the time cut off.
  std::string Tail() {
    // Turns "time=... level=INFO msg=m" into "level=INFO msg=m"; the + 1 drops the space. Just the
    // first time is cut, so this suits tests that write a single line. Output without a level
    // comes back whole and shows up in the failure.
    std::string out = Output();
    const auto at = out.find(" level=");
    return at == std::string::npos ? out : out.substr(at + 1);
  }

  int fd_ = -1;
  std::string path_;
};

TEST_F(TextHandlerTest, WritesSlogTextLines) {
  Logger lg(NewTextHandler(Level::kInfo, fd_));
  // Attributes from With come before those of the call, hence service ahead of pid. The message is
  // quoted because of its spaces.
  lg.With({{"service", "nerra"}}).Info("nerra node started", {{"pid", 42}});
  EXPECT_THAT(Output(), MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                     "\\.[0-9]{3}Z level=INFO msg=\"nerra node started\" "
                                     "service=nerra pid=42\n"));
}

TEST_F(TextHandlerTest, QuotesValuesAndKeysOnlyWhenNeeded) {
  Logger lg(NewTextHandler(Level::kInfo, fd_));
  // A value is quoted when it is empty or holds a space, "=", a quote, a newline, a no-break space
  // or an invalid byte. A backslash or an accented letter alone does not call for quotes, and keys
  // follow the same rule as values. The "nbsp" literal is split because b is a hex digit and would
  // otherwise be read as part of the \xa0 escape.
  lg.Info("m", {
                   {"plain", "store/open"},
                   {"empty", ""},
                   {"space", "a b"},
                   {"eq", "a=b"},
                   {"quote", "a\"b"},
                   {"backslash", "a\\b"},
                   {"accent", "caf\xc3\xa9"},
                   {"nbsp",
                    "a\xc2\xa0"
                    "b"},
                   {"bad", "\xff"},
                   {"nl", "two\nlines"},
                   {"key with space", 1},
                   {"err", Error::New("open x: denied")},
               });
  EXPECT_EQ(Tail(),
            "level=INFO msg=m plain=store/open empty=\"\" space=\"a b\" eq=\"a=b\" "
            "quote=\"a\\\"b\" backslash=a\\b accent=caf\xc3\xa9 nbsp=\"a\\u00a0b\" bad=\"\\xff\" "
            "nl=\"two\\nlines\" \"key with space\"=1 err=\"open x: denied\"\n");
}

TEST_F(TextHandlerTest, ValueKinds) {
  Logger lg(NewTextHandler(Level::kInfo, fd_));
  // Floats switch to an exponent at the edges shown: 0.0001 is plain but 0.00001 is 1e-05, and 1e6
  // is 1e+06. A Duration counts nanoseconds, so 1500000000 prints as 1.5s. The week starts from an
  // int64_t because its product, about 6 * 10^14, would overflow a 32-bit int.
  lg.Info("kinds", {{"i", -7},
                    {"u", uint64_t{18446744073709551615ull}},
                    {"f", 1.5},
                    {"big", 1e6},
                    {"small", 0.0001},
                    {"tiny", 0.00001},
                    {"b", true},
                    {"d", Duration{1500000000}},
                    {"week", Duration{int64_t{168} * 3600 * 1000000000}},
                    {"chrono", std::chrono::milliseconds(2500)}});
  EXPECT_EQ(Tail(),
            "level=INFO msg=kinds i=-7 u=18446744073709551615 f=1.5 big=1e+06 small=0.0001 "
            "tiny=1e-05 b=true d=1.5s week=168h0m0s chrono=2.5s\n");
}

TEST_F(TextHandlerTest, GroupsPrefixLaterAttributes) {
  Logger lg(NewTextHandler(Level::kInfo, fd_));
  // The order of calls matters: comp is added before the group opens and stays bare, while id
  // comes after and becomes req.id.
  Logger derived = lg.With({{"comp", "store"}}).WithGroup("req").With({{"id", 7}});
  // Attributes of the call also fall under the open group, and a nested group adds its own name,
  // as in req.peer.addr. A group with no members leaves no trace, and one with an empty key puts
  // its members straight into the enclosing group.
  derived.Warn("slow", {{"took", Duration{500000000}},
                        {"peer", Group{{"addr", "127.0.0.1"}, {"port", 1883}}},
                        {"none", Group{}},
                        {"", Group{{"inline", true}}}});
  EXPECT_EQ(Tail(),
            "level=WARN msg=slow comp=store req.id=7 req.took=500ms req.peer.addr=127.0.0.1 "
            "req.peer.port=1883 req.inline=true\n");
}

TEST_F(TextHandlerTest, LevelFilterAndSource) {
  Logger lg(NewTextHandler(TextOptions{Level::kWarn, fd_, true}));
  EXPECT_FALSE(lg.Enabled(Level::kInfo));
  EXPECT_TRUE(lg.Enabled(Level::kError));
  lg.Info("dropped");
  lg.Debug("dropped");
  lg.Error("kept");
  const std::string out = Output();
  // The pattern below starts with ".*" and would accept text before the kept record, so the
  // absence of the dropped ones is checked separately.
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_THAT(out, MatchesRegex(".*level=ERROR source=[^ ]*log_test.cc:[0-9]+ msg=kept\n"));
}

TEST_F(TextHandlerTest, ConcurrentRecordsStayWhole) {
  Logger lg(NewTextHandler(Level::kInfo, fd_));
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The padding makes records over 300 bytes long, which gives writes that are split or
      // interleaved more chance to show as a line the pattern rejects.
      const std::string pad(300, 'x');
      for (int i = 0; i < kEach; ++i) lg.Info("tick", {{"t", t}, {"i", i}, {"pad", pad}});
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = Output();
  int lines = 0;
  size_t start = 0;
  // Takes the text between newlines as a line and moves start just past the newline. After the
  // last one start equals the output's size, unless an unfinished line is left over; the check
  // after the loop relies on this.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    ASSERT_THAT(line, MatchesRegex("time=[^ ]+ level=INFO msg=tick t=[0-9]+ i=[0-9]+ pad=x+"));
    ++lines;
  }
  EXPECT_EQ(start, out.size());
  // 8 threads times 200 records makes 1600 lines, so a lost record is noticed as well as a torn
  // one.
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST(LevelTest, NamesLikeSlog) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  // A level without a name is written as the nearest named level below it plus the distance: 2 is
  // INFO+2 and 12 is ERROR+4. Nothing is named below DEBUG, which is -4, so -6 becomes DEBUG-2.
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelName(static_cast<Level>(-6)), "DEBUG-2");
  EXPECT_EQ(LevelName(static_cast<Level>(12)), "ERROR+4");
}

// A handler that keeps what it is given, to check the contract every handler relies on.
class Recorder : public Handler {
 public:
  // Held through a shared pointer by a recorder and those derived from it, so the test sees
  // everything in one place whichever of them received it.
  struct State {
    std::vector<Record> records;
    std::vector<std::vector<Attr>> with_attrs;
    std::vector<std::string> groups;
  };
  explicit Recorder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool Enabled(Level level) const override { return level >= Level::kDebug; }
  void Handle(const Record& r) override { s_->records.push_back(r); }
  // The attributes go into a list of their own and are not merged into later records. That lets a
  // test tell what the logger handed over at With from what it sent with the call.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    s_->with_attrs.push_back(std::move(attrs));
    return std::make_shared<Recorder>(s_);
  }
  std::shared_ptr<Handler> WithGroup(std::string name) override {
    s_->groups.push_back(std::move(name));
    return std::make_shared<Recorder>(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

TEST(LoggerTest, HandlerGetsOwnAttrsAndCallSite) {
  auto state = std::make_shared<Recorder::State>();
  Logger lg(std::make_shared<Recorder>(state));
  Logger derived = lg.With({{"comp", "engine"}}).WithGroup("g");
  // Must stay directly above the logging call: __LINE__ + 1 is the line of the next statement, and
  // anything put between them makes the check on source.line fail.
  const int line = __LINE__ + 1;
  derived.Debug("hello", {{"k", "v"}});
  ASSERT_EQ(state->records.size(), 1u);
  const Record& r = state->records[0];
  EXPECT_EQ(r.level, Level::kDebug);
  EXPECT_EQ(r.message, "hello");
  ASSERT_EQ(r.attrs.size(), 1u);  // the derived logger's attributes are the handler's business
  EXPECT_EQ(r.attrs[0].key, "k");
  EXPECT_NE(r.source.file.find("log_test.cc"), std::string::npos);
  EXPECT_EQ(r.source.line, line);
  // GoogleTest turns the body of a TEST into a method called TestBody, so that is the calling
  // function the record should name.
  EXPECT_NE(r.source.function.find("TestBody"), std::string::npos);
  EXPECT_GT(r.time_unix_nanos, 0);
  ASSERT_EQ(state->with_attrs.size(), 1u);
  EXPECT_EQ(state->with_attrs[0][0].key, "comp");
  EXPECT_EQ(state->groups, std::vector<std::string>{"g"});
}

TEST(LoggerTest, DefaultCanBeReplaced) {
  // Kept so that it can be restored below; the checks that follow also need the default to be
  // untouched when this test starts.
  const Logger before = Default();
  EXPECT_TRUE(IsBuiltinDefault(before.handler().get()));
  EXPECT_FALSE(IsBuiltinDefault(NewTextHandler(Level::kInfo).get()));
  EXPECT_TRUE(before.Enabled(Level::kInfo));
  EXPECT_FALSE(before.Enabled(Level::kDebug));
  auto state = std::make_shared<Recorder::State>();
  SetDefault(Logger(std::make_shared<Recorder>(state)));
  Default().Info("through the new default");
  EXPECT_FALSE(IsBuiltinDefault(Default().handler().get()));
  SetDefault(before);
  Logger quiet(NewDiscardHandler());
  EXPECT_FALSE(quiet.Enabled(Level::kError));
  quiet.With({{"a", 1}}).WithGroup("g").Error("nothing");
  // A single record shows that the recorder got the line logged while it was the default and
  // nothing from the discarding logger.
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].message, "through the new default");
}

// ValueText gives the bare text: "a b" has no quotes here, although the text handler would add
// them. A group becomes a bracketed list.
TEST(ValueTextTest, PlainForms) {
  EXPECT_EQ(ValueText(Value{std::string("a b")}), "a b");
  EXPECT_EQ(ValueText(Value{Duration{0}}), "0s");
  EXPECT_EQ(ValueText(Value{2.5}), "2.5");
  EXPECT_EQ(ValueText(Value{Group{{"a", 1}, {"b", "x"}}}), "[a=1 b=x]");
}

// Records a handler receives, in order.
class Collect final : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override { records.push_back(r); }
  // No derived handler is offered, so a logger on a Collect must be used directly, without With or
  // WithGroup.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }
  std::vector<Record> records;
};

// Gives 0 when the attribute is absent. When it is present it must hold an int64_t, since std::get
// throws on another type.
int64_t Suppressed(const Record& r) {
  for (const Attr& a : r.attrs) {
    if (a.key == "repeats_suppressed") return std::get<int64_t>(a.value);
  }
  return 0;
}

// A key logged every second for three minutes gives its first line, then one line a minute with
// the count of those dropped; another key keeps a window of its own; a clock stepped back ends
// the window.
TEST(SuppressionWindowTest, FirstLineThenACountPerWindowPerKey) {
  ManualTimeSource time;
  SuppressionWindow window(std::chrono::seconds(60), time);
  auto sink = std::make_shared<Collect>();
  Logger lg(sink);
  // One step is one second. At 0 both keys log; seconds 1 to 59 of "drift" are dropped, and at 60
  // a full window has passed, so its line carries 59. The same happens at 120. "other" is logged
  // just at 0, 60 and 120, so it drops nothing. That makes three lines for each key, six in all.
  for (int i = 0; i < 180; ++i) {
    window.Log(lg, Level::kWarn, "drift", {{"i", i}}, "drift");
    if (i % 60 == 0) window.Log(lg, Level::kWarn, "other", {}, "other");
    time.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(sink->records.size(), 6u);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const Record& r : sink->records) got.emplace_back(r.message, Suppressed(r));
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, int64_t>>{
          {"drift", 0}, {"other", 0}, {"drift", 59}, {"other", 0}, {"drift", 59}, {"other", 0}}));
  // The last "drift" line came at second 120 and seconds 121 to 179 were dropped, again 59. The
  // clock goes from 180 back to 90, before that window began, and the next call must log and hand
  // over the count.
  time.SetSystemNow(time.SystemNow() - std::chrono::seconds(90));
  EXPECT_TRUE(window.Log(lg, Level::kWarn, "drift", {}, "drift"));
  EXPECT_EQ(Suppressed(sink->records.back()), 59);
}

}  // namespace
}  // namespace nerra::log
