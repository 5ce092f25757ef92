/*
 * Decodes the JSON of sigchain blocks straight into Block records through nlohmann-style event
 * callbacks, without building a JSON tree. BlockEvents keeps a stack of frames, one per open known
 * object or list; each frame holds its node, the table slot chosen by the last key and a bitmask
 * of members already seen. Per-node Member tables give each known name, the kind of value expected
 * and the node it opens, and text() and integer() turn a node and slot into the output field.
 * Containers under unknown members are skipped by counting their depth in skip_. BlockListEvents
 * drives one BlockEvents per element of a top-level array, calling Start before each block, and
 * DecodeBlocksDirect tries a plain scanner before the full parser.
 */
#include "sdk/sigchain/block_events.hpp"

#include <limits>
#include <span>

#include "utils/json.hpp"

namespace morva::sigchain {
namespace {

using Node = BlockEvents::Node;

// What a known member holds.
enum class Want : std::uint8_t { Text, Integer, Object, List };

// Child matters only for Object and List members; scalar members leave it at its default.
struct Member {
  std::string_view Name;
  Want What;
  Node Child = Node::Block;  // the node an object or a list opens
};

// An entry's position in its table is the slot number that text() and integer() decode, so
// reordering entries breaks that mapping. The seen mask is 8 bits, so no table may hold more than
// 8 entries.
constexpr Member kBlock[] = {{"transaction", Want::Object, Node::Transaction},
                             {"extras", Want::Object, Node::Extras},
                             {"signature", Want::Object, Node::Signature}};
constexpr Member kTransaction[] = {{"signer", Want::Object, Node::Signer},   {"position", Want::Integer},
                                   {"previous_hash", Want::Text},            {"created_at", Want::Integer},
                                   {"expire_at", Want::Integer},             {"operation", Want::Object, Node::Operation}};
constexpr Member kSigner[] = {{"user", Want::Text}, {"device_id", Want::Text}};
constexpr Member kOperation[] = {
    {"type", Want::Text}, {"device", Want::Object, Node::Device}, {"members", Want::List, Node::Members}};
constexpr Member kDevice[] = {{"id", Want::Text}, {"encryption_pubkey_hash", Want::Text}, {"signing_pubkey_hash", Want::Text}};
constexpr Member kExtras[] = {{"pubkeys", Want::List, Node::PubKeys}};
constexpr Member kSignature[] = {{"protocol", Want::Text}, {"hash", Want::Text}, {"signature", Want::Text}};

// The list nodes have no named members, so key() matches nothing inside them.
std::span<const Member> membersOf(Node node) {
  switch (node) {
    case Node::Block: return kBlock;
    case Node::Transaction: return kTransaction;
    case Node::Signer: return kSigner;
    case Node::Operation: return kOperation;
    case Node::Device: return kDevice;
    case Node::Extras: return kExtras;
    case Node::Signature: return kSignature;
    case Node::Members:
    case Node::PubKeys: break;
  }
  return {};
}

bool isList(Node node) { return node == Node::Members || node == Node::PubKeys; }

}  // namespace

// Must be called before each block: start_object at depth 0 fails while out_ is null or once a
// block is done.
void BlockEvents::Start(Block& out) {
  out = Block{};
  out_ = &out;
  depth_ = 0;
  skip_ = 0;
  done_ = false;
}

// Reached only after string() has confirmed a Text member, so Transaction's only text slot is 2
// (previous_hash). Device is engaged because push() emplaced it when the object opened.
std::string* BlockEvents::text(const Frame& f) {
  Transaction& t = out_->Transaction;
  switch (f.node) {
    case Node::Transaction: return &t.PreviousHash;
    case Node::Signer: return f.slot == 0 ? &t.Signer.User : &t.Signer.DeviceId;
    case Node::Operation: return &t.Operation.Type;
    case Node::Device: {
      SigchainDevice& d = *t.Operation.Device;
      return f.slot == 0 ? &d.Id : f.slot == 1 ? &d.EncryptionPublicKeyHash : &d.SigningPublicKeyHash;
    }
    case Node::Signature: {
      Signature& s = out_->Signature;
      return f.slot == 0 ? &s.Protocol : f.slot == 1 ? &s.Hash : &s.SignatureString;
    }
    default: return nullptr;
  }
}

// Only Transaction has Integer members, at slots 1, 3 and 4 (position, created_at, expire_at); any
// other slot falls to expire_at.
std::int64_t* BlockEvents::integer(const Frame& f) {
  Transaction& t = out_->Transaction;
  return f.slot == 1 ? &t.Position : f.slot == 3 ? &t.CreatedAt : &t.ExpireAt;
}

// Running out of frames fails the parse instead of overflowing. Device and Members are emplaced
// when they open, so an empty object or list still yields an engaged, empty value.
bool BlockEvents::push(Node node) {
  if (depth_ == kMaxFrames) return false;
  frames_[depth_++] = Frame{.node = node};
  if (node == Node::Device) out_->Transaction.Operation.Device.emplace();
  // Reserves the size of the previous block's member list, on the guess that consecutive blocks
  // have similar lists.
  if (node == Node::Members) out_->Transaction.Operation.Members.emplace().reserve(membersHint_);
  return true;
}

// Inside a skipped container any scalar is accepted. A scalar is rejected at top level, inside a
// list and for a known member; it is accepted only for an unknown member, where it is ignored.
bool BlockEvents::scalar() {
  if (skip_ > 0) return true;
  if (depth_ == 0) return false;
  const Frame& f = frames_[depth_ - 1];
  // Any other member's value is ignored; a known one has another type.
  return !isList(f.node) && f.slot < 0;
}

bool BlockEvents::null() {
  if (skip_ > 0) return true;
  if (depth_ == 0) return false;
  // A known member's null reads as its empty value (an absent device or
  // list); a list element cannot be null.
  return !isList(frames_[depth_ - 1].node);
}

bool BlockEvents::boolean(bool) { return scalar(); }
bool BlockEvents::number_float(double, const std::string&) { return scalar(); }

// A known member accepts an integer only if its table entry expects one. For example, "position":
// 5 sets Position, but "previous_hash": 5 fails.
bool BlockEvents::number_integer(std::int64_t v) {
  if (skip_ > 0) return true;
  if (depth_ == 0) return false;
  const Frame& f = frames_[depth_ - 1];
  if (isList(f.node)) return false;
  if (f.slot < 0) return true;
  if (membersOf(f.node)[static_cast<std::size_t>(f.slot)].What != Want::Integer) return false;
  *integer(f) = v;
  return true;
}

bool BlockEvents::number_unsigned(std::uint64_t v) {
  // Values above INT64_MAX are treated like other non-integer scalars: 2^63 is ignored under an
  // unknown member and fails under a known one.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return scalar();
  return number_integer(static_cast<std::int64_t>(v));
}

bool BlockEvents::string(std::string& v) {
  if (skip_ > 0) return true;
  if (depth_ == 0) return false;
  const Frame& f = frames_[depth_ - 1];
  // List elements are appended in order. Only strings are accepted in lists, since every other
  // value callback rejects a list frame.
  if (f.node == Node::Members) {
    out_->Transaction.Operation.Members->push_back(std::move(v));
    return true;
  }
  if (f.node == Node::PubKeys) {
    out_->Extras.PublicKeys.push_back(std::move(v));
    return true;
  }
  if (f.slot < 0) return true;
  if (membersOf(f.node)[static_cast<std::size_t>(f.slot)].What != Want::Text) return false;
  *text(f) = std::move(v);
  return true;
}

bool BlockEvents::key(std::string& k) {
  if (skip_ > 0) return true;
  if (depth_ == 0) return false;
  Frame& f = frames_[depth_ - 1];
  // Resetting the slot first makes an unknown key's value be ignored or skipped.
  f.slot = -1;
  const auto members = membersOf(f.node);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].Name != k) continue;
    const auto bit = static_cast<std::uint8_t>(1u << i);
    // A duplicate known member fails the whole parse rather than picking one value.
    if ((f.seen & bit) != 0) return false;  // repeated: the tree keeps the last one
    f.seen |= bit;
    f.slot = static_cast<std::int8_t>(i);
    break;
  }
  return true;
}

bool BlockEvents::start_object(std::size_t) {
  // Only one top-level object is accepted per Start, because done_ blocks a second.
  if (skip_ == 0 && depth_ == 0) return !done_ && out_ != nullptr && push(Node::Block);
  return open(false);
}

bool BlockEvents::start_array(std::size_t) { return open(true); }

bool BlockEvents::open(bool list) {
  // Inside a skipped region each nested container just deepens the skip count.
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  if (depth_ == 0) return false;
  const Frame& f = frames_[depth_ - 1];
  if (isList(f.node)) return false;
  // A container under an unknown member starts a skip, so its whole contents are ignored until the
  // matching end event.
  if (f.slot < 0) {
    skip_ = 1;
    return true;
  }
  const Member& m = membersOf(f.node)[static_cast<std::size_t>(f.slot)];
  // A known member must open the container kind its table names; an object where a list is
  // expected fails.
  if (m.What != (list ? Want::List : Want::Object)) return false;
  return push(m.Child);
}

bool BlockEvents::end_object() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  if (depth_ == 0 || isList(frames_[depth_ - 1].node)) return false;
  // Closing the outermost frame marks the block complete, which BlockListEvents checks through
  // Done().
  if (--depth_ == 0) done_ = true;
  return true;
}

bool BlockEvents::end_array() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  if (depth_ == 0 || !isList(frames_[depth_ - 1].node)) return false;
  // Remembers this block's member count to size the next block's list.
  if (frames_[depth_ - 1].node == Node::Members) membersHint_ = out_->Transaction.Operation.Members->size();
  --depth_;
  return true;
}

namespace {

// A JSON array of blocks, each read by BlockEvents.
class BlockListEvents {
 public:
  explicit BlockListEvents(std::vector<Block>& out) : out_(out) {}

  bool Complete() const { return state_ == State::Done; }

  // A top-level null means no blocks and completes the input. Inside a block, null is handled by
  // BlockEvents.
  bool null() {
    if (state_ == State::InBlock) return block_.null();
    if (state_ != State::Before) return false;
    state_ = State::Done;  // null reads as no blocks
    return true;
  }
  bool boolean(bool v) { return state_ == State::InBlock && block_.boolean(v); }
  bool number_integer(std::int64_t v) { return state_ == State::InBlock && block_.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return state_ == State::InBlock && block_.number_unsigned(v); }
  bool number_float(double v, const std::string& s) { return state_ == State::InBlock && block_.number_float(v, s); }
  bool string(std::string& v) { return state_ == State::InBlock && block_.string(v); }
  // Binary values never appear in JSON text and are always rejected.
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool key(std::string& k) { return state_ == State::InBlock && block_.key(k); }
  bool start_object(std::size_t n) {
    if (state_ == State::InBlock) return block_.start_object(n);
    if (state_ != State::InList) return false;
    // Each object in the array appends a fresh Block and points BlockEvents at it. Reallocating
    // earlier elements does not matter, because only the newest one is written.
    block_.Start(out_.emplace_back());
    state_ = State::InBlock;
    return block_.start_object(n);
  }
  bool end_object() {
    if (state_ != State::InBlock || !block_.end_object()) return false;
    // The list state resumes only once the block's outermost object has closed, not on a nested
    // one.
    if (block_.Done()) state_ = State::InList;
    return true;
  }
  bool start_array(std::size_t n) {
    if (state_ == State::InBlock) return block_.start_array(n);
    // A top-level array is accepted only once, from the initial state; nested arrays are delegated
    // to the current block.
    if (state_ != State::Before) return false;
    state_ = State::InList;
    return true;
  }
  bool end_array() {
    if (state_ == State::InBlock) return block_.end_array();
    if (state_ != State::InList) return false;
    state_ = State::Done;
    return true;
  }
  // Returning false makes the parser stop at the first syntax error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  enum class State { Before, InList, InBlock, Done };
  std::vector<Block>& out_;
  BlockEvents block_;
  State state_ = State::Before;
};

}  // namespace

std::optional<std::vector<Block>> DecodeBlocksDirect(std::string_view json) {
  std::vector<Block> out;
  {
    BlockListEvents events(out);
    // The plain scanner runs first. If it fails or the input is incomplete, the partial blocks are
    // discarded and the full JSON parser reruns with fresh event state.
    if (utils::ScanPlainJsonEvents(json, events) && events.Complete()) return out;
  }
  out.clear();
  BlockListEvents events(out);
  // Returns no value when the full parse also fails or leaves the top-level array unfinished.
  if (!utils::ParseJsonEvents(json, events) || !events.Complete()) return std::nullopt;
  return out;
}

}  // namespace morva::sigchain
