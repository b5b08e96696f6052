// Stand-ins for path helpers that are not yet in this tree; the real
// definitions override these weak ones as soon as they are linked.
#include <cstring>

#include "runtime/paths.h"
#include "runtime/text.h"

// Rebuilds the path element by element in a local buffer and copies it back, returning the new
// length. Empty and "." elements vanish and ".." removes the element before it: "a//./b/../c"
// becomes "a/c". The flags are not looked at. An empty path turns into ".", so the caller's buffer
// needs room for two bytes.
__attribute__((weak)) int clean_path(char* path, int)
{
    if (!path)
        return 0;
    bool abs = *path == '/';
    char out[MAXPATHLEN + 1];
    size_t n = 0;
    if (abs)
        out[n++] = '/';
    const char* p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char* e = p;
        while (*e && *e != '/')
            e++;
        size_t len = (size_t)(e - p);
        if (len == 0)
            break;
        if (len == 1 && p[0] == '.') {
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            size_t base = abs ? 1 : 0;
            // Walks back to the start of the last element kept. For "a/b" k stops at 2 and the
            // length drops to 1, leaving "a"; for "/x" it stops at 1, so the root slash survives.
            size_t k = n;
            while (k > base && out[k - 1] != '/')
                k--;
            bool prev_dotdot = n - k == 2 && out[k] == '.' && out[k + 1] == '.';
            // A ".." cannot cancel an earlier "..", so "../.." is kept whole. At the root of an
            // absolute path there is nothing to remove and the element is dropped: "/../x" gives
            // "/x".
            if (n > base && !prev_dotdot)
                n = k > base ? k - 1 : base;
            else if (!abs) {
                if (n > base)
                    out[n++] = '/';
                out[n++] = '.';
                out[n++] = '.';
            }
        } else {
            if (n > (abs ? 1u : 0u))
                out[n++] = '/';
            memcpy(out + n, p, len);
            n += len;
        }
        p = e;
    }
    if (n == 0 && !abs)
        out[n++] = '.';
    out[n] = '\0';
    memcpy(path, out, n + 1);
    return (int)n;
}

// Returns the length the full result needs without its end byte, so a value of size or more means
// that dest was cut short. The text is put together in a separate buffer first, which lets dest be
// the same memory as a or b.
__attribute__((weak)) size_t join_path(char* dest, size_t size, const char* a, const char* b)
{
    size_t la = strlen(a);
    size_t need = la + (la && a[la - 1] != '/') + strlen(b);
    char tmp[2 * MAXPATHLEN + 2];
    strcpy(tmp, a);
    if (la && a[la - 1] != '/')
        strcat(tmp, "/");
    strcat(tmp, b);
    strlcpy(dest, tmp, size);
    return need;
}

// Repeated slashes and "." elements do not count, but ".." does: "./a//b/." has 2 elements.
__attribute__((weak)) int count_path_elements(const char* path)
{
    int n = 0;
    for (const char* p = path; *p;) {
        while (*p == '/')
            p++;
        if (!*p)
            break;
        if (!(p[0] == '.' && (p[1] == '/' || !p[1])))
            n++;
        while (*p && *p != '/')
            p++;
    }
    return n;
}

__attribute__((weak)) char* sanitize_path(char* dest, const char* path, const char*, int, int)
{
    strlcpy(dest, path, MAXPATHLEN);
    clean_path(dest, CLEAN_RESOLVE_DOTDOT);
    return dest;
}

// Returns the argument itself, so the result lives no longer than the name passed in.
__attribute__((weak)) const char* full_fname(const char* name)
{
    return name;
}
