#include "cli/unbuilt_options.h"

#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/roles.h"

namespace {

struct unbuilt_option {
    const char* name;
    bool (*in_force)();
};

// One row per behaviour still missing; rows go away as the behaviour lands.
// Every way of asking for a behaviour has its row, so that none of them is
// accepted and then silently does nothing.
const unbuilt_option unbuilt_options[] = {
    { "--daemon", [] { return am_daemon != 0; } },
};

} // namespace

const char* first_unbuilt_option()
{
    for (const auto& o : unbuilt_options)
        if (o.in_force())
            return o.name;
    return nullptr;
}

void refuse_unbuilt_options()
{
    if (const char* name = first_unbuilt_option()) {
        // No daemon runs yet: the refusal is for the terminal, where a
        // daemon's messages would go to its log instead.
        am_daemon = 0;
        log_printf(LOGCODE_ERROR, "zelbo: %s is not supported yet\n", name);
        exit_cleanup(EXIT_UNSUPPORTED);
    }
}
