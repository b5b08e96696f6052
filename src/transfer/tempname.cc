/*
 * Builds a temporary name in four steps: directory, optional dot, shortened base name, suffix. The
 * length reached so far decides how much of the base name fits. Unique names draw on a counter
 * that is kept for the life of the process.
 */
#include "transfer/tempname.h"

#include <cstring>
#include <unistd.h>

#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"

namespace {

// Numbers tried for unique names are the 100 just below it; set on first use
// to the process id + 100, so that parallel processes start apart.
int temp_name_counter = 0;

} // namespace

int make_temp_name(char* buf, const char* fname, int unique)
{
    size_t length = 0;
    if (temp_dir) {
        // strlcpy returns the full length of temp_dir even when it cut the copy, so length is
        // clamped before it is used as an index.
        length = strlcpy(buf, temp_dir, MAXPATHLEN - 1);
        if (length > MAXPATHLEN - 2)
            length = MAXPATHLEN - 2;
        buf[length++] = '/';
        buf[length] = '\0';
    }

    const char* base = fname;
    const char* slash = strrchr(fname, '/');
    if (slash) {
        base = slash + 1;
        if (!temp_dir) {
            size_t dir_len = (size_t)(base - fname);
            if (dir_len > MAXPATHLEN - 1) {
                log_printf(LOGCODE_XFER_ERROR, "temporary filename too long: %s\n", fname);
                buf[0] = '\0';
                return 0;
            }
            memcpy(buf, fname, dir_len);
            length = dir_len;
            buf[length] = '\0';
        }
    }

    if (!temp_dir) {
        // "dir/.profile" becomes "dir/.profile.XXXXXX", not "dir/..profile.XXXXXX".
        if (*base == '.')
            base++;
        buf[length++] = '.';
        buf[length] = '\0';
    }

    long room = 4089 - (long)length;
    if (room > 247)
        room = 247;
    if (room < 0) {
        log_printf(LOGCODE_XFER_ERROR, "temporary filename too long: %s\n", fname);
        buf[0] = '\0';
        return 0;
    }

    if (room) {
        size_t want = strlen(base);
        size_t copy = want < (size_t)room - 1 ? want : (size_t)room - 1;
        memcpy(buf + length, base, copy);
        size_t end = length + copy;
        // A cut inside a multi-byte character would leave half a character.
        if (copy < want && (base[copy] & 0x80)) {
            // The whole run of non-ASCII bytes before the cut is dropped, so a long name made up
            // of them can lose its entire base.
            while (end > length && (buf[end - 1] & 0x80))
                end--;
        }
        if (end > length && buf[end - 1] == '.')
            end--;
        length = end;
    } else if (length) {
        length--;
    }
    buf[length] = '\0';

    if (!unique) {
        strlcpy(buf + length, ".XXXXXX", MAXPATHLEN - length);
        return 1;
    }

    // Process id 4321 sets the counter to 4421, so 4321 to 4420 are tried. A start outside the
    // range falls back to 0 to 99.
    if (!temp_name_counter) {
        // ".%d" must fit in 7 characters: numbers stay below 1000000.
        long start = (long)getpid() + 100;
        temp_name_counter = start >= 1000000 || start < 100 ? 100 : (int)start;
    }
    // The counter does not advance and no file is created here, so a second call before the caller
    // creates the file returns the same name. If all 100 names exist, the call fails.
    for (int k = temp_name_counter - 100; k < temp_name_counter; k++) {
        bounded_snprintf(buf + length, 8, ".%d", k);
        if (access(buf, F_OK) != 0)
            return 1;
    }
    buf[0] = '\0';
    return 0;
}

void reset_temp_name_state()
{
    temp_name_counter = 0;
}
