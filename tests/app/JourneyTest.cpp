// Two real programs used as two people would use them, each on a machine of its own: a network
// namespace with one end of a veth pair, an X server, XDG folders and a D-Bus session with its
// own keyring. B controls A through one journey of named steps; the first step that fails ends
// the journey, and every failure names its step. Both screens are saved at each step's end
// (tests/artifacts/journey-*.png in the build tree).

#include <fstream>
#include <iterator>
#include <random>

#include "AppProgram.h"
#include "Support/Json.h"
#include "support/BusConfig.h"
#include "support/X11EventRecorder.h"

namespace zr::test {
namespace {

using namespace std::chrono_literals;

int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()); // NOLINT(concurrency-mt-unsafe): test thread
}

// True while the condition holds, for the whole of `span`; false at its first lapse.
bool holdsFor(const std::function<bool()>& condition, std::chrono::milliseconds span)
{
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!condition()) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

constexpr Rgb quadrantColours[4] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 200, 40}};
constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;
constexpr std::uint16_t port = 49810; // the program's default: each machine has its own network
const std::string pastedText = "pasted from B";

// One machine: its network namespace and address, X server, folders, session bus, keyring and
// program. The namespace holds one end of the pair; the test's own tools reach the X server
// through its socket file, which every namespace sees.
class Machine {
public:
    Machine(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address))
    {
        netns_ = "zrj" + name_ + std::to_string(::getpid());
        link_ = "zj" + name_ + std::to_string(::getpid());
    }
    ~Machine() { stop(); }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& name() const { return name_; }
    const std::string& netns() const { return netns_; }
    const std::string& link() const { return link_; }
    const std::string& address() const { return address_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path downloads() const { return root_ / "incoming"; }
    std::filesystem::path received() const { return downloads() / "ZR Remote"; }

    // The X server, folders, bus and keyring; the reason when something is missing.
    std::string prepare()
    {
        std::string whyNot;
        xvfb_ = XvfbServer::start(screenWidth, screenHeight, whyNot);
        if (!xvfb_) {
            return whyNot;
        }
        for (const char* folder : {"config/zrremote", "data", "run", "home", "incoming"}) {
            std::filesystem::create_directories(root_ / folder);
        }
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        std::ofstream(root_ / "config/zrremote/settings.json")
            << R"({"zr.directListenPort": )" << port
            << R"(, "zr.relayEnabled": false, "zrremote.language.userOverride": true, "zrremote.language": "en")"
            // Names of their own: the two machines share a host name, and advertise under these.
            << R"(, "zr.deviceDisplayName": "Journey )" << name_ << R"("})";
        // The download folder is the XDG one, set apart from the home the file chooser opens in.
        std::ofstream(root_ / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads().string() << "\"\n";

        writeOpenBusConfig(root_ / "bus.conf", root_ / "bus", BusKind::session);
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (root_ / "bus.conf").string()},
            environment(), root_ / "bus.log");
        if (!eventually([&] { return std::filesystem::exists(root_ / "bus") || !bus_->running(); })
            || !bus_->running()) {
            return "the session bus did not start";
        }
        // The keyring unlocked with a password of its own, so the program's secrets go there.
        keyring_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c",
                                               "printf %s journey-" + name_
                                                   + " | exec gnome-keyring-daemon --foreground --unlock "
                                                     "--components=secrets"},
            environment(), root_ / "keyring.log");
        if (!eventually([&] {
                return run("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "bus").string()
                           + " dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets")
                    == 0
                    || !keyring_->running();
            })
            || !keyring_->running()) {
            return "gnome-keyring-daemon did not start: " + readFile(root_ / "keyring.log");
        }
        return {};
    }

    void writeFile(const std::string& name, std::size_t size) const
    {
        std::mt19937 random(static_cast<std::uint32_t>(size + name.size()));
        std::string bytes(size, '\0');
        for (auto& byte : bytes) {
            byte = static_cast<char>(random() & 0xffU);
        }
        std::ofstream(home() / name, std::ios::binary) << bytes;
    }

    // A file of `size` bytes in a folder of its own beside the home (the chooser lists none of it).
    std::filesystem::path writeDragFile(const std::string& name, std::size_t size) const
    {
        std::filesystem::create_directories(root_ / "drag");
        std::mt19937 random(static_cast<std::uint32_t>(size * 31 + name.size()));
        std::string bytes(size, '\0');
        for (auto& byte : bytes) {
            byte = static_cast<char>(random() & 0xffU);
        }
        std::ofstream(root_ / "drag" / name, std::ios::binary) << bytes;
        return root_ / "drag" / name;
    }

    // The user drags `files` from a file manager's window to the point `to` of the screen and
    // lets go once the target shows it would take them: "dropped" when the drag ended with a
    // drop. The file manager stays until `taken` holds (the target reads the dropped data from
    // it after the drop), or a minute has passed.
    std::string dragFiles(const std::vector<std::filesystem::path>& files, int toX, int toY,
        const std::function<bool()>& targetShows, const std::function<bool()>& taken) const
    {
        constexpr int sourceX = 1080;
        constexpr int sourceY = 640;
        std::vector<std::string> arguments{ZR_DRAG_SOURCE_PATH, std::to_string(sourceX), std::to_string(sourceY)};
        for (const auto& file : files) {
            arguments.push_back(file.string());
        }
        const auto output = root_ / "drag-source.log";
        std::filesystem::remove(output);
        Child source(arguments, environment(), output);
        if (!eventually([&] { return !lines(x("xdotool search --onlyvisible --name '^zr drag source$'")).empty(); })) {
            return "no drag source window: " + readFile(output);
        }
        // Pressed on the source and carried across the window at a hand's pace.
        const auto move = [](int atX, int atY) {
            return " mousemove " + std::to_string(atX) + " " + std::to_string(atY) + " sleep 0.15";
        };
        x("xdotool" + move(sourceX + 80, sourceY + 60) + " mousedown 1 sleep 0.3" + move(sourceX + 40, sourceY + 20)
            + move((sourceX + toX) / 2, (sourceY + toY) / 2) + move(toX + 10, toY + 10) + move(toX, toY));
        const bool shown = eventually(targetShows, 10s);
        x("xdotool mouseup 1");
        if (!shown) {
            return "the target did not show the drag over it";
        }
        if (!eventually([&] { return readFile(output).find("dropped") != std::string::npos; }, 10s)) {
            return "the drag did not end: " + readFile(output);
        }
        eventually(taken, 60s);
        return readFile(output);
    }

    // A system bus of its own with an Avahi daemon in the machine's namespace (its /run
    // private to it): the program then advertises itself and finds the others on its links.
    // The reason when it cannot.
    std::string startAvahi()
    {
        if (!onPath("avahi-daemon") && !std::filesystem::exists("/usr/sbin/avahi-daemon")) {
            return "avahi-daemon is missing (Debian package avahi-daemon)";
        }
        writeOpenBusConfig(root_ / "system-bus.conf", root_ / "system-bus", BusKind::system);
        systemBus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--nofork",
                                                 "--config-file=" + (root_ / "system-bus.conf").string()},
            environment(), root_ / "system-bus.log");
        if (!eventually([&] { return std::filesystem::exists(root_ / "system-bus") || !systemBus_->running(); })
            || !systemBus_->running()) {
            return "the system bus did not start";
        }
        std::ofstream(root_ / "avahi.conf") << "[server]\nhost-name=zrj" << name_ << ::getpid()
                                            << "\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                               "[wide-area]\nenable-wide-area=no\n"
                                               "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        withAvahi_ = true;
        avahi_ = std::make_unique<Child>(
            std::vector<std::string>{"ip", "netns", "exec", netns_, "/bin/sh", "-c",
                "mount -t tmpfs zrj-run /run && mkdir /run/avahi-daemon && exec avahi-daemon --file='"
                    + (root_ / "avahi.conf").string() + "' --no-drop-root --no-chroot --no-rlimits --no-proc-title"},
            environment(), root_ / "avahi.log");
        if (!eventually([&] {
                return run("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "system-bus").string()
                           + " dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Avahi")
                    == 0
                    || !avahi_->running();
            })
            || !avahi_->running()) {
            return "avahi-daemon did not start: " + readFile(root_ / "avahi.log");
        }
        return {};
    }

    // IBus with the Vietnamese engine installed, on the machine's display and bus, for the program
    // started after it; it types plain keys until switchInputMethod("Unikey"). The reason when it
    // cannot.
    std::string startInputMethod()
    {
        inputMethod_ = std::make_unique<Child>(
            // A socket file, which the program in the machine's namespace reaches (an abstract
            // socket it would not).
            std::vector<std::string>{"ibus-daemon", "--panel=disable", "--emoji-extension=", "--replace",
                "--address=unix:path=" + (root_ / "ibus").string()},
            environment(), root_ / "ibus.log");
        if (!eventually([&] { return switchInputMethod("xkb:us::eng") || !inputMethod_->running(); }, 20s)
            || !inputMethod_->running()) {
            return "ibus-daemon did not start: " + readFile(root_ / "ibus.log");
        }
        return {};
    }
    std::string inputMethodLog() const { return readFile(root_ / "ibus.log"); }
    bool switchInputMethod(const std::string& engine) const
    {
        const std::string ibus = "DISPLAY=" + display() + " HOME=" + home().string() + " XDG_CONFIG_HOME="
            + (root_ / "config").string() + " DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "bus").string() + " ibus";
        // It fails to set an X keyboard layout to go with the engine on Xvfb, and says so, but
        // switches the engine all the same.
        run(ibus + " engine " + engine + " >/dev/null 2>&1");
        return lines(commandOutput(ibus + " engine 2>/dev/null")) == std::vector<std::string>{engine};
    }

    void startProgram()
    {
        program_ = std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", netns_, ZR_ZORVANE_PATH},
            environment(), root_ / "zorvane.log");
    }

    bool programRunning() const { return program_ && program_->running(); }

    void stop()
    {
        if (program_ && program_->running()) {
            ::kill(program_->pid(), SIGTERM);
            program_->exitedCleanly();
        }
        program_.reset();
        inputMethod_.reset();
        avahi_.reset();
        systemBus_.reset();
        keyring_.reset();
        bus_.reset();
    }

    std::string x(const std::string& command) const
    {
        return commandOutput("DISPLAY=" + display() + " " + command + " 2>/dev/null");
    }
    void click(int atX, int atY, int count = 1) const
    {
        x("xdotool mousemove " + std::to_string(atX) + " " + std::to_string(atY) + " click --repeat "
            + std::to_string(count) + " --delay 80 1");
    }
    const std::string& display() const { return xvfb_->displayName(); }

    // The pixels of a row of the screen, from x0 to x1 at y.
    std::vector<Rgb> pixels(int x0, int x1, int atY) const
    {
        // ImageMagick's text form: "x,y: (r,g,b)  #RRGGBB  name" a line, after one header line.
        const auto text = x("import -window root -crop " + std::to_string(x1 - x0) + "x1+" + std::to_string(x0) + "+"
            + std::to_string(atY) + " -depth 8 txt:-");
        std::vector<Rgb> row;
        for (const auto& line : lines(text)) {
            const auto at = line.find(": (");
            Rgb value;
            if (at != std::string::npos
                && std::sscanf(line.c_str() + at, ": (%d,%d,%d)", &value.r, &value.g, &value.b) == 3) { // NOLINT
                row.push_back(value);
            }
        }
        return row;
    }
    std::optional<Rgb> pixel(int atX, int atY) const
    {
        const auto row = pixels(atX, atX + 1, atY);
        return row.empty() ? std::nullopt : std::optional(row.front());
    }
    static bool near(const std::optional<Rgb>& seen, Rgb wanted, int tolerance)
    {
        return seen && std::abs(seen->r - wanted.r) <= tolerance && std::abs(seen->g - wanted.g) <= tolerance
            && std::abs(seen->b - wanted.b) <= tolerance;
    }
    // The sidebar's own colour shows: no viewer, sheet or status card covers the window.
    bool sidebarShows() const { return near(pixel(40, 400), {14, 15, 18}, 1); }
    // A sheet's or the status card's dimmed layer covers the window.
    bool dimmed() const
    {
        const auto seen = pixel(40, 400);
        return seen && seen->r < 12 && seen->g < 12 && seen->b < 14;
    }
    // The status card offers Cancel: its border has the accent's green, not the rose of a
    // failure, whose buttons take Cancel's place.
    bool cardOffersCancel() const
    {
        const auto row = pixels(424, 440, 400);
        return std::any_of(row.begin(), row.end(), [](const Rgb& value) { return value.g > value.r + 40; });
    }
    // Some pixel of the row from x0 to x1 at y is nearly white (text on a dark window).
    bool brightIn(int x0, int x1, int atY) const
    {
        const auto row = pixels(x0, x1, atY);
        return std::any_of(
            row.begin(), row.end(), [](const Rgb& value) { return value.r > 200 && value.g > 200 && value.b > 200; });
    }
    // The window shows the other machine's four quadrants (the viewer fits them to the window).
    bool showsQuadrants() const
    {
        return near(pixel(320, 250), quadrantColours[0], 40) && near(pixel(960, 250), quadrantColours[1], 40)
            && near(pixel(320, 600), quadrantColours[2], 40) && near(pixel(960, 600), quadrantColours[3], 40);
    }

    // The program's window at the screen's corner, at the screen's size, once it has drawn.
    bool placeWindow() const
    {
        std::vector<std::string> windows;
        if (!eventually([&] {
                windows = lines(x("xdotool search --onlyvisible --name '^Zorvane$'"));
                return windows.size() == 1;
            })) {
            return false;
        }
        x("xdotool windowsize " + windows.front() + " " + std::to_string(screenWidth) + " "
            + std::to_string(screenHeight) + " windowmove " + windows.front() + " 0 0");
        return eventually([&] { return sidebarShows(); });
    }

    std::optional<std::pair<int, int>> pointer() const
    {
        int atX = 0;
        int atY = 0;
        const auto text = x("xdotool getmouselocation");
        if (std::sscanf(text.c_str(), "x:%d y:%d", &atX, &atY) != 2) { // NOLINT(cert-err34-c)
            return std::nullopt;
        }
        return std::pair{atX, atY};
    }

    std::string clipboard() const { return x("xclip -selection clipboard -o"); }
    void setClipboard(const std::string& text) const
    {
        // xclip stays in the background as the selection's owner until another takes it.
        run("printf %s '" + text + "' | DISPLAY=" + display() + " xclip -selection clipboard -i");
    }

    std::string audit() const { return readFile(root_ / "data/ZRRemote/security_audit.json"); }
    std::string savedDevices() const { return readFile(root_ / "data/ZRRemote/devices.json"); }
    // The session history's statuses, newest first.
    std::vector<std::string> historyStatuses() const
    {
        std::vector<std::string> statuses;
        const auto text = readFile(root_ / "data/ZRRemote/sessions.json");
        const auto history = json::Json::parse(text, nullptr, false);
        if (history.is_array()) {
            for (const auto& record : history) {
                statuses.push_back(record.value("status", std::string()));
            }
        }
        return statuses;
    }
    std::size_t audited(const std::string& message) const { return occurrences(audit(), message); }
    // The SAS ("123 456") of the newest event that names one after `prefix`.
    std::string auditedSas(const std::string& prefix) const
    {
        const auto text = audit();
        const auto at = text.find(prefix + "(SAS ");
        if (at == std::string::npos) {
            return {};
        }
        const auto start = at + prefix.size() + 5;
        return text.substr(start, text.find(')', start) - start);
    }
    std::string log() const { return readFile(root_ / "zorvane.log"); }

    void screenshot(const std::string& step) const
    {
        const std::filesystem::path folder = ZR_TEST_ARTIFACTS_DIR;
        std::filesystem::create_directories(folder);
        x("import -window root '" + (folder / ("journey-" + step + "-" + name_ + ".png")).string() + "'");
    }

    // Files in the download folder, and in its "ZR Remote" folder.
    std::vector<std::string> downloadEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads())) {
            names.push_back(std::filesystem::relative(entry.path(), downloads()).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static std::string readFile(const std::filesystem::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::vector<std::string> environment() const
    {
        const std::vector<std::pair<std::string, std::string>> own{
            {"DISPLAY", xvfb_->displayName()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"HOME", home().string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "bus").string()},
            // No system bus (nothing is advertised, no logind), unless the machine runs Avahi.
            {"DBUS_SYSTEM_BUS_ADDRESS",
                "unix:path=" + (root_ / (withAvahi_ ? "system-bus" : "no-system-bus")).string()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_QUICK_BACKEND", "software"},
            // The program takes its input method from IBus where the machine runs it.
            {"QT_IM_MODULE", inputMethod_ ? "ibus" : ""},
            // Keys go through IBus one at a time, answered before the next: in its default
            // asynchronous mode a loaded machine has lost a key or left one held on the host.
            {"IBUS_ENABLE_SYNC_MODE", inputMethod_ ? "1" : ""},
            {"ZR_LOG_LEVEL", "info"},
            // The file chooser is used on both machines: Qt keeps a few of its pictures at exit.
            {"LSAN_OPTIONS", "suppressions=" ZR_FILE_DIALOG_LSAN_SUPPRESSIONS},
        };
        return environmentWith(own);
    }

    std::string name_;
    std::string address_;
    std::string netns_;
    std::string link_;
    TempDir root_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> keyring_;
    std::unique_ptr<Child> systemBus_;
    std::unique_ptr<Child> avahi_;
    std::unique_ptr<Child> inputMethod_;
    bool withAvahi_ = false;
    std::unique_ptr<Child> program_;
};

// The two namespaces and the veth pair between them; both go on destruction (the pair with them).
class Network {
public:
    Network(Machine& a, Machine& b) : a_(a), b_(b) { }
    ~Network()
    {
        for (const Machine* machine : {&a_, &b_}) {
            run("ip netns delete " + machine->netns());
        }
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    bool build() const
    {
        for (const Machine* machine : {&a_, &b_}) {
            run("ip netns delete " + machine->netns()); // one left by a killed run with this PID
            if (run("ip netns add " + machine->netns()) != 0) {
                return false;
            }
        }
        if (run("ip link add " + a_.link() + " netns " + a_.netns() + " type veth peer name " + b_.link() + " netns "
                + b_.netns())
            != 0) {
            return false;
        }
        for (const Machine* machine : {&a_, &b_}) {
            const auto in = "ip -n " + machine->netns() + " ";
            if (run(in + "link set lo up") != 0
                || run(in + "address add " + machine->address() + "/24 dev " + machine->link()) != 0
                || !setUp(*machine, true)) {
                return false;
            }
        }
        return true;
    }

    // A second network on `machine` (a VPN, say) that holds its default route, so that its
    // address there is the one it advertises; `other` has no way to that network.
    bool addSecondNetwork(const Machine& machine, const std::string& address, const Machine& other) const
    {
        const auto in = "ip -n " + machine.netns() + " ";
        // A pair with both ends on the machine: the network's far side is nobody.
        const auto link = "zv" + machine.name() + std::to_string(::getpid());
        const auto far = "zw" + machine.name() + std::to_string(::getpid());
        for (const auto& command : {in + "link add " + link + " type veth peer name " + far,
                 in + "address add " + address + "/24 dev " + link, in + "link set " + far + " up",
                 in + "link set " + link + " up", in + "route replace default dev " + link,
                 "ip -n " + other.netns() + " route add unreachable " + address + "/32"}) {
            if (run(command) != 0) {
                ADD_FAILURE() << command << ": " << commandOutput(command + " 2>&1");
                return false;
            }
        }
        return true;
    }

    // The machine's end of the link down, or up again with its default route back, as a
    // network's own service would restore it.
    static bool setUp(const Machine& machine, bool up)
    {
        const auto in = "ip -n " + machine.netns() + " ";
        if (!up) {
            return run(in + "link set " + machine.link() + " down") == 0;
        }
        return run(in + "link set " + machine.link() + " up") == 0
            && run(in + "route replace default dev " + machine.link()) == 0;
    }

private:
    Machine& a_;
    Machine& b_;
};

// Where things are in a 1280 by 800 window at the screen's corner.
namespace at {
constexpr int quickTarget[2] = {550, 337}; // the dashboard's Quick Connect field
constexpr int trust[2] = {444, 491}; // the request sheet's "trust this device" box
constexpr int approve[2] = {770, 537}; // the request sheet's Approve
constexpr int sidebarHome[2] = {70, 95};
constexpr int sidebarFiles[2] = {90, 209};
constexpr int sidebarSessions[2] = {90, 247};
constexpr int firstCardConnect[2] = {325, 677}; // the dashboard's first device card's Connect
constexpr int firstCardBody[2] = {400, 590};
constexpr int requestApproval[2] = {520, 485}; // the password sheet's Request Manual Approval
constexpr int firstCard[2] = {280, 677}; // inside that Connect, beside its label
constexpr int languageEn[2] = {66, 765};
constexpr int languageVi[2] = {157, 765};
constexpr int chooseFile[2] = {752, 215}; // the Files page's Choose File
constexpr int firstFileRow[2] = {440, 323}; // in the chooser, opened in the home folder
constexpr int viewerExit[2] = {195, 35}; // the viewer toolbar's Exit
constexpr int viewerFiles[2] = {1007, 35}; // the viewer toolbar's Files
constexpr int cancel[2] = {640, 456}; // the status card's Cancel while reconnecting
constexpr int hostDisconnect[2] = {898, 126}; // the dashboard's Disconnect while hosting
constexpr int copyId[2] = {507, 154}; // the dashboard's Copy ID while not hosting
constexpr int toastLine[3] = {520, 800, 34}; // from x, to x, at y: the toast's text, clear of the page title
constexpr int dropZone[2] = {500, 215}; // the Files page's drop zone
constexpr int dropZoneEdge[3] = {250, 1250, 88}; // from x, to x, at y: the drop zone's top edge
} // namespace at

class JourneyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        if (::geteuid() != 0) {
            whyNot = "network namespaces and a veth pair need root";
        } else {
            for (const char* tool : {"ip", "xdotool", "import", "xclip", "dbus-daemon", "dbus-send",
                     "gnome-keyring-daemon", "sha256sum", "ibus-daemon", "ibus"}) {
                if (!onPath(tool)) {
                    whyNot += std::string(whyNot.empty() ? "missing tools:" : "") + " " + tool;
                }
            }
            if (!whyNot.empty()) {
                whyNot += " (Debian packages iproute2, xdotool, imagemagick, xclip, dbus, gnome-keyring, coreutils, "
                          "ibus, ibus-unikey)";
            }
        }
        if (whyNot.empty()) {
            for (Machine* machine : {&a_, &b_}) {
                if (whyNot.empty()) {
                    whyNot = machine->prepare();
                }
            }
        }
        if (whyNot.empty() && !network_.build()) {
            whyNot = "could not build the two namespaces and their veth pair";
        }
        if (!whyNot.empty()) {
            if (integrationRequired()) {
                FAIL() << whyNot;
            }
            GTEST_SKIP() << whyNot;
        }
    }

    void TearDown() override
    {
        // Programs first, while their bus and keyring still answer.
        a_.stop();
        b_.stop();
    }

    // Runs one step of the journey; false (with both screens saved) when it failed.
    bool step(const std::string& name, const std::function<void()>& body)
    {
        SCOPED_TRACE("journey step \"" + name + "\"");
        body();
        a_.screenshot(name);
        b_.screenshot(name);
        if (HasFailure()) {
            ADD_FAILURE() << "the journey stopped at step \"" << name << "\"\n--- A's log:\n"
                          << a_.log() << "\n--- B's log:\n"
                          << b_.log() << "\n--- A's audit:\n"
                          << a_.audit() << "\n--- B's audit:\n"
                          << b_.audit();
            return false;
        }
        return true;
    }

    // B asks A through Quick Connect on its dashboard; A's user approves and trusts B the first
    // time, later A lets B in by itself. Both then have the session, and B's viewer shows A's
    // screen. The SAS each side audits is returned (A's, B's); nothing, with the failure
    // reported, when the session did not come.
    enum class Approval { byUserWithTrust, trusted };
    std::optional<std::pair<std::string, std::string>> connect(const std::string& target, Approval approval)
    {
        hideQuadrantsOnA(); // A's user is to see the request
        const auto authorizedBefore = a_.audited("Authorized incoming session started");
        const auto connectedBefore = b_.audited("Connected to host");
        b_.click(at::sidebarHome[0], at::sidebarHome[1]);
        b_.click(at::quickTarget[0], at::quickTarget[1]);
        b_.x("xdotool key --clearmodifiers ctrl+a BackSpace");
        b_.x("xdotool type --delay 15 '" + target + "'");
        b_.x("xdotool key Return");
        return awaitSession(target, approval, authorizedBefore, connectedBefore);
    }

    // The rest of a connection B asked for: A's user answers when asked, then both have the
    // session and B's viewer shows A's screen.
    std::optional<std::pair<std::string, std::string>> awaitSession(
        const std::string& target, Approval approval, std::size_t authorizedBefore, std::size_t connectedBefore)
    {
        if (approval == Approval::byUserWithTrust) {
            if (!eventually([&] { return a_.dimmed(); }, 30s)) {
                ADD_FAILURE() << "A shows no request sheet";
                return std::nullopt;
            }
            a_.screenshot("request");
            b_.screenshot("request");
            a_.click(at::trust[0], at::trust[1]);
            a_.click(at::approve[0], at::approve[1]);
        }
        if (!eventually(
                [&] {
                    return a_.audited("Authorized incoming session started") > authorizedBefore
                        && b_.audited("Connected to host") > connectedBefore;
                },
                30s)) {
            ADD_FAILURE() << "no session to " << target;
            return std::nullopt;
        }
        if (!eventually([&] { return !a_.dimmed(); }, 5s)) {
            ADD_FAILURE() << "A's request sheet stays";
            return std::nullopt;
        }
        showQuadrantsOnA();
        if (!painter_ || !eventually([&] { return b_.showsQuadrants(); }, 30s)) {
            ADD_FAILURE() << "B's viewer shows not A's screen";
            return std::nullopt;
        }
        return std::pair{a_.auditedSas("Authorized incoming session started "), b_.auditedSas("Connected to host ")};
    }

    // A's screen: four coloured quadrants over everything, until hideQuadrantsOnA(). They tell
    // B's viewer (which shows them) from B's own window.
    void showQuadrantsOnA()
    {
        painter_ = X11Painter::connect(a_.display());
        ASSERT_TRUE(painter_);
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            const auto& colour = quadrantColours[quadrant];
            painter_->fill(quadrant % 2 * screenWidth / 2, quadrant / 2 * screenHeight / 2, screenWidth / 2,
                screenHeight / 2, static_cast<std::uint8_t>(colour.r), static_cast<std::uint8_t>(colour.g),
                static_cast<std::uint8_t>(colour.b));
        }
        painter_->sync();
    }
    void hideQuadrantsOnA() { painter_.reset(); }

    // On one machine's Files page, the one file in its home is chosen in the file chooser.
    static void sendFileFrom(const Machine& machine)
    {
        machine.click(at::chooseFile[0], at::chooseFile[1]);
        // The chooser's white list over the dark page.
        EXPECT_TRUE(eventually([&] {
            return Machine::near(machine.pixel(640, 420), {255, 255, 255}, 4);
        })) << "no file chooser";
        machine.screenshot("chooser");
        machine.click(at::firstFileRow[0], at::firstFileRow[1], 2);
    }

    // B's user drops twenty files at once on B's Files page, as from a file manager: each one
    // reaches A whole, none is refused for the others.
    void dropTwentyFiles()
    {
        std::vector<std::filesystem::path> files;
        for (int index = 0; index < 20; ++index) {
            const std::string name = "dropped-" + std::to_string(index) + ".bin";
            files.push_back(b_.writeDragFile(name, 1000 + static_cast<std::size_t>(index) * 37'000));
        }
        ASSERT_TRUE(b_.sidebarShows()) << "B's Files page is not in view";
        const auto arrived = [&] {
            return std::count_if(files.begin(), files.end(), [&](const std::filesystem::path& file) {
                return sha256(a_.received() / file.filename()) == sha256(file);
            });
        };
        // The drop zone's dashed border takes the accent's green while files are over it.
        const auto dropZoneLit = [&] {
            const auto row = b_.pixels(at::dropZoneEdge[0], at::dropZoneEdge[1], at::dropZoneEdge[2]);
            return std::count_if(row.begin(), row.end(), [](const Rgb& value) { return value.g > value.r + 40; }) > 100;
        };
        EXPECT_FALSE(dropZoneLit()) << "the drop zone is lit before the drag";
        EXPECT_EQ(b_.dragFiles(files, at::dropZone[0], at::dropZone[1], dropZoneLit, [&] { return arrived() == 20; }),
            "dropped\n");
        EXPECT_TRUE(eventually([&] { return arrived() == 20; }, 60s))
            << arrived()
            << " of 20 arrived; A's download folder has: " << ::testing::PrintToString(a_.downloadEntries());
        for (const auto& file : files) {
            EXPECT_EQ(sha256(a_.received() / file.filename()), sha256(file)) << file.filename();
        }
        EXPECT_EQ(a_.log().find("Too many transfers in progress"), std::string::npos);
    }

    // B's history after a session that dropped and came back (step 6) and its second part
    // that stalled and whose reconnection the user cancelled (step 7): each part ended to be
    // reconnected, and its row says so for good; the audit log keeps why each ended.
    void checkHistoryAfterADropAndAReconnection()
    {
        std::vector<std::string> statuses;
        EXPECT_TRUE(eventually([&] {
            statuses = b_.historyStatuses();
            return statuses.size() >= 2 && statuses[0] != "active";
        })) << ::testing::PrintToString(statuses);
        ASSERT_GE(statuses.size(), 2U);
        EXPECT_EQ(statuses[0], "reconnecting") << "the part the user's Cancel followed";
        EXPECT_EQ(statuses[1], "reconnecting") << "the part that came back";
        EXPECT_GE(b_.audited("Session ended: Connection stalled (>10s silent) \u2014 auto-reconnecting"), 1U);
        b_.click(at::sidebarSessions[0], at::sidebarSessions[1]);
        b_.screenshot("7b-sessions");
        b_.click(at::sidebarHome[0], at::sidebarHome[1]);
    }

    static std::string sha256(const std::filesystem::path& file)
    {
        return commandOutput("sha256sum '" + file.string() + "' 2>/dev/null").substr(0, 64);
    }

    Machine a_{"A", "10.77.28.1"};
    Machine b_{"B", "10.77.28.2"};
    Network network_{a_, b_};
    std::unique_ptr<X11Painter> painter_;
};

TEST_F(JourneyTest, ControllerAndHostThroughOneWholeJourney)
{
    a_.writeFile("from-a.bin", 300 * 1024);
    b_.writeFile("from-b.bin", 200 * 1024);
    a_.startProgram();
    ASSERT_EQ(b_.startInputMethod(), "");
    b_.startProgram();
    ASSERT_TRUE(a_.placeWindow()) << a_.log();
    ASSERT_TRUE(b_.placeWindow()) << b_.log();

    if (!step("1-connect-approve-sas", [&] {
            const auto sas = connect(a_.address() + ":" + std::to_string(port), Approval::byUserWithTrust);
            ASSERT_TRUE(sas);
            EXPECT_EQ(sas->first.size(), 7U) << sas->first; // "123 456"
            EXPECT_EQ(sas->first, sas->second) << "the two sides show different codes";
        })) {
        return;
    }

    if (!step("2-pointer", [&] {
            // The viewer fits A's screen to B's window of the same size: one point is the same on both.
            b_.x("xdotool mousemove 400 500");
            EXPECT_TRUE(eventually([&] { return a_.pointer() == std::make_pair(400, 500); }, 10s))
                << "A's pointer is at " << a_.x("xdotool getmouselocation");
            b_.x("xdotool mousemove 900 300");
            EXPECT_TRUE(eventually([&] { return a_.pointer() == std::make_pair(900, 300); }, 10s))
                << "A's pointer is at " << a_.x("xdotool getmouselocation");
            // While B's pointer rests, A's user moves A's own pointer, and it stays where it was put.
            a_.x("xdotool mousemove 150 650");
            EXPECT_TRUE(holdsFor([&] { return a_.pointer() == std::make_pair(150, 650); }, 3s))
                << "A's pointer was taken back to " << a_.x("xdotool getmouselocation");
        })) {
        return;
    }

    if (!step("3-typing-and-paste", [&] {
            auto recorder = X11EventRecorder::connect(a_.display());
            ASSERT_TRUE(recorder);
            b_.click(640, 400); // into the recorder's window on A
            b_.x("xdotool type --delay 40 'abcdefghij'");
            b_.setClipboard(pastedText);
            b_.x("xdotool key ctrl+v");
            b_.x("xdotool type --delay 40 ' vivid'");
            std::vector<X11EventRecorder::Event> events;
            std::vector<X11EventRecorder::Event> plain;
            const auto typed = [&] {
                for (auto& event : recorder->take()) {
                    events.push_back(event);
                    if ((event.state & X11EventRecorder::controlMask) == 0) {
                        plain.push_back(event);
                    }
                }
                return X11EventRecorder::typedText(plain);
            };
            EXPECT_TRUE(eventually([&] { return typed() == "abcdefghij vivid"; }, 20s))
                << "A received \"" << X11EventRecorder::typedText(plain) << "\"";
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
                return event.type == X11EventRecorder::Event::Type::keyPress && event.keysym == 'v'
                    && (event.state & X11EventRecorder::controlMask) != 0;
            })) << "no Ctrl+V reached A";
            EXPECT_EQ(a_.clipboard(), pastedText) << "the paste came without B's clipboard";
            EXPECT_TRUE(eventually([&] { return recorder->nothingHeld(); }, 5s)) << "a key stays held on A";
        })) {
        return;
    }

    if (!step("3b-characters-the-keyboard-lacks", [&] {
            // A read as a program reads keys: with the keyboard mapping it has when it gets to them.
            auto recorder = X11EventRecorder::connect(a_.display(), X11EventRecorder::Reading::asAClient);
            ASSERT_TRUE(recorder);
            b_.click(640, 400);
            // B's keyboard has no key for them: xdotool binds each to a spare key only while it
            // presses it.
            const std::string texts = "Xin chào Việt Nam aưbởcỹdçeøfß 1ự2ặ3ẫ4ồ5";
            b_.x("xdotool type --delay 10 '" + texts + "'");
            std::vector<X11EventRecorder::Event> events;
            const auto typed = [&] {
                const auto more = recorder->take();
                events.insert(events.end(), more.begin(), more.end());
                return X11EventRecorder::typedText(events);
            };
            EXPECT_TRUE(eventually([&] { return typed() == texts; }, 20s))
                << "A received \"" << X11EventRecorder::typedText(events) << "\"";
            EXPECT_TRUE(eventually([&] { return recorder->nothingHeld(); }, 5s)) << "a key stays held on A";
        })) {
        return;
    }

    if (!step("3c-input-method", [&] {
            auto recorder = X11EventRecorder::connect(a_.display(), X11EventRecorder::Reading::asAClient);
            ASSERT_TRUE(recorder);
            b_.click(640, 400);
            // A Vietnamese input method composes the keys (Telex) and commits the word: text,
            // not key presses.
            ASSERT_TRUE(eventually([&] { return b_.switchInputMethod("Unikey"); }, 15s)) << b_.inputMethodLog();
            b_.x("xdotool type --delay 40 'Vieejt Nam '");
            std::vector<X11EventRecorder::Event> events;
            const auto typed = [&] {
                const auto more = recorder->take();
                events.insert(events.end(), more.begin(), more.end());
                return X11EventRecorder::typedText(events);
            };
            EXPECT_TRUE(eventually([&] { return typed() == "Việt Nam "; }, 20s))
                << "A received \"" << X11EventRecorder::typedText(events) << "\"";
            EXPECT_TRUE(b_.switchInputMethod("xkb:us::eng"));
            EXPECT_TRUE(eventually([&] { return recorder->nothingHeld(); }, 5s)) << "a key stays held on A";
        })) {
        return;
    }

    if (!step("4-clipboard", [&] {
            a_.setClipboard("copied on A");
            EXPECT_TRUE(eventually([&] { return b_.clipboard() == "copied on A"; }, 15s))
                << "B's clipboard: \"" << b_.clipboard() << "\"";
            b_.setClipboard("copied on B");
            EXPECT_TRUE(eventually([&] { return a_.clipboard() == "copied on B"; }, 15s))
                << "A's clipboard: \"" << a_.clipboard() << "\"";
        })) {
        return;
    }

    if (!step("5-files", [&] {
            // B to A, from the viewer's Files button.
            b_.click(at::viewerFiles[0], at::viewerFiles[1]);
            ASSERT_TRUE(eventually([&] { return b_.sidebarShows(); })) << "B's viewer did not give way to Files";
            hideQuadrantsOnA(); // A's user is to use A's window
            sendFileFrom(b_);
            EXPECT_TRUE(eventually(
                [&] { return sha256(a_.received() / "from-b.bin") == sha256(b_.home() / "from-b.bin"); }, 30s))
                << "A's download folder has: " << ::testing::PrintToString(a_.downloadEntries());
            // A to B, from A's Files page.
            a_.click(at::sidebarFiles[0], at::sidebarFiles[1]);
            sendFileFrom(a_);
            EXPECT_TRUE(eventually(
                [&] { return sha256(b_.received() / "from-a.bin") == sha256(a_.home() / "from-a.bin"); }, 30s))
                << "B's download folder has: " << ::testing::PrintToString(b_.downloadEntries());
            // Nothing else: no partial files left, nothing beside the "ZR Remote" folder.
            EXPECT_EQ(a_.downloadEntries(), (std::vector<std::string>{"ZR Remote", "ZR Remote/from-b.bin"}));
            EXPECT_EQ(b_.downloadEntries(), (std::vector<std::string>{"ZR Remote", "ZR Remote/from-a.bin"}));
        })) {
        return;
    }

    if (!step("5b-drop-twenty-files", [&] { dropTwentyFiles(); })) {
        return;
    }

    if (!step("6-link-drop", [&] {
            const auto authorizedBefore = a_.audited("Authorized incoming session started");
            const auto connectedBefore = b_.audited("Connected to host");
            ASSERT_TRUE(Network::setUp(b_, false));
            std::this_thread::sleep_for(5s); // the outage itself, not a wait for anything
            b_.screenshot("6-link-down");
            ASSERT_TRUE(Network::setUp(b_, true));
            EXPECT_TRUE(eventually(
                [&] {
                    return a_.audited("Authorized incoming session started") > authorizedBefore
                        && b_.audited("Connected to host") > connectedBefore;
                },
                60s))
                << "the session did not come back by itself";
            EXPECT_FALSE(a_.dimmed()) << "A asked its user again";
            EXPECT_TRUE(eventually([&] { return !b_.dimmed(); }, 10s)) << "B's status card stays";
        })) {
        return;
    }

    if (!step("7-cancel-reconnection", [&] {
            const auto authorizedBefore = a_.audited("Authorized incoming session started");
            const auto cancelledBefore = b_.audited("Session ended: Cancelled by user");
            // The session came back into B's viewer (a controller's connection opens it), which
            // gives way to Files: B's status card shows only while its viewer does not. The
            // viewer is known by A's quadrants: A's own window in it would pass for B's sidebar.
            showQuadrantsOnA();
            ASSERT_TRUE(eventually([&] { return b_.showsQuadrants(); })) << "B's viewer did not come back";
            b_.click(at::viewerFiles[0], at::viewerFiles[1]);
            ASSERT_TRUE(eventually([&] { return b_.sidebarShows(); }));
            hideQuadrantsOnA();
            ASSERT_TRUE(Network::setUp(b_, false));
            // The silence is noticed after 10 s, then told on the main queue.
            ASSERT_TRUE(eventually([&] { return b_.dimmed(); }, 30s)) << "B shows no reconnection";
            b_.screenshot("7-reconnecting");
            // A try that fails shows its failure for a moment before the next one: the user
            // clicks Cancel where it shows.
            ASSERT_TRUE(eventually([&] { return b_.cardOffersCancel(); }, 15s)) << "B's card offers no Cancel";
            b_.click(at::cancel[0], at::cancel[1]);
            EXPECT_TRUE(eventually([&] { return b_.sidebarShows(); }, 5s)) << "B's status card stays after Cancel";
            EXPECT_TRUE(
                eventually([&] { return b_.audited("Session ended: Cancelled by user") > cancelledBefore; }, 5s))
                << "B's cancel ended nothing";
            ASSERT_TRUE(Network::setUp(b_, true));
            // Offline: no attempt comes once the link is back.
            EXPECT_TRUE(holdsFor(
                [&] {
                    return a_.audited("Authorized incoming session started") == authorizedBefore && !a_.dimmed()
                        && b_.sidebarShows();
                },
                8s))
                << "B went on connecting after Cancel";
        })) {
        return;
    }

    if (!step("7b-history-reasons", [&] { checkHistoryAfterADropAndAReconnection(); })) {
        return;
    }

    if (!step("8-disconnect-each-side", [&] {
            // An address alone connects directly on the default port.
            ASSERT_TRUE(connect(a_.address(), Approval::trusted));
            const auto endedOnA = a_.audited("Session ended: ");
            const auto exitedOnB = b_.audited("Session ended: Controller exited viewer");
            b_.click(at::viewerExit[0], at::viewerExit[1]);
            EXPECT_TRUE(
                eventually([&] { return b_.audited("Session ended: Controller exited viewer") > exitedOnB; }, 10s));
            EXPECT_TRUE(eventually([&] { return a_.audited("Session ended: ") > endedOnA; }, 10s))
                << "A's session did not end with B's";
            EXPECT_TRUE(eventually([&] { return b_.sidebarShows(); }, 10s)) << "B's viewer stays";

            ASSERT_TRUE(connect(a_.address(), Approval::trusted));
            hideQuadrantsOnA();
            const auto authorizedBefore = a_.audited("Authorized incoming session started");
            const auto endedOnB = b_.audited("Session ended: Host terminated session");
            a_.click(at::sidebarHome[0], at::sidebarHome[1]);
            a_.click(at::hostDisconnect[0], at::hostDisconnect[1]);
            EXPECT_TRUE(
                eventually([&] { return b_.audited("Session ended: Host terminated session") > endedOnB; }, 10s))
                << "B's session did not end with A's";
            // Ended by its host: B does not come back.
            EXPECT_TRUE(holdsFor(
                [&] { return a_.audited("Authorized incoming session started") == authorizedBefore && !a_.dimmed(); },
                6s))
                << "B came back after its host ended the session";
        })) {
        return;
    }

    step("9-toast-clears", [&] {
        hideQuadrantsOnA();
        a_.click(at::sidebarHome[0], at::sidebarHome[1]);
        const auto toastShows = [&] { return a_.brightIn(at::toastLine[0], at::toastLine[1], at::toastLine[2]); };
        ASSERT_TRUE(eventually([&] { return !toastShows(); })) << "a toast shows already";
        a_.click(at::copyId[0], at::copyId[1]); // "Copied <ID>"
        EXPECT_TRUE(eventually(toastShows, 5s)) << "no toast";
        a_.screenshot("9-toast");
        EXPECT_TRUE(eventually([&] { return !toastShows(); }, 10s)) << "the toast stays";
    });
}

// A host on a second network too (a VPN, a container bridge) that holds its default route
// advertises its address there, which the controller cannot reach; the controller found it on
// their shared link and connects at the address its browse resolved there.
TEST_F(JourneyTest, AHostOnTwoNetworksIsReachedThroughDiscoveryWhereItWasFound)
{
    for (Machine* machine : {&a_, &b_}) {
        const auto whyNot = machine->startAvahi();
        if (!whyNot.empty()) {
            if (integrationRequired()) {
                FAIL() << whyNot;
            }
            GTEST_SKIP() << whyNot;
        }
    }
    ASSERT_TRUE(network_.addSecondNetwork(a_, "10.99.28.1", b_));
    a_.startProgram();
    b_.startProgram();
    ASSERT_TRUE(a_.placeWindow()) << a_.log();
    ASSERT_TRUE(b_.placeWindow()) << b_.log();

    if (!step("discovery-1-found", [&] {
            // A shows on B's dashboard as found; its details say what is known of it.
            ASSERT_TRUE(eventually(
                [&] {
                    return Machine::near(b_.pixel(at::firstCard[0], at::firstCard[1]), {245, 245, 247}, 6);
                },
                30s))
                << "B found no device";
            b_.click(at::firstCardBody[0], at::firstCardBody[1]);
            b_.screenshot("discovery-inspector-en");
            b_.click(at::languageVi[0], at::languageVi[1]);
            b_.screenshot("discovery-inspector-vi");
            b_.click(at::languageEn[0], at::languageEn[1]);
        })) {
        return;
    }

    step("discovery-2-connect", [&] {
        hideQuadrantsOnA(); // A's user is to see the request
        const auto authorizedBefore = a_.audited("Authorized incoming session started");
        const auto connectedBefore = b_.audited("Connected to host");
        b_.click(at::firstCardConnect[0], at::firstCardConnect[1]);
        // No password is saved for A: B's user asks A's user instead.
        ASSERT_TRUE(eventually([&] { return b_.dimmed(); })) << "B offers no way to connect";
        b_.click(at::requestApproval[0], at::requestApproval[1]);
        ASSERT_TRUE(awaitSession("A as found", Approval::byUserWithTrust, authorizedBefore, connectedBefore));
        // Reached on the link they share, not at the address A advertised (its other network).
        EXPECT_NE(b_.savedDevices().find("\"directHost\":\"" + a_.address() + "\""), std::string::npos)
            << b_.savedDevices();
    });
}

} // namespace
} // namespace zr::test
