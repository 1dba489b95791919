/*
 * Moves the calling thread into a new network namespace and back, and runs the ip program from
 * there. A descriptor of the original namespace, opened before the move, is the way back. A
 * separate check tells beforehand, by user id and a trial run, whether the basic needs are met.
 */
#include "support/NetworkNamespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Support/Error.h"

extern char** environ; // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace zr::test {

std::unique_ptr<PrivateNetworkNamespace> PrivateNetworkNamespace::enter(std::string& whyNot)
{
    // Namespaces belong to threads, hence thread-self. O_CLOEXEC keeps the descriptor out of the
    // programs ip() starts.
    const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) {
        whyNot = "cannot open this thread's network namespace: " + systemMessage(errno);
        return nullptr;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        // The message is made before close(), which could change errno.
        whyNot = "cannot create a network namespace: " + systemMessage(errno);
        ::close(original);
        return nullptr;
    }
    return std::unique_ptr<PrivateNetworkNamespace>(new PrivateNetworkNamespace(original));
}

PrivateNetworkNamespace::~PrivateNetworkNamespace()
{
    // setns() moves only the thread that calls it, so the object must be destroyed on the thread
    // that entered.
    EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << systemMessage(errno);
    ::close(original_);
}

int ip(const std::vector<std::string>& arguments)
{
    std::vector<std::string> args{"ip"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        // These pointers lead into args, which must stay unchanged until the spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // An exit status of 2 gives 2; death by a signal gives -1, as a failed spawn does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string whyNoPrivateNetworkNamespace()
{
    if (::geteuid() != 0) {
        return "creating a network namespace and interfaces needs root";
    }
    if (ip({"-V"}) != 0) {
        return "the ip program is missing (package iproute2)";
    }
    return {};
}

} // namespace zr::test
