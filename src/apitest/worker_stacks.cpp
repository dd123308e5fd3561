#include "apitest/worker_stacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {
std::atomic<size_t> g_mapped{0};

size_t RoundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

size_t PageSize() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}
}  // namespace

CWorkerStacks::CWorkerStacks(size_t count, size_t stackSize)
    : m_guard(PageSize()), m_stackSize(RoundUp(stackSize, m_guard)), m_slotSize(m_guard + m_stackSize) {
    if (count == 0 || count > SIZE_MAX / m_slotSize) return;
    // Nothing is usable until taken: an untaken slot and every guard page stay inaccessible.
    void* at =
        mmap(nullptr, count * m_slotSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    m_base = at;
    m_slots = count;
    g_mapped += count * m_slotSize;
}

CWorkerStacks::~CWorkerStacks() {
    if (m_base == nullptr) return;
    munmap(m_base, m_slots * m_slotSize);
    g_mapped -= m_slots * m_slotSize;
}

size_t CWorkerStacks::MappedBytes() {
    return g_mapped;
}

void* CWorkerStacks::Take(size_t i) {
    if (i >= m_slots) return nullptr;
    // Stacks grow down: the guard page lies below each one.
    char* stack = static_cast<char*>(m_base) + i * m_slotSize + m_guard;
    if (mprotect(stack, m_stackSize, PROT_READ | PROT_WRITE) != 0) return nullptr;
    return stack;
}
