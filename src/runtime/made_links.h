// Symbolic links made by this run, remembered by identity (device, inode) in
// memory that the processes of the receiving side share across their fork.
//
// With --keep-dirlinks the receiving side follows a symbolic link to a
// directory in a received name only when the link was there before the run.
// A link the run made itself came from the peer's file list, and following it
// would let the peer plant a link and then write through it. The identity of
// a link, unlike its timestamps, cannot come from a coarse or stepped clock or
// from another host's clock, and it survives the renames that move a new link
// into place.
//
// Invariants:
// - Every guarded call that makes a link records it before the link can be
//   reached by its final name (guarded_symlink makes it under a temporary
//   name first; guarded_link records the inode it is about to link), so no
//   process of the run can meet one of its own links unrecorded.
// - Once the shared area is full, every link counts as made by the run, so
//   none is followed.
//
// How to use:
//   1. made_links_create() before the receiving side forks;
//   2. made_links_record() from the calls that make links (the guarded layer);
//   3. link_made_by_run() for the lstat of a link met in a walk.
#pragma once

#include <cstdint>
#include <sys/stat.h>

// Maps the shared area; a second call keeps the first area.
void made_links_create();
// 1 once made_links_create ran in this process or its parent.
int made_links_tracked();
// Remembers one link; a no-op while nothing is tracked.
void made_links_record(uint64_t dev, uint64_t ino);
// 1 when the link with this lstat was made by the run (or the area is full),
// 0 otherwise, and always 0 while nothing is tracked.
int link_made_by_run(const struct stat* link_st);
// The keep_dirlink_hook of the receiving side: 1 when the link may be followed
// (it was not made by the run).
int link_kept_from_before(const struct stat* link_st);
// Tests: unmaps the area and forgets this process's index.
void made_links_free();
