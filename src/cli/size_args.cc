#include "cli/size_args.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "runtime/exit.h"
#include "runtime/format.h"

// The number is read with the C locale's decimal point whatever locale the
// process selected.
static double read_decimal(const char* text)
{
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    if (!c_locale)
        return atof(text);
    return strtod_l(text, nullptr, c_locale);
}

static bool is_digit_byte(char c)
{
    return c >= '0' && c <= '9';
}

int64_t parse_size_arg(char** size_arg, char default_unit)
{
    const char* arg = *size_arg;
    const char* s = arg;
    bool rewrite = false;

    bool digits = false;
    for (; is_digit_byte(*s); s++)
        digits = true;
    if (*s == '.') {
        for (s++; is_digit_byte(*s); s++)
            digits = true;
    }
    // A unit alone ("k", "" or ".") is no size: read as 0 it would make
    // --max-size skip every file that holds anything.
    if (!digits)
        return -1;

    char unit = default_unit;
    if (*s && *s != '+' && *s != '-')
        unit = *s++;
    int power;
    switch (unit) {
    case 'b':
    case 'B':
        power = 0;
        break;
    case 'k':
    case 'K':
        power = 1;
        break;
    case 'm':
    case 'M':
        power = 2;
        break;
    case 'g':
    case 'G':
        power = 3;
        break;
    default:
        return -1;
    }

    int64_t base;
    if (*s == 'b' || *s == 'B') {
        base = 1000;
        rewrite = true;
        s++;
    } else if (!*s || *s == '+' || *s == '-') {
        base = 1024;
    } else if ((s[0] == 'i' || s[0] == 'I') && (s[1] == 'b' || s[1] == 'B')) {
        base = 1024;
        s += 2;
    } else {
        return -1;
    }

    int64_t multiplier = 1;
    for (int i = 0; i < power; i++)
        multiplier *= base;
    double value = (double)multiplier * read_decimal(arg);
    // A size that a signed 64-bit integer cannot hold is no size at all;
    // converting it would be undefined.
    if (!(value < 9223372036854775808.0) || !(value > -9223372036854775808.0))
        return -1;
    int64_t size = (int64_t)value;

    if ((*s == '+' || *s == '-') && s[1] == '1') {
        size += *s == '+' ? 1 : -1;
        rewrite = true;
        s += 2;
    }
    if (*s)
        return -1;

    if (size > 0 && rewrite && default_unit == 'b') {
        char digits[32];
        bounded_snprintf(digits, sizeof digits, "%lld", (long long)size);
        char* copy = strdup(digits);
        if (!copy)
            exit_out_of_memory("parse_size_arg");
        *size_arg = copy;
    }
    return size;
}
