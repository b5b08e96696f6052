// Links the layers' callback handlers into a fuzz target.
#pragma once

#include "filelist/flist_xfer.h"
#include "transfer/file_status.h"
#include "transfer/finish.h"
#include "transfer/sender.h"

// The stream hands its work to the layers above through callbacks that those
// layers set when they are linked in. These references link them into the
// target that includes this header, so the decoders reach the same handlers as in
// the program (file outcomes, confirmed files, incremental lists, the exit
// routine keeping a partial file).
[[gnu::used]] static void (*const linked_callback_targets[])() = {
    reinterpret_cast<void (*)()>(&got_flist_entry_status),
    reinterpret_cast<void (*)()>(&successful_send),
    reinterpret_cast<void (*)()>(&recv_file_list),
    reinterpret_cast<void (*)()>(&finish_received_file),
};
