// Chain blocks read straight from a JSON parser's events, with no JSON tree
// in between: chain pages bring thousands of blocks, each with its member
// lists, and building a tree of them cost more than validating them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/sigchain/sigchain.hpp"

namespace morva::sigchain {

// Reads one block from the events of nlohmann's SAX interface (as
// utils::ParseJsonEvents hands them on). It reads what BlockFromJSON reads
// from the same text and gives up (an event returns false) wherever that
// reader would fail or where reading the events in order could differ from
// it: a value of another type, a repeated member (the tree keeps the last), a
// null where a block or a list element is due. The caller then reads the
// text as a tree, whose result, errors included, stands.
class BlockEvents {
 public:
  // Starts a block read into `out` (emptied first): the next event must
  // open the block's object.
  void Start(Block& out);
  // True once the block's object is closed.
  bool Done() const { return done_; }

  bool null();
  bool boolean(bool);
  bool number_integer(std::int64_t v);
  bool number_unsigned(std::uint64_t v);
  bool number_float(double, const std::string&);
  bool string(std::string& v);
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t);
  bool key(std::string& k);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  // The objects and lists of a block.
  enum class Node : std::uint8_t { Block, Transaction, Signer, Operation, Device, Extras, Signature, Members, PubKeys };

 private:
  struct Frame {
    Node node = Node::Block;
    std::uint8_t seen = 0;  // members met, one bit per known member
    std::int8_t slot = -1;  // the known member whose value comes next; -1 for any other member
  };
  static constexpr std::size_t kMaxFrames = 5;  // block, transaction, operation, device or members list

  bool scalar();  // a value (not a text or an integer) of the current member
  // An object (or with `list`, a list) opening inside the block: the value
  // of a known member of that kind, or skipped whole as another member's.
  bool open(bool list);
  bool push(Node node);
  std::string* text(const Frame& f);
  std::int64_t* integer(const Frame& f);

  Block* out_ = nullptr;
  Frame frames_[kMaxFrames];
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // nesting inside the value of a member no block reader reads
  bool done_ = false;
  // The length of the last members list read, reserved for the next: a
  // group's blocks mostly list the same members (a longer list than the
  // next reserves no more than it took itself).
  std::size_t membersHint_ = 0;
};

// A JSON array of blocks read with BlockEvents (null reads as no blocks, as
// in DecodeBlocks); none when it gave up: DecodeBlocks then gives the result.
std::optional<std::vector<Block>> DecodeBlocksDirect(std::string_view json);

}  // namespace morva::sigchain
