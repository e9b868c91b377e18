# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# sd-login (libsystemd-dev): the privileged helper asks logind who is at the
# console.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(marnow_asio INTERFACE)
target_include_directories(marnow_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(marnow_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(marnow_asio INTERFACE Threads::Threads)

# PAM (libpam0g-dev): the owner-presence check asks for the user's password
# and has the "marnowctl" service (packaging/pam.d/marnowctl) check it.
find_path(PAM_INCLUDE_DIR security/pam_appl.h REQUIRED)
find_library(PAM_LIBRARY pam REQUIRED)
add_library(marnow_pam INTERFACE)
target_include_directories(marnow_pam SYSTEM INTERFACE ${PAM_INCLUDE_DIR})
target_link_libraries(marnow_pam INTERFACE ${PAM_LIBRARY})
