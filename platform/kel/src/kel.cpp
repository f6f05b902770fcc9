// kel: where trace records and fatal diagnostics go.
//
// The state lives in one object that is never destroyed, so that a library reporting from a
// static destructor at exit still finds a sink. Records are delivered one at a time under a
// recursive mutex (a sink that reports through kel itself does not deadlock); the sink is held
// by shared_ptr so that SetSink from another thread never destroys a sink that is running.
//
// The C functions never let an exception out: a diagnostic must not fail the code reporting it.
#include <kel/kel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct kel_message {
  std::string text;
  int severity = 0;
  int code = 0;
  bool fatal = false;
};

namespace {

// The trace level before SetTraceLevel or the environment has set it.
constexpr int kUnread = INT_MIN;

struct State {
  std::mutex sinkMutex;                   // guards `sink`
  std::shared_ptr<const kel::Sink> sink;  // empty: the default sink
  std::recursive_mutex deliveryMutex;     // one record at a time
  std::atomic<int> traceLevel{kUnread};
  std::atomic<int> logLevel{kUnread};
};

State& TheState() {
  static State* const state = new State();  // never destroyed: reports may come at exit
  return *state;
}

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// KEL_TRACE_LEVEL as a whole decimal number; anything else, and no variable, reads as 0.
int TraceLevelFromEnvironment() {
  const char* value = std::getenv("KEL_TRACE_LEVEL");
  if (value == nullptr || *value == '\0') {
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const long level = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || level < INT_MIN + 1 || level > INT_MAX) {
    return 0;
  }
  return static_cast<int>(level);
}

// KEL_LOG_LEVEL as a level's name; anything else, and no variable, reads as info.
kel::Level LogLevelFromEnvironment() {
  kel::Level level = kel::Level::kInfo;
  if (const char* value = std::getenv("KEL_LOG_LEVEL"); value != nullptr) {
    kel::ParseLevel(value, level);
  }
  return level;
}

// The limiter that fatal diagnostics of this thread count against, if any. In the static TLS
// block: a connection's serving thread sets and restores it around every request it serves, and
// a dynamic TLS access is a call each time.
thread_local kel::Limiter* currentLimiter __attribute__((tls_model("initial-exec"))) = nullptr;

// Writes one finished line to standard error, in one write.
void WriteLine(kel::Level level, const std::string& text) {
  static const bool journal = kel::IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const std::string line =
      kel::FormatLine(level, text, now, journal, program_invocation_short_name);
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// The default sink: "COMPONENT CODE FILE:LINE FUNCTION: TEXT" for a diagnostic, the same without
// the code for a trace record, as one line of the record's level.
void WriteToStandardError(const kel::Record& record) {
  const kel::Level level = kel::LevelOf(record);
  if (level > kel::LogLevel()) return;
  std::string text = record.component;
  if (record.fatal) text += " " + std::to_string(record.code);
  text += " " + record.file + ":" + std::to_string(record.line) + " " + record.function + ": " +
          record.text;
  WriteLine(level, text);
}

void Deliver(const kel::Record& record) {
  State& state = TheState();
  std::lock_guard<std::recursive_mutex> delivery(state.deliveryMutex);
  std::shared_ptr<const kel::Sink> sink;
  {
    std::lock_guard<std::mutex> lock(state.sinkMutex);
    sink = state.sink;
  }
  if (sink) {
    (*sink)(record);
  } else {
    WriteToStandardError(record);
  }
}

// Builds the record of `message` (NULL: an empty text) and hands it to the sink; consumes the
// message.
void Report(bool fatalWithoutMessage, const char* file, int line, const char* function,
            const char* component, kel_message* message) noexcept {
  std::unique_ptr<kel_message> owned(message);
  try {
    const bool fatal = owned ? owned->fatal : fatalWithoutMessage;
    if (fatal && currentLimiter != nullptr && !currentLimiter->Admit()) return;
    kel::Record record{fatal,
                       owned ? owned->severity : 0,
                       owned ? owned->code : 0,
                       owned ? std::move(owned->text) : std::string(),
                       OrEmpty(file),
                       line,
                       OrEmpty(function),
                       OrEmpty(component)};
    Deliver(record);
  } catch (...) {
    // Nowhere left to report to: a failing sink or allocation loses this one record.
  }
}

}  // namespace

extern "C" {

int trace_enabled(int level) {
  std::atomic<int>& traceLevel = TheState().traceLevel;
  int current = traceLevel.load(std::memory_order_relaxed);
  if (current == kUnread) {
    int expected = kUnread;
    const int fromEnvironment = TraceLevelFromEnvironment();
    // A SetTraceLevel that came first wins over the environment.
    current =
        traceLevel.compare_exchange_strong(expected, fromEnvironment) ? fromEnvironment : expected;
  }
  return level <= current ? 1 : 0;
}

kel_message* kel_trc_msg(const char* text) {
  try {
    auto message = std::make_unique<kel_message>();
    message->text = OrEmpty(text);
    return message.release();
  } catch (...) {
    return nullptr;  // reported later as a record with an empty text
  }
}

void kel_trc_log(const char* file, int line, const char* function, const char* component,
                 kel_message* message) {
  Report(false, file, line, function, component, message);
}

kel_message* kel_sds_fatal(int severity, int code, const char* format, ...) {
  try {
    auto message = std::make_unique<kel_message>();
    message->severity = severity;
    message->code = code;
    message->fatal = true;
    if (format != nullptr) {
      std::va_list arguments;
      va_start(arguments, format);
      std::va_list again;
      va_copy(again, arguments);
      const int length = std::vsnprintf(nullptr, 0, format, arguments);
      va_end(arguments);
      if (length > 0) {
        message->text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(&message->text[0], message->text.size() + 1, format, again);
      }
      va_end(again);
    }
    return message.release();
  } catch (...) {
    return nullptr;
  }
}

void kel_sds_log(const char* file, int line, const char* function, const char* component,
                 kel_message* message) {
  Report(true, file, line, function, component, message);
}

}  // extern "C"

namespace kel {

Sink SetSink(Sink sink) {
  std::shared_ptr<const Sink> installed;
  if (sink) {
    installed = std::make_shared<const Sink>(std::move(sink));
  }
  State& state = TheState();
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard<std::mutex> lock(state.sinkMutex);
    previous = std::exchange(state.sink, std::move(installed));
  }
  return previous ? *previous : Sink();
}

void SetTraceLevel(int level) {
  // The lowest int marks "not read yet"; as a level it means the same as the next one up.
  TheState().traceLevel.store(level == kUnread ? kUnread + 1 : level, std::memory_order_relaxed);
}

namespace {

constexpr struct {
  Level level;
  const char* name;
} kLevelNames[] = {
    {Level::kCritical, "critical"}, {Level::kError, "error"}, {Level::kWarning, "warning"},
    {Level::kNotice, "notice"},     {Level::kInfo, "info"},   {Level::kDebug, "debug"},
};

}  // namespace

const char* LevelName(Level level) noexcept {
  for (const auto& entry : kLevelNames) {
    if (entry.level == level) return entry.name;
  }
  return "debug";
}

bool ParseLevel(const std::string& name, Level& level) noexcept {
  for (const auto& entry : kLevelNames) {
    if (name == entry.name) {
      level = entry.level;
      return true;
    }
  }
  return false;
}

Level LevelOf(const Record& record) noexcept {
  if (!record.fatal) return Level::kDebug;
  if (record.severity <= static_cast<int>(Level::kError)) return Level::kError;
  if (record.severity >= static_cast<int>(Level::kDebug)) return Level::kDebug;
  return static_cast<Level>(record.severity);
}

void SetLogLevel(Level level) {
  TheState().logLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level LogLevel() {
  std::atomic<int>& logLevel = TheState().logLevel;
  int current = logLevel.load(std::memory_order_relaxed);
  if (current == kUnread) {
    int expected = kUnread;
    const int fromEnvironment = static_cast<int>(LogLevelFromEnvironment());
    // A SetLogLevel that came first wins over the environment.
    current =
        logLevel.compare_exchange_strong(expected, fromEnvironment) ? fromEnvironment : expected;
  }
  return static_cast<Level>(current);
}

void Log(Level level, const std::string& text) {
  if (level > LogLevel()) return;
  if (currentLimiter != nullptr && !currentLimiter->Admit()) return;
  try {
    WriteLine(level, text);
  } catch (...) {
    // A line that cannot be made is lost; the code logging it goes on.
  }
}

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

}  // namespace kel

namespace kel {
namespace {

// The length of the well-formed UTF-8 sequence of more than one byte at `at`, or 0.
std::size_t Utf8Sequence(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// Appends `text` escaped to `out` as long as `out` stays within `limit` bytes; returns how many
// bytes of `text` that took (all of them, unless the limit cut it short). A byte escaped, or a
// UTF-8 sequence, is appended whole or not at all.
std::size_t AppendEscaped(std::string& out, const std::string& text, std::size_t limit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (c >= 0x20 && c < 0x7F) {
      length = 1;
    } else if (c >= 0x80) {
      length = Utf8Sequence(text, i);
      // The C1 controls, U+0080 to U+009F: terminals take them as the escape sequences' starts.
      if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) length = 0;
    }
    if (length > 0) {
      if (out.size() + length > limit) break;
      out.append(text, i, length);
      i += length;
      continue;
    }
    if (out.size() + 4 > limit) break;
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
    ++i;
  }
  return i;
}

}  // namespace

std::string EscapeForLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, std::string::npos);
  return out;
}

std::string FormatLine(Level level, const std::string& text, long long epochMs, bool journal,
                       const std::string& program) {
  std::string line;
  if (journal) {
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(epochMs % 1000));
    line = std::string(stamp) + EscapeForLine(program) + " " + LevelName(level) + ": ";
  }
  const std::size_t head = line.size();
  const std::size_t taken = AppendEscaped(line, text, head + kMaxLineText);
  if (taken < text.size()) {
    line += " [" + std::to_string(text.size() - taken) + " more bytes left out]";
  }
  line += "\n";
  return line;
}

Limiter::Limiter(std::function<void(long)> summary, int burst, std::chrono::milliseconds window)
    : summary_(std::move(summary)), burst_(burst), window_(window) {}

Limiter::~Limiter() {
  Flush();
}

void Limiter::Flush() {
  long dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) Summarise(dropped);
}

bool Limiter::Admit() {
  long dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (delivered_ == 0 || now - windowStart_ >= window_) {
      windowStart_ = now;
      delivered_ = 0;
    }
    if (delivered_ >= burst_) {
      ++dropped_;
      return false;
    }
    ++delivered_;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) Summarise(dropped);
  return true;
}

void Limiter::Summarise(long dropped) {
  if (!summary_) return;
  const LimitScope unlimited(nullptr);
  try {
    summary_(dropped);
  } catch (...) {
    // A summary that fails loses only itself.
  }
}

LimitScope::LimitScope(Limiter* limiter) : previous_(currentLimiter) {
  currentLimiter = limiter;
}

LimitScope::~LimitScope() {
  currentLimiter = previous_;
}

}  // namespace kel
