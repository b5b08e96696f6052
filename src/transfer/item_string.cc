/*
 * Tests a format for an escape letter and renders item flags as the fixed-width change string.
 * format_has_escape accepts the same apostrophes, minus sign and digits as expand_log_format, and
 * the two parsers have to agree for the derived format flags to be right.
 */
#include <cstring>
#include <sys/stat.h>

#include "settings/option_settings.h"
#include "settings/roles.h"
#include "transfer/item_output.h"
#include "transfer/itemflags.h"
#include "transfer/xfer_seam.h"

int64_t base_bytes_read = 0;
int64_t base_bytes_written = 0;
unsigned char last_file_sum[16];

int format_has_escape(const char* format, char letter)
{
    if (!format)
        return 0;
    for (const char* p = strchr(format, '%'); p; p = strchr(p, '%')) {
        p++;
        while (*p == '\'')
            p++;
        if (*p == '-')
            p++;
        while (*p >= '0' && *p <= '9')
            p++;
        while (*p == '\'')
            p++;
        if (!*p)
            break;
        // On a mismatch p stays on the letter, so in %%i the second percent sign starts a new
        // escape and i is found.
        if (*p == letter)
            return 1;
    }
    return 0;
}

void itemized_change_string(char* c, uint32_t iflags, mode_t mode)
{
    if (iflags & ITEM_DELETION) {
        memcpy(c, "*deleting  ", ITEMIZE_STRING_LEN + 1);
        return;
    }
    bool is_link = S_ISLNK(mode);
    if (iflags & ITEM_LOCAL)
        c[0] = iflags & ITEM_HAS_ALT_NAME ? 'h' : 'c';
    else if (iflags & ITEM_XFER)
        c[0] = am_sender && !local_server ? '<' : '>';
    else
        c[0] = '.';
    c[1] = is_link                         ? 'L'
        : S_ISDIR(mode)                    ? 'd'
        : S_ISSOCK(mode) || S_ISFIFO(mode) ? 'S'
        : S_ISCHR(mode) || S_ISBLK(mode)   ? 'D'
                                           : 'f';
    c[2] = iflags & ITEM_CHANGED ? 'c' : '.';
    // Bit 0x0004 means size for a file but an unset time for a symbolic link, so a link shows a
    // dot here and a capital T in the next column.
    c[3] = !is_link && iflags & ITEM_SIZE ? 's' : '.';
    if (!(iflags & ITEM_TIME))
        c[4] = '.';
    else if (is_link)
        c[4] = !preserve_times || !receiver_link_times || iflags & ITEM_TIME_UNSET ? 'T' : 't';
    else
        c[4] = preserve_times ? 't' : 'T';
    c[5] = iflags & ITEM_PERMS ? 'p' : '.';
    c[6] = iflags & ITEM_OWNER ? 'o' : '.';
    c[7] = iflags & ITEM_GROUP ? 'g' : '.';
    c[8] = iflags & ITEM_ATIME ? 'u' : '.';
    c[9] = iflags & ITEM_ACL ? 'a' : '.';
    c[10] = iflags & ITEM_XATTR ? 'x' : '.';
    c[11] = '\0';

    // ITEM_NEW wins over ITEM_NO_DETAIL. Blanks replace dots only when no data moved: an unchanged
    // file is .f and nine spaces, while a transfer with no other flags keeps >f and nine dots.
    char fill = 0;
    if (iflags & ITEM_NEW)
        fill = '+';
    else if (iflags & ITEM_NO_DETAIL)
        fill = '?';
    else if (c[0] == '.' || c[0] == 'h' || c[0] == 'c') {
        bool all_dots = true;
        for (int i = 2; i < ITEMIZE_STRING_LEN; i++)
            all_dots = all_dots && c[i] == '.';
        if (all_dots)
            fill = ' ';
    }
    if (fill)
        memset(c + 2, fill, ITEMIZE_STRING_LEN - 2);
}
