// A harmless stand-in for an AI server in a system service: copied as /usr/local/bin/ollama and
// started as `ollama serve`, so the listed-server patterns match it. It only waits (or, with
// "spin" as its last argument, keeps one core busy), ends on SIGTERM as a server does, and gives
// up after an hour so that nothing it is part of outlives a crashed test run for long.
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

int main(int argc, char** argv) {
    const bool spin = argc > 1 && std::strcmp(argv[argc - 1], "spin") == 0;
    const time_t deadline = time(nullptr) + 3600;
    volatile unsigned long counter = 0;
    while (time(nullptr) < deadline) {
        if (spin) {
            for (int i = 0; i < 1000000; ++i) {
                counter = counter + 1;
            }
        } else {
            sleep(1);
        }
    }
    return 0;
}
