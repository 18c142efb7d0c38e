# What a user downloads, made by CPack from a Release build:
#   Linux:   cpack -G DEB  -> quelmar_<version>_<arch>.deb (the chat, manual pages, documents)
#   Windows: cpack -G ZIP  -> quelmar-<version>-win64.zip  (quelmar.exe and ЧИТАЙМЕНЯ.txt)
# Only the chat is installed; quelmar-probe and the test programs are developer tools.
#
# Packaging takes the chat as it is built and does not build the rest of the tree first (the
# cross-build never needs its test chats for a package): build the target quelmar before cpack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(pkg_dir "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${pkg_dir}")
set(CPACK_PACKAGE_NAME quelmar)
set(CPACK_PACKAGE_VENDOR "Quelmar developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console chat in Russian with a small built-in language model")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  install(TARGETS quelmar RUNTIME DESTINATION .)
  # Notepad and the console both read it as UTF-8 with Windows line ends.
  file(READ "${PROJECT_SOURCE_DIR}/packaging/windows/readme_ru.txt" readme)
  string(CONFIGURE "${readme}" readme @ONLY)
  string(REPLACE "\n" "\r\n" readme "${readme}")
  file(WRITE "${pkg_dir}/readme_ru.txt" "${readme}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/packaging/windows/readme_ru.txt")
  install(FILES "${pkg_dir}/readme_ru.txt" DESTINATION . RENAME "ЧИТАЙМЕНЯ.txt")

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "quelmar-${PROJECT_VERSION}-win64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS quelmar RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

  # Debian wants manual pages and the changelog compressed with gzip -9, without a timestamp.
  function(quelmar_gzip_configured src dst)
    set(plain "${pkg_dir}/${dst}")
    configure_file("${src}" "${plain}" @ONLY)
    execute_process(COMMAND gzip -9nkf "${plain}" RESULT_VARIABLE gz_result)
    if(NOT gz_result EQUAL 0)
      message(FATAL_ERROR "gzip ${plain} failed")
    endif()
  endfunction()
  set(QUELMAR_VERSION "${PROJECT_VERSION}")
  set(QUELMAR_MAINTAINER "Quelmar developers <quelmar@example.org>")
  quelmar_gzip_configured("${PROJECT_SOURCE_DIR}/man/ru/quelmar.1" ru/quelmar.1)
  quelmar_gzip_configured("${PROJECT_SOURCE_DIR}/man/en/quelmar.1" en/quelmar.1)
  quelmar_gzip_configured("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in" changelog)
  install(FILES "${pkg_dir}/ru/quelmar.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/ru/man1")
  install(FILES "${pkg_dir}/en/quelmar.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  set(doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/quelmar")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/docs/model.md" "${PROJECT_SOURCE_DIR}/LICENSE"
                "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${pkg_dir}/changelog.gz"
          DESTINATION "${doc_dir}")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUELMAR_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Debian's extended description: lines of at most 80 characters, each indented by one blank.
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
      "Quelmar is an interactive console chat that talks Russian with a small\n"
      "decoder-only transformer running on the processor, without a network. The\n"
      "model, its configuration and its vocabulary are built into the executable.\n"
      "A seed makes the replies repeatable whatever the number of threads. The\n"
      "model is small and lightly trained: it writes Russian phrases but does not\n"
      "yet answer questions.")
endif()

include(CPack)
