/*
 * Runs an audio unit inside the extension process and serves it to a host over the control socket
 * passed as a descriptor. run() registers the unit's observers and starts a reader thread, sends
 * the welcome, then drives the main loop until the host is gone. The reader answers pings and
 * applies parameter sets itself; it posts all other requests to the main loop, which owns
 * allocation and the view. Allocation maps a render channel from a descriptor the host passes and
 * starts a real-time render thread. That thread sleeps on the channel's request word, renders each
 * request and answers through the channel's reply word.
 */
#include "platform/audiotoolbox/remote/ExtensionService.h"

#include "platform/audiotoolbox/remote/ExtensionProtocol.h"
#include "platform/audiotoolbox/remote/MessageSocket.h"
#include "platform/audiotoolbox/remote/RenderChannel.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/os/Waiting.h"
#include "platform/os/ThreadPriority.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace remote {

using nlohmann::json;

namespace {

// Takes decimal text only when the whole string parses and the value is at most 1024, so "3" gives
// 3 while "", "3x" and "1025" give nothing.
std::optional<uint32_t> parseCount(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 1024) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Sets every bus of `buses` to `channels` channels at its current rate.
bool setChannelCount(AUAudioUnitBusArray* buses, uint32_t channels, Error* error) {
    // A missing bus array has nothing to set and counts as success.
    if (buses == nullptr) return true;
    for (std::size_t i = 0; i < buses->count(); ++i) {
        // Each bus keeps its own sample rate and only the channel count changes; a format that
        // cannot be built fails the whole call.
        auto format = AVAudioFormat::standardFormat((*buses)[i].format().sampleRate(), channels);
        if (!format || !(*buses)[i].setFormat(*format, error)) return false;
    }
    return true;
}

// Formats are applied pairwise up to the shorter list: with 2 buses and 3 descriptions only the
// first two buses change, and buses beyond the descriptions keep their format.
bool applyFormats(AUAudioUnitBusArray* buses, const std::vector<BusDescription>& formats, Error* error) {
    if (buses == nullptr) return true;
    for (std::size_t i = 0; i < std::min(buses->count(), formats.size()); ++i)
        if (!(*buses)[i].setFormat(formats[i].format, error)) return false;
    return true;
}

// Replies and pongs echo the "id": one that is not a request number would throw there.
bool wellFormed(const json& message) {
    // A message without an "id" is a one-way message and passes; a present "id" must be an
    // unsigned integer, so -1 or "7" fails.
    const auto id = message.find("id");
    return id == message.end() || id->is_number_unsigned();
}

}  // namespace

// The poll's result is dropped: waking is all that is needed, and the caller decides what to do
// next.
void ExtensionViewHost::waitForEvents(int wakeFd, std::optional<std::chrono::nanoseconds> timeout) {
    (void)pollReadable(wakeFd, timeout);
}

// Serves one unit on three threads: the reader applies or posts host messages, the main loop runs
// posted work and view events, and the render thread renders while resources are allocated.
class ExtensionServer {
public:
    ExtensionServer(int fd, std::shared_ptr<AUAudioUnit> unit, ExtensionViewHost* views)
        : socket_(fd), unit_(std::move(unit)), views_(views) {}

    int run();

private:
    void send(const json& message);
    void reply(const json& request, json fields);
    void post(std::function<void()> work);

    void readLoop();
    void handle(const json& message, int fd);
    void observeUnit();
    void forgetUnit();
    json welcome();

    void allocate(const json& request, int fd);
    bool allocateOrFail(const json& request, int fd, Error* error);
    void deallocate();
    void applyContext(const json& message);
    void describeView(const json& request);
    void embedView(const json& request);
    void removeView();

    void startRendering();
    void stopRendering();
    void renderLoop();
    void renderOnce(uint32_t request, AURenderEvent* events, AudioBufferList& output,
                    const AURenderPullInputBlock& pull);

    MessageSocket socket_;
    // Sends come from the reader, the main loop and the unit's observers, which may run on any
    // thread, so each whole message is written under this lock.
    std::mutex sendMutex_;
    const std::shared_ptr<AUAudioUnit> unit_;
    ExtensionViewHost* views_;
    bool viewShown_ = false;  // main thread

    // Passed as the originator when the host's values are applied, so the automation observer it
    // belongs to does not echo them back.
    AUParameterObserverToken hostToken_ = 0;
    AUAudioUnit::ObserverToken contextToken_ = 0;
    AUAudioUnit::ObserverToken valuesToken_ = 0;
    std::mutex contextMutex_;
    // The context name the host is known to have; the context observer compares against it so the
    // host's own value is not reported back.
    std::optional<std::string> contextKnownToHost_;

    // The extension's main thread: the host's requests, the main queue (the panel's updates) and
    // the view's events, asleep while none has anything.
    MainLoop loop_;
    // Set by the reader when it leaves; the main loop then drains what is queued and returns.
    std::atomic<bool> hostGone_{false};

    std::unique_ptr<RenderChannel> channel_;  // main thread; the render thread uses it while running
    // Taken from the unit after allocation and cleared on deallocation; the render thread calls it
    // only while running.
    AUInternalRenderBlock block_;
    std::thread renderThread_;
    std::atomic<bool> stopRender_{false};
};

// The send result is dropped; the server ends only through the reader's loop.
void ExtensionServer::send(const json& message) {
    std::lock_guard lock(sendMutex_);
    (void)socket_.send(message);
}

// The request's "id" is echoed, or 0 when it has none; any "op" or "id" already in `fields` is
// overwritten.
void ExtensionServer::reply(const json& request, json fields) {
    fields["op"] = op::reply;
    fields["id"] = request.value("id", uint64_t{0});
    send(fields);
}

void ExtensionServer::post(std::function<void()> work) { loop_.post(std::move(work)); }

json ExtensionServer::welcome() {
    // A unit without a parameter tree reports an empty array as its tree.
    json message{{"op", op::welcome},
                 {"protocol", kProtocolVersion},
                 {"name", unit_->audioUnitName()},
                 {"shortName", unit_->audioUnitShortName()},
                 {"manufacturerName", unit_->manufacturerName()},
                 {"tree", unit_->parameterTree() ? encodeParameterTree(*unit_->parameterTree()) : json::array()},
                 {"inputs", encodeBuses(unit_->inputBusses())},
                 {"outputs", encodeBuses(unit_->outputBusses())},
                 {"channelCapabilities", unit_->channelCapabilities()},
                 {"latency", unit_->latency()},
                 {"tailTime", unit_->tailTime()},
                 {"maxFrames", unit_->maximumFramesToRender()},
                 {"contextName", encodeContextName(unit_->contextName())},
                 {"midiOutputNames", unit_->MIDIOutputNames()}};
    return message;
}

void ExtensionServer::observeUnit() {
    if (const auto tree = unit_->parameterTree()) {
        // Every change not made by the host goes back to it, with its event type.
        hostToken_ = tree->tokenByAddingParameterAutomationObserver(
            [this](AUParameterAddress address, AUValue value, AUParameterAutomationEventType type) {
                send(encodeValueChange(address, value, type));
            });
    }
    contextToken_ = unit_->observeContextName([this] {
        const auto name = unit_->contextName();
        {
            std::lock_guard lock(contextMutex_);
            if (name == contextKnownToHost_) return;  // the host's own value, or one already reported
            contextKnownToHost_ = name;
        }
        send({{"op", op::context}, {"name", encodeContextName(name)}});
    });
    // Sends a full snapshot of every parameter as [address, value] pairs, not only the ones that
    // changed.
    valuesToken_ = unit_->observeAllParameterValues([this] {
        json values = json::array();
        if (const auto tree = unit_->parameterTree())
            for (const auto& parameter : tree->allParameters()) values.push_back({parameter->address(), parameter->value()});
        send({{"op", op::values}, {"values", values}});
    });
}

void ExtensionServer::forgetUnit() {
    // The automation token is removed only when a tree exists, matching observeUnit, which adds it
    // only then.
    if (const auto tree = unit_->parameterTree()) tree->removeParameterObserver(hostToken_);
    unit_->removeContextNameObserver(contextToken_);
    unit_->removeAllParameterValuesObserver(valuesToken_);
}

void ExtensionServer::readLoop() {
    for (;;) {
        int fd = -1;
        std::string unreadable;
        const auto message = socket_.receive(&fd, &unreadable);
        // No message means the socket gave nothing more, and the reader leaves.
        if (!message) break;
        if (message->is_discarded() || !wellFormed(*message)) {
            // A host that sends this does not speak the protocol: the connection ends here.
            if (fd >= 0) close(fd);
            // An empty reason means the text parsed but wellFormed rejected its "id".
            const std::string why = unreadable.empty() ? "its \"id\" is not a whole number" : unreadable;
            std::fprintf(stderr, "extension: the host sent a malformed message (%s); leaving\n", why.c_str());
            break;
        }
        handle(*message, fd);
    }
    // The flag is stored before the empty task is posted, so the main loop, once woken by that
    // task, reads it as set.
    hostGone_.store(true);
    loop_.post([] {});
}

void ExtensionServer::handle(const json& message, int fd) {
    const std::string kind = opOf(message);
    // Only an allocation keeps its descriptor, to map the render channel; every other message's
    // descriptor is closed just below.
    if (kind == op::allocate) {
        post([this, message, fd] { allocate(message, fd); });
        return;
    }
    if (fd >= 0) close(fd);
    if (kind == op::ping) {
        // The "id" is echoed, or 0 when the ping had none.
        send({{"op", op::pong}, {"id", message.value("id", uint64_t{0})}});
    } else if (kind == op::set) {
        // Applied here at once: the unit's parameter store is safe from any thread.
        const auto tree = unit_->parameterTree();
        const auto address = message.value("address", json());
        const auto value = message.value("value", json());
        // A set without a tree or with a non-numeric address or value is ignored without a reply.
        if (!tree || !address.is_number_unsigned() || !value.is_number()) return;
        if (const auto parameter = tree->parameterWithAddress(address.get<AUParameterAddress>()))
            parameter->setValue(value.get<AUValue>(), hostToken_, 0, decodeEventType(message));
    } else if (kind == op::context) {
        post([this, message] { applyContext(message); });
    } else if (kind == op::deallocate) {
        post([this] { deallocate(); });
    } else if (kind == op::view) {
        post([this, message] { describeView(message); });
    } else if (kind == op::embed) {
        post([this, message] { embedView(message); });
    } else if (kind == op::unembed) {
        // The reply is sent only when an "id" came, so the host may send this either as a request
        // or as a plain message.
        post([this, message] {
            removeView();
            if (message.contains("id")) reply(message, {{"ok", true}});
        });
    }
}

void ExtensionServer::applyContext(const json& message) {
    const auto name = decodeContextName(message.value("name", json()));
    {
        std::lock_guard lock(contextMutex_);
        // Recorded before the unit is told, so the context observer, when it fires for this
        // change, finds the same name and does not echo it.
        contextKnownToHost_ = name;
    }
    unit_->setContextName(name);
}

bool ExtensionServer::allocateOrFail(const json& request, int fd, Error* error) {
    const auto inputs = decodeBuses(request.value("inputs", json::array()));
    const auto outputs = decodeBuses(request.value("outputs", json::array()));
    const auto maxFrames = request.value("maxFrames", json());
    // At least one output bus and a descriptor are required; inputs may be empty.
    if (!inputs || !outputs || outputs->empty() || !maxFrames.is_number_unsigned() || fd < 0) {
        setError(error, "ExtensionService", -1, "malformed allocation request");
        return false;
    }
    // Formats are set before the frame limit and resource allocation, so resources are allocated
    // for the host's formats.
    if (!applyFormats(unit_->inputBusses(), *inputs, error) || !applyFormats(unit_->outputBusses(), *outputs, error))
        return false;
    const auto frames = maxFrames.get<AUAudioFrameCount>();
    unit_->setMaximumFramesToRender(frames);
    // Only the first input and output buses size the channel: with inputs [2 ch, 4 ch] and outputs
    // [2 ch] it carries 2 input and 2 output channels.
    const uint32_t inputChannels = inputs->empty() ? 0 : inputs->front().format.channelCount();
    auto channel = RenderChannel::map(fd, frames, inputChannels, outputs->front().format.channelCount(), error);
    // When mapping succeeds but the unit cannot allocate, the mapped channel is dropped with this
    // function's local.
    if (!channel || !unit_->allocateRenderResources(error)) return false;
    block_ = unit_->internalRenderBlock();
    // A unit with resources but no render block cannot serve, so its resources are released again
    // before failing.
    if (!block_) {
        unit_->deallocateRenderResources();
        setError(error, std::string(kOSStatusErrorDomain), kAudioUnitErr_Uninitialized, "the unit has no render block");
        return false;
    }
    // The channel is kept only on full success, so a failed allocation leaves channel_ empty.
    channel_ = std::move(channel);
    return true;
}

void ExtensionServer::allocate(const json& request, int fd) {
    // A new allocation first stops any running render thread and releases the previous channel and
    // resources.
    deallocate();
    Error error;
    const bool ok = allocateOrFail(request, fd, &error);
    // The descriptor is not kept past mapping, whether allocation succeeded or failed.
    if (fd >= 0) close(fd);
    if (!ok) {
        reply(request, {{"ok", false}, {"error", encodeError(error)}});
        return;
    }
    // Rendering starts before the reply; because the render thread starts from the last answered
    // request, a request made before it runs is still served.
    startRendering();
    reply(request, {{"ok", true}, {"latency", unit_->latency()}, {"tailTime", unit_->tailTime()}});
}

void ExtensionServer::deallocate() {
    // The render thread uses the block and the channel, so it is joined before either is cleared;
    // with nothing allocated each step does nothing.
    stopRendering();
    if (unit_->renderResourcesAllocated()) unit_->deallocateRenderResources();
    block_ = {};
    channel_.reset();
}

void ExtensionServer::describeView(const json& request) {
    const auto size = views_ ? views_->preferredSize(unit_) : std::nullopt;
    if (!size) {
        reply(request, {{"available", false}});
        return;
    }
    reply(request, {{"available", true}, {"width", size->width}, {"height", size->height}});
}

void ExtensionServer::embedView(const json& request) {
    // This error is the one reported when there is no view host or the "parent" is not an unsigned
    // number.
    Error error{"ExtensionService", -1, "the unit has no view here"};
    const auto parent = request.value("parent", json());
    std::optional<uint64_t> window;
    if (views_ && parent.is_number_unsigned()) {
        // A shown view is removed before another is embedded, so at most one is shown at a time.
        if (viewShown_) views_->remove();
        window = views_->embed(unit_, parent.get<uint64_t>(), &error);
    }
    viewShown_ = window.has_value();
    if (!window) reply(request, {{"ok", false}, {"error", encodeError(error)}});
    else reply(request, {{"ok", true}, {"window", *window}});
}

void ExtensionServer::removeView() {
    if (views_ && viewShown_) views_->remove();
    viewShown_ = false;
}

void ExtensionServer::startRendering() {
    // A previous stop left the flag set; without this reset a new thread would leave at once.
    stopRender_.store(false);
    renderThread_ = std::thread([this] { renderLoop(); });
}

// The render thread sleeps on the request word without a limit, so the stop moves that word:
// a wake alone could come just before the thread goes to sleep, and be lost. The channel goes
// with the stop, so no later request is mistaken for this one.
void ExtensionServer::stopRendering() {
    if (!renderThread_.joinable()) return;
    stopRender_.store(true);
    if (channel_) {
        channel_->header().request.fetch_add(1, std::memory_order_release);
        futexWake(channel_->header().request);
    }
    // Joined only after the request word moved, so the thread cannot stay asleep here.
    renderThread_.join();
}

void ExtensionServer::renderOnce(uint32_t request, AURenderEvent* events, AudioBufferList& output,
                                 const AURenderPullInputBlock& pull) {
    RenderChannelHeader& header = channel_->header();
    // The host is another program: nothing it wrote is trusted beyond the channel's shape.
    const AUAudioFrameCount frames = header.frameCount;
    // Frame counts above the channel's maximum are not rendered; the reply still carries this
    // status, so the host gets an answer at once.
    AUAudioUnitStatus status = kAudioUnitErr_TooManyFramesToProcess;
    AudioUnitRenderActionFlags flags = header.actionFlags;
    if (frames <= channel_->maxFrames()) {
        // The host's event count is clamped to the array's size.
        const uint32_t count = std::min(header.eventCount, kMaxRenderEvents);
        for (uint32_t i = 0; i < count; ++i) {
            const RenderEventRecord& record = header.events[i];
            AURenderEvent& event = events[i];
            event = AURenderEvent{};
            // The events are chained in order into the list the render block walks; the last one
            // ends it.
            event.parameter.next = i + 1 < count ? &events[i + 1] : nullptr;
            event.parameter.eventSampleTime = record.sampleTime;
            // Any type other than a ramp is handled as a plain parameter event.
            event.parameter.eventType = record.type == static_cast<uint8_t>(AURenderEventType::parameterRamp)
                                            ? AURenderEventType::parameterRamp
                                            : AURenderEventType::parameter;
            event.parameter.rampDurationSampleFrames = record.rampFrames;
            event.parameter.parameterAddress = record.address;
            event.parameter.value = record.value;
        }
        output.mNumberBuffers = channel_->outputChannels();
        // Each buffer points straight into the channel with a size of four bytes per frame: 512
        // frames give 2048 bytes.
        for (uint32_t c = 0; c < output.mNumberBuffers; ++c) output.mBuffers[c] = {1, frames * 4u, channel_->output(c)};
        const AudioTimeStamp timestamp{header.sampleTime, header.hostTime, header.timestampFlags};
        status = block_(&flags, &timestamp, frames, static_cast<NSInteger>(header.busNumber), &output,
                        count > 0 ? &events[0] : nullptr, &pull);
        // A unit may answer with its own memory instead of filling ours.
        for (uint32_t c = 0; c < output.mNumberBuffers; ++c) {
            const auto* data = static_cast<const float*>(output.mBuffers[c].mData);
            if (data != nullptr && data != channel_->output(c)) std::memcpy(channel_->output(c), data, frames * 4u);
        }
    }
    // Status and flags are written before the release store of the reply word, so a host that
    // reads that word with acquire also sees them.
    header.status = status;
    header.replyActionFlags = flags;
    header.reply.store(request, std::memory_order_release);
    futexWake(header.reply);
}

void ExtensionServer::renderLoop() {
    // The host waits for this thread with a deadline, as for its own render thread.
    requestRealtimePriority();
    RenderChannelHeader& header = channel_->header();
    const uint32_t inputChannels = channel_->inputChannels();
    RenderChannel* channel = channel_.get();
    // Serves the unit's input pulls from the channel's input buffers; without input channels it
    // reports no connection.
    const AURenderPullInputBlock pull = [channel, inputChannels](AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                                                 AUAudioFrameCount frames, NSInteger,
                                                                 AudioBufferList* list) -> AUAudioUnitStatus {
        if (inputChannels == 0) return kAudioUnitErr_NoConnection;
        for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
            // Buffers beyond the available input channels reuse the last one: with 2 input
            // channels and 4 buffers they read channels 0, 1, 1, 1.
            float* source = channel->input(std::min(b, inputChannels - 1));
            // A buffer without memory is pointed at the channel's input with no copy; one with its
            // own memory gets the samples copied in.
            if (list->mBuffers[b].mData == nullptr) list->mBuffers[b].mData = source;
            else if (list->mBuffers[b].mData != source) std::memcpy(list->mBuffers[b].mData, source, frames * 4u);
        }
        return noErr;
    };
    std::vector<AURenderEvent> events(kMaxRenderEvents, AURenderEvent{});
    AudioBufferList output;
    // Anything asked after the last answer is pending, even a request made before this thread ran.
    uint32_t seen = header.reply.load(std::memory_order_acquire);
    // Asleep until the host asks (a host at rest, stopped or between plays, asks nothing).
    while (!stopRender_.load(std::memory_order_acquire)) {
        const uint32_t request = header.request.load(std::memory_order_acquire);
        if (request == seen) {
            // Sleeps only while the word still equals `seen`; after any wake the loop reads the
            // word and the flag again.
            futexWait(header.request, seen, std::nullopt);
            continue;
        }
        // A stop also moves the request word, so the flag is checked again before rendering that
        // change.
        if (stopRender_.load(std::memory_order_acquire)) break;
        seen = request;
        renderOnce(request, events.data(), output, pull);
    }
}

int ExtensionServer::run() {
    // The reader applies host values with the token observeUnit makes, so it starts after.
    observeUnit();
    std::thread reader([this] { readLoop(); });
    send(welcome());
    // Used only while a view is shown, so the view's events can wake the main loop.
    const MainLoop::Waiter waitForView = [this](int wakeFd, std::optional<std::chrono::nanoseconds> timeout) {
        views_->waitForEvents(wakeFd, timeout);
    };
    for (;;) {
        // Read first: everything the reader posted before it left runs in this turn.
        const bool gone = hostGone_.load();
        const std::size_t ran = loop_.runPending();
        // The view gets idle time on every turn of the loop while it is shown.
        const bool showing = views_ != nullptr && viewShown_;
        if (showing) views_->idle();
        // Once the host is gone nothing wakes this loop again: it turns without sleeping until
        // what is queued has run, then leaves.
        if (gone) {
            if (ran == 0) break;
            continue;
        }
        loop_.waitForWork(showing ? waitForView : MainLoop::Waiter{});
    }
    // The view goes first, then the render thread and resources, then the observers; the reader
    // has already left, so the join does not block for long.
    removeView();
    deallocate();
    forgetUnit();
    reader.join();
    return 0;
}

// Takes flag-value pairs after the program name; each value must be a count of at most 1024, and
// an unknown flag rejects the whole line.
std::optional<ExtensionArguments> parseExtensionArguments(int argc, char** argv) {
    ExtensionArguments arguments;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const auto value = parseCount(argv[i + 1]);
        if (!value) return std::nullopt;
        if (key == "--serve-fd") arguments.socketFd = static_cast<int>(*value);
        else if (key == "--channels") arguments.channels = *value;
        else return std::nullopt;
    }
    // An unpaired flag or a missing socket is rejected: "x --serve-fd 3" passes, while "x
    // --serve-fd 3 --channels" (argc 4) does not.
    if (argc % 2 == 0 || arguments.socketFd < 0) return std::nullopt;
    return arguments;
}

int serveAudioUnit(const ExtensionArguments& arguments, std::shared_ptr<AUAudioUnit> unit, ExtensionViewHost* views) {
    ExtensionServer server(arguments.socketFd, std::move(unit), views);
    return server.run();
}

int extensionMain(int argc, char** argv, const std::function<std::shared_ptr<AUAudioUnit>(Error*)>& makeUnit,
                  const std::function<std::unique_ptr<ExtensionViewHost>()>& makeViews) {
    const auto arguments = parseExtensionArguments(argc, argv);
    // Bad arguments exit with status 2 after a usage line, before any unit is made.
    if (!arguments) {
        std::fprintf(stderr, "usage: %s --serve-fd N [--channels N]\n(started by a host, not by hand)\n",
                     argc > 0 ? argv[0] : "extension");
        return 2;
    }
    // Everything is sent without SIGPIPE already; this only covers what a unit might write.
    std::signal(SIGPIPE, SIG_IGN);
    Error error;
    std::shared_ptr<AUAudioUnit> unit = makeUnit(&error);
    // A nonzero channel count is applied to every input and output bus; if that fails, the unit is
    // discarded as if it could not be made.
    if (unit && arguments->channels > 0 &&
        !(setChannelCount(unit->inputBusses(), arguments->channels, &error) &&
          setChannelCount(unit->outputBusses(), arguments->channels, &error))) {
        unit.reset();
    }
    if (!unit) {
        MessageSocket socket(arguments->socketFd);
        (void)socket.send({{"op", op::welcome}, {"protocol", kProtocolVersion}, {"error", encodeError(error)}});
        std::fprintf(stderr, "%s: cannot create the unit: %s\n", argv[0], error.description().c_str());
        return 1;
    }
    // The view host is optional; it lives in this scope, so it outlives the server that uses it.
    auto views = makeViews ? makeViews() : nullptr;
    return serveAudioUnit(*arguments, std::move(unit), views.get());
}

}  // namespace remote
