#include "runtime/guarded.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#include <unistd.h>
#include <vector>

#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/made_links.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"

int (*keep_dirlink_hook)(const struct stat* link_st) = nullptr;

namespace {

struct injection {
    int errnum;
    int count;
    int skip;
};
injection injections[GUARD_OP_COUNT];
unsigned call_counts[GUARD_OP_COUNT];

// Confinement state. Plain arrays: these globals must survive exit() and
// fork() without destructors.
constexpr int MAX_USER_DIRS = MAX_BASIS_DIRS + 12;
struct user_dir {
    char path[MAXPATHLEN]; // cleaned text as registered
    int fd; // O_PATH descriptor, -1 until first use
    // The directory that holds it, opened as given when it was registered,
    // and its last element: once registered, the directory is opened again
    // only as a real directory in that parent, so one removed during the run
    // and replaced by a symbolic link (the peer may plant one when the
    // directory lies in the destination) is not followed. -1 when the name
    // has no such parent ("/", "." or ".." as its last element).
    int parent_fd;
    size_t base; // offset of the last element in path
};
user_dir user_dirs[MAX_USER_DIRS];
int user_dir_count;
int root_fd = -1;

// Parent directories recently walked to, keyed by base descriptor and the
// directory text relative to it.
constexpr int CACHE_SLOTS = 4;
struct cache_slot {
    int base_fd;
    int fd; // -1 when the slot is free
    size_t len;
    unsigned long used;
    char dir[MAXPATHLEN];
};
cache_slot cache[CACHE_SLOTS];
unsigned long cache_clock;
bool cache_ready;

bool openat2_missing;

// Where a name is reached: dirfd/name for the *at call, and the base the
// name was resolved from (for cache invalidation).
struct target {
    int dirfd;
    const char* name;
    int base_fd; // -1 when the name is used as given
    const char* rest; // the name relative to base_fd
    int user_dir; // index of a user directory named itself, else -1
    int slot; // the cache slot dirfd came from, else -1
    int slot_fd; // that slot's descriptor when resolved
};

void cache_init()
{
    if (cache_ready)
        return;
    for (auto& s : cache)
        s.fd = -1;
    cache_ready = true;
}

// Counts the closes of descriptors a target may hold (cached parents and
// user directories), so that a caller holding a target can tell whether a
// later resolve may have closed its descriptor.
unsigned long dirfd_closes;

void cache_drop(cache_slot& s)
{
    if (s.fd >= 0) {
        close(s.fd);
        dirfd_closes++;
    }
    s.fd = -1;
}

void cache_drop_base(int base_fd)
{
    cache_init();
    for (auto& s : cache)
        if (s.fd >= 0 && s.base_fd == base_fd)
            cache_drop(s);
}

bool dir_alive(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool is_dotdot(const char* p, size_t len)
{
    return len == 2 && p[0] == '.' && p[1] == '.';
}

// Skips slashes and "." elements.
const char* skip_separators(const char* p)
{
    for (;;) {
        while (*p == '/')
            p++;
        if (p[0] == '.' && (p[1] == '/' || !p[1])) {
            p++;
            continue;
        }
        return p;
    }
}

size_t element_length(const char* p)
{
    size_t n = 0;
    while (p[n] && p[n] != '/')
        n++;
    return n;
}

// When name is dir or lies below it (compared element by element), the rest
// of name after dir's elements; else null.
const char* below_dir(const char* name, const char* dir)
{
    if ((*name == '/') != (*dir == '/'))
        return nullptr;
    const char* n = name;
    const char* d = dir;
    for (;;) {
        d = skip_separators(d);
        n = skip_separators(n);
        if (!*d)
            return n;
        size_t dl = element_length(d);
        size_t nl = element_length(n);
        if (dl != nl || memcmp(d, n, dl) != 0)
            return nullptr;
        d += dl;
        n += nl;
    }
}

// Links followed within one element of a name, as the kernel allows.
constexpr int MAX_LINK_DEPTH = 40;

int open_kept_link(int parent, const char* name, int depth);

// One directory element below dir, opened without following a link, except
// a symbolic link that the keep-dirlinks hook lets the walk follow.
int open_dir_element(int dir, const char* elem, int depth)
{
    int fd = openat(dir, elem, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP) || !keep_dirlinks || !keep_dirlink_hook)
        return fd;
    int saved = errno;
    struct stat st;
    if (fstatat(dir, elem, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return open_kept_link(dir, elem, depth + 1);
    errno = saved;
    return -1;
}

// Follows the symbolic link parent/name when the hook allows it, and
// resolves its target here one element at a time (".." from the directory
// reached, as the kernel does), so every link on the way is judged too. The
// identity judged and the target read belong to one link even if the name is
// swapped meanwhile. The result is the directory reached (O_PATH).
int open_kept_link(int parent, const char* name, int depth)
{
    if (depth > MAX_LINK_DEPTH) {
        errno = ELOOP;
        return -1;
    }
    int lfd = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (lfd < 0)
        return -1;
    char text[MAXPATHLEN];
    ssize_t n = -1;
    struct stat st;
    if (fstat(lfd, &st) == 0) {
        if (!S_ISLNK(st.st_mode) || !keep_dirlink_hook(&st))
            errno = ELOOP;
        else
            n = readlinkat(lfd, "", text, sizeof text);
    }
    int e = errno;
    close(lfd);
    errno = e;
    if (n < 0)
        return -1;
    if (n == 0 || (size_t)n >= sizeof text) {
        errno = n ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    text[n] = '\0';
    int cur
        = text[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : fcntl(parent, F_DUPFD_CLOEXEC, 0);
    char* p = text;
    while (cur >= 0 && *p) {
        while (*p == '/')
            p++;
        if (!*p)
            break;
        char* end = p + element_length(p);
        char save = *end;
        *end = '\0';
        if (!(p[0] == '.' && !p[1])) {
            int next = open_dir_element(cur, p, depth);
            e = errno;
            close(cur);
            errno = e;
            cur = next;
        }
        *end = save;
        p = end;
    }
    return cur;
}

// Walks dir (modified during the walk, restored) element by element from
// base_fd without following links; ".." may not climb above base_fd.
int walk_elements(int base_fd, char* dir)
{
    std::vector<int> opened;
    int cur = base_fd;
    char* p = dir;
    int err = 0;
    while (*p) {
        while (*p == '/')
            p++;
        if (!*p)
            break;
        char* e = p + element_length(p);
        char save = *e;
        *e = '\0';
        if (p[0] == '.' && !p[1]) {
        } else if (is_dotdot(p, e - p)) {
            if (opened.empty()) {
                err = EXDEV;
            } else {
                close(opened.back());
                opened.pop_back();
                cur = opened.empty() ? base_fd : opened.back();
            }
        } else {
            int fd = open_dir_element(cur, p, 0);
            if (fd < 0) {
                err = errno;
            } else {
                opened.push_back(fd);
                cur = fd;
            }
        }
        *e = save;
        if (err)
            break;
        p = e;
    }
    if (!err && opened.empty()) {
        int fd = fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            return fd;
        err = errno;
    }
    if (err) {
        for (int fd : opened)
            close(fd);
        errno = err;
        return -1;
    }
    int result = opened.back();
    opened.pop_back();
    for (int fd : opened)
        close(fd);
    return result;
}

int open_beneath(int base_fd, char* dir)
{
    if (!openat2_missing) {
        int fd = -1;
        if (int e = guarded_fault(GUARD_OP_OPENAT2)) {
            errno = e;
        } else {
            struct open_how how;
            memset(&how, 0, sizeof how);
            how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
            // EAGAIN: a concurrent rename raced a ".." step; the kernel asks
            // for a retry.
            int tries = 0;
            do
                fd = (int)syscall(SYS_openat2, base_fd, dir, &how, sizeof how);
            while (fd < 0 && (errno == EAGAIN || errno == EINTR) && ++tries < 8);
        }
        if (fd >= 0)
            return fd;
        // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know
        // the call. Either way the element walk gives the same result.
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG)
            openat2_missing = true;
        else if (!(errno == ELOOP && keep_dirlinks && keep_dirlink_hook))
            return -1;
    }
    return walk_elements(base_fd, dir);
}

// Descriptor of directory text dir[0..len) below base_fd, from the cache or
// a fresh walk; *slot is its cache slot. The descriptor stays owned by the
// cache. A cached descriptor is checked first unless the caller retries
// after a failure instead (see drop_if_stale).
int parent_fd(int base_fd, const char* dir, size_t len, bool retries, int* slot)
{
    cache_init();
    for (auto& s : cache) {
        if (s.fd >= 0 && s.base_fd == base_fd && s.len == len && memcmp(s.dir, dir, len) == 0) {
            if (retries || dir_alive(s.fd)) {
                s.used = ++cache_clock;
                *slot = (int)(&s - cache);
                return s.fd;
            }
            cache_drop(s);
            break;
        }
    }
    call_counts[GUARD_OP_WALK]++;
    if (len >= MAXPATHLEN) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[MAXPATHLEN];
    memcpy(buf, dir, len);
    buf[len] = '\0';
    int fd = open_beneath(base_fd, buf);
    if (fd < 0)
        return -1;
    cache_slot* victim = &cache[0];
    for (auto& s : cache) {
        if (s.fd < 0) {
            victim = &s;
            break;
        }
        if (s.used < victim->used)
            victim = &s;
    }
    cache_drop(*victim);
    victim->base_fd = base_fd;
    victim->fd = fd;
    victim->len = len;
    victim->used = ++cache_clock;
    memcpy(victim->dir, dir, len);
    *slot = (int)(victim - cache);
    return fd;
}

int user_dir_fd(int i)
{
    user_dir& u = user_dirs[i];
    if (u.fd >= 0) {
        if (dir_alive(u.fd))
            return u.fd;
        cache_drop_base(u.fd);
        close(u.fd);
        dirfd_closes++;
        u.fd = -1;
    }
    int fd = u.parent_fd >= 0
        ? openat(u.parent_fd, u.path + u.base, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
        : openat(u.path[0] == '/' ? AT_FDCWD : root_fd, u.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    u.fd = fd;
    return fd;
}

// At registration: the directory and its parent, both as given (following
// links), when confined; either may be missing yet.
void open_user_dir(user_dir& u)
{
    if (root_fd < 0)
        return;
    int at = u.path[0] == '/' ? AT_FDCWD : root_fd;
    u.fd = openat(at, u.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char* slash = strrchr(u.path, '/');
    const char* last = slash ? slash + 1 : u.path;
    if (!*last || strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
        return;
    u.base = (size_t)(last - u.path);
    if (!slash)
        u.parent_fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    else if (slash == u.path)
        u.parent_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    else {
        char parent[MAXPATHLEN];
        memcpy(parent, u.path, (size_t)(slash - u.path));
        parent[slash - u.path] = '\0';
        u.parent_fd = openat(at, parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
}

int resolve(const char* path, target* t, bool retries = false)
{
    t->dirfd = AT_FDCWD;
    t->name = path;
    t->base_fd = -1;
    t->rest = path;
    t->user_dir = -1;
    t->slot = -1;
    t->slot_fd = -1;
    if (root_fd < 0 || !*path)
        return 0;

    int best = -1;
    const char* rest = nullptr;
    size_t best_len = 0;
    for (int i = 0; i < user_dir_count; i++) {
        const char* r = below_dir(path, user_dirs[i].path);
        size_t l = strlen(user_dirs[i].path);
        if (r && (best < 0 || l > best_len)) {
            best = i;
            rest = r;
            best_len = l;
        }
    }
    int base_fd;
    if (best >= 0) {
        if (!*rest) {
            // The user's directory itself: as given.
            if (*path != '/')
                t->dirfd = root_fd;
            t->user_dir = best;
            return 0;
        }
        if ((base_fd = user_dir_fd(best)) < 0)
            return -1;
    } else if (*path == '/') {
        return 0;
    } else {
        base_fd = root_fd;
        rest = path;
    }

    // The final element starts after the last slash that a non-slash follows.
    const char* last = rest;
    for (const char* p = rest + 1; *p; p++)
        if (p[-1] == '/' && *p != '/')
            last = p;
    if (is_dotdot(last, element_length(last))) {
        errno = EXDEV;
        return -1;
    }
    t->base_fd = base_fd;
    t->rest = rest;
    t->name = last;
    if (last == rest) {
        t->dirfd = base_fd;
        return 0;
    }
    int fd = parent_fd(base_fd, rest, last - rest, retries, &t->slot);
    if (fd < 0)
        return -1;
    t->dirfd = fd;
    t->slot_fd = fd;
    return 0;
}

// A cached parent whose directory was removed behind our back (perhaps made
// again at its name) fails every call through it with ENOENT, and such a
// failed call changed nothing. After a failure this tells whether that was
// the cause, and then drops the descriptor so that the name is resolved
// anew. Checking only after a failure spares a stat on every call.
bool drop_if_stale(const target& t)
{
    if (errno != ENOENT || t.slot < 0)
        return false;
    bool stale = !dir_alive(t.dirfd);
    if (stale && cache[t.slot].fd == t.slot_fd)
        cache_drop(cache[t.slot]);
    errno = ENOENT;
    return stale;
}

// Runs op (a call on a resolved target; negative on failure with errno set)
// for path, once more after a failure through a stale cached parent.
template <class Op> int at_target(const char* path, Op op)
{
    target t;
    for (int tries = 0;; tries++) {
        if (resolve(path, &t, true) < 0)
            return -1;
        int ret = op(t);
        if (ret >= 0 || tries > 0 || !drop_if_stale(t))
            return ret;
    }
}

// A second resolve may evict the first target's cached descriptor. Mostly it
// closes nothing and the first target is used as it is; when it did close a
// descriptor, the first name is resolved again and a copy of its descriptor
// held while the second is resolved anew. The result is what the second
// resolve returned; *held tells whether from holds a copy to release.
int resolve_pair(const char* first, const char* second, target* from, target* to, bool* held)
{
    *held = false;
    if (resolve(first, from, true) < 0)
        return -2;
    unsigned long closes = dirfd_closes;
    int ret = resolve(second, to, true);
    if (dirfd_closes == closes)
        return ret;
    if (resolve(first, from, true) < 0)
        return -2;
    if (from->dirfd != AT_FDCWD) {
        int fd = fcntl(from->dirfd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return -2;
        from->dirfd = fd;
        *held = true;
    }
    return resolve(second, to, true);
}

void release_dirfd(const target& t)
{
    int e = errno;
    close(t.dirfd);
    errno = e;
}

// at_target for a call on two names.
template <class Op> int at_targets(const char* first, const char* second, Op op)
{
    for (int tries = 0;; tries++) {
        target from, to;
        bool held;
        int resolved = resolve_pair(first, second, &from, &to, &held);
        if (resolved == -2)
            return -1;
        int ret = -1;
        bool stale = false;
        if (resolved == 0) {
            ret = op(from, to);
            // Both checks run: each drops its own stale descriptor.
            if (ret < 0 && tries == 0) {
                bool from_stale = drop_if_stale(from);
                bool to_stale = drop_if_stale(to);
                stale = from_stale || to_stale;
            }
        }
        if (held)
            release_dirfd(from);
        if (!stale)
            return ret;
    }
}

// A directory that was removed or renamed away no longer sits at its name:
// forget cached descriptors at or below it.
void invalidate(const target& t)
{
    if (t.user_dir >= 0) {
        user_dir& u = user_dirs[t.user_dir];
        if (u.fd >= 0) {
            cache_drop_base(u.fd);
            close(u.fd);
            u.fd = -1;
        }
        return;
    }
    if (t.base_fd < 0)
        return;
    cache_init();
    for (auto& s : cache) {
        if (s.fd < 0 || s.base_fd != t.base_fd)
            continue;
        char dir[MAXPATHLEN];
        memcpy(dir, s.dir, s.len);
        dir[s.len] = '\0';
        if (below_dir(dir, t.rest))
            cache_drop(s);
    }
}

} // namespace

#define STANDARD_GUARD()                                                                                     \
    do {                                                                                                     \
        if (dry_run)                                                                                         \
            return 0;                                                                                        \
        if (read_only || list_only) {                                                                        \
            errno = EROFS;                                                                                   \
            return -1;                                                                                       \
        }                                                                                                    \
    } while (0)

#define INJECTION_POINT(op)                                                                                  \
    do {                                                                                                     \
        if (int e_ = guarded_fault(op)) {                                                                    \
            errno = e_;                                                                                      \
            return -1;                                                                                       \
        }                                                                                                    \
    } while (0)

int guarded_unlink(const char* path)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_UNLINK);
    return at_target(path, [](const target& t) { return unlinkat(t.dirfd, t.name, 0); });
}

// While the run's links are tracked, a new link is made under a temporary
// name and recorded before it moves to its own name, so no process of the
// run can meet it unrecorded. The move refuses an existing name, as symlink
// itself does.
static int symlink_recorded(const char* link_target, int dirfd, const char* name)
{
    char tmp[] = ".zelbo-link.XXXXXX";
    int tries = 0;
    for (;;) {
        memcpy(tmp + sizeof tmp - 7, "XXXXXX", 6);
        if (fill_name_template(tmp) < 0)
            return -1;
        if (symlinkat(link_target, dirfd, tmp) == 0)
            break;
        if (errno != EEXIST || ++tries >= 100)
            return -1;
    }
    struct stat st;
    int ret = fstatat(dirfd, tmp, &st, AT_SYMLINK_NOFOLLOW);
    if (ret == 0) {
        made_links_record((uint64_t)st.st_dev, (uint64_t)st.st_ino);
        ret = renameat2(dirfd, tmp, dirfd, name, RENAME_NOREPLACE);
        if (ret < 0 && errno == EINVAL) {
            // A file system without the no-replace form: check, then move.
            if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                errno = EEXIST;
            else if (errno == ENOENT)
                ret = renameat(dirfd, tmp, dirfd, name);
        }
    }
    if (ret < 0) {
        int e = errno;
        unlinkat(dirfd, tmp, 0);
        errno = e;
    }
    return ret;
}

int guarded_symlink(const char* link_target, const char* path)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_SYMLINK);
    target t;
    if (resolve(path, &t) < 0)
        return -1;
    if (made_links_tracked())
        return symlink_recorded(link_target, t.dirfd, t.name);
    return symlinkat(link_target, t.dirfd, t.name);
}

int guarded_link(const char* existing, const char* path)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_LINK);
    return at_targets(existing, path, [](const target& from, const target& to) {
        // A new name for a symbolic link is a link this run made: its inode
        // is recorded before the name exists.
        struct stat st;
        if (made_links_tracked() && fstatat(from.dirfd, from.name, &st, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(st.st_mode))
            made_links_record((uint64_t)st.st_dev, (uint64_t)st.st_ino);
        return linkat(from.dirfd, from.name, to.dirfd, to.name, 0);
    });
}

int guarded_lchown(const char* path, uid_t uid, gid_t gid)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_LCHOWN);
    return at_target(
        path, [&](const target& t) { return fchownat(t.dirfd, t.name, uid, gid, AT_SYMLINK_NOFOLLOW); });
}

namespace {

// The rest of guarded_mknod once the name is resolved.
int mknod_at(const target& t, const char* path, mode_t mode, dev_t dev)
{
    if (am_root < 0) {
        // Fake-super stores special files as empty plain files. O_NOFOLLOW:
        // like mknod itself, never act on what a link at the name points to.
        int fd = openat(t.dirfd, t.name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        return close(fd) < 0 ? -1 : 0;
    }

    if (S_ISSOCK(mode)) {
        // There is no bindat: bind the final element from inside its parent.
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        size_t len = strlen(t.name);
        if (len >= sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(addr.sun_path, t.name, len + 1);
        int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0)
            return -1;
        if (unlinkat(t.dirfd, t.name, 0) < 0 && errno != ENOENT) {
            int e = errno;
            close(sock);
            errno = e;
            return -1;
        }
        int cwd_fd = -1;
        if (t.dirfd != AT_FDCWD) {
            cwd_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (cwd_fd < 0 || fchdir(t.dirfd) < 0) {
                int e = errno;
                if (cwd_fd >= 0)
                    close(cwd_fd);
                close(sock);
                errno = e;
                return -1;
            }
        }
        int ret = bind(sock, (struct sockaddr*)&addr, offsetof(struct sockaddr_un, sun_path) + len + 1);
        int e = errno;
        if (cwd_fd >= 0) {
            if (fchdir(cwd_fd) < 0) {
                log_syserr(LOGCODE_ERROR, errno, "fchdir back to the working directory");
                exit_cleanup(EXIT_FILE_IO);
            }
            close(cwd_fd);
        }
        close(sock);
        if (ret < 0) {
            errno = e;
            return -1;
        }
        return guarded_chmod(path, mode);
    }

    return mknodat(t.dirfd, t.name, mode, dev);
}

} // namespace

int guarded_mknod(const char* path, mode_t mode, dev_t dev)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_MKNOD);
    return at_target(path, [&](const target& t) { return mknod_at(t, path, mode, dev); });
}

int guarded_rmdir(const char* path)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_RMDIR);
    return at_target(path, [](const target& t) {
        int ret = unlinkat(t.dirfd, t.name, AT_REMOVEDIR);
        if (ret == 0)
            invalidate(t);
        return ret;
    });
}

int guarded_open(const char* path, int flags, mode_t perms)
{
    bool changing = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
    if (changing) {
        if (dry_run) {
            errno = 0;
            return -1;
        }
        if (read_only || list_only) {
            errno = EROFS;
            return -1;
        }
    }
    INJECTION_POINT(GUARD_OP_OPEN);
    if (!changing && root_fd < 0)
        return open(path, flags, perms);
    return at_target(path, [&](const target& t) { return openat(t.dirfd, t.name, flags, perms); });
}

int guarded_lstat(const char* path, struct stat* st)
{
    if (root_fd < 0)
        return lstat(path, st);
    return at_target(
        path, [&](const target& t) { return fstatat(t.dirfd, t.name, st, AT_SYMLINK_NOFOLLOW); });
}

DIR* guarded_opendir(const char* path)
{
    if (root_fd < 0)
        return opendir(path);
    // A trailing slash would make the kernel follow a final link.
    char buf[MAXPATHLEN];
    if (strlcpy(buf, path, sizeof buf) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    strip_trailing_slashes(buf);
    int fd = at_target(buf, [](const target& t) {
        if (t.base_fd < 0)
            return openat(t.dirfd, t.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int pfd = open_dir_element(t.dirfd, t.name, 0);
        if (pfd < 0)
            return -1;
        int dfd = openat(pfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int e = errno;
        close(pfd);
        errno = e;
        return dfd;
    });
    if (fd < 0)
        return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return d;
}

namespace {

bool fchmodat2_missing;

// chmod of dirfd/name that leaves a symbolic link alone (1). One call where
// the kernel refuses to change a link's mode itself; else a look first.
int chmod_nofollow(int dirfd, const char* name, mode_t mode)
{
    int first_err = 0;
    if (!fchmodat2_missing) {
        int ret;
        if (int e = guarded_fault(GUARD_OP_FCHMODAT2)) {
            errno = e;
            ret = -1;
        } else
            ret = (int)syscall(SYS_fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
        if (ret == 0)
            return 0;
        if (errno == EOPNOTSUPP)
            return 1;
        // ENOSYS: an older kernel. EPERM may be a seccomp filter that does
        // not know the call: so it is when the plain call then succeeds.
        if (errno == ENOSYS)
            fchmodat2_missing = true;
        else if (errno != EPERM)
            return -1;
        first_err = errno;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return 1;
    int ret = fchmodat(dirfd, name, mode, 0);
    if (first_err == EPERM && ret == 0)
        fchmodat2_missing = true;
    return ret;
}

} // namespace

int guarded_chmod(const char* path, mode_t mode)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_CHMOD);
    int code = at_target(path, [&](const target& t) { return chmod_nofollow(t.dirfd, t.name, mode & 07777); });
    if (code != 0 && (preserve_perms || preserve_executability))
        return code;
    return 0;
}

int guarded_rename(const char* old_path, const char* new_path)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_RENAME);
    return at_targets(old_path, new_path, [](const target& from, const target& to) {
        int ret = renameat(from.dirfd, from.name, to.dirfd, to.name);
        if (ret == 0) {
            invalidate(from);
            invalidate(to);
        }
        return ret;
    });
}

int guarded_ftruncate(int fd, int64_t len)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_FTRUNCATE);
    int ret;
    do
        ret = ftruncate(fd, (off_t)len);
    while (ret < 0 && errno == EINTR);
    return ret;
}

int guarded_mkdir(char* path, mode_t perms)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_MKDIR);
    strip_trailing_slashes(path);
    return at_target(path, [&](const target& t) { return mkdirat(t.dirfd, t.name, perms); });
}

int guarded_mkstemp(char* tmpl, mode_t perms)
{
    if (dry_run) {
        errno = 0;
        return -1;
    }
    if (read_only) {
        errno = EROFS;
        return -1;
    }
    size_t len = strlen(tmpl);
    if (len < 6 || strcmp(tmpl + len - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    // A name taken between the choice and the exclusive open gets a fresh one.
    for (int tries = 0; tries < 100; tries++) {
        memcpy(tmpl + len - 6, "XXXXXX", 6);
        if (fill_name_template(tmpl) < 0)
            return -1;
        int fd = guarded_open(tmpl, O_RDWR | O_CREAT | O_EXCL, perms | S_IWUSR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int guarded_set_times_nofollow(const char* path, int64_t sec, uint32_t nsec)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_SET_TIMES_NOFOLLOW);
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1].tv_sec = (time_t)sec;
    ts[1].tv_nsec = (long)nsec;
    return at_target(
        path, [&](const target& t) { return utimensat(t.dirfd, t.name, ts, AT_SYMLINK_NOFOLLOW); });
}

int guarded_set_times(const char* path, int64_t sec, uint32_t nsec)
{
    STANDARD_GUARD();
    INJECTION_POINT(GUARD_OP_SET_TIMES);
    struct timeval tv[2];
    tv[0].tv_sec = time(nullptr);
    tv[0].tv_usec = 0;
    tv[1].tv_sec = (time_t)sec;
    tv[1].tv_usec = (suseconds_t)(nsec / 1000);
    return at_target(path, [&](const target& t) {
        if (t.dirfd == AT_FDCWD)
            return utimes(t.name, tv);
        return futimesat(t.dirfd, t.name, tv);
    });
}

int path_stat(const char* path, struct stat* st)
{
    return stat(path, st);
}
int path_lstat(const char* path, struct stat* st)
{
    return lstat(path, st);
}
int fd_stat(int fd, struct stat* st)
{
    return fstat(fd, st);
}
int64_t fd_seek(int fd, int64_t offset, int whence)
{
    return lseek(fd, (off_t)offset, whence);
}

void strip_trailing_slashes(char* path)
{
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
}

namespace {

// Random bytes for names, taken from the kernel a batch at a time rather
// than once a name. A forked child starts with an empty batch, so that no
// two processes of a run (or two daemon connections) share bytes.
unsigned char name_random[192];
size_t name_random_left;
bool name_random_fork_hooked;

void forget_name_random()
{
    name_random_left = 0;
}

// Six random bytes; false when the kernel has no entropy to give yet.
bool take_name_random(unsigned char* out)
{
    if (!name_random_fork_hooked) {
        pthread_atfork(nullptr, nullptr, forget_name_random);
        name_random_fork_hooked = true;
    }
    if (name_random_left < 6) {
        if (getrandom(name_random, sizeof name_random, GRND_NONBLOCK) != (ssize_t)sizeof name_random)
            return false;
        name_random_left = sizeof name_random;
    }
    name_random_left -= 6;
    memcpy(out, name_random + name_random_left, 6);
    // Used bytes do not stay behind in memory.
    memset(name_random + name_random_left, 0, 6);
    return true;
}

} // namespace

int fill_name_template(char* tmpl)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t state;
    size_t len = strlen(tmpl);
    if (len < 6 || strcmp(tmpl + len - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    unsigned char bytes[6];
    if (!take_name_random(bytes)) {
        // No entropy yet: a generator seeded from time and pid is enough for
        // names that the exclusive open checks anyway.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        state ^= (uint64_t)now.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)now.tv_sec
            ^ ((uint64_t)getpid() << 32);
        for (auto& b : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = (unsigned char)(state >> 24);
        }
    }
    for (int i = 0; i < 6; i++)
        tmpl[len - 6 + i] = letters[bytes[i] % (sizeof letters - 1)];
    return 0;
}

int guarded_confine(const char* root)
{
    guarded_unconfine();
    int fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    root_fd = fd;
    return 0;
}

int guarded_confine_beneath(const char* top, const char* sub)
{
    guarded_unconfine();
    int top_fd = open(top, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top_fd < 0)
        return -1;
    char buf[MAXPATHLEN];
    if (strlcpy(buf, sub ? sub : "", sizeof buf) >= sizeof buf) {
        close(top_fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    char* p = buf;
    while (*p == '/')
        p++;
    int fd = *p ? open_beneath(top_fd, p) : fcntl(top_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        close(top_fd);
        errno = e;
        return -1;
    }
    root_fd = fd;
    if (*top == '/' && guarded_add_user_dir(top) == 0) {
        user_dir& u = user_dirs[user_dir_count - 1];
        if (u.fd >= 0)
            close(u.fd);
        u.fd = top_fd;
    } else
        close(top_fd);
    return 0;
}

void guarded_unconfine()
{
    cache_init();
    for (auto& s : cache)
        cache_drop(s);
    for (int i = 0; i < user_dir_count; i++) {
        if (user_dirs[i].fd >= 0)
            close(user_dirs[i].fd);
        if (user_dirs[i].parent_fd >= 0)
            close(user_dirs[i].parent_fd);
    }
    user_dir_count = 0;
    if (root_fd >= 0)
        close(root_fd);
    root_fd = -1;
}

int guarded_is_confined()
{
    return root_fd >= 0;
}

int guarded_root_fd()
{
    return root_fd;
}

int guarded_add_user_dir(const char* dir)
{
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    if (user_dir_count >= MAX_USER_DIRS) {
        errno = ENOMEM;
        return -1;
    }
    user_dir& u = user_dirs[user_dir_count];
    if (strlcpy(u.path, dir, sizeof u.path) >= sizeof u.path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    clean_path(u.path, 0);
    u.fd = -1;
    u.parent_fd = -1;
    u.base = 0;
    open_user_dir(u);
    user_dir_count++;
    return 0;
}

void guarded_inject(int op, int errnum, int count, int skip)
{
    if (op < 0 || op >= GUARD_OP_COUNT)
        return;
    injections[op].errnum = errnum;
    injections[op].count = count;
    injections[op].skip = skip;
}

int guarded_fault(int op)
{
    if (op < 0 || op >= GUARD_OP_COUNT)
        return 0;
    call_counts[op]++;
    injection& in = injections[op];
    if (in.count <= 0)
        return 0;
    if (in.skip > 0) {
        in.skip--;
        return 0;
    }
    in.count--;
    return in.errnum;
}

unsigned guarded_call_count(int op)
{
    return op >= 0 && op < GUARD_OP_COUNT ? call_counts[op] : 0;
}

void reset_guarded_state()
{
    guarded_unconfine();
    memset(injections, 0, sizeof injections);
    memset(call_counts, 0, sizeof call_counts);
    openat2_missing = false;
    fchmodat2_missing = false;
    keep_dirlink_hook = nullptr;
    made_links_free();
}
