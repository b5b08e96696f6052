// The generator's side of hard-link groups: a member that is not its group's
// leader is linked to the leader once the leader is complete, or waits in the
// leader's chain while the leader's data is on its way.
#pragma once

#include <cstdint>

struct file_entry;
struct stat_holder;
struct file_list;

// The check for a member that is not flagged first in its group: 0 treat it
// as an ordinary file (it takes the leader's role), 1 handled (linked now, or
// waiting for its leader), -1 failed (reported; the entry is left as it is).
int hard_link_check(
    file_entry* file, int ndx, char* fname, int statret, stat_holder* sxp, int itemizing, int code);
// Links one member to its leader's path; 0 done, -1 failed (reported).
int link_to_leader(file_entry* file, int ndx, const char* fname, int statret, stat_holder* sxp,
    const char* leader_path, const struct stat* leader_st, const char* leader_name, int itemizing, int code);
// The leader at fin_ndx is complete (created, up to date or transferred):
// links every member waiting for it. sxp is the leader's stat or null;
// alt_dest the alternate basis directory it was found in, or -1.
void finish_hard_link(file_entry* file, const char* fname, int fin_ndx, stat_holder* sxp, int itemizing,
    int code, int alt_dest);
// Marks file skipped. Returns the index of the member that must now be
// generated in its place (and makes *flist_slot its list), or -1: the first
// member waiting for a leader whose data did not come, or the member before
// a skipped last member that is neither linked nor on its way.
int mark_hlink_skipped(file_entry* file, file_list** flist_slot);
// Makes new_path a hard link to existing_path; 1 on success (file, when not
// null, is flagged linked). A failure is a transfer error, or with quiet an
// info line at info NAME 1 only; 0.
int make_hard_link(file_entry* file, const char* existing_path, const char* new_path, int quiet);

// Hard-linked files requested in the redo phase whose outcome has not come
// back: their group's waiting members are linked, and item lines for them
// sent, only while the sender still reads. From protocol 30 the generator
// ends the redo phase only once these are settled; below 30 (where a sender
// cannot report a file it failed to send) it keeps the delayed-update phase
// open until the receiver has confirmed the redo phase instead.
void note_late_hlink_request(int ndx);
void settle_late_hlink_request(int ndx);
bool late_hlink_requests_open();

// At the end of the run: reports each hard-linked member still held that was
// neither made nor skipped (its group's data never came, as when a sender
// below protocol 30 could not send it), so that no name goes missing without
// an error.
void report_unmade_hard_links();
