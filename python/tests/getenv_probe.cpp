// Loaded with LD_PRELOAD into a Python process: reports on standard error
// every read of a variable that chooses the store's location made while the
// calling thread does not hold the interpreter lock. Python threads change
// the environment (os.environ) under that lock, so such a read races them.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

using GetenvFunction = char* (*)(const char*);
using GilCheckFunction = int (*)();

bool chooses_the_store(const char* name) {
    for (const char* watched : {"QUORIX_STORE", "XDG_DATA_HOME", "HOME"}) {
        if (std::strcmp(name, watched) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" char* getenv(const char* name) {
    static const auto real = reinterpret_cast<GetenvFunction>(dlsym(RTLD_NEXT, "getenv"));
    if (name != nullptr && chooses_the_store(name)) {
        const auto holds_lock = reinterpret_cast<GilCheckFunction>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
        if (holds_lock != nullptr && holds_lock() == 0) {
            std::fprintf(stderr, "getenv(%s) without the interpreter lock\n", name);
        }
    }
    return real(name);
}
