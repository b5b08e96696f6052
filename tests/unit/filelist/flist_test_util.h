// Shared helpers of the file-list tests: a clean process state, a byte
// stream in a temporary file, and hand-built entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/stats.h"
#include "filelist/flist.h"
#include "filelist/flist_wire.h"
#include "filelist/hlink.h"
#include "filelist/make_file.h"
#include "filelist/stream_seam.h"
#include "filelist/uidlist.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

// In a death-test child: end with the exit code at once when the exit
// routine calls exit(), so that the leak checker of a sanitizer build does not
// report what earlier tests of the parent process left behind.
inline void end_child_without_leak_report()
{
    on_exit(
        [](int status, void*) {
            fflush(nullptr);
            _exit(status);
        },
        nullptr);
}

inline void reset_flist_world(int protocol)
{
    reset_flist_state();
    reset_option_settings();
    reset_role_flags();
    reset_protocol_state();
    reset_flist_wire_state();
    reset_make_file_state();
    reset_id_lists();
    reset_file_index_state();
    free_dev_ino_tables();
    stats = transfer_stats {};
    protocol_version = protocol;
    flist_setup();
}

// A stream held in an unlinked temporary file: write, rewind, read.
struct byte_stream {
    FILE* fp = tmpfile();
    int fd() const { return fileno(fp); }
    void rewind_for_read() { lseek(fd(), 0, SEEK_SET); }
    std::vector<unsigned char> bytes() const
    {
        off_t end = lseek(fd(), 0, SEEK_END);
        std::vector<unsigned char> v((size_t)end);
        pread(fd(), v.data(), v.size(), 0);
        return v;
    }
    void put(const std::vector<unsigned char>& v)
    {
        write(fd(), v.data(), v.size());
        rewind_for_read();
    }
    ~byte_stream() { fclose(fp); }
};
