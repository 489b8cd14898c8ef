#pragma once

#include <dlfcn.h>

#include <filesystem>

namespace tolvane::test {

// A loaded plug-in binary, closed again at the end of the test.
class Library {
public:
    explicit Library(const std::filesystem::path& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    void* handle() const { return handle_; }
    void* symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

private:
    void* handle_;
};

}  // namespace tolvane::test
