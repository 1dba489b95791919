// The stream across a slow link: the host engine and the controller engine, each in a
// network namespace of its own (created and removed here, with unique names), joined by a
// point-to-point link: a TUN device in each, between which this program carries the packets
// at the rate, with the delay and the loss of the case and a queue of at most 100 ms at the
// link's rate (what netem and tbf would do, done here as kernels without those qdiscs are
// common in VMs). The host streams a private 1920x1080 Xvfb at the default preset, where
// about half the screen changes at every redraw (scrolling text and a moving picture, see
// support/ScrollingContent.h). The engine processes are the end-to-end benchmark's
// (zr_bench_e2e_latency --role). Latency runs from the drawing on the host's screen to the
// picture the controller's viewer gets, read from a stamp drawn with each redraw, on the
// machine's one monotonic clock; the fps are the stamped pictures the viewer got. After a
// warm-up, each case is measured for --seconds seconds (60):
//   5m:      5 Mbit/s, 20 ms each way
//   2m_loss: 2 Mbit/s, 20 ms each way, 1% loss
//   outage:  as 5m, with the link down (all packets lost) for 5 s in the middle
// Prints, per case, shaped_<case>_p50_latency_ms, _p95_latency_ms, _fps, _decoder_errors
// (failed frames and damaged pictures), _first_10s_p95_ms, _last_10s_p95_ms, the link's use
// (_link_mbit_s: IP bytes towards the controller; _link_use_ratio of the link's rate), the
// host's send step (_host_send_p50_ms: hand-over until the bytes left the socket), the capture
// to decoding latency of the frames (_capture_to_decoded_p50_ms), and the ratios
//   shaped_5m_fps                       (target >= 18)
//   shaped_5m_p95_latency_ms            (target <= 150)
//   shaped_2m_loss_p95_latency_ms       (target <= 600)
//   shaped_<case>_last_vs_first_10s_p95_ratio (target <= 1)
//   shaped_outage_recovery_vs_link_up_ms      (first picture after the link is back; <= 2000)
//   shaped_outage_fresh_picture_vs_link_up_ms (first picture captured after it; <= 2000)
//   shaped_outage_stale_pictures_shown        (pictures from before the outage shown after it)
// Needs root (namespaces and TUN devices). Options: --case 5m|2m_loss|outage (all by default),
// --seconds N, --warmup N, --engine <another build's zr_bench_e2e_latency>.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ScrollingContent.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

extern char** environ; // NOLINT: the process's environment, for the programs started

namespace {

using Clock = std::chrono::steady_clock;
using zr::bench::Child;

constexpr int width = 1920;
constexpr int height = 1080;

void print(const std::string& name, double value, const char* unit)
{
    std::printf("%s: %.6g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string ipProgram()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Shape {
    int rateKbit = 5000;
    int delayMs = 20;
    double lossPercent = 0;
};

// One direction of the emulated link: packets read from one TUN device reach the other after
// their serialisation at the rate (behind those queued before them) and the delay; a queue
// longer than `queueTime` drops at its tail, and a share of packets is lost at random.
class Wire {
public:
    static constexpr auto queueTime = std::chrono::milliseconds(100);

    Wire(int from, int to) : from_(from), to_(to)
    {
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { write(); });
    }
    ~Wire()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        reader_.join();
        writer_.join();
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    void set(const Shape& shape, bool down)
    {
        std::lock_guard lock(mutex_);
        shape_ = shape;
        down_ = down;
    }

    // The bytes of the packets carried so far (IP headers included).
    std::int64_t bytesCarried() const { return carried_.load(); }

private:
    struct Packet {
        Clock::time_point arrival;
        std::vector<std::uint8_t> bytes;
    };

    void read()
    {
        std::vector<std::uint8_t> buffer(65'536);
        std::mt19937 random(static_cast<std::uint32_t>(from_ * 7919 + to_));
        std::uniform_real_distribution<double> percent(0.0, 100.0);
        for (;;) {
            pollfd ready{.fd = from_, .events = POLLIN, .revents = 0};
            const int polled = poll(&ready, 1, 100);
            std::unique_lock lock(mutex_);
            if (stop_) {
                return;
            }
            lock.unlock();
            if (polled <= 0) {
                continue;
            }
            const ssize_t size = ::read(from_, buffer.data(), buffer.size());
            if (size <= 0) {
                continue;
            }
            const auto now = Clock::now();
            lock.lock();
            if (down_ || percent(random) < shape_.lossPercent) {
                continue;
            }
            const auto start = std::max(now, lastSent_);
            if (start - now > queueTime) {
                continue; // the queue is full
            }
            const auto serialisation = std::chrono::nanoseconds(
                static_cast<std::int64_t>(static_cast<double>(size) * 8e6 / static_cast<double>(shape_.rateKbit)));
            lastSent_ = start + serialisation;
            packets_.push_back(
                {lastSent_ + std::chrono::milliseconds(shape_.delayMs), {buffer.begin(), buffer.begin() + size}});
            lock.unlock();
            changed_.notify_all();
        }
    }

    void write()
    {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (packets_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto arrival = packets_.front().arrival;
            if (Clock::now() < arrival) {
                changed_.wait_until(lock, arrival);
                continue;
            }
            auto packet = std::move(packets_.front());
            packets_.pop_front();
            lock.unlock();
            [[maybe_unused]] const ssize_t written = ::write(to_, packet.bytes.data(), packet.bytes.size());
            carried_ += static_cast<std::int64_t>(packet.bytes.size());
            lock.lock();
        }
    }

    const int from_;
    const int to_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool down_ = false;
    Shape shape_;
    Clock::time_point lastSent_{};
    std::deque<Packet> packets_;
    std::atomic<std::int64_t> carried_{0};
    std::thread reader_;
    std::thread writer_;
};

// A TUN device of this process, or -1.
int openTun(const std::string& name)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Two namespaces joined by a shaped point-to-point link: a TUN device in each, and this
// process carrying the packets between them. Everything goes when it does.
class ShapedLink {
public:
    static constexpr const char* hostAddress = "10.203.0.1";
    static constexpr const char* controllerAddress = "10.203.0.2";

    explicit ShapedLink(std::string ip)
        : ip_(std::move(ip))
        , suffix_(std::to_string(getpid()))
        , hostSpace_("zrsl" + suffix_ + "h")
        , controllerSpace_("zrsl" + suffix_ + "c")
        , hostEnd_("zsl" + suffix_ + "h")
        , controllerEnd_("zsl" + suffix_ + "c")
    {
        hostTun_ = openTun(hostEnd_);
        controllerTun_ = openTun(controllerEnd_);
        ok_ = hostTun_ >= 0 && controllerTun_ >= 0 && ipDo({"netns", "add", hostSpace_})
            && ipDo({"netns", "add", controllerSpace_}) && ipDo({"link", "set", hostEnd_, "netns", hostSpace_})
            && ipDo({"link", "set", controllerEnd_, "netns", controllerSpace_})
            && endUp(hostSpace_, hostEnd_, hostAddress, controllerAddress)
            && endUp(controllerSpace_, controllerEnd_, controllerAddress, hostAddress);
        if (ok_) {
            toController_ = std::make_unique<Wire>(hostTun_, controllerTun_);
            toHost_ = std::make_unique<Wire>(controllerTun_, hostTun_);
        }
    }
    ~ShapedLink()
    {
        toController_.reset();
        toHost_.reset();
        ipDo({"netns", "del", hostSpace_});
        ipDo({"netns", "del", controllerSpace_});
        for (const int fd : {hostTun_, controllerTun_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ShapedLink(const ShapedLink&) = delete;
    ShapedLink& operator=(const ShapedLink&) = delete;

    bool ok() const { return ok_; }
    std::int64_t bytesToController() const { return toController_->bytesCarried(); }
    const std::string& hostSpace() const { return hostSpace_; }
    const std::string& controllerSpace() const { return controllerSpace_; }

    // Both directions alike; `down` loses every packet, as a cut link does.
    void shape(const Shape& wanted, bool down = false)
    {
        toController_->set(wanted, down);
        toHost_->set(wanted, down);
    }

    // The arguments that run a program in a namespace.
    std::vector<std::string> inside(const std::string& space, const std::vector<std::string>& command) const
    {
        std::vector<std::string> arguments{"netns", "exec", space};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return arguments;
    }

private:
    bool ipDo(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command{ip_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run(command) == 0;
    }
    bool endUp(const std::string& space, const std::string& device, const char* local, const char* peer) const
    {
        return ipDo(inside(space, {ip_, "link", "set", "lo", "up"}))
            && ipDo(inside(space, {ip_, "address", "add", local, "peer", std::string(peer) + "/32", "dev", device}))
            && ipDo(inside(space, {ip_, "link", "set", device, "up"}));
    }

    std::string ip_;
    std::string suffix_;
    std::string hostSpace_;
    std::string controllerSpace_;
    std::string hostEnd_;
    std::string controllerEnd_;
    int hostTun_ = -1;
    int controllerTun_ = -1;
    std::unique_ptr<Wire> toController_;
    std::unique_ptr<Wire> toHost_;
    bool ok_ = false;
};

struct Sample {
    std::int64_t captured = 0; // ns
    std::int64_t sealed = 0; // ns
    std::int64_t decoded = 0; // ns
    double latencyMs() const { return static_cast<double>(decoded - captured) / 1e6; }
};

// A picture the viewer got: when the drawing it shows was on the screen, and when it came.
struct Shown {
    std::int64_t drawn = 0; // ns
    std::int64_t shown = 0; // ns
    double latencyMs() const { return static_cast<double>(shown - drawn) / 1e6; }
};

struct CaseResult {
    bool ok = false;
    std::vector<Sample> samples; // in decoding order
    std::vector<Shown> shown; // in the order the viewer got them
    double linkBytes = 0; // towards the controller while measuring
    double hostSendMs = 0; // the host's send step, median
    double decoderErrors = 0;
    double damagedPictures = 0;
    std::int64_t linkDown = 0;
    std::int64_t linkUp = 0;
};

// The frame lines and counts of one engine process's measurement.
struct RoleOutput {
    std::map<std::uint32_t, std::int64_t> frames; // sequence -> captured (host) or decoded (controller)
    std::map<std::uint32_t, std::int64_t> sealed; // host: sequence -> sealed
    std::vector<std::pair<std::uint16_t, std::int64_t>> shown; // controller: stamp, time the viewer got it
    double sendStepMs = 0; // host
    double decodeFailures = 0;
    double damagedPictures = 0;
};

RoleOutput parse(const std::vector<std::string>& lines)
{
    RoleOutput output;
    for (const auto& line : lines) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "sent" || key == "decoded") {
            std::uint32_t sequence = 0;
            std::int64_t time = 0;
            std::int64_t second = 0;
            words >> sequence >> time >> second;
            output.frames[sequence] = time;
            output.sealed[sequence] = second;
        } else if (key == "shown") {
            unsigned stamp = 0;
            std::int64_t time = 0;
            words >> stamp >> time;
            output.shown.emplace_back(static_cast<std::uint16_t>(stamp), time);
        } else if (key == "step") {
            std::string name;
            double ns = 0;
            words >> name >> ns;
            if (name == "send") {
                output.sendStepMs = ns / 1e6;
            }
        } else if (key == "decode_failures") {
            words >> output.decodeFailures;
        } else if (key == "damaged_pictures") {
            words >> output.damagedPictures;
        }
    }
    return output;
}

CaseResult runCase(const std::string& ip, const std::string& engineProgram, const std::string& display,
    const zr::bench::ScrollingContent& content, Shape shape, bool outage, double seconds, double warmup)
{
    CaseResult result;
    ShapedLink link(ip);
    if (link.ok()) {
        link.shape(shape);
    }
    if (!link.ok()) {
        std::fprintf(stderr, "bench_shaped_link: cannot set the shaped link up\n");
        return result;
    }
    zr::test::TempDir logs;
    const auto role = [&](const std::string& space, const char* name) {
        return link.inside(space, {engineProgram, "--role", name, "--display", display});
    };
    Child controller(ip, role(link.controllerSpace(), "controller"), (logs.path() / "controller.log").string());
    const auto identity = controller.line();
    if (!identity || identity->rfind("identity ", 0) != 0) {
        std::fprintf(stderr, "bench_shaped_link: the controller did not start\n");
        return result;
    }
    Child host(ip, role(link.hostSpace(), "host"), (logs.path() / "host.log").string());
    host.send("trust " + identity->substr(9));
    const auto ready = host.line();
    if (!ready || ready->rfind("ready ", 0) != 0) {
        std::fprintf(stderr, "bench_shaped_link: the host did not start: %s\n", ready.value_or("(nothing)").c_str());
        return result;
    }
    std::istringstream words(ready->substr(6));
    std::string port;
    words >> port;
    controller.send("connect " + std::string(ShapedLink::hostAddress) + ":" + port);
    const auto connected = controller.line();
    if (!connected || *connected != "connected") {
        std::fprintf(stderr, "bench_shaped_link: no session: %s\n", connected.value_or("(nothing)").c_str());
        return result;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const std::string measure = "measure " + std::to_string(seconds);
    const std::int64_t bytesBefore = link.bytesToController();
    const auto measuring = Clock::now();
    host.send(measure);
    controller.send(measure);
    if (outage) {
        const double down = 5;
        std::this_thread::sleep_for(std::chrono::duration<double>((seconds - down) / 2));
        result.linkDown = nowNs();
        link.shape(shape, true);
        std::this_thread::sleep_for(std::chrono::duration<double>(down));
        link.shape(shape);
        result.linkUp = nowNs();
    }
    const auto sent = parse(host.linesUntilDone());
    const auto decoded = parse(controller.linesUntilDone());
    const double measured = std::chrono::duration<double>(Clock::now() - measuring).count();
    result.linkBytes = static_cast<double>(link.bytesToController() - bytesBefore) * seconds / measured;
    result.hostSendMs = sent.sendStepMs;
    for (const auto& [stamp, time] : decoded.shown) {
        if (const auto drawn = content.drawnAt(stamp); drawn && *drawn <= time) {
            result.shown.push_back({*drawn, time});
        }
    }
    const int controllerExit = controller.wait();
    const int hostExit = host.wait();
    for (const auto& [sequence, time] : decoded.frames) {
        if (const auto found = sent.frames.find(sequence); found != sent.frames.end()) {
            result.samples.push_back({found->second, sent.sealed.at(sequence), time});
        }
    }
    std::sort(result.samples.begin(), result.samples.end(),
        [](const Sample& a, const Sample& b) { return a.decoded < b.decoded; });
    result.decoderErrors = decoded.decodeFailures;
    result.damagedPictures = decoded.damagedPictures;
    result.ok = !result.samples.empty() && !result.shown.empty() && controllerExit == 0 && hostExit == 0;
    if (!result.ok) {
        std::fprintf(stderr,
            "bench_shaped_link: %zu frames matched, %zu stamped pictures; exit status host %d, controller %d\n",
            result.samples.size(), result.shown.size(), hostExit, controllerExit);
    }
    return result;
}

std::vector<double> latenciesBetween(const CaseResult& result, std::int64_t from, std::int64_t to)
{
    std::vector<double> values;
    for (const auto& picture : result.shown) {
        if (picture.shown >= from && picture.shown < to) {
            values.push_back(picture.latencyMs());
        }
    }
    return values;
}

void report(const std::string& name, const CaseResult& result, const Shape& shape, double seconds)
{
    std::vector<double> all;
    for (const auto& picture : result.shown) {
        all.push_back(picture.latencyMs());
    }
    const std::int64_t start = result.shown.front().shown;
    const std::int64_t end = result.shown.back().shown;
    constexpr std::int64_t tenSeconds = 10'000'000'000;
    const std::string prefix = "shaped_" + name;
    print(prefix + "_p50_latency_ms", percentile(all, 0.5), "ms");
    print(prefix + "_p95_latency_ms", percentile(all, 0.95), "ms");
    print(prefix + "_fps", static_cast<double>(result.shown.size()) / seconds, "fps");
    const double linkMbit = result.linkBytes * 8 / seconds / 1e6;
    print(prefix + "_link_mbit_s", linkMbit, "Mbit/s");
    std::printf("%s_link_use_ratio: %.3f\n", prefix.c_str(), linkMbit * 1000 / shape.rateKbit);
    print(prefix + "_host_send_p50_ms", result.hostSendMs, "ms"); // hand-over until it left the socket
    std::vector<double> captureToDecoded;
    std::vector<double> hostSide;
    for (const auto& sample : result.samples) {
        captureToDecoded.push_back(sample.latencyMs());
        hostSide.push_back(static_cast<double>(sample.sealed - sample.captured) / 1e6);
    }
    print(prefix + "_capture_to_decoded_p50_ms", percentile(captureToDecoded, 0.5), "ms");
    print(prefix + "_host_side_p50_ms", percentile(hostSide, 0.5), "ms"); // capture to sealed
    print(prefix + "_decoder_errors", result.decoderErrors + result.damagedPictures, "");
    print(prefix + "_damaged_pictures", result.damagedPictures, "");
    const double first = percentile(latenciesBetween(result, start, start + tenSeconds), 0.95);
    const double last = percentile(latenciesBetween(result, end - tenSeconds, end + 1), 0.95);
    print(prefix + "_first_10s_p95_ms", first, "ms");
    print(prefix + "_last_10s_p95_ms", last, "ms");
    std::printf("%s_last_vs_first_10s_p95_ratio: %.3f\n", prefix.c_str(), first > 0 ? last / first : 0.0);
    std::fflush(stdout);
}

void reportOutage(const CaseResult& result)
{
    std::optional<std::int64_t> flowing;
    std::optional<std::int64_t> fresh;
    int stale = 0;
    for (const auto& sample : result.samples) {
        if (sample.decoded < result.linkUp) {
            continue;
        }
        flowing = flowing.value_or(sample.decoded);
        if (sample.captured >= result.linkUp && !fresh) {
            fresh = sample.decoded;
        }
        stale += sample.captured < result.linkDown ? 1 : 0;
    }
    const auto since = [&](const std::optional<std::int64_t>& time) {
        return time ? static_cast<double>(*time - result.linkUp) / 1e6 : -1.0;
    };
    print("shaped_outage_recovery_vs_link_up_ms", since(flowing), "ms");
    print("shaped_outage_fresh_picture_vs_link_up_ms", since(fresh), "ms");
    print("shaped_outage_stale_pictures_shown", stale, "pictures");
    print("shaped_outage_decoder_errors", result.decoderErrors + result.damagedPictures, "");
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string only;
    std::string engineProgram
        = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zr_bench_e2e_latency").string();
    double seconds = 60;
    double warmup = 5;
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--case") {
            only = arguments[++index];
        } else if (arguments[index] == "--seconds") {
            seconds = std::max(20.0, std::stod(arguments[++index]));
        } else if (arguments[index] == "--warmup") {
            warmup = std::stod(arguments[++index]);
        } else if (arguments[index] == "--engine") {
            engineProgram = arguments[++index]; // another build's engine processes, to compare
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_shaped_link: needs root (network namespaces and TUN devices)\n");
        return 1;
    }
    const std::string ip = ipProgram();
    if (ip.empty()) {
        std::fprintf(stderr, "bench_shaped_link: needs ip (iproute2)\n");
        return 1;
    }
    if (access(engineProgram.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_shaped_link: %s is missing\n", engineProgram.c_str());
        return 1;
    }
    std::string whyNot;
    const auto server = zr::test::XvfbServer::start(width, height, whyNot);
    if (!server) {
        std::fprintf(stderr, "bench_shaped_link: %s\n", whyNot.c_str());
        return 1;
    }
    const zr::bench::ScrollingContent content(server->displayName(), width, height);
    if (!content.ok()) {
        std::fprintf(stderr, "bench_shaped_link: cannot paint on %s\n", server->displayName().c_str());
        return 1;
    }
    struct Case {
        const char* name;
        Shape shape;
        bool outage;
    };
    const Case cases[] = {
        {"5m", {.rateKbit = 5000, .delayMs = 20, .lossPercent = 0}, false},
        {"2m_loss", {.rateKbit = 2000, .delayMs = 20, .lossPercent = 1}, false},
        {"outage", {.rateKbit = 5000, .delayMs = 20, .lossPercent = 0}, true},
    };
    int status = 0;
    for (const auto& c : cases) {
        if (!only.empty() && only != c.name) {
            continue;
        }
        const auto result
            = runCase(ip, engineProgram, server->displayName(), content, c.shape, c.outage, seconds, warmup);
        if (!result.ok) {
            status = 1;
            continue;
        }
        report(c.name, result, c.shape, seconds);
        if (c.outage) {
            reportOutage(result);
        }
    }
    return status;
}
