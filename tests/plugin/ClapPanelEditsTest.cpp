#include "plugin/ClapPanelEdits.h"
#include "plugin/TolvaneUnit.h"
#include "tests/plugin/ClapTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvane::plugin {
namespace {

// A host that counts the flushes it is asked for.
struct FlushCountingHost {
    std::atomic<int> flushRequests{0};
    static FlushCountingHost& of(const clap_host_t* h) { return *static_cast<FlushCountingHost*>(h->host_data); }
    static constexpr clap_host_params_t kParams = {[](const clap_host_t*, clap_param_rescan_flags) {},
                                                   [](const clap_host_t*, clap_id, clap_param_clear_flags) {},
                                                   [](const clap_host_t* h) { ++of(h).flushRequests; }};
    clap_host_t host{CLAP_VERSION, this, "flush-counting", "", "", "1",
                     [](const clap_host_t*, const char* id) -> const void* {
                         return std::strcmp(id, CLAP_EXT_PARAMS) == 0 ? &kParams : nullptr;
                     },
                     [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {}};
};

std::unique_ptr<AudioUnitAdapter> effectAdapter() {
    Error error;
    auto unit = makeTolvaneUnit(&error);
    if (!unit) throw std::runtime_error(error.description());
    return std::make_unique<AudioUnitAdapter>(std::move(unit), 2, tolvaneValueNames());
}

// A drag on a knob of three times as many values as the queue holds, while the host's audio
// thread empties the queue as fast as it can: the host hears the gesture's begin first and its end
// last, the values in the order they were set and the last one, and is asked for no flush while it
// processes.
TEST(ClapPanelEdits, AHostProcessingMeanwhileHearsEveryEditInOrder) {
    const auto adapter = effectAdapter();
    uint32_t knob = 0;
    while (adapter->layout().parameters.at(knob).isInteger || adapter->layout().parameters.at(knob).isBoolean) ++knob;
    const HostParameter& parameter = adapter->layout().parameters[knob];
    FlushCountingHost host;
    ClapPanelEdits edits(*adapter, &host.host);
    edits.processingStarted();

    test::ClapEvents heard;
    std::atomic<bool> dragging{true};
    std::thread audio([&] {
        while (dragging.load()) edits.sendTo(&heard.out);
        edits.sendTo(&heard.out);
    });
    constexpr int kSteps = 3 * static_cast<int>(ClapPanelEdits::kCapacity);
    const auto valueAt = [&](int step) {
        return parameter.minValue + (parameter.maxValue - parameter.minValue) * static_cast<float>(step) / kSteps;
    };
    edits.editParameter(knob, true);
    for (int step = 1; step <= kSteps; ++step) edits.setParameterValue(knob, valueAt(step));
    edits.editParameter(knob, false);
    dragging.store(false);
    audio.join();

    ASSERT_GE(heard.sent.size(), 3u);
    EXPECT_EQ(heard.sent.front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(heard.sent.back().type, CLAP_EVENT_PARAM_GESTURE_END);
    const std::vector<double> values = heard.sentValues(knob);
    ASSERT_FALSE(values.empty());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_FLOAT_EQ(values.back(), valueAt(kSteps));
    EXPECT_FLOAT_EQ(adapter->parameterValue(knob), valueAt(kSteps));
    EXPECT_EQ(host.flushRequests.load(), 0);
}

}  // namespace
}  // namespace tolvane::plugin
