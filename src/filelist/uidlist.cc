#include "filelist/uidlist.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "filelist/stream_seam.h"
#include "runtime/exit.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

namespace {

struct id_entry {
    uint32_t id;
    uint32_t mapped_id;
    std::string name; // empty = unknown
};

// Heap vectors so that no destructor runs at exit.
std::vector<id_entry>* uid_entries;
std::vector<id_entry>* gid_entries;

std::vector<id_entry>& ids(bool users)
{
    std::vector<id_entry>*& v = users ? uid_entries : gid_entries;
    if (!v)
        v = new std::vector<id_entry>;
    return *v;
}

const id_entry* find_id(bool users, uint32_t id)
{
    std::vector<id_entry>& v = ids(users);
    for (size_t i = v.size(); i-- > 0;) {
        if (v[i].id == id)
            return &v[i];
    }
    return nullptr;
}

const char* remember_name(bool users, uint32_t id)
{
    if (id == 0 || find_id(users, id))
        return nullptr;
    id_entry e { id, id, {} };
    // A forcing daemon (numeric_ids < 0) looks up no names.
    if (numeric_ids == 0) {
        if (users) {
            if (struct passwd* pw = getpwuid(id))
                e.name = pw->pw_name;
        } else {
            if (struct group* gr = getgrgid(id))
                e.name = gr->gr_name;
        }
    }
    if (!wire_name_or_null(e.name.c_str()))
        e.name.clear();
    ids(users).push_back(e);
    const std::string& n = ids(users).back().name;
    return n.empty() ? nullptr : n.c_str();
}

uint32_t map_name(bool users, uint32_t id, const char* name)
{
    uint32_t mapped = id;
    if (name && *name && id != 0) {
        if (users) {
            if (struct passwd* pw = getpwnam(name))
                mapped = pw->pw_uid;
        } else {
            if (struct group* gr = getgrnam(name))
                mapped = gr->gr_gid;
        }
    }
    ids(users).push_back({ id, mapped, name ? name : "" });
    return mapped;
}

uint32_t recv_name(int f, bool users, uint32_t id)
{
    unsigned len = read_u8(f);
    char buf[256];
    read_bytes(f, buf, len);
    buf[len] = '\0';
    const char* name = numeric_ids < 0 ? nullptr : buf;
    return map_name(users, id, name);
}

uint32_t map_id(bool users, uint32_t id)
{
    if (const id_entry* e = find_id(users, id))
        return e->mapped_id;
    return map_name(users, id, nullptr);
}

void write_id(int f, uint32_t id)
{
    if (protocol_version >= 30)
        write_varint(f, (int32_t)id);
    else
        write_int32(f, (int32_t)id);
}

uint32_t read_id(int f)
{
    return (uint32_t)(protocol_version >= 30 ? read_varint(f) : read_int32(f));
}

void send_list(int f, bool users)
{
    for (const id_entry& e : ids(users)) {
        if (e.name.empty() || e.id == 0)
            continue;
        write_id(f, e.id);
        write_u8(f, (uint8_t)e.name.size());
        write_bytes(f, e.name.data(), e.name.size());
    }
    write_id(f, 0);
}

} // namespace

const char* wire_name_or_null(const char* name)
{
    return name && *name && strlen(name) <= (size_t)MAX_WIRE_NAME_LEN ? name : nullptr;
}

const char* remember_uid_name(uint32_t uid)
{
    return remember_name(true, uid);
}
const char* remember_gid_name(uint32_t gid)
{
    return remember_name(false, gid);
}
uint32_t recv_user_name(int f, uint32_t uid)
{
    return recv_name(f, true, uid);
}

uint32_t recv_group_name(int f, uint32_t gid, uint16_t*)
{
    return recv_name(f, false, gid);
}

uint32_t map_uid(uint32_t uid)
{
    return map_id(true, uid);
}
uint32_t map_gid(uint32_t gid, uint16_t*)
{
    return map_id(false, gid);
}

void send_id_name_lists(int f)
{
    if (preserve_owner)
        send_list(f, true);
    if (preserve_group)
        send_list(f, false);
}

void recv_id_name_lists(int f, file_list* flist)
{
    if (numeric_ids <= 0) {
        if (preserve_owner) {
            for (uint32_t id; (id = read_id(f)) != 0;)
                recv_user_name(f, id);
        }
        if (preserve_group) {
            for (uint32_t id; (id = read_id(f)) != 0;)
                recv_group_name(f, id, nullptr);
        }
    }
    if (!flist)
        return;
    for (int i = 0; i < flist->used; i++) {
        file_entry* e = flist->entries[i];
        if (!entry_is_active(e))
            continue;
        if (am_root && preserve_owner && (numeric_ids <= 0 || usermap))
            set_entry_uid(e, map_uid(entry_uid(e)));
        if (preserve_group && (!am_root || numeric_ids <= 0 || groupmap))
            set_entry_gid(e, map_gid(entry_gid(e), &e->flags));
    }
}

void reset_id_lists()
{
    if (uid_entries)
        uid_entries->clear();
    if (gid_entries)
        gid_entries->clear();
}
