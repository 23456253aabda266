// Host memory whose end is followed by an inaccessible page, so that a read
// or write one byte past it faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

class GuardedBuffer {
public:
    // len bytes, ending exactly at the guard page.
    explicit GuardedBuffer(size_t len) : len_(len)
    {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        map_len_ = (len + page_ - 1) / page_ * page_ + page_;
        void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        map_ = static_cast<uint8_t *>(m);
        if (mprotect(map_ + map_len_ - page_, page_, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
        data_ = map_ + map_len_ - page_ - len;
    }
    ~GuardedBuffer() { munmap(map_, map_len_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    uint8_t *data() { return data_; }
    size_t size() const { return len_; }

private:
    size_t len_, page_, map_len_;
    uint8_t *map_, *data_;
};
