// The library file's face: the resident tag the loader looks for, the tables it builds the
// base from, and the version texts. Everything else in the file stays hidden.

#include "frame/frame.h"
#include "skiff/skiff.h"

#define SKIFF_EXPORT __attribute__((visibility("default")))
#define SKIFF_NOTICE "\xc2\xa9 2026 the skiff developers"

namespace {

const char libraryName[] = SKIFF_NAME;
const char idString[] = "skiff.library 52.0 (02.01.27) " SKIFF_NOTICE "\r\n";

constexpr uint8_t residentFlags = RESIDENT_AUTOINIT | RESIDENT_EXTENDED | RESIDENT_NATIVE;

} // namespace

// Function addresses as table words; the loader turns them back into vectors.
#define VECTOR(function) reinterpret_cast<uintptr_t>(&function)

// This order is the library's interface towards its clients and never changes; new vectors
// are appended.
extern "C" const uintptr_t LibFuncTable[] = {
    FUNCTABLE_BEGIN,
    FUNCTABLE_GROUP_REGISTERS,
    VECTOR(LIB_Open), // 1
    VECTOR(LIB_Close),
    VECTOR(LIB_Expunge),
    VECTOR(LIB_Reserved),
    FUNCTABLE_GROUP_END,
    FUNCTABLE_GROUP_NATIVE,
    VECTOR(LIB_FTPInit), // 5
    VECTOR(LIB_FTPGetLastMessage),
    VECTOR(LIB_FTPConnect),
    VECTOR(LIB_FTPOptions),
    VECTOR(LIB_FTPLogin),
    VECTOR(LIB_FTPAccess), // 10
    VECTOR(LIB_FTPRead),
    VECTOR(LIB_FTPWrite),
    VECTOR(LIB_FTPClose),
    VECTOR(LIB_FTPSite),
    VECTOR(LIB_FTPSysType), // 15
    VECTOR(LIB_FTPMakeDir),
    VECTOR(LIB_FTPChdir),
    VECTOR(LIB_FTPCDUp),
    VECTOR(LIB_FTPDeleteDir),
    VECTOR(LIB_FTPGetPath), // 20
    VECTOR(LIB_FTPList),
    VECTOR(LIB_FTPDir),
    VECTOR(LIB_FTPSize),
    VECTOR(LIB_FTPModDate),
    VECTOR(LIB_FTPGet), // 25
    VECTOR(LIB_FTPPut),
    VECTOR(LIB_FTPRename),
    VECTOR(LIB_FTPDeleteFile),
    VECTOR(LIB_FTPQuit),
    VECTOR(LIB_FTPDeleteFileList), // 30
    VECTOR(LIB_FTPNoop),
    VECTOR(LIB_FTPHelp),
    VECTOR(LIB_FTPFeat), // 33
    VECTOR(LIB_FTPLastFailure),
    VECTOR(LIB_FTPConnectHandle), // 35
    VECTOR(LIB_FTPGetLastReply),
    VECTOR(LIB_FTPSetTLS),
    VECTOR(LIB_FTPConnectTLS),
    VECTOR(LIB_FTPStartTLS),
    VECTOR(LIB_FTPTLSInfo), // 40
    VECTOR(LIB_FTPFeature),
    VECTOR(LIB_FTPMachineDir),
    VECTOR(LIB_FTPMachineEntry),
    VECTOR(LIB_FTPSetCharset),
    VECTOR(LIB_FTPChecksum),
    VECTOR(LIB_FTPSetModTime),
    VECTOR(LIB_FTPQuote),
    VECTOR(LIB_FTPSetProxy),
    VECTOR(LIB_FTPListingUnread),
    VECTOR(LIB_FTPConnectHandleTLS), // 50
    VECTOR(LIB_FTPReadToFile),
    FUNCTABLE_GROUP_END,
    FUNCTABLE_END,
};

extern "C" const ResidentInit LibInitStruct = {
    sizeof(LibBase),
    LibFuncTable,
    nullptr,
    LIB_Init,
};

extern "C" SKIFF_EXPORT const Resident LibResident = {
    RESIDENT_MATCH_WORD,
    &LibResident,
    &LibResident + 1,
    residentFlags,
    SKIFF_VERSION,
    NT_LIBRARY,
    0,
    libraryName,
    idString,
    &LibInitStruct,
    SKIFF_REVISION,
    nullptr,
};

extern "C" SKIFF_EXPORT const char version[] = "\0$VER: skiff.library 52.0 (02.01.27)" SKIFF_NOTICE;

extern "C" [[gnu::used]] const int32_t __abox__ = 1;
