// Size arguments arrive from a client in a server's option list (--max-size,
// --min-size, --bwlimit). Checks that no text gives undefined behaviour and
// that a rewritten text is a plain byte count that parses to the same size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/size_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str(); // up to the first NUL, as a word of an argument list
    for (char unit : { 'b', 'K' }) {
        std::string copy = text;
        char* arg = copy.data();
        int64_t result = parse_size_arg(&arg, unit);
        if (arg != copy.data()) {
            if (result <= 0 || unit != 'b')
                abort();
            for (const char* p = arg; *p; p++) {
                if (*p < '0' || *p > '9')
                    abort();
            }
            // Exact only while the size fits a double's 53-bit mantissa.
            char* again = arg;
            int64_t reparsed = parse_size_arg(&again, 'b');
            if (again != arg || (result < (int64_t(1) << 53) && reparsed != result))
                abort();
            free(arg);
        }
    }
    return 0;
}
