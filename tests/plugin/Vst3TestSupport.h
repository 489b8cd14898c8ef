#pragma once

// A VST3 host's side of a component's state calls: the loaded binary, a memory stream, and the
// parameter values in a saved state.

#include "plugin/Vst3MemoryStream.h"
#include "tests/plugin/LoadedLibrary.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::test {

using plugin::Vst3MemoryStream;

// The parameter values in a DPF VST3 state: symbol, value, symbol, value, between its markers,
// each field ended by a zero byte.
inline std::map<std::string, std::string> parametersInVst3State(const std::string& state) {
    const std::string begin = std::string("__dpf_parameters_begin__") + '\0', end = "__dpf_parameters_end__";
    const auto from = state.find(begin), to = state.find(end);
    if (from == std::string::npos || to == std::string::npos) return {};
    std::map<std::string, std::string> values;
    std::istringstream fields(state.substr(from + begin.size(), to - from - begin.size()));
    for (std::string symbol, value; std::getline(fields, symbol, '\0') && std::getline(fields, value, '\0');)
        values[symbol] = value;
    return values;
}

// The stereo VST3 binary as a host uses it for sessions: loaded and entered, with components
// made from its first class; everything is released and the module left at the end.
class Vst3Components {
public:
    Vst3Components() : library_(std::filesystem::path(TOLVANE_VST3_DIR) / "tolvane.vst3" / "Contents" / "x86_64-linux" / "tolvane.so") {
        if (library_.handle() == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        if (!reinterpret_cast<bool (*)(void*)>(library_.symbol("ModuleEntry"))(library_.handle())) {
            ADD_FAILURE() << "ModuleEntry refused";
            return;
        }
        entered_ = true;
        factory_ = static_cast<v3_plugin_factory_cpp**>(reinterpret_cast<void* (*)()>(library_.symbol("GetPluginFactory"))());
        EXPECT_EQ((*factory_)->v1.get_class_info(factory_, 0, &info_), V3_OK);
    }
    ~Vst3Components() {
        for (auto** component : components_) {
            (*component)->base.terminate(component);
            (*component)->unref(component);
        }
        for (auto** controller : controllers_) {
            (*controller)->base.terminate(controller);
            (*controller)->unref(controller);
        }
        if (factory_ != nullptr) (*factory_)->unref(factory_);
        if (entered_) {
            EXPECT_TRUE(reinterpret_cast<bool (*)()>(library_.symbol("ModuleExit"))());
        }
    }
    Vst3Components(const Vst3Components&) = delete;
    Vst3Components& operator=(const Vst3Components&) = delete;

    bool loaded() const { return factory_ != nullptr; }

    // A fresh, initialised component.
    v3_component_cpp** make() {
        v3_component_cpp** component = nullptr;
        EXPECT_EQ((*factory_)->v1.create_instance(factory_, info_.class_id, v3_component_iid, reinterpret_cast<void**>(&component)), V3_OK);
        EXPECT_EQ((*component)->base.initialize(component, nullptr), V3_OK);
        components_.push_back(component);
        return component;
    }

    // A fresh, initialised edit controller: the plug-ins' second class, apart from the component.
    v3_edit_controller_cpp** makeController() {
        v3_class_info info{};
        EXPECT_EQ((*factory_)->v1.get_class_info(factory_, 1, &info), V3_OK);
        v3_edit_controller_cpp** controller = nullptr;
        EXPECT_EQ((*factory_)->v1.create_instance(factory_, info.class_id, v3_edit_controller_iid, reinterpret_cast<void**>(&controller)), V3_OK);
        EXPECT_EQ((*controller)->base.initialize(controller, nullptr), V3_OK);
        controllers_.push_back(controller);
        return controller;
    }

    // Every parameter's value as the controller shows it to the host, in the parameter's own unit.
    static std::vector<double> plainValues(v3_edit_controller_cpp** controller) {
        std::vector<double> values;
        for (int32_t i = 0, count = (*controller)->ctrl.get_parameter_count(controller); i < count; ++i) {
            v3_param_info info{};
            EXPECT_EQ((*controller)->ctrl.get_parameter_info(controller, i, &info), V3_OK);
            const double normalised = (*controller)->ctrl.get_parameter_normalised(controller, info.param_id);
            values.push_back((*controller)->ctrl.normalised_parameter_to_plain(controller, info.param_id, normalised));
        }
        return values;
    }

    static std::string stateOf(v3_component_cpp** component) {
        Vst3MemoryStream saved;
        EXPECT_EQ((*component)->comp.get_state(component, saved.stream()), V3_OK);
        return saved.bytes();
    }

    static void setState(v3_component_cpp** component, std::string bytes) {
        Vst3MemoryStream input(std::move(bytes));
        EXPECT_EQ((*component)->comp.set_state(component, input.stream()), V3_OK);
    }

private:
    Library library_;
    bool entered_ = false;
    v3_plugin_factory_cpp** factory_ = nullptr;
    v3_class_info info_{};
    std::vector<v3_component_cpp**> components_;
    std::vector<v3_edit_controller_cpp**> controllers_;
};

// `state` with its parameter values replaced by `values` (symbol, text).
inline std::string withParameters(const std::string& state, const std::map<std::string, std::string>& values) {
    const char end = '\0';
    std::string changed = state.substr(0, state.find("__dpf_parameters_begin__")) + "__dpf_parameters_begin__" + end;
    for (const auto& [symbol, value] : values) changed += symbol + end + value + end;
    return changed + state.substr(state.find("__dpf_parameters_end__"));  // the end marker and the terminator
}

}  // namespace tolvane::test
