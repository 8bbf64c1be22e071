# What `cmake --install` puts where, and the packages CPack makes of it: a .deb and a .tar.gz of
# the Linux program, a .zip of the Windows one. Each holds the program, the README, the design
# and performance notes it links to (docs/, beside it as in the project, so that its links
# work) and the sample vault with its CSV; the Linux ones also the manual page, the changelog
# and the copyright file (packaging/), where Debian keeps them.
include(GNUInstallDirs)

if(WIN32)
  # Everything side by side in one folder, as a Windows user unpacks it.
  set(VAULT2CSV_BIN_DIR .)
  set(VAULT2CSV_DOC_DIR .)
  set(VAULT2CSV_SYSTEM windows-x86_64)
else()
  set(VAULT2CSV_BIN_DIR ${CMAKE_INSTALL_BINDIR})
  set(VAULT2CSV_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VAULT2CSV_SYSTEM)
endif()

install(TARGETS vault2csv RUNTIME DESTINATION ${VAULT2CSV_BIN_DIR})
install(FILES README.md DESTINATION ${VAULT2CSV_DOC_DIR})
install(FILES docs/design.md docs/performance.md docs/bench-mbps.svg
        DESTINATION ${VAULT2CSV_DOC_DIR}/docs)
install(FILES examples/sample-vault.json examples/sample-vault.csv
        DESTINATION ${VAULT2CSV_DOC_DIR}/examples)

# `source` (relative to the project) compressed into the build folder as `name`.gz, as Debian
# keeps manual pages and changelogs: gzip -9n stores no name or time, so the same text always
# gives the same bytes. The path of the result goes into `result`.
function(vault2csv_gzip source name result)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${source} gz/${name}
    COMMAND ${VAULT2CSV_GZIP} -9nf gz/${name}
    DEPENDS ${source}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  set(${result} ${compressed} PARENT_SCOPE)
endfunction()

if(NOT WIN32)
  find_program(VAULT2CSV_GZIP gzip REQUIRED)
  vault2csv_gzip(man/vault2csv.1 vault2csv.1 VAULT2CSV_MANUAL_PAGE)
  # packaging/changelog is the project's changelog in Debian's format; as the package's version
  # has no Debian revision, it is installed as changelog.gz, not changelog.Debian.gz.
  vault2csv_gzip(packaging/changelog changelog VAULT2CSV_CHANGELOG)
  add_custom_target(compressed_docs ALL DEPENDS ${VAULT2CSV_MANUAL_PAGE} ${VAULT2CSV_CHANGELOG})
  install(FILES ${VAULT2CSV_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${VAULT2CSV_CHANGELOG} packaging/copyright DESTINATION ${VAULT2CSV_DOC_DIR})
endif()

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The .deb's extended description, below the summary.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "vault2csv asks at the console for the path of a customer-vault export (one\n"
  "JSON document listing the stored customers) and for the name of a CSV file,\n"
  "and writes one row for every billing record of every customer, led by the\n"
  "customer's vault ID.\n"
  "\n"
  "It reads any input as it converts it: a file, a pipe, a FIFO, a device.\n"
  "A vault of any size with customer entries of ordinary size takes 3 to\n"
  "20 MiB of memory, more on more processors. A document that is not\n"
  "well-formed JSON is not converted, and every problem is reported on one line.")
# There is no address to write to yet: the reserved .invalid domain says so, names nobody, and
# is a well-formed contact for the package tools.
set(CPACK_PACKAGE_CONTACT "vault2csv maintainers <maintainers@vault2csv.invalid>")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${VAULT2CSV_SYSTEM}")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
# vault2csv_1.1.0_amd64.deb; its dependencies are read from the program by dpkg-shlibdeps.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
