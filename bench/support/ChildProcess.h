/*
 * Starts a program with fork and exec and talks to it line by line over two pipes. Lines go out
 * through send and come back through line or linesUntilDone, while wait closes the input, reaps
 * the process and keeps its status. The destructor goes through wait as well, so destroying the
 * object blocks until the program has ended.
 */
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zr::bench {

// A program (an engine process of a benchmark, say) with pipes to its standard input and output.
class Child {
public:
    // Standard error goes to `errorLog` when one is given, else where ours goes.
    Child(const std::string& program, const std::vector<std::string>& arguments, const std::string& errorLog = {})
    {
        int toChild[2];
        int fromChild[2];
        // O_CLOEXEC drops the original pipe ends at the exec; the dup2 copies on 0 and 1 do not
        // carry the flag and stay open. Otherwise the child would hold a write end of its own
        // input and never see it end.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            if (!errorLog.empty()) {
                const int log = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (log >= 0) {
                    dup2(log, 2);
                }
            }
            std::vector<char*> argv;
            std::string path = program;
            argv.push_back(path.data());
            std::vector<std::string> copies = arguments;
            for (auto& argument : copies) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
        // While the parent kept its copy of the write end, reading out_ would never reach end of
        // file.
        close(toChild[0]);
        close(fromChild[1]);
        in_ = fdopen(toChild[1], "w");
        out_ = fdopen(fromChild[0], "r");
    }
    ~Child()
    {
        wait();
        if (out_ != nullptr) {
            fclose(out_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line)
    {
        if (in_ != nullptr) {
            std::fprintf(in_, "%s\n", line.c_str());
            std::fflush(in_);
        }
    }
    std::optional<std::string> line()
    {
        std::array<char, 4096> buffer{};
        if (out_ == nullptr || std::fgets(buffer.data(), static_cast<int>(buffer.size()), out_) == nullptr) {
            return std::nullopt;
        }
        std::string text(buffer.data());
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    // Every line up to "done".
    std::vector<std::string> linesUntilDone()
    {
        std::vector<std::string> lines;
        while (auto next = line()) {
            if (*next == "done") {
                break;
            }
            lines.push_back(*next);
        }
        return lines;
    }
    // The exit status; closes the child's input first, which tells it to quit.
    int wait()
    {
        if (in_ != nullptr) {
            fclose(in_);
            in_ = nullptr;
        }
        // A later call skips this block and returns the stored status.
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            // A child ended by signal 9 gives 128 + 9 = 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exitStatus_;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    int exitStatus_ = -1;
};

} // namespace zr::bench
