# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.

# libsoxr: only the resampling benchmark links it, as the yardstick it is measured
# against. The benchmark targets exist only after this file, hence the deferred call.
function(tovalmie_link_soxr_benchmark)
  if(TARGET bench_resampling)
    pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
    target_link_libraries(bench_resampling PRIVATE PkgConfig::SOXR)
  endif()
endfunction()
cmake_language(DEFER CALL tovalmie_link_soxr_benchmark)

# model_manager: libcurl for model downloads, OpenSSL for SHA-256, libarchive for the
# model archive. The download hosts are build settings, compiled into one file only. The
# Medium archive's hosts are the release's own and are empty unless a release build sets
# them: an empty host is not asked, and that model then cannot be downloaded.
pkg_check_modules(TOVALMIE_MODEL_LIBS REQUIRED IMPORTED_TARGET libcurl>=7.85 libcrypto libarchive)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::TOVALMIE_MODEL_LIBS)
set(TOVALMIE_MODEL_ARCHIVE_HOST "" CACHE STRING
  "Host of the Medium model archive (primary), HTTPS; empty: not asked")
set(TOVALMIE_MODEL_ARCHIVE_MIRROR_HOST "" CACHE STRING
  "Host of the Medium model archive (fallback), HTTPS; empty: not asked")
set(TOVALMIE_MODEL_HUB_HOST "huggingface.co" CACHE STRING
  "Model hub host of the High-quality model files, HTTPS")
set(TOVALMIE_MODEL_HUB_OWNER "istupakov" CACHE STRING
  "Account on the model hub that owns the High-quality model repository")
foreach(setting TOVALMIE_MODEL_ARCHIVE_HOST TOVALMIE_MODEL_ARCHIVE_MIRROR_HOST TOVALMIE_MODEL_HUB_HOST)
  if(NOT "${${setting}}" STREQUAL "" AND NOT "${${setting}}" MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${setting} must be empty or a host name with an optional port, not \"${${setting}}\"")
  endif()
endforeach()
if(NOT TOVALMIE_MODEL_HUB_OWNER MATCHES "^[A-Za-z0-9_.-]+$")
  message(FATAL_ERROR "TOVALMIE_MODEL_HUB_OWNER must be an account name, not \"${TOVALMIE_MODEL_HUB_OWNER}\"")
endif()
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/model_manager/sources.cpp" TARGET_DIRECTORY tovalmie_core
  PROPERTIES COMPILE_DEFINITIONS
  "TOVALMIE_MODEL_ARCHIVE_HOST=\"${TOVALMIE_MODEL_ARCHIVE_HOST}\";TOVALMIE_MODEL_ARCHIVE_MIRROR_HOST=\"${TOVALMIE_MODEL_ARCHIVE_MIRROR_HOST}\";TOVALMIE_MODEL_HUB_HOST=\"${TOVALMIE_MODEL_HUB_HOST}\";TOVALMIE_MODEL_HUB_OWNER=\"${TOVALMIE_MODEL_HUB_OWNER}\"")

# Speech recognition: PCRE2 for the Unicode-aware spacing clean-up of transcripts.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::PCRE2)

# Main loop, main-thread queue and the loopback bridge: GLib and libsoup 3; GIO also
# opens meeting folders with the desktop's default handler.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::GLIB PkgConfig::SOUP)

# The page's files, built into the program from ui/ and served from memory, with the
# fonts that the build makes from Debian's font packages (a missing package fails the
# build with its name). Each is held as a raw brotli stream: a build tool compresses
# them with libbrotlienc, the core decompresses one when it is served (libbrotlidec).
enable_language(ASM)
pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::BROTLI_DEC)
add_executable(tovalmie_page_compress "${CMAKE_SOURCE_DIR}/tools/page_compress.cpp")
target_link_libraries(tovalmie_page_compress PRIVATE PkgConfig::BROTLI_ENC)
file(GLOB_RECURSE TOVALMIE_PAGE_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/ui/*")
set(TOVALMIE_PAGE_GEN "${CMAKE_BINARY_DIR}/generated")
set(TOVALMIE_PAGE_BUILT "${CMAKE_BINARY_DIR}/page_built")
file(MAKE_DIRECTORY "${TOVALMIE_PAGE_GEN}")
add_custom_command(
  OUTPUT "${TOVALMIE_PAGE_GEN}/fonts.stamp"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${TOVALMIE_PAGE_BUILT}/fonts"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/scripts/build_fonts.py" "${TOVALMIE_PAGE_BUILT}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${TOVALMIE_PAGE_GEN}/fonts.stamp"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/build_fonts.py"
  COMMENT "Building the page's fonts"
  VERBATIM)
add_custom_command(
  OUTPUT "${TOVALMIE_PAGE_GEN}/page_assets_data.S" "${TOVALMIE_PAGE_GEN}/page_assets_table.cpp"
  COMMAND "${CMAKE_COMMAND}" "-DUI_DIR=${CMAKE_SOURCE_DIR}/ui" "-DBUILT_DIR=${TOVALMIE_PAGE_BUILT}"
          "-DCOMPRESSOR=$<TARGET_FILE:tovalmie_page_compress>" "-DOUT_DIR=${TOVALMIE_PAGE_GEN}"
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake" ${TOVALMIE_PAGE_FILES} "${TOVALMIE_PAGE_GEN}/fonts.stamp"
          tovalmie_page_compress
  COMMENT "Embedding the page's files")
target_sources(tovalmie_core PRIVATE
  "${TOVALMIE_PAGE_GEN}/page_assets_data.S" "${TOVALMIE_PAGE_GEN}/page_assets_table.cpp")

# Meeting folders: the file URI and the desktop's default handler (GIO).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::GIO)

# System commands: the desktop's settings panes are started as desktop entries (GIO's
# Unix part). The support address of the page's mail link is a build setting, compiled
# into one file only.
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::GIO_UNIX)
set(TOVALMIE_SUPPORT_EMAIL "support@tovalmie.app" CACHE STRING
  "Support e-mail address of the page's mail link")
if(NOT TOVALMIE_SUPPORT_EMAIL MATCHES "^[A-Za-z0-9._+-]+@[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "TOVALMIE_SUPPORT_EMAIL must be a plain e-mail address, not \"${TOVALMIE_SUPPORT_EMAIL}\"")
endif()
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/app/desktop_open.cpp" TARGET_DIRECTORY tovalmie_core
  PROPERTIES COMPILE_DEFINITIONS "TOVALMIE_SUPPORT_EMAIL=\"${TOVALMIE_SUPPORT_EMAIL}\"")

# meeting exports: libzip writes the Word document's ZIP archive.
pkg_check_modules(TOVALMIE_EXPORT_LIBS REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::TOVALMIE_EXPORT_LIBS)

# Application state: the lock-order checker of `Guarded`. Builds without NDEBUG have it
# anyway; the option turns it on in the optimised build the tests run in, and follows
# TOVALMIE_TESTS (ON unless set) so that a build without tests leaves it out.
if(NOT DEFINED TOVALMIE_TESTS OR TOVALMIE_TESTS)
  set(TOVALMIE_LOCK_ORDER_CHECK_DEFAULT ON)
else()
  set(TOVALMIE_LOCK_ORDER_CHECK_DEFAULT OFF)
endif()
option(TOVALMIE_LOCK_ORDER_CHECK "Abort on a lock taken against the documented order"
  ${TOVALMIE_LOCK_ORDER_CHECK_DEFAULT})
if(TOVALMIE_LOCK_ORDER_CHECK)
  target_compile_definitions(tovalmie_core PUBLIC TOVALMIE_LOCK_ORDER_CHECK=1)
endif()
# Audio capture: the sound server's client library (PulseAudio, or PipeWire's pulse server).
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::LIBPULSE)

# update_checker: the release endpoint's base address (HTTPS, no trailing slash) is a
# build setting, empty unless a release build sets it: without it no check is made. The
# `arch` the endpoint is asked about is the build's machine.
set(TOVALMIE_RELEASE_BASE_URL "" CACHE STRING
  "Base address of the release endpoint asked by the update check, HTTPS; empty: no checks")
if(NOT TOVALMIE_RELEASE_BASE_URL STREQUAL "" AND NOT TOVALMIE_RELEASE_BASE_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~-]+)*$")
  message(FATAL_ERROR "TOVALMIE_RELEASE_BASE_URL must be empty or an HTTPS address without a trailing slash, not \"${TOVALMIE_RELEASE_BASE_URL}\"")
endif()
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^[A-Za-z0-9_]+$")
  message(FATAL_ERROR "Unexpected machine name \"${CMAKE_SYSTEM_PROCESSOR}\" for the update check")
endif()
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/app/update_checker.cpp" TARGET_DIRECTORY tovalmie_core
  PROPERTIES COMPILE_DEFINITIONS
  "TOVALMIE_RELEASE_BASE_URL=\"${TOVALMIE_RELEASE_BASE_URL}\";TOVALMIE_RELEASE_ARCH=\"${CMAKE_SYSTEM_PROCESSOR}\"")

# Audio import: FFmpeg's libraries decode the file a user chooses.
pkg_check_modules(TOVALMIE_DECODE_LIBS REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::TOVALMIE_DECODE_LIBS)
