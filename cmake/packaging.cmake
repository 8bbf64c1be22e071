# What `cmake --install` puts where, and the packages CPack makes of it: a .deb and a .tar.gz of
# the Linux program, a .zip of the Windows one. Each holds the program, the README and the
# sample vault with its CSV.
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
install(FILES examples/sample-vault.json examples/sample-vault.csv
        DESTINATION ${VAULT2CSV_DOC_DIR}/examples)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "vault2csv developers")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${VAULT2CSV_SYSTEM}")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
# vault2csv_1.0.0_amd64.deb; its dependencies are read from the program by dpkg-shlibdeps.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
