// chmod rule texts come from the command line and from a daemon module's
// configuration. Checks that no text gives undefined behaviour, that a refused
// text leaves the list as it was, and that applying the rules only ever
// changes the permission bits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "filelist/chmod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    chmod_rule* list = nullptr;
    chmod_rule* kept = parse_chmod_spec("u+r", &list);
    chmod_rule* first = parse_chmod_spec(text.c_str(), &list);
    if (!first && kept->next)
        abort();
    if (first && kept->next != first)
        abort();
    for (mode_t mode : { (mode_t)(S_IFREG | 0644), (mode_t)(S_IFDIR | 0755), (mode_t)(S_IFREG | 07777) }) {
        mode_t out = apply_chmod_rules(mode, list);
        if ((out & ~(mode_t)07777) != (mode & ~(mode_t)07777))
            abort();
    }
    free_chmod_rules(list);
    return 0;
}
