// Contacts refresh: one users-check request per ten stored contacts (sent a
// few at a time), a full search only for users whose chain changed and for
// users not stored yet.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/internal.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/instance/state.hpp"
#include "utils/slices.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {


namespace {

constexpr std::size_t kCheckUsersChunk = 10;
// Users-checks of one refresh in flight at once: the calling thread and up to
// three short-lived helpers, so a refresh of many contacts waits for about a
// quarter of the round trips and spreads their answers' decoding.
constexpr std::size_t kChecksInFlight = 4;

// The answers of `requests`, in their order. Every check is sent (they only
// read); the caller meets the errors in order, as if sent one by one. With
// no helper thread to be had, the calling thread sends them all.
template <class Check>
std::vector<Result<checkUsersResponse>> checkAll(const Check& check, const std::vector<checkUsersRequest>& requests) {
  std::vector<std::optional<Result<checkUsersResponse>>> answers(requests.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < requests.size(); i = next++) {
      try {
        answers[i] = check(requests[i]);
      } catch (const std::exception& e) {
        answers[i] = Fail(Error::Plain(std::string("users check: ") + e.what()));
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(kChecksInFlight, requests.size());
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::exception&) {
      break;
    }
  }
  work();
  for (auto& t : helpers) t.join();
  std::vector<Result<checkUsersResponse>> out;
  out.reserve(answers.size());
  for (auto& a : answers) out.push_back(std::move(*a));
  return out;
}


// A group stored before deviceExpires was kept gets it, once, from the
// group's key listing.
Status migrateDeviceExpires(State& state, const std::string& groupId) {
  std::optional<group> g = state.store().groups.get(groupId);
  if (!g || !g->DeviceExpires.IsZero()) return Ok();
  auto list = autoLogin(state, [&state](const listGroupDevicesRequest& r) { return state.apiClient().listGroupDevices(r); });
  const std::string after = g->OldKeys.empty() ? std::string() : g->OldKeys.back().MessageId;
  MORVA_ASSIGN_OR_RETURN(listGroupDevicesResponse listed,
                         list(listGroupDevicesRequest{.GroupId = groupId, .AfterMessage = after}));
  if (listed.DeviceKeys.empty()) return Fail(ErrorContactsGroupDeviceExpiresMigrationEmptyKeys);
  g->DeviceExpires = Time::FromUnixLocal(listed.DeviceKeys.front().KeyExpirationDate);
  state.store().groups.set(std::move(*g));
  MORVA_TRY(state.saveGroups());
  return Ok();
}

Result<updatedContacts> refreshContacts(State& state, const std::vector<std::string>& ids);

}  // namespace

// The contacts and groups learned are written once, when the refresh ends,
// also when it fails part-way (what it stored stays stored).
Result<updatedContacts> contacts::getUpdatedContactsUnlocked(State& state, const std::vector<std::string>& ids) {
  StoreWriteBatch batch(state);
  Result<updatedContacts> out = refreshContacts(state, ids);
  Status written = batch.Flush();
  if (out && !written) return Forward(written.error());
  return out;
}

namespace {

// The stored contacts among the ids asked, shared, not copied (an unchanged
// one joins the result as it is stored), and the ids not stored yet.
struct StoredAndNew {
  std::vector<std::shared_ptr<const contact>> Stored;
  std::vector<std::string> New;
};

StoredAndNew splitStored(State& state, const std::vector<std::string>& ids) {
  StoredAndNew out;
  out.Stored.reserve(ids.size());
  for (const auto& id : ids) {
    if (auto c = state.store().contacts.snapshot(id)) {
      out.Stored.push_back(std::move(c));
    } else {
      out.New.push_back(id);
    }
  }
  return out;
}

// One users-check request per kCheckUsersChunk stored contacts, in their order.
std::vector<checkUsersRequest> checkRequests(const std::vector<std::shared_ptr<const contact>>& stored) {
  std::vector<checkUsersRequest> requests;
  for (std::size_t start = 0; start < stored.size(); start += kCheckUsersChunk) {
    const std::size_t end = std::min(stored.size(), start + kCheckUsersChunk);
    checkUsersRequest& request = requests.emplace_back();
    request.Users.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) request.Users.push_back(stored[i]->Id);
  }
  return requests;
}

// A stored contact against the users check of its chunk: with its chain
// unchanged it joins `out` as stored (a group's stored data brought up to
// date first), else it is searched again, and counted when it is gone.
Status refreshStored(State& state, const checkUsersResponse& answer, std::shared_ptr<const contact>& stored,
                     updatedContacts& out) {
  const contact& c = *stored;
  auto it = answer.Users.find(c.Id);
  if (it != answer.Users.end() && !it->second.empty() && contacts::lastHashIs(c, it->second)) {
    if (c.IsGroup) {
      MORVA_TRY(migrateDeviceExpires(state, c.Id));
      contacts::resyncGroup(state, c);
    }
    out.Contacts.push_back(std::move(stored));
    return Ok();
  }
  const std::string id = c.Id;  // the snapshot goes once searched
  stored.reset();
  MORVA_ASSIGN_OR_RETURN(std::shared_ptr<const contact> r, contacts::searchShared(state, id, true, true));
  if (r) {
    LogTrace(state.logger(), "GetUpdatedContacts: user updated", {{"id", id}});
    out.Contacts.push_back(std::move(r));
  } else {
    LogTrace(state.logger(), "GetUpdatedContacts: user removed", {{"id", id}});
    ++out.RemovedCount;
  }
  return Ok();
}

Status searchNew(State& state, const std::vector<std::string>& ids, updatedContacts& out) {
  for (const auto& id : ids) {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<const contact> r, contacts::searchShared(state, id, true, true));
    if (r) {
      LogTrace(state.logger(), "GetUpdatedContacts: added new contact", {{"id", id}});
      out.Contacts.push_back(std::move(r));
    } else {
      ++out.RemovedCount;
    }
  }
  return Ok();
}

Result<updatedContacts> refreshContacts(State& state, const std::vector<std::string>& ids) {
  if (TraceOn(state.logger())) LogTrace(state.logger(), "Calling GetUpdatedContacts", {{"userIds", utils::JoinIds(ids)}});
  auto [stored, newIds] = splitStored(state, ids);

  updatedContacts out;
  out.Contacts.reserve(ids.size());
  auto check = autoLogin(state, [&state](const checkUsersRequest& r) { return state.apiClient().checkUsers(r); });
  std::vector<Result<checkUsersResponse>> answers = checkAll(check, checkRequests(stored));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const Result<checkUsersResponse>& answer = answers[i / kCheckUsersChunk];
    if (!answer) return Forward(answer.error());
    MORVA_TRY(refreshStored(state, *answer, stored[i], out));
  }
  MORVA_TRY(searchNew(state, newIds, out));

  if (TraceOn(state.logger())) {
    std::vector<std::string> done;
    for (const auto& c : out.Contacts) done.push_back(c->Id);
    LogTrace(state.logger(), "GetUpdatedContacts: done", {{"updatedContacts", utils::JoinIds(done)}});
  }
  return out;
}

}  // namespace

Result<updatedContacts> contacts::getUpdatedContacts(State& state, const std::vector<std::string>& ids) {
  MORVA_TRY(state.checkSdkState(true));
  MORVA_TRY(utils::CheckUUIDSlice(ids));
  MORVA_TRY(utils::CheckSliceUnique(ids));
  utils::MutexGroupGuard hold(state.locks().contactsLockGroup, ids);
  return contacts::getUpdatedContactsUnlocked(state, ids);
}

Result<contact> contacts::getUpdatedContactUnlocked(State& state, const std::string& id) {
  MORVA_ASSIGN_OR_RETURN(updatedContacts r, contacts::getUpdatedContactsUnlocked(state, {id}));
  if (r.RemovedCount > 0 || r.Contacts.size() != 1) return Fail(ErrorContactsContactRemoved);
  return *r.Contacts.front();
}

}  // namespace morva::sdk
