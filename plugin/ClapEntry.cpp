// The CLAP entry the plug-ins export: DPF's own (compiled under another name, see
// CMakeLists.txt), with four things added from our side.
// - A state extension. DPF offers CLAP state only together with its own state machinery, which
//   would change the LV2 and VST3 plug-ins as well; this one stores every parameter by symbol.
// - A latency extension for hosts that have none. DPF's glue reports a latency change through the
//   host's latency extension without checking that the host offers one, which crashes such a
//   host on deactivation; the glue here sees a host that always has it.
// - Latency reports held to real changes. DPF's glue compares the latency with the last one it
//   reported (0 at first), not with the one the host read at activation, so a first process call
//   finds a change that is none: it asks the host, from the audio thread, to restart the
//   plug-in, and later tells it the latency changed; a host that acts on the restart does so
//   mid-session, even mid-export. The glue's restart requests reach the host only when the
//   latency differs from the one the host read at activation, and its latency changes only when
//   it differs from the one last heard of.
// - The panel's edits. DPF's glue queues them for the next process call (a flush does not empty
//   that queue) and never asks the host for one, so a host that saves its session before it
//   processes saved the values from before the edit, and a state it loaded meanwhile was
//   overwritten by the queued edit later. The editor sends them here instead (ClapPanelEdits).

#include "clap/entry.h"
#include "clap/ext/gui.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/plugin-factory.h"
#include "platform/os/Log.h"
#include "plugin/ClapPanelEdits.h"
#include "plugin/CreatedAdapter.h"
#include "plugin/EditorEditTarget.h"
#include "plugin/ParameterState.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

extern "C" const clap_plugin_entry_t tolvane_dpf_clap_entry;

namespace {

using tolvane::plugin::AudioUnitAdapter;
using tolvane::plugin::ClapPanelEdits;

const clap_plugin_factory_t* dpfFactory() {
    return static_cast<const clap_plugin_factory_t*>(tolvane_dpf_clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
}

const OSLog& clapLog() {
    static const OSLog log("com.marlowen.tolvane.plugin", "ClapEntry");
    return log;
}

// ---- The host as DPF's glue sees it --------------------------------------------------------

// The real host, with the glue's latency reports held to real changes (see above) and a latency
// extension whether the real host has one or not. DPF's glue calls the real host's extensions
// with this copy, and a host finds its own object through host_data, so the copy keeps the real
// host's; the shim is found from the copy's address.
class HostShim {
public:
    explicit HostShim(const clap_host_t* real) : host_(*real), real_(real) {
        host_.get_extension = getExtension;
        host_.request_restart = requestRestart;
        host_.request_process = [](const clap_host_t* h) { forward(h, &clap_host_t::request_process); };
        host_.request_callback = [](const clap_host_t* h) { forward(h, &clap_host_t::request_callback); };
    }
    HostShim(const HostShim&) = delete;
    HostShim& operator=(const HostShim&) = delete;

    const clap_host_t* host() const { return &host_; }
    const clap_host_t* real() const { return real_; }

    template <class Extension>
    const Extension* realExtension(const char* id) const {
        return real_->get_extension ? static_cast<const Extension*>(real_->get_extension(real_, id)) : nullptr;
    }

    // The plug-in whose latency the reports are checked against, through DPF's own extension,
    // which the host reads as well. Until the first activation the host has read nothing that
    // counts, so the latency it would read now stands for the one it knows.
    void watch(const clap_plugin_t* dpf) {
        dpf_ = dpf;
        dpfLatency_ = static_cast<const clap_plugin_latency_t*>(dpf->get_extension(dpf, CLAP_EXT_LATENCY));
        activated();
    }

    // After each activation, at which the host reads the latency.
    void activated() {
        const uint32_t now = latency();
        readAtActivation_ = now;
        lastHeard_ = now;
    }

private:
    static HostShim& of(const clap_host_t* host) {
        static_assert(std::is_standard_layout_v<HostShim>, "the copy of the host must lead back to its HostShim");
        return *reinterpret_cast<HostShim*>(const_cast<clap_host_t*>(host));
    }

    uint32_t latency() const { return dpfLatency_ != nullptr ? dpfLatency_->get(dpf_) : 0; }

    static const void* getExtension(const clap_host_t* host, const char* id) {
        if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kLatency;
        return of(host).realExtension<void>(id);
    }

    static void forward(const clap_host_t* host, void (*clap_host_t::*request)(const clap_host_t*)) {
        const clap_host_t* real = of(host).real_;
        if (real->*request) (real->*request)(real);
    }

    // The glue asks for a restart only for its latency, from the audio thread: atomics only.
    static void requestRestart(const clap_host_t* host) {
        const HostShim& shim = of(host);
        if (shim.latency() != shim.readAtActivation_.load()) forward(host, &clap_host_t::request_restart);
    }

    // The glue reports a change on the main thread.
    static void latencyChanged(const clap_host_t* host) {
        HostShim& shim = of(host);
        const uint32_t now = shim.latency();
        if (shim.lastHeard_.exchange(now) == now) return;
        if (const auto* latency = shim.realExtension<clap_host_latency_t>(CLAP_EXT_LATENCY)) latency->changed(shim.real_);
    }

    static const clap_host_latency_t kLatency;

    clap_host_t host_;  // first, so that its address is the shim's
    const clap_host_t* real_;
    const clap_plugin_t* dpf_ = nullptr;
    const clap_plugin_latency_t* dpfLatency_ = nullptr;
    std::atomic<uint32_t> readAtActivation_{0};
    std::atomic<uint32_t> lastHeard_{0};
};

const clap_host_latency_t HostShim::kLatency = {HostShim::latencyChanged};

// ---- The plug-in as the host sees it ---------------------------------------------------------

// DPF's plug-in behind our own clap_plugin_t, so that we can add the state extension and see each
// activation. The host hands our clap_plugin_t to DPF's extensions too, and they find their
// instance through its plugin_data, so that stays DPF's; ours is the structure our clap_plugin_t
// begins.
struct PluginShim {
    clap_plugin_t plugin{};
    const clap_plugin_t* dpf = nullptr;
    AudioUnitAdapter* adapter = nullptr;  // owned by DPF's plug-in; null if it could not be found
    std::unique_ptr<HostShim> host;
    std::unique_ptr<ClapPanelEdits> edits;  // null without the adapter

    static PluginShim& of(const clap_plugin_t* plugin) {
        return *reinterpret_cast<PluginShim*>(const_cast<clap_plugin_t*>(plugin));
    }
    static const clap_plugin_t* dpfOf(const clap_plugin_t* plugin) { return of(plugin).dpf; }
    static ClapPanelEdits* editsOf(const clap_plugin_t* plugin) { return of(plugin).edits.get(); }
};
static_assert(std::is_standard_layout_v<PluginShim>, "a clap_plugin_t pointer must lead back to its PluginShim");

bool writeAll(const clap_ostream_t* stream, const std::string& bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const int64_t n = stream->write(stream, bytes.data() + written, bytes.size() - written);
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool saveState(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    return writeAll(stream, tolvane::plugin::saveParameterState(*PluginShim::of(plugin).adapter));
}

bool loadState(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    PluginShim& shim = PluginShim::of(plugin);
    std::string document;
    const auto reading = tolvane::plugin::readBoundedState(
        [stream](char* buffer, int64_t size) { return stream->read(stream, buffer, static_cast<uint64_t>(size)); }, document);
    if (reading != tolvane::plugin::StateReading::complete) {
        clapLog().error("cannot load the state the host handed over: " + tolvane::plugin::stateRefusal(reading));
        return false;
    }
    Error error;
    if (!tolvane::plugin::loadParameterState(*shim.adapter, document, &error)) {
        clapLog().error("cannot load the state: " + error.description());
        return false;
    }
    // The loaded values replace what the host was still to hear of the panel's edits.
    shim.edits->stateLoaded();
    // State is loaded on the main thread, where the host may be told to read the values again.
    if (const auto* params = shim.host->realExtension<clap_host_params_t>(CLAP_EXT_PARAMS))
        params->rescan(shim.host->real(), CLAP_PARAM_RESCAN_VALUES);
    return true;
}

const clap_plugin_state_t kState = {saveState, loadState};

// ---- DPF's parameters and editor, with the panel's edits taken by ClapPanelEdits -------------

template <class Extension>
const Extension* dpfExtension(const clap_plugin_t* plugin, const char* id) {
    const clap_plugin_t* dpf = PluginShim::dpfOf(plugin);
    return static_cast<const Extension*>(dpf->get_extension(dpf, id));
}

const clap_plugin_params_t* dpfParams(const clap_plugin_t* p) { return dpfExtension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS); }
const clap_plugin_gui_t* dpfGui(const clap_plugin_t* p) { return dpfExtension<clap_plugin_gui_t>(p, CLAP_EXT_GUI); }

// A flush hands the host the panel's edits, then lets DPF take the host's changes.
void flushParameters(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
    PluginShim::editsOf(p)->sendTo(out);
    dpfParams(p)->flush(p, in, out);
}

const clap_plugin_params_t kParams = {
    [](const clap_plugin_t* p) { return dpfParams(p)->count(p); },
    [](const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) { return dpfParams(p)->get_info(p, index, info); },
    [](const clap_plugin_t* p, clap_id id, double* value) { return dpfParams(p)->get_value(p, id, value); },
    [](const clap_plugin_t* p, clap_id id, double value, char* text, uint32_t size) {
        return dpfParams(p)->value_to_text(p, id, value, text, size);
    },
    [](const clap_plugin_t* p, clap_id id, const char* text, double* value) {
        return dpfParams(p)->text_to_value(p, id, text, value);
    },
    flushParameters,
};

// DPF builds the editor inside the calls that give it its window; the editor built there sends
// its edits to this instance's ClapPanelEdits.
const clap_plugin_gui_t kGui = {
    [](const clap_plugin_t* p, const char* api, bool floating) { return dpfGui(p)->is_api_supported(p, api, floating); },
    [](const clap_plugin_t* p, const char** api, bool* floating) { return dpfGui(p)->get_preferred_api(p, api, floating); },
    [](const clap_plugin_t* p, const char* api, bool floating) { return dpfGui(p)->create(p, api, floating); },
    [](const clap_plugin_t* p) { dpfGui(p)->destroy(p); },
    [](const clap_plugin_t* p, double scale) { return dpfGui(p)->set_scale(p, scale); },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) { return dpfGui(p)->get_size(p, width, height); },
    [](const clap_plugin_t* p) { return dpfGui(p)->can_resize(p); },
    [](const clap_plugin_t* p, clap_gui_resize_hints_t* hints) { return dpfGui(p)->get_resize_hints(p, hints); },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) { return dpfGui(p)->adjust_size(p, width, height); },
    [](const clap_plugin_t* p, uint32_t width, uint32_t height) { return dpfGui(p)->set_size(p, width, height); },
    [](const clap_plugin_t* p, const clap_window_t* window) {
        const tolvane::plugin::EditorEditTargetOffer offer(PluginShim::editsOf(p));
        return dpfGui(p)->set_parent(p, window);
    },
    [](const clap_plugin_t* p, const clap_window_t* window) { return dpfGui(p)->set_transient(p, window); },
    [](const clap_plugin_t* p, const char* title) { dpfGui(p)->suggest_title(p, title); },
    [](const clap_plugin_t* p) {
        const tolvane::plugin::EditorEditTargetOffer offer(PluginShim::editsOf(p));
        return dpfGui(p)->show(p);
    },
    [](const clap_plugin_t* p) { return dpfGui(p)->hide(p); },
};

const void* getExtension(const clap_plugin_t* plugin, const char* id) {
    const bool ours = PluginShim::editsOf(plugin) != nullptr;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return ours ? &kState : nullptr;
    const clap_plugin_t* dpf = PluginShim::dpfOf(plugin);
    const void* extension = dpf->get_extension(dpf, id);
    if (extension == nullptr || !ours) return extension;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &kGui;
    return extension;
}

void destroy(const clap_plugin_t* plugin) {
    std::unique_ptr<PluginShim> shim(&PluginShim::of(plugin));
    shim->dpf->destroy(shim->dpf);
}

clap_plugin_t forwardingPlugin(PluginShim& shim) {
    return {
        shim.dpf->desc,
        shim.dpf->plugin_data,
        [](const clap_plugin_t* p) { return PluginShim::dpfOf(p)->init(PluginShim::dpfOf(p)); },
        destroy,
        [](const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames) {
            if (!PluginShim::dpfOf(p)->activate(PluginShim::dpfOf(p), rate, minFrames, maxFrames)) return false;
            PluginShim::of(p).host->activated();
            return true;
        },
        [](const clap_plugin_t* p) { PluginShim::dpfOf(p)->deactivate(PluginShim::dpfOf(p)); },
        [](const clap_plugin_t* p) {
            if (!PluginShim::dpfOf(p)->start_processing(PluginShim::dpfOf(p))) return false;
            if (auto* edits = PluginShim::editsOf(p)) edits->processingStarted();
            return true;
        },
        [](const clap_plugin_t* p) {
            PluginShim::dpfOf(p)->stop_processing(PluginShim::dpfOf(p));
            if (auto* edits = PluginShim::editsOf(p)) edits->processingStopped();
        },
        [](const clap_plugin_t* p) { PluginShim::dpfOf(p)->reset(PluginShim::dpfOf(p)); },
        [](const clap_plugin_t* p, const clap_process_t* process) {
            if (auto* edits = PluginShim::editsOf(p)) edits->sendTo(process->out_events);
            return PluginShim::dpfOf(p)->process(PluginShim::dpfOf(p), process);
        },
        getExtension,
        [](const clap_plugin_t* p) {
            if (auto* edits = PluginShim::editsOf(p)) edits->mainThreadCallback();
            PluginShim::dpfOf(p)->on_main_thread(PluginShim::dpfOf(p));
        },
    };
}

const clap_plugin_t* createPlugin(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    if (host == nullptr) return nullptr;
    auto shim = std::make_unique<PluginShim>();
    shim->host = std::make_unique<HostShim>(host);
    tolvane::plugin::CreatedAdapterCapture capture;
    shim->dpf = dpfFactory()->create_plugin(dpfFactory(), shim->host->host(), id);
    if (shim->dpf == nullptr) return nullptr;
    shim->host->watch(shim->dpf);
    shim->adapter = capture.adapter();
    if (shim->adapter != nullptr) shim->edits = std::make_unique<ClapPanelEdits>(*shim->adapter, host);
    shim->plugin = forwardingPlugin(*shim);
    return &shim.release()->plugin;
}

const clap_plugin_factory_t kFactory = {
    [](const clap_plugin_factory_t*) { return dpfFactory()->get_plugin_count(dpfFactory()); },
    [](const clap_plugin_factory_t*, uint32_t index) { return dpfFactory()->get_plugin_descriptor(dpfFactory(), index); },
    createPlugin,
};

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION,
    [](const char* path) { return tolvane_dpf_clap_entry.init(path); },
    [] { tolvane_dpf_clap_entry.deinit(); },
    [](const char* id) -> const void* {
        return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : tolvane_dpf_clap_entry.get_factory(id);
    },
};
