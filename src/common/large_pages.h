// An allocator for the large arrays of a run: blocks of 4 MiB and more are
// aligned to 2 MiB and advised onto transparent huge pages before they are
// first touched, so that filling a mesh's arrays takes one page fault per
// 2 MiB instead of one per 4 KiB (a 1000 x 1000 run otherwise spends about
// half a second of its set-up in page faults), and the sweeps miss the TLB
// less. Smaller blocks come from the ordinary allocator.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace large_pages {

inline constexpr std::size_t hugePage = std::size_t{2} << 20;
inline constexpr std::size_t threshold = std::size_t{4} << 20;

inline void* allocate(std::size_t bytes) {
  const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
  void* p = std::aligned_alloc(hugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

}  // namespace large_pages

template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < large_pages::threshold) return std::allocator<T>().allocate(n);
    return static_cast<T*>(large_pages::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < large_pages::threshold)
      std::allocator<T>().deallocate(p, n);
    else
      std::free(p);
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }
};
