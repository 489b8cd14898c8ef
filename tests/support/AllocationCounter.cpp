/*
 * Counts each thread's heap allocations and frees, and the bytes it holds, by replacing the malloc
 * family with wrappers around glibc's __libc_* entry points, or, under the address and thread
 * sanitizers, by counting in operator new and delete instead. All counters are per thread and only
 * move while an AllocationCounter has armed the thread or a HeapPeak has turned tracking on.
 * Operator new and delete always pass through allocate and release, which count only when malloc
 * is not replaced, so each block is counted once. Blocks are charged at malloc_usable_size, and
 * the same size is taken back when they are freed.
 */
#include "tests/support/AllocationCounter.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

// Counting happens at the lowest level that the build allows: in the malloc family when it can
// be replaced (so that libraries allocating with malloc, such as Eigen, are caught too), and in
// operator new/delete under the address and thread sanitizers, which own malloc themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountInMalloc = false;
#else
constexpr bool kCountInMalloc = true;
#endif

namespace {
// Plain thread-locals with constant initialisation: safe to touch from inside the allocator.
thread_local bool armed = false;
thread_local std::size_t allocationCount = 0;
thread_local std::size_t freeCount = 0;

// Bytes held by the thread since tracking began (negative when it frees older blocks), and the
// most it held.
thread_local bool tracking = false;
thread_local long long liveBytes = 0;
thread_local long long peakBytes = 0;

inline void noteAllocation() {
    if (armed) ++allocationCount;
}
inline void noteFree(void* p) {
    if (armed && p != nullptr) ++freeCount;
}
// The usable size can exceed the requested size; measuring the block itself keeps this figure
// equal to what noteReleased later subtracts.
inline void* held(void* p) {
    if (!tracking || p == nullptr) return p;
    liveBytes += static_cast<long long>(malloc_usable_size(p));
    peakBytes = std::max(peakBytes, liveBytes);
    return p;
}
inline void noteReleased(void* p) {
    if (tracking && p != nullptr) liveBytes -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    noteAllocation();
    return held(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size) {
    noteAllocation();
    return held(__libc_calloc(count, size));
}
void* realloc(void* p, std::size_t size) {
    noteAllocation();
    // Counted as a free and a new block: the old one may move or grow in place.
    const long long before = liveBytes;
    // Subtracted before the call, because once realloc has moved the block its old usable size can
    // no longer be read.
    noteReleased(p);
    void* moved = __libc_realloc(p, size);
    if (moved == nullptr && size != 0) liveBytes = before;  // the old block stays
    return held(moved);
}
void free(void* p) {
    noteFree(p);
    // Measured before __libc_free, while the block still exists.
    noteReleased(p);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return held(__libc_memalign(alignment, size));
}
// Forwarded to memalign, so both allocation paths share one count and one size rule.
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return held(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    noteAllocation();
    void* p = held(__libc_memalign(alignment, size));
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace tolvane::test {
// Snapshots the running totals instead of zeroing them, and remembers whether an outer counter had
// armed the thread. Nested counters therefore each report their own span, and the outer counter
// stays armed after an inner one ends.
AllocationCounter::AllocationCounter()
    : startAllocations_(allocationCount), startFrees_(freeCount), wasArmed_(armed) {
    armed = true;
}
AllocationCounter::~AllocationCounter() { armed = wasArmed_; }
std::size_t AllocationCounter::allocations() const { return allocationCount - startAllocations_; }
std::size_t AllocationCounter::frees() const { return freeCount - startFrees_; }

// Resets the peak to the current live bytes so bytes() measures from here, and keeps the outer
// peak for the destructor. Example: outer peak 500, inner starts at 100 and climbs to 300, so
// bytes() gives 200; on exit the peak becomes max(300, 500) = 500.
HeapPeak::HeapPeak() : start_(liveBytes), outerPeak_(peakBytes), wasTracking_(tracking) {
    peakBytes = liveBytes;
    tracking = true;
}
HeapPeak::~HeapPeak() {
    tracking = wasTracking_;
    peakBytes = std::max(peakBytes, outerPeak_);
}
std::size_t HeapPeak::bytes() const { return static_cast<std::size_t>(std::max(0LL, peakBytes - start_)); }
}  // namespace tolvane::test

namespace {
// Size 0 becomes 1 so operator new still returns a distinct block. Alignments up to max_align_t
// are met by malloc; larger ones use posix_memalign. When the malloc family is replaced, both
// calls reach the counting wrappers.
void* allocateUncounted(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

// When malloc counts, counting here as well would record every block twice.
void* allocate(std::size_t size, std::size_t alignment) {
    if (kCountInMalloc) return allocateUncounted(size, alignment);
    noteAllocation();
    return held(allocateUncounted(size, alignment));
}

// Under the sanitizers the free is not counted anywhere else, so it is counted here while the
// block is still readable.
void release(void* p) {
    if (!kCountInMalloc) {
        noteFree(p);
        noteReleased(p);
    }
    std::free(p);
}
}  // namespace

// A null from allocate becomes bad_alloc; the nothrow forms below return the null unchanged.
void* operator new(std::size_t size) {
    if (void* p = allocate(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = allocate(size, static_cast<std::size_t>(align))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = allocate(size, static_cast<std::size_t>(align))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align));
}
// Every form ignores its size and alignment arguments, because every block came from malloc or
// posix_memalign and is released with free.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
