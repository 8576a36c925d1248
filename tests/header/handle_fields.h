/* FTPHandle's fields in the order of the contract, then those appended since, for offsetof
 * in C and C++. */
#define SKIFF_HANDLE_FIELDS(FIELD)                                                                 \
    FIELD(response)                                                                                \
    FIELD(socketBase)                                                                              \
    FIELD(idleSeconds)                                                                             \
    FIELD(idleMicros)                                                                              \
    FIELD(progressHook)                                                                            \
    FIELD(idleArg)                                                                                 \
    FIELD(idleCallback)                                                                            \
    FIELD(bufAvail)                                                                                \
    FIELD(bufFree)                                                                                 \
    FIELD(fileBytes)                                                                               \
    FIELD(sock)                                                                                    \
    FIELD(acceptTimeout)                                                                           \
    FIELD(kind)                                                                                    \
    FIELD(connMode)                                                                                \
    FIELD(abortFlag)                                                                               \
    FIELD(port)                                                                                    \
    FIELD(serverAddr)                                                                              \
    FIELD(resultText)                                                                              \
    FIELD(bufPut)                                                                                  \
    FIELD(bufGet)                                                                                  \
    FIELD(buffer)                                                                                  \
    FIELD(ctrl)                                                                                    \
    FIELD(dataConn)                                                                                \
    FIELD(xfered)                                                                                  \
    FIELD(xferedSinceCb)                                                                           \
    FIELD(cbBytes)                                                                                 \
    FIELD(hookInterval)                                                                            \
    FIELD(xferBuffer)                                                                              \
    FIELD(hookMsg)                                                                                 \
    FIELD(replyPort)                                                                               \
    FIELD(notifyPort)                                                                              \
    FIELD(statusMsg)                                                                               \
    FIELD(listMaxEntries)                                                                          \
    FIELD(listMaxBytes)                                                                            \
    FIELD(replyDeadline)                                                                           \
    FIELD(failureKind)                                                                             \
    FIELD(failureDetail)                                                                           \
    FIELD(statusHook)                                                                              \
    FIELD(replyLines)                                                                              \
    FIELD(replyLinesLength)                                                                        \
    FIELD(replyLinesCapacity)                                                                      \
    FIELD(peerAddress)                                                                             \
    FIELD(extPassiveRefused)                                                                       \
    FIELD(tls)                                                                                     \
    FIELD(hostName)
