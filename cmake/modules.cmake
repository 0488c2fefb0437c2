# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.

# Meeting folders: the file URI and the desktop's default handler (GIO).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tovalmie_core PUBLIC PkgConfig::GIO)
