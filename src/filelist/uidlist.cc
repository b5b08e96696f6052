#include "filelist/uidlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "filelist/flist.h"
#include "filelist/stream_seam.h"
#include "filter/wildcard.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"

namespace {

// The ids seen (sender) or received (receiving side) of one kind, newest at
// the head, with an index of the newest entry of each id and the entry found
// last (consecutive entries usually share owner and group).
struct id_list {
    id_name_entry* head = nullptr;
    std::unordered_map<uint32_t, id_name_entry*> by_id;
    id_name_entry* last = nullptr;
};

// Heap objects so that no destructor runs at exit.
id_list* uid_list;
id_list* gid_list;
// The parsed map rules, first written at the head.
id_name_entry* uid_rules;
id_name_entry* gid_rules;
bool map_rules_parsed;

id_list& list_of(bool users)
{
    id_list*& l = users ? uid_list : gid_list;
    if (!l)
        l = new id_list;
    return *l;
}

id_name_entry*& rules_of(bool users)
{
    return users ? uid_rules : gid_rules;
}

char* copy_name(const char* name)
{
    if (!name)
        return nullptr;
    char* copy = strdup(name);
    if (!copy)
        exit_out_of_memory("add_to_list");
    return copy;
}

// Pushes a new entry (which takes a copy of the name) at the head of a chain.
id_name_entry* add_to_list(
    id_name_entry** head, uint32_t id, const char* name, uint32_t max_id, uint32_t mapped_id, uint16_t flags)
{
    id_name_entry* e = new (std::nothrow) id_name_entry;
    if (!e)
        exit_out_of_memory("add_to_list");
    *e = { *head, copy_name(name), max_id, id, mapped_id, flags };
    *head = e;
    return e;
}

id_name_entry* add_to_ids(id_list& l, uint32_t id, const char* name, uint32_t mapped_id, uint16_t flags)
{
    id_name_entry* e = add_to_list(&l.head, id, name, 0, mapped_id, flags);
    l.by_id[id] = e;
    return e;
}

id_name_entry* find_id(id_list& l, uint32_t id)
{
    if (l.last && l.last->id == id)
        return l.last;
    auto it = l.by_id.find(id);
    return it == l.by_id.end() ? nullptr : it->second;
}

void free_chain(id_name_entry*& head)
{
    while (id_name_entry* e = head) {
        head = e->next;
        free(e->name);
        delete e;
    }
}

// One reentrant look-up in the system's user or group database, its buffer
// grown while the entry does not fit.
template <class Record, class Call> bool database_lookup(Record& rec, std::vector<char>& buf, Call call)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(hint > 0 ? (size_t)hint : 1024);
    for (;;) {
        Record* result = nullptr;
        int err = call(&rec, buf.data(), buf.size(), &result);
        if (err == ERANGE && buf.size() < ((size_t)1 << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return err == 0 && result;
    }
}

bool all_digits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

// The name of an id as a heap copy, or NULL: the database look-up `call`
// fills a record, whose name `name_of` takes.
template <class Record, class Call, class NameOf> char* id_to_name(Call call, NameOf name_of)
{
    Record rec;
    std::vector<char> buf;
    return database_lookup(rec, buf, call) ? copy_name(name_of(rec)) : nullptr;
}

// The id of a name: with numbers allowed an all-digit name is the id itself;
// otherwise the database look-up `call` fills `rec`, whose id `id_of` takes.
template <class Record, class Call, class IdOf>
int name_to_id(const char* name, uint32_t* out, bool numbers_ok, Call call, IdOf id_of)
{
    if (!name || !*name)
        return 0;
    if (numbers_ok && all_digits(name)) {
        *out = parse_id_number(name);
        return 1;
    }
    Record rec;
    std::vector<char> buf;
    if (!database_lookup(rec, buf, call))
        return 0;
    *out = id_of(rec);
    return 1;
}

const char* remember_name(bool users, uint32_t id)
{
    id_list& l = list_of(users);
    if (id == 0 || find_id(l, id))
        return nullptr;
    // A forcing daemon (numeric_ids < 0) looks up no names.
    char* name = numeric_ids == 0 ? (users ? user_name_of_uid(id) : group_name_of_gid(id)) : nullptr;
    id_name_entry* e = add_to_ids(l, id, wire_name_or_null(name), 0, 0);
    free(name);
    return e->name;
}

// The group set of the process, sorted, fetched on the first question, and
// the last answer given.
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
    if (std::find(g.gids.begin(), g.gids.end(), my_gid) == g.gids.end())
        g.gids.push_back(my_gid);
    g.fetched = true;
    if (DEBUG_GTE(OWN, 2)) {
        std::string line = "process has " + std::to_string(g.gids.size()) + " gid"
            + (g.gids.size() == 1 ? "" : "s") + ": ";
        for (gid_t id : g.gids)
            line += " " + std::to_string((int)id);
        log_printf(LOGCODE_INFO, "%s\n", line.c_str());
    }
    std::sort(g.gids.begin(), g.gids.end());
}

bool rule_matches(const id_name_entry& r, uint32_t id, const char* name)
{
    if (r.flags & IDF_WILDCARD)
        return wildcard_match(r.name, name);
    if (r.flags & IDF_NAME)
        return strcmp(r.name, name) == 0;
    if (r.max_id)
        return r.id <= id && id <= r.max_id;
    return r.id == id;
}

uint32_t note_no_group(const id_name_entry& e, uint16_t* flags)
{
    if (flags && e.flags & IDF_NO_GROUP)
        *flags |= FLAG_NO_GROUP;
    return e.mapped_id;
}

// A received name is used only when it is printable text: a name with a
// control byte (a NUL among them) is no name this side could know.
bool usable_received_name(const char* buf, unsigned len)
{
    if (len == 0)
        return false;
    for (unsigned i = 0; i < len; i++) {
        unsigned char c = (unsigned char)buf[i];
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

uint32_t recv_name(int f, bool users, uint32_t id, uint16_t* flags)
{
    unsigned len = read_u8(f);
    char buf[MAX_WIRE_NAME_LEN + 1];
    read_bytes(f, buf, len);
    buf[len] = '\0';
    // A forcing daemon drops every name it reads.
    const char* name = numeric_ids >= 0 && usable_received_name(buf, len) ? buf : nullptr;
    return note_no_group(*map_received_id(users, id, name), flags);
}

uint32_t map_id(bool users, uint32_t id, uint16_t* flags)
{
    id_list& l = list_of(users);
    const id_name_entry* e = find_id(l, id);
    if (!e)
        e = map_received_id(users, id, nullptr);
    l.last = const_cast<id_name_entry*>(e);
    return note_no_group(*e, flags);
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

// Reads one list of id names; a sender names only ids of the entries it
// listed, so a list longer than the file list is refused.
void recv_name_list(int f, bool users, const file_list* flist)
{
    int64_t count = 0;
    for (uint32_t id; (id = read_id(f)) != 0;) {
        if (flist && ++count > flist->used) {
            log_printf(LOGCODE_ERROR, "more %s names than files from sender (%d files) [%s]\n",
                users ? "user" : "group", flist->used, role_name());
            exit_cleanup(EXIT_PROTOCOL_STREAM);
        }
        recv_name(f, users, id, nullptr);
    }
}

// Newest first: the list is sent from the id seen last back to the first.
void send_list(int f, bool users)
{
    for (const id_name_entry* e = list_of(users).head; e; e = e->next) {
        if (!e->name || e->id == 0)
            continue;
        size_t len = strlen(e->name);
        write_id(f, e->id);
        write_u8(f, (uint8_t)len);
        write_bytes(f, e->name, len);
    }
    write_id(f, 0);
}

[[noreturn]] void map_syntax_error(const char* format, bool users, const std::string& item)
{
    log_printf(LOGCODE_ERROR, format, users ? "user" : "group", item.c_str());
    exit_cleanup(EXIT_USAGE);
}

// One "source:target" item of a map option, pushed at the head of the rules.
void parse_map_item(const std::string& item, bool users)
{
    size_t colon = item.find(':');
    if (colon == std::string::npos)
        map_syntax_error("No colon found in --%smap: %s\n", users, item);
    if (colon + 1 == item.size())
        map_syntax_error("No name found after colon --%smap: %s\n", users, item);
    std::string source = item.substr(0, colon), target = item.substr(colon + 1);

    uint32_t id = 0, max_id = 0;
    uint16_t flags = 0;
    const char* name = nullptr;
    if (!source.empty() && source[0] >= '0' && source[0] <= '9') {
        size_t dash = source.find('-');
        bool ok = source.find_first_not_of("0123456789-") == std::string::npos;
        if (dash != std::string::npos)
            ok = ok && dash + 1 < source.size() && source.find('-', dash + 1) == std::string::npos;
        if (!ok)
            map_syntax_error("Invalid number in --%smap: %s\n", users, item);
        id = parse_id_number(source.substr(0, dash).c_str());
        if (dash != std::string::npos)
            max_id = parse_id_number(source.substr(dash + 1).c_str());
    } else {
        name = source.c_str();
        flags = source.find_first_of("*[?") != std::string::npos ? IDF_WILDCARD : IDF_NAME;
    }

    uint32_t mapped = 0;
    int known = users ? user_name_to_uid(target.c_str(), &mapped, true)
                      : group_name_to_gid(target.c_str(), &mapped, true);
    if (!known) {
        log_printf(LOGCODE_ERROR,
            users ? "Unknown --usermap name on receiver: %s\n" : "Unknown --groupmap name on receiver: %s\n",
            target.c_str());
        return;
    }
    add_to_list(&rules_of(users), id, name, max_id, mapped, flags);
}

} // namespace

const char* wire_name_or_null(const char* name)
{
    return name && *name && strlen(name) <= (size_t)MAX_WIRE_NAME_LEN ? name : nullptr;
}

uint32_t parse_id_number(const char* text)
{
    uint64_t value = 0;
    bool ok = all_digits(text);
    for (const char* s = text; ok && *s; s++) {
        value = value * 10 + (uint64_t)(*s - '0');
        ok = value <= UINT32_MAX;
    }
    if (!ok) {
        log_printf(LOGCODE_ERROR, "Invalid ID number: %s\n", text);
        exit_cleanup(EXIT_USAGE);
    }
    return (uint32_t)value;
}

char* user_name_of_uid(uint32_t uid)
{
    return id_to_name<struct passwd>([uid](struct passwd* p, char* b, size_t n,
                                         struct passwd** r) { return getpwuid_r((uid_t)uid, p, b, n, r); },
        [](const struct passwd& p) { return p.pw_name; });
}

char* group_name_of_gid(uint32_t gid)
{
    return id_to_name<struct group>([gid](struct group* g, char* b, size_t n,
                                        struct group** r) { return getgrgid_r((gid_t)gid, g, b, n, r); },
        [](const struct group& g) { return g.gr_name; });
}

int user_name_to_uid(const char* name, uint32_t* out, bool numbers_ok)
{
    return name_to_id<struct passwd>(
        name, out, numbers_ok,
        [name](
            struct passwd* p, char* b, size_t n, struct passwd** r) { return getpwnam_r(name, p, b, n, r); },
        [](const struct passwd& p) { return (uint32_t)p.pw_uid; });
}

int group_name_to_gid(const char* name, uint32_t* out, bool numbers_ok)
{
    return name_to_id<struct group>(
        name, out, numbers_ok,
        [name](struct group* g, char* b, size_t n, struct group** r) { return getgrnam_r(name, g, b, n, r); },
        [](const struct group& g) { return (uint32_t)g.gr_gid; });
}

const char* remember_uid_name(uint32_t uid)
{
    return remember_name(true, uid);
}
const char* remember_gid_name(uint32_t gid)
{
    return remember_name(false, gid);
}

void parse_id_map_option(const char* text, bool users)
{
    // Items are taken from the last to the first, so that pushing each at
    // the head leaves the rules in the order written.
    std::vector<std::string> items;
    for (const char* p = text;;) {
        const char* comma = strchr(p, ',');
        items.emplace_back(p, comma ? (size_t)(comma - p) : strlen(p));
        if (!comma)
            break;
        p = comma + 1;
    }
    for (size_t i = items.size(); i-- > 0;)
        parse_map_item(items[i], users);

    // Id 0 is never sent with a name: it gets its entry here, under the local
    // name of id 0, so that rules by name can apply to it too.
    char* zero_name = numeric_ids ? nullptr : users ? user_name_of_uid(0) : group_name_of_gid(0);
    map_received_id(users, 0, zero_name);
    free(zero_name);
}

void parse_id_map_rules()
{
    if (map_rules_parsed)
        return;
    map_rules_parsed = true;
    if (usermap)
        parse_id_map_option(usermap, true);
    if (groupmap)
        parse_id_map_option(groupmap, false);
}

const id_name_entry* map_received_id(bool users, uint32_t id, const char* name)
{
    const char* match_name = name ? name : "";
    const id_name_entry* rule = rules_of(users);
    while (rule && !rule_matches(*rule, id, match_name))
        rule = rule->next;

    uint32_t mapped = id;
    if (rule) {
        mapped = rule->mapped_id;
    } else if (*match_name && id != 0) {
        uint32_t local;
        int known = users ? user_name_to_uid(match_name, &local, false)
                          : group_name_to_gid(match_name, &local, false);
        if (known)
            mapped = local;
    }
    // A receiver that is not the super-user can only give a file one of its
    // own groups: any other keeps the group the file got when it was made.
    uint16_t flags = !users && !am_root && !is_in_group((gid_t)mapped) ? IDF_NO_GROUP : 0;
    // A name received again for a known id replaces what the id maps to in
    // its one entry, so that a peer cannot grow the list without end with
    // one id.
    id_list& l = list_of(users);
    id_name_entry* e = find_id(l, id);
    if (e) {
        free(e->name);
        e->name = copy_name(name);
        e->mapped_id = mapped;
        e->flags = flags;
    } else
        e = add_to_ids(l, id, name, mapped, flags);
    if (DEBUG_GTE(OWN, 2))
        log_printf(LOGCODE_INFO, "%sid %u(%s) maps to %u\n", users ? "u" : "g", id, name, mapped);
    return e;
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
    g.have_last = true;
    g.last_gid = gid;
    g.last_answer = std::binary_search(g.gids.begin(), g.gids.end(), gid);
    return g.last_answer;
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
        if (preserve_owner)
            recv_name_list(f, true, flist);
        if (preserve_group)
            recv_name_list(f, false, flist);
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

const char* list_user_groups(uid_t uid, gid_t* gids, int* count)
{
    struct passwd pw;
    std::vector<char> buf;
    if (!database_lookup(pw, buf, [uid](struct passwd* p, char* b, size_t n, struct passwd** r) {
            return getpwuid_r(uid, p, b, n, r);
        }))
        return "getpwuid failed";
    if (getgrouplist(pw.pw_name, pw.pw_gid, gids, count) < 0)
        return "getgrouplist failed";
    // The primary group goes first.
    if (*count > 0 && gids[0] != pw.pw_gid) {
        for (int i = 1; i < *count; i++) {
            if (gids[i] == pw.pw_gid) {
                std::swap(gids[0], gids[i]);
                break;
            }
        }
    }
    return nullptr;
}

void reset_id_lists()
{
    delete groups;
    groups = nullptr;
    for (id_list* l : { uid_list, gid_list }) {
        if (l) {
            free_chain(l->head);
            l->by_id.clear();
            l->last = nullptr;
        }
    }
    free_chain(uid_rules);
    free_chain(gid_rules);
    map_rules_parsed = false;
}
