// A list of C records that owns them (the record lists of morva.h): Add takes
// a record over, Get lends it, and the list's release empties it and frees
// every record with the record's own release function. Every list has its own
// lock, so Add and Get may meet on one list.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace morva::c_sdk {

template <class Record, void (*FreeRecord)(Record*)>
class RecordList {
 public:
  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  ~RecordList() {
    for (Record* r : items_) FreeRecord(r);
  }

  void Add(Record* record) {
    std::lock_guard guard(mu_);
    items_.push_back(record);
  }
  // The stored record, still owned by the list; NULL out of range.
  Record* Get(int index) const {
    std::lock_guard guard(mu_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return nullptr;
    return items_[static_cast<std::size_t>(index)];
  }
  int Size() const {
    std::lock_guard guard(mu_);
    return static_cast<int>(items_.size());
  }
  // Empties the list and frees its records, in list order.
  void FreeAll() {
    std::vector<Record*> taken;
    {
      std::lock_guard guard(mu_);
      taken = std::exchange(items_, {});
    }
    for (Record* r : taken) FreeRecord(r);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record*> items_;
};

}  // namespace morva::c_sdk
