// The idle floor as a program: one thread per timer interval given (in ms), each doing
// nothing but sleep that long, again and again. bench/run measures it beside the real
// programs, so the cost of the timers alone on this machine is on the same table.
//
//   kestrovan-bench-timers MS [MS ...]
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <vector>

namespace {

void* sleeper(void* argument) {
    long ms = reinterpret_cast<long>(argument);
    timespec interval{ms / 1000, (ms % 1000) * 1000000L};
    for (;;) nanosleep(&interval, nullptr);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<pthread_t> threads;
    for (int i = 1; i < argc; ++i) {
        long ms = std::atol(argv[i]);
        if (ms <= 0) return 2;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, sleeper, reinterpret_cast<void*>(ms)) != 0) return 1;
        threads.push_back(thread);
    }
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    return 0;
}
