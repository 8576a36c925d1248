#include "cli/remote_patterns.h"

#include "cli/command_support.h"
#include "cli/report.h"
#include "cli/tree.h"
#include "skiff/calls.h"

namespace cli {

namespace {

// The folders directly in `folder` (empty: the working folder) whose names match `pattern`, each
// as a path ending in '/'; false with the failure in `code` when the listing failed.
bool matchingFolders(Session &session, const std::string &folder, const std::string &pattern,
                     const Invocation &invocation, std::vector<std::string> &found,
                     ExitCode &code) {
    FTPHandle *handle = session.handle();
    // Cleared, so that the reply read afterwards is this listing's own.
    handle->response[0] = '\0';
    FTPFileEntry *list = FTPDir(handle, 0, folder.empty() ? nullptr : folder.c_str());
    for (const FTPFileEntry *entry = list; entry; entry = entry->next) {
        std::string name = entry->name ? entry->name : "";
        if (entry->type == FTPENTRY_DIR && name != "." && name != ".." &&
            matchesPattern(pattern, name)) {
            found.push_back(folder + name + "/");
        }
    }
    FTPDeleteFileList(&list);
    if (!completed(handle, invocation)) {
        code = session.fail("mget: list " + (folder.empty() ? std::string(".") : folder));
        return false;
    }
    return true;
}

} // namespace

ExitCode expandFolderPatterns(Session &session, const std::vector<std::string> &patterns,
                              const Invocation &invocation, std::vector<std::string> &expanded) {
    ExitCode result = exitOk;
    for (const std::string &pattern : patterns) {
        size_t slash = pattern.rfind('/');
        if (slash == std::string::npos || !holdsPattern(pattern.substr(0, slash))) {
            expanded.push_back(pattern);
            continue;
        }
        // The folders reached so far, each ending in '/' ("" is the working folder).
        std::vector<std::string> folders = {pattern.starts_with('/') ? "/" : ""};
        size_t start = pattern.starts_with('/') ? 1 : 0;
        for (size_t end = pattern.find('/', start); end != std::string::npos && end <= slash;
             start = end + 1, end = pattern.find('/', start)) {
            const std::string part = pattern.substr(start, end - start);
            if (part.empty()) {
                continue; // "a//b" is "a/b"
            }
            std::vector<std::string> next;
            for (const std::string &folder : folders) {
                if (!holdsPattern(part)) {
                    next.push_back(folder + part + "/");
                    continue;
                }
                ExitCode code = exitOk;
                if (!matchingFolders(session, folder, part, invocation, next, code)) {
                    return code;
                }
            }
            folders = std::move(next);
        }
        if (folders.empty()) {
            reportError("mget: no remote folder matches " + pattern.substr(0, slash));
            result = exitFailed;
        }
        for (const std::string &folder : folders) {
            expanded.push_back(folder + pattern.substr(slash + 1));
        }
    }
    return result;
}

} // namespace cli
