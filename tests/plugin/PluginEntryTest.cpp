// The VST3 and CLAP binaries: their entry points, loaded and called as a host does, and their
// resources found from the loaded binary.

#include "tests/plugin/ClapTestSupport.h"
#include "tests/plugin/PluginTestSupport.h"
#include "tests/plugin/Vst3TestSupport.h"

#include "effect/Latency.h"

#include "clap/entry.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/ext/thread-check.h"
#include "clap/plugin-factory.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/factory.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <sstream>
#include <map>
#include <filesystem>
#include <tuple>

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// weakly_canonical resolves symlinks and dot segments in the existing part of a path, so two
// spellings of the same folder compare equal.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(path); }

void expectResourcesBeside(const void* addressInBinary, const fs::path& expectedFolder) {
    // The bundle is looked up from an address inside the loaded binary, so the resources checked
    // are the ones beside that binary and not beside the test.
    const Bundle bundle = Bundle::containingAddress(addressInBinary);
    EXPECT_EQ(resolved(bundle.resourcePath()), resolved(expectedFolder));
    EXPECT_TRUE(bundle.URLForResource("tv-vinyl-50", "json").has_value());
    EXPECT_TRUE(bundle.URLForResource("hiss", "wav").has_value());
}

// A VST3 bundle folder and the name the factory's first class must report.
struct Vst3Case {
    const char* bundle;
    const char* name;
};

// Names the case in test listings (the default would print the structure's bytes).
void PrintTo(const Vst3Case& c, std::ostream* out) { *out << c.bundle; }

class Vst3Binary : public ::testing::TestWithParam<Vst3Case> {};

TEST_P(Vst3Binary, ExportsItsEntryPointsAndDescribesTheEffect) {
    const fs::path bundle = fs::path(TOLVANE_VST3_DIR) / GetParam().bundle;
    // The shared object is named after the bundle's stem, e.g. "tolvane-mono.vst3" gives
    // Contents/x86_64-linux/tolvane-mono.so.
    const fs::path binary = bundle / "Contents" / "x86_64-linux" / (fs::path(GetParam().bundle).stem().string() + ".so");
    Library library(binary);
    // dlerror gives the loader's reason when dlopen failed.
    ASSERT_NE(library.handle(), nullptr) << dlerror();
    auto moduleEntry = reinterpret_cast<bool (*)(void*)>(library.symbol("ModuleEntry"));
    auto moduleExit = reinterpret_cast<bool (*)()>(library.symbol("ModuleExit"));
    auto getFactory = reinterpret_cast<void* (*)()>(library.symbol("GetPluginFactory"));
    ASSERT_NE(moduleEntry, nullptr);
    ASSERT_NE(moduleExit, nullptr);
    ASSERT_NE(getFactory, nullptr);
    EXPECT_EQ(library.symbol("lv2_descriptor"), nullptr) << "only the VST3 entry points are exported";

    // ModuleEntry must succeed, given the library handle, before the factory is fetched.
    ASSERT_TRUE(moduleEntry(library.handle()));
    // The factory is a pointer to a pointer to its function table, hence every call through
    // (*factory) with factory itself as the first argument.
    auto** factory = static_cast<v3_plugin_factory_cpp**>(getFactory());
    ASSERT_NE(factory, nullptr);
    v3_factory_info info{};
    ASSERT_EQ((*factory)->v1.get_factory_info(factory, &info), V3_OK);
    EXPECT_STREQ(info.vendor, "MrLw");
    const int32_t classes = (*factory)->v1.num_classes(factory);
    ASSERT_GE(classes, 1);
    v3_class_info component{};
    ASSERT_EQ((*factory)->v1.get_class_info(factory, 0, &component), V3_OK);
    EXPECT_STREQ(component.name, GetParam().name);
    EXPECT_STREQ(component.category, "Audio Module Class");
    (*factory)->unref(factory);
    EXPECT_TRUE(moduleExit());

    // The factory function's address serves as an address that lies inside the binary.
    expectResourcesBeside(reinterpret_cast<const void*>(getFactory), bundle / "Contents" / "Resources");
}

// Two cases: the stereo bundle and the mono bundle, each with its own class name.
INSTANTIATE_TEST_SUITE_P(Variants, Vst3Binary,
                         ::testing::Values(Vst3Case{"tolvane.vst3", "Tolvane"}, Vst3Case{"tolvane-mono.vst3", "Tolvane Mono"}));

// A VST3 host's session saved through the component state comes back whole in a fresh
// component, every parameter included.
TEST(Vst3State, EveryParameterRoundTripsIntoAFreshComponent) {
    Vst3Components components;
    ASSERT_TRUE(components.loaded());
    v3_component_cpp** original = components.make();
    // The state of a fresh component: every parameter at its default.
    const std::string defaults = Vst3Components::stateOf(original);
    // One value per parameter, each away from its default, given as text as the state holds it.
    const std::map<std::string, std::string> expected = {
        {"compressor", "12.5"}, {"crackle", "33"},  {"wowFlutter", "71"}, {"outputLevel", "90"}, {"effectMode", "6"},
        {"hissOn", "1"},        {"amFmMode", "1"}, {"monoSumOn", "1"},   {"hissLevel", "5"}};
    // Checks the defaults state holds as many parameters as expected has entries, so no parameter
    // goes unchanged in the round trip.
    ASSERT_EQ(parametersInVst3State(defaults).size(), expected.size());
    Vst3Components::setState(original, withParameters(defaults, expected));
    const std::string saved = Vst3Components::stateOf(original);

    v3_component_cpp** restored = components.make();
    Vst3Components::setState(restored, saved);
    // Compares numerically, so a value written as "12.5" on one side and "12.50" on the other
    // still matches.
    auto asNumbers = [](const std::map<std::string, std::string>& values) {
        std::map<std::string, double> numbers;
        for (const auto& [symbol, value] : values) numbers[symbol] = std::stod(value);
        return numbers;
    };
    // Both the restored component's state and the saved state itself must carry the expected
    // values.
    EXPECT_EQ(asNumbers(parametersInVst3State(Vst3Components::stateOf(restored))), asNumbers(expected));
    EXPECT_EQ(asNumbers(parametersInVst3State(saved)), asNumbers(expected));
}

// A session file comes from anywhere: a state larger than any of ours is refused whole by the
// component and by the edit controller, and says so, though its values lead and are good.
TEST(Vst3State, StateBeyondTheBoundChangesNothingAndIsLogged) {
    Vst3Components components;
    ASSERT_TRUE(components.loaded());
    v3_component_cpp** component = components.make();
    v3_edit_controller_cpp** controller = components.makeController();
    const std::string defaults = Vst3Components::stateOf(component);
    const std::vector<double> controllerDefaults = Vst3Components::plainValues(controller);
    // The parameter values lead, then 1 << 20 = 1048576 spaces follow, far beyond the 65536-byte
    // bound the log names.
    const std::string oversized =
        withParameters(defaults, {{"crackle", "33"}, {"effectMode", "6"}}) + std::string(1 << 20, ' ');

    // Capturing stderr starts before either call, so both refusals' log lines are caught.
    testing::internal::CaptureStderr();
    // Each of the two calls reads its own stream over the same bytes.
    Vst3MemoryStream forComponent(oversized), forController(oversized);
    EXPECT_NE((*component)->comp.set_state(component, forComponent.stream()), V3_OK);
    EXPECT_NE((*controller)->ctrl.set_component_state(controller, forController.stream()), V3_OK);
    const std::string log = testing::internal::GetCapturedStderr();
    // The refused state leaves both the component's state and the controller's values as they
    // were.
    EXPECT_EQ(Vst3Components::stateOf(component), defaults);
    EXPECT_EQ(Vst3Components::plainValues(controller), controllerDefaults);
    EXPECT_NE(log.find("component state the host handed over: larger than 65536 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("controller's component state the host handed over: larger than 65536 bytes"), std::string::npos)
        << log;
}

// The host side of the latency extension: DPF's CLAP glue reports the plug-in's latency through
// it and expects every host to have it.
const clap_host_latency_t kHostLatency = {[](const clap_host_t*) {}};

// host_data is null and only the latency extension is offered. request_restart, request_process
// and request_callback do nothing.
const clap_host_t kHost = {CLAP_VERSION,
                           nullptr,
                           "tolvane-test",
                           "",
                           "",
                           "1",
                           [](const clap_host_t*, const char* id) -> const void* {
                               return std::strcmp(id, CLAP_EXT_LATENCY) == 0 ? &kHostLatency : nullptr;
                           },
                           [](const clap_host_t*) {},
                           [](const clap_host_t*) {},
                           [](const clap_host_t*) {}};

// A host's whole CLAP session: entry, factory, instance, parameters while inactive, activation,
// processing and teardown; the VINYL output must be the unit's, which needs the bundle's models.
TEST(ClapBinary, ProcessesAudioLikeTheUnit) {
    const fs::path binary = fs::path(TOLVANE_CLAP_DIR) / "Tolvane" / "tolvane.clap";
    Library library(binary);
    ASSERT_NE(library.handle(), nullptr) << dlerror();
    const auto* entry = static_cast<const clap_plugin_entry_t*>(library.symbol("clap_entry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(binary.c_str()));
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    // The binary must hold exactly one plug-in.
    ASSERT_EQ(factory->get_plugin_count(factory), 1u);
    const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
    EXPECT_STREQ(descriptor->id, "com.marlowen.tolvane");
    EXPECT_STREQ(descriptor->name, "Tolvane");
    EXPECT_STREQ(descriptor->vendor, "MrLw");

    const clap_plugin_t* plugin = factory->create_plugin(factory, &kHost, descriptor->id);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->init(plugin));
    const auto* params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    const auto* latency = static_cast<const clap_plugin_latency_t*>(plugin->get_extension(plugin, CLAP_EXT_LATENCY));
    ASSERT_NE(params, nullptr);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(params->count(plugin), 9u);
    // Parameters are found by display name, so this test follows the names a host shows.
    const clap_id mode = paramId(plugin, params, "Effect Mode");
    char text[64] = {};
    // Value 5 of Effect Mode must read as the mode's name.
    ASSERT_TRUE(params->value_to_text(plugin, mode, 5.0, text, sizeof text));
    EXPECT_STREQ(text, "RADIO");

    ClapEvents settings;
    settings.add(mode, 0);
    settings.add(paramId(plugin, params, "Knob 2"), 30);
    settings.add(paramId(plugin, params, "Knob 3"), 45);
    // Flushing while inactive applies the three values before activation; anything the plug-in
    // pushes back lands in settings.sent.
    params->flush(plugin, &settings.in, &settings.out);

    constexpr uint32_t kBlock = 256;
    // Activates at 48000 Hz with between 1 and kBlock frames per call.
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, kBlock));
    // The latency a host reads right after activation at this rate.
    EXPECT_EQ(latency->get(plugin), 560u);
    ASSERT_TRUE(plugin->start_processing(plugin));
    // Exactly 20 full blocks of stereo input, so the loop never meets a partial block.
    const Channels input = testProgramme(48000, 20 * kBlock, 2);
    Channels output(2, std::vector<float>(input[0].size()));
    ClapEvents none;
    for (std::size_t start = 0; start < input[0].size(); start += kBlock) {
        // const_cast is needed because clap_audio_buffer_t takes non-const float pointers even for
        // input.
        float* in[2] = {const_cast<float*>(input[0].data() + start), const_cast<float*>(input[1].data() + start)};
        float* out[2] = {output[0].data() + start, output[1].data() + start};
        // data32 set, data64 null, 2 channels, no latency and no constant channels.
        clap_audio_buffer_t inBuffer{in, nullptr, 2, 0, 0};
        clap_audio_buffer_t outBuffer{out, nullptr, 2, 0, 0};
        // Steady time is the block's first frame: 0, 256, 512, and so on. There is no transport,
        // one input and one output buffer, and empty event lists.
        const clap_process_t process{static_cast<int64_t>(start), kBlock, nullptr, &inBuffer, &outBuffer, 1, 1,
                                     &none.in, &none.out};
        ASSERT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);
    }
    // Teardown runs in CLAP's order: stop processing, deactivate, destroy, then deinitialise the
    // entry.
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();

    // The same three values the flush sent, named by symbol.
    const Settings same = {{"effectMode", 0}, {"crackle", 30}, {"wowFlutter", 45}};
    const Channels expected = renderInProcess(input, 48000, kBlock, same, false);
    // Exact equality: the plug-in must render bit for bit what the in-process render does.
    EXPECT_TRUE(output == expected) << "the CLAP plug-in differs from the unit";
    // A non-trivial peak, so two silent outputs cannot pass as equal.
    EXPECT_GT(peakOf(expected), 0.02);
    // The entry pointer still lies inside the binary, since library stays loaded until the test
    // ends.
    expectResourcesBeside(entry, fs::path(TOLVANE_CLAP_DIR) / "Tolvane" / "resources");
}

// Activates, processes the programme in blocks and deactivates.
Channels processClap(const clap_plugin_t* plugin, const Channels& input, double rate, uint32_t block) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(plugin->activate(plugin, rate, 1, block));
    EXPECT_TRUE(plugin->start_processing(plugin));
    Channels output(2, std::vector<float>(input[0].size()));
    ClapEvents none;
    // Only whole blocks are processed, so the frames of a partial tail block stay 0 in the output.
    for (std::size_t start = 0; start + block <= input[0].size(); start += block) {
        float* in[2] = {const_cast<float*>(input[0].data() + start), const_cast<float*>(input[1].data() + start)};
        float* out[2] = {output[0].data() + start, output[1].data() + start};
        clap_audio_buffer_t inBuffer{in, nullptr, 2, 0, 0};
        clap_audio_buffer_t outBuffer{out, nullptr, 2, 0, 0};
        const clap_process_t process{static_cast<int64_t>(start), block, nullptr, &inBuffer, &outBuffer, 1, 1, &none.in, &none.out};
        EXPECT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);
    }
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    return output;
}

// A host that offers only the parameters extension, counting the rescans it is asked for.
int rescans = 0;
// The rescan, clear and request_flush callbacks, in that order.
const clap_host_params_t kHostParams = {
    [](const clap_host_t*, clap_param_rescan_flags flags) { rescans += (flags & CLAP_PARAM_RESCAN_VALUES) ? 1 : 0; },
    [](const clap_host_t*, clap_id, clap_param_clear_flags) {}, [](const clap_host_t*) {}};
const clap_host_t kParamsHost = {CLAP_VERSION, nullptr, "tolvane-test", "", "", "1",
                                 [](const clap_host_t*, const char* id) -> const void* {
                                     // Answers both the params and the latency ids.
                                     if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kHostParams;
                                     return std::strcmp(id, CLAP_EXT_LATENCY) == 0 ? &kHostLatency : nullptr;
                                 },
                                 [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {}};

// A session saved through the state extension comes back whole in a fresh instance: every
// parameter's value, and so the same sound.
TEST(ClapBinary, StateRoundTripsEveryParameter) {
    ClapModule module;
    const clap_plugin_t* original = module.create(&kParamsHost);
    const auto* params = extension<clap_plugin_params_t>(original, CLAP_EXT_PARAMS);
    const auto* state = extension<clap_plugin_state_t>(original, CLAP_EXT_STATE);
    ASSERT_NE(state, nullptr);
    ClapEvents settings;
    std::vector<std::pair<clap_id, double>> expected;
    for (uint32_t i = 0; i < params->count(original); ++i) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(original, i, &info));
        // Effect Mode gets 2 and every other parameter its maximum.
        const double value = info.id == paramId(original, params, "Effect Mode") ? 2 : info.max_value;
        settings.add(info.id, value);
        expected.emplace_back(info.id, value);
    }
    params->flush(original, &settings.in, &settings.out);
    ClapBytes saved;
    ASSERT_TRUE(state->save(original, &saved.out));

    const clap_plugin_t* restored = module.create(&kParamsHost);
    // Reset after creation, so only rescans asked for by load are counted.
    rescans = 0;
    ASSERT_TRUE(extension<clap_plugin_state_t>(restored, CLAP_EXT_STATE)->load(restored, &saved.in));
    EXPECT_EQ(rescans, 1) << "the host is told to read the values again";
    for (const auto& [id, value] : expected) {
        // The -1 sentinel makes a get_value that leaves now untouched show up as a mismatch.
        double now = -1;
        ASSERT_TRUE(params->get_value(restored, id, &now));
        EXPECT_EQ(now, value) << "parameter " << id;
    }
    const Channels input = testProgramme(48000, 24 * 256, 2);
    // Each instance is activated and run separately over the same input at the same rate.
    const Channels fromSettings = processClap(original, input, 48000, 256);
    EXPECT_TRUE(processClap(restored, input, 48000, 256) == fromSettings);
    EXPECT_GT(peakOf(fromSettings), 0.02);

    ClapBytes damaged;
    // The first half of a good state must be refused.
    damaged.bytes = saved.bytes.substr(0, saved.bytes.size() / 2);
    EXPECT_FALSE(state->load(restored, &damaged.in));
    // Both instances are destroyed before module goes out of scope and deinitialises the entry.
    original->destroy(original);
    restored->destroy(restored);
}

// A host without the latency extension: the glue reports the latency through it when the
// plug-in is deactivated and when values arrive while inactive; the host must survive a whole
// session, at a rate whose latency differs from the one the plug-in started with.
TEST(ClapBinary, HostWithoutTheLatencyExtensionSurvivesASession) {
    // get_extension returns null for every id, so the plug-in finds no host extension at all.
    static const clap_host_t bareHost = {CLAP_VERSION, nullptr, "bare", "", "", "1",
                                         [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                                         [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {}};
    ClapModule module;
    const clap_plugin_t* plugin = module.create(&bareHost);
    const auto* params = extension<clap_plugin_params_t>(plugin, CLAP_EXT_PARAMS);
    ClapEvents settings;
    // Effect Mode 5, set while inactive, before the session at 96 kHz.
    settings.add(paramId(plugin, params, "Effect Mode"), 5);
    params->flush(plugin, &settings.in, &settings.out);
    const Channels output = processClap(plugin, testProgramme(96000, 24 * 256, 2), 96000, 256);
    // Called directly, since this host's request_callback does nothing.
    plugin->on_main_thread(plugin);
    // The latency read after deactivation must be the figure for 96 kHz in this mode.
    EXPECT_EQ(extension<clap_plugin_latency_t>(plugin, CLAP_EXT_LATENCY)->get(plugin), 608u);
    plugin->destroy(plugin);
    EXPECT_GT(peakOf(output), 0.0);
}

// A host that finds its own object through host_data, as hosts do: every call the plug-in makes
// to it, through whatever extension, must carry that host_data.
struct SelfFindingHost {
    int calls = 0;
    // Stays 0 only if every callback's host pointer carries this object.
    int strangers = 0;  // calls whose host_data was not this host's
    clap_host_t host{};
};
// A global, because the callbacks are capture-free lambdas and plain functions that can only reach
// it by name.
SelfFindingHost selfFinding;

// Counts every call, and also counts it as a stranger when host_data is not selfFinding.
void heard(const clap_host_t* host) {
    ++selfFinding.calls;
    if (host->host_data != &selfFinding) ++selfFinding.strangers;
}

const clap_host_latency_t kSelfFindingLatency = {heard};
// rescan, clear and request_flush all route to heard.
const clap_host_params_t kSelfFindingParams = {[](const clap_host_t* h, clap_param_rescan_flags) { heard(h); },
                                               [](const clap_host_t* h, clap_id, clap_param_clear_flags) { heard(h); },
                                               heard};
// Reports the main thread and never the audio thread.
const clap_host_thread_check_t kSelfFindingThreads = {[](const clap_host_t* h) {
                                                          heard(h);
                                                          return true;
                                                      },
                                                      [](const clap_host_t* h) {
                                                          heard(h);
                                                          return false;
                                                      }};

TEST(ClapBinary, HostFindsItselfInEveryCallItGets) {
    // host_data points at selfFinding. get_extension counts its own calls, and request_restart,
    // request_process and request_callback all go to heard.
    selfFinding.host = {CLAP_VERSION, &selfFinding, "self-finding", "", "", "1",
                        [](const clap_host_t* h, const char* id) -> const void* {
                            heard(h);
                            if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kSelfFindingLatency;
                            if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kSelfFindingParams;
                            return std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0 ? &kSelfFindingThreads : nullptr;
                        },
                        heard, heard, heard};
    ClapModule module;
    const clap_plugin_t* plugin = module.create(&selfFinding.host);
    const auto* params = extension<clap_plugin_params_t>(plugin, CLAP_EXT_PARAMS);
    ClapBytes saved;
    // The state is saved before any change, so loading it later restores the starting values and
    // triggers a rescan.
    ASSERT_TRUE(extension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE)->save(plugin, &saved.out));
    // Calls made during creation and the first save are excluded from the count checked below.
    const int beforeSession = selfFinding.calls;

    // RADIO while inactive, then a session at another rate: the glue checks the latency on both,
    // though no report reaches a host that read it at activation; the state's rescan does.
    ClapEvents settings;
    settings.add(paramId(plugin, params, "Effect Mode"), 5);
    params->flush(plugin, &settings.in, &settings.out);
    processClap(plugin, testProgramme(96000, 8 * 256, 2), 96000, 256);
    plugin->on_main_thread(plugin);
    ASSERT_TRUE(extension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE)->load(plugin, &saved.in));
    plugin->destroy(plugin);

    EXPECT_GE(selfFinding.calls - beforeSession, 2) << "the rescan and the extension it takes reach the host";
    EXPECT_EQ(selfFinding.strangers, 0);
}

// A host that counts what the plug-in asks of it about its latency.
struct CountingHost {
    int restarts = 0;
    int latencyChanges = 0;
    // Recovers the counter from host_data, which the host member below sets to this.
    static CountingHost& of(const clap_host_t* h) { return *static_cast<CountingHost*>(h->host_data); }
    static constexpr clap_host_latency_t kLatency = {[](const clap_host_t* h) { ++of(h).latencyChanges; }};
    // host_data is this, so a CountingHost must stay at its address while a plug-in holds its
    // host.
    clap_host_t host{CLAP_VERSION, this, "counting", "", "", "1",
                     [](const clap_host_t*, const char* id) -> const void* {
                         return std::strcmp(id, CLAP_EXT_LATENCY) == 0 ? &kLatency : nullptr;
                     },
                     [](const clap_host_t* h) { ++of(h).restarts; }, [](const clap_host_t*) {}, [](const clap_host_t*) {}};
};

// A CLAP file, the plug-in id inside it, and the channel count its audio buffers need.
struct ClapVariant {
    const char* file;
    const char* id;
    uint32_t channels;
};
void PrintTo(const ClapVariant& v, std::ostream* out) { *out << v.file; }

// Each case pairs a variant with the rate of the first session.
class ClapLatency : public ::testing::TestWithParam<std::tuple<ClapVariant, double>> {};

// The latency the host reads at activation is the rate's, and it does not change while the
// plug-in runs: a host must never be asked to restart the plug-in or to read its latency again
// (hosts that restart it mid-export, from their audio thread, crash). A second session at
// another rate follows, as when a project's rate changes.
TEST_P(ClapLatency, TheLatencyReadAtActivationStandsAndNoRestartIsAsked) {
    const auto [variant, firstRate] = GetParam();
    // The effect's own figure at 96 kHz: its compressor's look-ahead grows with the rate.
    const std::map<double, uint32_t> latencyAt = {
        {44100, 556}, {48000, 560}, {96000, static_cast<uint32_t>(effectLatencyFrames(96000))}};
    CountingHost counting;
    ClapModule module(variant.file, variant.id);
    const clap_plugin_t* plugin = module.create(&counting.host);
    const auto* latency = extension<clap_plugin_latency_t>(plugin, CLAP_EXT_LATENCY);
    ASSERT_NE(latency, nullptr);
    constexpr uint32_t kBlock = 256;
    // One buffer per channel; the same pointers serve as input and output, so processing runs in
    // place.
    Channels buffers(variant.channels, std::vector<float>(kBlock));
    std::vector<float*> channels;
    for (auto& channel : buffers) channels.push_back(channel.data());
    ClapEvents none;

    // The second rate is the next one above the first, wrapping to the lowest: 44100 gives 48000,
    // 48000 gives 96000, and 96000 gives 44100.
    auto next = latencyAt.upper_bound(firstRate);
    const double secondRate = next == latencyAt.end() ? latencyAt.begin()->first : next->first;
    for (const double rate : {firstRate, secondRate}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(plugin->activate(plugin, rate, 1, kBlock));
        EXPECT_EQ(latency->get(plugin), latencyAt.at(rate));
        ASSERT_TRUE(plugin->start_processing(plugin));
        for (uint32_t block = 0; block < 20; ++block) {
            clap_audio_buffer_t in{channels.data(), nullptr, variant.channels, 0, 0};
            clap_audio_buffer_t out{channels.data(), nullptr, variant.channels, 0, 0};
            // int64_t{block} makes the product a 64-bit value for the steady time.
            const clap_process_t process{int64_t{block} * kBlock, kBlock, nullptr, &in, &out, 1, 1, &none.in, &none.out};
            ASSERT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);
        }
        // Gives any work the plug-in left for the main thread a chance to run while it is still
        // active, so a restart or latency request made there is counted.
        plugin->on_main_thread(plugin);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        // The counters are never reset, so after the second session they cover both.
        EXPECT_EQ(counting.restarts, 0);
        EXPECT_EQ(counting.latencyChanges, 0);
    }
    plugin->destroy(plugin);
}

// Two variants by three rates: six cases.
INSTANTIATE_TEST_SUITE_P(VariantsAndRates, ClapLatency,
                         ::testing::Combine(::testing::Values(ClapVariant{"tolvane.clap", "com.marlowen.tolvane", 2},
                                                              ClapVariant{"tolvane-mono.clap", "com.marlowen.tolvane.mono", 1}),
                                            ::testing::Values(44100.0, 48000.0, 96000.0)));

TEST(ClapBinary, MonoVariantHasItsOwnIdentity) {
    const fs::path binary = fs::path(TOLVANE_CLAP_DIR) / "Tolvane" / "tolvane-mono.clap";
    Library library(binary);
    ASSERT_NE(library.handle(), nullptr) << dlerror();
    const auto* entry = static_cast<const clap_plugin_entry_t*>(library.symbol("clap_entry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(binary.c_str()));
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    // Index 0 is read without checking the count.
    const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
    EXPECT_STREQ(descriptor->id, "com.marlowen.tolvane.mono");
    EXPECT_STREQ(descriptor->name, "Tolvane Mono");
    // Deinitialised before library closes the binary at the end of the test.
    entry->deinit();
}

}  // namespace
}  // namespace tolvane::test
