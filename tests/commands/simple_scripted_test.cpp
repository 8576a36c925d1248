// The one-shot commands against the scripted server: the line each member sends and the digit
// it accepts, the argument limits, the copy-outs of SYST, PWD, SIZE and MDTM, the two steps of a
// rename, and members that must send nothing.
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/control/session.h"

using controltest::Session;

using controltest::Failure;
using controltest::lastFailure;

namespace {

using Member = std::function<int32_t(FTPHandle *)>;

// The final line of a reply as it stands in `response`.
std::string finalLine(const std::string &reply) {
    // The search starts at the CR of the last line end, so it skips the final LF and finds the one
    // before the last line. `reply` must end in CRLF. For "211-Features:\r\n MDTM\r\n SIZE\r\n211
    // End\r\n" the result is "211 End\n".
    size_t start = reply.rfind('\n', reply.size() - 2);
    std::string line = reply.substr(start == std::string::npos ? 0 : start + 1);
    // Two characters, the CRLF, give way to the single LF with which `response` ends a line.
    return line.substr(0, line.size() - 2) + "\n";
}

} // namespace

// Every case makes its call twice with the same arguments. The server accepts the first and
// refuses the second, so the reply alone decides between 1 and 0.
TEST(OneShot, EachMemberSendsItsLineAndAcceptsOnlyItsDigit) {
    struct Case {
        const char *name;
        Member call;
        std::string line;
        std::string accepted;
        std::string refused;
    };
    // The syst, pwd and mdtm calls capture this buffer by reference, so it must live as long as
    // `cases`. Its contents are not checked here; CopyOuts does that.
    char text[64];
    // The refusals are not all 5xx: cwd gets a 350, noop a 421 and dele a 450. A member that
    // merely looked for a leading 5 would take these for success.
    const std::vector<Case> cases = {
        {"site", [](FTPHandle *h) { return LIB_FTPSite(nullptr, h, "CHMOD 644 a b"); },
         "SITE CHMOD 644 a b", "200 done\r\n", "500 unknown\r\n"},
        {"help", [](FTPHandle *h) { return LIB_FTPHelp(nullptr, h); }, "HELP",
         "214-The following commands\r\n USER PASS\r\n214 Help OK.\r\n", "502 no help\r\n"},
        {"syst", [&](FTPHandle *h) { return LIB_FTPSysType(nullptr, h, text, sizeof text); },
         "SYST", "215 UNIX Type: L8\r\n", "502 not here\r\n"},
        {"mkd", [](FTPHandle *h) { return LIB_FTPMakeDir(nullptr, h, "new dir"); }, "MKD new dir",
         "257 \"/new dir\" created\r\n", "550 exists\r\n"},
        {"cwd", [](FTPHandle *h) { return LIB_FTPChdir(nullptr, h, "/pub"); }, "CWD /pub",
         "250 ok\r\n", "350 not a completion\r\n"},
        {"cdup", [](FTPHandle *h) { return LIB_FTPCDUp(nullptr, h); }, "CDUP", "250 up\r\n",
         "550 at the top\r\n"},
        {"rmd", [](FTPHandle *h) { return LIB_FTPDeleteDir(nullptr, h, "old"); }, "RMD old",
         "250 removed\r\n", "550 not empty\r\n"},
        {"pwd", [&](FTPHandle *h) { return LIB_FTPGetPath(nullptr, h, text, sizeof text); }, "PWD",
         "257 \"/home\" is current\r\n", "550 none\r\n"},
        {"mdtm",
         [&](FTPHandle *h) { return LIB_FTPModDate(nullptr, h, "a.txt", text, sizeof text); },
         "MDTM a.txt", "213 20240131120000\r\n", "550 no file\r\n"},
        {"noop", [](FTPHandle *h) { return LIB_FTPNoop(nullptr, h); }, "NOOP", "200 zzz\r\n",
         "421 closing\r\n"},
        {"dele", [](FTPHandle *h) { return LIB_FTPDeleteFile(nullptr, h, "a.txt"); }, "DELE a.txt",
         "250 deleted\r\n", "450 busy\r\n"},
        {"feat", [](FTPHandle *h) { return LIB_FTPFeat(nullptr, h); }, "FEAT",
         "211-Features:\r\n MDTM\r\n SIZE\r\n211 End\r\n", "502 none\r\n"},
    };
    Session session;
    // The script is queued in the order in which the second loop makes its calls, accepted before
    // refused for each case.
    for (const Case &c : cases) {
        session.server().expect(c.line, c.accepted);
        session.server().expect(c.line, c.refused);
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(session.handle), 1);
        EXPECT_EQ(session.handle->response, finalLine(c.accepted));
        // From the second case on, this also shows that a success clears the failure left by the
        // refusal before it.
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_NONE);
        EXPECT_EQ(c.call(session.handle), 0);
        EXPECT_EQ(session.handle->response, finalLine(c.refused));
        // The server's code is kept as it came, even one that is no error by itself: cwd's refusal
        // must read as a server failure with code 350.
        EXPECT_EQ(lastFailure(session.handle),
                  (Failure{FTPFAIL_SERVER, std::stoi(c.refused.substr(0, 3))}));
    }
    session.finish();
}

// The longest argument each member sends is what keeps its command within the exchange's 16281
// characters; one more is refused (by the member's own check or by the exchange) without a byte
// on the wire, a status post or a change of `response`.
TEST(OneShot, ArgumentLimits) {
    // `prefix` is the command word with its blank. Its length decides how much of the 16281
    // characters is left for the argument.
    struct Case {
        const char *name;
        std::function<int32_t(FTPHandle *, const char *)> call;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"site", [](FTPHandle *h, const char *a) { return LIB_FTPSite(nullptr, h, a); }, "SITE "},
        {"mkd", [](FTPHandle *h, const char *a) { return LIB_FTPMakeDir(nullptr, h, a); }, "MKD "},
        {"cwd", [](FTPHandle *h, const char *a) { return LIB_FTPChdir(nullptr, h, a); }, "CWD "},
        {"rmd", [](FTPHandle *h, const char *a) { return LIB_FTPDeleteDir(nullptr, h, a); },
         "RMD "},
        {"mdtm",
         [](FTPHandle *h, const char *a) {
             // Small on purpose: the case is about the length of the path, and the copied date is
             // not looked at.
             char out[4];
             return LIB_FTPModDate(nullptr, h, a, out, sizeof out);
         },
         "MDTM "},
        {"dele", [](FTPHandle *h, const char *a) { return LIB_FTPDeleteFile(nullptr, h, a); },
         "DELE "},
    };
    Session session;
    std::string expected;
    for (const Case &c : cases) {
        // For "SITE " that leaves 16276 characters and for "MKD " 16277. The limit excludes the
        // CRLF, which is added to `expected` separately.
        std::string line = c.prefix + std::string(16281 - c.prefix.size(), 'a');
        session.server().expect(line, "250 long\r\n");
        expected += line + "\r\n";
    }
    // Follows the last long command in the script, so a refused argument that did reach the server
    // would arrive where another line is expected.
    session.server().expect("NOOP", "200 nothing came before\r\n");
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string longest(16281 - c.prefix.size(), 'a');
        EXPECT_EQ(c.call(session.handle, longest.c_str()), 1);
        // Taken after the accepted call, whose own posts are thus included. The two refused calls
        // must leave the number unchanged.
        size_t posts = session.listener.texts().size();
        // MKD: 16278 characters; SITE: 16277, which passes the member's own check (16277 + 7
        // is not above 16284) and is still one too many for the exchange.
        const std::string oneMore(longest.size() + 1, 'b');
        // Longer than the 16281 limit even before the command word is added.
        const std::string farTooLong(16284, 'c');
        EXPECT_EQ(c.call(session.handle, oneMore.c_str()), 0);
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_USAGE);
        EXPECT_EQ(c.call(session.handle, farTooLong.c_str()), 0);
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_USAGE);
        // Still the reply to the accepted call, as a refusal on the client side brings no new one.
        EXPECT_STREQ(session.handle->response, "250 long\n");
        EXPECT_EQ(session.listener.texts().size(), posts);
    }
    EXPECT_EQ(LIB_FTPNoop(nullptr, session.handle), 1);
    session.finish();
    // Compares the whole control stream byte for byte: the six long lines, the NOOP and the QUIT
    // at the end.
    EXPECT_EQ(session.controlReceived(), expected + "NOOP\r\nQUIT\r\n");
}

// SIZE checks its path before TYPE; a path that passes that check but not the exchange's
// limit has TYPE sent and SIZE refused, which reads as a failed SIZE. RNFR and RNTO are
// both checked before either is sent.
TEST(OneShot, ArgumentLimitsOfTheTwoStepMembers) {
    // "SIZE " and "RNFR " are five characters each, so 16276 fills the 16281 exactly. 16277 is one
    // too many for the exchange yet passes the member's check, and 16278 fails that check too.
    const std::string sent(16276, 's');
    const std::string passesOwnCheck(16277, 'p');
    const std::string failsOwnCheck(16278, 'f');
    Session session;
    session.server().expect("TYPE I", "200 binary\r\n");
    session.server().expect("SIZE " + sent, "213 12\r\n");
    // Belongs to the SIZE call with `passesOwnCheck`. No SIZE line follows it in the script,
    // because the exchange refuses that command.
    session.server().expect("TYPE I", "200 binary\r\n");
    session.server().expect("RNFR " + sent, "350 ready\r\n");
    session.server().expect("RNTO " + sent, "250 renamed\r\n");
    // Sent by the last rename below, whose RNTO is too long for the exchange. The three renames
    // before it are refused without sending a line, so they have no entry here.
    session.server().expect("RNFR a", "350 ready\r\n");
    ASSERT_NE(session.connect(), nullptr);
    int64_t size = 99;
    EXPECT_EQ(LIB_FTPSize(nullptr, session.handle, sent.c_str(), &size), 1);
    EXPECT_EQ(size, 12);
    // Set again so that the two refusals can be told apart: the first returns 0 and leaves 99, the
    // second returns -1 and stores 0.
    size = 99;
    EXPECT_EQ(LIB_FTPSize(nullptr, session.handle, failsOwnCheck.c_str(), &size), 0);
    EXPECT_EQ(size, 99);
    EXPECT_EQ(LIB_FTPSize(nullptr, session.handle, passesOwnCheck.c_str(), &size), -1);
    EXPECT_EQ(size, 0);

    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, sent.c_str(), sent.c_str()), 1);
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, "a", failsOwnCheck.c_str()), 0);
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, failsOwnCheck.c_str(), "b"), 0);
    // The source name passes the member's check and is stopped by the exchange, so not even RNFR
    // goes out.
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, passesOwnCheck.c_str(), "b"), 0);
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, "a", passesOwnCheck.c_str()), 0);
    // The last reply received is the one to "RNFR a"; the refused RNTO did not replace it.
    EXPECT_STREQ(session.handle->response, "350 ready\n");
    session.finish();
}

// What SYST, PWD and MDTM copy out of the reply, for the capacities given: the bytes of the
// buffer from its start up to and including the first byte that must stay untouched ('#').
TEST(OneShot, CopyOuts) {
    // The values index `lines` below, so both must keep the same order.
    enum class Copy { syst, pwd, mdtm };
    struct Case {
        const char *name;
        Copy member;
        std::string reply;
        // Passed on unchanged, zero and negative values included. It may not exceed the size of
        // the test's buffer, less one byte for the '#' behind it.
        int32_t capacity;
        int32_t result;
        // The expected bytes, closed by the first '#' that must survive. Texts with a NUL inside
        // need the s suffix, since a plain literal would end at that NUL.
        std::string buffer;
    };
    using namespace std::string_literals;
    // SYST and PWD cut to fit and terminate: capacity 3 turns "UNIX" into "UN" and a NUL. MDTM
    // fills the capacity with no promise of a terminator: 14 gives just the digits, 15 adds the
    // reply's LF, and 20 pads the remaining 5 bytes with NULs. SYST ends its word at a blank, so
    // "215 MACOS" keeps the LF. PWD ends at the next quote, so a doubled quote cuts the path to
    // "/a".
    const std::vector<Case> cases = {
        {"syst 64", Copy::syst, "215 UNIX Type: L8\r\n", 64, 1, "UNIX\0#"s},
        {"syst 3", Copy::syst, "215 UNIX Type: L8\r\n", 3, 1, "UN\0#"s},
        {"syst 1", Copy::syst, "215 UNIX Type: L8\r\n", 1, 1, "\0#"s},
        {"syst 0 writes nothing", Copy::syst, "215 UNIX Type: L8\r\n", 0, 1, "#"},
        {"syst -1 writes nothing", Copy::syst, "215 UNIX Type: L8\r\n", -1, 1, "#"},
        {"syst one word keeps the LF", Copy::syst, "215 MACOS\r\n", 64, 1, "MACOS\n\0#"s},
        {"syst code only", Copy::syst, "215\r\n", 64, 1, "\0#"s},
        {"syst shorter than a code", Copy::syst, "2\r\n", 64, 1, "\0#"s},
        {"syst refused", Copy::syst, "502 UNIX Type: L8\r\n", 64, 0, "#"},
        {"pwd 64", Copy::pwd, "257 \"/pub/incoming\" is current\r\n", 64, 1, "/pub/incoming\0#"s},
        {"pwd 5", Copy::pwd, "257 \"/pub/incoming\" is current\r\n", 5, 1, "/pub\0#"s},
        {"pwd without a quote", Copy::pwd, "257 /pub is current\r\n", 64, 0, "#"},
        {"pwd without a closing quote", Copy::pwd, "257 \"/open\r\n", 64, 1, "/open\n\0#"s},
        {"pwd doubled quote", Copy::pwd, "257 \"/a\"\"b\" ok\r\n", 64, 1, "/a\0#"s},
        {"pwd 0 writes nothing", Copy::pwd, "257 \"/pub\"\r\n", 0, 1, "#"},
        {"pwd -5, no quote", Copy::pwd, "257 /pub\r\n", -5, 0, "#"},
        {"pwd refused", Copy::pwd, "550 \"/pub\"\r\n", 64, 0, "#"},
        {"mdtm 14", Copy::mdtm, "213 20240131120000\r\n", 14, 1, "20240131120000#"},
        {"mdtm 15", Copy::mdtm, "213 20240131120000\r\n", 15, 1, "20240131120000\n#"},
        {"mdtm 20", Copy::mdtm, "213 20240131120000\r\n", 20, 1, "20240131120000\n\0\0\0\0\0#"s},
        {"mdtm 0 writes nothing", Copy::mdtm, "213 20240131120000\r\n", 0, 1, "#"},
        {"mdtm -1 writes nothing", Copy::mdtm, "213 20240131120000\r\n", -1, 1, "#"},
        {"mdtm code only", Copy::mdtm, "213\r\n", 3, 1, "\0\0\0#"s},
        {"mdtm shorter than a code", Copy::mdtm, "2\r\n", 3, 1, "\0\0\0#"s},
        {"mdtm refused", Copy::mdtm, "550 20240131120000\r\n", 20, 0, "#"},
    };
    const char *lines[] = {"SYST", "PWD", "MDTM f"};
    Session session;
    for (const Case &c : cases) {
        // A long reply first, so that a copy reading past a short reply's end would show.
        session.server().expect("NOOP", "200 " + std::string(40, 'z') + "\r\n");
        session.server().expect(lines[(int)c.member], c.reply);
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(LIB_FTPNoop(nullptr, session.handle), 1);
        char buffer[80];
        // No expected output contains '#' before its last byte, so any '#' overwritten or left
        // standing wrongly shows in the comparison.
        memset(buffer, '#', sizeof buffer);
        int32_t result = 0;
        switch (c.member) {
        case Copy::syst:
            result = LIB_FTPSysType(nullptr, session.handle, buffer, c.capacity);
            break;
        case Copy::pwd:
            result = LIB_FTPGetPath(nullptr, session.handle, buffer, c.capacity);
            break;
        case Copy::mdtm:
            result = LIB_FTPModDate(nullptr, session.handle, "f", buffer, c.capacity);
            break;
        }
        EXPECT_EQ(result, c.result);
        // The explicit length carries the comparison past NULs and up to the first untouched byte.
        // Both sides go through the same function, so the two stay comparable.
        EXPECT_EQ(skifftest::escapeBytes(std::string(buffer, c.buffer.size())),
                  skifftest::escapeBytes(c.buffer));
    }
    session.finish();
}

TEST(OneShot, SizeReplies) {
    struct Case {
        const char *name;
        std::string typeReply;
        std::string sizeReply; // empty: SIZE must not be sent
        int32_t result;
        int64_t size; // starts at 77
    };
    // Blanks and a plus sign may precede the number, and a blank may follow it, so "  +42 bytes"
    // is 42, while "12abc" and "1e9" are rejected whole and not read as 12 or 1. The largest value
    // is INT64_MAX and one more fails instead of wrapping. The output becomes 0 for the 550, but
    // keeps its 77 when the number is unreadable or TYPE is refused.
    const std::vector<Case> cases = {
        {"beyond 32 bits", "200 I\r\n", "213 5000000000\r\n", 1, 5000000000},
        {"sign and blanks", "200 I\r\n", "213   +42 bytes\r\n", 1, 42},
        {"the largest", "200 I\r\n", "213 9223372036854775807\r\n", 1, INT64_MAX},
        {"one beyond 64 bits", "200 I\r\n", "213 9223372036854775808\r\n", -1, 77},
        {"far beyond 64 bits", "200 I\r\n", "213 99999999999999999999\r\n", -1, 77},
        {"negative", "200 I\r\n", "213 -5\r\n", -1, 77},
        {"letters after digits", "200 I\r\n", "213 12abc\r\n", -1, 77},
        {"exponent", "200 I\r\n", "213 1e9\r\n", -1, 77},
        {"550", "200 I\r\n", "550 no such file\r\n", -1, 0},
        {"letters", "200 I\r\n", "213 many\r\n", -1, 77},
        {"no blank", "200 I\r\n", "213\r\n", -1, 77},
        {"type refused", "504 no binary\r\n", "", 0, 77},
    };
    Session session;
    for (const Case &c : cases) {
        session.server().expect("TYPE I", c.typeReply);
        // Queuing a SIZE after a refused TYPE would leave the script waiting for a line that the
        // library must not send.
        if (!c.sizeReply.empty()) {
            session.server().expect("SIZE big.iso", c.sizeReply);
        }
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, so a value left by the case before cannot pass for an untouched
        // output.
        int64_t size = 77;
        EXPECT_EQ(LIB_FTPSize(nullptr, session.handle, "big.iso", &size), c.result);
        EXPECT_EQ(size, c.size);
        // A refusal carries its code; a number that cannot be read is a protocol failure.
        const std::string &refusal = c.typeReply[0] == '2' ? c.sizeReply : c.typeReply;
        // For "550 no such file", std::stoi stops at the blank and gives 550. An unreadable number
        // comes in a 213 reply, whose leading 2 selects the protocol failure. The refused TYPE
        // supplies 504 in the same way as the 550.
        Failure expected = c.result == 1       ? Failure{FTPFAIL_NONE}
                           : refusal[0] == '5' ? Failure{FTPFAIL_SERVER, std::stoi(refusal)}
                                               : Failure{FTPFAIL_PROTOCOL};
        EXPECT_EQ(lastFailure(session.handle), expected);
    }
    session.finish();
}

// RNTO may follow only an intermediate 3xx reply to RNFR. The script has no RNTO after the first
// two RNFR lines, so sending one would put the server out of step.
TEST(OneShot, RenameIsTwoSteps) {
    Session session;
    session.server().expect("RNFR missing", "550 no such file\r\n");
    // A positive reply of the wrong kind: 250 claims completion, but the rename has had just its
    // first step and must fail.
    session.server().expect("RNFR done", "250 not an intermediate reply\r\n");
    session.server().expect("RNFR a", "350 ready\r\n");
    session.server().expect("RNTO b", "250 renamed\r\n");
    session.server().expect("RNFR a", "350 ready\r\n");
    session.server().expect("RNTO /forbidden/b", "553 not allowed\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, "missing", "x"), 0);
    EXPECT_STREQ(session.handle->response, "550 no such file\n");
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, "done", "x"), 0);
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, "a", "b"), 1);
    EXPECT_EQ(LIB_FTPRename(nullptr, session.handle, "a", "/forbidden/b"), 0);
    // When the second step fails, `response` holds its reply and no longer the 350 of the first.
    EXPECT_STREQ(session.handle->response, "553 not allowed\n");
    session.finish();
}

TEST(OneShot, NoopPostsNothingOthersPostCommandAndReply) {
    Session session;
    session.server().expect("NOOP", "200 ok\r\n");
    session.server().expect("CWD /pub", "250 there\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPNoop(nullptr, session.handle), 1);
    // Checked before the next command, since the posts add up over the session.
    EXPECT_TRUE(session.postsAfterConnect().empty());
    EXPECT_EQ(LIB_FTPChdir(nullptr, session.handle, "/pub"), 1);
    // The command is posted as sent, with CRLF, and the reply as kept in `response`, with LF
    // alone.
    EXPECT_EQ(session.postsAfterConnect(),
              (std::vector<std::string>{"CWD /pub\r\n", "250 there\n"}));
    session.finish();
}

// A data handle (here a record that borrows the control connection's socket, as real data
// handles borrow its socket service), a null handle and null arguments: 0, nothing sent,
// output untouched.
TEST(OneShot, HandlesAndArgumentsThatSendNothing) {
    Session session;
    session.server().expect("NOOP", "200 nothing came before\r\n");
    ASSERT_NE(session.connect(), nullptr);
    // MEMF_CLEAR zeroes the record, so every field not set below is null or 0.
    FTPHandle *data = static_cast<FTPHandle *>(AllocVec(sizeof(FTPHandle), MEMF_CLEAR));
    ASSERT_NE(data, nullptr);
    data->kind = FTPKIND_READ;
    data->socketBase = session.handle->socketBase;
    // The live socket makes the check meaningful: a member that ignored `kind` could really write
    // to the server, and the line would show in the control stream at the end.
    data->sock = session.handle->sock;
    char text[16] = "untouched";
    int64_t size = 5;
    // The cast gives both elements the same type, which the braced list needs. Neither handle may
    // be used for a command, and the null one must not be dereferenced.
    for (FTPHandle *handle : {data, static_cast<FTPHandle *>(nullptr)}) {
        SCOPED_TRACE(handle == nullptr ? "null handle" : "data handle");
        EXPECT_EQ(LIB_FTPSite(nullptr, handle, "x"), 0);
        EXPECT_EQ(LIB_FTPHelp(nullptr, handle), 0);
        EXPECT_EQ(LIB_FTPSysType(nullptr, handle, text, sizeof text), 0);
        EXPECT_EQ(LIB_FTPMakeDir(nullptr, handle, "x"), 0);
        EXPECT_EQ(LIB_FTPChdir(nullptr, handle, "x"), 0);
        EXPECT_EQ(LIB_FTPCDUp(nullptr, handle), 0);
        EXPECT_EQ(LIB_FTPDeleteDir(nullptr, handle, "x"), 0);
        EXPECT_EQ(LIB_FTPGetPath(nullptr, handle, text, sizeof text), 0);
        EXPECT_EQ(LIB_FTPSize(nullptr, handle, "x", &size), 0);
        EXPECT_EQ(LIB_FTPModDate(nullptr, handle, "x", text, sizeof text), 0);
        EXPECT_EQ(LIB_FTPRename(nullptr, handle, "x", "y"), 0);
        EXPECT_EQ(LIB_FTPNoop(nullptr, handle), 0);
        EXPECT_EQ(LIB_FTPDeleteFile(nullptr, handle, "x"), 0);
        EXPECT_EQ(LIB_FTPFeat(nullptr, handle), 0);
    }
    // Frees the record alone. The socket in it still belongs to the control handle, which uses it
    // below.
    FreeVec(data);
    FTPHandle *control = session.handle;
    // The handle is valid from here on, so each 0 must come from the null argument.
    EXPECT_EQ(LIB_FTPSite(nullptr, control, nullptr), 0);
    EXPECT_EQ(LIB_FTPMakeDir(nullptr, control, nullptr), 0);
    EXPECT_EQ(LIB_FTPChdir(nullptr, control, nullptr), 0);
    EXPECT_EQ(LIB_FTPDeleteDir(nullptr, control, nullptr), 0);
    EXPECT_EQ(LIB_FTPSize(nullptr, control, nullptr, &size), 0);
    EXPECT_EQ(LIB_FTPModDate(nullptr, control, nullptr, text, sizeof text), 0);
    EXPECT_EQ(LIB_FTPRename(nullptr, control, nullptr, "y"), 0);
    // The null target has to be noticed before RNFR is sent, or the control stream would contain
    // "RNFR x".
    EXPECT_EQ(LIB_FTPRename(nullptr, control, "x", nullptr), 0);
    EXPECT_EQ(LIB_FTPDeleteFile(nullptr, control, nullptr), 0);
    // One check for all calls above, on either handle and with null arguments, as none of them may
    // write to `text` or `size`.
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(size, 5);
    // After so many refused calls the connection must still work, and its reply must be the first
    // one in the script.
    EXPECT_EQ(LIB_FTPNoop(nullptr, control), 1);
    session.finish();
    EXPECT_EQ(session.controlReceived(), "NOOP\r\nQUIT\r\n");
}
