#pragma once

#include <cstddef>

namespace tolvane::test {

// Counts heap allocations and frees (the malloc family and operator new/delete; under
// AddressSanitizer operator new/delete only) made on the calling thread
// while an instance is alive. Used to prove that real-time code paths never touch the heap.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    std::size_t allocations() const;
    std::size_t frees() const;

private:
    std::size_t startAllocations_;
    std::size_t startFrees_;
    bool wasArmed_;
};

// The most heap bytes held at once by the calling thread while an instance is alive, above what
// it held when the instance was made: a measure of a task's peak memory that no other thread and
// no timing can change. Blocks are counted at their usable size, freed ones too.
class HeapPeak {
public:
    HeapPeak();
    ~HeapPeak();
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    std::size_t bytes() const;

private:
    long long start_;
    long long outerPeak_;
    bool wasTracking_;
};

}  // namespace tolvane::test
