# The Debian package: `cpack -G DEB` in the build directory makes
# midivelmora_<version>-<release>_<arch>.deb from the install rules. Its
# dependencies are computed by dpkg-shlibdeps from the libraries that the
# installed programs and libraries link; nothing is listed by hand. {fmt} is
# compiled in (header-only), so no libfmt package is among them.
# The build settings of the support report and the About tab, when those
# areas are not part of this build.
if(NOT DEFINED QVR_SUPPORT_EMAIL)
  set(QVR_SUPPORT_EMAIL "support@midivelmora.example")
endif()
if(NOT DEFINED QVR_RIGHTS_NOTICE)
  set(QVR_RIGHTS_NOTICE "MIDI Velmora. All rights reserved.")
endif()
set(QVR_PACKAGE_MAINTAINER "MIDI Velmora <${QVR_SUPPORT_EMAIL}>" CACHE STRING
    "Maintainer field of the Debian package")
set(QVR_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME midivelmora)
set(CPACK_PACKAGE_VENDOR "MIDI Velmora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test and diagnose MIDI on Linux")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "MIDI Velmora shows which MIDI ports the ALSA sequencer offers and connects\n"
  "them. A live monitor shows every incoming message with filters, statistics,\n"
  "held notes, controller meters and a tempo readout from MIDI clock; captures\n"
  "are saved as log or CSV files. A sender composes messages by hand, an\n"
  "on-screen piano plays notes, routes forward traffic between ports (refusing\n"
  "loops), and loopback ports and a published MIDI source wire other programs.")
set(CPACK_PACKAGE_CONTACT "${QVR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QVR_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QVR_MAKER_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Japanese, Korean and Chinese texts are drawn with the Noto CJK fonts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-noto-cjk")

# Debian's own documents of the package: the copyright and the changelog
# (version, maintainer and release date of this build).
set(QVR_DEB_VERSION "${PROJECT_VERSION}-${QVR_PACKAGE_RELEASE}")
set(_qvr_doc_dir ${CMAKE_BINARY_DIR}/data/doc)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/copyright.in ${_qvr_doc_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${_qvr_doc_dir}/changelog.Debian
               @ONLY)
add_custom_command(OUTPUT ${_qvr_doc_dir}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9nf -k ${_qvr_doc_dir}/changelog.Debian
  DEPENDS ${_qvr_doc_dir}/changelog.Debian VERBATIM)
add_custom_target(qvr_package_docs ALL DEPENDS ${_qvr_doc_dir}/changelog.Debian.gz)
install(FILES ${_qvr_doc_dir}/copyright ${_qvr_doc_dir}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/midivelmora)

include(CPack)
