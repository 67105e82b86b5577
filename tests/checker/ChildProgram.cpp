// A harmless child for the checker's tests, copied under the name of an AI server: "sleep" waits,
// "spin" keeps two threads busy (so it still uses more than one core's worth on a crowded
// machine that runs many tests at once). It dies with the test (parent-death signal) and after ten
// minutes at the latest, so a crashed test leaves nothing behind for long.
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
        return 1;
    }
    const double deadline = now() + 600.0;
    // The mode is the last argument, so the child can be started in a server's serving form
    // ("ollama serve spin").
    const bool spin = argc > 1 && std::strcmp(argv[argc - 1], "spin") == 0;
    auto loop = [deadline, spin] {
        volatile unsigned long counter = 0;
        while (now() < deadline) {
            if (spin) {
                for (int i = 0; i < 1000000; ++i) {
                    counter = counter + 1;
                }
            } else {
                sleep(1);
            }
        }
    };
    std::thread second;
    if (spin) {
        second = std::thread(loop);
    }
    loop();
    if (second.joinable()) {
        second.join();
    }
    return 0;
}
