// A mirror in C++ with the engine: a remote folder into a local one, removing what the
// server no longer has. Each download goes to a part file beneath the local folder, renamed
// over its name when whole; every local or remote failure is reported and the rest goes on.
//
//     mirror ftp://<user>:<password>@<host>:<port>/ <remote folder> <local folder>
#include <iostream>

#include <skiff/engine/walk.hpp>

namespace engine = skiff::engine;

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: mirror ftp://<user>:<password>@<host>:<port>/ <remote> <local>\n";
        return 2;
    }
    try {
        skiff::library library;
        skiff::session ftp(library);
        ftp.open_url(argv[1]);
        auto local = engine::local_tree::open(argv[3], true);
        if (!local) {
            std::cerr << "mirror: " << local.error().text << '\n';
            return 1;
        }
        engine::handle_folders remote(ftp.native_handle());
        engine::walk_options options;
        options.policy.delete_extra = true;
        std::size_t failed = 0;
        auto summary = engine::walk_down(
            remote, argv[2], &*local, argv[3], options,
            [&](const engine::tree_transfer &job) {
                auto target = engine::prepare_download(*local, job, false);
                bool whole =
                    target &&
                    skiff::attempt([&] { return ftp.get(job.name, target->part_path()); }) &&
                    target->finish();
                if (!whole) {
                    std::cerr << job.shown << ": not fetched\n";
                    ++failed;
                }
            },
            [](const engine::walk_event &event) {
                std::cerr << event.path << (event.detail.empty() ? "" : ": ") << event.detail
                          << '\n';
            });
        return summary.failures + failed == 0 ? 0 : 1;
    } catch (const skiff::error &failed) {
        std::cerr << "mirror: " << failed.code().message() << ": " << failed.text() << '\n';
        return 1;
    }
}
