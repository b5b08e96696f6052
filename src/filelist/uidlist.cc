#include "filelist/uidlist.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "filelist/flist.h"
#include "filelist/stream_seam.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"

namespace {

struct id_entry {
    uint32_t id;
    uint32_t mapped_id;
    std::string name; // empty = unknown
    uint16_t flags; // IDF_NO_GROUP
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
    id_entry e { id, id, {}, 0 };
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

// The group set of the process, fetched on the first question, and the last
// answer given.
struct group_set {
    bool fetched = false;
    std::vector<gid_t> gids;
    bool have_last = false;
    gid_t last_gid = 0;
    bool last_answer = false;
};
group_set* groups;

void fetch_group_set(group_set& g)
{
    int n = getgroups(0, nullptr);
    if (n < 0)
        n = 0;
    g.gids.assign((size_t)n + 1, 0);
    n = getgroups(n, g.gids.data());
    g.gids.resize(n < 0 ? 0 : (size_t)n);
    bool has_own = false;
    for (gid_t id : g.gids)
        has_own |= id == my_gid;
    if (!has_own)
        g.gids.push_back(my_gid);
    g.fetched = true;
    if (DEBUG_GTE(OWN, 2)) {
        std::string line = "process has " + std::to_string(g.gids.size()) + " gid" + (g.gids.size() == 1 ? "" : "s") + ": ";
        for (gid_t id : g.gids)
            line += " " + std::to_string((int)id);
        log_printf(LOGCODE_INFO, "%s\n", line.c_str());
    }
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
    // A receiver that is not the super-user can only give a file one of its
    // own groups: any other keeps the group the file got when it was made.
    uint16_t flags = !users && !am_root && !is_in_group(mapped) ? IDF_NO_GROUP : 0;
    ids(users).push_back({ id, mapped, name ? name : "", flags });
    return mapped;
}

uint32_t note_no_group(const id_entry& e, uint16_t* flags)
{
    if (flags && e.flags & IDF_NO_GROUP)
        *flags |= FLAG_NO_GROUP;
    return e.mapped_id;
}

uint32_t recv_name(int f, bool users, uint32_t id, uint16_t* flags)
{
    unsigned len = read_u8(f);
    char buf[256];
    read_bytes(f, buf, len);
    buf[len] = '\0';
    const char* name = numeric_ids < 0 ? nullptr : buf;
    map_name(users, id, name);
    return note_no_group(ids(users).back(), flags);
}

uint32_t map_id(bool users, uint32_t id, uint16_t* flags)
{
    if (const id_entry* e = find_id(users, id))
        return note_no_group(*e, flags);
    map_name(users, id, nullptr);
    return note_no_group(ids(users).back(), flags);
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

// Newest first: the list is sent from the id seen last back to the first.
void send_list(int f, bool users)
{
    const std::vector<id_entry>& v = ids(users);
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        const id_entry& e = *it;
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
    return recv_name(f, true, uid, nullptr);
}

uint32_t recv_group_name(int f, uint32_t gid, uint16_t* flags)
{
    return recv_name(f, false, gid, flags);
}

uint32_t map_uid(uint32_t uid)
{
    return map_id(true, uid, nullptr);
}
uint32_t map_gid(uint32_t gid, uint16_t* flags)
{
    return map_id(false, gid, flags);
}

int is_in_group(gid_t gid)
{
    if (!groups)
        groups = new group_set;
    group_set& g = *groups;
    if (g.have_last && g.last_gid == gid)
        return g.last_answer;
    if (!g.fetched)
        fetch_group_set(g);
    bool found = false;
    for (gid_t id : g.gids)
        found |= id == gid;
    g.have_last = true;
    g.last_gid = gid;
    g.last_answer = found;
    return found;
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
    delete groups;
    groups = nullptr;
    if (uid_entries)
        uid_entries->clear();
    if (gid_entries)
        gid_entries->clear();
}
