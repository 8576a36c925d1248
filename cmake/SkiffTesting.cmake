# skiff_test(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [ENVIRONMENT <k=v>...]
#            [FIXTURES <fixture>...] [TIMEOUT <seconds>])
# One GoogleTest executable, registered as one ctest test.
function(skiff_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS;ENVIRONMENT;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE skifftestsupport skiffcore skiffhosttesting skiffhost GTest::gtest
                        GTest::gtest_main ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
endfunction()

# The certificates of the TLS tests (scripts/make-test-certs, fixture tls_certificates).
set(SKIFF_TEST_CERTS ${CMAKE_BINARY_DIR}/tls-certs)

# The real FTP servers that scripts/ftp-server starts, and where each keeps its state
# (configuration, logs, <server>.env, the served folder root/).
set(SKIFF_SERVERS vsftpd proftpd pure-ftpd pyftpdlib)
# The same servers requiring TLS, and vsftpd with implicit TLS.
set(SKIFF_TLS_SERVERS vsftpd-tls proftpd-tls pure-ftpd-tls pyftpdlib-tls vsftpd-implicit)
# The same servers listening on ::1 instead; only tests that name them run against them.
set(SKIFF_IPV6_SERVERS vsftpd-ipv6 proftpd-ipv6 pure-ftpd-ipv6 pyftpdlib-ipv6)
# vsftpd-tls requiring a client certificate from the test CA; only tests that name it run on it.
set(SKIFF_CLIENT_CERT_SERVERS vsftpd-client-cert)
set(SKIFF_SERVER_STATE_DIR ${CMAKE_BINARY_DIR}/servers)

# skiff_server_test(<name> SOURCES <file>... [SERVERS <server>...] [LABELS <label>...]
#                   [LIBS <lib>...] [TIMEOUT <seconds>] [EXCLUSIVE] [TLS])
# TLS registers the test for every TLS variant too (SKIFF_TLS_SERVERS), with label `tls`; a
# TLS variant may also be named in SERVERS.
# One GoogleTest executable, registered once per server (all four by default) as
# <name>.<server>, label `servers`, with the server's fixture (tests/servers/) started first.
# The test finds the server through SKIFF_SERVER and SKIFF_SERVER_STATE
# (tests/support/real_server.h). EXCLUSIVE keeps other EXCLUSIVE tests off that server
# meanwhile, for tests that need its whole tree or its full speed.
function(skiff_server_test name)
  cmake_parse_arguments(T "EXCLUSIVE;TLS" "TIMEOUT" "SOURCES;SERVERS;LABELS;LIBS" ${ARGN})
  if(NOT T_SERVERS)
    set(T_SERVERS ${SKIFF_SERVERS})
  endif()
  if(T_TLS)
    list(APPEND T_SERVERS ${SKIFF_TLS_SERVERS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels servers ${T_LABELS})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE skifftestsupport skiffcore skiffhosttesting skiffhost GTest::gtest
                        GTest::gtest_main ${T_LIBS})
  foreach(server ${T_SERVERS})
    if(NOT server IN_LIST SKIFF_SERVERS AND NOT server IN_LIST SKIFF_TLS_SERVERS AND
       NOT server IN_LIST SKIFF_IPV6_SERVERS AND NOT server IN_LIST SKIFF_CLIENT_CERT_SERVERS)
      message(FATAL_ERROR "skiff_server_test(${name}): unknown server ${server}")
    endif()
    set(server_labels ${labels})
    if(server IN_LIST SKIFF_TLS_SERVERS OR server IN_LIST SKIFF_CLIENT_CERT_SERVERS)
      list(APPEND server_labels tls)
    endif()
    add_test(NAME ${name}.${server} COMMAND ${name})
    set_tests_properties(${name}.${server} PROPERTIES
      LABELS "${server_labels}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "SKIFF_SERVER=${server};SKIFF_SERVER_STATE=${SKIFF_SERVER_STATE_DIR}/${server}"
      FIXTURES_REQUIRED server_${server})
    if(T_EXCLUSIVE)
      set_tests_properties(${name}.${server} PROPERTIES RESOURCE_LOCK server_${server})
    endif()
  endforeach()
endfunction()
