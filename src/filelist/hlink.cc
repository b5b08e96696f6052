#include "filelist/hlink.h"

#include <cinttypes>

#include "runtime/hashtable.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/output_words.h"

static hashtable* dev_tbl;
static ht_node64* last_dev_node;

void create_hlink_tables()
{
    if (!dev_tbl)
        dev_tbl = hashtable_create(16, 1);
    last_dev_node = nullptr;
}

uint32_t* find_dev_ino_node(int64_t dev, int64_t ino)
{
    if (!dev_tbl)
        create_hlink_tables();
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
