// A parallel, segmented download with the transfer engine: each remote file into the current
// folder under its own name, over four connections, a large one in four ranges. Each file's
// end and the totals are printed as they come.
//
//     engine_get <host> <port> <user> <password> <remote file>...
#include <cstdio>
#include <filesystem>
#include <string>

#include <skiff/engine/queue.hpp>

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: engine_get <host> <port> <user> <password> <remote>...\n");
        return 2;
    }
    namespace engine = skiff::engine;
    skiff::library library;
    engine::server who{
        .host = argv[1], .port = std::stoi(argv[2]), .user = argv[3], .password = argv[4]};
    engine::pool connections(library, who, {.max_connections = 4});
    engine::queue run(connections);
    for (int k = 5; k < argc; k++) {
        engine::job get;
        get.kind = engine::job_kind::get;
        get.remote = argv[k];
        get.local = std::filesystem::path(argv[k]).filename();
        get.segments = 4; // a file too small for ranges goes as one stream
        run.add(get).value();
    }
    engine::summary outcome = run.finish([](const engine::event &e) {
        if (e.kind == engine::event_kind::done || e.kind == engine::event_kind::failed) {
            std::printf("%s %s (%lld bytes) %s\n",
                        e.kind == engine::event_kind::done ? "got" : "FAILED",
                        e.result.remote.c_str(), static_cast<long long>(e.result.bytes),
                        e.result.failure.text.c_str());
        }
    });
    std::printf("%llu of %llu files, %lld bytes, %.0f bytes/s\n",
                static_cast<unsigned long long>(outcome.overall.files_done),
                static_cast<unsigned long long>(outcome.overall.files_total),
                static_cast<long long>(outcome.overall.bytes_done), outcome.overall.rate);
    return outcome.ok() ? 0 : 1;
}
