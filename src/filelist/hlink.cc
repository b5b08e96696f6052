#include "filelist/hlink.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "filelist/flist.h"
#include "runtime/exit.h"
#include "runtime/hashtable.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"

static hashtable* dev_tbl;
static ht_node64* last_dev_node;
// Group number -> a malloc'd record: while the group is open, byte 0 is 0
// and bytes 1-4 hold the index of its last member so far (little-endian);
// once its leader is complete, the leader's path (first byte not 0).
static hashtable* prior_hlinks;

file_list* hlink_flist;

void create_hlink_tables()
{
    // The callers ask only where the role and protocol need the tables; the
    // prior-group table is made with the first group that needs it.
    if (!dev_tbl)
        dev_tbl = hashtable_create(16, 1);
    last_dev_node = nullptr;
}

uint32_t* find_dev_ino_node(int64_t dev, int64_t ino)
{
    if (!dev_tbl)
        dev_tbl = hashtable_create(16, 1);
    int64_t dev_key = (int64_t)((uint64_t)dev + 1);
    ht_node64* dn = last_dev_node;
    if (!dn || dn->key != dev_key) {
        dn = (ht_node64*)hashtable_node(dev_tbl, dev_key, 1);
        if (!dn->data) {
            if (DEBUG_GTE(HLINK, 3))
                log_printf(LOGCODE_INFO, "[%s] created hashtable for dev %" PRId64 "\n", role_name(), dev);
            dn->data = hashtable_create(512, 1);
        }
        last_dev_node = dn;
    }
    ht_node64* in = (ht_node64*)hashtable_node((hashtable*)dn->data, ino, 1);
    // The node's data pointer holds the 32-bit value directly.
    return reinterpret_cast<uint32_t*>(&in->data);
}

void free_dev_ino_tables()
{
    if (!dev_tbl)
        return;
    ht_node64* nodes = (ht_node64*)dev_tbl->nodes;
    for (int32_t i = 0; i < dev_tbl->size; i++) {
        if (nodes[i].key && nodes[i].data)
            hashtable_destroy((hashtable*)nodes[i].data);
    }
    hashtable_destroy(dev_tbl);
    dev_tbl = nullptr;
    last_dev_node = nullptr;
}

void free_prior_hlinks()
{
    if (!prior_hlinks)
        return;
    ht_node32* nodes = (ht_node32*)prior_hlinks->nodes;
    for (int32_t i = 0; i < prior_hlinks->size; i++)
        if (nodes[i].key)
            free(nodes[i].data);
    hashtable_destroy(prior_hlinks);
    prior_hlinks = nullptr;
}

void hlink_bad_input(const char* what, int ndx)
{
    log_printf(LOGCODE_ERROR, "invalid hard-link data from the sender: %s (index %d) [%s]\n", what, ndx,
        role_name());
    exit_cleanup(EXIT_PROTOCOL);
}

file_entry* hlink_member(int ndx, file_list** list_out)
{
    file_list* fl = ndx >= 0 ? flist_for_index(ndx, nullptr) : nullptr;
    // flist_for_index also answers for a list's own directory slot
    // (ndx_start - 1), which is no entry of the list.
    if (!fl || ndx < fl->ndx_start || ndx >= fl->ndx_start + fl->used) {
        if (list_out)
            *list_out = nullptr;
        return nullptr;
    }
    file_entry* e = fl->entries[ndx - fl->ndx_start];
    if (!entry_hlink_words(e)) {
        if (list_out)
            *list_out = nullptr;
        return nullptr;
    }
    if (list_out)
        *list_out = fl;
    return e;
}

file_entry* hlink_member_or_exit(int ndx, file_list** list_out, const char* tag)
{
    file_entry* e = hlink_member(ndx, list_out);
    if (!e)
        hlink_bad_input(tag, ndx);
    return e;
}

static char* open_record(int32_t last_ndx)
{
    char* rec = (char*)malloc(5);
    if (!rec)
        exit_out_of_memory("match_gnums");
    rec[0] = 0;
    for (int i = 0; i < 4; i++)
        rec[1 + i] = (char)(((uint32_t)last_ndx >> (8 * i)) & 0xff);
    return rec;
}

static int32_t record_last(const char* rec)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= (uint32_t)(uint8_t)rec[1 + i] << (8 * i);
    return (int32_t)v;
}

void match_gnums(int32_t* positions, int count)
{
    file_list* fl = hlink_flist;
    // (group number, position): read every group number first, because
    // without incremental recursion group_prev overwrites it.
    std::vector<std::pair<int32_t, int32_t>> order((size_t)count);
    for (int i = 0; i < count; i++)
        order[(size_t)i] = { entry_gnum(fl->entries[positions[i]]), positions[i] };
    std::sort(order.begin(), order.end());

    for (size_t from = 0; from < order.size();) {
        int32_t gnum = order[from].first;
        size_t to = from + 1;
        while (to < order.size() && order[to].first == gnum)
            to++;
        file_entry* first = fl->entries[order[from].second];
        int32_t prev = -1;
        ht_node32* node = nullptr;
        if (!inc_recursive) {
            first->flags |= FLAG_HL_FIRST;
        } else {
            if (gnum <= 0)
                hlink_bad_input("group number", gnum);
            if (!prior_hlinks)
                prior_hlinks = hashtable_create(1024, 0);
            node = (ht_node32*)hashtable_node(prior_hlinks, gnum, 1);
            char* rec = (char*)node->data;
            if (!rec) {
                // A new group begins with its leader, which the sender
                // listed in this list.
                if (gnum < fl->ndx_start)
                    hlink_bad_input("a group that began in an earlier list", gnum);
                node->data = open_record(0);
                first->flags |= FLAG_HL_FIRST;
            } else if (rec[0] == 0) {
                prev = record_last(rec);
                file_entry* last = hlink_member(prev, nullptr);
                if (last) {
                    last->flags &= ~FLAG_HL_LAST;
                } else {
                    first->flags |= FLAG_HL_FIRST;
                    prev = -1;
                }
            } else {
                node = nullptr; // complete: members link to the stored path
            }
        }
        for (size_t i = from; i + 1 < to; i++) {
            file_entry* e = fl->entries[order[i].second];
            set_entry_group_prev(e, prev);
            prev = fl->ndx_start + order[i].second;
        }
        file_entry* last = fl->entries[order[to - 1].second];
        if (!inc_recursive && prev == -1) {
            last->flags = (uint16_t)((last->flags & ~(FLAG_HLINKED | FLAG_HL_FIRST)) | FLAG_HL_DONE);
        } else {
            last->flags |= FLAG_HL_LAST;
            set_entry_group_prev(last, prev);
            if (node) {
                int32_t last_ndx = fl->ndx_start + order[to - 1].second;
                free(node->data);
                node->data = open_record(last_ndx);
            }
        }
        from = to;
    }
}

const char* check_prior(file_entry* file, int gnum, int* ndx_out, file_list** list_out)
{
    int32_t ndx = entry_group_prev(file);
    // A walk can pass each member at most once; the bound keeps a chain that
    // is not consistent from looping.
    for (int64_t steps = 0; ndx >= 0 && steps <= (int64_t)INT32_MAX; steps++) {
        file_list* fl;
        file_entry* m = hlink_member(ndx, &fl);
        if (!m)
            break;
        if (!(m->flags & FLAG_HL_SKIPPED)) {
            *ndx_out = ndx;
            *list_out = fl;
            return nullptr;
        }
        ndx = entry_group_prev(m);
        set_entry_group_prev(file, ndx);
    }

    if (inc_recursive && prior_hlinks) {
        ht_node32* node = gnum > 0 ? (ht_node32*)hashtable_node(prior_hlinks, gnum, 0) : nullptr;
        if (!node || !node->data)
            hlink_bad_input("a member of an unknown group", gnum);
        const char* rec = (const char*)node->data;
        if (rec[0]) {
            *ndx_out = -1;
            *list_out = nullptr;
            return rec;
        }
        set_entry_group_prev(file, -1);
    }
    *ndx_out = -1;
    *list_out = nullptr;
    return nullptr;
}

void store_prior_leader(int gnum, const char* path, const char* name)
{
    ht_node32* node = prior_hlinks && gnum > 0 ? (ht_node32*)hashtable_node(prior_hlinks, gnum, 0) : nullptr;
    if (!node) {
        log_printf(LOGCODE_ERROR, "Unable to find a hlink node for %d (%s)\n", gnum, name);
        exit_cleanup(EXIT_DIAGNOSTICS);
    }
    if (!node->data) {
        log_printf(LOGCODE_ERROR, "Hlink node data for %d is NULL (%s)\n", gnum, name);
        exit_cleanup(EXIT_DIAGNOSTICS);
    }
    // A group whose first leader failed may complete a second time through
    // a member that took its place: the newer leader is as good a source.
    char* copy = strdup(path);
    if (!copy)
        exit_out_of_memory("finish_hard_link");
    free(node->data);
    node->data = copy;
}
