// User and group names (minimal form): the sender remembers the name of each
// id it uses the first time it sees it and sends the two id-name lists after a
// non-incremental list (or the name inside the first entry that uses the id);
// the receiving side maps each sender id through the local id of the same name,
// else keeps it. Id 0 is never named. A name longer than 255 bytes cannot
// travel in its one-byte length, so such an id is sent as if it had no name.
// A receiver that is not the super-user marks every group it does not belong
// to, and entries of such a group keep the group their file gets when it is
// made (FLAG_NO_GROUP) instead of failing to change it. Map rules
// ("--usermap", "--groupmap") come with the full id-mapping module.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct file_list;

constexpr int MAX_WIRE_NAME_LEN = 255;

// A group entry whose mapped group this process cannot set (the same bit as
// the entry flag FLAG_NO_GROUP, which map_gid and recv_group_name add).
constexpr uint16_t IDF_NO_GROUP = 0x0400;

// The effective group of the process, recorded at start-up.
extern gid_t my_gid;

// The name as it may travel, or NULL (unknown) when it does not fit the
// one-byte length.
const char* wire_name_or_null(const char* name);
// Sender: the name to send with the id the first time it is seen, or NULL.
const char* remember_uid_name(uint32_t uid);
const char* remember_gid_name(uint32_t gid);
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

// Tests: forgets every id and the process's group set.
void reset_id_lists();
