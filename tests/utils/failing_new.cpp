/*
 * Replaces every global operator new and delete with malloc, aligned_alloc and free, so a test can
 * make one chosen allocation fail. FailAllocationAfter sets a thread-local countdown. Each
 * allocation passes through failNow, which counts down and, at zero, fails that allocation and
 * disarms. The throwing forms turn the failure into std::bad_alloc, and the nothrow forms return
 * null.
 */
#include "failing_new.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace morva::testing {
namespace {
// Thread-local, so arming one thread leaves allocations on every other thread alone; -1 means
// disarmed.
thread_local int gAllocationsLeft = -1;

// True when this allocation is the one to fail.
bool failNow() {
  if (gAllocationsLeft < 0) return false;
  if (gAllocationsLeft == 0) {
    // Disarming before reporting makes exactly one allocation fail per arming; with n = 2, the
    // third allocation fails and the fourth succeeds.
    gAllocationsLeft = -1;
    return true;
  }
  --gAllocationsLeft;
  return false;
}

void* allocate(std::size_t size, std::size_t align) {
  if (failNow()) return nullptr;
  // malloc(0) may return null, which would look like a failure, so a zero-byte request asks for
  // one byte.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc takes a size that is a multiple of the alignment, so the size is rounded up: 40
  // bytes at alignment 64 becomes 64.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* allocateOrThrow(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void FailAllocationAfter(int n) { gAllocationsLeft = n; }

}  // namespace morva::testing

using morva::testing::allocate;
using morva::testing::allocateOrThrow;
constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t n) { return allocateOrThrow(n, kPlain); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
// Every delete form frees with free, which serves both malloc and aligned_alloc; the size and
// alignment arguments are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
