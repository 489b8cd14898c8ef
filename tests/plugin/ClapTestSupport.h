/*
 * Wraps the C structures a CLAP host hands a plug-in so that tests can drive the built binary.
 * ClapModule opens the binary through Library, initialises its entry and makes initialised
 * plug-ins from its factory; paramId and extension then look things up on those plug-ins.
 * ClapEvents and ClapBytes each pass `this` as the ctx of their CLAP structures, and the callbacks
 * cast it back. So neither may be copied or moved once its lists or streams are handed to a
 * plug-in. Each plug-in must be destroyed before its ClapModule goes, because the module's
 * destructor deinitialises the entry.
 */
#pragma once

// A CLAP host's side of the calls tests make: the binary's entry and factory, event lists and
// state streams.

#include "tests/plugin/LoadedLibrary.h"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/params.h"
#include "clap/plugin-factory.h"
#include "clap/stream.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::test {

// Event lists for CLAP calls: parameter values in, and what the plug-in hands out kept.
struct ClapEvents {
    // One event the plug-in pushed out, reduced to the fields tests compare.
    struct Sent {
        uint16_t type;
        clap_id id;
        double value;  // a value event's; 0 for gestures
    };
    // Input events, served by `in` in the order add queued them.
    std::vector<clap_event_param_value_t> values;
    std::vector<Sent> sent;
    // size reports how many values were added. get returns the header of the value at index, and
    // at() throws std::out_of_range for an index past the end.
    clap_input_events_t in{this, [](const clap_input_events_t* list) {
                               return static_cast<uint32_t>(static_cast<const ClapEvents*>(list->ctx)->values.size());
                           },
                           [](const clap_input_events_t* list, uint32_t index) {
                               return &static_cast<const ClapEvents*>(list->ctx)->values.at(index).header;
                           }};
    // Keeps parameter value and gesture events, gestures with value 0, and drops every other type.
    // It answers true for every event, so the plug-in never finds the queue full.
    clap_output_events_t out{this, [](const clap_output_events_t* list, const clap_event_header_t* event) {
                                 auto* self = static_cast<ClapEvents*>(list->ctx);
                                 if (event->type == CLAP_EVENT_PARAM_VALUE) {
                                     const auto* value = reinterpret_cast<const clap_event_param_value_t*>(event);
                                     self->sent.push_back({event->type, value->param_id, value->value});
                                 } else if (event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                                            event->type == CLAP_EVENT_PARAM_GESTURE_END) {
                                     const auto* gesture = reinterpret_cast<const clap_event_param_gesture_t*>(event);
                                     self->sent.push_back({event->type, gesture->param_id, 0});
                                 }
                                 return true;
                             }};

    // Queues a value event at time 0 in the core event space. The -1 note, port, channel and key
    // are CLAP's wildcards, so the value applies to the parameter as a whole.
    void add(clap_id id, double value) {
        clap_event_param_value_t event{};
        event.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        event.param_id = id;
        event.note_id = -1;
        event.port_index = event.channel = event.key = -1;
        event.value = value;
        values.push_back(event);
    }
    // The values handed out for parameter `id`, in order.
    std::vector<double> sentValues(clap_id id) const {
        // Gesture events carry the same ids as value events, so the type is checked as well as the
        // id.
        std::vector<double> found;
        for (const Sent& s : sent)
            if (s.type == CLAP_EVENT_PARAM_VALUE && s.id == id) found.push_back(s.value);
        return found;
    }
};

// Searches linearly by display name, not by id. A get_info failure skips that index, and a name
// matching nothing throws, so a renamed parameter fails the test at once. If two parameters share
// a name, the lower index wins.
inline clap_id paramId(const clap_plugin_t* plugin, const clap_plugin_params_t* params, const std::string& name) {
    for (uint32_t i = 0; i < params->count(plugin); ++i) {
        clap_param_info_t info{};
        if (params->get_info(plugin, i, &info) && name == info.name) return info.id;
    }
    throw std::invalid_argument("no CLAP parameter " + name);
}

// A host's view of the CLAP binary: its entry initialised, plug-ins made with a given host.
class ClapModule {
public:
    explicit ClapModule(const char* file = "tolvane.clap", std::string id = "com.marlowen.tolvane")
        : binary_(std::filesystem::path(TOLVANE_CLAP_DIR) / "Tolvane" / file), library_(binary_), id_(std::move(id)) {
        entry_ = static_cast<const clap_plugin_entry_t*>(library_.symbol("clap_entry"));
        // A failed dlopen makes symbol return null, which is caught here too. If init fails the
        // constructor throws, so the destructor never runs and deinit is not called, though
        // library_ still closes the binary.
        if (entry_ == nullptr || !entry_->init(binary_.c_str())) throw std::runtime_error("cannot open " + binary_.string());
        factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    }
    // Runs before library_ is destroyed, so the entry is deinitialised while the binary is still
    // loaded.
    ~ClapModule() { entry_->deinit(); }
    ClapModule(const ClapModule&) = delete;
    ClapModule& operator=(const ClapModule&) = delete;

    const clap_plugin_t* create(const clap_host_t* host) const {
        // The plug-in is chosen by id_, so a module opened on another file also needs that file's
        // id.
        const clap_plugin_t* plugin = factory_->create_plugin(factory_, host, id_.c_str());
        // The caller owns the returned plug-in and must destroy it.
        if (plugin == nullptr || !plugin->init(plugin)) throw std::runtime_error("cannot create the CLAP plug-in");
        return plugin;
    }

private:
    std::filesystem::path binary_;
    Library library_;
    std::string id_;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
};

template <class Extension>
const Extension* extension(const clap_plugin_t* plugin, const char* id) {
    // Null when the plug-in lacks the extension; the caller must name the type that matches id.
    return static_cast<const Extension*>(plugin->get_extension(plugin, id));
}

// Bytes a host keeps for a plug-in's state.
struct ClapBytes {
    std::string bytes;
    std::size_t readAt = 0;
    clap_ostream_t out{this, [](const clap_ostream_t* s, const void* data, uint64_t size) -> int64_t {
                           // Appends every byte offered and reports all of them written.
                           static_cast<ClapBytes*>(s->ctx)->bytes.append(static_cast<const char*>(data), size);
                           return static_cast<int64_t>(size);
                       }};
    clap_istream_t in{this, [](const clap_istream_t* s, void* data, uint64_t size) -> int64_t {
                          auto* self = static_cast<ClapBytes*>(s->ctx);
                          // readAt never passes bytes.size(), so the subtraction cannot wrap, and
                          // at the end a read returns 0, which CLAP takes as end of stream. readAt
                          // is never rewound, so a ClapBytes serves a single pass: 10 bytes read 4
                          // at a time come back as 4, 4, 2, then 0.
                          const std::size_t n = std::min<std::size_t>(size, self->bytes.size() - self->readAt);
                          std::memcpy(data, self->bytes.data() + self->readAt, n);
                          self->readAt += n;
                          return static_cast<int64_t>(n);
                      }};
};

}  // namespace tolvane::test
