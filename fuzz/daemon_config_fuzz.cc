// Daemon configuration texts are written by administrators but read by a
// process that serves the network, often as root. Checks that no text gives
// undefined behaviour, that every getter answers with a text for every module
// the text defined, and that find_module_by_name finds each module's name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "daemon/config_params.h"
#include "settings/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("zelbo-config", 0);
    static char path[64];
    if (fd < 0)
        abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        abort();
    reset_daemon_params();
    reset_config_loading();
    int r = load_config_file(path, size && data[0] & 1);
    if (r < 0 || r > 2)
        abort();
    for (int i = -1; i < module_count(); i++) {
        if (!module_name(i) || !module_path(i) || !module_log_file(i) || !module_hosts_allow(i))
            abort();
        if (i >= 0 && find_module_by_name(module_name(i)) < i)
            abort();
    }
    return 0;
}
