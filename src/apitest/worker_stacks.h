#pragma once
// Stacks for one preparation's worker threads, carved from a single mapping.
// The C library neither caches nor unmaps a stack it did not make: thousands of
// workers ending at once otherwise unmap their stacks one after another under
// the lock every thread start takes, and a thread started meanwhile (a window's
// paint helpers) waits for all of it. The whole mapping goes in one call.
#include <cstddef>

class CWorkerStacks {
  public:
    // Room for count stacks of stackSize bytes, each above a guard page; no room at
    // all (Slots() == 0) when the address space is short.
    CWorkerStacks(size_t count, size_t stackSize);
    // Every thread that ran on one of the stacks must have been joined.
    ~CWorkerStacks();
    CWorkerStacks(const CWorkerStacks&) = delete;
    CWorkerStacks& operator=(const CWorkerStacks&) = delete;

    size_t Slots() const { return m_slots; }
    size_t StackSize() const { return m_stackSize; }
    // The lowest address of slot i's stack, made usable; nullptr when it cannot be.
    void* Take(size_t i);
    // Bytes of all such mappings of the process not given back yet.
    static size_t MappedBytes();

  private:
    // In this order: each is made from the ones before.
    size_t m_guard;
    size_t m_stackSize;
    size_t m_slotSize;
    size_t m_slots = 0;
    void* m_base = nullptr;
};
