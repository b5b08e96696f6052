/*
 * Chooses the role word from global flags; the first flag set, in the order tested, decides.
 */
#include "runtime/role.h"

#include "settings/option_settings.h"
#include "settings/roles.h"

const char* role_name()
{
    if (parsing_options)
        return am_server ? "server" : "client";
    if (am_sender)
        return "sender";
    if (am_generator)
        return "generator";
    if (am_receiver)
        return "receiver";
    return "Receiver";
}
