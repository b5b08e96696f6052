// User and group names and the mapping of a sender's ids to local ones.
//
// The sender remembers the name of each id it uses the first time it sees it
// and sends it: after a non-incremental list as two id-name lists, or inside
// the first entry that uses the id. Id 0 is never named. A name longer than
// 255 bytes cannot travel in its one-byte length, so such an id is sent as if
// it had no name.
//
// The receiving side maps each sender id once: through the first "--usermap"
// / "--groupmap" rule that matches, else through the local id of the same
// name, else it keeps the id. Each mapped id is kept in a list indexed by id,
// so a list of many distinct owners costs one look-up per entry. A received
// name with control bytes is treated as unknown. A receiver that is not the
// super-user marks every group it does not belong to, and entries of such a
// group keep the group their file gets when it is made (FLAG_NO_GROUP)
// instead of failing to change it.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_list;

constexpr int MAX_WIRE_NAME_LEN = 255;

// Rule flags: the rule's name is a wildcard pattern / is matched exactly.
constexpr uint16_t IDF_WILDCARD = 0x0001;
constexpr uint16_t IDF_NAME = 0x0002;
// A group entry whose mapped group this process cannot set (the same bit as
// the entry flag FLAG_NO_GROUP, which map_gid and recv_group_name add).
constexpr uint16_t IDF_NO_GROUP = 0x0400;

// One id with its name and the local id it maps to, or one map rule.
struct id_name_entry {
    id_name_entry* next;
    char* name; // the user or group name, or NULL when unknown
    uint32_t max_id; // in a range rule the last id of the range, else 0
    uint32_t id; // the sender's id; in a rule its (first) id, 0 for a name rule
    uint32_t mapped_id;
    uint16_t flags; // IDF_*
};

// The effective group of the process, recorded at start-up.
extern gid_t my_gid;

// The name as it may travel, or NULL (unknown) when it does not fit the
// one-byte length.
const char* wire_name_or_null(const char* name);

// The id written in text: digits only, at most 32 bits; anything else ends
// the run with "Invalid ID number".
uint32_t parse_id_number(const char* text);
// The name from the system database as a new heap copy, or NULL.
char* user_name_of_uid(uint32_t uid);
char* group_name_of_gid(uint32_t gid);
// 1 with the id in *out when the name is known (with numbers_ok an all-digit
// name is the id itself), else 0; a NULL or empty name gives 0.
int user_name_to_uid(const char* name, uint32_t* out, bool numbers_ok);
int group_name_to_gid(const char* name, uint32_t* out, bool numbers_ok);

// Sender: the name to send with the id the first time it is seen, or NULL.
const char* remember_uid_name(uint32_t uid);
const char* remember_gid_name(uint32_t gid);

// Parses "--usermap" (users) or "--groupmap" text into the rules, in the
// order written. Bad syntax ends the run (exit code 1); a target unknown here
// only drops its item.
void parse_id_map_option(const char* text, bool users);
// Parses the map options of the run, once, before the first list is read.
void parse_id_map_rules();
// Adds and returns the entry that maps a sender id (with its name or NULL).
const id_name_entry* map_received_id(bool users, uint32_t id, const char* name);

// Receiver: read one name (length byte and bytes) and return the local id.
uint32_t recv_user_name(int f, uint32_t uid);
uint32_t recv_group_name(int f, uint32_t gid, uint16_t* flags);
uint32_t map_uid(uint32_t uid);
uint32_t map_gid(uint32_t gid, uint16_t* flags);
// Whether the process belongs to the group (its effective group or one of its
// supplementary groups).
int is_in_group(gid_t gid);
void send_id_name_lists(int f);
void recv_id_name_lists(int f, file_list* flist);

// All groups of a user, its primary group first, into gids (room for *count,
// which becomes the number found). NULL on success, else what failed.
const char* list_user_groups(uid_t uid, gid_t* gids, int* count);

// Tests: forgets every id, every rule and the process's group set.
void reset_id_lists();
