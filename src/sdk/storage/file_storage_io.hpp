// File-system steps of the file database (internal to sdk/storage/file_storage.cpp and
// its tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::detail {

// A plain error "<op> <path>: <system error text>", wrapped.
std::unexpected<Error> SysError(std::string_view op, std::string_view path, int err);

// Creates the directory and its missing parents, each with mode 0700; an
// existing directory is accepted as it is.
Status MakeDirectories(const std::string& dir);

// Opens (creating with mode 0600) the lock file, takes an exclusive flock
// without waiting, truncates it and writes the process id without a line end.
// Returns the open descriptor. A lock held elsewhere gives
// "DATABASE_LOCKED"; on every failure the descriptor is closed.
Result<int> AcquireLockFile(const std::string& path);
// Closes the lock file (releasing the lock) and sets fd to -1. When closing
// reports an error, the lock stays held and fd is a new descriptor of the
// same open file, so that a later call can try again; a descriptor is never
// closed twice.
Status ReleaseLockFile(int& fd, const std::string& path);

// The whole content of a file; none when it does not exist.
Result<std::optional<Bytes>> ReadWholeFile(const std::string& path);

// Local time as 17 digits: year, month, day, hour, minute, second, milliseconds.
std::string TempStamp();

// Replaces the file at `path` with `content`: written to path + "_temp_" +
// TempStamp() (created exclusively, mode 0600), flushed, renamed over `path`,
// then the directory flushed. On failure `path` keeps its previous content and
// a temporary file may remain.
Status ReplaceFile(const std::string& path, ByteView content);

}  // namespace morva::sdk::detail
