#include "cli/unbuilt_options.h"

#include <array>

#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/roles.h"

namespace {

struct unbuilt_option {
    const char* name;
    bool (*in_force)();
};

// One row per behaviour still missing; rows go away as the behaviour lands.
// Every way of asking for a behaviour has its row, so that none of them is
// accepted and then silently does nothing. Every behaviour is built now.
constexpr std::array<unbuilt_option, 0> unbuilt_options {};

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
        // The refusal is for the terminal, also in a daemon, whose
        // messages would otherwise go to its log only.
        am_daemon = 0;
        log_printf(LOGCODE_ERROR, "zelbo: %s is not supported yet\n", name);
        exit_cleanup(EXIT_UNSUPPORTED);
    }
}
