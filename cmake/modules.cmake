# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.

# Main loop, main-thread queue and the loopback bridge: GLib and libsoup 3.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::GLIB PkgConfig::SOUP)
