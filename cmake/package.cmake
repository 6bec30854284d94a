# The Debian package: `cpack -G DEB` in a build folder packs what
# `cmake --install` installs, under /usr. Its library dependencies are read
# from the programs by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_PACKAGE_NAME larvesta)
set(CPACK_PACKAGE_VENDOR Kervalon)
set(CPACK_PACKAGE_CONTACT "Larvesta developers <larvesta@kervalon.ru>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cuts an itemised phone bill into subscriber files and mails them")
# The long description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Ларвеста cuts an operator's UTF-8 HTML itemised bill into one call-table
file per subscriber (<number>.xls) and mails each file to the subscriber's
address from a list of number;email lines over SMTP, logging every outcome
to log.txt. A Qt window (larvesta) and a command line (larvesta-cli).")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own dialogs speak Russian with these; the window works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
