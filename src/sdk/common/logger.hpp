// The structured console logger of an SDK instance (and of the plugins).
//
// Each instance owns spdlog loggers that are never registered in spdlog's
// global registry and never touch the default logger, so the host
// application's own spdlog set-up is left alone. Lines look like
//
//   Jan _2 15:04:05.000 DBG Request failed because of lock, ... instance=app retries=3
//
// (local time, three-letter level, message, then the fields sorted by name),
// with ANSI colours unless they are turned off. Context fields ("instance",
// "component") belong to the logger; event fields are passed with the call.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::sdk {

// Where log lines go. A shared std::ostream; every logger writing to one
// stream (also loggers of different instances given the same writer) writes
// whole lines to it under one lock, the stream's.
using LogWriter = std::shared_ptr<std::ostream>;

// The process's standard output as a LogWriter (never deleted).
LogWriter StdoutWriter();

// Log levels as numbered in the options: -1 trace, 0 debug, 1 info, 2 warn,
// 3 error, 4 fatal, 5 panic, 6 no level, 7 disabled. Levels below -1 log
// everything; 6 and above log nothing this library writes.
spdlog::level::level_enum LevelFromInt(std::int8_t level);

// Event timestamps are Unix milliseconds: a process-wide setting that every
// instance and plugin sets (to the same value) when it is created.
void SetTimeFieldFormatUnixMs();
std::string TimeFieldFormat();

struct LogField {
  std::string Key;
  std::string Value;
};

struct LoggerOptions {
  LogWriter Writer;           // null means standard output
  bool NoColor = false;       // true turns colours off
  std::int8_t Level = 0;      // numbered as above
  std::vector<LogField> Fields;  // context fields carried by every line
};

// A new logger (not registered anywhere).
std::shared_ptr<spdlog::logger> NewLogger(const LoggerOptions& options);

// A logger writing to the same place at the same level, with one more context
// field (replacing a field of the same name). A logger not made by NewLogger
// is returned as it is.
std::shared_ptr<spdlog::logger> WithField(const std::shared_ptr<spdlog::logger>& logger, std::string key,
                                          std::string value);

namespace detail {
// Fields travel inside the message text, each introduced by this separator
// and split from its value by the first '='.
inline constexpr char kFieldSeparator = '\x1f';
void AppendField(std::string& out, std::string_view key, std::string_view value);
}  // namespace detail

// Logs `message` with event fields; nothing is formatted when the level is off.
// Values are taken as text (callers format numbers with std::to_string or fmt).
void LogFields(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
               std::string_view message, const std::vector<LogField>& fields);

inline void LogDebug(const std::shared_ptr<spdlog::logger>& logger, std::string_view message) {
  if (logger && logger->should_log(spdlog::level::debug)) logger->log(spdlog::level::debug, message);
}
// Whether trace lines are written: a caller whose fields cost something to
// make (a rendered contact, a joined id list) asks first.
inline bool TraceOn(const std::shared_ptr<spdlog::logger>& logger) {
  return logger && logger->should_log(spdlog::level::trace);
}
inline void LogTrace(const std::shared_ptr<spdlog::logger>& logger, std::string_view message) {
  if (TraceOn(logger)) logger->log(spdlog::level::trace, message);
}
inline void LogTrace(const std::shared_ptr<spdlog::logger>& logger, std::string_view message,
                     const std::vector<LogField>& fields) {
  LogFields(logger, spdlog::level::trace, message, fields);
}
inline void LogInfo(const std::shared_ptr<spdlog::logger>& logger, std::string_view message) {
  if (logger && logger->should_log(spdlog::level::info)) logger->log(spdlog::level::info, message);
}

}  // namespace morva::sdk
