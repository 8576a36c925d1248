// A short skiff client in C++: opens skiff.library, connects and logs in from a URL, lists
// the folder and downloads one file from it. Every failure ends with its kind and text.
// ftps:// speaks implicit TLS; a URL without a user logs in from ~/.netrc or anonymously.
//
//     cpp_client ftp://<user>:<password>@<host>:<port>/<folder> <remote file> <local file>
#include <cstdio>
#include <iostream>

#include <skiff/skiff.hpp>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: cpp_client ftp://<user>:<password>@<host>:<port>/<folder> "
                     "<remote file> <local file>\n";
        return 2;
    }
    try {
        skiff::library library;
        skiff::session ftp(library);
        ftp.open_url(argv[1]);
        for (const FTPFileEntry &entry : ftp.dir()) {
            std::printf("%s %10lld %s\n", entry.type == FTPENTRY_DIR ? "d" : "-",
                        static_cast<long long>(entry.size), entry.name);
        }
        ftp.get(argv[2], argv[3]);
    } catch (const skiff::error &failed) {
        std::cerr << "cpp_client: " << failed.code().message() << ": " << failed.text() << '\n';
        return 1;
    } catch (const std::exception &other) {
        std::cerr << "cpp_client: " << other.what() << '\n';
        return 1;
    }
    return 0;
}
