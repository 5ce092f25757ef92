// The contacts store read straight into its contacts from the parser's
// events, with no JSON tree in between: a database of many contacts is
// opened in about the time its files take to read and decrypt, where building
// a tree of the whole store (and destroying it) cost several times more.
// Internal to the storage folder; the store's reader (DecodeStore in
// models_json.hpp) uses it first.
#pragma once

#include <string_view>

#include "sdk/storage/models.hpp"

namespace morva::sdk {

// Reads a contacts store's text into `out` (emptied first) when it keeps to
// plain JSON (utils::ScanPlainJsonEvents) and to the shapes the writer puts
// out, giving exactly what the general reader gives for it. It gives up
// (false) wherever the general reader could fail or read otherwise: a value
// of another type, a member it does not read (whatever its name: one its
// record's codec has and this reader does not, one no codec knows, one that
// matches only in letter case) or one that comes twice, contact ids out of
// order, a block sigchain::BlockEvents does not take, a text with escapes or
// non-ASCII bytes. The caller then reads the text with the general reader,
// whose result, errors included, stands.
bool ScanContactsStore(std::string_view text, sharedContactsMap& out);

}  // namespace morva::sdk
