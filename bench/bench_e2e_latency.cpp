// A host engine and a controller engine, each in a process of its own, streaming a private
// 1920x1080 Xvfb with moving content at the default preset (30 frames a second), directly on
// loopback and through the tests' relay over wss. Glass-to-glass latency runs from the
// capture of a frame (host) to its decoded picture (controller), matched by the frame's
// sequence number on the one monotonic clock of the machine. The stage costs are the steps
// of the same frames, timed by the video path's probe in each process. Direct and relayed
// runs alternate for --rounds rounds (3) of --seconds seconds (8). Prints:
//   e2e_latency_p50_ms, e2e_latency_p99_ms, e2e_stage_sum_ms (and each stage's median), and
//   the latency split at the moment the host seals the frame (host side, controller side)
//   e2e_latency_vs_stages_ratio         (target <= 1.2)
//   relay_latency_p50_ms, relay_latency_vs_direct_ratio   (target <= 1.3)
//   host_rss_mib, controller_rss_mib    (target <= 150 each)
//   host_cpu_ms_per_frame, controller_cpu_ms_per_frame
//   e2e_controller_fps, e2e_decoder_errors (frames that failed to decode, damaged pictures)
// With --busy, the direct rounds again with every core but one kept busy:
//   e2e_busy_fps_vs_quiet_ratio         (target >= 0.8), e2e_busy_decoder_errors (target 0)
//
// With --soak <seconds> it streams for that long instead, while the controller moves the
// pointer, changes its clipboard and sends files one after another, and fails (exit status 1)
// on any error, on a session that does not stay up, and on heap growth of more than 10%
// between the fifth of the run and its end in either process. Built with AddressSanitizer,
// each process also fails on a leak at exit.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/PlatformDefaults.h"
#include "Security/KeychainStore.h"
#include "Session/RemoteSessionEngine.h"
#include "Storage/UserDefaults.h"
#include "Support/MainQueue.h"
#include "Support/VideoPathProbe.h"
#include "support/ChildProcess.h"
#include "support/EngineHarness.h"
#include "support/MovingContent.h"
#include "support/RelayTestServer.h"
#include "support/ScrollingContent.h"
#include "support/TempDir.h"
#include "support/TestTls.h"
#include "support/XvfbServer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_BENCH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZR_BENCH_ASAN 1
#endif
#ifdef ZR_BENCH_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using zr::bench::Child;
using zr::videoprobe::Step;

constexpr int width = 1920;
constexpr int height = 1080;

const std::array<const char*, zr::videoprobe::stepCount> stepNames{
    "capture", "convert", "encode", "seal", "send", "open", "decode", "decode_convert"};

std::int64_t nanoseconds(zr::videoprobe::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

template <typename T> T percentile(std::vector<T> values, double fraction)
{
    if (values.empty()) {
        return T{};
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}

// --- In each engine process.

// Collects what the video path reports while a measurement runs.
class Recorder final : public zr::videoprobe::Sink {
public:
    void step(Step step, zr::videoprobe::TimePoint begin, zr::videoprobe::TimePoint end) override
    {
        std::lock_guard lock(mutex_);
        if (recording_) {
            steps_.at(static_cast<std::size_t>(step)).push_back(nanoseconds(end) - nanoseconds(begin));
        }
    }
    void frameSent(std::uint32_t sequence, zr::videoprobe::TimePoint captured) override
    {
        std::lock_guard lock(mutex_);
        ++framesSent_;
        if (recording_ && captured != zr::videoprobe::TimePoint{}) {
            events_.push_back({sequence, nanoseconds(captured), nanoseconds(std::chrono::steady_clock::now())});
        }
    }
    void frameDecoded(std::uint32_t sequence, zr::videoprobe::TimePoint decoded) override
    {
        std::lock_guard lock(mutex_);
        ++framesDecoded_;
        if (recording_) {
            events_.push_back({sequence, nanoseconds(decoded), 0});
        }
    }

    // Controller: the viewer got a picture showing the screen stamp `stamp` (drawn content
    // that carries one, see support/PictureStamp.h).
    void pictureShown(std::uint16_t stamp)
    {
        const std::int64_t now = nanoseconds(std::chrono::steady_clock::now());
        std::lock_guard lock(mutex_);
        if (recording_) {
            shown_.push_back({stamp, now, 0});
        }
    }

    void decodeFailed() override
    {
        std::lock_guard lock(mutex_);
        decodeFailures_ += recording_ ? 1 : 0;
    }
    void pictureDamaged() override
    {
        std::lock_guard lock(mutex_);
        damagedPictures_ += recording_ ? 1 : 0;
    }

    void setRecording(bool on)
    {
        std::lock_guard lock(mutex_);
        if (on) {
            decodeFailures_ = 0;
            damagedPictures_ = 0;
            for (auto& list : steps_) {
                list.clear();
            }
            events_.clear();
            shown_.clear();
        }
        recording_ = on;
    }

    // "step <name> <median ns> <count>" per step seen, then "<tag> <sequence> <ns> <ns>" per
    // frame: capture and sealing times (host), decoding time and 0 (controller); then
    // "shown <stamp> <ns>" per stamped picture the viewer got.
    void print(const char* tag)
    {
        std::lock_guard lock(mutex_);
        for (std::size_t index = 0; index < steps_.size(); ++index) {
            if (!steps_[index].empty()) {
                std::printf("step %s %lld %zu\n", stepNames.at(index),
                    static_cast<long long>(percentile(steps_[index], 0.5)), steps_[index].size());
            }
        }
        for (const auto& event : events_) {
            std::printf("%s %u %lld %lld\n", tag, event.sequence, static_cast<long long>(event.time),
                static_cast<long long>(event.sealed));
        }
        for (const auto& event : shown_) {
            std::printf("shown %u %lld\n", event.sequence, static_cast<long long>(event.time));
        }
        std::printf("decode_failures %llu\ndamaged_pictures %llu\n", static_cast<unsigned long long>(decodeFailures_),
            static_cast<unsigned long long>(damagedPictures_));
    }

    std::uint64_t framesSent()
    {
        std::lock_guard lock(mutex_);
        return framesSent_;
    }
    std::uint64_t framesDecoded()
    {
        std::lock_guard lock(mutex_);
        return framesDecoded_;
    }

private:
    std::mutex mutex_;
    bool recording_ = false;
    std::array<std::vector<std::int64_t>, zr::videoprobe::stepCount> steps_;
    struct Event {
        std::uint32_t sequence;
        std::int64_t time;
        std::int64_t sealed;
    };
    std::vector<Event> events_;
    std::vector<Event> shown_;
    std::uint64_t framesSent_ = 0;
    std::uint64_t framesDecoded_ = 0;
    std::uint64_t decodeFailures_ = 0;
    std::uint64_t damagedPictures_ = 0;
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& value) {
        return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// VmRSS or VmHWM of this process in bytes.
std::int64_t statusBytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoll(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// The heap in use: the allocator's own count under AddressSanitizer (its quarantine and
// shadow are not the program's), else the resident set.
std::int64_t heapBytes()
{
#ifdef ZR_BENCH_ASAN
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return statusBytes("VmRSS");
#endif
}

// The engine process's main queue: runs its tasks on the thread that waits on it, which
// sleeps until a task comes instead of polling, so the process's CPU time is the engine's.
class WakingMainQueue final : public zr::MainQueue {
public:
    WakingMainQueue()
    {
        joinRegistry([](const MainQueue& queue) { return static_cast<const WakingMainQueue&>(queue).runsHere(); });
    }
    ~WakingMainQueue() override { leaveRegistry(); }
    WakingMainQueue(const WakingMainQueue&) = delete;
    WakingMainQueue& operator=(const WakingMainQueue&) = delete;

    void post(zr::Task task) override
    {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_one();
    }
    bool isCurrent() const override { return runsHere(); }

    // Runs what is queued, waiting up to `limit` for the first task.
    void runFor(Clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !tasks_.empty(); });
        runningOn_ = std::this_thread::get_id();
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

private:
    // The thread that waits on it, between runs too (at first the one that made it): the
    // process sets its engine up there before the first run.
    bool runsHere() const
    {
        std::lock_guard lock(mutex_);
        return runningOn_ == std::this_thread::get_id();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<zr::Task> tasks_;
    std::thread::id runningOn_ = std::this_thread::get_id();
};

class MemoryPasteboard final : public zr::Pasteboard {
public:
    std::int64_t changeCount() override { return count_; }
    std::optional<std::string> text() override { return text_; }
    void setText(const std::string& text) override
    {
        text_ = text;
        ++count_;
    }

private:
    std::int64_t count_ = 0;
    std::optional<std::string> text_;
};

// Lines from the orchestrator, read on a thread of their own.
class Commands {
public:
    Commands()
    {
        thread_ = std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            std::lock_guard lock(mutex_);
            lines_.emplace_back("quit");
        });
        thread_.detach();
    }
    std::optional<std::string> next()
    {
        std::lock_guard lock(mutex_);
        if (lines_.empty()) {
            return std::nullopt;
        }
        auto line = lines_.front();
        lines_.pop_front();
        return line;
    }

private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
    std::thread thread_;
};

struct RoleOptions {
    std::string role;
    std::string display;
    std::string relayHost; // empty: direct
    bool soak = false;
};

// One engine in real time, with in-memory stores, the real screen and input on the host.
struct Side {
    zr::test::TempDir folder;
    std::shared_ptr<WakingMainQueue> mainQueue = std::make_shared<WakingMainQueue>();
    std::shared_ptr<zr::DeviceIdentityManager> identity;
    std::shared_ptr<zr::SettingsStore> settings;
    std::shared_ptr<zr::DeviceStore> deviceStore;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<zr::RemoteSessionEngine> engine;

    explicit Side(const RoleOptions& options)
    {
        const bool host = options.role == "host";
        auto keychain = std::make_shared<zr::KeychainStore>("bench.e2e." + options.role, true);
        identity = std::make_shared<zr::DeviceIdentityManager>(keychain);
        settings = std::make_shared<zr::SettingsStore>(std::make_shared<zr::UserDefaults>(std::nullopt), options.role);
        deviceStore = std::make_shared<zr::DeviceStore>(keychain, folder.path(), false);
        auto clock = zr::SystemClock::shared();
        zr::RemoteSessionPlatform platform;
        platform.mainQueue = mainQueue;
        if (host) {
            const zr::PlatformDefaults display = zr::x11PlatformDefaults(options.display);
            platform.capture.sourceFactory = display.captureSource;
            platform.inputDevice = display.inputDevice;
        } else {
            platform.inputDevice = [] { return std::unique_ptr<zr::InputDevice>(); };
        }
        platform.pasteboard = pasteboard;
        platform.localIPv4Address = [] { return std::optional<std::string>("192.0.2.7"); };
        platform.osVersion = "Bench OS";
        platform.downloadFolder = folder.path() / "downloads";
        settings->relayEnabled.set(!options.relayHost.empty());
        if (!options.relayHost.empty()) {
            settings->relayHost.set(options.relayHost);
            settings->relayUseTLS.set(true);
        }
        settings->autoReconnect.set(false);
        settings->deviceDisplayName.set(options.role);
        settings->allowIncomingConnections.set(host);
        engine = zr::RemoteSessionEngine::create(identity, settings, deviceStore,
            zr::SecurityAuditLogger::create(mainQueue, std::nullopt, clock),
            std::make_shared<zr::AnalyticsTracker>(settings, folder.path(), false, clock),
            std::make_shared<zr::AuthRateLimiter>(5, 300.0, 300.0), std::move(platform));
        engine->setEnableClipboardSync(options.soak);
    }
};

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs the main queue until `condition` holds or `limit` passes.
bool pump(Side& side, const std::function<bool()>& condition, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        side.mainQueue->runFor(std::chrono::milliseconds(2));
        if (condition()) {
            return true;
        }
    }
    return false;
}

// What the controller does during a soak besides watching: pointer moves, a new clipboard
// text every few seconds, and files sent one after another.
class SoakActivity {
public:
    explicit SoakActivity(Side& side) : side_(side)
    {
        file_ = side.folder.path() / "payload.bin";
        std::ofstream out(file_, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t index = 0; index < block.size(); ++index) {
            block[index] = static_cast<char>(index * 131 % 251);
        }
        for (int count = 0; count < 8; ++count) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    void tick()
    {
        const auto now = Clock::now();
        if (now >= nextPointer_) {
            nextPointer_ = now + std::chrono::milliseconds(16);
            ++moves_;
            zr::RemoteInputEvent event;
            event.kind = zr::RemoteInputEvent::Kind::mouseMove;
            event.normalizedX = static_cast<double>(moves_ % 1000) / 1000.0;
            event.normalizedY = static_cast<double>(moves_ % 700) / 1000.0;
            side_.engine->sendInput(event);
        }
        if (now >= nextClipboard_) {
            nextClipboard_ = now + std::chrono::seconds(2);
            side_.pasteboard->setText("soak clipboard " + std::to_string(++clips_));
        }
        const auto& items = side_.engine->fileTransfer()->items().value();
        const bool busy
            = std::ranges::any_of(items, [](const zr::FileTransferItem& item) { return !item.isFinished(); });
        for (const auto& item : items) {
            if ((item.status == zr::FileTransferItem::Status::failed
                    || item.status == zr::FileTransferItem::Status::cancelled)
                && !reported_.contains(item.id.string())) {
                reported_[item.id.string()] = true;
                ++failures_;
                std::fprintf(stderr, "soak: a file transfer failed: %s\n", item.errorMessage.value_or("?").c_str());
            }
            if (item.status == zr::FileTransferItem::Status::completed && !reported_.contains(item.id.string())) {
                reported_[item.id.string()] = true;
                ++files_;
            }
        }
        if (!busy && now >= nextFile_) {
            nextFile_ = now + std::chrono::seconds(1);
            if (std::holds_alternative<zr::Error>(side_.engine->fileTransfer()->initiateSend(file_))) {
                ++failures_;
            }
        }
    }

    std::string summary() const
    {
        return "activity moves " + std::to_string(moves_) + " clips " + std::to_string(clips_) + " files "
            + std::to_string(files_) + " failures " + std::to_string(failures_);
    }

private:
    Side& side_;
    std::filesystem::path file_;
    Clock::time_point nextPointer_{};
    Clock::time_point nextClipboard_{};
    Clock::time_point nextFile_{};
    std::uint64_t moves_ = 0;
    std::uint64_t clips_ = 0;
    std::uint64_t files_ = 0;
    std::uint64_t failures_ = 0;
    std::map<std::string, bool> reported_;
};

// The soak's host keeps the disk from filling: each file is removed once it is in place.
void removeReceivedFiles(Side& side)
{
    static std::map<std::string, bool> removed;
    static Clock::time_point next{};
    if (Clock::now() < next) {
        return;
    }
    next = Clock::now() + std::chrono::milliseconds(500);
    for (const auto& item : side.engine->fileTransfer()->items().value()) {
        if (item.status == zr::FileTransferItem::Status::completed && item.savedPath
            && !removed.contains(item.id.string())) {
            removed[item.id.string()] = true;
            std::error_code ignored;
            std::filesystem::remove(*item.savedPath, ignored);
        }
    }
}

// The engine side of the conversation with the orchestrator:
//   controller: "identity <id> <key>"; on "connect <target>": "connected" (or "failed ...")
//   host: on "trust <id> <key>": "ready <port> <device ID>"
//   both: on "measure <seconds>": figures, frame lines and "done"; on "quit": exits.
int runRole(const RoleOptions& options)
{
    Recorder recorder;
    zr::videoprobe::install(&recorder);
    Commands commands;
    int status = 0;
    {
        Side side(options);
        auto& engine = *side.engine;
        const bool host = options.role == "host";
        std::unique_ptr<SoakActivity> activity;
        // Pictures drawn with a stamp are timed from their drawing to the viewer.
        zr::Subscription stamps = engine.latestFrame.subscribe([&](const auto& picture) {
            if (picture) {
                if (const auto stamp = zr::bench::ScrollingContent::stamp.read(*picture)) {
                    recorder.pictureShown(*stamp);
                }
            }
        });
        if (!host) {
            say("identity " + side.identity->deviceID() + " " + side.identity->publicKeyBase64());
        }
        bool quit = false;
        while (!quit) {
            side.mainQueue->runFor(std::chrono::milliseconds(activity ? 4 : 20));
            if (activity) {
                activity->tick();
            }
            if (host && options.soak) {
                removeReceivedFiles(side);
            }
            const auto command = commands.next();
            if (!command) {
                continue;
            }
            std::istringstream words(*command);
            std::string verb;
            words >> verb;
            if (verb == "trust") {
                std::string id;
                std::string key;
                words >> id >> key;
                side.deviceStore->markTrusted(id, "controller", key);
                side.settings->directListenPort.set(zr::test::freeTcpPort());
                engine.startHostAgent();
                const bool ready = pump(
                    side,
                    [&] {
                        return engine.listeningPort() != 0
                            && (options.relayHost.empty() || engine.relayClient()->isControlConnected());
                    },
                    std::chrono::seconds(10));
                say(ready ? "ready " + std::to_string(engine.listeningPort()) + " " + side.identity->deviceID()
                          : "failed host not listening");
            } else if (verb == "connect") {
                std::string target;
                words >> target;
                if (!options.relayHost.empty()) {
                    engine.relayClient()->start();
                    pump(
                        side, [&] { return engine.relayClient()->isControlConnected(); }, std::chrono::seconds(10));
                }
                engine.connect(target);
                const bool up = pump(
                    side,
                    [&] {
                        return engine.connectionState.value() == zr::DeviceStatus::connected
                            && engine.latestFrame.value();
                    },
                    std::chrono::seconds(20));
                say(up ? "connected" : "failed " + engine.connectionStatusDetail.value());
                if (up && options.soak) {
                    activity = std::make_unique<SoakActivity>(side);
                }
            } else if (verb == "measure") {
                double seconds = 0;
                words >> seconds;
                const auto end = Clock::now()
                    + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
                recorder.setRecording(true);
                const auto sentBefore = recorder.framesSent();
                const auto decodedBefore = recorder.framesDecoded();
                const double cpuBefore = cpuSeconds();
                // The heap is sampled twice a second; its level at the fifth of the run (the soak's
                // "minute 2 of 10") and at its end is the median of the samples of the five seconds
                // around each, so that a few frames in flight do not count as growth.
                const auto start = Clock::now();
                std::vector<std::pair<double, std::int64_t>> heapSamples; // seconds since start, bytes
                Clock::time_point nextSample = start;
                bool stayedUp = true;
                while (Clock::now() < end) {
                    side.mainQueue->runFor(std::chrono::milliseconds(activity ? 4 : 50));
                    if (activity) {
                        activity->tick();
                    }
                    if (host && options.soak) {
                        removeReceivedFiles(side);
                    }
                    if (Clock::now() >= nextSample) {
                        nextSample += std::chrono::milliseconds(500);
                        heapSamples.emplace_back(
                            std::chrono::duration<double>(Clock::now() - start).count(), heapBytes());
                    }
                    stayedUp = stayedUp && engine.connectionState.value() == zr::DeviceStatus::connected;
                }
                const double cpu = cpuSeconds() - cpuBefore;
                recorder.setRecording(false);
                const auto frames
                    = host ? recorder.framesSent() - sentBefore : recorder.framesDecoded() - decodedBefore;
                recorder.print(host ? "sent" : "decoded");
                say("frames " + std::to_string(frames));
                say("cpu " + std::to_string(cpu));
                say("rss " + std::to_string(statusBytes("VmRSS")));
                say("hwm " + std::to_string(statusBytes("VmHWM")));
                const auto heapAround = [&](double from, double to) {
                    std::vector<std::int64_t> values;
                    for (const auto& [at, bytes] : heapSamples) {
                        if (at >= from && at <= to) {
                            values.push_back(bytes);
                        }
                    }
                    return percentile(values, 0.5);
                };
                say("heap " + std::to_string(heapAround(seconds / 5 - 2.5, seconds / 5 + 2.5)) + " "
                    + std::to_string(heapAround(seconds - 5, seconds)));
                say(std::string("up ") + (stayedUp ? "1" : "0"));
                if (activity) {
                    say(activity->summary());
                }
                if (host && options.soak) {
                    say("clipboard " + std::to_string(side.pasteboard->changeCount()));
                }
                say("done");
            } else if (verb == "quit") {
                quit = true;
            }
        }
        stamps.reset();
        engine.disconnect("Bench done");
        engine.stopHostAgent();
        pump(
            side, [] { return false; }, std::chrono::milliseconds(300));
        const std::weak_ptr<zr::RemoteSessionEngine> gone = side.engine;
        side.engine.reset();
        // What the engine started lets go of it before the stores go.
        if (!pump(
                side, [&] { return gone.expired(); }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "bench_e2e_latency: the %s engine did not go away\n", options.role.c_str());
            status = 1;
        }
    }
    zr::videoprobe::install(nullptr);
    return status;
}

// --- The orchestrator.

struct SideFigures {
    std::map<std::string, double> stepMedianMs;
    std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> frames; // sequence -> two times, ns
    double frameCount = 0;
    double cpuSeconds = 0;
    double rssMiB = 0;
    double hwmMiB = 0;
    double earlyHeap = 0;
    double lateHeap = 0;
    double clipboardChanges = 0; // soak host: texts the peer wrote to its clipboard
    double decodeFailures = 0; // controller: frames that failed to decode
    double damagedPictures = 0; // controller: pictures decoded with errors concealed
    bool stayedUp = false;
    std::string activity;
};

SideFigures parse(const std::vector<std::string>& lines)
{
    SideFigures figures;
    for (const auto& line : lines) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "step") {
            std::string name;
            double ns = 0;
            words >> name >> ns;
            figures.stepMedianMs[name] = ns / 1e6;
        } else if (key == "sent" || key == "decoded") {
            std::uint32_t sequence = 0;
            std::int64_t first = 0;
            std::int64_t second = 0;
            words >> sequence >> first >> second;
            figures.frames[sequence] = {first, second};
        } else if (key == "frames") {
            words >> figures.frameCount;
        } else if (key == "cpu") {
            words >> figures.cpuSeconds;
        } else if (key == "rss") {
            words >> figures.rssMiB;
            figures.rssMiB /= 1048576.0;
        } else if (key == "hwm") {
            words >> figures.hwmMiB;
            figures.hwmMiB /= 1048576.0;
        } else if (key == "heap") {
            words >> figures.earlyHeap >> figures.lateHeap;
        } else if (key == "up") {
            int up = 0;
            words >> up;
            figures.stayedUp = up == 1;
        } else if (key == "clipboard") {
            words >> figures.clipboardChanges;
        } else if (key == "decode_failures") {
            words >> figures.decodeFailures;
        } else if (key == "damaged_pictures") {
            words >> figures.damagedPictures;
        } else if (key == "activity") {
            figures.activity = line;
        }
    }
    return figures;
}

struct RunResult {
    bool ok = false;
    SideFigures host;
    SideFigures controller;
    std::vector<double> latenciesMs;
    std::vector<double> hostSideMs; // capture to sealed
    std::vector<double> controllerSideMs; // sealed to decoded
    int hostExit = -1;
    int controllerExit = -1;
};

RunResult runPair(const std::string& display, const std::string& relayHost, double seconds, bool soak,
    const std::string& logFolder = {})
{
    RunResult result;
    std::vector<std::string> common{"--display", display};
    if (!relayHost.empty()) {
        common.insert(common.end(), {"--relay", relayHost});
    }
    if (soak) {
        common.emplace_back("--soak-role");
    }
    auto withRole = [&](const char* role) {
        std::vector<std::string> arguments{"--role", role};
        arguments.insert(arguments.end(), common.begin(), common.end());
        return arguments;
    };
    const auto logOf
        = [&](const char* role) { return logFolder.empty() ? std::string() : logFolder + "/" + role + ".log"; };
    Child controller("/proc/self/exe", withRole("controller"), logOf("controller"));
    const auto identity = controller.line();
    if (!identity || identity->rfind("identity ", 0) != 0) {
        std::fprintf(stderr, "bench_e2e_latency: the controller did not start\n");
        return result;
    }
    Child host("/proc/self/exe", withRole("host"), logOf("host"));
    host.send("trust " + identity->substr(9));
    const auto ready = host.line();
    if (!ready || ready->rfind("ready ", 0) != 0) {
        std::fprintf(stderr, "bench_e2e_latency: the host did not start: %s\n", ready.value_or("(nothing)").c_str());
        return result;
    }
    std::istringstream words(ready->substr(6));
    std::string port;
    std::string hostID;
    words >> port >> hostID;
    controller.send("connect " + (relayHost.empty() ? "127.0.0.1:" + port : hostID));
    const auto connected = controller.line();
    if (!connected || *connected != "connected") {
        std::fprintf(stderr, "bench_e2e_latency: no session: %s\n", connected.value_or("(nothing)").c_str());
        return result;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the encoder's rate control settles
    const std::string measure = "measure " + std::to_string(seconds);
    host.send(measure);
    controller.send(measure);
    result.host = parse(host.linesUntilDone());
    result.controller = parse(controller.linesUntilDone());
    result.controllerExit = controller.wait();
    result.hostExit = host.wait();
    for (const auto& [sequence, decoded] : result.controller.frames) {
        if (const auto sent = result.host.frames.find(sequence); sent != result.host.frames.end()) {
            const auto [captured, sealed] = sent->second;
            result.latenciesMs.push_back(static_cast<double>(decoded.first - captured) / 1e6);
            result.hostSideMs.push_back(static_cast<double>(sealed - captured) / 1e6);
            result.controllerSideMs.push_back(static_cast<double>(decoded.first - sealed) / 1e6);
        }
    }
    result.ok = !result.latenciesMs.empty() && result.hostExit == 0 && result.controllerExit == 0;
    if (!result.ok) {
        std::fprintf(stderr, "bench_e2e_latency: %zu frames matched; exit status host %d, controller %d\n",
            result.latenciesMs.size(), result.hostExit, result.controllerExit);
    }
    return result;
}

void print(const std::string& name, double value, const char* unit)
{
    std::printf("%s: %.6g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

// Keeps every core but one busy while it lives, as other work on the machine would: every
// core this process may run on (a run pinned with taskset stays on its cores).
class CpuHog {
public:
    CpuHog()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const long cores
            = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : sysconf(_SC_NPROCESSORS_ONLN);
        for (long index = 1; index < cores; ++index) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile std::uint64_t spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (pid > 0) {
                children_.push_back(pid);
            }
        }
    }
    ~CpuHog()
    {
        for (const pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    CpuHog(const CpuHog&) = delete;
    CpuHog& operator=(const CpuHog&) = delete;

private:
    std::vector<pid_t> children_;
};

double controllerFps(const RunResult& run, double seconds)
{
    return run.controller.frameCount / seconds;
}

double decoderErrors(const RunResult& run)
{
    return run.controller.decodeFailures + run.controller.damagedPictures;
}

int runBenchmark(double seconds, int rounds, bool busy)
{
    std::string whyNot;
    const auto server = zr::test::XvfbServer::start(width, height, whyNot);
    if (!server) {
        std::fprintf(stderr, "bench_e2e_latency: %s\n", whyNot.c_str());
        return 1;
    }
    zr::bench::MovingContent content(server->displayName(), width, height);
    if (!content.ok()) {
        std::fprintf(stderr, "bench_e2e_latency: cannot paint on %s\n", server->displayName().c_str());
        return 1;
    }
    zr::test::TestCertificates certificates("IP:127.0.0.1");
    zr::test::ScopedTrustStore trust(certificates.caFile()); // the engine processes inherit it
    zr::test::RelayTestServer relay(
        {.certFile = certificates.serverCertFile(), .keyFile = certificates.serverKeyFile(), .threads = 1});
    const std::string relayHost = relay.settings(zr::test::RelayCarrier::wss).relayHost;
    const std::string display = server->displayName();

    // Direct and relayed runs alternate, so that a change in the machine's load weighs on both.
    std::vector<RunResult> direct;
    std::vector<RunResult> relayed;
    for (int round = 0; round < rounds; ++round) {
        direct.push_back(runPair(display, "", seconds, false));
        relayed.push_back(runPair(display, relayHost, seconds, false));
        if (!direct.back().ok || !relayed.back().ok) {
            return 1;
        }
    }
    const auto pooled = [](const std::vector<RunResult>& runs, std::vector<double> RunResult::*member) {
        std::vector<double> all;
        for (const auto& run : runs) {
            all.insert(all.end(), (run.*member).begin(), (run.*member).end());
        }
        return all;
    };
    const auto perRound = [](const std::vector<RunResult>& runs, const std::function<double(const RunResult&)>& f) {
        std::vector<double> values;
        values.reserve(runs.size());
        for (const auto& run : runs) {
            values.push_back(f(run));
        }
        return values;
    };

    const auto latencies = pooled(direct, &RunResult::latenciesMs);
    const double p50 = median(latencies);
    const double p99 = percentile(latencies, 0.99);
    // Each stage: the median over the rounds of its median in the round.
    double stages = 0;
    for (const auto* name : stepNames) {
        const bool controllerStep = std::string(name) == "open" || std::string(name).rfind("decode", 0) == 0;
        const double value = median(perRound(direct, [&](const RunResult& run) {
            const auto& steps = controllerStep ? run.controller.stepMedianMs : run.host.stepMedianMs;
            const auto found = steps.find(name);
            return found == steps.end() ? 0.0 : found->second;
        }));
        print(std::string("e2e_stage_") + name + "_ms", value, "ms");
        stages += value;
    }
    print("e2e_rounds", rounds, "");
    print("e2e_frames_matched", static_cast<double>(latencies.size()), "frames");
    print("e2e_host_fps", median(perRound(direct, [&](const RunResult& run) { return run.host.frameCount / seconds; })),
        "fps");
    print("e2e_controller_fps",
        median(perRound(direct, [&](const RunResult& run) { return controllerFps(run, seconds); })), "fps");
    print("e2e_decoder_errors",
        std::accumulate(direct.begin(), direct.end(), 0.0,
            [](double sum, const RunResult& run) { return sum + decoderErrors(run); }),
        "");
    print("e2e_latency_p50_ms", p50, "ms");
    print("e2e_latency_p99_ms", p99, "ms");
    print("e2e_stage_sum_ms", stages, "ms");
    // Where the latency is spent: from capture until the frame is sealed on the host, and from
    // there until its picture is decoded on the controller.
    print("e2e_host_side_p50_ms", median(pooled(direct, &RunResult::hostSideMs)), "ms");
    print("e2e_controller_side_p50_ms", median(pooled(direct, &RunResult::controllerSideMs)), "ms");
    const auto largest = [&](const std::function<double(const RunResult&)>& f) {
        const auto values = perRound(direct, f);
        return *std::max_element(values.begin(), values.end());
    };
    print("host_rss_mib", largest([](const RunResult& run) { return run.host.rssMiB; }), "MiB");
    print("host_peak_rss_mib", largest([](const RunResult& run) { return run.host.hwmMiB; }), "MiB");
    print("controller_rss_mib", largest([](const RunResult& run) { return run.controller.rssMiB; }), "MiB");
    print("controller_peak_rss_mib", largest([](const RunResult& run) { return run.controller.hwmMiB; }), "MiB");
    print("host_cpu_ms_per_frame",
        median(perRound(direct,
            [](const RunResult& run) { return 1000.0 * run.host.cpuSeconds / std::max(1.0, run.host.frameCount); })),
        "ms");
    print("controller_cpu_ms_per_frame",
        median(perRound(direct,
            [](const RunResult& run) {
                return 1000.0 * run.controller.cpuSeconds / std::max(1.0, run.controller.frameCount);
            })),
        "ms");
    if (stages > 0) {
        std::printf("e2e_latency_vs_stages_ratio: %.3f\n", p50 / stages);
    }

    const auto relayLatencies = pooled(relayed, &RunResult::latenciesMs);
    const double relayP50 = median(relayLatencies);
    print("relay_latency_p50_ms", relayP50, "ms");
    print("relay_latency_p99_ms", percentile(relayLatencies, 0.99), "ms");
    print("relay_controller_side_p50_ms", median(pooled(relayed, &RunResult::controllerSideMs)), "ms");
    std::printf("relay_latency_vs_direct_ratio: %.3f\n", p50 > 0 ? relayP50 / p50 : 0.0);
    std::fflush(stdout);
    if (!busy) {
        return 0;
    }

    // The same direct runs with every core but one kept busy, against the quiet ones above.
    std::vector<RunResult> loaded;
    {
        const CpuHog hog;
        for (int round = 0; round < rounds; ++round) {
            loaded.push_back(runPair(display, "", seconds, false));
            if (!loaded.back().ok) {
                return 1;
            }
        }
    }
    const double quietFps = median(perRound(direct, [&](const RunResult& run) { return controllerFps(run, seconds); }));
    const double busyFps = median(perRound(loaded, [&](const RunResult& run) { return controllerFps(run, seconds); }));
    print("e2e_busy_controller_fps", busyFps, "fps");
    print("e2e_busy_latency_p50_ms", median(pooled(loaded, &RunResult::latenciesMs)), "ms");
    print("e2e_busy_latency_p95_ms", percentile(pooled(loaded, &RunResult::latenciesMs), 0.95), "ms");
    print("e2e_busy_decoder_errors",
        std::accumulate(loaded.begin(), loaded.end(), 0.0,
            [](double sum, const RunResult& run) { return sum + decoderErrors(run); }),
        "");
    std::printf("e2e_busy_fps_vs_quiet_ratio: %.3f\n", quietFps > 0 ? busyFps / quietFps : 0.0);
    std::fflush(stdout);
    return 0;
}

int runSoak(double seconds)
{
    std::string whyNot;
    const auto server = zr::test::XvfbServer::start(width, height, whyNot);
    if (!server) {
        std::fprintf(stderr, "soak: %s\n", whyNot.c_str());
        return 1;
    }
    zr::bench::MovingContent content(server->displayName(), width, height);
    if (!content.ok()) {
        std::fprintf(stderr, "soak: cannot paint on %s\n", server->displayName().c_str());
        return 1;
    }
    zr::test::TempDir logs;
    const auto run = runPair(server->displayName(), "", seconds, true, logs.path().string());
    bool passed = run.ok;
    // Anything an engine process said at the level of an error, or a sanitizer's report, fails it.
    for (const char* role : {"host", "controller"}) {
        std::ifstream log(logs.path() / (std::string(role) + ".log"));
        std::string line;
        int shown = 0;
        while (std::getline(log, line)) {
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower.find("error") != std::string::npos || lower.find("leak") != std::string::npos) {
                passed = false;
                if (shown++ < 20) {
                    std::printf("soak: FAIL: %s said: %s\n", role, line.c_str());
                }
            }
        }
    }
    const auto check = [&](const char* side, const SideFigures& figures, double expectedFrames) {
        const double growth = figures.earlyHeap > 0 ? figures.lateHeap / figures.earlyHeap - 1.0 : 0.0;
        std::printf("soak_%s_heap_early_mib: %.1f MiB\nsoak_%s_heap_late_mib: %.1f MiB\nsoak_%s_heap_growth: %.3f\n",
            side, figures.earlyHeap / 1048576.0, side, figures.lateHeap / 1048576.0, side, growth);
        std::printf("soak_%s_fps: %.1f fps\nsoak_%s_peak_rss_mib: %.1f MiB\n", side, figures.frameCount / seconds, side,
            figures.hwmMiB);
        if (figures.earlyHeap <= 0 || growth > 0.10) {
            std::printf("soak: FAIL: the %s's heap grew by more than 10%%\n", side);
            passed = false;
        }
        if (!figures.stayedUp) {
            std::printf("soak: FAIL: the %s's session did not stay up\n", side);
            passed = false;
        }
        if (figures.frameCount < expectedFrames) {
            std::printf(
                "soak: FAIL: the %s saw %.0f frames, fewer than %.0f\n", side, figures.frameCount, expectedFrames);
            passed = false;
        }
    };
    // 30 frames a second are asked for; a sanitized build on a loaded machine makes fewer, but
    // a stream that stalls shows as far fewer than a sixth of them.
    check("host", run.host, seconds * 30 / 6);
    check("controller", run.controller, seconds * 30 / 6);
    std::printf("soak_%s\n", run.controller.activity.c_str());
    if (run.controller.activity.find("files 0 ") != std::string::npos
        || run.controller.activity.find("failures 0") == std::string::npos) {
        std::printf("soak: FAIL: the file transfers did not all go through\n");
        passed = false;
    }
    // The controller changes its clipboard every two seconds; the host must have been given it.
    std::printf("soak_host_clipboard_changes: %.0f\n", run.host.clipboardChanges);
    if (run.host.clipboardChanges < seconds / 2 / 2) {
        std::printf("soak: FAIL: the controller's clipboard did not reach the host\n");
        passed = false;
    }
    std::printf("soak_exit_status_host: %d\nsoak_exit_status_controller: %d\n", run.hostExit, run.controllerExit);
    std::printf("soak: %s\n", passed ? "PASS" : "FAIL");
    std::fflush(stdout);
    return passed ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    RoleOptions role;
    double seconds = 8;
    int rounds = 3;
    bool busy = false;
    std::optional<double> soakSeconds;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        const bool hasValue = index + 1 < arguments.size();
        if (argument == "--role" && hasValue) {
            role.role = arguments[++index];
        } else if (argument == "--display" && hasValue) {
            role.display = arguments[++index];
        } else if (argument == "--relay" && hasValue) {
            role.relayHost = arguments[++index];
        } else if (argument == "--busy") {
            busy = true;
        } else if (argument == "--soak-role") {
            role.soak = true;
        } else if (argument == "--seconds" && hasValue) {
            seconds = std::stod(arguments[++index]);
        } else if (argument == "--rounds" && hasValue) {
            rounds = std::max(1, std::stoi(arguments[++index]));
        } else if (argument == "--soak" && hasValue) {
            soakSeconds = std::stod(arguments[++index]);
        }
    }
    if (!role.role.empty()) {
        return runRole(role);
    }
    if (soakSeconds) {
        return runSoak(*soakSeconds);
    }
    return runBenchmark(seconds, rounds, busy);
}
