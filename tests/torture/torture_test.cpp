// Every exported call on its main path, under fault torture (tests/support/torture.h): each
// session is rerun with every allocation, socket operation and DOS file call failing in turn,
// and with one-byte sends and receives.
#include <stdint.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/support/scripted_server.h"
#include "tests/support/torture.h"

namespace skifftest {
// Found by googletest through argument-dependent lookup, so it has to stay in the namespace of
// TortureCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const TortureCase &session, std::ostream *out) {
    *out << session.name;
}
} // namespace skifftest

using skifftest::ScriptedServer;
using skifftest::TortureCase;
using skifftest::TortureTally;

namespace {

// Two blocks and a bit: a transfer that takes several receives and progress steps.
const std::string kContent = [] {
    std::string bytes(2 * 16284 + 100, '\0');
    for (size_t at = 0; at < bytes.size(); ++at) {
        // The at * 7 part alone repeats after 256 bytes, so at / 251 shifts each stretch a little:
        // index 0 gives 0, while index 256 gives 1792 + 1, which is 1 as a byte. A lost or swapped
        // chunk therefore shows up in the comparison. The pattern contains line feeds (index 38
        // gives 266, which is 10), so use it with type I, where no line ends are converted.
        bytes[at] = (char)(at * 7 + at / 251);
    }
    return bytes;
}();
// One file, one directory and one link, with both date forms, a year and a time of day. The
// LIB_FTPDir session counts exactly three entries, so a line added here changes that number too.
const std::string kListing = "-rw-r--r-- 1 u g 5 Jan 02 2020 a.txt\r\n"
                             "drwxr-xr-x 2 u g 4096 Mar 04 12:30 sub\r\n"
                             "lrwxrwxrwx 1 u g 3 Jan 02 2020 ln -> a.txt\r\n";

// A file that cannot be opened reads as an empty string, so a download that never created its file
// compares unequal to the expected content. Binary mode keeps line ends as they are on disk.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string &path, const std::string &bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a session opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// TYPE, PASV and an optional REST before a transfer command.
void transferSteps(ScriptedServer &s, char type, const std::string &rest = "") {
    s.expect(std::string("TYPE ") + type, "200 type set\r\n");
    s.expectPassive();
    // With no rest argument the script goes straight from PASV to the transfer command. A REST
    // step answers 350, an intermediate reply, since the transfer command still has to follow.
    if (!rest.empty()) {
        s.expect(rest, "350 restarting\r\n");
    }
}

// A one-shot command: its line and reply, and the call that sends it.
TortureCase oneShot(std::string name, std::string line, std::string reply,
                    std::function<int32_t(FTPHandle *)> call) {
    // The lambdas capture copies, because the case is run long after this function's parameters
    // are gone. The session counts as passed only when the call returns exactly 1.
    return {name,
            [line, reply](ScriptedServer &s) { s.expect(line, reply); },
            {},
            [call](FTPHandle *h, const std::string &) { return call(h) == 1; }};
}

// The fields of each case are, in order: its name, the server's script, a step that prepares the
// local folder, the client's calls with their check of the result, a function that opens the
// handle itself, and the bytes an upload should deliver. Empty braces skip a field that the
// session does not need.
std::vector<TortureCase> sessions() {
    std::vector<TortureCase> all;
    // The call does nothing and the script is empty, which leaves just the opening and closing of
    // the handle to be exercised.
    all.push_back({"LIB_FTPConnect and LIB_FTPQuit", {}, {}, [](FTPHandle *, const std::string &) {
                       return true;
                   }});
    // The handle is opened in separate steps here, so an option can be set before there is a
    // connection. The check on connMode then shows that connecting did not reset it.
    all.push_back({"LIB_FTPInit, LIB_FTPOptions and LIB_FTPConnectHandle",
                   {},
                   {},
                   [](FTPHandle *h, const std::string &) { return h->connMode == FTP_MODE_ACTIVE; },
                   [](int32_t port, MsgPort *notify) -> FTPHandle * {
                       FTPHandle *handle = LIB_FTPInit(nullptr);
                       if (handle == nullptr) {
                           return nullptr;
                       }
                       LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE);
                       if (LIB_FTPConnectHandle(nullptr, handle, "localhost", port, 1, notify) !=
                           1) {
                           // After a failed connect the handle from LIB_FTPInit still belongs to
                           // this function. It must be released here, as the null returned below
                           // gives the caller nothing to close.
                           LIB_FTPQuit(nullptr, handle);
                           return nullptr;
                       }
                       return handle;
                   }});
    all.push_back({"LIB_FTPLogin",
                   [](ScriptedServer &s) {
                       s.expect("USER anna", "331 password\r\n");
                       s.expect("PASS s3cret", "230 in\r\n");
                       // The login asks for the features by itself. This reply lists none, so no
                       // OPTS line follows; the next session covers the other branch.
                       s.expect("FEAT", "211 no features\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       return LIB_FTPLogin(nullptr, h, "anna", "s3cret") == 1;
                   }});
    all.push_back({"LIB_FTPLogin with features, OPTS UTF8 and LIB_FTPFeature",
                   [](ScriptedServer &s) {
                       s.expect("USER anna", "331 password\r\n");
                       s.expect("PASS s3cret", "230-hello\r\n230 in\r\n");
                       // The UTF8 line in this reply is what leads to the OPTS UTF8 ON step below.
                       s.expect("FEAT", "211-Features:\r\n MLST type*;size*;\r\n UTF8\r\n"
                                        "211 End\r\n");
                       s.expect("OPTS UTF8 ON", "200 on\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       char facts[16];
                       // The response must still be the last line of the PASS reply, although FEAT
                       // and OPTS were answered later; the 230-hello line is not part of it and CR
                       // LF has become a single line feed. The facts are the text after the
                       // feature's name, 12 characters plus the terminator in a buffer of 16.
                       return LIB_FTPLogin(nullptr, h, "anna", "s3cret") == 1 &&
                              std::string(h->response) == "230 in\n" &&
                              LIB_FTPFeature(nullptr, h, "MLST", facts, sizeof facts) == 1 &&
                              std::string(facts) == "type*;size*;";
                   }});
    all.push_back(oneShot("LIB_FTPNoop", "NOOP", "200 ok\r\n",
                          [](FTPHandle *h) { return LIB_FTPNoop(nullptr, h); }));
    all.push_back(oneShot("LIB_FTPChdir", "CWD sub", "250 ok\r\n",
                          [](FTPHandle *h) { return LIB_FTPChdir(nullptr, h, "sub"); }));
    all.push_back(oneShot("LIB_FTPCDUp", "CDUP", "250 ok\r\n",
                          [](FTPHandle *h) { return LIB_FTPCDUp(nullptr, h); }));
    all.push_back(oneShot("LIB_FTPMakeDir", "MKD new", "257 \"new\" made\r\n",
                          [](FTPHandle *h) { return LIB_FTPMakeDir(nullptr, h, "new"); }));
    all.push_back(oneShot("LIB_FTPDeleteDir", "RMD old", "250 gone\r\n",
                          [](FTPHandle *h) { return LIB_FTPDeleteDir(nullptr, h, "old"); }));
    all.push_back(oneShot("LIB_FTPDeleteFile", "DELE f", "250 gone\r\n",
                          [](FTPHandle *h) { return LIB_FTPDeleteFile(nullptr, h, "f"); }));
    // The caller passes the text after SITE only, and the library puts the command word in front.
    all.push_back(oneShot("LIB_FTPSite", "SITE CHMOD 644 f", "200 ok\r\n",
                          [](FTPHandle *h) { return LIB_FTPSite(nullptr, h, "CHMOD 644 f"); }));
    // A multi-line reply ends at the line that has the code followed by a space. The middle line
    // has no code at all and must not end the reply early.
    all.push_back(oneShot("LIB_FTPHelp", "HELP", "214-Commands\r\n USER PASS\r\n214 end\r\n",
                          [](FTPHandle *h) { return LIB_FTPHelp(nullptr, h); }));
    all.push_back({"LIB_FTPFeat and LIB_FTPGetLastReply",
                   [](ScriptedServer &s) {
                       s.expect("FEAT", "211-Features\r\n SIZE\r\n MDTM\r\n211 end\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       char reply[64];
                       // LIB_FTPFeat has to run first, since the reply read back is the one it
                       // received. Unlike the response field in the login session, this text holds
                       // all four lines, each ending in a bare line feed: 33 characters, which fit
                       // the 64-byte buffer.
                       return LIB_FTPFeat(nullptr, h) == 1 &&
                              LIB_FTPGetLastReply(nullptr, h, reply, sizeof reply) > 0 &&
                              std::string(reply) == "211-Features\n SIZE\n MDTM\n211 end\n";
                   }});
    all.push_back({"LIB_FTPRename",
                   [](ScriptedServer &s) {
                       // Renaming takes two commands. The 350 only accepts the old name, and RNTO
                       // may be sent only after it; success is decided by the second reply.
                       s.expect("RNFR a", "350 ready\r\n");
                       s.expect("RNTO b", "250 renamed\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       return LIB_FTPRename(nullptr, h, "a", "b") == 1;
                   }});
    all.push_back({"LIB_FTPSysType",
                   [](ScriptedServer &s) { s.expect("SYST", "215 UNIX Type: L8\r\n"); },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       char type[16];
                       // Just the first word after the code is returned, so "Type: L8" is dropped.
                       return LIB_FTPSysType(nullptr, h, type, sizeof type) == 1 &&
                              std::string(type) == "UNIX";
                   }});
    all.push_back({"LIB_FTPGetPath",
                   [](ScriptedServer &s) { s.expect("PWD", "257 \"/home/anna\" here\r\n"); },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       char path[32];
                       // The path is what stands between the quotes; the code before it and the
                       // word after it are left out.
                       return LIB_FTPGetPath(nullptr, h, path, sizeof path) == 1 &&
                              std::string(path) == "/home/anna";
                   }});
    all.push_back({"LIB_FTPSize",
                   [](ScriptedServer &s) {
                       // The size a server reports can depend on the transfer type, so binary type
                       // is set before SIZE is asked.
                       s.expect("TYPE I", "200 ok\r\n");
                       s.expect("SIZE f", "213 1234567\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       // Starting from 0 makes a call that reports success without storing a size
                       // fail the comparison.
                       int64_t size = 0;
                       return LIB_FTPSize(nullptr, h, "f", &size) == 1 && size == 1234567;
                   }});
    all.push_back({"LIB_FTPModDate",
                   [](ScriptedServer &s) { s.expect("MDTM f", "213 20240615120000\r\n"); },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       // The call is given 14 bytes, exactly the digits of the time stamp, which
                       // leaves no room for a terminator. The fifteenth byte, zeroed here, ends
                       // the string for the comparison.
                       char date[15] = {};
                       return LIB_FTPModDate(nullptr, h, "f", date, 14) == 1 &&
                              std::string(date) == "20240615120000";
                   }});
    all.push_back({"LIB_FTPGet",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'I');
                       // The 150 reply opens the transfer, the content goes over the data
                       // connection, and 226 closes it on the control connection. The client has
                       // to handle all three for the call to succeed.
                       s.expect("RETR f", "150 go\r\n").sendData(kContent).then("226 done\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &folder) {
                       std::string local = folder + "/f";
                       // Both the returned pointer and the file on disk are checked, so a transfer
                       // that is cut short but reported as complete fails the session.
                       return LIB_FTPGet(nullptr, h, local.c_str(), "f", 'I', 0) != nullptr &&
                              readFile(local) == kContent;
                   }});
    // The local file already holds "one" and a line feed, 4 bytes, and the same 4 is sent as REST
    // and used as the local offset. The new data must land after those bytes, with each CR LF
    // stored as one line feed.
    all.push_back({"LIB_FTPGet restarted, type A",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'A', "REST 4");
                       s.expect("RETR f", "150 go\r\n")
                           .sendData("line two\r\nline three\r\n")
                           .then("226 done\r\n");
                   },
                   [](const std::string &folder) { writeFile(folder + "/f", "one\n"); },
                   [](FTPHandle *h, const std::string &folder) {
                       std::string local = folder + "/f";
                       return LIB_FTPGet(nullptr, h, local.c_str(), "f", 'A', 4) != nullptr &&
                              readFile(local) == "one\nline two\nline three\n";
                   }});
    all.push_back({"LIB_FTPGet in active mode",
                   [](ScriptedServer &s) {
                       s.expect("TYPE I", "200 type set\r\n");
                       // Takes the place of the PASV step, so transferSteps cannot be used for
                       // this session.
                       s.expectActive();
                       s.expect("RETR f", "150 go\r\n").sendData(kContent).then("226 done\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &folder) {
                       std::string local = folder + "/f";
                       // The mode is changed on a handle that is already connected and applies to
                       // the transfer that follows. It has to be set before LIB_FTPGet, or the
                       // client would send PASV and leave the script.
                       LIB_FTPOptions(nullptr, h, FTPOPT_CONNMODE, FTP_MODE_ACTIVE);
                       return LIB_FTPGet(nullptr, h, local.c_str(), "f", 'I', 0) != nullptr &&
                              readFile(local) == kContent;
                   }});
    all.push_back({"LIB_FTPPut",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'I');
                       s.expect("STOR f", "150 go\r\n").receiveData().then("226 done\r\n");
                   },
                   [](const std::string &folder) { writeFile(folder + "/f", kContent); },
                   [](FTPHandle *h, const std::string &folder) {
                       std::string local = folder + "/f";
                       // fileBytes must equal the full length of the local file after the upload,
                       // and the last field of this case gives the bytes that should arrive at the
                       // server.
                       return LIB_FTPPut(nullptr, h, local.c_str(), "f", 'I', 0) != nullptr &&
                              h->fileBytes == (int64_t)kContent.size();
                   },
                   {},
                   kContent});
    // A restarted upload sends APPE and no REST. The offset 4 applies to the local file and skips
    // "one" with its line feed, so the server should receive only the last two lines, with line
    // feeds widened to CR LF by type A.
    all.push_back({"LIB_FTPPut restarted, type A",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'A');
                       s.expect("APPE f", "150 go\r\n").receiveData().then("226 done\r\n");
                   },
                   [](const std::string &folder) { writeFile(folder + "/f", "one\ntwo\nthree\n"); },
                   [](FTPHandle *h, const std::string &folder) {
                       std::string local = folder + "/f";
                       return LIB_FTPPut(nullptr, h, local.c_str(), "f", 'A', 4) != nullptr;
                   },
                   {},
                   "two\r\nthree\r\n"});
    all.push_back({"LIB_FTPDir",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'A');
                       s.expect("LIST", "150 here\r\n").sendData(kListing).then("226 done\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       // A failed call gives a null head, which the loop counts as zero entries.
                       // The list belongs to the caller, so it is released before the count is
                       // judged.
                       FTPFileEntry *head = LIB_FTPDir(nullptr, h, 0, nullptr);
                       int entries = 0;
                       for (FTPFileEntry *e = head; e != nullptr; e = e->next) {
                           entries++;
                       }
                       LIB_FTPDeleteFileList(nullptr, &head);
                       return entries == 3;
                   }});
    all.push_back({"LIB_FTPMachineDir",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'A');
                       s.expect("MLSD", "150 here\r\n")
                           .sendData("type=cdir; .\r\n"
                                     "type=file;size=5;modify=20200102030405;unique=a1; a.txt\r\n"
                                     "type=OS.unix=slink:/t; ln\r\n")
                           .then("226 done\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       FTPFileEntry *head = LIB_FTPMachineDir(nullptr, h, nullptr);
                       // Three lines are sent but only two entries are expected, as the cdir line
                       // describes the listed directory itself. The order of the server is kept:
                       // a.txt with its unique id comes first, then the link, whose target is
                       // taken out of the type fact.
                       bool whole = head != nullptr && head->next != nullptr &&
                                    head->next->next == nullptr &&
                                    std::string(head->uniqueId) == "a1" &&
                                    head->next->linkTarget != nullptr;
                       LIB_FTPDeleteFileList(nullptr, &head);
                       return whole;
                   }});
    all.push_back({"LIB_FTPMachineEntry",
                   [](ScriptedServer &s) {
                       // The facts arrive inside the control reply, on the line that starts with a
                       // space, so this session has no TYPE, PASV or data connection.
                       s.expect("MLST a.txt",
                                "250-Listing\r\n type=file;size=5; a.txt\r\n250 End\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       FTPFileEntry *entry = LIB_FTPMachineEntry(nullptr, h, "a.txt");
                       bool read = entry != nullptr && entry->size == 5;
                       // A single entry is released with the same call as a whole list.
                       LIB_FTPDeleteFileList(nullptr, &entry);
                       return read;
                   }});
    all.push_back(
        {"LIB_FTPSetCharset and names converted both ways",
         [](ScriptedServer &s) {
             // The byte C6 is the CP1251 form of the Cyrillic letter that the caller passes as the
             // UTF-8 bytes D0 96. The same byte comes back in the listing and must be turned into
             // D0 96 again.
             s.expect("CWD \xc6", "250 ok\r\n");
             transferSteps(s, 'A');
             // CP1251 assigns no character to the byte 98, so the second name cannot be converted.
             // It must still appear in the list, marked by nameUnconverted, instead of being
             // dropped.
             s.expect("NLST", "150 here\r\n").sendData("\xc6\r\nbad\x98\r\n").then("226 done\r\n");
         },
         {},
         [](FTPHandle *h, const std::string &) {
             // The character set has to be in place before the first name is sent; otherwise the
             // CWD line would not match the script.
             if (LIB_FTPSetCharset(nullptr, h, "CP1251") != 1 ||
                 LIB_FTPChdir(nullptr, h, "\xd0\x96") != 1) {
                 return false;
             }
             FTPFileEntry *head = LIB_FTPList(nullptr, h, nullptr);
             bool whole = head != nullptr && std::string(head->name) == "\xd0\x96" &&
                          head->next != nullptr && head->next->nameUnconverted == 1;
             LIB_FTPDeleteFileList(nullptr, &head);
             return whole;
         }});
    all.push_back(
        {"LIB_FTPList",
         [](ScriptedServer &s) {
             transferSteps(s, 'A');
             s.expect("NLST", "150 here\r\n").sendData("a.txt\r\nb.txt\r\n").then("226 done\r\n");
         },
         {},
         [](FTPHandle *h, const std::string &) {
             FTPFileEntry *head = LIB_FTPList(nullptr, h, nullptr);
             // Demands exactly two entries: a missing name and a surplus one both fail.
             bool whole = head != nullptr && head->next != nullptr && head->next->next == nullptr;
             LIB_FTPDeleteFileList(nullptr, &head);
             return whole;
         }});
    all.push_back({"LIB_FTPAccess, LIB_FTPRead and LIB_FTPClose",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'I');
                       s.expect("RETR f", "150 go\r\n").sendData(kContent).then("226 done\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       FTPHandle *data = nullptr;
                       // When the transfer cannot be opened there is no data handle to close, so
                       // the session ends here.
                       if (!LIB_FTPAccess(nullptr, h, &data, "f", FTPACCESS_RETR, 'I', 0)) {
                           return false;
                       }
                       std::string got;
                       char buffer[4096];
                       int32_t n;
                       // The count is kept outside the loop because its last value matters: 0 is
                       // the normal end of the data, a negative value an error. The content is
                       // larger than the buffer, so several reads are needed.
                       while ((n = LIB_FTPRead(nullptr, data, buffer, sizeof buffer)) > 0) {
                           got.append(buffer, (size_t)n);
                       }
                       // LIB_FTPClose stands first so that the data handle is closed even when
                       // reading failed. Its result counts as well, because the transfer's final
                       // reply is still to be judged.
                       return LIB_FTPClose(nullptr, data) == 1 && n == 0 && got == kContent;
                   }});
    all.push_back({"LIB_FTPAccess, LIB_FTPWrite and LIB_FTPClose",
                   [](ScriptedServer &s) {
                       transferSteps(s, 'A');
                       s.expect("STOR f", "150 go\r\n").receiveData().then("226 done\r\n");
                   },
                   {},
                   [](FTPHandle *h, const std::string &) {
                       FTPHandle *data = nullptr;
                       if (!LIB_FTPAccess(nullptr, h, &data, "f", FTPACCESS_STOR, 'A', 0)) {
                           return false;
                       }
                       // The result counts the caller's bytes, 8, although type A sends 10 because
                       // both line feeds become CR LF. It is stored and not returned at once, so
                       // that the handle is closed below in either case.
                       bool written = LIB_FTPWrite(nullptr, data, "one\ntwo\n", 8) == 8;
                       return LIB_FTPClose(nullptr, data) == 1 && written;
                   },
                   {},
                   "one\r\ntwo\r\n"});
    // TLS: the handshake, PBSZ and PROT, and a download over a data connection that resumes
    // the control connection's session; explicit on a connected handle, and implicit.
    static const std::string caFile = skifftest::testCaFile();
    // PBSZ has to come before PROT, and protection of the data connection starts with the PROT P
    // reply. Both TLS sessions share these steps, which follow the handshake on the control
    // connection.
    auto protectedDownload = [](ScriptedServer &s) {
        s.expect("PBSZ 0", "200 ok\r\n");
        s.expect("PROT P", "200 ok\r\n").protectData();
        transferSteps(s, 'I');
        s.expect("RETR f", "150 go\r\n").sendData(kContent).then("226 done\r\n");
    };
    auto download = [](FTPHandle *h, const std::string &folder) {
        std::string local = folder + "/f";
        return LIB_FTPGet(nullptr, h, local.c_str(), "f", 'I', 0) != nullptr &&
               readFile(local) == kContent;
    };
    all.push_back({"LIB_FTPSetTLS, LIB_FTPStartTLS and a protected LIB_FTPGet",
                   [protectedDownload](ScriptedServer &s) {
                       s.useTls(skifftest::testCertificate("server"));
                       // The 234 reply still goes out in plain text; the handshake begins right
                       // after it.
                       s.expect("AUTH TLS", "234 go ahead\r\n").startTls();
                       protectedDownload(s);
                   },
                   {},
                   [download](FTPHandle *h, const std::string &folder) {
                       FTPTLSOptions options = {};
                       // caFile is static, so the lambda can use it without a capture and the
                       // pointer stays valid when the session runs after sessions() has returned.
                       options.caFile = caFile.c_str();
                       // The order matters: the options must be on the handle before the handshake
                       // uses them, and the download comes only once the control connection is
                       // encrypted. A failure at one step skips those after it.
                       return LIB_FTPSetTLS(nullptr, h, &options) == 1 &&
                              LIB_FTPStartTLS(nullptr, h) == 1 && download(h, folder);
                   }});
    all.push_back({"LIB_FTPConnectTLS and a protected LIB_FTPGet",
                   [protectedDownload](ScriptedServer &s) {
                       // With true the server expects TLS from the first byte, which is why this
                       // script has no AUTH line.
                       s.useTls(skifftest::testCertificate("server"), true);
                       protectedDownload(s);
                   },
                   {},
                   download,
                   [](int32_t port, MsgPort *notify) {
                       FTPTLSOptions options = {};
                       options.caFile = caFile.c_str();
                       // The handle comes back with the handshake already done, so the session's
                       // own call is just the download.
                       return LIB_FTPConnectTLS(nullptr, "localhost", port, 5, notify, &options,
                                                nullptr, 0);
                   }});
    return all;
}

// The tally is static because googletest builds a new fixture object for each case; an ordinary
// member would start from zero every time. The total is printed once, after the last case.
class Torture : public testing::TestWithParam<TortureCase> {
  protected:
    static void TearDownTestSuite() { std::cout << "fault torture: " << tally.runs << " runs\n"; }
    static TortureTally tally;
};
TortureTally Torture::tally;

TEST_P(Torture, EveryFaultEndsCleanly) {
    // The tally runs on across cases, so the count for one session is the difference: 120 before
    // and 150 after prints 30.
    size_t before = tally.runs;
    // The sessions are run and judged in here; the test body itself asserts nothing.
    skifftest::torture(GetParam(), tally);
    std::cout << GetParam().name << ": " << tally.runs - before << " runs\n";
}

INSTANTIATE_TEST_SUITE_P(Calls, Torture, testing::ValuesIn(sessions()),
                         [](const testing::TestParamInfo<TortureCase> &info) {
                             std::string name;
                             for (char c : info.param.name) {
                                 // googletest accepts only letters, digits and underscores in a
                                 // case name, and the names must differ after this change too. A
                                 // comma and a space each become an underscore, so "LIB_FTPAccess,
                                 // LIB_FTPRead" turns into "LIB_FTPAccess__LIB_FTPRead". The cast
                                 // is needed because isalnum is undefined for negative values.
                                 name += isalnum((unsigned char)c) ? c : '_';
                             }
                             return name;
                         });

} // namespace
