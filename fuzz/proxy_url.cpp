// LIB_FTPSetProxy over any text: a URL taken has a proxy host and a port above 0, user and
// password without CR, LF or NUL, and everything taken is released at the quit.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "control/proxy.h"
#include "fuzz/check.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string url(reinterpret_cast<const char *>(data), size);
    const size_t live = HostLiveAllocations();
    FTPHandle *handle = LIB_FTPInit(nullptr);
    require(handle != nullptr, "a blank record");
    int32_t taken = LIB_FTPSetProxy(nullptr, handle, url.c_str());
    if (taken == 1 && handle->proxy != nullptr) {
        const FTPProxy *proxy = handle->proxy;
        require(proxy->host[0] != '\0' && proxy->port > 0, "a proxy has a host and a port");
        require(strpbrk(proxy->user, "\r\n") == nullptr &&
                    strpbrk(proxy->password, "\r\n") == nullptr,
                "no line break in the login");
    } else {
        require(taken == 1 ? url.c_str()[0] == '\0' : handle->proxy == nullptr,
                "a refusal sets no proxy");
    }
    LIB_FTPQuit(nullptr, handle);
    require(HostLiveAllocations() == live, "nothing is left allocated");
    return 0;
}
