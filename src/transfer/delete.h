// Deleting one destination item: what stands in the way of a new item of
// another type (make-way deletions), and the items --delete removes.
//
// A make-way deletion is never limited by --max-delete, never logged and
// never counted. Other deletions are logged (log_deletion) and counted in
// stats.deleted: every one in total, all but regular files also in their
// own member. A directory's contents are read through the filter rules
// (perishable rules passed over): an excluded entry, or a directory on another
// file system, keeps its directory. They are removed only with DEL_RECURSIVE;
// the generator passes it for a make-way deletion only with --delete or
// --force. Every removal goes through the guarded layer, so a confined run
// never deletes through a link swapped into the path.
#pragma once

#include <cstdint>
#include <sys/types.h>

enum : uint16_t {
    DEL_MAKE_WRITABLE = 0x1, // chmod u+w before deleting
    DEL_RECURSIVE = 0x2, // a non-empty directory's contents may go
    DEL_KNOWN_EMPTY = 0x4, // the contents were handled; do not read it
    DEL_MAKE_WAY_FILE = 0x8,
    DEL_MAKE_WAY_DIR = 0x10,
    DEL_MAKE_WAY_SYMLINK = 0x20,
    DEL_MAKE_WAY_DEVICE = 0x40,
    DEL_MAKE_WAY_SPECIAL = 0x80,
    DEL_MAKE_WAY_BACKUP = 0x100, // with one of the five above: for a backup
};
constexpr uint16_t DEL_MAKE_WAY_MASK = 0xF8;

enum delete_result {
    DEL_RESULT_DONE = 0, // deleted, or already gone
    DEL_RESULT_FAILED = 1,
    DEL_RESULT_AT_LIMIT = 2, // refused by --max-delete
    DEL_RESULT_NOT_EMPTY = 3,
};

extern int64_t deletions_skipped; // refused by the --max-delete limit

// Deletes one item. path is a MAXPATHLEN buffer: a directory's children are
// appended to it while they are deleted.
int delete_item(char* path, mode_t mode, uint16_t flags);
// Deletes a directory's contents: DEL_RESULT_DONE or DEL_RESULT_NOT_EMPTY.
int delete_dir_contents(char* path, uint16_t flags);
// The make-way bit for a file type; an unknown type ends the run (exit 4).
uint16_t del_reason_for_mode(mode_t mode);
// 1 when name is longer than the backup suffix and ends with it.
int has_backup_suffix(const char* name);
// Clears what stands at path (of old_mode) for a new item of new_mode:
// recursive only with --delete or --force.
int delete_make_way(char* path, mode_t old_mode, mode_t new_mode);
