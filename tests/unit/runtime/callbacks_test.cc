// The lower layers act on the higher ones only through callbacks that the
// higher layers set when the program starts; one left unset would silently
// skip its work (a half-received file lost at exit, a list never received).
#include <gtest/gtest.h>

#include "protocol/callbacks.h"
#include "runtime/callbacks.h"

TEST(LayerCallbacks, EveryCallbackIsSetAtStartUp)
{
    EXPECT_NE(keep_partial_file_callback, nullptr);
    EXPECT_NE(flush_stream_callback, nullptr);
    EXPECT_NE(report_error_exit_callback, nullptr);
    EXPECT_NE(send_msg_callback, nullptr);
    EXPECT_NE(add_partial_dir_rule_callback, nullptr);
    EXPECT_NE(file_status_callback, nullptr);
    EXPECT_NE(successful_send_callback, nullptr);
    EXPECT_NE(recv_extra_file_list_callback, nullptr);
    EXPECT_NE(send_extra_file_list_callback, nullptr);
}
