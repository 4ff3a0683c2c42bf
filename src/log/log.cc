/*
 * Turns log calls into single text lines on a file descriptor. A Logger asks its handler whether
 * the level is enabled, builds a Record with time and call site, and passes it to Handle, which
 * assembles the line in memory and writes it under a mutex. Handlers derived from one another
 * share a TextShared, and so the same lock, while each carries its group prefix and its attributes
 * already rendered. The process default is a Logger on the heap, swapped under a separate mutex
 * and handed out by copy.
 */
#include "log/log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>

#include "base/files.h"
#include "base/text.h"
#include "base/thread_annotations.h"

namespace nerra::log {
namespace {

// Go's encoding/json safe set: printable ASCII other than '"' and '\\'.
bool SafeASCII(uint8_t b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

// Covers only spaces above ASCII; NeedsQuoting deals with bytes below 0x80 before it decodes a
// rune.
bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one multi-byte rune at `i`; 0xFFFFFFFF with width 1 for invalid UTF-8.
uint32_t DecodeOne(std::string_view s, size_t i, size_t& width) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  // A stray continuation byte (0x80 to 0xBF) gets n = 0 and is rejected below. Lead bytes too high
  // for UTF-8 count as 4 and are left to ValidUTF8.
  const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size() || !ValidUTF8(s.substr(i, n))) {
    width = 1;
    return 0xFFFFFFFF;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  uint32_t r = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) r = r << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  width = n;
  return r;
}

// slog's rule: empty text, space, '=', '"', control bytes, invalid UTF-8, Unicode spaces and
// non-printable runes are quoted; a lone backslash is not.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      // The backslash is exempted first because SafeASCII refuses it.
      if (b != '\\' && (b == ' ' || b == '=' || !SafeASCII(b))) return true;
      ++i;
      continue;
    }
    size_t width = 1;
    const uint32_t r = DecodeOne(s, i, width);
    if (r == 0xFFFFFFFF || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += width;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

// Appends " key=value" for `attr` under `prefix` ("a.b." or ""), flattening groups.
void AppendAttr(std::string& out, std::string_view prefix, const Attr& attr) {
  // A group adds no field of its own: prefix "a." and key "b" holding c=1 yield " a.b.c=1". An
  // empty group vanishes, and one with an empty key puts its members directly under the outer
  // prefix.
  if (const auto* g = std::get_if<Group>(&attr.value)) {
    if (g->empty()) return;
    std::string inner(prefix);
    if (!attr.key.empty()) {
      inner += attr.key;
      inner += '.';
    }
    for (const Attr& a : *g) AppendAttr(out, inner, a);
    return;
  }
  out += ' ';
  std::string key(prefix);
  key += attr.key;
  // Prefix and key are quoted as one unit, so a space in a group name quotes the whole dotted key.
  AppendText(out, key);
  out += '=';
  if (const auto* s = std::get_if<std::string>(&attr.value)) {
    AppendText(out, *s);
  } else {
    out += ValueText(attr.value);
  }
}

// The time as slog's text handler writes it: RFC 3339 with milliseconds, here always UTC.
std::string FormatLogTime(int64_t unix_nanos) {
  std::string t = FormatRFC3339(unix_nanos);  // "...:39Z"
  int64_t ms = unix_nanos / 1000000 % 1000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder; -250
  // becomes 750.
  if (ms < 0) ms += 1000;
  char frac[8];
  snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  t.insert(t.size() - 1, frac);
  return t;
}

// Options and lock common to a handler and those derived from it. NewTextHandler fills the options
// before the first handler exists and nothing changes them later, so they are read without the
// mutex.
struct TextShared {
  int fd = 2;
  Level min_level = Level::kInfo;
  bool add_source = false;
  Mutex mu;  // one line at a time on the descriptor
};

// Immutable apart from the shared mutex: WithAttrs and WithGroup return new handlers and leave
// this one as it was. Adding a=1, opening group g and then logging b=2 ends the line with " a=1
// g.b=2".
class TextHandler final : public Handler {
 public:
  TextHandler(std::shared_ptr<TextShared> shared, std::string prefix, std::string preformatted)
      : shared_(std::move(shared)),
        prefix_(std::move(prefix)),
        preformatted_(std::move(preformatted)) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(shared_->min_level);
  }

  void Handle(const Record& r) override {
    std::string line;
    line.reserve(128 + preformatted_.size());
    if (r.time_unix_nanos != 0) {
      line += "time=";
      line += FormatLogTime(r.time_unix_nanos);
      line += ' ';
    }
    line += "level=";
    line += LevelName(r.level);
    if (shared_->add_source && !r.source.file.empty()) {
      line += " source=";
      AppendText(line, r.source.file + ":" + std::to_string(r.source.line));
    }
    line += " msg=";
    AppendText(line, r.message);
    // No separator is needed, since AppendAttr starts each attribute with a space.
    line += preformatted_;
    for (const Attr& a : r.attrs) AppendAttr(line, prefix_, a);
    line += '\n';
    // Taken only once the line is complete, so threads format in parallel and wait only for the
    // write.
    MutexLock lock(shared_->mu);
    // A failing log stream has nowhere left to report to.
    (void)WriteFully(shared_->fd, line, "log output");
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    std::string pre = preformatted_;
    // Rendered now, under the current prefix, so a group opened later does not rename these
    // attributes.
    for (const Attr& a : attrs) AppendAttr(pre, prefix_, a);
    return std::make_shared<TextHandler>(shared_, prefix_, std::move(pre));
  }

  std::shared_ptr<Handler> WithGroup(std::string name) override {
    // Without this case an empty name would add a bare "." to the prefix.
    if (name.empty()) return std::make_shared<TextHandler>(shared_, prefix_, preformatted_);
    return std::make_shared<TextHandler>(shared_, prefix_ + name + ".", preformatted_);
  }

 private:
  std::shared_ptr<TextShared> shared_;
  const std::string prefix_;
  const std::string preformatted_;
};

// Enabled returns false, so Logger::Log stops before it builds a record.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<Handler> WithGroup(std::string) override {
    return std::make_shared<DiscardHandler>();
  }
};

Mutex g_default_mu;
// Null until the first call of Default or SetDefault.
Logger* g_default GUARDED_BY(g_default_mu) = nullptr;

// The built-in default handler; made once and never freed, so its address stays unique.
const std::shared_ptr<Handler>& BuiltinHandlerRef() {
  static const auto* const keep = new std::shared_ptr<Handler>(NewTextHandler(Level::kInfo, 2));
  return *keep;
}

}  // namespace

std::string_view LevelName(Level level) {
  // Go's slog names: the nearest named level below, plus the distance ("INFO+2", "DEBUG-1").
  constexpr int kLow = -16, kHigh = 32;
  // Built once and kept for the life of the process, which keeps the returned views valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int v = kLow; v <= kHigh; ++v) {
      const char* base = "ERROR";
      // Level 2 gives "INFO+2", -1 gives "DEBUG+3" and -5 gives "DEBUG-1"; to_string supplies the
      // minus sign itself.
      int delta = v - 8;
      if (v < 0) {
        base = "DEBUG";
        delta = v + 4;
      } else if (v < 4) {
        base = "INFO";
        delta = v;
      } else if (v < 8) {
        base = "WARN";
        delta = v - 4;
      }
      std::string n = base;
      if (delta != 0) n += (delta > 0 ? "+" : "") + std::to_string(delta);
      out.push_back(std::move(n));
    }
    return out;
  }();
  int v = static_cast<int>(level);
  // Levels outside the table share its end names, "DEBUG-12" and "ERROR+24".
  if (v < kLow) v = kLow;
  if (v > kHigh) v = kHigh;
  return names[static_cast<size_t>(v - kLow)];
}

// Strings come back raw; quoting is up to the caller, as in AppendAttr.
std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloat(d, 'g'); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d.nanos); }
    // Gives "[a=1 b=2]", recursing for nested groups. The text handler does not get here, because
    // AppendAttr flattens groups first.
    std::string operator()(const Group& g) const {
      std::string out = "[";
      for (size_t i = 0; i < g.size(); ++i) {
        if (i > 0) out += ' ';
        out += g[i].key;
        out += '=';
        out += ValueText(g[i].value);
      }
      out += ']';
      return out;
    }
  };
  return std::visit(Visitor{}, v);
}

std::shared_ptr<Handler> NewTextHandler(Level min_level, int fd) {
  return NewTextHandler(TextOptions{min_level, fd, false});
}

std::shared_ptr<Handler> NewTextHandler(const TextOptions& options) {
  auto shared = std::make_shared<TextShared>();
  shared->fd = options.fd;
  shared->min_level = options.min_level;
  shared->add_source = options.add_source;
  return std::make_shared<TextHandler>(std::move(shared), "", "");
}

Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  // The copy keeps the same handler, so IsBuiltinDefault still holds for it.
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

// A logger with a null handler counts as disabled, which lets Log use handler_ unchecked after
// this test.
bool Logger::Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs,
                 std::source_location loc) const {
  // Spares a disabled call the clock read and the string copies, though the caller has already
  // built attrs.
  if (!Enabled(level)) return;
  Record r;
  r.time_unix_nanos = NowUnixNanos();
  r.level = level;
  r.message = std::string(message);
  r.attrs = std::move(attrs);
  r.source.file = loc.file_name();
  r.source.function = loc.function_name();
  r.source.line = static_cast<int>(loc.line());
  handler_->Handle(r);
}

void Logger::Debug(std::string_view message, std::vector<Attr> attrs,
                   std::source_location loc) const {
  // Passes loc on explicitly; Log's own default argument would record this line instead of the
  // caller's.
  Log(Level::kDebug, message, std::move(attrs), loc);
}
void Logger::Info(std::string_view message, std::vector<Attr> attrs,
                  std::source_location loc) const {
  Log(Level::kInfo, message, std::move(attrs), loc);
}
void Logger::Warn(std::string_view message, std::vector<Attr> attrs,
                  std::source_location loc) const {
  Log(Level::kWarn, message, std::move(attrs), loc);
}
void Logger::Error(std::string_view message, std::vector<Attr> attrs,
                   std::source_location loc) const {
  Log(Level::kError, message, std::move(attrs), loc);
}

std::shared_ptr<Handler> NewDiscardHandler() { return std::make_shared<DiscardHandler>(); }

// Compares addresses, so a handler derived from the built-in one does not match.
bool IsBuiltinDefault(const Handler* h) { return h != nullptr && h == BuiltinHandlerRef().get(); }

Logger Default() {
  MutexLock lock(g_default_mu);
  if (g_default == nullptr) g_default = new Logger(BuiltinHandlerRef());
  // Copied under the lock; a caller that keeps the result goes on using its handler after a later
  // SetDefault.
  return *g_default;
}

void SetDefault(Logger logger) {
  // The old logger is carried out of the locked block so that a handler destructor does not run
  // while the mutex is held. It stays null if no default existed yet, and deleting null does
  // nothing.
  Logger* old = nullptr;
  {
    MutexLock lock(g_default_mu);
    old = g_default;
    g_default = new Logger(std::move(logger));
  }
  delete old;  // its handler may be shared with loggers still in use; they hold their own refs
}

}  // namespace nerra::log
