// Servers that are broken or hostile, one table row each: a session against the scripted server
// that does one thing wrong. Every row checks the call's result and `response`, what the client
// put on the wire, that the session ended within a bound, and that the process holds again what
// it held before (allocations, socket service instances, descriptors).
#include <stdint.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/dos.h"
#include "skiff/host/socket.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"
#include "tests/commands/local_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/scripted_server.h"

using commandstest::LocalFiles;
using controltest::currentResources;
using controltest::expectResourcesBack;
using controltest::Resources;
using controltest::StatusListener;
using skifftest::Active;
using skifftest::inPieces;
using skifftest::Passive;
using skifftest::ScriptedServer;

namespace {

// Every receive of the client gives up after this long; a stalling server costs a row this.
constexpr int32_t kClientTimeoutSeconds = 1;
// The server outlasts the client's time-out before it gives up on its side.
constexpr int kServerStallMs = 1500;
// No row may take longer, stalls included.
constexpr auto kBound = std::chrono::seconds(10);

// What one call gave: its result (a pointer result is 1 when set), the control handle's
// `response`, and what else the row looks at (a listing, a local file, a copied-out buffer).
struct Observed {
    // Wide enough for the 0 or 1 made from a pointer as well as for a 32-bit status such as the -1
    // of a failed size query.
    intptr_t result = 0;
    // Copied out of the handle, so it stays valid after the handle is released; EndsCleanly
    // compares its first 200 bytes.
    std::string response;
    // Compared in full and may hold NUL bytes, which is how the copy-out rows check a whole
    // buffer, terminator included.
    std::string detail;
};

// What a row's call may use. Both members belong to EndsCleanly, so a call must not keep them
// beyond its own run.
struct Context {
    FTPHandle *handle;
    LocalFiles &local;
};

// One table row. The defaults describe a server that greets properly and answers QUIT, so a row
// names just the fields in which it differs. Designated initializers must follow the order of
// declaration here, so moving a field breaks the rows that set it.
struct HostileCase {
    // Need not be unique: the instantiation at the end of the file appends the row's index to it.
    const char *name;
    // The first step; an empty text sends nothing.
    std::string greeting = "220 ready\r\n";
    // The steps after the greeting.
    std::function<void(ScriptedServer &)> script = {};
    // The call under test on the connected handle; none: the row is about the connect itself,
    // whose `response` is the last status text posted.
    std::function<Observed(Context &)> call = {};
    // The script ends with "QUIT" answered; false for one that ends otherwise.
    bool quitStep = true;
    // For a row without a call, `result` is 1 when the connect gave a handle and 0 when it gave
    // none.
    Observed expected = {};
    // Everything the client sent on the control connection.
    std::string wire = {};
};

// Constructing a std::string from a null pointer is undefined, so a null field becomes a visible
// marker that a comparison can show.
std::string text(const char *chars) {
    return chars == nullptr ? "<null>" : chars;
}

// Turns a listing into one line of text per entry, so that a whole list is compared as a single
// string. The fields are name(length)|permissions|size|type|date text|time; kGoodEntry is such a
// line. An empty list gives an empty string.
std::string describeEntries(FTPFileEntry *head) {
    std::string out;
    for (FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
        // The name is cut to 40 bytes but its full length follows in brackets, so a long name
        // stays readable in a failure and a wrong length still shows. The strnlen calls bound the
        // read of `perms` and `dateText` by the field size, so a field without a terminator is not
        // read past its end.
        out += text(entry->name).substr(0, 40) + "(" + std::to_string(text(entry->name).size()) +
               ")|" + std::string(entry->perms, strnlen(entry->perms, sizeof entry->perms)) + "|" +
               std::to_string(entry->size) + "|" + std::to_string(entry->type) + "|" +
               std::string(entry->dateText, strnlen(entry->dateText, sizeof entry->dateText)) +
               "|" + std::to_string(entry->mtime) + "\n";
    }
    return out;
}

// A one-shot call whose result is all there is.
std::function<Observed(Context &)> oneShot(std::function<int32_t(FTPHandle *)> call) {
    // Captures `call` by value, because the returned function runs long after oneShot has
    // returned.
    return [call](Context &c) {
        // The call has to finish before `response` is read, since it is the call that sets it.
        int32_t result = call(c.handle);
        return Observed{result, c.handle->response, ""};
    };
}

std::function<Observed(Context &)> listing(bool names) {
    return [names](Context &c) {
        // Both calls give the head of a linked list that must be handed back to
        // LIB_FTPDeleteFileList.
        FTPFileEntry *head = names ? LIB_FTPList(nullptr, c.handle, nullptr)
                                   : LIB_FTPDir(nullptr, c.handle, 0, nullptr);
        // The entries are turned into text here, before the list is freed on the next line; `seen`
        // then holds no pointer into it. A null head counts as result 0.
        Observed seen{head != nullptr, c.handle->response, describeEntries(head)};
        // Without this the entries would still be allocated when EndsCleanly compares the
        // resources at its end.
        LIB_FTPDeleteFileList(nullptr, &head);
        return seen;
    };
}

// A download of "r.bin" into a local file that held "old"; the detail is what it holds after,
// and the count of bytes the handle reports.
std::function<Observed(Context &)> download() {
    return [](Context &c) {
        // The old content tells a download that never touched the local file ("old|0") from one
        // that replaced it ("new|3") or stopped halfway ("part|4").
        c.local.write("r.bin", "old");
        // Type 'I' is what puts "TYPE I" on the wire ahead of the data connection and RETR.
        char *done = LIB_FTPGet(nullptr, c.handle, c.local.path("r.bin").c_str(), "r.bin", 'I', 0);
        return Observed{done != nullptr, c.handle->response,
                        c.local.read("r.bin").value_or("<none>") + "|" +
                            std::to_string(c.handle->fileBytes)};
    };
}

// An upload of a local file of 100 KiB as "w.bin"; the detail is the count the handle reports.
std::function<Observed(Context &)> upload() {
    return [](Context &c) {
        // 100 << 10 is 102400 bytes. The upload rows fail before any of it is sent, so they expect
        // a count of 0.
        c.local.write("w.bin", std::string(100 << 10, 'u'));
        char *done = LIB_FTPPut(nullptr, c.handle, c.local.path("w.bin").c_str(), "w.bin", 'I', 0);
        return Observed{done != nullptr, c.handle->response, std::to_string(c.handle->fileBytes)};
    };
}

// Wraps a call that copies text into a caller's buffer. The result's detail is the whole buffer,
// so a row checks the copied text, where it ends and that nothing behind it was written.
std::function<Observed(Context &)>
copyOut(std::function<int32_t(FTPHandle *, char *, int32_t)> call, int32_t capacity = 64) {
    return [call, capacity](Context &c) {
        // One byte more than the call is told about, all filled with '#'. With a capacity of 64
        // the buffer has 65 bytes, and the last must still be '#' afterwards.
        std::string buffer(capacity + 1, '#');
        int32_t result = call(c.handle, buffer.data(), capacity);
        // Passes on the full string, not just the part up to the first NUL; padded() builds the
        // matching expectation.
        return Observed{result, c.handle->response, buffer};
    };
}

std::function<Observed(Context &)> size() {
    return [](Context &c) {
        // A start value that no size reply gives: finding -77 afterwards means the call left the
        // output alone, while 0 means it wrote there.
        int64_t value = -77;
        int32_t result = LIB_FTPSize(nullptr, c.handle, "f", &value);
        return Observed{result, c.handle->response, std::to_string(value)};
    };
}

// Scripts the steps that come before a binary transfer: the type change and the passive reply. The
// row adds RETR or STOR itself, or neither when the client is to give up first. `passive` lets a
// row change the reply text, the listening address or whether anything listens.
void passiveRetr(ScriptedServer &server, Passive passive = {}) {
    server.expect("TYPE I", "200 type set\r\n");
    server.expectPassive(std::move(passive));
}

// Builds what copyOut should report: the copied text, its NUL, then untouched '#' bytes.
// padded("") is one NUL and 64 '#'; padded of seven 'U' with capacity 8 is those seven, a NUL and
// one '#'.
std::string padded(const std::string &copied, int32_t capacity = 64) {
    std::string buffer(capacity + 1, '#');
    // Replaces as many bytes as it inserts, so the length stays capacity + 1. That holds while
    // `copied` is no longer than `capacity`.
    buffer.replace(0, copied.size() + 1, copied + '\0');
    return buffer;
}

// The response expected when a passive transfer gets no data connection, whatever the server had
// replied.
const std::string kNoPort = "ACCESS: Cannot open port\n";
// A well-formed line put behind broken ones: its entry in the result proves that the parser went
// on after them.
const std::string kGoodLine = "-rw-r--r-- 1 u g 7 Jan 03 2021 next\r\n";
// What describeEntries makes of kGoodLine. The date text ends in a space, and 1609632000 is
// 2021-01-03 00:00 UTC.
const std::string kGoodEntry = "next(4)|rw-r--r--|7|1|Jan 03 2021 |1609632000\n";

// Builds the table. A row's position becomes part of its test name, so a row inserted in the
// middle renames the tests after it.
std::vector<HostileCase> cases() {
    std::vector<HostileCase> rows;
    // ---- The greeting.
    rows.push_back({.name = "greeting without a line end, then close",
                    .greeting = "220 ready",
                    .script = [](ScriptedServer &s) { s.closeControl(); },
                    .quitStep = false,
                    .expected = {1, "220 ready", ""},
                    .wire = "QUIT\r\n"});
    // A refused connect gives no handle, so LIB_FTPQuit is not called and the wire stays empty.
    rows.push_back({.name = "421 greeting",
                    .greeting = "421 Too many connections\r\n",
                    .quitStep = false,
                    .expected = {0, "421 Too many connections\n", ""},
                    .wire = ""});
    // With an empty greeting the server has no greeting step at all, and the close is the first
    // thing the client sees.
    rows.push_back({.name = "close without a byte",
                    .greeting = "",
                    .script = [](ScriptedServer &s) { s.closeControl(); },
                    .quitStep = false,
                    .expected = {0, FTP_TEXT_REPLY_CLOSED, ""},
                    .wire = ""});
    rows.push_back({.name = "silent for good",
                    .greeting = "",
                    .script =
                        [](ScriptedServer &s) {
                            // The 1500 ms pass the client's limit of one second, so the client
                            // reports a time-out and not the close that comes after it.
                            s.stall(kServerStallMs);
                            s.closeControl();
                        },
                    .quitStep = false,
                    .expected = {0, FTP_TEXT_REPLY_TIMED_OUT, ""},
                    .wire = ""});
    rows.push_back({.name = "greeting trickled in pieces",
                    .greeting = "2",
                    .script =
                        [](ScriptedServer &s) {
                            // Together with the "2" of the greeting this makes "220 ready" and its
                            // line end. CR and LF arrive in different pieces, so the client must
                            // join the reads before it looks for the end of the line.
                            s.send(inPieces({"20 re", "ady\r", "\n"}, 30));
                        },
                    .quitStep = true,
                    .expected = {1, "220 ready\n", ""},
                    .wire = "QUIT\r\n"});
    // A line without a reply code is no welcome: the connect fails, and the text is still posted
    // as the status.
    rows.push_back({.name = "garbage greeting",
                    .greeting = "hello there\r\n",
                    .quitStep = false,
                    .expected = {0, "hello there\n", ""},
                    .wire = ""});
    // ---- Replies to commands.
    rows.push_back({.name = "reply without a line end, then close",
                    .script =
                        [](ScriptedServer &s) {
                            // As with the greeting, a final line ended by the close is taken as
                            // the reply, so the call succeeds and the response lacks its "\n".
                            s.expect("NOOP", "200 fine");
                            s.closeControl();
                        },
                    .call = oneShot([](FTPHandle *h) { return LIB_FTPNoop(nullptr, h); }),
                    .quitStep = false,
                    .expected = {1, "200 fine", ""},
                    .wire = "NOOP\r\nQUIT\r\n"});
    rows.push_back({.name = "multi-line reply cut before its last line",
                    .script =
                        [](ScriptedServer &s) {
                            // A multi-line reply opened by "211-" ends with a line that starts
                            // with "211 ". That line never comes, so here the close is a failure
                            // and the collected lines are not given as the response.
                            s.expect("FEAT", "211-Features\r\n MDTM\r\n SIZE");
                            s.closeControl();
                        },
                    .call = oneShot([](FTPHandle *h) { return LIB_FTPFeat(nullptr, h); }),
                    .quitStep = false,
                    .expected = {0, FTP_TEXT_REPLY_CLOSED, ""},
                    .wire = "FEAT\r\nQUIT\r\n"});
    rows.push_back({.name = "a 10 MiB single line",
                    .script =
                        [](ScriptedServer &s) {
                            // 10 << 20 is 10485760 bytes, ten times the limit of 1048576 named in
                            // the expected response. The client drops the connection itself, so
                            // there is no QUIT on the wire and none is scripted.
                            s.expect("NOOP", "200 " + std::string(10 << 20, 'x') + "\r\n");
                        },
                    .call = oneShot([](FTPHandle *h) { return LIB_FTPNoop(nullptr, h); }),
                    .quitStep = false,
                    .expected = {0, "Reply longer than 1048576 bytes, connection closed\n", ""},
                    .wire = "NOOP\r\n"});
    rows.push_back({.name = "NUL bytes in a reply",
                    .script =
                        [](ScriptedServer &s) {
                            // The length 15 is given because a string made from the bare literal
                            // would stop at the NUL. It counts the 6 bytes of "250 ok", the NUL,
                            // the 6 of "hidden" and CR LF.
                            s.expect("CWD d", std::string("250 ok\0hidden\r\n", 15));
                            s.expect("NOOP", "200 next\r\n");
                        },
                    .call = oneShot([](FTPHandle *h) {
                        // The weights keep the two results apart in one number: 1 is the directory
                        // change alone, 2 the NOOP alone, 3 both. A successful NOOP shows that
                        // nothing behind the NUL was taken for a further reply.
                        return LIB_FTPChdir(nullptr, h, "d") + 2 * LIB_FTPNoop(nullptr, h);
                    }),
                    .expected = {3, "200 next\n", ""},
                    .wire = "CWD d\r\nNOOP\r\nQUIT\r\n"});
    rows.push_back({.name = "NUL byte in the reply code",
                    .script =
                        [](ScriptedServer &s) {
                            // Eight bytes: '2', two NULs, " ok" and CR LF. The expected 3 means
                            // that the deletion counts as done although just the first byte of the
                            // code is a digit.
                            s.expect("DELE f", std::string("2\0\0 ok\r\n", 8));
                            s.expect("NOOP", "200 next\r\n");
                        },
                    .call = oneShot([](FTPHandle *h) {
                        return LIB_FTPDeleteFile(nullptr, h, "f") + 2 * LIB_FTPNoop(nullptr, h);
                    }),
                    .expected = {3, "200 next\n", ""},
                    .wire = "DELE f\r\nNOOP\r\nQUIT\r\n"});
    rows.push_back({.name = "garbage reply codes",
                    .script =
                        [](ScriptedServer &s) {
                            // Letters, a minus sign and an empty line each stand where a code
                            // belongs. None may count as success, so the sum is 0, yet the session
                            // goes on and QUIT is answered. The "\n" left as the response comes
                            // from the empty line.
                            s.expect("DELE a", "abc what\r\n");
                            s.expect("DELE b", "-200 no\r\n");
                            s.expect("DELE c", "\r\n");
                        },
                    .call = oneShot([](FTPHandle *h) {
                        return LIB_FTPDeleteFile(nullptr, h, "a") +
                               LIB_FTPDeleteFile(nullptr, h, "b") +
                               LIB_FTPDeleteFile(nullptr, h, "c");
                    }),
                    .expected = {0, "\n", ""},
                    .wire = "DELE a\r\nDELE b\r\nDELE c\r\nQUIT\r\n"});
    rows.push_back({.name = "stall after a command",
                    .script =
                        [](ScriptedServer &s) {
                            // Takes the command and sends nothing back, so the client waits until
                            // its own time-out. QUIT is still on the wire afterwards, because
                            // releasing the handle sends it.
                            s.expect("NOOP", "");
                            s.stall(kServerStallMs);
                            s.closeControl();
                        },
                    .call = oneShot([](FTPHandle *h) { return LIB_FTPNoop(nullptr, h); }),
                    .quitStep = false,
                    .expected = {0, FTP_TEXT_REPLY_TIMED_OUT, ""},
                    .wire = "NOOP\r\nQUIT\r\n"});
    rows.push_back({.name = "421 in reply to a command, then close",
                    .script =
                        [](ScriptedServer &s) {
                            // The 421 does not stop the client from sending: NOOP still goes out
                            // and then finds the connection closed. That is why the final response
                            // is the text for a closed connection and not the 421.
                            s.expect("MKD d", "421 Timeout\r\n");
                            s.closeControl();
                        },
                    .call = oneShot([](FTPHandle *h) {
                        return LIB_FTPMakeDir(nullptr, h, "d") + LIB_FTPNoop(nullptr, h);
                    }),
                    .quitStep = false,
                    .expected = {0, FTP_TEXT_REPLY_CLOSED, ""},
                    .wire = "MKD d\r\nNOOP\r\nQUIT\r\n"});
    // ---- Broken copy-outs.
    rows.push_back({.name = "PWD without quotes",
                    .script = [](ScriptedServer &s) { s.expect("PWD", "257 /home/anna\r\n"); },
                    .call = copyOut([](FTPHandle *h, char *b, int32_t n) {
                        // Without quotes there is no path to copy. The call fails and leaves the
                        // buffer alone, so all 65 '#' are expected back.
                        return LIB_FTPGetPath(nullptr, h, b, n);
                    }),
                    .expected = {0, "257 /home/anna\n", std::string(65, '#')},
                    .wire = "PWD\r\nQUIT\r\n"});
    rows.push_back({.name = "PWD longer than the buffer",
                    .script =
                        [](ScriptedServer &s) {
                            // The path is cut to fit: '/', 62 'p' and the NUL fill the 64 bytes,
                            // and the call still succeeds. The response keeps the uncut reply, of
                            // which the test compares the first 200 bytes.
                            s.expect("PWD", "257 \"/" + std::string(5000, 'p') + "\"\r\n");
                        },
                    .call = copyOut([](FTPHandle *h, char *b, int32_t n) {
                        return LIB_FTPGetPath(nullptr, h, b, n);
                    }),
                    .expected = {1, "257 \"/" + std::string(5000, 'p') + "\"\n",
                                 padded("/" + std::string(62, 'p'))},
                    .wire = "PWD\r\nQUIT\r\n"});
    // Empty quotes are a valid, empty path: the call succeeds and writes just the terminator.
    rows.push_back({.name = "PWD empty quotes",
                    .script = [](ScriptedServer &s) { s.expect("PWD", "257 \"\" is it\r\n"); },
                    .call = copyOut([](FTPHandle *h, char *b, int32_t n) {
                        return LIB_FTPGetPath(nullptr, h, b, n);
                    }),
                    .expected = {1, "257 \"\" is it\n", padded("")},
                    .wire = "PWD\r\nQUIT\r\n"});
    // A bare code is a success with an empty system name, not a failure.
    rows.push_back({.name = "SYST with nothing after the code",
                    .script = [](ScriptedServer &s) { s.expect("SYST", "215\r\n"); },
                    .call = copyOut([](FTPHandle *h, char *b, int32_t n) {
                        return LIB_FTPSysType(nullptr, h, b, n);
                    }),
                    .expected = {1, "215\n", padded("")},
                    .wire = "SYST\r\nQUIT\r\n"});
    // With a capacity of 8 the word is cut to seven 'U' and a NUL, and the ninth byte stays '#'.
    rows.push_back(
        {.name = "SYST word longer than the buffer",
         .script =
             [](ScriptedServer &s) { s.expect("SYST", "215 " + std::string(20000, 'U') + "\r\n"); },
         .call = copyOut(
             [](FTPHandle *h, char *b, int32_t n) { return LIB_FTPSysType(nullptr, h, b, n); }, 8),
         .expected = {1, "215 " + std::string(20000, 'U') + "\n", padded(std::string(7, 'U'), 8)},
         .wire = "SYST\r\nQUIT\r\n"});
    rows.push_back({.name = "MDTM reply of garbage",
                    .script =
                        [](ScriptedServer &s) {
                            // The literal is split because a hex escape takes in every hex digit
                            // that follows, so the nines would become part of \xff. The text is
                            // copied without a check that it is a date: 3 odd bytes and five nines
                            // fill the 8 bytes, with no terminator, and the '#' behind them stays.
                            s.expect("MDTM f", "213 \x01\x02\xff"
                                               "99999999\r\n");
                        },
                    .call = copyOut([](FTPHandle *h, char *b,
                                       int32_t n) { return LIB_FTPModDate(nullptr, h, "f", b, n); },
                                    8),
                    .expected = {1,
                                 "213 \x01\x02\xff"
                                 "99999999\n",
                                 "\x01\x02\xff"
                                 "99999#"},
                    .wire = "MDTM f\r\nQUIT\r\n"});
    rows.push_back({.name = "SIZE without a number",
                    .script =
                        [](ScriptedServer &s) {
                            s.expect("TYPE I", "200 ok\r\n");
                            // The reply is positive but holds no number: the call gives -1 and
                            // leaves the output at -77.
                            s.expect("SIZE f", "213\r\n");
                        },
                    .call = size(),
                    .expected = {-1, "213\n", "-77"},
                    .wire = "TYPE I\r\nSIZE f\r\nQUIT\r\n"});
    rows.push_back({.name = "SIZE refused",
                    .script =
                        [](ScriptedServer &s) {
                            s.expect("TYPE I", "200 ok\r\n");
                            // A refusal also gives -1, but here the output is set to 0, unlike
                            // after a reply without a number.
                            s.expect("SIZE f", "550 no\r\n");
                        },
                    .call = size(),
                    .expected = {-1, "550 no\n", "0"},
                    .wire = "TYPE I\r\nSIZE f\r\nQUIT\r\n"});
    // ---- Passive mode.
    const char *malformed[] = {
        "227 Entering Passive Mode\r\n",
        "227 Entering Passive Mode (127,0,0,1,4)\r\n",
        "227 Entering Passive Mode (127,0,0,1,256,1)\r\n",
        "227 Entering Passive Mode (127,0,0,1,-1,1)\r\n",
        "227 Entering Passive Mode (127,0,0,1,99999999999999999999,1)\r\n",
        "227 Entering Passive Mode (a,b,c,d,e,f)\r\n",
        "227 Entering Passive Mode (127,0,0,1,4,1\r\n",
        "227 (\r\n",
        "227\r\n",
    };
    // One row per reply. Among them are too few numbers, a number above 255, a negative one, one
    // too large for an integer type, letters and a missing bracket. In each case the client must
    // give up before RETR and leave the local file as it was.
    for (const char *reply : malformed) {
        // The script keeps a copy of the pointer `reply`, which stays valid after this function
        // returns because it points to a string literal.
        rows.push_back({.name = "malformed PASV",
                        .script = [reply](ScriptedServer &s) { passiveRetr(s, {.reply = reply}); },
                        .call = download(),
                        .expected = {0, kNoPort, "old|0"},
                        .wire = "TYPE I\r\nPASV\r\nQUIT\r\n"});
    }
    rows.push_back({.name = "PASV refused",
                    .script =
                        [](ScriptedServer &s) {
                            // After the refusal the client does not switch to active mode: there
                            // is no PORT on the wire, and the transfer fails.
                            s.expect("TYPE I", "200 ok\r\n");
                            s.expect("PASV", "502 no passive\r\n");
                        },
                    .call = download(),
                    .expected = {0, kNoPort, "old|0"},
                    .wire = "TYPE I\r\nPASV\r\nQUIT\r\n"});
    // The reply itself is well formed, but connecting to the port fails. RETR is absent from the
    // wire because the client opens the data connection before it sends the transfer command.
    rows.push_back({.name = "PASV port nobody listens on",
                    .script = [](ScriptedServer &s) { passiveRetr(s, {.listen = false}); },
                    .call = download(),
                    .expected = {0, kNoPort, "old|0"},
                    .wire = "TYPE I\r\nPASV\r\nQUIT\r\n"});
    rows.push_back(
        {.name = "PASV naming another loopback host",
         .script =
             [](ScriptedServer &s) {
                 // The server puts its real port in place of {p1},{p2}, while the address names
                 // another host. The download still works, so the client takes the port from the
                 // reply and connects to the host it already talks to.
                 passiveRetr(s, {.reply = "227 Entering Passive Mode (127,0,0,2,{p1},{p2})\r\n"});
                 s.expect("RETR r.bin", "150 go\r\n").sendData("new").then("226 done\r\n");
             },
         .call = download(),
         .expected = {1, "226 done\n", "new|3"},
         .wire = "TYPE I\r\nPASV\r\nRETR r.bin\r\nQUIT\r\n"});
    rows.push_back(
        {.name = "PASV listener on another loopback host",
         .script = [](ScriptedServer &s) { passiveRetr(s, {.listenAddress = "127.0.0.2"}); },
         .call = download(),
         .expected = {0, kNoPort, "old|0"},
         .wire = "TYPE I\r\nPASV\r\nQUIT\r\n"});
    // ---- Active mode.
    rows.push_back(
        {.name = "foreign active-mode connector",
         .script =
             [](ScriptedServer &s) {
                 s.expect("TYPE I", "200 ok\r\n");
                 // The data connection comes from another address than the server's. The client
                 // must not read from it, so "evil" stays out of the local file and the result is
                 // 0 even though the server ends with 226.
                 s.expectActive({.connectFrom = "127.0.0.2"});
                 s.expect("RETR r.bin", "150 go\r\n").sendData("evil").then("226 done\r\n");
             },
         .call =
             [](Context &c) {
                 // The mode has to be set before the transfer starts; on the wire PORT then takes
                 // the place of PASV.
                 LIB_FTPOptions(nullptr, c.handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE);
                 return download()(c);
             },
         .expected = {0, "226 done\n", "old|0"},
         .wire = "TYPE I\r\nPORT\r\nRETR r.bin\r\nQUIT\r\n"});
    rows.push_back(
        {.name = "active server answers instead of connecting",
         .script =
             [](ScriptedServer &s) {
                 s.expect("TYPE I", "200 ok\r\n");
                 s.expectActive();
                 // Nobody connects to the client's port. The final reply on the control connection
                 // has to end the wait, so the 425 is expected as the response and not a time-out
                 // text.
                 s.expect("RETR r.bin", "150 go\r\n").then("425 Cannot open data connection\r\n");
             },
         .call =
             [](Context &c) {
                 LIB_FTPOptions(nullptr, c.handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE);
                 return download()(c);
             },
         .expected = {0, "425 Cannot open data connection\n", "old|0"},
         .wire = "TYPE I\r\nPORT\r\nRETR r.bin\r\nQUIT\r\n"});
    // ---- Transfers.
    rows.push_back({.name = "data closes early, then 426",
                    .script =
                        [](ScriptedServer &s) {
                            passiveRetr(s);
                            // The data ends with an orderly close after 4 of the announced 1000
                            // bytes. The call still reports success and keeps "half"; that the
                            // transfer was cut can be seen from the 426 in the response.
                            s.expect("RETR r.bin", "150 go (1000 bytes)\r\n")
                                .sendData("half")
                                .then("426 cut\r\n");
                        },
                    .call = download(),
                    .expected = {1, "426 cut\n", "half|4"},
                    .wire = "TYPE I\r\nPASV\r\nRETR r.bin\r\nQUIT\r\n"});
    rows.push_back(
        {.name = "1xx then nothing",
         .script =
             [](ScriptedServer &s) {
                 passiveRetr(s);
                 // The data connection stays open without a byte for longer than the client waits.
                 // The local file still holds "old", so it is not emptied before data arrives.
                 s.expect("RETR r.bin", "150 go\r\n").sendData("").stallData(kServerStallMs);
                 s.closeControl();
             },
         .call = download(),
         .quitStep = false,
         .expected = {0, "Data connection failed: timed out\n", "old|0"},
         .wire = "TYPE I\r\nPASV\r\nRETR r.bin\r\nQUIT\r\n"});
    rows.push_back({.name = "data connection reset",
                    .script =
                        [](ScriptedServer &s) {
                            passiveRetr(s);
                            // The pause lets the client read "part" first, since a reset can
                            // discard bytes that were received but not yet read. The reset makes
                            // the call fail in spite of the 226, and the 4 bytes stay in the local
                            // file.
                            s.expect("RETR r.bin", "150 go\r\n")
                                .sendData("part")
                                .stallData(200)
                                .resetData()
                                .then("226 done\r\n");
                        },
                    .call = download(),
                    .expected = {0, "Data connection failed: Connection reset by peer\n", "part|4"},
                    .wire = "TYPE I\r\nPASV\r\nRETR r.bin\r\nQUIT\r\n"});
    rows.push_back({.name = "control closed after the data, no completion reply",
                    .script =
                        [](ScriptedServer &s) {
                            passiveRetr(s);
                            // The data arrived and closed in order, so the download counts as
                            // done; the missing completion reply shows in the response alone.
                            s.expect("RETR r.bin", "150 go\r\n").sendData("whole");
                            s.closeControl();
                        },
                    .call = download(),
                    .quitStep = false,
                    .expected = {1, "Connection closed before the reply\n", "whole|5"},
                    .wire = "TYPE I\r\nPASV\r\nRETR r.bin\r\nQUIT\r\n"});
    rows.push_back({.name = "upload refused",
                    .script =
                        [](ScriptedServer &s) {
                            passiveRetr(s);
                            // The refusal comes after the data connection was opened, so the
                            // client has to close it again without sending; the resource check
                            // would notice a socket left behind.
                            s.expect("STOR w.bin", "553 Not allowed\r\n");
                        },
                    .call = upload(),
                    .expected = {0, "553 Not allowed\n", "0"},
                    .wire = "TYPE I\r\nPASV\r\nSTOR w.bin\r\nQUIT\r\n"});
    rows.push_back({.name = "upload whose data connection is never taken",
                    .script = [](ScriptedServer &s) { passiveRetr(s, {.listen = false}); },
                    .call = upload(),
                    .expected = {0, kNoPort, "0"},
                    .wire = "TYPE I\r\nPASV\r\nQUIT\r\n"});
    rows.push_back(
        {.name = "more data than SIZE said",
         .script =
             [](ScriptedServer &s) {
                 s.expect("TYPE I", "200 ok\r\n");
                 s.expect("SIZE r.bin", "213 3\r\n");
                 passiveRetr(s);
                 // Ten bytes follow an announced size of 3. All ten are kept, because the earlier
                 // SIZE reply sets no limit for the download.
                 s.expect("RETR r.bin", "150 go\r\n").sendData("0123456789").then("226 done\r\n");
             },
         .call =
             [](Context &c) {
                 int64_t announced = 0;
                 // Asks for the size first, in the same session. This call and the download each
                 // send their own TYPE I, hence the two on the wire.
                 LIB_FTPSize(nullptr, c.handle, "r.bin", &announced);
                 Observed seen = download()(c);
                 // Appends the announced size, so the detail reads content|bytes received|bytes
                 // announced: "0123456789|10|3".
                 seen.detail += "|" + std::to_string(announced);
                 return seen;
             },
         .expected = {1, "226 done\n", "0123456789|10|3"},
         .wire = "TYPE I\r\nSIZE r.bin\r\nTYPE I\r\nPASV\r\nRETR r.bin\r\nQUIT\r\n"});
    // ---- Listings.
    auto listed = [](std::string lines) {
        // Keeps its own copy of the lines, because the script runs in the test, long after this
        // helper's argument is gone.
        return [lines](ScriptedServer &s) {
            // Listings are fetched as text, type A, so these steps cannot use passiveRetr, which
            // expects type I.
            s.expect("TYPE A", "200 ok\r\n");
            s.expectPassive();
            s.expect("LIST", "150 here\r\n").sendData(lines).then("226 done\r\n");
        };
    };
    // A line with a name of 12000 bytes is dropped whole, not cut, and the entry behind it is
    // still found.
    rows.push_back(
        {.name = "listing with a huge name",
         .script = listed("-rw-r--r-- 1 u g 5 Jan 02 2020 " + std::string(12000, 'n') + "\r\n" +
                          kGoodLine),
         .call = listing(false),
         .expected = {1, "226 done\n", "next(4)|rw-r--r--|7|1|Jan 03 2021 |1609632000\n"},
         .wire = "TYPE A\r\nPASV\r\nLIST\r\nQUIT\r\n"});
    // Control and high bytes in a name are kept as they came: the 10 counts 'a', five odd bytes,
    // "[2J" and 'b'. The line of two \xfe bytes is no entry and is skipped.
    rows.push_back({.name = "listing with binary bytes",
                    .script = listed(
                        "-rw-r--r-- 1 u g 5 Jan 02 2020 a\x01\xff\x7f\x9b\x1b[2Jb\r\n\xfe\xfe\r\n" +
                        kGoodLine),
                    .call = listing(false),
                    .expected = {1, "226 done\n",
                                 "a\x01\xff\x7f\x9b\x1b[2Jb(10)|rw-r--r--|5|1|Jan 02 2020 "
                                 "|1577923200\nnext(4)|rw-r--r--|7|1|Jan 03 2021 |1609632000\n"},
                    .wire = "TYPE A\r\nPASV\r\nLIST\r\nQUIT\r\n"});
    // The length 38 carries the NUL into the string: 31 bytes up to the name, then "ab", the NUL,
    // "cd" and CR LF. The name ends at the NUL, hence "ab(2)".
    rows.push_back(
        {.name = "listing line with a NUL byte",
         .script = listed(std::string("-rw-r--r-- 1 u g 5 Jan 02 2020 ab\0cd\r\n", 38) + kGoodLine),
         .call = listing(false),
         .expected = {1, "226 done\n",
                      "ab(2)|rw-r--r--|5|1|Jan 02 2020 |1577923200\n" + kGoodEntry},
         .wire = "TYPE A\r\nPASV\r\nLIST\r\nQUIT\r\n"});
    // Without a date the parser cannot tell where the name starts, so both lines are left out and
    // no guessed entry appears.
    rows.push_back(
        {.name = "listing lines without dates",
         .script = listed("-rw-r--r-- 1 u g 5 a.txt\r\ndrwxr-xr-x 2 u g 4096 sub\r\n" + kGoodLine),
         .call = listing(false),
         .expected = {1, "226 done\n", "next(4)|rw-r--r--|7|1|Jan 03 2021 |1609632000\n"},
         .wire = "TYPE A\r\nPASV\r\nLIST\r\nQUIT\r\n"});
    // A year of one or five digits is no year a listing gives: such a line is not understood,
    // and the lines after it still are.
    rows.push_back(
        {.name = "listing years 0 and 99999",
         .script = listed("-rw-r--r-- 1 u g 5 Jan 02 0 zero\r\n-rw-r--r-- 1 u g 5 Jan 02 99999 "
                          "far\r\n" +
                          kGoodLine),
         .call = listing(false),
         .expected = {1, "226 done\n", kGoodEntry},
         .wire = "TYPE A\r\nPASV\r\nLIST\r\nQUIT\r\n"});
    return rows;
}

// GoogleTest finds this overload through the argument's type. Without it a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const HostileCase &row, std::ostream *out) {
    *out << row.name;
}

// The time-out and the clock are set once for the whole suite and not per row, since both are
// process-wide settings and the rows share the same values.
class Hostile : public testing::TestWithParam<HostileCase> {
  protected:
    static void SetUpTestSuite() {
        // Has to come before the first connect, so that the stalling rows end after one second and
        // not after the default time-out.
        SocketSetDefaultTimeout(kClientTimeoutSeconds);
        // Listing dates without a year are read against the clock: 2024-06-15 12:00 UTC.
        HostSetClock(1718452800);
    }
    // Puts both settings back, so that other suites in the same process do not run with the short
    // time-out or the fixed clock.
    static void TearDownTestSuite() {
        SocketSetDefaultTimeout(SKIFF_SOCKET_DEFAULT_TIMEOUT);
        HostClearClock();
    }
};

// Plays one row. The server gets its complete script before it starts, then the client connects,
// makes the call and quits. The checks follow in two groups: those on the result while the server
// exists, and those on wire, time and resources after it is gone.
TEST_P(Hostile, EndsCleanly) {
    const HostileCase &row = GetParam();
    LocalFiles local;
    StatusListener listener;
    // Taken after `local` and `listener` exist, since both outlive the second count; what they
    // hold is then on both sides of the comparison.
    Resources before = currentResources();
    auto started = std::chrono::steady_clock::now();
    // Declared outside the block because the server it is copied from is destroyed at the block's
    // end.
    std::string wire = {};
    {
        // Lives in an inner block so that its sockets are gone before the resources are counted
        // again.
        ScriptedServer server;
        server.setTimeout(3000);
        if (!row.greeting.empty()) {
            server.greet(row.greeting);
        }
        if (row.script) {
            row.script(server);
        }
        if (row.quitStep) {
            server.expect("QUIT", "221 bye\r\n");
        }
        // Comes after the last scripted step, so the client cannot meet a half-built script.
        server.start();
        // The listener's port is where the client posts its status texts, the one source for the
        // text of a failed connect.
        FTPHandle *handle = LIB_FTPConnect(nullptr, "127.0.0.1", server.port(), 1, listener.port());
        Observed seen;
        // A failed connect leaves no handle to read a response from, so the last posted text
        // stands in for it, or an empty string if nothing was posted. If a row without a call does
        // connect, the response is the handle's.
        if (!row.call) {
            std::vector<std::string> posts = listener.texts();
            seen = {handle != nullptr,
                    handle != nullptr ? handle->response
                    : posts.empty()   ? ""
                                      : posts.back(),
                    ""};
        } else {
            // A row with a call needs a connection. ASSERT leaves the test here, before the call
            // could be given a null handle.
            ASSERT_NE(handle, nullptr);
            Context context{handle, local};
            seen = row.call(context);
        }
        // Sends the QUIT that most rows expect on the wire and releases the handle. It must come
        // before server.wait(), because the script may still be waiting for that command. `seen`
        // holds copies, so it can be checked afterwards.
        if (handle != nullptr) {
            LIB_FTPQuit(nullptr, handle);
        }
        // Lets the script run to its end first, so that the record of received commands is
        // complete when it is read.
        server.wait();
        wire = server.controlReceived();
        EXPECT_EQ(seen.result, row.expected.result);
        // Both sides are cut to 200 bytes, so a reply of 20000 bytes does not flood a failure
        // message. Escaping makes NUL and control bytes visible there.
        EXPECT_EQ(skifftest::escapeBytes(seen.response.substr(0, 200)),
                  skifftest::escapeBytes(row.expected.response.substr(0, 200)));
        // Not cut, since the last byte of a copied-out buffer is the one that shows a write past
        // the end.
        EXPECT_EQ(skifftest::escapeBytes(seen.detail), skifftest::escapeBytes(row.expected.detail));
    }
    // The port of an active-mode listener is the system's choice.
    wire = std::regex_replace(wire, std::regex("PORT 127,0,0,1,[0-9]+,[0-9]+"), "PORT");
    // The received text is cut to 300 bytes but the expected text is not, so a row's `wire` must
    // stay within that length.
    EXPECT_EQ(skifftest::escapeBytes(wire.substr(0, 300)), skifftest::escapeBytes(row.wire));
    // Covers the connect, the call, the stalls and the server's shutdown.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
    // Must stay last: the handle, the listing and the server have to be released before the count
    // can match `before`.
    expectResourcesBack(before);
}

// Runs EndsCleanly once per row. GoogleTest accepts only letters, digits and underscores in a test
// name and wants each name once, so the function below rewrites the row's text and adds its index.
INSTANTIATE_TEST_SUITE_P(Servers, Hostile, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<HostileCase> &info) {
                             std::string name;
                             for (char c : std::string(info.param.name)) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 name += isalnum((unsigned char)c) ? c : '_';
                             }
                             // The second row, "421 greeting", becomes "421_greeting_1". The index
                             // also separates the rows that are all called "malformed PASV".
                             return name + "_" + std::to_string(info.index);
                         });

} // namespace
