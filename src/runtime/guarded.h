// Guarded file-system calls: the one layer every change to the file system
// goes through.
//
// Guards: in a trial run (dry_run) a change is skipped and reported as done
// (creating opens and mkstemp fail with errno 0); in a read-only module
// (read_only) or a listing (list_only) a change fails with EROFS. Reading
// calls have plain wrappers here too.
//
// Confinement. Once the receiving side has entered its destination it
// declares that directory the confinement root (guarded_confine). From then
// on every changing call reaches its target through a descriptor of the
// target's parent directory, found by a walk from a base directory that
// follows no symbolic link and never leaves the base (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or per-element openat with
// O_NOFOLLOW | O_DIRECTORY where openat2 is missing), and then uses the *at
// form of the call. The final element is handled as the call itself would
// (unlink removes a link, not its target). Which base a name uses:
//   1. a name at or below a registered user directory (guarded_add_user_dir):
//      that directory is opened as given, following its links, and the rest of
//      the name is walked beneath it;
//   2. any other relative name: walked beneath the confinement root;
//   3. any other absolute name, and a name equal to a user directory: used as
//      given.
// A ".." in the walked part may not climb above its base, and a final ".."
// fails with EXDEV. Relative names are taken relative to the confinement
// root, whatever the current directory is later. The parent descriptors of the last few
// directories worked on are cached, so a run of files in one directory costs
// one walk; the cache drops an entry whose directory was removed or renamed.
//
// Failure injection: tests make the next calls of one operation fail with a
// chosen error number (guarded_inject). The changing wrappers check it at the
// point where they would call the system; write_fully and read_retrying
// (fileutil.h) and the openat2 walk check it as well.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

int guarded_unlink(const char* path);
int guarded_symlink(const char* target, const char* path);
int guarded_link(const char* existing, const char* path);
int guarded_lchown(const char* path, uid_t uid, gid_t gid);
int guarded_mknod(const char* path, mode_t mode, dev_t dev);
int guarded_rmdir(const char* path);
// The guard applies only to opens that may change something (write access,
// O_CREAT or O_TRUNC); in a trial run those fail with errno 0. Once confined,
// every open, reading ones too, reaches its name as a changing call would, so
// that nothing is read through a link in a parent element either (a basis
// file below a basis directory, a destination file).
int guarded_open(const char* path, int flags, mode_t perms);
// lstat, reaching the name like guarded_open once confined.
int guarded_lstat(const char* path, struct stat* st);
// A symbolic link is left alone (result 1); failures are reported only with
// preserve_perms or preserve_executability.
int guarded_chmod(const char* path, mode_t mode);
// Opens a directory for reading. Once confined, a name below a base is
// reached like the target of a changing call and its final element is not
// followed either (a kept directory link aside), so a listing never comes from
// a directory a link points at.
DIR* guarded_opendir(const char* path);
int guarded_rename(const char* old_path, const char* new_path);
int guarded_ftruncate(int fd, int64_t len);
// Strips trailing slashes from path in place, then makes the directory.
int guarded_mkdir(char* path, mode_t perms);
// Fills the template's final "XXXXXX" and creates the file exclusively with
// perms | S_IWUSR; returns the descriptor.
int guarded_mkstemp(char* tmpl, mode_t perms);
int guarded_set_times_nofollow(const char* path, int64_t sec, uint32_t nsec);
// Microsecond precision; follows a final symbolic link.
int guarded_set_times(const char* path, int64_t sec, uint32_t nsec);

int path_stat(const char* path, struct stat* st);
int path_lstat(const char* path, struct stat* st);
int fd_stat(int fd, struct stat* st);
int64_t fd_seek(int fd, int64_t offset, int whence);

// Removes trailing slashes in place while the text is longer than one byte.
void strip_trailing_slashes(char* path);
// Replaces the final "XXXXXX" of tmpl with random name bytes; -1 (EINVAL)
// when the template does not end that way.
int fill_name_template(char* tmpl);

// --- Confinement of names below the destination ---
//
// How to use (receiving side):
//   1. change_dir into the destination (the user's path, links followed);
//   2. guarded_confine(".");
//   3. guarded_add_user_dir() for each directory the user or administrator
//      gave that names are built under: --backup-dir, --temp-dir, an absolute
//      --partial-dir, the alternate basis directories (never a path that came
//      from the peer: in a daemon, option paths from the client stay
//      unregistered and so are confined like received names);
//   4. work with names relative to the destination;
//   5. guarded_unconfine() when done.
// A daemon that does not change its root enters the client's destination
// below the module with guarded_confine_beneath(module_dir, dest), which also
// confines absolute names below the module directory.

// Declares root (opened as given) the confinement root. 0, or -1 with errno.
int guarded_confine(const char* root);
// Opens top as given, walks sub beneath it without following links, and
// declares the result the confinement root; top is registered as a user
// directory, so absolute names below it are walked beneath it too.
int guarded_confine_beneath(const char* top, const char* sub);
// Ends confinement: closes every descriptor, forgets user directories.
void guarded_unconfine();
int guarded_is_confined();
// The confinement root's descriptor (O_PATH), -1 when not confined; callers
// may fchdir to it.
int guarded_root_fd();
// Registers a user-given directory (relative ones are relative to the root).
// 0, or -1 (EINVAL for an empty path, ENOMEM).
int guarded_add_user_dir(const char* dir);

// Hook for the option that keeps directory links: with keep_dirlinks set the
// walk asks it about every symbolic link it meets in the walked part of a
// name, and about every link in the target of a link it follows (link_st is
// the link's own lstat); a non-zero result lets the walk follow that link.
// The walk resolves a followed link's target itself, element by element, and
// takes the step only when it ends at a directory. Unset (the default), no
// link is followed. The code that knows which links existed before the run
// installs it (link_kept_from_before, made_links.h).
extern int (*keep_dirlink_hook)(const struct stat* link_st);

// --- Failure injection and call counts (for tests) ---
enum guarded_op {
    GUARD_OP_UNLINK,
    GUARD_OP_SYMLINK,
    GUARD_OP_LINK,
    GUARD_OP_LCHOWN,
    GUARD_OP_MKNOD,
    GUARD_OP_RMDIR,
    GUARD_OP_OPEN,
    GUARD_OP_CHMOD,
    GUARD_OP_RENAME,
    GUARD_OP_FTRUNCATE,
    GUARD_OP_MKDIR,
    GUARD_OP_SET_TIMES_NOFOLLOW,
    GUARD_OP_SET_TIMES,
    GUARD_OP_WRITE, // write_fully
    GUARD_OP_READ, // read_retrying
    GUARD_OP_OPENAT2, // the openat2 step of a confined walk
    GUARD_OP_FCHMODAT2, // the no-follow chmod call of guarded_chmod
    GUARD_OP_WALK, // counts parent walks that missed the cache (no injection)
    GUARD_OP_COUNT
};
// After `skip` further calls of op succeed normally, the next `count` calls
// fail with errnum without reaching the system.
void guarded_inject(int op, int errnum, int count, int skip = 0);
// Consumes one injected failure of op: its errno, or 0 when none is due.
int guarded_fault(int op);
// Calls of op that reached the injection point since the last reset.
unsigned guarded_call_count(int op);
// Tests: clears injections and counts, ends confinement, forgets what was
// learnt about openat2.
void reset_guarded_state();
