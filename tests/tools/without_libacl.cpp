// Preloaded into a run to stand for a system where libacl cannot be loaded: dlopen refuses
// the library and loads anything else as usual.

#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode)
{
    using Open = void* (*)(const char*, int);
    static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strstr(file, "libacl") != nullptr)
        return nullptr;
    return real(file, mode);
}
