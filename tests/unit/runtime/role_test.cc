/*
 * Checks which word role_name gives as option parsing ends and the role globals change. The flags
 * accumulate, so each expectation depends on the assignments above it: am_sender wins while
 * am_generator is still set.
 */
#include <gtest/gtest.h>

#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/roles.h"

TEST(RoleName, FollowsParsingAndRoleFlags)
{
    reset_option_settings();
    reset_role_flags();
    EXPECT_STREQ(role_name(), "client");
    am_server = 1;
    EXPECT_STREQ(role_name(), "server");
    parsing_options = 0;
    EXPECT_STREQ(role_name(), "Receiver");
    am_receiver = 1;
    EXPECT_STREQ(role_name(), "receiver");
    am_receiver = 0;
    am_generator = 1;
    EXPECT_STREQ(role_name(), "generator");
    am_sender = 1;
    EXPECT_STREQ(role_name(), "sender");
    reset_option_settings();
    reset_role_flags();
}
