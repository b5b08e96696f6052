#include "cli/unbuilt_options.h"

#include "cli/option_settings.h"
#include "runtime/exit.h"
#include "runtime/log.h"

namespace {

struct unbuilt_option {
    const char* name;
    bool (*in_force)();
};

// One row per behaviour still missing; rows go away as the behaviour lands.
const unbuilt_option unbuilt_options[] = {
    { "--delete", [] { return delete_mode || delete_before || delete_during || delete_after || delete_excluded; } },
    { "--delete-missing-args", [] { return (missing_args & 2) != 0; } },
    { "--max-delete", [] { return max_delete != INT32_MIN; } },
    { "--hard-links", [] { return preserve_hard_links != 0; } },
    { "--compare-dest/--copy-dest/--link-dest", [] { return basis_dir_cnt != 0; } },
    { "--fuzzy", [] { return fuzzy_basis != 0; } },
    { "--write-batch/--read-batch", [] { return write_batch != 0 || read_batch != 0; } },
    { "--usermap/--groupmap/--chown", [] { return usermap != nullptr || groupmap != nullptr; } },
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
        log_printf(LOGCODE_ERROR, "zelbo: %s is not supported yet\n", name);
        exit_cleanup(EXIT_UNSUPPORTED);
    }
}
