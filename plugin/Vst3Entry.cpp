// The VST3 entry the plug-ins export: DPF's own (compiled under another name, see
// CMakeLists.txt), whose objects restore a host's saved state with the C library's number reader
// held to the "C" locale, and only a state of a bounded size. DPF writes the values with '.' but
// reads them back through the locale a host has set, so in a German host every fraction was cut
// at the point ("37.5" read as 37); and it applied whatever a stream of any size held, value by
// value, as it read. DPF's objects carry their function tables inline, so the two state readers
// are replaced in each component and edit controller as it is made.

#include "platform/foundation/NumberText.h"
#include "platform/os/Log.h"
#include "plugin/ParameterState.h"
#include "plugin/Vst3MemoryStream.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"

#include <cstring>

extern "C" const void* tolvane_dpf_vst3_factory(void);

namespace {

using CreateInstance = v3_result(V3_API*)(void*, const v3_tuid, const v3_tuid, void**);
using ReadState = v3_result(V3_API*)(void*, v3_bstream**);

const OSLog& vst3Log() {
    static const OSLog log("com.marlowen.tolvane.plugin", "Vst3Entry");
    return log;
}

// DPF's functions are the same for every object of a kind: each is kept from the first object
// made, before that object's table is changed, and read back with no argument.
CreateInstance dpfCreateInstance(CreateInstance first = nullptr) {
    static const CreateInstance original = first;
    return original;
}
ReadState dpfComponentSetState(ReadState first = nullptr) {
    static const ReadState original = first;
    return original;
}
ReadState dpfControllerSetComponentState(ReadState first = nullptr) {
    static const ReadState original = first;
    return original;
}

// The host's stream is read whole first, within the bound a saved state never comes near, and DPF
// reads the copy: a larger state is refused before anything of it is applied.
v3_result readBoundedWithClassicNumbers(ReadState read, void* self, v3_bstream** stream, const char* whose) {
    if (stream == nullptr || *stream == nullptr) return V3_INVALID_ARG;
    std::string bytes;
    const auto reading = tolvane::plugin::readBoundedState(
        [stream](char* buffer, int64_t size) -> int64_t {
            int32_t got = 0;
            if (v3_cpp_obj(stream)->read(stream, buffer, static_cast<int32_t>(size), &got) != V3_OK || got < 0) return -1;
            return got;
        },
        bytes);
    if (reading != tolvane::plugin::StateReading::complete) {
        vst3Log().error(std::string("cannot load the ") + whose + " state the host handed over: " +
                        tolvane::plugin::stateRefusal(reading));
        return reading == tolvane::plugin::StateReading::tooLarge ? V3_INVALID_ARG : V3_INTERNAL_ERR;
    }
    tolvane::plugin::Vst3MemoryStream copy(std::move(bytes));
    const ScopedClassicNumbers numbers;
    if (!numbers.active()) vst3Log().error("cannot hold numbers to the C locale; the state reads in the host's");
    return read(self, copy.stream());
}

v3_result V3_API componentSetState(void* self, v3_bstream** stream) {
    return readBoundedWithClassicNumbers(dpfComponentSetState(), self, stream, "component");
}

v3_result V3_API controllerSetComponentState(void* self, v3_bstream** stream) {
    return readBoundedWithClassicNumbers(dpfControllerSetComponentState(), self, stream, "controller's component");
}

enum class ClassKind { component, controller, other };

ClassKind kindOfClass(void* factory, const v3_tuid classId) {
    auto** self = static_cast<v3_plugin_factory_cpp**>(factory);
    const int32_t count = (*self)->v1.num_classes(factory);
    for (int32_t i = 0; i < count; ++i) {
        v3_class_info info{};
        if ((*self)->v1.get_class_info(factory, i, &info) != V3_OK || !v3_tuid_match(info.class_id, classId)) continue;
        if (std::strcmp(info.category, "Audio Module Class") == 0) return ClassKind::component;
        if (std::strcmp(info.category, "Component Controller Class") == 0) return ClassKind::controller;
    }
    return ClassKind::other;
}

v3_result V3_API createInstance(void* factory, const v3_tuid classId, const v3_tuid iid, void** instance) {
    const v3_result result = dpfCreateInstance()(factory, classId, iid, instance);
    if (result != V3_OK || *instance == nullptr) return result;
    switch (kindOfClass(factory, classId)) {
        case ClassKind::component: {
            auto* component = *static_cast<v3_component_cpp**>(*instance);
            dpfComponentSetState(component->comp.set_state);
            component->comp.set_state = componentSetState;
            break;
        }
        case ClassKind::controller: {
            auto* controller = *static_cast<v3_edit_controller_cpp**>(*instance);
            dpfControllerSetComponentState(controller->ctrl.set_component_state);
            controller->ctrl.set_component_state = controllerSetComponentState;
            break;
        }
        case ClassKind::other:
            break;
    }
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* GetPluginFactory(void) {
    auto** factory = static_cast<v3_plugin_factory_cpp**>(const_cast<void*>(tolvane_dpf_vst3_factory()));
    if (factory == nullptr) return nullptr;
    dpfCreateInstance((*factory)->v1.create_instance);
    (*factory)->v1.create_instance = createInstance;
    return factory;
}
