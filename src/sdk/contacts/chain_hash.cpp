// The two public queries on a user's chain: the hash at a position and
// whether a hash occurs in it. Both refresh the user's contact first.
#include <fmt/format.h>

#include <shared_mutex>
#include <string>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/internal.hpp"
#include "sdk/instance/state.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {


namespace {

// Both queries report a bad position through this, with the position asked and the chain's current
// length; a negative position on an empty chain reports length 0.
Error outOfRange(std::int64_t position, std::size_t length) {
  return ErrorContactsSigchainOutOfRange.AddDetails(
      fmt::format("Requested: \"{}\", sigchain length: \"{}\"", position, length));
}

}  // namespace

// The current-device lock is taken shared before the state and id checks, and the user's contact
// lock is then held until the return, so the chain read below is the one just refreshed. A
// negative position means the last block: with three blocks, -1 reads blocks[2] while 3 fails as
// out of range with length 3.
Result<GetSigchainResponse> contacts::GetSigchainHash(State& state, const std::string& userId, std::int64_t position) {
  std::shared_lock device(state.locks().currentDeviceLock);
  MORVA_TRY(state.checkSdkState(true));
  MORVA_TRY(utils::CheckUUID(userId));

  LogTrace(state.logger(), "GetSigchainHash: get updated user...", {{"userId", userId}});
  utils::MutexGroupGuard hold(state.locks().contactsLockGroup, {userId});
  MORVA_ASSIGN_OR_RETURN(contact c, contacts::getUpdatedContactUnlocked(state, userId));

  const auto& blocks = c.Sigchain.Blocks;
  // The unsigned cast runs only for non-negative positions, so a negative one never fails here and
  // goes on to the last-block path.
  if (position >= 0 && static_cast<std::uint64_t>(position) >= blocks.size()) {
    return Fail(outOfRange(position, blocks.size()));
  }
  // Reached only with a negative position, where back() on an empty vector would be undefined.
  if (blocks.empty()) return Fail(outOfRange(position, 0));  // a stored contact always has blocks
  const sigchain::Block& block = position < 0 ? blocks.back() : blocks[static_cast<std::size_t>(position)];
  if (position < 0) {
    LogTrace(state.logger(), "GetSigchainHash: return last hash", {{"Hash", block.Signature.Hash}});
  } else {
    LogTrace(state.logger(), "GetSigchainHash: return last hash",
          {{"Hash", block.Signature.Hash}, {"position", std::to_string(position)}});
  }
  // The position is taken from the block's transaction, which tells a caller who asked for -1
  // where the last block is.
  return GetSigchainResponse{.Hash = block.Signature.Hash, .Position = block.Transaction.Position};
}

Result<CheckSigchainResponse> contacts::CheckSigchainHash(State& state, const std::string& userId, const std::string& expectedHash,
                                                       std::int64_t position) {
  std::shared_lock device(state.locks().currentDeviceLock);
  MORVA_TRY(state.checkSdkState(true));
  MORVA_TRY(utils::CheckUUID(userId));

  LogTrace(state.logger(), "CheckSigchainHash: get updated user...", {{"userId", userId}});
  utils::MutexGroupGuard hold(state.locks().contactsLockGroup, {userId});
  MORVA_ASSIGN_OR_RETURN(contact c, contacts::getUpdatedContactUnlocked(state, userId));
  const auto& blocks = c.Sigchain.Blocks;
  LogTrace(state.logger(), "CheckSigchainHash: user updated.", {{"Sigchain length", std::to_string(blocks.size())}});

  // An empty chain gives -1 here; five blocks give 4.
  const std::int64_t last = static_cast<std::int64_t>(blocks.size()) - 1;
  CheckSigchainResponse out{.Found = false, .Position = 0, .LastPosition = last};
  // A negative position scans from the first block and stops at the first match; on an empty chain
  // it answers not found instead of failing.
  if (position < 0) {
    LogTrace(state.logger(), "CheckSigchainHash: looking for `expectedHash` anywhere in the sigchain...",
          {{"expectedHash", expectedHash}});
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].Signature.Hash == expectedHash) {
        out.Found = true;
        out.Position = static_cast<std::int64_t>(i);
        break;
      }
    }
  } else {
    LogTrace(state.logger(), fmt::format("CheckSigchainHash: looking for hash \"{}\", at position \"{}\"", expectedHash,
                                position));
    if (static_cast<std::uint64_t>(position) >= blocks.size()) return Fail(outOfRange(position, blocks.size()));
    if (blocks[static_cast<std::size_t>(position)].Signature.Hash == expectedHash) {
      out.Found = true;
      out.Position = position;
    }
  }
  LogTrace(state.logger(), out.Found ? "CheckSigchainHash: hash found" : "CheckSigchainHash: hash *NOT* found");
  return out;
}

}  // namespace morva::sdk
