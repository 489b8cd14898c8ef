/*
 * Each call recovers the object from the address the caller passes in and works on bytes_ with the
 * cursor at_, which read, write and seek keep within 0 to the byte count.
 */
#pragma once

// A VST3 stream over bytes in memory, as hosts hand them to a component's state calls: it
// reads what it holds, takes what is written and seeks within it.

#include "travesty/base.h"
#include "travesty/bstream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tolvane::plugin {

class Vst3MemoryStream {
public:
    explicit Vst3MemoryStream(std::string bytes = {}) : bytes_(std::move(bytes)) {}
    Vst3MemoryStream(const Vst3MemoryStream&) = delete;
    Vst3MemoryStream& operator=(const Vst3MemoryStream&) = delete;

    // Hands out this object's own address, whose first member points at the function table; it is
    // valid only while the object lives.
    v3_bstream** stream() { return reinterpret_cast<v3_bstream**>(this); }
    const std::string& bytes() const { return bytes_; }

private:
    struct Vtable {
        v3_funknown unknown;
        v3_bstream stream;
    };
    static Vst3MemoryStream& of(void* self) { return *static_cast<Vst3MemoryStream*>(self); }

    // Owned by whoever made it: references are not counted.
    static v3_result V3_API queryInterface(void*, const v3_tuid, void** obj) {
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    // Both add and release give 1 and free nothing, so the stream must outlive every use of its
    // pointer.
    static uint32_t V3_API reference(void*) { return 1; }
    static v3_result V3_API read(void* self, void* buffer, int32_t size, int32_t* read) {
        Vst3MemoryStream& s = of(self);
        // A negative size reads nothing, and the count stops at what is left: with 10 bytes, at_ 8
        // and size 4, n is 2.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(size, 0)), s.bytes_.size() - s.at_);
        std::memcpy(buffer, s.bytes_.data() + s.at_, n);
        s.at_ += n;
        if (read) *read = static_cast<int32_t>(n);
        return V3_OK;
    }
    static v3_result V3_API write(void* self, void* buffer, int32_t size, int32_t* written) {
        const std::size_t n = static_cast<std::size_t>(std::max(size, 0));
        Vst3MemoryStream& s = of(self);
        // Overwrites from at_ and appends the rest: with 10 bytes, at_ 8 and 4 bytes written, 2
        // are replaced and 2 appended, leaving 12.
        s.bytes_.replace(s.at_, std::min(n, s.bytes_.size() - s.at_), static_cast<const char*>(buffer), n);
        s.at_ += n;
        if (written) *written = static_cast<int32_t>(n);
        return V3_OK;
    }
    static v3_result V3_API seek(void* self, int64_t pos, int32_t mode, int64_t* result) {
        Vst3MemoryStream& s = of(self);
        const auto size = static_cast<int64_t>(s.bytes_.size());
        const int64_t base = mode == V3_SEEK_SET ? 0 : mode == V3_SEEK_CUR ? static_cast<int64_t>(s.at_) : size;
        // A mode other than SET or CUR counts from the end, and the target is clamped, so a seek
        // never leaves the bytes held.
        s.at_ = static_cast<std::size_t>(std::clamp<int64_t>(base + pos, 0, size));
        if (result) *result = static_cast<int64_t>(s.at_);
        return V3_OK;
    }
    static v3_result V3_API tell(void* self, int64_t* pos) {
        *pos = static_cast<int64_t>(of(self).at_);
        return V3_OK;
    }

    static constexpr Vtable kVtable{{queryInterface, reference, reference}, {read, write, seek, tell}};

    const Vtable* vtable_ = &kVtable;  // first: the object is a pointer to its interface
    std::string bytes_;
    std::size_t at_ = 0;
};

}  // namespace tolvane::plugin
