/*
 * Turns spdlog messages into single coloured console lines and builds the loggers that carry
 * context fields. LogFields packs event fields into the message text, each after kFieldSeparator.
 * ConsoleSink::log splits that text back out, merges the event fields over the logger's context
 * fields, sorts them by name and writes the whole line under the stream's lock. NewLogger wraps
 * one writer in a WriterTarget shared by a sink and an unregistered logger. WithField makes a new
 * sink over the same target with one more field, so derived loggers share writer and lock.
 */
#include "sdk/common/logger.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

namespace morva::sdk {

namespace {

// The lock of a writer. Every logger writing to one std::ostream takes the
// same lock, whichever NewLogger call made it: two instances given the same
// writer never interleave their lines. A fixed table indexed by the stream's
// address (two streams may share a lock, which only serialises them); it
// lives until the process ends, for loggers used during exit.
std::mutex& WriterLock(const std::ostream* writer) {
  // The shift drops the four lowest address bits before the remainder, so streams at nearby
  // addresses spread over more slots; streams landing in one slot only wait on each other.
  constexpr std::size_t kLocks = 61;
  static auto* locks = new std::array<std::mutex, kLocks>();
  return (*locks)[(reinterpret_cast<std::uintptr_t>(writer) >> 4) % kLocks];
}

// The destination shared by every logger derived from one NewLogger call.
struct WriterTarget {
  // mu is bound once from the writer's address, so every sink sharing this target locks the same
  // mutex without a lookup per line.
  explicit WriterTarget(LogWriter w) : writer(std::move(w)), mu(WriterLock(writer.get())) {}
  LogWriter writer;
  std::mutex& mu;
};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGray = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";

// LevelFromInt sends both 4 and 5 to critical, so both print FTL.
std::string_view levelText(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRC";
    case spdlog::level::debug: return "DBG";
    case spdlog::level::info: return "INF";
    case spdlog::level::warn: return "WRN";
    case spdlog::level::err: return "ERR";
    case spdlog::level::critical: return "FTL";
    default: return "???";
  }
}

// A level outside the switch gets no colour prefix, though the reset after it is still written.
std::string_view levelColour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[33m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[31m";
    case spdlog::level::err:
    case spdlog::level::critical: return "\x1b[1m\x1b[31m";
    default: return "";
  }
}

// "Jan _2 15:04:05.000" in local time: month, day padded with a space.
void appendTime(std::string& out, spdlog::log_clock::time_point tp) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
  const std::time_t t = spdlog::log_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int month = std::clamp(tm.tm_mon, 0, 11);
  // For 5 March 09:07:03.042 this appends "Mar  5 09:07:03.042": {:>2} pads the day with a space,
  // the rest are zero-padded.
  fmt::format_to(std::back_inserter(out), "{} {:>2} {:02}:{:02}:{:02}.{:03}", kMonths[static_cast<std::size_t>(month)],
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
}

// There is one sink per logger, and WithField builds a new sink over the same target, so loggers
// from one NewLogger call differ only in fields_.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  ConsoleSink(std::shared_ptr<WriterTarget> target, bool noColor, std::vector<LogField> fields)
      : target_(std::move(target)), noColor_(noColor), fields_(std::move(fields)) {}

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // Text before the first separator is the message; with no separator cut is npos, the message
    // is the whole payload and the loop below does not run.
    const std::size_t cut = payload.find(detail::kFieldSeparator);
    const std::string_view message = payload.substr(0, cut);

    // Context fields, then event fields replacing context fields of the same name.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(fields_.size() + 2);
    for (const auto& f : fields_) fields.emplace_back(f.Key, f.Value);
    std::size_t pos = cut;
    while (pos != std::string_view::npos) {
      const std::size_t next = payload.find(detail::kFieldSeparator, pos + 1);
      // Each item runs from just after pos to the next separator, or to the end for the last one.
      const std::string_view item = payload.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
      const std::size_t eq = item.find('=');
      const std::string_view key = item.substr(0, eq);
      // The value starts after the first '=', so it may hold '=' itself; an item without '=' is a
      // key with an empty value.
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      // An event field named like a context field or an earlier event field overwrites it in
      // place: context instance=app with event fields instance=b and n=2 ends the line with
      // instance=b n=2.
      auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
      if (it != fields.end()) {
        it->second = value;
      } else {
        fields.emplace_back(key, value);
      }
      pos = next;
    }
    // Being stable, the sort keeps duplicate context keys from the options in their given order.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string line;
    line.reserve(64 + payload.size());
    if (!noColor_) line += kDarkGray;
    appendTime(line, msg.time);
    if (!noColor_) line += kReset;
    line += ' ';
    if (!noColor_) line += levelColour(msg.level);
    line += levelText(msg.level);
    if (!noColor_) line += kReset;
    if (!message.empty()) {
      line += ' ';
      line += message;
    }
    for (const auto& [key, value] : fields) {
      line += ' ';
      if (!noColor_) line += kCyan;
      line += key;
      line += '=';
      if (!noColor_) line += kReset;
      line += value;
    }
    line += '\n';

    // The line is built outside the lock; only the single write and flush are serialised, so each
    // line reaches the stream whole and at once.
    std::lock_guard guard(target_->mu);
    if (target_->writer) {
      target_->writer->write(line.data(), static_cast<std::streamsize>(line.size()));
      target_->writer->flush();
    }
  }

  void flush() override {
    std::lock_guard guard(target_->mu);
    if (target_->writer) target_->writer->flush();
  }
  // log does its own formatting, so patterns and formatters set through spdlog have no effect.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  const std::shared_ptr<WriterTarget>& target() const { return target_; }
  bool noColor() const { return noColor_; }
  const std::vector<LogField>& fields() const { return fields_; }

 private:
  std::shared_ptr<WriterTarget> target_;
  const bool noColor_;
  const std::vector<LogField> fields_;
};

std::atomic<bool> gTimeUnixMs{false};

std::shared_ptr<spdlog::logger> makeLogger(std::shared_ptr<ConsoleSink> sink, spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>("morva", std::move(sink));
  logger->set_level(level);
  // The sink already flushes after every line, and off is above every message level, so spdlog
  // adds no flush of its own.
  logger->flush_on(spdlog::level::off);
  return logger;
}

}  // namespace

LogWriter StdoutWriter() {
  // The no-op deleter leaves std::cout alone when the last logger holding it goes away.
  return LogWriter(&std::cout, [](std::ostream*) {});
}

spdlog::level::level_enum LevelFromInt(std::int8_t level) {
  switch (level) {
    case 0: return spdlog::level::debug;
    case 1: return spdlog::level::info;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::err;
    case 4:
    case 5: return spdlog::level::critical;
    default: return level < 0 ? spdlog::level::trace : spdlog::level::off;
  }
}

void SetTimeFieldFormatUnixMs() { gTimeUnixMs.store(true, std::memory_order_relaxed); }

std::string TimeFieldFormat() { return gTimeUnixMs.load(std::memory_order_relaxed) ? "UNIXMS" : ""; }

std::shared_ptr<spdlog::logger> NewLogger(const LoggerOptions& options) {
  auto target = std::make_shared<WriterTarget>(options.Writer ? options.Writer : StdoutWriter());
  auto sink = std::make_shared<ConsoleSink>(std::move(target), options.NoColor, options.Fields);
  return makeLogger(std::move(sink), LevelFromInt(options.Level));
}

std::shared_ptr<spdlog::logger> WithField(const std::shared_ptr<spdlog::logger>& logger, std::string key,
                                          std::string value) {
  // Only a logger with exactly one sink, a ConsoleSink, is extended; null or anything else comes
  // back unchanged.
  if (!logger || logger->sinks().size() != 1) return logger;
  auto* sink = dynamic_cast<ConsoleSink*>(logger->sinks().front().get());
  if (sink == nullptr) return logger;
  std::vector<LogField> fields = sink->fields();
  auto it = std::find_if(fields.begin(), fields.end(), [&](const LogField& f) { return f.Key == key; });
  if (it != fields.end()) {
    it->Value = std::move(value);
  } else {
    fields.push_back(LogField{std::move(key), std::move(value)});
  }
  // The new sink shares the target, so it shares the writer and its lock. The level is copied now,
  // so a later set_level on either logger does not reach the other.
  return makeLogger(std::make_shared<ConsoleSink>(sink->target(), sink->noColor(), std::move(fields)),
                    logger->level());
}

namespace detail {
// Nothing is escaped: the sink splits on the separator and on the first '=', so keys and values
// must keep to that.
void AppendField(std::string& out, std::string_view key, std::string_view value) {
  out += kFieldSeparator;
  out += key;
  out += '=';
  out += value;
}
}  // namespace detail

void LogFields(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
               std::string_view message, const std::vector<LogField>& fields) {
  // The encoded text is built only for lines that will be written.
  if (!logger || !logger->should_log(level)) return;
  std::string text(message);
  for (const auto& f : fields) detail::AppendField(text, f.Key, f.Value);
  logger->log(level, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace morva::sdk
