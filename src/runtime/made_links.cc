#include "runtime/made_links.h"

#include <atomic>
#include <set>
#include <sys/mman.h>
#include <utility>
#include <vector>

#include "runtime/exit.h"
#include "runtime/log.h"

namespace {

// An append-only log of identities: a writer reserves a slot, fills it and
// then marks it ready. Two processes write (generator and receiver), so a
// reader may find a reserved slot not yet ready; that slot belongs to a link
// that is not yet reachable by its name and is looked at again next time.
struct link_slot {
    uint64_t dev;
    uint64_t ino;
    uint64_t ready;
};
struct link_area {
    uint64_t reserved; // slots handed out, may run past the capacity
    uint64_t full; // a record did not fit
    link_slot slots[1];
};

// MAP_NORESERVE: only the pages that hold records are ever backed by memory.
constexpr uint64_t CAPACITY = (uint64_t)1 << 22;
constexpr size_t AREA_BYTES = sizeof(link_area) + (CAPACITY - 1) * sizeof(link_slot);

link_area* area;

// This process's index of the log: what it has read so far.
using link_id = std::pair<uint64_t, uint64_t>;
std::set<link_id>* known;
std::vector<uint64_t>* unready;
uint64_t indexed;

uint64_t load(uint64_t& word)
{
    return std::atomic_ref<uint64_t>(word).load(std::memory_order_acquire);
}

void take_slot(uint64_t i, std::vector<uint64_t>* later)
{
    link_slot& s = area->slots[i];
    if (load(s.ready))
        known->insert(link_id(s.dev, s.ino));
    else
        later->push_back(i);
}

void catch_up()
{
    if (!known) {
        known = new std::set<link_id>;
        unready = new std::vector<uint64_t>;
    }
    std::vector<uint64_t> still;
    for (uint64_t i : *unready)
        take_slot(i, &still);
    unready->swap(still);
    uint64_t end = load(area->reserved);
    if (end > CAPACITY)
        end = CAPACITY;
    for (; indexed < end; indexed++)
        take_slot(indexed, unready);
}

} // namespace

void made_links_create()
{
    if (area)
        return;
    void* p = mmap(
        nullptr, AREA_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        exit_out_of_memory("made_links_create");
    area = (link_area*)p;
}

int made_links_tracked()
{
    return area != nullptr;
}

void made_links_record(uint64_t dev, uint64_t ino)
{
    if (!area)
        return;
    uint64_t i = std::atomic_ref<uint64_t>(area->reserved).fetch_add(1, std::memory_order_acq_rel);
    if (i >= CAPACITY) {
        if (!std::atomic_ref<uint64_t>(area->full).exchange(1, std::memory_order_acq_rel))
            log_printf(LOGCODE_WARNING,
                "WARNING: too many new links to track; no directory link is followed from now on\n");
        return;
    }
    link_slot& s = area->slots[i];
    s.dev = dev;
    s.ino = ino;
    std::atomic_ref<uint64_t>(s.ready).store(1, std::memory_order_release);
}

int link_made_by_run(const struct stat* link_st)
{
    if (!area)
        return 0;
    if (load(area->full))
        return 1;
    catch_up();
    return known->count(link_id((uint64_t)link_st->st_dev, (uint64_t)link_st->st_ino)) ? 1 : 0;
}

int link_kept_from_before(const struct stat* link_st)
{
    return !link_made_by_run(link_st);
}

void made_links_free()
{
    if (area)
        munmap(area, AREA_BYTES);
    area = nullptr;
    delete known;
    delete unready;
    known = nullptr;
    unready = nullptr;
    indexed = 0;
}
