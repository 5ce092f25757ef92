// Mass re-encryption: the keys a new device of the user lacks, fetched batch
// by batch, opened with this device's keys, wrapped for the new device and
// uploaded.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/reencryption/internal.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/instance/state.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::reencryption {

namespace {

constexpr std::size_t kUploadChunk = 100;
// Unwrapping is independent per key: a few workers share a batch. Below this
// many keys per worker, threads cost more than they save.
constexpr std::size_t kMaxWorkers = 4;
constexpr std::size_t kKeysPerWorker = 8;

// This device's encryption private keys by the hash of their public half,
// current key first; a later key with the same hash replaces an earlier one.
using KeyTable = std::vector<std::pair<std::string, asymkey::PrivateKey>>;

KeyTable buildKeyTable(const currentDevice& device) {
  KeyTable table;
  for (asymkey::PrivateKey& key : device.getEncryptionKeys()) {
    std::string hash = key.Public().GetHash();
    auto same = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == hash; });
    if (same != table.end()) {
      same->second = std::move(key);
    } else {
      table.emplace_back(std::move(hash), std::move(key));
    }
  }
  return table;
}

// The session key of one missing key; none when it cannot be opened (bad
// token, unknown key hash, no key that opens it, not a session key).
std::optional<SecureBytes> unwrap(const KeyTable& table, const missingMessageKey& missing) {
  auto sealed = utils::Base64Decode(utils::S64toB64(missing.Token));
  if (!sealed) return std::nullopt;
  auto open = [&](const asymkey::PrivateKey& key) -> std::optional<SecureBytes> {
    auto plain = key.Decrypt(*sealed);
    if (!plain || plain->size() != symmetric_key::kEncodedKeySize) return std::nullopt;
    return std::move(*plain);
  };
  if (!missing.CreatedForKeyHash.empty()) {
    for (const auto& [hash, key] : table) {
      if (hash == missing.CreatedForKeyHash) return open(key);
    }
    return std::nullopt;
  }
  for (const auto& entry : table) {
    if (auto plain = open(entry.second)) return plain;
  }
  return std::nullopt;
}

// One call of MassReencrypt: what every run and batch shares.
class Reencryptor {
 public:
  Reencryptor(State& state, std::string deviceId, KeyTable table, asymkey::PublicKey target,
              const MassReencryptOptions& options)
      : state_(state),
        deviceId_(std::move(deviceId)),
        table_(std::move(table)),
        target_(std::move(target)),
        targetHash_(target_.GetHash()),
        options_(options) {}

  // Runs, restarting after a failure at most Retries times.
  Status run() {
    for (std::int64_t restartsLeft = options_.Retries;; --restartsLeft) {
      Status attempt = runBatches();
      if (attempt) return attempt;
      if (restartsLeft <= 0 || attempt.error().Is(ErrorSdkClosed)) return Forward(attempt.error());
      LogFields(state_.logger(), spdlog::level::debug, "MassReencrypt: run failed, restarting",
                {{"retriesLeft", std::to_string(restartsLeft)}, {"error", attempt.error().Text()}});
      MORVA_TRY(state_.pauseUnlessClosing(options_.WaitBetweenRetries));
    }
  }

  MassReencryptCounts counts() const {
    return {.Reencrypted = static_cast<std::int64_t>(accepted_.size()),
            .Failed = static_cast<std::int64_t>(failed_.size())};
  }

 private:
  struct BatchProgress {
    std::size_t Listed = 0;     // keys the server listed
    std::size_t Uploaded = 0;   // keys sent
    std::size_t Accepted = 0;   // of them, accepted (first time)
    std::size_t NewFailed = 0;  // keys failing for the first time in this call
  };

  // The batch loop of one run: every batch asks for RetrieveBatchSize keys
  // plus the keys that failed (they stay missing and come back first).
  Status runBatches() {
    failedThisRun_.clear();
    for (bool first = true;; first = false) {
      if (state_.closing()) return Fail(ErrorSdkClosed);
      const std::int64_t size = batchSize();
      BatchProgress progress;
      MORVA_TRY(oneBatch(first, size, progress));
      if (progress.Listed < static_cast<std::size_t>(size)) return Ok();
      // The target key was refused for every key (renewed meanwhile, say):
      // more batches would only list the same keys again.
      if (progress.Uploaded > 0 && progress.Accepted == 0) return Ok();
      // Nothing new accepted and nothing new failed: the next batch would be
      // this one again.
      if (progress.Accepted == 0 && progress.NewFailed == 0) return Ok();
    }
  }

  std::int64_t batchSize() const {
    const auto failed = static_cast<std::int64_t>(failed_.size());
    if (options_.RetrieveBatchSize > std::numeric_limits<std::int64_t>::max() - failed) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return options_.RetrieveBatchSize + failed;
  }

  Status oneBatch(bool first, std::int64_t size, BatchProgress& progress) {
    MORVA_ASSIGN_OR_RETURN(std::vector<missingMessageKey> missing, fetch(first, size));
    progress.Listed = missing.size();
    if (missing.empty()) return Ok();

    // Keys to work on: each listed id once, and not the ones this run
    // already settled (failed here, or accepted earlier in the call).
    std::vector<const missingMessageKey*> todo;
    std::unordered_set<std::string_view> listed;
    for (const missingMessageKey& k : missing) {
      if (!listed.insert(k.MessageId).second || accepted_.contains(k.MessageId) ||
          failedThisRun_.contains(k.MessageId)) {
        continue;
      }
      if (!utils::IsUUID(k.MessageId)) {
        noteFailed(k.MessageId, progress);
        continue;
      }
      todo.push_back(&k);
    }

    MORVA_ASSIGN_OR_RETURN(std::vector<std::optional<reencryptedMessageKey>> rewrapped, rewrap(todo));
    std::vector<reencryptedMessageKey> upload;
    upload.reserve(rewrapped.size());
    for (std::size_t i = 0; i < todo.size(); ++i) {
      if (rewrapped[i]) {
        upload.push_back(std::move(*rewrapped[i]));
      } else {
        noteFailed(todo[i]->MessageId, progress);
      }
    }
    return uploadInChunks(upload, progress);
  }

  // The missing keys of the batch. The first batch of a run asks the server
  // to report a device not provisioned yet and waits for it when asked to.
  Result<std::vector<missingMessageKey>> fetch(bool first, std::int64_t size) {
    auto send = autoLogin(state_, [this](const missingMessageKeyRequest& r) { return state_.apiClient().missingMessageKeys(r); });
    const missingMessageKeyRequest request{.DeviceId = deviceId_, .MaxResults = size, .ErrorIfNotProvisioned = first};
    std::chrono::nanoseconds pause = options_.WaitProvisioningTime;
    for (std::int64_t waitsLeft = options_.WaitProvisioningRetries;; --waitsLeft) {
      auto answer = send(request);
      if (answer) return std::move(answer->MissingMessageKey);
      const bool notProvisioned = answer.error().Is(utils::APIError{.Status = 406, .Code = "DEVICE_NOT_PROVISIONED_YET"});
      if (!first || !notProvisioned || !options_.WaitProvisioning || waitsLeft <= 0) return Forward(answer.error());
      LogFields(state_.logger(), spdlog::level::debug, "MassReencrypt: device not provisioned yet, waiting",
                {{"waitNs", std::to_string(pause.count())}, {"waitsLeft", std::to_string(waitsLeft)}});
      MORVA_TRY(state_.pauseUnlessClosing(pause));
      pause = std::min(options_.WaitProvisioningTimeMax, saturatingAdd(pause, options_.WaitProvisioningTimeStep));
    }
  }

  // Opens and re-wraps every key on a few workers; none for a key that fails.
  Result<std::vector<std::optional<reencryptedMessageKey>>> rewrap(const std::vector<const missingMessageKey*>& todo) {
    std::vector<std::optional<reencryptedMessageKey>> out(todo.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < todo.size(); i = next++) {
        if (state_.closing()) return;
        out[i] = rewrapOne(*todo[i]);
      }
    };
    const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t workers = std::min({kMaxWorkers, hardware, (todo.size() + kKeysPerWorker - 1) / kKeysPerWorker});
    std::vector<std::thread> pool;
    try {
      for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had: the caller's thread does the rest alone.
    }
    work();
    for (std::thread& t : pool) t.join();
    if (state_.closing()) return Fail(ErrorSdkClosed);
    return out;
  }

  std::optional<reencryptedMessageKey> rewrapOne(const missingMessageKey& missing) const {
    std::optional<SecureBytes> plain = unwrap(table_, missing);
    if (!plain) return std::nullopt;
    auto wrapped = target_.Encrypt(*plain);
    if (!wrapped) return std::nullopt;
    return reencryptedMessageKey{.MessageId = missing.MessageId,
                                 .CreatedForKeyHash = targetHash_,
                                 .EncryptedMessageKey = utils::Base64Encode(*wrapped)};
  }

  // Sends the keys 100 per request and reads each answer: a key counts as
  // re-encrypted only when the server lists it as a success. Keys of chunks
  // sent before a failed request stay counted: they are on the server.
  Status uploadInChunks(const std::vector<reencryptedMessageKey>& keys, BatchProgress& progress) {
    auto send = autoLogin(state_, [this](const addMissingKeysRequest& r) { return state_.apiClient().addMissingKeys(r); });
    for (std::size_t first = 0; first < keys.size(); first += kUploadChunk) {
      if (state_.closing()) return Fail(ErrorSdkClosed);
      const std::size_t last = std::min(keys.size(), first + kUploadChunk);
      addMissingKeysRequest request{.DeviceId = deviceId_,
                                    .Keys = std::vector<reencryptedMessageKey>(keys.begin() + static_cast<std::ptrdiff_t>(first),
                                                                               keys.begin() + static_cast<std::ptrdiff_t>(last))};
      progress.Uploaded += request.Keys.size();
      auto answer = send(request);
      if (!answer) {
        for (const auto& k : request.Keys) noteFailed(k.MessageId, progress);
        return Forward(answer.error());
      }
      const std::unordered_set<std::string_view> success(answer->Success.begin(), answer->Success.end());
      for (const auto& k : request.Keys) {
        if (!success.contains(k.MessageId)) {
          noteFailed(k.MessageId, progress);
        } else if (accepted_.insert(k.MessageId).second) {
          failed_.erase(k.MessageId);
          ++progress.Accepted;
        }
      }
    }
    return Ok();
  }

  void noteFailed(const std::string& messageId, BatchProgress& progress) {
    failedThisRun_.insert(messageId);
    if (accepted_.contains(messageId)) return;
    if (failed_.insert(messageId).second) ++progress.NewFailed;
  }

  State& state_;
  const std::string deviceId_;
  const KeyTable table_;
  const asymkey::PublicKey target_;
  const std::string targetHash_;
  const MassReencryptOptions options_;
  // Distinct keys over the whole call. A failed key stays missing on the
  // server and is listed again; it leaves failed_ once accepted.
  std::unordered_set<std::string> accepted_;
  std::unordered_set<std::string> failed_;
  // Keys that failed in the current run: not tried again before a restart.
  std::unordered_set<std::string> failedThisRun_;
};

}  // namespace

Result<MassReencryptCounts> MassReencrypt(State& state, const std::string& deviceId,
                                          const MassReencryptOptions& options, MassReencryptCounts* reached) {
  if (reached != nullptr) *reached = {};
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  // With a size of 0 no batch is ever "not full", and the loop would not end.
  if (options.RetrieveBatchSize < 1) {
    return Fail(Error::Plain("mass re-encryption: the batch size must be at least 1, got " +
                             std::to_string(options.RetrieveBatchSize)));
  }
  if (!utils::IsUUID(deviceId)) return Fail(ErrorInvalidDeviceId);

  MORVA_ASSIGN_OR_RETURN(contact own, ownContact(state, options.ForceLocalAccountUpdate));
  auto target = std::find_if(own.Devices.begin(), own.Devices.end(), [&](const auto& d) { return d.Id == deviceId; });
  if (target == own.Devices.end()) return Fail(ErrorUnknownDevice.AddDetails(deviceId));

  Reencryptor reencryptor(state, deviceId, buildKeyTable(state.store().currentDevice.get()), target->EncryptionKey,
                          options);
  Status status = reencryptor.run();
  const MassReencryptCounts counts = reencryptor.counts();
  if (reached != nullptr) *reached = counts;
  LogFields(state.logger(), spdlog::level::debug, "MassReencrypt: done",
            {{"reencrypted", std::to_string(counts.Reencrypted)}, {"failed", std::to_string(counts.Failed)}});
  if (!status) return Forward(status.error());
  return counts;
}

}  // namespace morva::sdk::reencryption
