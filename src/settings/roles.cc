/*
 * Defines the flags that say which part this process plays, and clears them all together.
 */
#include "settings/roles.h"

int am_server = 0;
int am_sender = 0;
int am_daemon = 0;
int am_generator = 0;
int am_receiver = 0;
int local_server = 0;
int daemon_connection = 0;

void reset_role_flags()
{
    am_server = am_sender = am_daemon = 0;
    am_generator = am_receiver = 0;
    local_server = daemon_connection = 0;
}
