// Host access lists come from the configuration and client addresses from
// the connection. Input: the client's address, a newline, the host name, a
// newline, the list. Checks that no input gives undefined behaviour and that
// a list matches exactly when one of its tokens does. Forward lookups stay
// off, so no name is sent to a resolver.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    size_t nl1 = text.find('\n');
    if (nl1 == std::string::npos)
        return 0;
    size_t nl2 = text.find('\n', nl1 + 1);
    if (nl2 == std::string::npos)
        return 0;
    std::string addr = text.substr(0, nl1);
    std::string host = text.substr(nl1 + 1, nl2 - nl1 - 1);
    std::string list = text.substr(nl2 + 1);
    forward_lookup_enabled = 0;
    const char* host_p = host.c_str();
    int whole = access_match(list.c_str(), addr.c_str(), &host_p);
    std::string lowered = list;
    for (char& c : lowered)
        c = (char)tolower((unsigned char)c);
    int any = 0;
    char* save = nullptr;
    for (char* tok = strtok_r(lowered.data(), " ,\t", &save); tok; tok = strtok_r(nullptr, " ,\t", &save)) {
        if (match_hostname(&host_p, addr.c_str(), tok) || match_address(addr.c_str(), tok))
            any = 1;
    }
    if (whole != any)
        abort();
    return 0;
}
