/*
 * Holds independent helpers for sleeping, times, file names, number and mode text, and bounded
 * copies. Several formatters return static storage, so their results must be used or copied before
 * a later call overwrites them; big integers rotate through four buffers, which lets one message
 * hold four of them. Large doubles are formatted by handing their whole part and fraction text to
 * the integer formatter. The digit separator is global state, chosen once when first needed.
 */
#include "runtime/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "runtime/format.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"

// Zero means not chosen yet; format_big_int sets it on the first call with a nonzero human_level.
char number_separator = 0;

int sleep_ms(int ms)
{
    if (ms <= 0)
        return 1;
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = (long)(ms % 1000) * 1000000L;
    // nanosleep leaves the unslept time in `left` when a signal cuts it short.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) { }
    return 1;
}

const char* format_timestamp(time_t t)
{
    static char buf[200];
    struct tm tm;
    // Leaves an empty text when the time cannot be converted.
    buf[0] = '\0';
    if (localtime_r(&t, &tm))
        strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    char* nl = strchr(buf, '\n');
    if (nl)
        *nl = '\0';
    return buf;
}

void time_of_day(int64_t* sec, int64_t* usec)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *sec = ts.tv_sec;
    *usec = ts.tv_nsec / 1000;
}

// Orders two times as -1, 0 or 1, treating those within modify_window as equal. For 100 and 102, a
// window of 1 gives -1 and a window of 2 gives 0.
int compare_mtime(time_t t1, time_t t2)
{
    int64_t window = modify_window;
    int64_t shifted;
    if (t1 < t2) {
        if (window == 0)
            return -1;
        // A window that cannot move t1 forward (negative, or overflowing)
        // makes the times equal.
        if (!__builtin_add_overflow((int64_t)t1, window, &shifted) && shifted > t1 && shifted < t2)
            return -1;
        return 0;
    }
    if (t1 > t2) {
        if (window == 0)
            return 1;
        if (!__builtin_add_overflow((int64_t)t2, window, &shifted) && shifted > t2 && shifted < t1)
            return 1;
        return 0;
    }
    return 0;
}

namespace {

// The word must be all that is left up to end, not just a prefix of it.
bool rest_equals(const char* rest, const char* end, const char* word)
{
    size_t len = strlen(word);
    return (size_t)(end - rest) == len && memcmp(rest, word, len) == 0;
}

} // namespace

// Scans dots from the right and returns a pointer into name, so the suffix ends after suffix_len
// bytes, not at a terminator. "libx.so.1.2" passes over ".2" and ".1" and gives ".so" with length
// 3; "a.12" keeps ".12" because nothing precedes it.
const char* filename_suffix(const char* name, int len, int* suffix_len)
{
    const char* whole_end = name + (len > 0 ? len : 0);
    // Leading dots mark hidden files, not suffixes.
    while (len > 0 && *name == '.') {
        name++;
        len--;
    }
    bool had_tilde = false;
    if (len > 1 && name[len - 1] == '~') {
        len--;
        had_tilde = true;
    }

    const char* result = "";
    *suffix_len = 0;
    const char* end = name + len;
    for (const char* s = end - 1; s > name; s--) {
        if (*s != '.')
            continue;
        int cand_len = (int)(end - s);
        // Moved even when this candidate is skipped, so the next one is measured up to this dot.
        end = s;
        // Backup-style endings are not the file's real type.
        if (cand_len == 4 && (rest_equals(s + 1, whole_end, "bak") || rest_equals(s + 1, whole_end, "old")))
            continue;
        if (cand_len == 5 && rest_equals(s + 1, whole_end, "orig"))
            continue;
        // Numbered backups: "f.c.~1~" has lost its last tilde by now, ".~1" is skipped and ".c" is
        // found.
        if (cand_len > 2 && had_tilde && s[1] == '~' && is_digit_char(s + 2))
            continue;
        result = s;
        *suffix_len = cand_len;
        // A bare dot at the end is taken as the suffix.
        if (cand_len == 1)
            break;
        // A numeric suffix (a library version) yields to the one before it.
        bool all_digits = true;
        for (int i = 1; i < cand_len; i++) {
            if (!is_digit_char(s + i)) {
                all_digits = false;
                break;
            }
        }
        if (!all_digits)
            break;
    }
    return result;
}

// Edit distance in which each edit costs 65536 plus a byte value, or plus the byte difference for
// a replacement. The number of edits thus dominates and the bytes settle near ties: "a" against
// "c" costs 65538.
uint32_t name_distance(const char* a, unsigned la, const char* b, unsigned lb)
{
    const uint32_t UNIT = 65536;
    const unsigned char* ua = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* ub = reinterpret_cast<const unsigned char*>(b);

    if (la == 0 || lb == 0) {
        const unsigned char* other = la ? ua : ub;
        unsigned other_len = la ? la : lb;
        uint32_t cost = other_len * UNIT;
        for (unsigned i = 0; i < other_len; i++)
            cost += other[i];
        return cost;
    }

    uint32_t stack_row[MAXPATHLEN];
    std::vector<uint32_t> heap_row;
    uint32_t* row = stack_row;
    // Callers pass file names; a longer text must still not overrun the row.
    if (lb > MAXPATHLEN) {
        heap_row.resize(lb);
        row = heap_row.data();
    }
    // One row of the table is enough: row[j] holds the previous line's value until it is
    // overwritten.
    for (unsigned j = 0; j < lb; j++)
        row[j] = (j + 1) * UNIT;

    for (unsigned i = 0; i < la; i++) {
        // diag is the value up and to the left, saved from row before being overwritten.
        uint32_t diag = i * UNIT;
        uint32_t left = (i + 1) * UNIT;
        for (unsigned j = 0; j < lb; j++) {
            uint32_t up = row[j];
            uint32_t cost = ua[i] == ub[j] ? 0 : UNIT + (ua[i] > ub[j] ? ua[i] - ub[j] : ub[j] - ua[i]);
            uint32_t via_edit = up < left ? up + UNIT + ua[i] : left + UNIT + ub[j];
            uint32_t via_diag = diag + cost;
            uint32_t value = via_edit < via_diag ? via_edit : via_diag;
            row[j] = left = value;
            diag = up;
        }
    }
    return row[lb - 1];
}

const char* sum_as_hex(const unsigned char* sum)
{
    static char buf[33];
    static const char hex[] = "0123456789abcdef";
    int len = checksum_len;
    if (len < 0)
        len = 0;
    // 16 bytes make 32 digits, which with the terminator just fill buf.
    if (len > 16)
        len = 16;
    for (int i = 0; i < len; i++) {
        buf[2 * i] = hex[sum[i] >> 4];
        buf[2 * i + 1] = hex[sum[i] & 0xF];
    }
    buf[2 * len] = '\0';
    return buf;
}

// Level 0 gives plain digits, 1 groups them by three, 2 scales by 1000 and higher levels by 1024.
// 1234567 becomes "1,234,567" at level 1 (with a comma separator) and "1.23M" at level 2.
const char* format_big_int(int64_t num, int human_level, const char* fraction)
{
    static char bufs[4][128];
    static int which;

    if (human_level && !number_separator) {
        // Printing a fraction shows whether the locale's decimal point is "."; the separator is
        // then the other character.
        char probe[32];
        bounded_snprintf(probe, sizeof probe, "%f", 3.14);
        number_separator = strchr(probe, '.') ? ',' : '.';
    }
    which = (which + 1) % 4;
    char* buf = bufs[which];

    if (human_level > 1) {
        int mult = human_level == 2 ? 1000 : 1024;
        if (num >= mult || num <= -mult) {
            double d = (double)num / mult;
            char unit = 'K';
            if (!(d < mult && d > -mult)) {
                d /= mult;
                unit = 'M';
                if (!(d < mult && d > -mult)) {
                    d /= mult;
                    unit = 'G';
                    if (!(d < mult && d > -mult)) {
                        d /= mult;
                        unit = 'T';
                    }
                }
            }
            bounded_snprintf(buf, sizeof bufs[0], "%.2f%c", d, unit);
            return buf;
        }
    }

    // Built from the end: at most 20 digits, 6 separators and a sign precede
    // the fraction, so the fraction keeps what fits after them.
    char* s = buf + sizeof bufs[0];
    *--s = '\0';
    if (fraction) {
        size_t flen = strlen(fraction);
        size_t room = sizeof bufs[0] - 1 - 28;
        if (flen > room)
            flen = room;
        s -= flen;
        memcpy(s, fraction, flen);
    }
    // The digit loop would write nothing for zero.
    if (num == 0) {
        *--s = '0';
        return s;
    }
    bool negative = num < 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, which has no positive int64_t
    // counterpart.
    uint64_t magnitude = negative ? 0 - (uint64_t)num : (uint64_t)num;
    int digits = 0;
    while (magnitude) {
        if (human_level && digits && digits % 3 == 0)
            *--s = number_separator;
        *--s = (char)('0' + magnitude % 10);
        magnitude /= 10;
        digits++;
    }
    if (negative)
        *--s = '-';
    return s;
}

const char* format_big_double(double x, int human_level, int fraction_digits)
{
    static char buf[128];
    bounded_snprintf(buf, sizeof buf, "%.*f", fraction_digits, x);
    // x - x is nonzero for infinities, and NaN differs from itself; both keep their printf text.
    if (!human_level || !(x >= 1000 || x <= -1000) || x != x || x - x != 0)
        return buf;
    // At least four digits stand before the fraction, so skipping one byte passes a sign without
    // missing the point. 1234.5 with two digits hands over 1234 and ".50".
    const char* fraction = buf + 1;
    while (is_digit_char(fraction))
        fraction++;
    int64_t whole;
    // Converting a double outside the int64_t range is undefined, so such values are clamped.
    if (x >= 9223372036854775807.0)
        whole = INT64_MAX;
    else if (x <= -9223372036854775808.0)
        whole = INT64_MIN;
    else
        whole = (int64_t)x;
    return format_big_int(whole, human_level, fraction);
}

// Writes ten characters and a terminator; a regular file with mode 0755 gives "-rwxr-xr-x".
void mode_string(char buf[11], mode_t mode)
{
    static const char letters[] = "rwxrwxrwx";
    memcpy(buf, "----------", 11);
    for (int i = 0; i < 9; i++) {
        if (mode & (1u << (8 - i)))
            buf[i + 1] = letters[i];
    }
    // The special bits share the execute columns, so they are written after the loop; a capital
    // means the execute bit is off.
    if (mode & S_ISUID)
        buf[3] = mode & S_IXUSR ? 's' : 'S';
    if (mode & S_ISGID)
        buf[6] = mode & S_IXGRP ? 's' : 'S';
    if (mode & S_ISVTX)
        buf[9] = mode & S_IXOTH ? 't' : 'T';
    switch (mode & S_IFMT) {
    case S_IFIFO:
        buf[0] = 'p';
        break;
    case S_IFCHR:
        buf[0] = 'c';
        break;
    case S_IFDIR:
        buf[0] = 'd';
        break;
    case S_IFBLK:
        buf[0] = 'b';
        break;
    case S_IFLNK:
        buf[0] = 'l';
        break;
    case S_IFSOCK:
        buf[0] = 's';
        break;
    }
}

// Returns the full length of src, so a result of size or more means truncation. Size 0 writes
// nothing.
size_t strlcpy(char* dst, const char* src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size)
{
    size_t d = strnlen(dst, size);
    // No terminator within size: dst is left alone, and the result is at least size.
    if (d == size)
        return d + strlen(src);
    return d + strlcpy(dst + d, src, size - d);
}
