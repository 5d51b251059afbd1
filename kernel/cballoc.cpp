// Control-block memory below 4 GB (cballoc.h).
//
// Chunks of CHUNK bytes are mapped with MAP_32BIT (x86-64: the low 2 GB),
// or elsewhere at a hint below 4 GB checked after the call, and carved by a
// bump pointer. Each block has a small header naming its size class; freed
// blocks go on their class's free list and are reused first. Blocks are
// few (one per connection) and small, so 64-byte classes waste little and
// no chunk is ever returned. A request the pool cannot serve (a block above
// MAXBLOCK, or the host refuses low memory) comes from the ordinary heap:
// its handle is then wider, but nothing fails.
#include "kernel/cballoc.h"

#include <sys/mman.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define CB_POISON(p, n) ((void)(p), (void)(n))
#define CB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "kernel/alloc.h"

long Cb_outstanding;

namespace {

constexpr size_t GRAIN = 64;          // bytes per size class step
constexpr size_t MAXBLOCK = 8192;     // largest pooled block, header included
constexpr size_t NCLASS = MAXBLOCK / GRAIN;
constexpr size_t CHUNK = 256 * 1024;  // bytes mapped at a time
constexpr uint32_t HEAP = 0xffffffff; // class of a block from the heap
constexpr uint32_t MAGIC = 0x43424c4b;

// Before every block; 16 bytes keep the block itself 16-byte aligned.
struct alignas(16) header {
    uint32_t cls;
    uint32_t magic;
    header *next; // free list link while free
};
static_assert(sizeof(header) == 16);

header *Free[NCLASS];
char *Bump, *Bump_end;

// A fresh chunk below 4 GB, or null.
char *map_low(void) {
    void *p = MAP_FAILED;
#ifdef MAP_32BIT
    p = mmap(nullptr, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#endif
    if (p == MAP_FAILED) {
        // A hint only: the host may place it anywhere, so check.
        p = mmap(reinterpret_cast<void *>(uintptr_t{0x40000000}), CHUNK, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        if (reinterpret_cast<uintptr_t>(p) + CHUNK > uintptr_t{0xffffffff}) {
            munmap(p, CHUNK);
            return nullptr;
        }
    }
    CB_POISON(p, CHUNK);
    return static_cast<char *>(p);
}

} // namespace

void *cb_alloc(size_t size) {
    const size_t total = size + sizeof(header);
    header *h = nullptr;
    if (total <= MAXBLOCK) {
        const size_t cls = (total + GRAIN - 1) / GRAIN - 1;
        const size_t bytes = (cls + 1) * GRAIN;
        if (Free[cls] != nullptr) {
            h = Free[cls];
            CB_UNPOISON(h, bytes);
            Free[cls] = h->next;
        } else {
            if (Bump == nullptr || static_cast<size_t>(Bump_end - Bump) < bytes) {
                // The tail of the old chunk is lost: at most MAXBLOCK bytes.
                char *c = map_low();
                if (c != nullptr) {
                    Bump = c;
                    Bump_end = c + CHUNK;
                }
            }
            if (Bump != nullptr && static_cast<size_t>(Bump_end - Bump) >= bytes) {
                h = reinterpret_cast<header *>(Bump);
                Bump += bytes;
                CB_UNPOISON(h, bytes);
            }
        }
        if (h != nullptr) {
            h->cls = static_cast<uint32_t>(cls);
            std::memset(h + 1, 0, bytes - sizeof(header));
        }
    }
    if (h == nullptr) {
        h = static_cast<header *>(callocw(1, total));
        h->cls = HEAP;
    }
    h->magic = MAGIC;
    h->next = nullptr;
    Cb_outstanding++;
    return h + 1;
}

void cb_free(void *p) {
    if (p == nullptr)
        return;
    header *h = static_cast<header *>(p) - 1;
    if (h->magic != MAGIC)
        return; // not ours, or freed twice: leave it rather than corrupt a list
    h->magic = 0;
    Cb_outstanding--;
    if (h->cls == HEAP) {
        k_free(h);
        return;
    }
    const size_t bytes = (h->cls + 1) * GRAIN;
    h->next = Free[h->cls];
    Free[h->cls] = h;
    // The header stays readable for the free list; the block does not.
    CB_POISON(h + 1, bytes - sizeof(header));
}
