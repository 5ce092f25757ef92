#include "sdk/storage/contacts_reader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/sigchain/block_events.hpp"
#include "sdk/storage/models_json.hpp"
#include "sdk/storage/record_layouts.hpp"
#include "utils/json.hpp"

namespace morva::sdk {
namespace {

// The store is {id: contact, ...}; a contact {"id", "isGroup", "sigchain":
// {"Blocks": [block, ...]}, "devices": [{"id", "signingKey",
// "encryptionKey"}, ...]}, the names of the contact's and the device's
// members as their layouts give them (record_layouts.hpp). Only the members
// read here are taken, by their exact name, each once: any other member (one
// added to a record's layout, one written by another release, a name that
// matches only in letter case) gives up, so that the general reader, which
// reads every member its codec knows, decides what the store holds.
class ContactsStoreEvents {
 public:
  explicit ContactsStoreEvents(sharedContactsMap& out) : out_(out) {}

  bool Complete() const { return done_; }

  bool null() {
    if (inBlock_) return block_.null();
    if (depth_ == 0) return done_ = true;  // the text null: no contacts
    switch (top().node) {
      case Node::Store:
        // A null contact reads as an empty one.
        cur_ = contact{};
        return endContact();
      case Node::Devices:
        cur_.Devices.emplace_back();
        return true;
      case Node::Blocks: return false;  // the general reader reads an empty block
      default: return true;             // a null member stays empty
    }
  }
  bool boolean(bool v) {
    if (inBlock_) return block_.boolean(v);
    if (!isValue(Node::Contact, kIsGroup)) return false;
    cur_.IsGroup = v;
    return true;
  }
  bool number_integer(std::int64_t v) { return inBlock_ && block_.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return inBlock_ && block_.number_unsigned(v); }
  bool number_float(double v, const std::string& s) { return inBlock_ && block_.number_float(v, s); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool string(std::string& v) {
    if (inBlock_) return block_.string(v);
    if (isValue(Node::Contact, kId)) {
      cur_.Id = std::move(v);
      return true;
    }
    if (isValue(Node::Device, kId)) {
      cur_.Devices.back().Id = std::move(v);
      return true;
    }
    if (isValue(Node::Device, kSigningKey) || isValue(Node::Device, kEncryptionKey)) {
      device& d = cur_.Devices.back();
      (top().slot == kSigningKey ? d.SigningKey : d.EncryptionKey) = StoredPublicKey(std::move(v));
      return true;
    }
    return false;
  }
  bool key(std::string& k) {
    if (inBlock_) return block_.key(k);
    if (depth_ == 0) return false;
    Frame& f = top();
    if (f.node == Node::Store) {
      // Ids in strictly rising byte order, as the writer puts them: the
      // general reader keeps the last of repeated ids.
      if (!out_.empty() && !(out_.rbegin()->first < k)) return false;
      id_ = std::move(k);
      return true;
    }
    return f.match(k);
  }
  bool start_object(std::size_t n) {
    if (inBlock_) return block_.start_object(n);
    if (depth_ == 0) return !done_ && push(Node::Store);
    switch (top().node) {
      case Node::Store:
        cur_ = contact{};
        return push(Node::Contact);
      case Node::Devices:
        cur_.Devices.emplace_back();
        return push(Node::Device);
      case Node::Blocks:
        block_.Start(cur_.Sigchain.Blocks.emplace_back());
        inBlock_ = true;
        return block_.start_object(n);
      default: return isValue(Node::Contact, kSigchain) && push(Node::Chain);
    }
  }
  bool end_object() {
    if (inBlock_) return endInBlock();
    if (depth_ == 0) return false;
    const Node node = top().node;
    if (node == Node::Devices || node == Node::Blocks) return false;
    --depth_;
    if (node == Node::Contact) return endContact();
    if (node == Node::Store) done_ = true;
    return true;
  }
  bool start_array(std::size_t n) {
    if (inBlock_) return block_.start_array(n);
    if (isValue(Node::Contact, kDevices)) return push(Node::Devices);
    return isValue(Node::Chain, kBlocks) && push(Node::Blocks);
  }
  bool end_array() {
    if (inBlock_) return block_.end_array();
    if (depth_ == 0 || (top().node != Node::Devices && top().node != Node::Blocks)) return false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  enum class Node : std::uint8_t { Store, Contact, Chain, Blocks, Devices, Device };
  // The members read, by their index in the record's names below.
  static constexpr int kId = 0, kIsGroup = 1, kSigchain = 2, kDevices = 3;  // a contact
  static constexpr int kSigningKey = 1, kEncryptionKey = 2;                 // a device (kId too)
  static constexpr int kBlocks = 0;                                         // a chain
  static constexpr std::array<std::string_view, 4> kContactNames = {
      layout::NameOf(&contact::Id), layout::NameOf(&contact::IsGroup), layout::NameOf(&contact::Sigchain),
      layout::NameOf(&contact::Devices)};
  static constexpr std::array<std::string_view, 3> kDeviceNames = {
      layout::NameOf(&device::Id), layout::NameOf(&device::SigningKey), layout::NameOf(&device::EncryptionKey)};
  // The chain's one member, as sigchain::SigchainFromJSON names it.
  static constexpr std::array<std::string_view, 1> kChainNames = {"Blocks"};

  struct Frame {
    Node node = Node::Store;
    int slot = -1;          // the member whose value comes next
    std::uint8_t seen = 0;  // members met, one bit each

    std::span<const std::string_view> names() const {
      if (node == Node::Contact) return kContactNames;
      if (node == Node::Device) return kDeviceNames;
      return kChainNames;
    }
    // False (the general reader decides) for a member not read here or met
    // twice (the general reader keeps the last).
    bool match(const std::string& k) {
      const auto known = names();
      for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i] != k) continue;
        const auto bit = static_cast<std::uint8_t>(1u << i);
        if ((seen & bit) != 0) return false;
        seen |= bit;
        slot = static_cast<int>(i);
        return true;
      }
      return false;
    }
  };
  static constexpr std::size_t kMaxDepth = 4;  // store, contact, chain or devices, blocks or device

  Frame& top() { return frames_[depth_ - 1]; }
  bool push(Node node) {
    if (depth_ == kMaxDepth) return false;
    frames_[depth_++] = Frame{.node = node};
    return true;
  }
  // True when the next value is the member `slot` of a `node` record.
  bool isValue(Node node, int slot) { return depth_ > 0 && top().node == node && top().slot == slot; }
  // The end of an object inside a block; the block's own end leaves it.
  bool endInBlock() {
    if (!block_.end_object()) return false;
    inBlock_ = !block_.Done();
    return true;
  }
  bool endContact() {
    // Ids come in order: each goes in at the end of the map.
    out_.emplace_hint(out_.end(), std::move(id_), std::make_shared<const contact>(std::move(cur_)));
    return true;
  }

  sharedContactsMap& out_;
  contact cur_;
  std::string id_;
  Frame frames_[kMaxDepth];
  std::size_t depth_ = 0;
  sigchain::BlockEvents block_;
  bool inBlock_ = false;
  bool done_ = false;
};

}  // namespace

bool ScanContactsStore(std::string_view text, sharedContactsMap& out) {
  out.clear();
  ContactsStoreEvents events(out);
  return utils::ScanPlainJsonEvents(text, events) && events.Complete();
}

}  // namespace morva::sdk
