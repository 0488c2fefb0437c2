# System libraries of individual modules, one section each, so modules can add theirs
# without touching the top-level list.
